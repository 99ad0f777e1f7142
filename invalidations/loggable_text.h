#ifndef CORVA_INVALIDATIONS_LOGGABLE_TEXT_H_
#define CORVA_INVALIDATIONS_LOGGABLE_TEXT_H_

#include <cstddef>
#include <string>

#include "absl/strings/string_view.h"

// Turning service replies and payloads into text fit for a log line: secrets
// replaced by "<Redacted>", non-printable bytes escaped, length capped.
// Pure functions; thread-safe.
namespace corva {
namespace invalidations {
namespace internal {

// What replaces a secret value in a log line.
inline constexpr absl::string_view kRedacted = "<Redacted>";

// How many bytes of a reply or payload a log line shows at most.
inline constexpr size_t kMaxLoggedBytes = 256;

// `bytes` as printable ASCII: printable characters as they are, backslash
// as "\\", newline, carriage return and tab as "\n", "\r", "\t", every
// other byte as "\xNN". At most kMaxLoggedBytes input bytes are shown; a
// longer input ends in "... (<size> bytes)".
std::string LoggableBytes(absl::string_view bytes);

// A check-in reply for a log line: the value of every "security_token"
// member replaced by kRedacted, then LoggableBytes.
std::string LoggableCheckinReply(absl::string_view body);

// A registration reply for a log line: everything after each "token="
// (any letter case) to the end of its line replaced by kRedacted, then
// LoggableBytes.
std::string LoggableRegistrationReply(absl::string_view body);

}  // namespace internal
}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_LOGGABLE_TEXT_H_
