#ifndef CORVA_STRINGS_CTYPE_INTERNAL_H_
#define CORVA_STRINGS_CTYPE_INTERNAL_H_

// Byte classes of the "C" locale that the number readers and the escape
// parsers of strings/ share: digit values up to base 36, hexadecimal
// digits and white space. Not for use outside strings/.
//
// Pure functions over constant data: usable from any thread.

#include <cstdint>

namespace ctype_internal {

// Digit values for bases up to 36: "0"-"9" are 0-9, letters of either case
// 10-35, every other byte 36.
struct DigitTable {
  uint8_t value[256];
  constexpr DigitTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = 36;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'z'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'Z'; ++c) value[c] = static_cast<uint8_t>(c - 'A' + 10);
  }
};
inline constexpr DigitTable kDigitValues;

// The value of `c` as a digit (0-35), 36 for a byte that is no digit in
// any base up to 36.
inline unsigned DigitValue(char c) { return kDigitValues.value[static_cast<unsigned char>(c)]; }

inline bool IsHexDigit(char c) { return DigitValue(c) < 16; }

// " ", "\t", "\n", "\v", "\f" and "\r".
inline bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace ctype_internal

#endif  // CORVA_STRINGS_CTYPE_INTERNAL_H_
