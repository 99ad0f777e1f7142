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
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void ManualSteadyClock::Advance(absl::Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
}

void ManualSteadyClock::SetNow(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

namespace {

// Whole `Unit`s of wall time since the Unix epoch, rounded toward negative
// infinity.
template <typename Unit>
std::string UnixNowText() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return absl::StrCat(std::chrono::floor<Unit>(since_epoch).count());
}

}  // namespace

std::string UnixMillisNowText() { return UnixNowText<std::chrono::milliseconds>(); }

std::string UnixMicrosNowText() { return UnixNowText<std::chrono::microseconds>(); }

}  // namespace corva
