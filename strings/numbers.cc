#include "strings/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>

#include "absl/base/internal/raw_logging.h"
#include "strings/ctype_internal.h"
#include "strings/strtol32.h"

namespace {

// ---- Digits ----

constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// Writes the `n` lowest decimal digits of `v`, zero-padded, to out[0, n).
inline void WriteDigits(uint64_t v, int n, char* out) {
  while (n >= 2) {
    const uint64_t q = v / 100;
    std::memcpy(out + n - 2, kTwoDigits + 2 * (v - q * 100), 2);
    v = q;
    n -= 2;
  }
  if (n == 1) out[0] = static_cast<char>('0' + v % 10);
}

// The number of decimal digits of v (1 for 0).
inline int DigitCount(uint64_t v) {
  int n = 1;
  while (n < 20 && v >= kPow10[n]) ++n;
  return n;
}

// Writes v in decimal and returns the end.
inline char* WriteUnsigned(uint64_t v, char* out) {
  const int n = DigitCount(v);
  WriteDigits(v, n, out);
  return out + n;
}

inline char* Append(char* out, const char* text) {
  const size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return out + n;
}

template <typename To, typename From>
inline To BitCast(const From& from) {
  static_assert(sizeof(To) == sizeof(From), "sizes differ");
  To to;
  std::memcpy(&to, &from, sizeof(To));
  return to;
}

// ---- Double ----

// Magnitudes above this (the largest double over 1.000000000000001) never
// read back from 15 digits: they print with 17 at once.
constexpr double kMaxFifteenDigitDouble = 1.7976931348623137e308;

// Writes "%.<precision>g" of `value` at out (C locale) and returns the end.
inline char* WriteGeneral(double value, int precision, char* out) {
  return std::to_chars(out, out + kFastToBufferSize - 1, value, std::chars_format::general,
                       precision)
      .ptr;
}

// Fifteen significant digits round to the shortest digits of a normal
// double whenever those are at most 15 (the shortest digits lie within half
// a unit in the last place, far inside half a unit of the fifteenth
// digit), and 15 digits read back exactly then. So the shortest form,
// laid out as "%.15g" lays digits out, is the 15-digit text; more than 15
// shortest digits mean the 17-digit text.
char* WriteDouble(double value, char* out) {
  const double magnitude = std::fabs(value);
  if (!(magnitude <= kMaxFifteenDigitDouble)) return WriteGeneral(value, 17, out);
  if (magnitude != 0 && magnitude < std::numeric_limits<double>::min()) {
    // Subnormals have fewer bits than digits: print, read back, compare.
    char* end = WriteGeneral(value, 15, out);
    double back = 0;
    const std::from_chars_result r = std::from_chars(out, end, back);
    if (r.ec == std::errc() && back == value) return end;
    return WriteGeneral(value, 17, out);
  }
  char sci[kFastToBufferSize];
  char* const sci_end =
      std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific).ptr;
  // sci is [-]d[.ddd]e(+|-)xx[x].
  const char* p = sci;
  char* o = out;
  if (*p == '-') *o++ = *p++;
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  if (n > 15) return WriteGeneral(value, 17, out);
  int exponent = 0;
  for (const char* q = p + 2; q < sci_end; ++q) exponent = exponent * 10 + (*q - '0');
  if (p[1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= 15) {
    // Exponent form: exactly the shortest scientific text.
    const size_t len = static_cast<size_t>(sci_end - sci);
    std::memcpy(out, sci, len);
    return out + len;
  }
  if (exponent < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int z = -1; z > exponent; --z) *o++ = '0';
    std::memcpy(o, digits, n);
    return o + n;
  }
  // exponent + 1 integer digits, padded with zeros; the rest after ".".
  const int int_digits = exponent + 1;
  if (n <= int_digits) {
    std::memcpy(o, digits, n);
    o += n;
    for (int z = n; z < int_digits; ++z) *o++ = '0';
    return o;
  }
  std::memcpy(o, digits, int_digits);
  o += int_digits;
  *o++ = '.';
  std::memcpy(o, digits + int_digits, n - int_digits);
  return o + (n - int_digits);
}

// ---- Float ----
//
// A float x has the rounding interval (lower, upper): lower halfway to the
// next float toward zero, upper as far above x as lower is below it. Both
// are exact doubles. The digits printed are the fewest whose decimal value
// lies strictly inside the interval, the last one rounded from x's own
// value (half to even), moved back inside when that rounding leaves it.
//
// To find them, the interval is scaled by a power of ten so that x has
// about eleven integer digits; the question becomes which multiples of
// 10^j lie between two 64-bit integers. For decades -12 to 32 the power of
// ten is an exact double and the scaling is exact up to a known sign of the
// rounding error (recovered with a fused multiply-add), so the integer
// bounds are exact. Outside that range the scaling is off by far less than
// 2^-12; a bound that close to an integer is settled by exact big-integer
// arithmetic instead.

enum ScaleMode : uint8_t { kMultiplyExact, kDivideExact, kMultiplyNear };

// One decade k: its lower bound, the float nearest 10^k; the power of ten
// that scales x to eleven integer digits (10^(10-k), or 10^(k-10) to divide
// by); the exponent text of the decade.
struct DecadeRow {
  double bound;
  double factor;
  char exponent[5];
  ScaleMode mode;
};
static_assert(sizeof(DecadeRow) == 24, "one row is 24 bytes");

constexpr int kMinDecade = -45;
constexpr int kMaxDecade = 38;

