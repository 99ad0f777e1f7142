#include "base/log_helpers.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "port/port.h"

namespace base_logging {

bool LogEveryNState::ShouldLog(int n) {
  if (n == 0) return false;
  const uint32_t old = counter_.fetch_add(1, std::memory_order_relaxed);
  return old % static_cast<uint32_t>(n) == 0;
}

bool LogFirstNState::ShouldLog(int n) {
  int count = counter_.load(std::memory_order_relaxed);
  while (count < n) {
    if (counter_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool LogEveryPow2State::ShouldLog() {
  const uint32_t old = counter_.fetch_add(1, std::memory_order_relaxed);
  return (old & (old + 1)) == 0;
}

namespace {

// The coarse monotonic clock is never ahead of the monotonic clock, and
// behind it by up to a tick or two on a quiet machine; it lags several
// ticks when the kernel misses ticks under load (port/port.h). A call whose
// coarse time is more than this margin before the next permitted time is
// inside the period; only the calls near or past that time (every call,
// when the period is shorter than the margin) read the precise clock,
// which costs about four times as much (the rate limiters' rows of
// bench/base_logging_bench). A lag beyond the margin (lags of 22 ms were
// measured under load, and a 100 Hz kernel that misses one tick is 20 ms
// behind) never makes a line early: the line comes later by as much as
// the lag exceeds the margin.
constexpr int64_t kCoarseMarginNanos = 20 * 1000 * 1000;

}  // namespace

// The next permitted time is kept in nanoseconds of the monotonic clock,
// read through the vDSO: unlike the cycle clock, whose frequency Abseil
// measures once per process (sleeping a few milliseconds under a one-time
// guard that a forked child could find taken), it needs nothing set up.
bool LogEveryNSecState::ShouldLog(double seconds) {
  counter_.fetch_add(1, std::memory_order_relaxed);
  int64_t next = next_log_time_nanos_.load(std::memory_order_relaxed);
  if (corva::port::MonotonicCoarseNowNanos() < next - kCoarseMarginNanos) return false;
  const int64_t now = corva::port::MonotonicNowNanos();
  if (next >= now) return false;
  // Computed in double; a period past the clock's range ends at its end.
  const double interval = seconds * 1e9;
  const int64_t later = !(interval > 0) ? now
                        : interval >= static_cast<double>(INT64_MAX - now)
                            ? INT64_MAX
                            : now + static_cast<int64_t>(interval);
  while (next < now) {
    if (next_log_time_nanos_.compare_exchange_weak(next, later, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

namespace {

constexpr int kCachedErrors = 135;
constexpr size_t kErrorTextSize = 100;

// Writes the text of `errnum` into `out`, zero-terminated.
void ComputeStrError(int errnum, char (&out)[kErrorTextSize]) {
  out[0] = '\0';
  // The GNU strerror_r: the text is either in `out` or a static string.
  const char* text = strerror_r(errnum, out, sizeof(out));
  if (text == nullptr) text = "";
  const size_t length = strnlen(text, sizeof(out) - 1);
  if (length == 0 || std::string_view(text, length) == "Unknown error") {
    std::snprintf(out, sizeof(out), "Unknown error %d", errnum);
    return;
  }
  std::memmove(out, text, length);  // a no-op when the text is in `out`
  out[length] = '\0';
}

// The texts of 0 to kCachedErrors - 1, made at load by the initializer
// below, without a one-time guard and in static storage (no allocation):
// a child forked while another thread wrote a process's first PLOG finds
// them made. Another file's initializer that runs before this one
// computes its text on the call.
char g_error_texts[kCachedErrors][kErrorTextSize];
std::atomic<bool> g_error_texts_made{false};

const bool g_error_texts_made_at_load = [] {
  const int saved_errno = errno;
  for (int i = 0; i < kCachedErrors; ++i) ComputeStrError(i, g_error_texts[i]);
  g_error_texts_made.store(true, std::memory_order_release);
  errno = saved_errno;
  return true;
}();

}  // namespace

std::string StrError(int errnum) {
  const int saved_errno = errno;
  std::string result;
  if (errnum >= 0 && errnum < kCachedErrors &&
      g_error_texts_made.load(std::memory_order_acquire)) {
    result = g_error_texts[errnum];
  } else {
    char text[kErrorTextSize];
    ComputeStrError(errnum, text);
    result = text;
  }
  errno = saved_errno;
  return result;
}

void GetLoggingDirectories(std::vector<std::string>* dirs) {
  dirs->clear();
  const char* const tmpdir = std::getenv("TMPDIR");
  const char* const candidates[] = {tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : nullptr,
                                    P_tmpdir, "/tmp"};
  // Directories already kept, by identity: "/tmp", "/tmp//", "/tmp/." and
  // a link to /tmp are one directory.
  std::vector<std::pair<dev_t, ino_t>> kept;
  for (const char* name : candidates) {
    if (name == nullptr || name[0] == '\0') continue;
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::pair<dev_t, ino_t> identity(st.st_dev, st.st_ino);
    if (std::find(kept.begin(), kept.end(), identity) != kept.end()) continue;
    kept.push_back(identity);
    std::string dir = name;
    if (dir.back() != '/') dir += '/';
    dirs->push_back(std::move(dir));
  }
}

}  // namespace base_logging
