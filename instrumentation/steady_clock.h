#ifndef CORVA_INSTRUMENTATION_STEADY_CLOCK_H_
#define CORVA_INSTRUMENTATION_STEADY_CLOCK_H_

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "absl/time/time.h"

// The monotonic clock on which the core measures every interval (backoff,
// token-bucket refills, trace durations), never the wall clock.
//
// Code that measures time takes a SteadyClock* (defaulting to
// GetRealTimeSteadyClock()) so that tests can drive it with a
// ManualSteadyClock instead of sleeping.
namespace corva {

// A point on the steady clock: a signed 64-bit count of nanoseconds from
// the clock's origin. A plain value. Adding or subtracting a duration
// saturates at InfiniteFuture / InfinitePast instead of overflowing.
class TimePoint {
 public:
  constexpr TimePoint() = default;
  static constexpr TimePoint FromNanos(int64_t nanos) { return TimePoint(nanos); }
  static constexpr TimePoint InfiniteFuture() {
    return TimePoint(std::numeric_limits<int64_t>::max());
  }
  static constexpr TimePoint InfinitePast() {
    return TimePoint(std::numeric_limits<int64_t>::min());
  }

  constexpr int64_t nanos() const { return nanos_; }

  // Adds `d` cut toward zero to whole nanoseconds. A result beyond the
  // 64-bit range, and any infinite duration, saturates at InfiniteFuture /
  // InfinitePast.
  TimePoint& operator+=(absl::Duration d);
  TimePoint& operator-=(absl::Duration d) { return *this += -d; }

  friend TimePoint operator+(TimePoint t, absl::Duration d) { return t += d; }
  friend TimePoint operator-(TimePoint t, absl::Duration d) { return t -= d; }
  // The exact difference of the two counts.
  friend absl::Duration operator-(TimePoint a, TimePoint b) {
    return absl::Nanoseconds(a.nanos_) - absl::Nanoseconds(b.nanos_);
  }

  friend constexpr bool operator==(TimePoint a, TimePoint b) { return a.nanos_ == b.nanos_; }
  friend constexpr bool operator!=(TimePoint a, TimePoint b) { return a.nanos_ != b.nanos_; }
  friend constexpr bool operator<(TimePoint a, TimePoint b) { return a.nanos_ < b.nanos_; }
  friend constexpr bool operator<=(TimePoint a, TimePoint b) { return a.nanos_ <= b.nanos_; }
  friend constexpr bool operator>(TimePoint a, TimePoint b) { return a.nanos_ > b.nanos_; }
  friend constexpr bool operator>=(TimePoint a, TimePoint b) { return a.nanos_ >= b.nanos_; }

 private:
  constexpr explicit TimePoint(int64_t nanos) : nanos_(nanos) {}
  int64_t nanos_ = 0;
};

// A monotonic clock. Implementations are thread-safe.
class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual TimePoint Now() = 0;
};

// The operating system's monotonic clock (CLOCK_MONOTONIC). Stateless; the
// process-wide instance is never destroyed, and destroying one aborts.
class RealTimeSteadyClock : public SteadyClock {
 public:
  RealTimeSteadyClock() = default;
  ~RealTimeSteadyClock() override;
  TimePoint Now() override;
};

// The process-wide real clock, created on first use, never destroyed.
RealTimeSteadyClock* GetRealTimeSteadyClock();

// A clock that moves only when told to; for tests. Thread-safe.
class ManualSteadyClock : public SteadyClock {
 public:
  explicit ManualSteadyClock(TimePoint start = TimePoint()) : now_(start) {}
  TimePoint Now() override;
  // Moves the clock by `d`, saturating like TimePoint's +=.
  void Advance(absl::Duration d);
  void SetNow(TimePoint t);

 private:
  std::mutex mu_;  // guards now_
  TimePoint now_;
};

// Measures the time since its start on a clock. Not synchronized: it
// belongs to the object that holds it. `clock` is not owned and must
// outlive the stopwatch.
class Stopwatch {
 public:
  explicit Stopwatch(SteadyClock* clock = GetRealTimeSteadyClock())
      : clock_(clock), start_(clock->Now()) {}

  void Reset() { start_ = clock_->Now(); }
  TimePoint start_time() const { return start_; }
  absl::Duration Elapsed() const { return clock_->Now() - start_; }
  SteadyClock* clock() const { return clock_; }

 private:
  SteadyClock* clock_;
  TimePoint start_;
};

// The current wall time as decimal whole milliseconds (microseconds) since
// the Unix epoch, rounded toward negative infinity.
std::string UnixMillisNowText();
std::string UnixMicrosNowText();

}  // namespace corva

#endif  // CORVA_INSTRUMENTATION_STEADY_CLOCK_H_
