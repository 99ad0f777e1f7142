/*
 * Tests for the one-shot and repeating timers and the backoff scheduler, run on a hand-moved clock
 * so that no test waits in real time. The fixture's fake executor holds posted tasks; a test first
 * checks the delays in its queue, then runs the tasks and counts callbacks through a shared
 * counter. The backoff tests also advance the clock between computations, because growth depends
 * on the time since the previous one. Tests that read fine-level log lines raise the global log
 * level and must put it back, since it outlives the fixture.
 */
#include "util/timer/timer.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/logger.h"
#include "instrumentation/steady_clock.h"
#include "instrumentation/testing/capturing_provider.h"
#include "instrumentation/thread_identity.h"
#include "threading/testing/fake_task_executor.h"

namespace corva {
namespace {

using ::corva::testing::FakeTaskExecutor;
using ::corva::testing::ScopedCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keeps the order of the executor's own list, which the ElementsAre checks depend on. Reading the
// list runs nothing, so it can be inspected between steps.
std::vector<absl::Duration> PendingDelays(const FakeTaskExecutor& executor) {
  std::vector<absl::Duration> delays;
  for (const auto& task : executor.pending_tasks()) delays.push_back(task.delay);
  return delays;
}

class TimerTest : public ::testing::Test {
 protected:
  // Declared before `executor_`, which takes its address. Both are fixture members, so they
  // outlive the timers that tests create as locals, as the timers require.
  ManualSteadyClock clock_;
  FakeTaskExecutor executor_{&clock_};
  int runs_ = 0;
  std::function<void()> count_ = [this] { ++runs_; };
};

// ---- OneShotTimer ----

TEST_F(TimerTest, OneShotIgnoresRequestsWhilePending) {
  OneShotTimer timer(&executor_);
  bool second_ran = false;
  timer.ScheduleOnce(absl::Seconds(2), CORVA_LOCATION, count_);
  // The shorter delay makes a wrong outcome visible: had this request replaced the first or joined
  // it, the list below would show one second.
  timer.ScheduleOnce(absl::Seconds(1), CORVA_LOCATION, [&] { second_ran = true; });
  EXPECT_TRUE(timer.scheduled());
  EXPECT_THAT(PendingDelays(executor_), ElementsAre(absl::Seconds(2)));

  executor_.RunUntilIdle();
  EXPECT_EQ(runs_, 1);
  EXPECT_FALSE(second_ran);
  EXPECT_FALSE(timer.scheduled());

  timer.ScheduleOnce(absl::Seconds(1), CORVA_LOCATION, count_);  // idle again: accepted
  executor_.RunUntilIdle();
  EXPECT_EQ(runs_, 2);
}

TEST_F(TimerTest, OneShotMayRescheduleFromItsOwnCallback) {
  OneShotTimer timer(&executor_);
  // Captures itself by reference, so the local must live until the queue is drained. Runs 1 and 2
  // schedule another expiry and run 3 does not, hence three tasks. This works only because the
  // pending flag is cleared before the callback runs; otherwise the nested request would be
  // dropped.
  std::function<void()> again = [&] {
    if (++runs_ < 3) timer.ScheduleOnce(absl::Seconds(1), CORVA_LOCATION, again);
  };
  timer.ScheduleOnce(absl::Seconds(1), CORVA_LOCATION, again);
  EXPECT_EQ(executor_.RunUntilIdle(), 3u);
  EXPECT_EQ(runs_, 3);
}

TEST_F(TimerTest, DestroyedTimersLeaveTheirPostedExpiriesInert) {
  {
    OneShotTimer one_shot(&executor_);
    one_shot.ScheduleOnce(absl::Seconds(1), CORVA_LOCATION, count_);
    RepeatingTimer repeating(&executor_, &clock_);
    repeating.StartImmediately(absl::Seconds(1), CORVA_LOCATION, count_);
  }
  // One expiry from the one-shot timer and two from StartImmediately: the run without delay and
  // the first interval. The cancel flag has to cover the undelayed run as well.
  EXPECT_EQ(executor_.pending_count(), 3u);
  EXPECT_EQ(executor_.RunUntilIdle(), 3u);  // the expiries run, and do nothing
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(executor_.pending_count(), 0u);  // nor re-arm
}

// ---- RepeatingTimer ----

TEST_F(TimerTest, RepeatingTimerFiresEveryIntervalUntilStopped) {
  RepeatingTimer timer(&executor_, &clock_);
  // Moves the clock off its starting point, so that a start time taken at construction would
  // differ from one taken by Start.
  clock_.Advance(absl::Seconds(10));
  timer.Start(absl::Seconds(1), CORVA_LOCATION, count_);
  EXPECT_TRUE(timer.started());
  EXPECT_EQ(timer.last_start_time(), TimePoint() + absl::Seconds(10));
  EXPECT_THAT(PendingDelays(executor_), ElementsAre(absl::Seconds(1)));

  for (int i = 1; i <= 3; ++i) {
    executor_.AdvanceBy(absl::Seconds(1));
    EXPECT_EQ(runs_, i);
    EXPECT_THAT(PendingDelays(executor_), ElementsAre(absl::Seconds(1)));  // re-armed
  }

  timer.Stop();
  // Stop leaves the armed expiry in the queue. It still counts as one task run, but calls nothing
  // and arms no successor.
  EXPECT_EQ(executor_.AdvanceBy(absl::Seconds(1)), 1u);
  EXPECT_EQ(runs_, 3);
  EXPECT_EQ(executor_.pending_count(), 0u);

  timer.Start(absl::Seconds(1), CORVA_LOCATION, count_);  // stopping is final
  executor_.AdvanceBy(absl::Seconds(1));
  EXPECT_EQ(runs_, 3);
}

TEST_F(TimerTest, StartImmediatelyAddsARunWithoutDelay) {
  RepeatingTimer timer(&executor_, &clock_);
  timer.StartImmediately(absl::Seconds(1), CORVA_LOCATION, count_);
  EXPECT_THAT(PendingDelays(executor_), ElementsAre(absl::ZeroDuration(), absl::Seconds(1)));
  // Time has not moved, so only the zero-delay run is due; the interval expiry waits for the next
  // second.
  executor_.RunDueTasks();
  EXPECT_EQ(runs_, 1);
  executor_.AdvanceBy(absl::Seconds(1));
  EXPECT_EQ(runs_, 2);
}

TEST_F(TimerTest, RepeatingTimerRearmsBeforeACallbackThrows) {
  RepeatingTimer timer(&executor_, &clock_);
  timer.Start(absl::Seconds(1), CORVA_LOCATION, [] { throw std::runtime_error("callback"); });
  // Makes the expiry due without running it, so that the exception surfaces inside EXPECT_THROW.
  clock_.Advance(absl::Seconds(1));
  EXPECT_THROW(executor_.RunNextDueTask(), std::runtime_error);
  EXPECT_THAT(PendingDelays(executor_), ElementsAre(absl::Seconds(1)));
}

// ---- BackoffScheduler ----

class BackoffTest : public TimerTest {
 protected:
  // Calls ComputeNextDelay `elapsed` after the previous call.
  absl::Duration NextAfter(BackoffScheduler& backoff, absl::Duration elapsed) {
    clock_.Advance(elapsed);
    backoff.ComputeNextDelay();
    return backoff.current_delay();
  }
};

TEST_F(BackoffTest, DoublesUpToTheLimitWhenRetriesAreSlow) {
  BackoffScheduler backoff(absl::Seconds(1), absl::Seconds(60), 2, &executor_, &clock_);
  std::vector<int64_t> seconds;
  for (int i = 0; i < 8; ++i) {
    seconds.push_back(absl::ToInt64Seconds(NextAfter(backoff, absl::Seconds(1))));
  }
  // The first call yields the initial delay and later ones add the current delay once, as the
  // multiplier is 2. After 32 the sum would be 64, so it is capped at 60 and stays there.
  EXPECT_THAT(seconds, ElementsAre(1, 2, 4, 8, 16, 32, 60, 60));
}

TEST_F(BackoffTest, GrowthIsDampedWhenRetriesComeQuickly) {
  struct Case {
    absl::Duration elapsed;
    absl::Duration expected;
  };
  const Case cases[] = {
      {absl::Milliseconds(100), absl::Milliseconds(1100)},    // 1 s / 10
      {absl::Milliseconds(600), absl::Milliseconds(1500)},    // 1 s / max(1, 2)
      {absl::Milliseconds(999), absl::Milliseconds(1500)},    // still under a second
      {absl::Microseconds(200), absl::Milliseconds(1001)},    // counted as 1 ms: / 1000
      {absl::ZeroDuration(), absl::Milliseconds(1001)},
      {absl::Seconds(1), absl::Seconds(2)},                   // a full second: undamped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::FormatDuration(c.elapsed));
    // A fresh scheduler for each case, so growth always starts from 1 s and the undamped step is 1
    // s. With 100 ms elapsed the step is 1 s / 10, giving 1100 ms.
    BackoffScheduler backoff(absl::Seconds(1), absl::Seconds(60), 2, &executor_, &clock_);
    // Yields the initial delay and starts the stopwatch against which the case's elapsed time is
    // measured.
    backoff.ComputeNextDelay();
    EXPECT_EQ(NextAfter(backoff, c.elapsed), c.expected);
  }
}

TEST_F(BackoffTest, MultipliersWithoutGrowthStillStepOneMillisecond) {
  // With 1 the computed step is zero and with the others it is negative, so the 1 ms minimum
  // applies. For the smallest int64_t, multiplier - 1 does not even fit the type.
  for (int64_t multiplier : {int64_t{1}, int64_t{0}, int64_t{-3},
                             std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(multiplier);
    BackoffScheduler backoff(absl::Seconds(1), absl::Seconds(60), multiplier, &executor_,
                             &clock_);
    backoff.ComputeNextDelay();
    EXPECT_EQ(NextAfter(backoff, absl::Seconds(5)), absl::Milliseconds(1001));
    EXPECT_EQ(NextAfter(backoff, absl::Seconds(5)), absl::Milliseconds(1002));
  }
}

TEST_F(BackoffTest, HugeMultiplierSaturatesAtTheLimit) {
  BackoffScheduler backoff(absl::Seconds(1), absl::Seconds(60),
                           std::numeric_limits<int64_t>::max(), &executor_, &clock_);
  backoff.ComputeNextDelay();
  EXPECT_EQ(NextAfter(backoff, absl::Seconds(5)), absl::Seconds(60));
}

TEST_F(BackoffTest, ResetStartsOverFromTheInitialDelayEvenAboveTheLimit) {
  BackoffScheduler backoff(absl::Seconds(90), absl::Seconds(60), 2, &executor_, &clock_);
  EXPECT_EQ(NextAfter(backoff, absl::ZeroDuration()), absl::Seconds(90));
  // Growth would give 90 + 90 = 180 s, so the limit now applies and the delay shrinks.
  EXPECT_EQ(NextAfter(backoff, absl::Seconds(5)), absl::Seconds(60));
  backoff.Reset();
  EXPECT_EQ(backoff.current_delay(), absl::ZeroDuration());
  // Only 1 ms has passed, yet no damping shows: a zero current delay selects the initial delay
  // whatever the elapsed time.
  EXPECT_EQ(NextAfter(backoff, absl::Milliseconds(1)), absl::Seconds(90));
}

TEST_F(BackoffTest, ScheduleLogsWholeMillisecondsAndPostsTheExactDelay) {
  ScopedCapture capture;
  Logger::SetGlobalLogLevel(kFine);
  // 1999.9 ms tells truncation from rounding: the log must say 1999, not 2000, while the posted
  // delay keeps the fraction.
  BackoffScheduler backoff(absl::Microseconds(1999900), absl::Seconds(60), 2, &executor_,
                           &clock_);

  backoff.Schedule(Location{"HandleStatus", "push_notification_manager.cc", 300}, count_);
  backoff.ComputeNextDelay();
  backoff.Schedule(Location{"HandleStatus", "push_notification_manager.cc", 300}, count_);
  // A null function name must print as nothing, which leaves two spaces in the expected text.
  backoff.Schedule(Location{nullptr, nullptr, 0}, count_);
  Logger::SetGlobalLogLevel(kInfo);

  EXPECT_THAT(PendingDelays(executor_),
              ElementsAre(absl::ZeroDuration(), absl::Microseconds(1999900),
                          absl::Microseconds(1999900)));
  // Names the logging statement in timer.cc, not the Location passed in. Moving that statement to
  // another line means updating the number here.
  const std::string prefix =
      absl::StrCat("[", CurrentThreadId(), ":NonCorvaThread] timer.cc:113:Schedule ");
  EXPECT_THAT(capture.texts(),
              ElementsAre(prefix + "Scheduling HandleStatus with delay 0 (ms)",
                          prefix + "Scheduling HandleStatus with delay 1999 (ms)",
                          prefix + "Scheduling  with delay 1999 (ms)"));
  EXPECT_EQ(capture.provider().lines()[0].level, kFine);

  executor_.RunUntilIdle();
  EXPECT_EQ(runs_, 3);
}

TEST_F(BackoffTest, NegativeDelaysArePostedAsZero) {
  ScopedCapture capture;
  Logger::SetGlobalLogLevel(kFine);
  BackoffScheduler backoff(absl::Seconds(-2), absl::Seconds(60), 2, &executor_, &clock_);
  backoff.ComputeNextDelay();
  ASSERT_EQ(backoff.current_delay(), absl::Seconds(-2));
  backoff.Schedule(Location{"HandleStatus", "push_notification_manager.cc", 300}, count_);
  Logger::SetGlobalLogLevel(kInfo);

  EXPECT_THAT(PendingDelays(executor_), ElementsAre(absl::ZeroDuration()));
  // Stops the test here if nothing was logged, before the index below reads the first entry.
  ASSERT_EQ(capture.texts().size(), 1u);
  EXPECT_THAT(capture.texts()[0], HasSubstr("Scheduling HandleStatus with delay 0 (ms)"));
  // The scheduler's own state is untouched: it still grows from -2 s.
  EXPECT_EQ(backoff.current_delay(), absl::Seconds(-2));
}

TEST_F(BackoffTest, ScheduleIsSilentAtTheDefaultLevel) {
  ScopedCapture capture;
  BackoffScheduler backoff(absl::Seconds(1), absl::Seconds(60), 2, &executor_, &clock_);
  backoff.ComputeNextDelay();
  backoff.Schedule(CORVA_LOCATION, count_);
  EXPECT_THAT(capture.texts(), IsEmpty());
  // The log level affects only the message; the task is posted all the same.
  EXPECT_EQ(executor_.pending_count(), 1u);
}

}  // namespace
}  // namespace corva
