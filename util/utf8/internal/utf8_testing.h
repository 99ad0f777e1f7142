#ifndef CORVA_UTIL_UTF8_INTERNAL_UTF8_TESTING_H_
#define CORVA_UTIL_UTF8_INTERNAL_UTF8_TESTING_H_

// Small helpers the UTF-8 tests share: the path of a file of the source
// tree, a rune's UTF-8 bytes, and bytes shown in hexadecimal for failure
// messages.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/utf8/internal/rune.h"

namespace utf8_testing {

// `relative` (a path from the repository root) under $CORVA_SOURCE_DIR,
// which ctest sets, or under the working directory without it.
inline std::string SourceFile(const std::string& relative) {
  const char* root = std::getenv("CORVA_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/" + relative;
}

// The UTF-8 bytes EncodeRune writes for `r`.
inline std::string Utf8(Rune r) {
  char buf[kUtfMax];
  return std::string(buf, EncodeRune(buf, r));
}

// Each byte of `s` as two uppercase hexadecimal digits and a space.
inline std::string Hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

}  // namespace utf8_testing

#endif  // CORVA_UTIL_UTF8_INTERNAL_UTF8_TESTING_H_
