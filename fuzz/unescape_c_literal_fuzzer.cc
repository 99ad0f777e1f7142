// Fuzzes C-style unescaping (UnescapeCLiteralInPlace, UnescapedCLiteral).
//
// For any bytes: the result is never longer than the text up to its first
// NUL; unescaping in place gives the same bytes as into a new string; a
// text without a backslash comes back unchanged; and where Abseil's
// CUnescape accepts a NUL-free text, both give the same bytes (every escape
// then is well-formed, and the two agree on what well-formed means). Texts
// with nine hexadecimal digits in a row are left out of that comparison:
// CUnescape wraps a \x value of more than 32 bits into a byte, where
// UnescapeCLiteral reports it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "fuzz/fuzz_check.h"
#include "strings/escaping.h"

namespace {

bool HasNineHexDigitsInARow(const std::string& text) {
  int run = 0;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    run = hex ? run + 1 : 0;
    if (run == 9) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text = input.substr(0, std::strlen(input.c_str()));

  const std::string unescaped = UnescapedCLiteral(input);
  CORVA_FUZZ_CHECK(unescaped.size() <= text.size(),
                   "longer than the source: " + corva::fuzz::Escape(input));

  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  const size_t n = UnescapeCLiteralInPlace(buffer.data(), buffer.data());
  CORVA_FUZZ_CHECK(n == unescaped.size() && std::memcmp(buffer.data(), unescaped.data(), n) == 0,
                   "in place differs: " + corva::fuzz::Escape(input));
  CORVA_FUZZ_CHECK(buffer[n] == '\0', "no terminator: " + corva::fuzz::Escape(input));

  if (text.find('\\') == std::string::npos) {
    CORVA_FUZZ_CHECK(unescaped == text, "plain text changed: " + corva::fuzz::Escape(input));
  }
  std::string expected;
  if (text.size() == input.size() && !HasNineHexDigitsInARow(text) &&
      absl::CUnescape(input, &expected)) {
    CORVA_FUZZ_CHECK(unescaped == expected, "differs from CUnescape: " +
                                                corva::fuzz::Escape(input) + " gave " +
                                                corva::fuzz::Escape(unescaped) + ", not " +
                                                corva::fuzz::Escape(expected));
  }
  return 0;
}
