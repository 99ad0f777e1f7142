#ifndef CORVA_BASE_LOG_HELPERS_H_
#define CORVA_BASE_LOG_HELPERS_H_

// Small helpers of the base library's log: the per-site rate limiters that
// a log statement asks before it logs, the text of an error number, and the
// search for directories that could hold log files.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace base_logging {

// Rate limiters. A log site keeps one in a static and asks ShouldLog
// before each message (the LOG_EVERY_N family of base/logging.h does so).
// Every operation is data-race free; under concurrent calls from several
// threads a count may be missed or repeated, never torn.

// True on the 1st, (n+1)th, (2n+1)th ... call; n 0 is always false and not
// counted. The counter is taken modulo n as unsigned numbers.
class LogEveryNState {
 public:
  bool ShouldLog(int n);

 private:
  std::atomic<uint32_t> counter_{0};
};

// True for the first n calls, then false for ever (never for n <= 0).
class LogFirstNState {
 public:
  bool ShouldLog(int n);

 private:
  std::atomic<int> counter_{0};
};

// True on the 1st, 2nd, 4th, 8th ... call.
class LogEveryPow2State {
 public:
  bool ShouldLog();

 private:
  std::atomic<uint32_t> counter_{0};
};

// True on the first call and then at most once every `seconds` of the
// system's monotonic clock (CLOCK_MONOTONIC): of the calls that find the
// period over, the one that moves the next permitted time forward (by
// compare-and-swap) wins. A period that is not positive (NaN included)
// lets every call through that finds the clock moved on; one too long for
// the clock ends the permitted times. The clocks need no measurement, so
// a first call waits for nothing (a forked child's included).
class LogEveryNSecState {
 public:
  bool ShouldLog(double seconds);

 private:
  std::atomic<int> counter_{0};
  // In nanoseconds of the monotonic clock; 0 before the first call.
  std::atomic<int64_t> next_log_time_nanos_{0};
};

// The C library's text of error number `errnum` (strerror_r); "Unknown
// error <n>" for numbers without a text. The texts of 0 to 134 are made at
// load (in the locale of that moment) and kept; no call waits for another.
// errno is unchanged. Thread-safe.
std::string StrError(int errnum);

// Replaces `*dirs` with the directories that could hold log files, in
// this order: TMPDIR (when set and not empty), the C library's default
// (P_tmpdir), then /tmp. Each that is a directory is kept, spelled as
// found and ending with '/', unless one kept before is the same directory
// (same device and inode: "/tmp//", "/tmp/." and a link to /tmp are all
// /tmp). Nothing opens a log file.
void GetLoggingDirectories(std::vector<std::string>* dirs);

}  // namespace base_logging

#endif  // CORVA_BASE_LOG_HELPERS_H_