constexpr DecadeRow kDecades[] = {
    {1e-45f, 1e55, "e-45", kMultiplyNear},
    {1e-44f, 1e54, "e-44", kMultiplyNear},
    {1e-43f, 1e53, "e-43", kMultiplyNear},
    {1e-42f, 1e52, "e-42", kMultiplyNear},
    {1e-41f, 1e51, "e-41", kMultiplyNear},
    {1e-40f, 1e50, "e-40", kMultiplyNear},
    {1e-39f, 1e49, "e-39", kMultiplyNear},
    {1e-38f, 1e48, "e-38", kMultiplyNear},
    {1e-37f, 1e47, "e-37", kMultiplyNear},
    {1e-36f, 1e46, "e-36", kMultiplyNear},
    {1e-35f, 1e45, "e-35", kMultiplyNear},
    {1e-34f, 1e44, "e-34", kMultiplyNear},
    {1e-33f, 1e43, "e-33", kMultiplyNear},
    {1e-32f, 1e42, "e-32", kMultiplyNear},
    {1e-31f, 1e41, "e-31", kMultiplyNear},
    {1e-30f, 1e40, "e-30", kMultiplyNear},
    {1e-29f, 1e39, "e-29", kMultiplyNear},
    {1e-28f, 1e38, "e-28", kMultiplyNear},
    {1e-27f, 1e37, "e-27", kMultiplyNear},
    {1e-26f, 1e36, "e-26", kMultiplyNear},
    {1e-25f, 1e35, "e-25", kMultiplyNear},
    {1e-24f, 1e34, "e-24", kMultiplyNear},
    {1e-23f, 1e33, "e-23", kMultiplyNear},
    {1e-22f, 1e32, "e-22", kMultiplyNear},
    {1e-21f, 1e31, "e-21", kMultiplyNear},
    {1e-20f, 1e30, "e-20", kMultiplyNear},
    {1e-19f, 1e29, "e-19", kMultiplyNear},
    {1e-18f, 1e28, "e-18", kMultiplyNear},
    {1e-17f, 1e27, "e-17", kMultiplyNear},
    {1e-16f, 1e26, "e-16", kMultiplyNear},
    {1e-15f, 1e25, "e-15", kMultiplyNear},
    {1e-14f, 1e24, "e-14", kMultiplyNear},
    {1e-13f, 1e23, "e-13", kMultiplyNear},
    {1e-12f, 1e22, "e-12", kMultiplyExact},
    {1e-11f, 1e21, "e-11", kMultiplyExact},
    {1e-10f, 1e20, "e-10", kMultiplyExact},
    {1e-9f, 1e19, "e-09", kMultiplyExact},
    {1e-8f, 1e18, "e-08", kMultiplyExact},
    {1e-7f, 1e17, "e-07", kMultiplyExact},
    {1e-6f, 1e16, "e-06", kMultiplyExact},
    {1e-5f, 1e15, "e-05", kMultiplyExact},
    {1e-4f, 1e14, "e-04", kMultiplyExact},
    {1e-3f, 1e13, "e-03", kMultiplyExact},
    {1e-2f, 1e12, "e-02", kMultiplyExact},
    {1e-1f, 1e11, "e-01", kMultiplyExact},
    {1e0f, 1e10, "e+00", kMultiplyExact},
    {1e1f, 1e9, "e+01", kMultiplyExact},
    {1e2f, 1e8, "e+02", kMultiplyExact},
    {1e3f, 1e7, "e+03", kMultiplyExact},
    {1e4f, 1e6, "e+04", kMultiplyExact},
    {1e5f, 1e5, "e+05", kMultiplyExact},
    {1e6f, 1e4, "e+06", kMultiplyExact},
    {1e7f, 1e3, "e+07", kMultiplyExact},
    {1e8f, 1e2, "e+08", kMultiplyExact},
    {1e9f, 1e1, "e+09", kMultiplyExact},
    {1e10f, 1e0, "e+10", kMultiplyExact},
    {1e11f, 1e1, "e+11", kDivideExact},
    {1e12f, 1e2, "e+12", kDivideExact},
    {1e13f, 1e3, "e+13", kDivideExact},
    {1e14f, 1e4, "e+14", kDivideExact},
    {1e15f, 1e5, "e+15", kDivideExact},
    {1e16f, 1e6, "e+16", kDivideExact},
    {1e17f, 1e7, "e+17", kDivideExact},
    {1e18f, 1e8, "e+18", kDivideExact},
    {1e19f, 1e9, "e+19", kDivideExact},
    {1e20f, 1e10, "e+20", kDivideExact},
    {1e21f, 1e11, "e+21", kDivideExact},
    {1e22f, 1e12, "e+22", kDivideExact},
    {1e23f, 1e13, "e+23", kDivideExact},
    {1e24f, 1e14, "e+24", kDivideExact},
    {1e25f, 1e15, "e+25", kDivideExact},
    {1e26f, 1e16, "e+26", kDivideExact},
    {1e27f, 1e17, "e+27", kDivideExact},
    {1e28f, 1e18, "e+28", kDivideExact},
    {1e29f, 1e19, "e+29", kDivideExact},
    {1e30f, 1e20, "e+30", kDivideExact},
    {1e31f, 1e21, "e+31", kDivideExact},
    {1e32f, 1e22, "e+32", kDivideExact},
    {1e33f, 1e-23, "e+33", kMultiplyNear},
    {1e34f, 1e-24, "e+34", kMultiplyNear},
    {1e35f, 1e-25, "e+35", kMultiplyNear},
    {1e36f, 1e-26, "e+36", kMultiplyNear},
    {1e37f, 1e-27, "e+37", kMultiplyNear},
    {1e38f, 1e-28, "e+38", kMultiplyNear},
};
static_assert(sizeof(kDecades) / sizeof(kDecades[0]) == kMaxDecade - kMinDecade + 1,
              "one row per decade");

inline const DecadeRow& Decade(int k) { return kDecades[k - kMinDecade]; }

// The decade k of a positive finite float x, given floor(log2(x)):
// Decade(k).bound <= x < Decade(k + 1).bound.
inline int FindDecade(double x, int log2_floor) {
  // floor(log2_floor * log10(2)) is the decade or one below it.
  int k = (log2_floor * 78913) >> 18;
  if (k < kMinDecade) k = kMinDecade;
  while (k > kMinDecade && x < Decade(k).bound) --k;
  while (k < kMaxDecade && x >= Decade(k + 1).bound) ++k;
  return k;
}

