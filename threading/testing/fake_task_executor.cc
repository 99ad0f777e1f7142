/*
 * Queues posted closures with a due time and runs them on the calling thread, in order of due time
 * and then of posting. The running operations all go through RunNextDueTask, which takes one task
 * out under the mutex and calls it with the mutex released. They differ in how they move the
 * clock: not at all, to the next due time, by a fixed step, or from task to task.
 */
#include "threading/testing/fake_task_executor.h"

#include <algorithm>
#include <utility>

namespace corva {
namespace testing {

FakeTaskExecutor::FakeTaskExecutor(ManualSteadyClock* clock, Tracer* tracer)
    : TaskExecutor(tracer), clock_(clock) {}

// Clearing in the body, while the members still exist, leaves a working mutex and queue for a
// closure whose destructor posts.
FakeTaskExecutor::~FakeTaskExecutor() { Clear(); }

void FakeTaskExecutor::ScheduleWork(absl::Duration delay, const Location& location,
                                    std::function<void()> closure) {
  const TimePoint due = clock_->Now() + delay;
  std::lock_guard<std::mutex> lock(mu_);
  // The sequence number is taken under the same lock as the insertion, so it is unique and follows
  // queue order. It breaks ties between equal due times.
  queue_.push_back(QueuedTask{PendingTask{delay, due, location}, next_sequence_++,
                              std::move(closure)});
}

// The caller must hold mu_. With due times 5, 3, 3 and sequences 0, 1, 2 the scan moves to index 1
// and stays there, since the later 3 has the higher sequence.
size_t FakeTaskExecutor::NextIndexLocked() const {
  size_t next = 0;
  for (size_t i = 1; i < queue_.size(); ++i) {
    const QueuedTask& a = queue_[i];
    const QueuedTask& b = queue_[next];
    if (a.info.due < b.info.due || (a.info.due == b.info.due && a.sequence < b.sequence)) {
      next = i;
    }
  }
  return next;
}

// Choosing, checking and removing share one lock, because the index is valid only while the queue
// is unchanged.
bool FakeTaskExecutor::PopDueTask(TimePoint now, QueuedTask* task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty()) return false;
  const size_t next = NextIndexLocked();
  // If the earliest task is not due, none is. A due time equal to `now` counts as due.
  if (queue_[next].info.due > now) return false;
  *task = std::move(queue_[next]);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(next));
  return true;
}

bool FakeTaskExecutor::RunNextDueTask() {
  QueuedTask task;
  if (!PopDueTask(clock_->Now(), &task)) return false;
  // Runs unlocked because the closure may call ScheduleWork, which locks the same non-recursive
  // mutex. The task has already left the queue, so it is not run again if it throws.
  task.closure();
  return true;
}

// The clock is read anew for each task, so a closure that advances it makes further tasks due in
// this same call. There is no limit on the number of tasks.
size_t FakeTaskExecutor::RunDueTasks() {
  size_t ran = 0;
  while (RunNextDueTask()) ++ran;
  return ran;
}

size_t FakeTaskExecutor::AdvanceToNextTask() {
  TimePoint due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) return 0;
    due = queue_[NextIndexLocked()].info.due;
  }
  if (due > clock_->Now()) clock_->SetNow(due);
  return RunDueTasks();
}

// The clock jumps in one step. A timer that reposts itself every second, first due at 1s, runs
// once under AdvanceBy(5s) from 0: its repost is due at 6s.
size_t FakeTaskExecutor::AdvanceBy(absl::Duration d) {
  clock_->Advance(d);
  return RunDueTasks();
}

// Steps the clock to each due time in turn, so a one-second repeating timer started at 0 with
// max_tasks 3 runs at 1s, 2s and 3s and leaves its fourth post queued.
size_t FakeTaskExecutor::RunUntilIdle(size_t max_tasks) {
  size_t ran = 0;
  while (ran < max_tasks) {
    if (RunNextDueTask()) {
      ++ran;
      continue;
    }
    TimePoint due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) break;
      due = queue_[NextIndexLocked()].info.due;
    }
    if (due > clock_->Now()) clock_->SetNow(due);
  }
  return ran;
}

std::vector<FakeTaskExecutor::PendingTask> FakeTaskExecutor::pending_tasks() const {
  // Sorting pointers leaves the queue as it is and copies no closures. They are valid only while
  // the lock is held.
  std::vector<const QueuedTask*> order;
  std::vector<PendingTask> result;
  std::lock_guard<std::mutex> lock(mu_);
  for (const QueuedTask& task : queue_) order.push_back(&task);
  // Must stay the same ordering as in NextIndexLocked, or the listing would differ from the real
  // run order.
  std::sort(order.begin(), order.end(), [](const QueuedTask* a, const QueuedTask* b) {
    if (a->info.due != b->info.due) return a->info.due < b->info.due;
    return a->sequence < b->sequence;
  });
  for (const QueuedTask* task : order) result.push_back(task->info);
  return result;
}

size_t FakeTaskExecutor::pending_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

// Reports the delay as posted, not the time left: a 10s task still gives 10s after the clock has
// moved 4s.
absl::Duration FakeTaskExecutor::NextPendingDelay() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty()) return absl::InfiniteDuration();
  return queue_[NextIndexLocked()].info.delay;
}

void FakeTaskExecutor::Clear() {
  std::vector<QueuedTask> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Anything posted while the dropped closures are destroyed lands in the now empty queue and
    // stays pending.
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a closure's destructor may post.
}

}  // namespace testing
}  // namespace corva
