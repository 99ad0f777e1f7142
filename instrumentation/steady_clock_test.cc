/*
 * Checks the arithmetic of TimePoint at and around its 64-bit limits, then the clocks and the
 * Stopwatch built on it. Interval tests drive a ManualSteadyClock, so their expected values are
 * exact nanosecond counts. The real clock and the wall-clock texts can only be checked for order,
 * identity and length.
 */
#include "instrumentation/steady_clock.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace corva {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// From a point 10 ns short of a limit, a step of 10 lands exactly on the limit and a step of 9
// stops one short, which shows that clamping does not begin early.
TEST(TimePointTest, AddingSaturates) {
  struct Case {
    int64_t start;
    absl::Duration d;
    int64_t expected;
  } cases[] = {
      {kMax, absl::Nanoseconds(1), kMax},
      {kMax - 10, absl::Nanoseconds(10), kMax},
      {kMax - 10, absl::Nanoseconds(9), kMax - 1},
      {kMin, absl::Nanoseconds(-1), kMin},
      {kMin + 10, absl::Nanoseconds(-10), kMin},
      {kMin + 10, absl::Nanoseconds(-9), kMin + 1},
      {0, absl::InfiniteDuration(), kMax},
      {0, -absl::InfiniteDuration(), kMin},
      // An infinite duration saturates whatever the point's sign.
      {-5, absl::InfiniteDuration(), kMax},
      {5, -absl::InfiniteDuration(), kMin},
      {-5, absl::Hours(24 * 365 * 400), kMax},   // finite but beyond 64-bit nanoseconds
      {5, -absl::Hours(24 * 365 * 400), kMin},
      {100, absl::Nanoseconds(1.75), 101},       // cut toward zero
      {100, absl::Nanoseconds(-1.5), 99},
      {100, absl::ZeroDuration(), 100},
      {kMax, absl::ZeroDuration(), kMax},
      {kMin, absl::ZeroDuration(), kMin},
      {kMin, absl::Nanoseconds(1), kMin + 1},
      {7, absl::Seconds(1.5), 1500000007},
  };
  for (const Case& c : cases) {
    TimePoint t = TimePoint::FromNanos(c.start);
    // operator+ takes its point by value, so t still holds c.start when += is applied below.
    EXPECT_EQ((t + c.d).nanos(), c.expected) << c.start << " + " << c.d;
    t += c.d;
    EXPECT_EQ(t.nanos(), c.expected) << c.start << " += " << c.d;
  }
}

TEST(TimePointTest, SubtractingADurationNegatesItFirst) {
  EXPECT_EQ(TimePoint::InfinitePast() - absl::Nanoseconds(1), TimePoint::InfinitePast());
  EXPECT_EQ(TimePoint::FromNanos(5) - absl::InfiniteDuration(), TimePoint::InfinitePast());
  EXPECT_EQ(TimePoint::FromNanos(5) - -absl::InfiniteDuration(), TimePoint::InfiniteFuture());
  // Subtracting -5 adds 5: kMax - 3 + 5 would be kMax + 2, so it clamps to kMax.
  EXPECT_EQ((TimePoint::FromNanos(kMax - 3) - absl::Nanoseconds(-5)).nanos(), kMax);
  TimePoint t = TimePoint::FromNanos(10);
  t -= absl::Nanoseconds(4);
  EXPECT_EQ(t.nanos(), 6);
}

TEST(TimePointTest, DifferenceIsExact) {
  EXPECT_EQ(TimePoint::FromNanos(2000000000) - TimePoint::FromNanos(500000000), absl::Seconds(1.5));
  EXPECT_EQ(TimePoint::FromNanos(3) - TimePoint::FromNanos(10), absl::Nanoseconds(-7));
  // Far-apart points do not wrap around.
  EXPECT_GT(TimePoint::InfiniteFuture() - TimePoint::InfinitePast(), absl::ZeroDuration());
  // kMax - kMin is 2 * kMax + 1, since kMin is -kMax - 1. The sum is built from Durations because
  // it does not fit in int64_t.
  EXPECT_EQ(TimePoint::InfiniteFuture() - TimePoint::InfinitePast(),
            absl::Nanoseconds(kMax) + absl::Nanoseconds(kMax) + absl::Nanoseconds(1));
}

TEST(ManualSteadyClockTest, MovesOnlyWhenTold) {
  ManualSteadyClock clock(TimePoint::FromNanos(100));
  EXPECT_EQ(clock.Now().nanos(), 100);
  clock.Advance(absl::Milliseconds(2));
  // 100 ns + 2,000,000 ns.
  EXPECT_EQ(clock.Now().nanos(), 2000100);
  clock.SetNow(TimePoint::FromNanos(kMax - 1));
  // Only 1 ns is left before the limit, so advancing by a whole second must saturate.
  clock.Advance(absl::Seconds(1));
  EXPECT_EQ(clock.Now(), TimePoint::InfiniteFuture());
}

TEST(StopwatchTest, MeasuresOnItsClock) {
  ManualSteadyClock clock(TimePoint::FromNanos(1000));
  Stopwatch stopwatch(&clock);
  EXPECT_EQ(stopwatch.start_time().nanos(), 1000);
  EXPECT_EQ(stopwatch.Elapsed(), absl::ZeroDuration());
  clock.Advance(absl::Microseconds(1500));
  EXPECT_EQ(stopwatch.Elapsed(), absl::Microseconds(1500));
  stopwatch.Reset();
  // Reset takes the clock's present reading as the new start: 1,000 + 1,500,000 ns.
  EXPECT_EQ(stopwatch.start_time().nanos(), 1501000);
  clock.Advance(absl::Nanoseconds(7));
  EXPECT_EQ(stopwatch.Elapsed(), absl::Nanoseconds(7));
}

TEST(RealTimeSteadyClockTest, IsOneProcessWideMonotonicClock) {
  RealTimeSteadyClock* clock = GetRealTimeSteadyClock();
  EXPECT_EQ(clock, GetRealTimeSteadyClock());
  const TimePoint a = clock->Now();
  const TimePoint b = clock->Now();
  EXPECT_LE(a, b);
  Stopwatch stopwatch;  // the real clock by default
  EXPECT_EQ(stopwatch.clock(), clock);
  EXPECT_GE(stopwatch.Elapsed(), absl::ZeroDuration());
}

TEST(RealTimeSteadyClockDeathTest, DestroyingOneAborts) {
  // The local clock is destroyed at the closing brace; EXPECT_DEATH runs the block in a child
  // process, so the abort does not end the test run.
  EXPECT_DEATH({ RealTimeSteadyClock clock; }, "");
}

TEST(WallClockTextTest, MillisAndMicrosAgree) {
  const std::string millis = UnixMillisNowText();
  const std::string micros = UnixMicrosNowText();
  ASSERT_GE(millis.size(), 13u);  // after September 2001
  EXPECT_EQ(micros.size(), millis.size() + 3);
  // Holds because millis was read first and both texts round down. It relies on the wall clock not
  // being set back between the two calls.
  EXPECT_LE(std::stoll(millis) * 1000, std::stoll(micros));
}

}  // namespace
}  // namespace corva