// A scaled value: the double v and the sign of (true value - v).
struct ScaledValue {
  double v;
  int error_sign;
  bool exact;  // false: the error's size is only bounded, not its sign
};

inline int Sign(double d) { return (d > 0) - (d < 0); }

inline ScaledValue Scale(double a, double factor, ScaleMode mode) {
  switch (mode) {
    case kMultiplyExact: {
      const double v = a * factor;
      return {v, Sign(std::fma(a, factor, -v)), true};
    }
    case kDivideExact: {
      const double v = a / factor;
      // a - v * factor is exact; the true quotient is v + that / factor.
      return {v, Sign(std::fma(-v, factor, a)), true};
    }
    case kMultiplyNear:
    default:
      return {a * factor, 0, false};
  }
}

// An approximate scaled value this close to an integer is not decided here.
constexpr double kNearTolerance = 1.0 / 4096;

// floor(true value) of a scaled value; *is_integer tells whether the true
// value is an integer. False when an approximate value is too close to an
// integer to tell.
inline bool ExactFloor(const ScaledValue& s, uint64_t* floor_value, bool* is_integer) {
  const auto f = static_cast<uint64_t>(s.v);
  const double frac = s.v - static_cast<double>(f);
  if (!s.exact) {
    if (frac < kNearTolerance || frac > 1 - kNearTolerance) return false;
    *floor_value = f;
    *is_integer = false;
    return true;
  }
  if (frac != 0) {
    // v is a multiple of its own unit in the last place, so an error below
    // half that unit cannot cross an integer.
    *floor_value = f;
    *is_integer = false;
  } else if (s.error_sign < 0) {
    *floor_value = f - 1;
    *is_integer = false;
  } else {
    *floor_value = f;
    *is_integer = s.error_sign == 0;
  }
  return true;
}

// The chosen digits: the integer r and the power of ten 10^j it is a
// multiple of in the scaled space (the decimal is r * 10^j, scaled).
struct ScaledDigits {
  uint64_t r;
  int j;
};

// Picks the digits for the interval (lower, upper) around x, all scaled by
// `factor`. False when the scaling cannot decide (approximate mode only).
bool PickDigits(double lower, double x, double upper, double factor, ScaleMode mode,
                ScaledDigits* out) {
  const ScaledValue sl = Scale(lower, factor, mode);
  const ScaledValue su = Scale(upper, factor, mode);
  ScaledValue sx2 = Scale(x, factor, mode);
  sx2.v *= 2;
  uint64_t lo, hi, x2;
  bool lo_int, hi_int, x2_int;
  if (!ExactFloor(sl, &lo, &lo_int) || !ExactFloor(su, &hi, &hi_int) ||
      !ExactFloor(sx2, &x2, &x2_int)) {
    return false;
  }
  // Candidates are the integers c with lo < c <= hi.
  if (hi_int) --hi;
  if (hi <= lo) return false;
  int j = DigitCount(hi - lo) - 1;  // hi - lo >= 10^j: a multiple of 10^j fits
  while (j < 10 && hi / kPow10[j + 1] != lo / kPow10[j + 1]) ++j;
  const uint64_t unit = kPow10[j];
  const uint64_t q = x2 / (2 * unit);
  const uint64_t rem = x2 - q * 2 * unit;
  uint64_t r = q;
  if (rem > unit || (rem == unit && (!x2_int || (q & 1) != 0))) ++r;
  if (r * unit <= lo) {
    ++r;
  } else if (r * unit > hi) {
    --r;
  }
  out->r = r;
  out->j = j;
  return true;
}

// ---- Exact arithmetic for the undecided cases ----

// A non-negative integer of up to 384 bits, little-endian 32-bit limbs.
class BigUnsigned {
 public:
  explicit BigUnsigned(uint64_t v) {
    limbs_[0] = static_cast<uint32_t>(v);
    limbs_[1] = static_cast<uint32_t>(v >> 32);
    size_ = limbs_[1] != 0 ? 2 : 1;
  }

  void MultiplyBy(uint32_t m) {
    uint64_t carry = 0;
    for (int i = 0; i < size_; ++i) {
      const uint64_t p = static_cast<uint64_t>(limbs_[i]) * m + carry;
      limbs_[i] = static_cast<uint32_t>(p);
      carry = p >> 32;
    }
    if (carry != 0) limbs_[size_++] = static_cast<uint32_t>(carry);
  }

  void MultiplyByPowerOf5(int n) {
    constexpr uint32_t k5To13 = 1220703125;
    for (; n >= 13; n -= 13) MultiplyBy(k5To13);
    uint32_t rest = 1;
    for (; n > 0; --n) rest *= 5;
    MultiplyBy(rest);
  }

  void ShiftLeft(int bits) {
    const int words = bits / 32;
    const int rest = bits % 32;
    if (rest != 0) {
      uint32_t carry = 0;
      for (int i = 0; i < size_; ++i) {
        const uint32_t next = limbs_[i] >> (32 - rest);
        limbs_[i] = (limbs_[i] << rest) | carry;
        carry = next;
      }
      if (carry != 0) limbs_[size_++] = carry;
    }
    if (words != 0) {
      for (int i = size_ - 1; i >= 0; --i) limbs_[i + words] = limbs_[i];
      for (int i = 0; i < words; ++i) limbs_[i] = 0;
      size_ += words;
    }
  }

