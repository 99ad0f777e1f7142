// Fuzzes the redaction of log lines (Logger::RedactSensitiveData).
//
// The rule: after each credential key (the literal keys below, matched
// anywhere, also inside a longer word, and "Authorization:" then blanks then
// "Bearer", with either case for the two initials), scanning left to right
// without overlap, the blanks that follow stay and the value - the bytes up
// to the first '&', blank or the end of the text - becomes "<Redacted>".
// Every other byte stays as it was. Blanks are space, tab, line feed,
// carriage return and form feed.
//
// The target states that rule as a plain byte scanner and requires the
// logger's output to equal the scanner's for any input: no value survives,
// and nothing else changes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "instrumentation/logger.h"

namespace {

constexpr std::string_view kKeys[] = {
    "access_token=",   "refresh_token=", "client_secret=", "client_id=",
    "resourcekey=",    "code_challenge=", "code_verifier=", "state=",
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool StartsWithAt(std::string_view text, size_t pos, std::string_view prefix) {
  return text.size() - pos >= prefix.size() && text.compare(pos, prefix.size(), prefix) == 0;
}

// The length of the key that starts at `pos`, or 0.
size_t KeyLengthAt(std::string_view text, size_t pos) {
  for (const std::string_view key : kKeys) {
    if (StartsWithAt(text, pos, key)) return key.size();
  }
  if (text[pos] != 'A' && text[pos] != 'a') return 0;
  size_t end = pos + 1;
  if (!StartsWithAt(text, end, "uthorization:")) return 0;
  end += 13;
  while (end < text.size() && IsBlank(text[end])) ++end;
  if (end == text.size() || (text[end] != 'B' && text[end] != 'b')) return 0;
  if (!StartsWithAt(text, end + 1, "earer")) return 0;
  return end + 6 - pos;
}

std::string ExpectedRedaction(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t key = KeyLengthAt(text, pos);
    if (key == 0) {
      out += text[pos++];
      continue;
    }
    out.append(text.substr(pos, key));
    pos += key;
    while (pos < text.size() && IsBlank(text[pos])) out += text[pos++];
    while (pos < text.size() && text[pos] != '&' && !IsBlank(text[pos])) ++pos;
    out += "<Redacted>";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string redacted = input;
  corva::Logger::RedactSensitiveData(&redacted);
  const std::string expected = ExpectedRedaction(input);
  CORVA_FUZZ_CHECK(redacted == expected,
                   "input:    " + corva::fuzz::Escape(input) +
                       "\nredacted: " + corva::fuzz::Escape(redacted) +
                       "\nexpected: " + corva::fuzz::Escape(expected));
  return 0;
}
