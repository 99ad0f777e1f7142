#ifndef CORVA_BASE_TIMER_H_
#define CORVA_BASE_TIMER_H_

// Cycle-timer calibration and two scoped timers.
//
// CalibrateCycleTimer derives, once per process, the conversions between
// cycle-clock counts and time from the clock's frequency. Until it has run
// the conversions read 0, so ScopedSlowLogTimer logs nothing. Thread-safe.
//
// The frequency is measured by Abseil on the process's first use of it
// (this calibration, or a tracer's ElapsedSeconds and the cycle-clock
// helpers of base/tracer.h), under a one-time guard of Abseil's: the
// thread sleeps a few milliseconds (longer on busy cores) until two
// readings agree, and other threads that need it meanwhile wait. A child
// forked while another thread of the parent was measuring may block for
// ever at its own first use. The log's rate limiters (LOG_EVERY_N_SEC)
// read the monotonic clock instead and measure nothing, and
// ScopedElapsedSeconds reads the real-time clock directly: neither waits
// for the frequency, nor for the spin lock that absl::Now takes when it
// resamples the clock.

#include <cstdint>
#include <string>

#include "absl/time/time.h"

// Runs the calibration once (later calls do nothing).
void CalibrateCycleTimer();

// The calibrated conversions; 0 before CalibrateCycleTimer.
double CycleTimerSecondsPerCycle();
double CycleTimerCyclesPerSecond();
int64_t CycleTimerCyclesPerMillisecond();
double CycleTimerMillisecondsPerCycle();
int64_t CycleTimerCyclesPerMicrosecond();
double CycleTimerMicrosecondsPerCycle();

// The smallest double c >= 1.0 / x for which (int)(c * x) is 1. An `x`
// below 1 ends the process.
double SafeReciprocal(int64_t x);

// Adds the wall time the scope took, in seconds, to `*target`: the
// difference of two readings of the real-time clock (no lock; a child
// forked while other threads read the time may use it).
class ScopedElapsedSeconds {
 public:
  explicit ScopedElapsedSeconds(double* target);
  ScopedElapsedSeconds(const ScopedElapsedSeconds&) = delete;
  ScopedElapsedSeconds& operator=(const ScopedElapsedSeconds&) = delete;
  ~ScopedElapsedSeconds();

 private:
  double* const target_;
  const absl::Time start_;
};

// Logs "<name>: <milliseconds> ms (elapsed)" at INFO when the scope took
// longer than `threshold_seconds`, measured on the cycle clock with the
// calibrated conversion.
class ScopedSlowLogTimer {
 public:
  ScopedSlowLogTimer(std::string name, double threshold_seconds);
  ScopedSlowLogTimer(const ScopedSlowLogTimer&) = delete;
  ScopedSlowLogTimer& operator=(const ScopedSlowLogTimer&) = delete;
  ~ScopedSlowLogTimer();

 private:
  const std::string name_;
  const double threshold_seconds_;
  // Minus the start count while running.
  int64_t cycles_;
};

#endif  // CORVA_BASE_TIMER_H_
