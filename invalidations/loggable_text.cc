#include "invalidations/loggable_text.h"

#include "absl/strings/str_cat.h"
#include "re2/re2.h"

namespace corva {
namespace invalidations {
namespace internal {
namespace {

// Patterns work on raw bytes (Latin-1), so that bytes which are not UTF-8
// cannot end a match early and leave part of a secret in the clear.
RE2::Options ByteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// The member name, the colon, then a quoted value (possibly cut short) or a
// bare one.
const RE2& CheckinSecretPattern() {
  static const RE2* const pattern = new RE2(
      R"re((["']security_token["']\s*:\s*)("(?:[^"\\]|\\.)*"?|'(?:[^'\\]|\\.)*'?|[^,}\s]*))re",
      ByteOptions());
  return *pattern;
}

const RE2& RegistrationSecretPattern() {
  static const RE2* const pattern = new RE2(R"re(((?i)token=)[^\r\n]*)re", ByteOptions());
  return *pattern;
}

std::string Redact(absl::string_view body, const RE2& pattern) {
  std::string text(body);
  const std::string rewrite = absl::StrCat("\\1", kRedacted);
  RE2::GlobalReplace(&text, pattern, rewrite);
  return text;
}

}  // namespace

std::string LoggableBytes(absl::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const absl::string_view shown = bytes.substr(0, kMaxLoggedBytes);
  std::string text;
  text.reserve(shown.size() + 32);
  for (const char ch : shown) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        text += "\\\\";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          text.push_back(ch);
        } else {
          text += "\\x";
          text.push_back(kHex[c >> 4]);
          text.push_back(kHex[c & 0xF]);
        }
    }
  }
  if (shown.size() < bytes.size()) absl::StrAppend(&text, "... (", bytes.size(), " bytes)");
  return text;
}

std::string LoggableCheckinReply(absl::string_view body) {
  return LoggableBytes(Redact(body, CheckinSecretPattern()));
}

std::string LoggableRegistrationReply(absl::string_view body) {
  return LoggableBytes(Redact(body, RegistrationSecretPattern()));
}

}  // namespace internal
}  // namespace invalidations
}  // namespace corva
