/*
 * Checks what happens between posting a task and running it, by separating the two.
 * RecordingExecutor only stores what ScheduleWork receives, and a test then calls the stored
 * closure by hand, which enters RunTask on the test's own thread. The effects are read from the
 * shared State, from variables captured by the closures and, for tracing, from a collector of
 * events. The stored closures hold their own reference to the State, so they can be run after the
 * executor is destroyed.
 */
#include "threading/task_executor.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "apps/varno/corva/proto/trace_event.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/steady_clock.h"
#include "instrumentation/tracing.h"

namespace corva {
namespace {

using ::testing::ElementsAre;

// Keeps what ScheduleWork receives, so a test can run it (as often as it
// likes) after the executor is gone.
struct Posted {
  absl::Duration delay;
  Location location;
  std::function<void()> closure;
};

// Writes to a vector owned by the test, not by the executor, so the closures survive the executor.
// The vector must outlive every post.
class RecordingExecutor : public TaskExecutor {
 public:
  explicit RecordingExecutor(std::vector<Posted>* posted, Tracer* tracer = nullptr)
      : TaskExecutor(tracer), posted_(posted) {}
  void ScheduleWork(absl::Duration delay, const Location& location,
                    std::function<void()> closure) override {
    posted_->push_back({delay, location, std::move(closure)});
  }

 private:
  std::vector<Posted>* posted_;
};

// Keeps a copy of each trace event in arrival order and ignores field events, which these tests do
// not examine.
class TraceCollector : public TraceRecorder {
 public:
  void RecordTraceEvent(const TraceEvent& event) override { events.push_back(event); }
  void BeginFieldEvent(FieldEvent, uint64_t) override {}
  void EndFieldEvent(FieldEvent, bool, uint64_t) override {}
  std::vector<TraceEvent> events;
};

TEST(TaskExecutorTest, PostedClosureRunsCountedAndMarkedRunning) {
  std::vector<Posted> posted;
  RecordingExecutor executor(&posted);
  // A second reference to the State, through which the closure below can observe the flag while it
  // runs.
  std::shared_ptr<TaskExecutor::State> state = executor.state();
  std::vector<bool> running_seen;
  const Location where{"Retry", "push_client.cc", 42};
  // Samples the flag from inside the task, the one moment when it should be true.
  executor.PostDelayedTask(absl::Milliseconds(1500), where,
                           [&] { running_seen.push_back(state->running_.load()); });
  executor.PostTask(where, [] {});

  // Fatal on failure, because the lines below index both entries.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].delay, absl::Milliseconds(1500));
  EXPECT_EQ(posted[1].delay, absl::ZeroDuration());
  EXPECT_EQ(posted[0].location.ToString(), "push_client.cc:42:Retry");
  EXPECT_EQ(state->executed_count_.load(), 0);  // nothing runs at posting

  EXPECT_FALSE(state->running_.load());
  posted[0].closure();
  EXPECT_THAT(running_seen, ElementsAre(true));
  EXPECT_FALSE(state->running_.load());
  // Two tasks were posted but one was run, so this counts runs and not posts.
  EXPECT_EQ(state->executed_count_.load(), 1);
}

// RunTask takes the closure by value, so `local` goes from 0 to 1 in each run and the sum is 2.
// Reusing one closure object would add 1 and then 2, giving 3.
TEST(TaskExecutorTest, BoundClosureRunsAgainEachTimeAndOutlivesItsExecutor) {
  std::vector<Posted> posted;
  std::shared_ptr<TaskExecutor::State> state;
  int runs = 0;
  {
    RecordingExecutor executor(&posted);
    // Taken before the block ends so that the count can still be read once the executor is gone.
    state = executor.state();
    // A closure with its own state: each run gets a fresh copy of it.
    executor.PostTask(CORVA_LOCATION, [&runs, local = 0]() mutable { runs += ++local; });
  }
  posted[0].closure();
  posted[0].closure();
  EXPECT_EQ(runs, 2);  // 1 + 1: the posted copy itself never changed
  EXPECT_EQ(state->executed_count_.load(), 2);
}

TEST(TaskExecutorTest, ShutDownStateDropsTasksUnrun) {
  std::vector<Posted> posted;
  RecordingExecutor executor(&posted);
  bool ran = false;
  executor.PostTask(CORVA_LOCATION, [&] { ran = true; });
  // Set after posting on purpose: RunTask reads the flag when the closure runs, so work that is
  // already queued is dropped too. It returns before counting, hence the 0 below.
  executor.state()->shut_down_.store(true);
  posted[0].closure();
  EXPECT_FALSE(ran);
  EXPECT_EQ(executor.state()->executed_count_.load(), 0);
}

TEST(TaskExecutorTest, ThrowingClosureLeavesTheExecutorNotRunning) {
  std::vector<Posted> posted;
  RecordingExecutor executor(&posted);
  executor.PostTask(CORVA_LOCATION, [] { throw std::runtime_error("boom"); });
  // Posting an empty function succeeds because it is wrapped in a bound task that is itself
  // callable; the failure appears only when the task runs.
  executor.PostTask(CORVA_LOCATION, std::function<void()>());

  EXPECT_THROW(posted[0].closure(), std::runtime_error);
  // The flag is cleared by a scope object's destructor during unwinding, so it is reset although
  // RunTask never returned normally.
  EXPECT_FALSE(executor.state()->running_.load());
  EXPECT_THROW(posted[1].closure(), std::bad_function_call);
  EXPECT_FALSE(executor.state()->running_.load());
  EXPECT_EQ(executor.state()->executed_count_.load(), 2);  // counted before running
}

TEST(TaskExecutorTest, RunTaskTraceSpansTheClosure) {
  auto collector = std::make_shared<TraceCollector>();
  ManualSteadyClock clock;
  // Declared before `posted` and the executor, so it is destroyed after them; the bound closures
  // keep a plain pointer to it.
  Tracer tracer(collector, &clock);
  tracer.EnableTraceEvents();
  std::vector<Posted> posted;
  RecordingExecutor executor(&posted, &tracer);
  // Sampled inside the closure, because the final total of 2 could not show that the closure ran
  // between the two events.
  size_t events_while_running = 0;
  executor.PostTask(Location{"Refill", "token_bucket.cc", 7},
                    [&] { events_while_running = collector->events.size(); });
  posted[0].closure();

  EXPECT_EQ(events_while_running, 1u);  // BEGIN before the closure
  ASSERT_EQ(collector->events.size(), 2u);
  EXPECT_EQ(collector->events[0].type(), TraceEvent::BEGIN);
  EXPECT_EQ(collector->events[0].name(), "RunTask");
  // The trace carries the location given at posting, not the place in RunTask where the trace is
  // opened.
  EXPECT_EQ(collector->events[0].location().file(), "token_bucket.cc");
  EXPECT_EQ(collector->events[0].location().line(), 7);
  EXPECT_EQ(collector->events[1].type(), TraceEvent::END);
}

}  // namespace
}  // namespace corva
