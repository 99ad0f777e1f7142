/*
 * Runs callbacks later on a TaskExecutor: once, repeatedly, or after a delay that grows between
 * attempts. Both timers hand a shared cancelled flag to each callback they post, and their
 * destructors set it. RepeatingTimer keeps going by posting the next expiry from within the
 * current one. BackoffScheduler leaves the order to its caller: Schedule posts with the current
 * delay, which is zero at first, and ComputeNextDelay must be called to raise it for the next
 * attempt.
 */
#include "util/timer/timer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "instrumentation/logger.h"

namespace corva {
namespace {

// The expiry of a OneShotTimer: clears the pending flag, then runs the
// callback. Holds only state shared with the timer.
struct OneShotExpiry {
  // Shared ownership keeps the flag alive when the expiry outlasts the timer.
  std::shared_ptr<std::atomic<bool>> scheduled;
  std::function<void()> callback;

  void operator()() {
    // Cleared before the callback runs, so the callback can call ScheduleOnce again; in the other
    // order that call would find the flag set and be dropped.
    scheduled->store(false);
    callback();
  }
};

}  // namespace

// ---- OneShotTimer ----

OneShotTimer::OneShotTimer(TaskExecutor* executor)
    : executor_(executor),
      scheduled_(std::make_shared<std::atomic<bool>>(false)),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

OneShotTimer::~OneShotTimer() { cancelled_->store(true); }

void OneShotTimer::ScheduleOnce(absl::Duration delay, const Location& location,
                                std::function<void()> callback) {
  // Tests and sets in one atomic step, so of several concurrent calls just one posts. The others
  // lose their delay and callback while that one is pending.
  if (scheduled_->exchange(true)) return;
  executor_->PostDelayedTask(
      delay, location,
      internal::ConditionalCallback<OneShotExpiry>(
          cancelled_, OneShotExpiry{scheduled_, std::move(callback)}));
}

// ---- RepeatingTimer ----

RepeatingTimer::RepeatingTimer(TaskExecutor* executor, SteadyClock* clock)
    : executor_(executor),
      stopwatch_(clock),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

RepeatingTimer::~RepeatingTimer() { cancelled_->store(true); }

void RepeatingTimer::Start(absl::Duration interval, const Location& location,
                           const std::function<void()>& callback) {
  MarkStarted();
  ScheduleNext(interval, location, callback);
}

void RepeatingTimer::StartImmediately(absl::Duration interval, const Location& location,
                                      const std::function<void()>& callback) {
  MarkStarted();
  // An extra run posted as its own task; the repeats come from ScheduleNext. With an interval of 5
  // s the runs are due at about 0, 5 and 10 s.
  executor_->PostTask(location,
                      internal::ConditionalCallback<std::function<void()>>(cancelled_, callback));
  ScheduleNext(interval, location, callback);
}

// Withdraws nothing from the executor: an expiry already posted still fires, but OnTimer then
// returns without running the callback or posting another.
void RepeatingTimer::Stop() { stopped_.exchange(true); }

// Leaves stopped_ as it is, so starting after Stop does not bring the repeats back.
void RepeatingTimer::MarkStarted() {
  started_ = true;
  stopwatch_.Reset();
}

void RepeatingTimer::ScheduleNext(absl::Duration interval, const Location& location,
                                  std::function<void()> callback) {
  // Captures this, so the expiry must not run once the timer is gone; that is why it is posted
  // together with cancelled_.
  std::function<void()> expiry = [this, interval, location, callback = std::move(callback)] {
    OnTimer(interval, location, callback);
  };
  executor_->PostDelayedTask(
      interval, location,
      internal::ConditionalCallback<std::function<void()>>(cancelled_, std::move(expiry)));
}

void RepeatingTimer::OnTimer(absl::Duration interval, const Location& location,
                             std::function<void()> callback) {
  if (stopped_.load()) return;
  // Posted before the callback runs, so the callback's own duration is not added to the interval.
  // No member is touched after the callback returns.
  ScheduleNext(interval, location, callback);
  callback();
}

// ---- BackoffScheduler ----

BackoffScheduler::BackoffScheduler(absl::Duration initial_delay, absl::Duration max_delay,
                                   int64_t multiplier, TaskExecutor* executor,
                                   SteadyClock* clock)
    : initial_delay_(initial_delay),
      max_delay_(max_delay),
      multiplier_(multiplier),
      executor_(executor),
      clock_(clock),
      current_delay_(absl::ZeroDuration()) {}

BackoffScheduler::~BackoffScheduler() = default;

// The log line names the retried function and the delay in whole
// milliseconds, cut toward zero: "Scheduling HandleStatus with delay 1999
// (ms)". The task itself is posted with the exact delay. A negative delay
// (from negative settings) is posted, and logged, as zero: hosts need not
// accept negative delays.
void BackoffScheduler::Schedule(const Location& location, std::function<void()> task) {
  const absl::Duration delay = std::max(current_delay_, absl::ZeroDuration());
  const char* function = location.function_name_ != nullptr ? location.function_name_ : "";
  CORVA_LOG(kFine) << "Scheduling " << function << " with delay "
                   << absl::ToInt64Milliseconds(delay) << " (ms)";
  executor_->PostDelayedTask(delay, location, std::move(task));
}

void BackoffScheduler::ComputeNextDelay() {
  if (stopwatch_ == nullptr) stopwatch_ = std::make_unique<Stopwatch>(clock_);
  if (current_delay_ == absl::ZeroDuration()) {
    current_delay_ = initial_delay_;
  } else {
    // current * (multiplier - 1), saturating. For the smallest multiplier
    // (multiplier - 1) does not exist; current * multiplier - current is
    // the same product.
    absl::Duration growth = multiplier_ == std::numeric_limits<int64_t>::min()
                                ? current_delay_ * multiplier_ - current_delay_
                                : current_delay_ * (multiplier_ - 1);
    // A positive delay with a multiplier below 1 gives negative growth; the delay is not allowed
    // to shrink that way.
    if (growth < absl::ZeroDuration()) growth = absl::ZeroDuration();
    absl::Duration elapsed = stopwatch_->Elapsed();
    // Keeps the divisor below from being zero and limits per_second to 1000.
    if (elapsed < absl::Milliseconds(1)) elapsed = absl::Milliseconds(1);
    if (elapsed < absl::Seconds(1)) {
      absl::Duration remainder;
      const int64_t per_second = absl::IDivDuration(absl::Seconds(1), elapsed, &remainder);
      // Calls in quick succession raise the delay by a fraction of the full growth. With a delay
      // of 1 s and multiplier 2 the growth is 1 s; after 250 ms it is divided by 4, giving 1.25 s.
      // After 600 ms the quotient is 1, raised to 2, so the growth is halved.
      growth /= std::max<int64_t>(per_second, 2);
    }
    // Without this floor a multiplier of 1 would never raise the delay toward the maximum.
    if (growth < absl::Milliseconds(1)) growth = absl::Milliseconds(1);
    current_delay_ = std::min(current_delay_ + growth, max_delay_);
  }
  // The next call measures its elapsed time from here.
  stopwatch_->Reset();
}

}  // namespace corva