  friend int Compare(const BigUnsigned& a, const BigUnsigned& b) {
    int na = a.size_, nb = b.size_;
    while (na > 1 && a.limbs_[na - 1] == 0) --na;
    while (nb > 1 && b.limbs_[nb - 1] == 0) --nb;
    if (na != nb) return na < nb ? -1 : 1;
    for (int i = na - 1; i >= 0; --i) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  uint32_t limbs_[12] = {};
  int size_;
};

// The sign of c * 10^q - n * 2^a.
int CompareDecimalToBinary(uint64_t c, int q, uint64_t n, int a) {
  BigUnsigned left(c);
  BigUnsigned right(n);
  int left_twos = 0;
  int right_twos = a;
  if (q >= 0) {
    left.MultiplyByPowerOf5(q);
    left_twos += q;
  } else {
    right.MultiplyByPowerOf5(-q);
    right_twos -= q;
  }
  if (left_twos > right_twos) {
    left.ShiftLeft(left_twos - right_twos);
  } else {
    right.ShiftLeft(right_twos - left_twos);
  }
  return Compare(left, right);
}

// The largest integer c >= 0 with c * 10^q below n * 2^a (or at most it,
// when `or_equal`), starting from the estimate c.
uint64_t LargestBelow(uint64_t c, int q, uint64_t n, int a, bool or_equal) {
  const auto fits = [&](uint64_t v) {
    const int s = CompareDecimalToBinary(v, q, n, a);
    return s < 0 || (or_equal && s == 0);
  };
  while (c > 0 && !fits(c)) --c;
  while (fits(c + 1)) ++c;
  return c;
}

// The shortest digits of the float m * 2^e by exact arithmetic: the
// interval is (4m - delta, 4m + delta) * 2^(e-2) and the first digit has
// the weight 10^k. Returns r with *digits digits, the decimal being
// r * 10^(k - digits + 1).
uint64_t ExactShortest(uint32_t m, int e, int delta, int k, int* digits) {
  const uint64_t n_lower = 4ull * m - delta;
  const uint64_t n_upper = 4ull * m + delta;
  const uint64_t n_x = 4ull * m;
  const int a = e - 2;
  const long double x = std::ldexp(static_cast<long double>(m), e);
  for (int n = 1; n <= 12; ++n) {
    const int q = k - n + 1;
    const long double unit = std::pow(10.0L, q);
    const auto estimate = [&](uint64_t numerator) {
      const long double v = std::ldexp(static_cast<long double>(numerator), a) / unit;
      return v < 1 ? uint64_t{0} : static_cast<uint64_t>(v);
    };
    const uint64_t lo = LargestBelow(estimate(n_lower), q, n_lower, a, /*or_equal=*/true);
    const uint64_t hi = LargestBelow(estimate(n_upper), q, n_upper, a, /*or_equal=*/false);
    if (hi <= lo) continue;
    const uint64_t r0 = LargestBelow(static_cast<uint64_t>(x / unit), q, n_x, a, true);
    // Against the midpoint (r0 + 1/2) * 10^q, i.e. (2 r0 + 1) * 10^q vs 2x.
    const int s = CompareDecimalToBinary(2 * r0 + 1, q, 2 * n_x, a);
    uint64_t r = r0;
    if (s < 0 || (s == 0 && (r0 & 1) != 0)) ++r;
    if (r <= lo) {
      r = lo + 1;
    } else if (r > hi) {
      r = hi;
    }
    *digits = n;
    return r;
  }
  // Unreachable: nine digits always fit the interval of a float.
  *digits = 9;
  return static_cast<uint64_t>(x / std::pow(10.0L, k - 8) + 0.5L);
}

// Writes the positive finite float `f` and returns the end.
char* WriteFloatMagnitude(float f, char* out) {
  const uint32_t bits = BitCast<uint32_t>(f);
  const uint32_t biased = bits >> 23;
  const uint32_t fraction = bits & 0x7FFFFF;
  const uint32_t m = biased == 0 ? fraction : fraction | 0x800000;
  const int e = biased == 0 ? -149 : static_cast<int>(biased) - 150;
  // The float below a power of two is half as far away as the one above.
  const int delta = (fraction == 0 && biased > 1) ? 1 : 2;
  const double x = f;
  // 2^(e-2) * delta, built from its bits (e - 2 >= -151 is a normal double).
  const double half_width =
      BitCast<double>(static_cast<uint64_t>(e - 2 + 1023) << 52) * static_cast<double>(delta);
  const double lower = x - half_width;
  const double upper = x + half_width;

  if (x >= 1 && x < 1e8) {
    const auto n = static_cast<uint32_t>(x);
    out = WriteUnsigned(n, out);
    if (x == n) return out;
    // No integer lies in the interval, so every decimal in it has the
    // integer part n: the fraction's digits, scaled to eleven places.
    ScaledDigits d;
    PickDigits(lower - n, x - n, upper - n, 1e11, kMultiplyExact, &d);
    *out++ = '.';
    const int count = 11 - d.j;
    WriteDigits(d.r, count, out);
    return out + count;
  }

  const int log2_floor = biased == 0 ? (31 - __builtin_clz(m)) - 149 : static_cast<int>(biased) - 127;
  const int k = FindDecade(x, log2_floor);
  const DecadeRow& row = Decade(k);
  uint64_t r;
  int count;
  ScaledDigits d;
  if (PickDigits(lower, x, upper, row.factor, row.mode, &d) && d.r < kPow10[11 - d.j]) {
    r = d.r;
    count = 11 - d.j;
  } else {
    r = ExactShortest(m, e, delta, k, &count);
  }
  if (x < 1 && k >= -4) {
    // "0." and a zero for each of 0.1, 0.01 and 0.001 that x is below.
    *out++ = '0';
    *out++ = '.';
    for (int z = -1; z > k; --z) *out++ = '0';
    WriteDigits(r, count, out);
    return out + count;
  }
  // Exponent form: the digits go one place right, the first moves back
  // in front of the point.
  WriteDigits(r, count, out + 1);
  out[0] = out[1];
  if (count > 1) {
    out[1] = '.';
    out += count + 1;
  } else {
    out += 1;
  }
  std::memcpy(out, row.exponent, 4);
  return out + 4;
}

char* WriteFloat(float value, char* out) {
  const uint32_t bits = BitCast<uint32_t>(value);
  const uint32_t magnitude = bits & 0x7FFFFFFF;
  if (magnitude > 0x7F800000) return Append(out, "nan");
  if ((bits >> 31) != 0) *out++ = '-';
  if (magnitude == 0) {
    *out++ = '0';
    return out;
  }
  if (magnitude == 0x7F800000) return Append(out, "inf");
  return WriteFloatMagnitude(BitCast<float>(magnitude), out);
}

}  // namespace

