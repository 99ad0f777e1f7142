#ifndef CORVA_UTIL_TIMER_TIMER_H_
#define CORVA_UTIL_TIMER_TIMER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "absl/time/time.h"
#include "instrumentation/location.h"
#include "instrumentation/steady_clock.h"
#include "threading/task_executor.h"

// Timers and the exponential-backoff scheduler. All of them post their work
// through a TaskExecutor; none has a thread of its own. The executor (not
// owned) must outlive every timer built on it; the clocks (not owned) must
// outlive their timers.
namespace corva {
namespace internal {

// A posted expiry that does nothing once its timer raised the shared
// cancel flag. Copyable when F is; the flag is shared with the timer.
template <typename F>
class ConditionalCallback {
 public:
  ConditionalCallback(std::shared_ptr<std::atomic<bool>> cancelled, F callable)
      : cancelled_(std::move(cancelled)), callable_(std::move(callable)) {}

  void operator()() {
    if (cancelled_->load()) return;
    callable_();
  }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
  F callable_;
};

}  // namespace internal

// Runs a callback once, after a delay. While an expiry is pending, further
// requests are dropped.
//
// Destroying the timer cancels its pending expiry: the expiry, run later by
// the host, runs nothing and touches only state it shares. Destroy the
// timer on the thread that runs its expiries (or while none can run): an
// expiry that already passed its cancel check still runs its callback.
class OneShotTimer {
 public:
  explicit OneShotTimer(TaskExecutor* executor);
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  ~OneShotTimer();

  // Posts `callback` to run after `delay`, unless an expiry is pending, in
  // which case the request (and `callback`) is dropped. The pending flag is
  // cleared when the expiry starts, before the callback runs, so the
  // callback may schedule the timer again. An empty callback throws
  // std::bad_function_call from the expiry.
  void ScheduleOnce(absl::Duration delay, const Location& location,
                    std::function<void()> callback);

  // Whether an expiry is pending. Any thread.
  bool scheduled() const { return scheduled_->load(); }

 private:
  TaskExecutor* const executor_;
  // Set by ScheduleOnce, cleared by the expiry on the executor's thread.
  const std::shared_ptr<std::atomic<bool>> scheduled_;
  const std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Runs a callback every interval until stopped. Each expiry re-arms the
// next one before it runs the callback, so the period runs from the start
// of one run to the start of the next and the executor's own delays add up.
//
// An expiry calls back into the timer. Destroying the timer raises its
// cancel flag, so expiries that run later do nothing; as for OneShotTimer,
// destroy it on the thread that runs its expiries.
class RepeatingTimer {
 public:
  // `clock` (not owned) records when the timer was last started.
  explicit RepeatingTimer(TaskExecutor* executor,
                          SteadyClock* clock = GetRealTimeSteadyClock());
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;
  ~RepeatingTimer();

  // Arms the first expiry one interval from now. Starting a timer that is
  // already running adds a second chain of expiries.
  void Start(absl::Duration interval, const Location& location,
             const std::function<void()>& callback);
  // As Start, after posting one run of `callback` with no delay.
  void StartImmediately(absl::Duration interval, const Location& location,
                        const std::function<void()>& callback);
  // Ends every chain: the next expiry runs nothing and arms nothing. Final:
  // a stopped timer stays stopped. Any thread.
  void Stop();

  bool started() const { return started_; }
  bool stopped() const { return stopped_.load(); }
  // When the timer was last started, on its clock.
  TimePoint last_start_time() const { return stopwatch_.start_time(); }

 private:
  void MarkStarted();
  void ScheduleNext(absl::Duration interval, const Location& location,
                    std::function<void()> callback);
  void OnTimer(absl::Duration interval, const Location& location,
               std::function<void()> callback);

  TaskExecutor* const executor_;
  Stopwatch stopwatch_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
  const std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Exponentially growing retry delays, posted through the executor.
//
//   backoff.ComputeNextDelay();
//   backoff.Schedule(CORVA_LOCATION, retry);
//
// The first delay after construction or Reset is `initial_delay` (even
// when it exceeds `max_delay`); each later one adds
// current * (multiplier - 1), capped at `max_delay`. Growth is damped when
// retries come quickly: under one second since the previous computation,
// the step is divided by the number of such intervals in a second (at
// least 2). Every step is at least 1 ms. Arithmetic saturates.
//
// Single-threaded: belongs to its user and is used on that user's thread.
// The posted task runs wherever the executor runs it.
class BackoffScheduler {
 public:
  // `clock` (not owned) measures the time between computations.
  BackoffScheduler(absl::Duration initial_delay, absl::Duration max_delay, int64_t multiplier,
                   TaskExecutor* executor, SteadyClock* clock = GetRealTimeSteadyClock());
  BackoffScheduler(const BackoffScheduler&) = delete;
  BackoffScheduler& operator=(const BackoffScheduler&) = delete;
  ~BackoffScheduler();

  // Advances the current delay (see the class comment).
  void ComputeNextDelay();
  // Logs (at kFine) and posts `task` with the current delay; zero before
  // the first ComputeNextDelay. A negative delay is posted as zero.
  void Schedule(const Location& location, std::function<void()> task);
  // The next ComputeNextDelay yields the initial delay again.
  void Reset() { current_delay_ = absl::ZeroDuration(); }

  absl::Duration current_delay() const { return current_delay_; }

 private:
  const absl::Duration initial_delay_;
  const absl::Duration max_delay_;
  const int64_t multiplier_;
  TaskExecutor* const executor_;
  SteadyClock* const clock_;
  absl::Duration current_delay_;  // zero: reset
  // Time since the previous computation; made by the first one.
  std::unique_ptr<Stopwatch> stopwatch_;
};

}  // namespace corva

#endif  // CORVA_UTIL_TIMER_TIMER_H_
