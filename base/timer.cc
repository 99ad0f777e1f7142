/*
 * Converts cycle-clock counts to time and measures scopes. CalibrateCycleTimer publishes six
 * conversions in process-wide atomics, which the getters and ScopedSlowLogTimer's destructor read
 * without a lock. Calibration has to come before a slow-log scope ends, or that scope measures as
 * 0 seconds. ScopedElapsedSeconds works on wall time and needs no calibration.
 */
#include "base/timer.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "absl/base/call_once.h"
#include "absl/base/internal/cycleclock.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "base/logging_internal.h"

namespace {

// Written once under the once-guard; atomics because timers on other
// threads may read them at any time (0 before calibration).
absl::once_flag calibration_once;
std::atomic<double> seconds_per_cycle{0};
std::atomic<double> cycles_per_second{0};
std::atomic<int64_t> cycles_per_millisecond{0};
std::atomic<double> milliseconds_per_cycle{0};
std::atomic<int64_t> cycles_per_microsecond{0};
std::atomic<double> microseconds_per_cycle{0};

template <typename T>
T Read(const std::atomic<T>& value) {
  // Relaxed order covers each value alone: a reader during calibration may see one conversion set
  // and another still 0.
  return value.load(std::memory_order_relaxed);
}

}  // namespace

void CalibrateCycleTimer() {
  absl::call_once(calibration_once, [] {
    const double frequency = absl::base_internal::CycleClock::Frequency();
    const int64_t per_millisecond = static_cast<int64_t>(frequency / 1000);
    // Truncated to whole cycles: 2.5 GHz gives 2500. Below 1 MHz this is 0, and SafeReciprocal
    // ends the process.
    const int64_t per_microsecond = static_cast<int64_t>(frequency / 1000000);
    seconds_per_cycle.store(1.0 / frequency, std::memory_order_relaxed);
    cycles_per_second.store(frequency, std::memory_order_relaxed);
    cycles_per_millisecond.store(per_millisecond, std::memory_order_relaxed);
    milliseconds_per_cycle.store(SafeReciprocal(per_millisecond), std::memory_order_relaxed);
    cycles_per_microsecond.store(per_microsecond, std::memory_order_relaxed);
    microseconds_per_cycle.store(SafeReciprocal(per_microsecond), std::memory_order_relaxed);
  });
}

double CycleTimerSecondsPerCycle() { return Read(seconds_per_cycle); }
double CycleTimerCyclesPerSecond() { return Read(cycles_per_second); }
int64_t CycleTimerCyclesPerMillisecond() { return Read(cycles_per_millisecond); }
double CycleTimerMillisecondsPerCycle() { return Read(milliseconds_per_cycle); }
int64_t CycleTimerCyclesPerMicrosecond() { return Read(cycles_per_microsecond); }
double CycleTimerMicrosecondsPerCycle() { return Read(microseconds_per_cycle); }

double SafeReciprocal(int64_t x) {
  CHECK_GE(x, 1);
  // Rounding can leave c * x just under 1, which the cast truncates to 0, as with x = 49. The loop
  // then raises c one double at a time.
  double c = 1.0 / static_cast<double>(x);
  while (static_cast<int64_t>(c * static_cast<double>(x)) < 1) c = std::nextafter(c, 1.0);
  return c;
}

ScopedElapsedSeconds::ScopedElapsedSeconds(double* target)
    : target_(target), start_(base_logging::internal::WallTimeNow()) {}

// Adds rather than assigns, so successive scopes can sum into one target, which must outlive them.
ScopedElapsedSeconds::~ScopedElapsedSeconds() {
  *target_ += absl::ToDoubleSeconds(base_logging::internal::WallTimeNow() - start_);
}

ScopedSlowLogTimer::ScopedSlowLogTimer(std::string name, double threshold_seconds)
    : name_(std::move(name)),
      threshold_seconds_(threshold_seconds),
      cycles_(-absl::base_internal::CycleClock::Now()) {}

ScopedSlowLogTimer::~ScopedSlowLogTimer() {
  if (cycles_ >= 0) return;
  // The start is stored negated, so adding gives the difference: -1000 and a reading of 4000 make
  // 3000 cycles.
  const int64_t elapsed_cycles = absl::base_internal::CycleClock::Now() + cycles_;
  const double seconds = static_cast<double>(elapsed_cycles) * Read(seconds_per_cycle);
  if (seconds > threshold_seconds_) {
    LOG(INFO) << name_ << ": " << seconds * 1000.0 << " ms (elapsed)";
  }
}