// ---- Formatting ----

char* FormatDouble(double value, char* buffer) {
  *WriteDouble(value, buffer) = '\0';
  return buffer;
}

std::string DoubleToString(double value) {
  char buffer[kFastToBufferSize];
  return std::string(buffer, WriteDouble(value, buffer));
}

char* FormatFloat(float value, char* buffer) {
  *WriteFloat(value, buffer) = '\0';
  return buffer;
}

std::string FloatToString(float value) {
  char buffer[kFastToBufferSize];
  return std::string(buffer, WriteFloat(value, buffer));
}

std::string BoolToString(bool value) { return value ? "true" : "false"; }

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

inline void WriteHex16(uint64_t v, char* out) {
  for (int i = 15; i >= 0; --i) {
    out[i] = kHexDigits[v & 0xF];
    v >>= 4;
  }
}

}  // namespace

std::string Uint64ToHex16(uint64_t value) {
  std::string text(16, '0');
  WriteHex16(value, &text[0]);
  return text;
}

std::string Uint128ToHex32(absl::uint128 value) {
  std::string text(32, '0');
  WriteHex16(absl::Uint128High64(value), &text[0]);
  WriteHex16(absl::Uint128Low64(value), &text[16]);
  return text;
}

std::string Int64ToUnitString(int64_t value) {
  char buffer[24];
  char* out = buffer;
  uint64_t m = static_cast<uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    m = 0 - m;
  }
  const char* unit = "";
  if (m >= (uint64_t{1} << 41)) {
    m >>= 40;
    unit = "T";
  } else if (m >= (uint64_t{1} << 31)) {
    m >>= 30;
    unit = "G";
  } else if (m >= (uint64_t{1} << 21)) {
    m >>= 20;
    unit = "M";
  } else if (m >= (uint64_t{1} << 11)) {
    m >>= 10;
    unit = "K";
  }
  out = WriteUnsigned(m, out);
  out = Append(out, unit);
  return std::string(buffer, out);
}

