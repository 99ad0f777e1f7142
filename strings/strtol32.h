#ifndef CORVA_STRINGS_STRTOL32_H_
#define CORVA_STRINGS_STRTOL32_H_

// The C library's number conversions (strtol, strtoul, strtoll, strtoull,
// strtod, strtof) as the library's callers have always seen them: `long`
// 32 bits wide, and the C locale's rules whatever the process locale says.
//
// Every integer conversion here:
// - skips leading ASCII whitespace (space, \t, \n, \v, \f, \r), then takes
//   an optional "+" or "-";
// - with base 16, skips an optional "0x" or "0X" before the digits; with
//   base 0, "0x"/"0X" selects 16, a leading "0" selects 8, else 10; a
//   "0x" that no hexadecimal digit follows reads as the number 0, with the
//   end after the "0";
// - reads digits 0-9 and letters of either case (10 to 35) below the base;
// - stores in *endptr (when endptr is not null) the position after the last
//   digit read, or `nptr` itself when no digit was read (the result is then
//   0); an unsupported base (not 0 and not 2 to 36) reads nothing and sets
//   errno to EINVAL;
// - sets errno to ERANGE when it clamps an out-of-range value and leaves
//   errno alone otherwise.
// They read up to the first byte that cannot continue the number, so
// `nptr` need not be NUL-terminated as long as such a byte follows.
// Thread-safe; no allocation.

#include <cstddef>
#include <cstdint>

// strtol with a 32-bit long: values beyond [INT32_MIN, INT32_MAX] are
// clamped to the nearer limit (ERANGE). "2147483648" gives 2147483647.
int32_t StrToLong32(const char* nptr, char** endptr, int base);

// strtoul with a 32-bit unsigned long: the magnitude must fit 32 bits, else
// the result is UINT32_MAX (ERANGE), sign or not; a "-" negates the
// magnitude modulo 2^32. "4294967296" gives 4294967295, "-1" gives
// 4294967295, "-4294967295" gives 1.
uint32_t StrToULong32(const char* nptr, char** endptr, int base);

// strtoll and strtoull: the same rules at 64 bits.
int64_t StrToInt64(const char* nptr, char** endptr, int base);
uint64_t StrToUInt64(const char* nptr, char** endptr, int base);

// strtod and strtof in the C locale: leading ASCII whitespace, a sign, then
// a decimal number with an optional exponent, "0x" and a hexadecimal one
// with an optional "p" exponent, "inf", "infinity" or "nan" (with an
// optional "(chars)"), in any case. errno is set to ERANGE as the C library
// sets it: on overflow (the result is then an infinity) and when the result
// is zero or subnormal but the text's value is not.
double StrToDouble(const char* nptr, char** endptr);
float StrToFloat(const char* nptr, char** endptr);

namespace strtol_internal {

// What one conversion read: the sign, the magnitude (saturated at
// UINT64_MAX, with `overflow` set when the digits exceeded 64 bits) and the
// number of bytes consumed (0 when no digit was read). `bad_base` reports
// an unsupported base.
struct ParsedInteger {
  uint64_t magnitude = 0;
  size_t consumed = 0;
  bool negative = false;
  bool overflow = false;
  bool bad_base = false;
};

// Reads one integer from at most `n` bytes of `s` (stopping earlier at a
// byte that cannot continue it, a NUL included), by the rules above. Bytes
// counted in `consumed` are at most `n`.
ParsedInteger ParseCInteger(const char* s, size_t n, int base);

// StrToDouble over at most `n` bytes of `s` (stopping earlier at a NUL):
// *consumed receives the bytes read (0: no number), *range_error whether
// the C library would have set ERANGE.
double ParseCDouble(const char* s, size_t n, size_t* consumed, bool* range_error);
float ParseCFloat(const char* s, size_t n, size_t* consumed, bool* range_error);

}  // namespace strtol_internal

#endif  // CORVA_STRINGS_STRTOL32_H_
