/*
 * Converts number texts by the C locale's rules, with `long` fixed at 32 bits. The integer
 * functions share one parser that yields a sign and a 64-bit magnitude; each then checks the
 * magnitude against its own limits, sets ERANGE and applies the sign. The floating ones share a
 * template built on std::from_chars, which turns to the C library where from_chars can't settle
 * the value or the range error. The inner parsers take a length and report through their results,
 * and the StrTo functions turn those reports into *endptr and errno.
 */
#include "strings/strtol32.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "strings/ctype_internal.h"

namespace strtol_internal {
namespace {

using ctype_internal::DigitValue;
using ctype_internal::IsCSpace;
using ctype_internal::IsHexDigit;

// Accumulates the digits of s[i, n) below `base` into *r and returns the
// index after them; the base is a template argument where it is known, so
// that the limits fold.
template <unsigned kBase>
inline size_t Accumulate(const char* s, size_t i, size_t n, unsigned base, ParsedInteger* r) {
  // A kBase of 0 stands for a base known only at run time.
  if (kBase != 0) base = kBase;
  uint64_t v = 0;
  if (kBase == 10) {
    // Nineteen decimal digits always fit 64 bits: no checks until then.
    const size_t fast_end = n - i > 19 ? i + 19 : n;
    // The largest such number, 9999999999999999999, is below 18446744073709551615. Testing n - i
    // first keeps i + 19 from wrapping, since n may be the largest size_t.
    for (; i < fast_end; ++i) {
      // Bytes below '0' wrap to large values, so one comparison rejects them too, the NUL
      // included.
      const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
      if (d > 9) {
        r->magnitude = v;
        return i;
      }
      v = v * 10 + d;
    }
  }
  // v * base + d fits while v is below cutoff, or equals it with d at most cutlim. For base 10
  // these are 1844674407370955161 and 5, so a last digit of 6 there overflows.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base;
  const unsigned cutlim = static_cast<unsigned>(std::numeric_limits<uint64_t>::max() % base);
  for (; i < n; ++i) {
    const unsigned d = DigitValue(s[i]);
    if (d >= base) break;
    if (v > cutoff || (v == cutoff && d > cutlim)) {
      // The loop goes on, so that the end lies after all the digits. The saturated v is above
      // cutoff, which brings later digits here again.
      r->overflow = true;
      v = std::numeric_limits<uint64_t>::max();
    } else {
      v = v * base + d;
    }
  }
  r->magnitude = v;
  return i;
}

}  // namespace

ParsedInteger ParseCInteger(const char* s, size_t n, int base) {
  ParsedInteger r;
  if (base < 0 || base == 1 || base > 36) {
    r.bad_base = true;
    return r;
  }
  size_t i = 0;
  while (i < n && IsCSpace(s[i])) ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if ((base == 0 || base == 16) && i < n && s[i] == '0') {
    // Setting bit 0x20 maps 'X' to 'x'.
    if (i + 1 < n && (s[i + 1] | 0x20) == 'x') {
      if (i + 2 < n && IsHexDigit(s[i + 2])) {
        base = 16;
        i += 2;
      } else {
        // "0x" without a digit after it: the number is the "0".
        r.negative = negative;
        // For " 0xg" the "0" is at 1, so 2 bytes are consumed.
        r.consumed = i + 1;
        return r;
      }
    } else if (base == 0) {
      base = 8;  // the "0" itself is read as an octal digit
    }
  }
  const size_t start = i;
  switch (base) {
    // Base 0 remains only when the digits did not start with "0": decimal.
    case 0:
    case 10:
      i = Accumulate<10>(s, i, n, 10, &r);
      break;
    case 16:
      i = Accumulate<16>(s, i, n, 16, &r);
      break;
    case 8:
      i = Accumulate<8>(s, i, n, 8, &r);
      break;
    default:
      i = Accumulate<0>(s, i, n, static_cast<unsigned>(base), &r);
      break;
  }
  // No digit was read, so `consumed` stays 0 and even the blanks and the sign count as unread.
  if (i == start) {
    r.overflow = false;
    r.magnitude = 0;
    return r;
  }
  r.negative = negative;
  r.consumed = i;
  return r;
}

namespace {

// The C locale, for the rare texts whose errno only the C library can tell.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// The unnamed pointer only selects the overload for T, so a float is rounded once, straight from
// the text.
inline double LibraryConvert(const char* text, char** end, double*) {
  return strtod_l(text, end, CLocale());
}
inline float LibraryConvert(const char* text, char** end, float*) {
  return strtof_l(text, end, CLocale());
}

template <typename T>
T ParseCFloating(const char* s, size_t n, size_t* consumed, bool* range_error) {
  *consumed = 0;
  *range_error = false;
  // Callers may pass the largest size_t, so the real length is needed before s + n can be formed.
  n = strnlen(s, n);
  const char* const last = s + n;
  const char* p = s;
  while (p < last && IsCSpace(*p)) ++p;
  bool negative = false;
  if (p < last && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // from_chars takes no sign of its own here: a second sign reads nothing.
  if (p == last || *p == '+' || *p == '-') return 0;
  T value = 0;
  std::from_chars_result r;
  // from_chars takes no "0x" itself, so it is skipped here, but only before a digit or a '.' and a
  // digit. "0xg" goes to the other branch, which reads the "0".
  if (last - p >= 3 && p[0] == '0' && (p[1] | 0x20) == 'x' &&
      (IsHexDigit(p[2]) || (p[2] == '.' && last - p >= 4 && IsHexDigit(p[3])))) {
    r = std::from_chars(p + 2, last, value, std::chars_format::hex);
  } else {
    r = std::from_chars(p, last, value, std::chars_format::general);
  }
  if (r.ec == std::errc::invalid_argument) return 0;
  *consumed = static_cast<size_t>(r.ptr - s);
  const T magnitude = value < 0 ? -value : value;
  if (r.ec == std::errc::result_out_of_range ||
      (magnitude != 0 && magnitude < std::numeric_limits<T>::min()) ||
      (value != value && r.ptr[-1] == ')')) {
    // Overflow, underflow, a subnormal result, or a NaN with a payload
    // ("nan(12)"): the C library decides the value and whether it reports
    // a range error.
    const std::string copy(s, *consumed);
    // The library reports a range error only through errno and does not clear it first, so it is
    // zeroed here and the caller's value put back.
    const int saved_errno = errno;
    errno = 0;
    char* end = nullptr;
    value = LibraryConvert(copy.c_str(), &end, static_cast<T*>(nullptr));
    *range_error = errno == ERANGE;
    errno = saved_errno;
    // The copy began at `s`, sign included, so `negative` must not be applied again.
    return value;
  }
  return negative ? -value : value;
}

}  // namespace

double ParseCDouble(const char* s, size_t n, size_t* consumed, bool* range_error) {
  return ParseCFloating<double>(s, n, consumed, range_error);
}

float ParseCFloat(const char* s, size_t n, size_t* consumed, bool* range_error) {
  return ParseCFloating<float>(s, n, consumed, range_error);
}

}  // namespace strtol_internal

namespace {

using strtol_internal::ParsedInteger;

// Runs the parse and settles *endptr and EINVAL. Returns false when no
// number was read (the result is then 0).
bool Parse(const char* nptr, char** endptr, int base, ParsedInteger* r) {
  *r = strtol_internal::ParseCInteger(nptr, std::numeric_limits<size_t>::max(), base);
  if (r->bad_base) errno = EINVAL;
  // With nothing consumed, a bad base included, this is `nptr` itself.
  if (endptr != nullptr) *endptr = const_cast<char*>(nptr + r->consumed);
  return r->consumed != 0;
}

}  // namespace

int32_t StrToLong32(const char* nptr, char** endptr, int base) {
  ParsedInteger r;
  if (!Parse(nptr, endptr, base, &r)) return 0;
  // The negative side reaches one further: "-2147483648" is exact, "2147483648" is clamped.
  const uint64_t limit = r.negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (r.overflow || r.magnitude > limit) {
    errno = ERANGE;
    return r.negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  }
  // Negated in 64 bits, because 2147483648 has no int32_t form.
  return r.negative ? static_cast<int32_t>(-static_cast<int64_t>(r.magnitude))
                    : static_cast<int32_t>(r.magnitude);
}

uint32_t StrToULong32(const char* nptr, char** endptr, int base) {
  ParsedInteger r;
  if (!Parse(nptr, endptr, base, &r)) return 0;
  // Tested before the sign is applied, so "-4294967296" is an error and not 0.
  if (r.overflow || r.magnitude > std::numeric_limits<uint32_t>::max()) {
    errno = ERANGE;
    return std::numeric_limits<uint32_t>::max();
  }
  const auto m = static_cast<uint32_t>(r.magnitude);
  return r.negative ? 0u - m : m;
}

int64_t StrToInt64(const char* nptr, char** endptr, int base) {
  ParsedInteger r;
  if (!Parse(nptr, endptr, base, &r)) return 0;
  const uint64_t limit = r.negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (r.overflow || r.magnitude > limit) {
    errno = ERANGE;
    return r.negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // Subtracting unsigned avoids signed overflow at 2^63, where 0 - 2^63 is 2^63 again and converts
  // to the minimum.
  return r.negative ? static_cast<int64_t>(0 - r.magnitude) : static_cast<int64_t>(r.magnitude);
}

uint64_t StrToUInt64(const char* nptr, char** endptr, int base) {
  ParsedInteger r;
  if (!Parse(nptr, endptr, base, &r)) return 0;
  // Only the flag tells an exact 18446744073709551615 from a saturated one.
  if (r.overflow) {
    errno = ERANGE;
    return std::numeric_limits<uint64_t>::max();
  }
  return r.negative ? 0 - r.magnitude : r.magnitude;
}

double StrToDouble(const char* nptr, char** endptr) {
  // Both are set by the parser before any return.
  size_t consumed;
  bool range_error;
  const double v = strtol_internal::ParseCDouble(nptr, std::numeric_limits<size_t>::max(),
                                                 &consumed, &range_error);
  if (range_error) errno = ERANGE;
  if (endptr != nullptr) *endptr = const_cast<char*>(nptr + consumed);
  return v;
}

float StrToFloat(const char* nptr, char** endptr) {
  size_t consumed;
  bool range_error;
  // Parsed with float's own limits: "1e39" is a range error here, though a double holds it.
  const float v = strtol_internal::ParseCFloat(nptr, std::numeric_limits<size_t>::max(),
                                               &consumed, &range_error);
  if (range_error) errno = ERANGE;
  if (endptr != nullptr) *endptr = const_cast<char*>(nptr + consumed);
  return v;
}