int Uint64ToBase36(uint64_t value, size_t buf_size, char* buffer) {
  ABSL_RAW_CHECK(buf_size > 0, "Buffer size must be positive.");
  ABSL_RAW_CHECK(buffer != nullptr, "Output buffer must not be nullptr.");
  static constexpr char kDigits36[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The digits, least significant first, from the end backwards.
  char digits[14];
  int count = 0;
  do {
    digits[count++] = kDigits36[value % 36];
    value /= 36;
  } while (value != 0);
  buffer[buf_size - 1] = '\0';
  if (static_cast<size_t>(count) + 1 <= buf_size) {
    for (int i = 0; i < count; ++i) buffer[i] = digits[count - 1 - i];
    buffer[count] = '\0';
    return count;
  }
  // What fits before the final NUL: the least significant digits.
  char* out = buffer + buf_size - 1;
  for (int i = 0; i < count && out > buffer; ++i) *--out = digits[i];
  return 0;
}

void StripLeadingZeros(std::string* text) {
  if (text->size() <= 1) return;
  size_t zeros = 0;
  while (zeros + 1 < text->size() && (*text)[zeros] == '0') ++zeros;
  text->erase(0, zeros);
}

char* FormatHttpDate(int64_t t, char* buffer) {
  // The end of the year 3000, the last second the calendar breakdown took.
  constexpr int64_t kLastTime = 32535215999;
  if (t == 0) t = static_cast<int64_t>(std::time(nullptr));
  struct tm parts;
  const time_t tt = static_cast<time_t>(t);
  if (t < 0 || t > kLastTime || gmtime_r(&tt, &parts) == nullptr || parts.tm_year + 1900 < 0 ||
      parts.tm_year + 1900 > 9999) {
    char* out = Append(buffer, "Invalid:");
    if (t < 0) {
      *out++ = '-';
      out = WriteUnsigned(0 - static_cast<uint64_t>(t), out);
    } else {
      out = WriteUnsigned(static_cast<uint64_t>(t), out);
    }
    *out = '\0';
    return buffer;
  }
  static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* day = parts.tm_wday >= 0 && parts.tm_wday < 7 ? kDays[parts.tm_wday] : "Xxx";
  const char* month = parts.tm_mon >= 0 && parts.tm_mon < 12 ? kMonths[parts.tm_mon] : "Xxx";
  char* out = buffer;
  std::memcpy(out, day, 3);
  out += 3;
  *out++ = ',';
  *out++ = ' ';
  WriteDigits(static_cast<uint64_t>(parts.tm_mday), 2, out);
  out += 2;
  *out++ = ' ';
  std::memcpy(out, month, 3);
  out += 3;
  *out++ = ' ';
  WriteDigits(static_cast<uint64_t>(parts.tm_year + 1900), 4, out);
  out += 4;
  *out++ = ' ';
  WriteDigits(static_cast<uint64_t>(parts.tm_hour), 2, out);
  out += 2;
  *out++ = ':';
  WriteDigits(static_cast<uint64_t>(parts.tm_min), 2, out);
  out += 2;
  *out++ = ':';
  WriteDigits(static_cast<uint64_t>(parts.tm_sec), 2, out);
  out += 2;
  std::memcpy(out, " GMT", 5);
  return buffer;
}

// ---- Lenient readers ----

namespace {

using ctype_internal::DigitValue;
using ctype_internal::IsCSpace;
using ctype_internal::IsHexDigit;
using strtol_internal::ParsedInteger;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlnum(char c) {
  return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// The common case first: text that starts with a digit 1-9 (no blanks,
// sign or base prefix) and ends within 18 digits. Returns false, with
// nothing decided, for anything else.
inline bool ReadPlainDecimal(const char* text, size_t len, uint64_t* value) {
  if (len == 0) return false;
  unsigned d = static_cast<unsigned char>(text[0]) - unsigned{'1'};
  if (d > 8) return false;
  uint64_t v = d + 1;
  const size_t limit = len < 18 ? len : 18;
  size_t i = 1;
  for (; i < limit; ++i) {
    d = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (d > 9) break;
    v = v * 10 + d;
  }
  // Eighteen digits and more to come: the general path settles overflow.
  if (i == 18 && i < len && static_cast<unsigned char>(text[i]) - unsigned{'0'} <= 9) return false;
  *value = v;
  return true;
}

template <typename T>
T ReadSigned(const char* text, size_t len, int base, T default_value) {
  uint64_t plain;
  if (base != 16 && ReadPlainDecimal(text, len, &plain)) {
    return plain > static_cast<uint64_t>(std::numeric_limits<T>::max())
               ? std::numeric_limits<T>::max()
               : static_cast<T>(plain);
  }
  const ParsedInteger r = strtol_internal::ParseCInteger(text, len, base);
  if (r.consumed == 0) return default_value;
  const uint64_t limit = r.negative ? uint64_t{1} << (sizeof(T) * 8 - 1)
                                    : (uint64_t{1} << (sizeof(T) * 8 - 1)) - 1;
  if (r.overflow || r.magnitude > limit) {
    return r.negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  }
  return r.negative ? static_cast<T>(0 - r.magnitude) : static_cast<T>(r.magnitude);
}

template <typename T>
T ReadUnsigned(const char* text, size_t len, int base, T default_value) {
  uint64_t plain;
  if (base != 16 && ReadPlainDecimal(text, len, &plain)) {
    return plain > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max()
                                                 : static_cast<T>(plain);
  }
  const ParsedInteger r = strtol_internal::ParseCInteger(text, len, base);
  if (r.consumed == 0) return default_value;
  if (r.overflow || r.magnitude > std::numeric_limits<T>::max()) {
    return std::numeric_limits<T>::max();
  }
  const auto m = static_cast<T>(r.magnitude);
  return r.negative ? static_cast<T>(0 - m) : m;
}

}  // namespace

int32_t ReadInt32OrDefault(const char* text, size_t len, int32_t default_value) {
  return ReadSigned<int32_t>(text, len, 0, default_value);
}
uint32_t ReadUInt32OrDefault(const char* text, size_t len, uint32_t default_value) {
  return ReadUnsigned<uint32_t>(text, len, 0, default_value);
}
int32_t ReadDecInt32OrDefault(const char* text, size_t len, int32_t default_value) {
  return ReadSigned<int32_t>(text, len, 10, default_value);
}
uint32_t ReadDecUInt32OrDefault(const char* text, size_t len, uint32_t default_value) {
  return ReadUnsigned<uint32_t>(text, len, 10, default_value);
}
int64_t ReadInt64OrDefault(const char* text, size_t len, int64_t default_value) {
  return ReadSigned<int64_t>(text, len, 0, default_value);
}
uint64_t ReadUInt64OrDefault(const char* text, size_t len, uint64_t default_value) {
  return ReadUnsigned<uint64_t>(text, len, 0, default_value);
}
int64_t ReadDecInt64OrDefault(const char* text, size_t len, int64_t default_value) {
  return ReadSigned<int64_t>(text, len, 10, default_value);
}
uint64_t ReadDecUInt64OrDefault(const char* text, size_t len, uint64_t default_value) {
  return ReadUnsigned<uint64_t>(text, len, 10, default_value);
}
uint64_t ReadHexUInt64OrDefault(const char* text, size_t len, uint64_t default_value) {
  return ReadUnsigned<uint64_t>(text, len, 16, default_value);
}

double ReadDoubleOrDefault(const char* text, double default_value) {
  size_t consumed;
  bool range_error;
  const double v = strtol_internal::ParseCDouble(text, std::numeric_limits<size_t>::max(),
                                                 &consumed, &range_error);
  if (consumed == 0 || range_error) return default_value;
  return v;
}

bool ReadBoolOrDefault(const char* text, size_t len, bool default_value) {
  size_t i = 0;
  while (i < len && IsCSpace(text[i])) ++i;
  const char* const word = text + i;
  size_t n = 0;
  while (i + n < len && IsAlnum(word[n])) ++n;
  const auto is = [&](const char* expected) {
    for (size_t k = 0; k < n; ++k) {
      if ((word[k] | 0x20) != expected[k]) return false;
    }
    return true;
  };
  switch (n) {
    case 1:
      if (word[0] == '1' || (word[0] | 0x20) == 'y') return true;
      if (word[0] == '0' || (word[0] | 0x20) == 'n') return false;
      break;
    case 2:
      if (is("no")) return false;
      break;
    case 3:
      if (is("yes")) return true;
      break;
    case 4:
      if (is("true")) return true;
      break;
    case 5:
      if (is("false")) return false;
      break;
    default:
      break;
  }
  return default_value;
}

// ---- Strict readers ----

namespace {

// The digits of [p, end) in `base` (a template argument where it is known,
// so that the limits fold) into *out; see ParseUint32WithBase.
template <unsigned kBase>
inline bool AccumulateUint32(const char* p, const char* end, unsigned base, uint32_t* out) {
  if (kBase == 10) {
    // Nine decimal digits always fit: no checks until then.
    const char* const fast_end = end - p > 9 ? p + 9 : end;
    uint32_t value = 0;
    for (; p < fast_end; ++p) {
      const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (d > 9) {
        *out = value;
        return false;
      }
      value = value * 10 + d;
    }
    if (p == end) {
      *out = value;
      return true;
    }
    for (; p < end; ++p) {
      const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (d > 9) {
        *out = value;
        return false;
      }
      const uint64_t next = uint64_t{value} * 10 + d;
      if (next > std::numeric_limits<uint32_t>::max()) {
        *out = std::numeric_limits<uint32_t>::max();
        return false;
      }
      value = static_cast<uint32_t>(next);
    }
    *out = value;
    return true;
  }
  if (kBase != 0) base = kBase;
  const uint32_t cutoff = std::numeric_limits<uint32_t>::max() / base;
  const uint32_t cutlim = std::numeric_limits<uint32_t>::max() % base;
  uint32_t value = 0;
  for (; p < end; ++p) {
    const unsigned d = DigitValue(*p);
    if (d >= base) {
      *out = value;
      return false;
    }
    if (value > cutoff || (value == cutoff && d > cutlim)) {
      *out = std::numeric_limits<uint32_t>::max();
      return false;
    }
    value = value * base + d;
  }
  *out = value;
  return true;
}

}  // namespace

bool ParseUint32WithBase(const char* text, int len, uint32_t* out, int base) {
  *out = 0;
  if (text == nullptr || len <= 0) return false;
  const char* p = text;
  const char* end = text + len;
  while (p < end && IsCSpace(*p)) ++p;
  while (end > p && IsCSpace(end[-1])) --end;
  if (p == end) return false;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    if (++p == end) return false;
  }
  if (base == 16) {
    if (end - p >= 2 && p[0] == '0' && (p[1] | 0x20) == 'x') {
      p += 2;
      if (p == end) return false;
    }
  } else if (base == 0) {
    if (end - p >= 2 && p[0] == '0' && (p[1] | 0x20) == 'x') {
      p += 2;
      if (p == end) return false;
      base = 16;
    } else if (p[0] == '0') {
      ++p;
      base = 8;
    } else {
      base = 10;
    }
  } else if (base < 2 || base > 36) {
    return false;
  }
  if (negative) return false;
  switch (base) {
    case 10:
      return AccumulateUint32<10>(p, end, 10, out);
    case 16:
      return AccumulateUint32<16>(p, end, 16, out);
    case 8:
      return AccumulateUint32<8>(p, end, 8, out);
    default:
      return AccumulateUint32<0>(p, end, static_cast<unsigned>(base), out);
  }
}

bool ParseHex16ToUint64(const char* text, size_t len, uint64_t* out) {
  if (len != 16) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < 16; ++i) {
    const unsigned d = DigitValue(text[i]);
    if (d >= 16) return false;
    value = (value << 4) | d;
  }
  *out = value;
  return true;
}

