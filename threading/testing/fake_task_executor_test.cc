/*
 * Drives a fake task executor against a manually set clock, so delays elapse without real waiting.
 * Posted tasks append their names to a shared list, and the tests compare that list, the returned
 * run counts and the clock after each step. Together they pin the order by due time, then by
 * posting, and how far each way of advancing goes.
 */
#include "threading/testing/fake_task_executor.h"

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/steady_clock.h"

namespace corva {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FakeTaskExecutorTest : public ::testing::Test {
 protected:
  void Post(absl::Duration delay, const std::string& name) {
    executor_.PostDelayedTask(delay, Location{"Post", "fake_test.cc", 1},
                              [this, name] { ran_.push_back(name); });
  }

  // Declared before the executor, which is built with its address and is destroyed first.
  ManualSteadyClock clock_;
  FakeTaskExecutor executor_{&clock_};
  std::vector<std::string> ran_;
};

TEST_F(FakeTaskExecutorTest, RunsByDueTimeThenPostingOrder) {
  Post(absl::Seconds(2), "late");
  Post(absl::Seconds(1), "first");
  Post(absl::Seconds(1), "second");
  Post(absl::ZeroDuration(), "now");

  EXPECT_EQ(executor_.RunDueTasks(), 1u);
  EXPECT_THAT(ran_, ElementsAre("now"));
  EXPECT_EQ(executor_.NextPendingDelay(), absl::Seconds(1));

  // Moves the clock to 1 s and runs both tasks due then, so the count is 2 and not 1.
  EXPECT_EQ(executor_.AdvanceToNextTask(), 2u);
  EXPECT_EQ(clock_.Now(), TimePoint() + absl::Seconds(1));
  EXPECT_THAT(ran_, ElementsAre("now", "first", "second"));

  std::vector<FakeTaskExecutor::PendingTask> pending = executor_.pending_tasks();
  ASSERT_EQ(pending.size(), 1u);
  // The delay stays as posted, 2 s, although 1 s has already passed; the due time is absolute.
  EXPECT_EQ(pending[0].delay, absl::Seconds(2));
  EXPECT_EQ(pending[0].due, TimePoint() + absl::Seconds(2));
  EXPECT_EQ(pending[0].location.ToString(), "fake_test.cc:1:Post");
}

TEST_F(FakeTaskExecutorTest, AdvanceByRunsWhatFallsDueIncludingFollowUps) {
  executor_.PostDelayedTask(absl::Seconds(1), CORVA_LOCATION, [this] {
    ran_.push_back("outer");
    Post(absl::ZeroDuration(), "follow-up");  // due at once
    Post(absl::Seconds(5), "later");
  });
  EXPECT_EQ(executor_.AdvanceBy(absl::Milliseconds(999)), 0u);
  // 999 ms + 1 ms reaches 1 s. The outer task posts a follow-up that is due at once, so the same
  // call runs it too and returns 2; "later" is due at 6 s and stays pending.
  EXPECT_EQ(executor_.AdvanceBy(absl::Milliseconds(1)), 2u);
  EXPECT_THAT(ran_, ElementsAre("outer", "follow-up"));
  EXPECT_EQ(executor_.pending_count(), 1u);
}

TEST_F(FakeTaskExecutorTest, RunUntilIdleStopsAtItsLimitAndInfiniteDelaysComeLast) {
  Post(absl::InfiniteDuration(), "never");
  Post(absl::Seconds(3), "soon");
  EXPECT_EQ(executor_.RunUntilIdle(1), 1u);
  EXPECT_THAT(ran_, ElementsAre("soon"));
  EXPECT_EQ(executor_.RunUntilIdle(), 1u);
  // Running the infinite-delay task takes the clock to the infinite future.
  EXPECT_EQ(clock_.Now(), TimePoint::InfiniteFuture());
  EXPECT_THAT(executor_.pending_tasks(), IsEmpty());
  EXPECT_EQ(executor_.AdvanceToNextTask(), 0u);
}

TEST_F(FakeTaskExecutorTest, ClearDropsTasksUnrun) {
  Post(absl::ZeroDuration(), "dropped");
  executor_.Clear();
  EXPECT_EQ(executor_.RunDueTasks(), 0u);
  EXPECT_THAT(ran_, IsEmpty());
}

}  // namespace
}  // namespace testing
}  // namespace corva
