#ifndef CORVA_BASE_LOGGING_INTERNAL_H_
#define CORVA_BASE_LOGGING_INTERNAL_H_

// What the base library's sources share among themselves. Not for use
// outside base/.

#include <cstdint>
#include <string_view>

#include "absl/time/time.h"

namespace base_logging {
namespace internal {

// Writes all of `text` to file descriptor 2, unbuffered, writing again
// after an interrupted write; errno kept. Async-signal-safe.
void WriteToFd2(std::string_view text);

// For a catch (...) handler around code the library calls but does not own
// (a sink's Send, a callback, a destructor of per-thread data): writes one
// bare line to standard error, "ERROR: " `who` " threw an exception", then
// ": " and what() for a std::exception (cut to fit 512 bytes, its control
// characters written as blanks, so that the report stays one line), and
// returns.
// Allocates nothing. A thread's forced unwinding (pthread_exit or
// cancellation) is not an error: it is thrown on.
void ReportCallbackException(const char* who);

// The value of environment variable `name` as a boolean flag value, or
// `default_value` when it is not set. A value that is not a boolean is
// reported on standard error ("ERROR: " and the variable's name and value)
// and gives `default_value`. Used for flag defaults: while it runs, the log
// reads its own flags as their built-in defaults (see InFlagDefault).
bool BoolFromEnv(const char* name, bool default_value);

// Whether the calling thread is computing the default of one of the
// logging flags that come from the environment. A CHECK failing in there
// must not read that very flag: Abseil would wait for the computation
// running on this same thread.
bool InFlagDefault();

// Marks the calling thread as computing such a default while it lives.
class FlagDefaultScope {
 public:
  FlagDefaultScope();
  ~FlagDefaultScope();
  FlagDefaultScope(const FlagDefaultScope&) = delete;
  FlagDefaultScope& operator=(const FlagDefaultScope&) = delete;
};

// The flags that the log reads on every message, read
// so that they never wait (see InFlagDefault).
bool LogToStderrFlag();
bool AlsoLogToStderrFlag();
int StderrThresholdFlag();

// The site hash that the flag `log_backtrace_at` names now (0: none).
uint32_t BacktraceTarget();

// On-update callbacks of flags defined in one file and copied for another.
void OnSymbolizeStacktraceUpdate();

// Creates the verbose-log registry when it does not exist yet.
void EnsureVLogRegistry();

// The wall-clock time now: the real-time clock (CLOCK_REALTIME) read
// through the vDSO, with no lock and nothing set up. Not absl::Now, which
// takes a spin lock of Abseil's when it resamples the clock (often in a
// young process, then about every two seconds): a child forked while
// another thread held it would wait for ever. Thread-safe.
absl::Time WallTimeNow();

}  // namespace internal
}  // namespace base_logging

#endif  // CORVA_BASE_LOGGING_INTERNAL_H_