bool ParseHexToUint128(const char* text, size_t len, absl::uint128* out) {
  *out = 0;
  if (len == 0 || len > 32) return false;
  uint64_t high = 0;
  uint64_t low = 0;
  const size_t high_digits = len > 16 ? len - 16 : 0;
  for (size_t i = 0; i < len; ++i) {
    const unsigned d = DigitValue(text[i]);
    if (d >= 16) return false;
    if (i < high_digits) {
      high = (high << 4) | d;
    } else {
      low = (low << 4) | d;
    }
  }
  *out = absl::MakeUint128(high, low);
  return true;
}

int64_t ParseUint64WithUnit(const char* text) {
  char* end = nullptr;
  const int saved_errno = errno;
  const uint64_t value = StrToUInt64(text, &end, 10);
  errno = saved_errno;
  uint64_t multiplier = 1;
  switch (*end) {
    case '\0':
      break;
    case 'K':
    case 'k':
      multiplier = uint64_t{1} << 10;
      break;
    case 'M':
    case 'm':
      multiplier = uint64_t{1} << 20;
      break;
    case 'G':
    case 'g':
      multiplier = uint64_t{1} << 30;
      break;
    case 'T':
    case 't':
      multiplier = uint64_t{1} << 40;
      break;
    default: {
      char c = *end;
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      ABSL_RAW_LOG(ERROR, "Invalid mnemonic: '%c'; should be one of 'K', 'M', 'G', and 'T'.", c);
      break;
    }
  }
  return static_cast<int64_t>(value * multiplier);
}

bool IsAllHexDigits(const char* text, int len) {
  for (int i = 0; i < len; ++i) {
    if (!IsHexDigit(text[i])) return false;
  }
  return true;
}

// ---- Natural order ----

int NaturalCompare(const char* a, size_t a_len, const char* b, size_t b_len, bool zeros_first) {
  size_t i = 0;
  size_t j = 0;
  while (i < a_len) {
    if (j >= b_len) return 1;
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (!IsDigit(static_cast<char>(ca)) || !IsDigit(static_cast<char>(cb))) {
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i;
      ++j;
      continue;
    }
    size_t a_start = i;
    while (a_start < a_len && a[a_start] == '0') ++a_start;
    size_t b_start = j;
    while (b_start < b_len && b[b_start] == '0') ++b_start;
    size_t a_end = a_start;
    while (a_end < a_len && IsDigit(a[a_end])) ++a_end;
    size_t b_end = b_start;
    while (b_end < b_len && IsDigit(b[b_end])) ++b_end;
    const size_t a_run = a_end - a_start;
    const size_t b_run = b_end - b_start;
    if (a_run != b_run) return a_run < b_run ? -1 : 1;
    const int c = std::memcmp(a + a_start, b + b_start, a_run);
    if (c != 0) return c < 0 ? -1 : 1;
    const size_t a_zeros = a_start - i;
    const size_t b_zeros = b_start - j;
    if (zeros_first && a_zeros != b_zeros) return a_zeros > b_zeros ? -1 : 1;
    i = a_end;
    j = b_end;
  }
  return j < b_len ? -1 : 0;
}

int NaturalCompareCStr(const char* a, const char* b, bool zeros_first) {
  return NaturalCompare(a, std::strlen(a), b, std::strlen(b), zeros_first);
}

// ---- Numeric ranges ----

namespace {

// A cursor over at most `remaining` bytes that also stops at a NUL.
class RangeCursor {
 public:
  RangeCursor(const char* text, int len)
      : p_(text),
        remaining_(len < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(len)) {}

