#include "instrumentation/steady_clock.h"

#include <chrono>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "port/port.h"

namespace corva {

TimePoint& TimePoint::operator+=(absl::Duration d) {
  // Exact in absl::Duration (which spans far more than 64-bit nanoseconds
  // and keeps infinities), then clamped: an infinite duration always gives
  // an infinite point, whatever the point's sign.
  const absl::Duration sum = absl::Nanoseconds(nanos_) + absl::Trunc(d, absl::Nanoseconds(1));
  nanos_ = absl::ToChronoNanoseconds(sum).count();
  return *this;
}

RealTimeSteadyClock::~RealTimeSteadyClock() {
  // The clock is shared process-wide through a raw pointer; destroying one
  // is a programming error that would leave callers dangling.
  std::abort();
}

TimePoint RealTimeSteadyClock::Now() { return TimePoint::FromNanos(port::MonotonicNowNanos()); }

RealTimeSteadyClock* GetRealTimeSteadyClock() {
  static RealTimeSteadyClock* const clock = new RealTimeSteadyClock();
  return clock;
}

TimePoint ManualSteadyClock::Now() {
  absl::MutexLock lock(&mu_);
  return now_;
}

void ManualSteadyClock::Advance(absl::Duration d) {
  absl::MutexLock lock(&mu_);
  now_ += d;
}

void ManualSteadyClock::SetNow(TimePoint t) {
  absl::MutexLock lock(&mu_);
  now_ = t;
}

std::string UnixMillisNowText() { return absl::StrCat(absl::ToUnixMillis(absl::Now())); }

std::string UnixMicrosNowText() { return absl::StrCat(absl::ToUnixMicros(absl::Now())); }

}  // namespace corva
