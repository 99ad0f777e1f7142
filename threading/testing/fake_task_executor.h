#ifndef CORVA_THREADING_TESTING_FAKE_TASK_EXECUTOR_H_
#define CORVA_THREADING_TESTING_FAKE_TASK_EXECUTOR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "absl/time/time.h"
#include "instrumentation/location.h"
#include "instrumentation/steady_clock.h"
#include "threading/task_executor.h"

namespace corva {
namespace testing {

// A TaskExecutor for tests: it runs nothing on its own. Each posted closure
// is queued with its due time (the clock's Now plus its delay, saturating,
// so an infinite delay is due at TimePoint::InfiniteFuture) and runs only
// when the test says so, on the test's thread. Time moves only through the
// ManualSteadyClock it is given (or through the Advance* operations here,
// which move that clock).
//
//   ManualSteadyClock clock;
//   FakeTaskExecutor executor(&clock);
//   BackoffScheduler backoff(absl::Seconds(1), absl::Seconds(60), 2, &executor, &clock);
//   ...
//   executor.AdvanceBy(absl::Seconds(1));   // moves the clock, runs what is due
//   EXPECT_EQ(executor.pending_count(), 0u);
//
// Order: due tasks run by due time, and tasks due at the same time in the
// order they were posted. Tasks that a running task posts are queued like
// any other; the Run* operations pick them up when they are due.
//
// Ownership: `clock` is not owned and must outlive the executor. Closures
// still queued when the executor is destroyed are destroyed unrun.
//
// Threads: ScheduleWork and the inspection operations may be called from
// any thread (a mutex guards the queue). The Run* and Advance* operations
// run closures on the calling thread without holding the mutex, so a
// closure may post more work; call them from one thread at a time.
class FakeTaskExecutor : public TaskExecutor {
 public:
  // What a queued closure looks like from outside.
  struct PendingTask {
    absl::Duration delay;  // as posted
    TimePoint due;         // clock time at posting + delay
    Location location;     // the posting site
  };

  // `tracer` (may be null) is handed to RunTask like a real executor's.
  explicit FakeTaskExecutor(ManualSteadyClock* clock, Tracer* tracer = nullptr);
  ~FakeTaskExecutor() override;

  void ScheduleWork(absl::Duration delay, const Location& location,
                    std::function<void()> closure) override;

  // Runs every task that is due at the clock's current time, including
  // tasks posted (already due) by the tasks it runs. Returns how many ran.
  size_t RunDueTasks();

  // Runs the one task that is due first, if it is due now. Returns whether
  // a task ran.
  bool RunNextDueTask();

  // Moves the clock forward to the earliest due time (not backward, when
  // that time has passed) and runs everything then due. Returns how many
  // ran; 0 and the clock untouched when nothing is queued.
  size_t AdvanceToNextTask();

  // Moves the clock by `d` and runs everything then due. Tasks posted with
  // a due time inside the interval also run, at the clock's final time.
  size_t AdvanceBy(absl::Duration d);

  // Advances from task to task until nothing is queued, running at most
  // `max_tasks` (a repeating timer never runs out). Returns how many ran.
  size_t RunUntilIdle(size_t max_tasks = 10000);

  // The queued tasks in the order they would run.
  std::vector<PendingTask> pending_tasks() const;
  size_t pending_count() const;
  // The delay of the task that runs next; InfiniteDuration when none.
  absl::Duration NextPendingDelay() const;

  // Drops every queued closure without running it.
  void Clear();

  ManualSteadyClock* clock() const { return clock_; }

 private:
  struct QueuedTask {
    PendingTask info;
    uint64_t sequence;
    std::function<void()> closure;
  };

  // Removes and returns the task that runs next if it is due at `now`.
  bool PopDueTask(TimePoint now, QueuedTask* task);
  // Index of the task that runs next; requires a non-empty queue.
  size_t NextIndexLocked() const;

  ManualSteadyClock* const clock_;
  mutable std::mutex mu_;  // guards the two members below
  std::vector<QueuedTask> queue_;
  uint64_t next_sequence_ = 0;
};

}  // namespace testing
}  // namespace corva

#endif  // CORVA_THREADING_TESTING_FAKE_TASK_EXECUTOR_H_