  bool AtEnd() const { return remaining_ == 0 || *p_ == '\0'; }
  // The next byte, or NUL at the end.
  char Peek() const { return AtEnd() ? '\0' : *p_; }
  // The byte after the next one, or NUL.
  char PeekSecond() const {
    if (AtEnd() || remaining_ < 2) return '\0';
    return p_[1];
  }
  void Advance(size_t n = 1) {
    p_ += n;
    if (remaining_ != std::numeric_limits<size_t>::max()) remaining_ -= n;
  }
  void Back() {
    --p_;
    if (remaining_ != std::numeric_limits<size_t>::max()) ++remaining_;
  }
  const char* position() const { return p_; }
  size_t remaining() const { return remaining_; }

 private:
  const char* p_;
  size_t remaining_;
};

inline bool InSet(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

// A number at the cursor: its first byte must be one of "-+.0123456789"
// and the conversion must read something. *text_end_dot tells whether the
// number's text ended with ".".
bool ReadRangeNumber(RangeCursor* cursor, double* value, bool* text_end_dot) {
  const char c = cursor->Peek();
  if (!(IsDigit(c) || c == '-' || c == '+' || c == '.')) return false;
  size_t consumed;
  bool range_error;
  const double v =
      strtol_internal::ParseCDouble(cursor->position(), cursor->remaining(), &consumed, &range_error);
  if (consumed == 0) return false;
  *value = v;
  *text_end_dot = cursor->position()[consumed - 1] == '.';
  cursor->Advance(consumed);
  return true;
}

}  // namespace

bool ParseNumberRange(const char* text, int len, const char** end, double* from, double* to,
                      bool* is_currency, const NumberRangeOptions& options) {
  if (!options.keep_unset_bounds) {
    *from = -std::numeric_limits<double>::infinity();
    *to = std::numeric_limits<double>::infinity();
  }
  if (options.currency_allowed && is_currency != nullptr) *is_currency = false;
  const double saved_from = *from;
  RangeCursor cursor(text, len);
  bool currency = false;
  bool comparator_form = false;

  if (options.comparators_allowed && (cursor.Peek() == '<' || cursor.Peek() == '>')) {
    comparator_form = true;
    double* const target = cursor.Peek() == '<' ? to : from;
    cursor.Advance();
    if (cursor.AtEnd()) return false;
    if (cursor.Peek() == '=') cursor.Advance();
    if (options.currency_allowed && cursor.Peek() == '$') {
      cursor.Advance();
      if (cursor.AtEnd()) return false;
      currency = true;
    }
    if (cursor.AtEnd()) return false;
    if (options.question_mark_unbounded && cursor.Peek() == '?') {
      cursor.Advance();
    } else {
      bool ignored_dot;
      if (!ReadRangeNumber(&cursor, target, &ignored_dot)) return false;
    }
  } else {
    bool first_dollar = false;
    if (options.currency_allowed && cursor.Peek() == '$') {
      cursor.Advance();
      first_dollar = true;
      currency = true;
    }
    const bool minus_separates = InSet(options.separator_chars, '-');
    const bool dot_separates = InSet(options.separator_chars, '.');
    bool leading_minus = false;
    if (!first_dollar && minus_separates && options.required_bound_count < 2 &&
        cursor.Peek() == '-') {
      leading_minus = true;
      cursor.Advance();
    }

    // First bound.
    bool has_first = false;
    bool first_is_number = false;
    bool gave_back_dot = false;
    if (options.question_mark_unbounded && cursor.Peek() == '?') {
      cursor.Advance();
      has_first = true;
    } else {
      bool ends_with_dot = false;
      if (ReadRangeNumber(&cursor, from, &ends_with_dot)) {
        has_first = true;
        first_is_number = true;
        if (dot_separates && ends_with_dot) {
          cursor.Back();
          gave_back_dot = true;
        }
      }
    }
    if (!has_first) {
      if (options.required_bound_count == 2) return false;
      if (first_dollar) {
        cursor.Back();
        first_dollar = false;
        currency = false;
      }
    }

    // Separator.
    bool separated = false;
    const char s = cursor.Peek();
    if (InSet(options.separator_chars, s)) {
      if (s != '.') {
        cursor.Advance();
        separated = true;
      } else if (cursor.PeekSecond() == '.') {
        cursor.Advance(2);
        if (gave_back_dot && cursor.Peek() == '.') cursor.Advance();
        separated = true;
      } else if (InSet(options.separator_chars, cursor.PeekSecond())) {
        cursor.Advance(2);
        separated = true;
      }
    }

    if (separated) {
      // The leading "-" was the first number's sign: "-3-5".
      if (leading_minus && first_is_number) *from = -*from;
      bool second_dollar = false;
      if (cursor.Peek() == '$' && (first_dollar || (options.currency_allowed && !has_first))) {
        cursor.Advance();
        second_dollar = true;
      }
      bool has_second = false;
      if (options.question_mark_unbounded && cursor.Peek() == '?') {
        cursor.Advance();
        has_second = true;
      } else {
        bool ignored_dot;
        has_second = ReadRangeNumber(&cursor, to, &ignored_dot);
      }
      if (second_dollar) {
        if (has_second) {
          currency = true;
        } else {
          cursor.Back();
        }
      }
      const uint32_t present = (has_first ? 1u : 0u) + (has_second ? 1u : 0u);
      if (present < options.required_bound_count) return false;
    } else {
      if (gave_back_dot) cursor.Advance();
      if (leading_minus && first_is_number) {
        // "-5": everything up to 5.
        *to = *from;
        *from = saved_from;
      } else {
        if (options.separator_required) return false;
        if (options.required_bound_count > 1) return false;
        if (options.required_bound_count == 1 && !has_first) return false;
      }
    }
  }

  if (currency && is_currency != nullptr) *is_currency = true;
  const char* position = cursor.position();
  if (end != nullptr) *end = position;
  if (cursor.AtEnd()) return options.end_of_text_ok;
  const char next = cursor.Peek();
  if (!InSet(options.terminator_chars, next)) return false;
  if (next == '.' && !comparator_form && end != nullptr) *end = position - 1;
  return true;
}
