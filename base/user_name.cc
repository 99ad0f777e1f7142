/*
 * Looks up the effective user's name through a replaceable password lookup, retrying with a larger
 * buffer when the first is too small.
 */
#include "base/user_name.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"

namespace {

// Names of this many bytes or more are refused.
constexpr size_t kMaxUserNameSize = 256;

// Atomic because a test may replace it while another thread is in UserName().
std::atomic<user_name_internal::PasswordLookup> password_lookup{nullptr};

}  // namespace

std::string UserName() {
  user_name_internal::PasswordLookup lookup = password_lookup.load(std::memory_order_acquire);
  if (lookup == nullptr) lookup = &getpwuid_r;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, which the cast below would turn into a huge
  // size.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<size_t>(size));
  struct passwd pwd;
  struct passwd* result = nullptr;
  int error = lookup(geteuid(), &pwd, buffer.data(), buffer.size(), &result);
  // ERANGE means the buffer was too small; from 16384 bytes, six doublings reach the 1 MiB cap.
  while (error == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
    error = lookup(geteuid(), &pwd, buffer.data(), buffer.size(), &result);
  }
  // A user without an entry gives error 0 and a null result, so both are checked.
  if (error != 0 || result == nullptr || result->pw_name == nullptr ||
      std::strlen(result->pw_name) >= kMaxUserNameSize) {
    absl::raw_logging_internal::RawLog(absl::LogSeverity::kWarning, "user_name.cc", 135, "%s",
                                       "UserName(), name too long");
    return std::string();
  }
  // Copied because pw_name points into `buffer`, which is freed on return.
  return std::string(result->pw_name);
}

namespace user_name_internal {
void SetPasswordLookupForTesting(PasswordLookup lookup) {
  password_lookup.store(lookup, std::memory_order_release);
}
}  // namespace user_name_internal
