#include "base/log_helpers.h"

#include <sys/stat.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "absl/base/internal/cycleclock.h"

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

bool LogEveryNSecState::ShouldLog(double seconds) {
  counter_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = absl::base_internal::CycleClock::Now();
  int64_t next = next_log_time_cycles_.load(std::memory_order_relaxed);
  while (next < now) {
    const int64_t later =
        now + static_cast<int64_t>(seconds * absl::base_internal::CycleClock::Frequency());
    if (next_log_time_cycles_.compare_exchange_weak(next, later, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

namespace {

constexpr int kCachedErrors = 135;

std::string ComputeStrError(int errnum) {
  char buf[100];
  buf[0] = '\0';
  // The GNU strerror_r: the text is either in buf or a static string.
  const char* text = strerror_r(errnum, buf, sizeof(buf));
  if (text == nullptr) text = "";
  std::string result(text, strnlen(text, sizeof(buf) - 1));
  if (result.empty() || result == "Unknown error") {
    char unknown[100];
    std::snprintf(unknown, sizeof(unknown), "Unknown error %d", errnum);
    result = unknown;
  }
  return result;
}

const std::array<std::string, kCachedErrors>& ErrorTexts() {
  static const auto* const table = [] {
    auto* texts = new std::array<std::string, kCachedErrors>;
    for (int i = 0; i < kCachedErrors; ++i) (*texts)[i] = ComputeStrError(i);
    return texts;
  }();
  return *table;
}

}  // namespace

std::string StrError(int errnum) {
  const int saved_errno = errno;
  std::string result =
      errnum >= 0 && errnum < kCachedErrors ? ErrorTexts()[errnum] : ComputeStrError(errnum);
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
