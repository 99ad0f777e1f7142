#ifndef CORVA_STRINGS_FLOAT_TEXT_REFERENCE_H_
#define CORVA_STRINGS_FLOAT_TEXT_REFERENCE_H_

// For tests: the text FloatToString must give for a float, worked out
// without its code. The digits come from std::to_chars (the shortest
// digits that read back, or the correctly rounded n-digit forms), checked
// against the float's rounding interval with exact decimal comparisons:
// the interval is (x - d, x + d) with d half the distance to the next float
// toward zero, open at both ends. The layout is FloatToString's.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace float_text_reference {

// A positive decimal c * 10^q.
struct Decimal {
  uint64_t c;
  int q;
};

// Digits without trailing zeros and the exponent of the first digit.
struct Normalized {
  std::string digits;
  int exponent;
};

inline Normalized Normalize(Decimal d) {
  std::string digits = std::to_string(d.c);
  int exponent = d.q + static_cast<int>(digits.size()) - 1;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, exponent};
}

// The exact decimal value of a positive double.
inline Normalized ExactDecimal(double v) {
  char buffer[400];
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof(buffer) - 1, v, std::chars_format::scientific, 300);
  *r.ptr = '\0';
  const char* e = static_cast<const char*>(std::memchr(buffer, 'e', r.ptr - buffer));
  Normalized n;
  for (const char* p = buffer; p < e; ++p) {
    if (*p != '.') n.digits += *p;
  }
  n.exponent = std::atoi(e + 1);
  while (n.digits.size() > 1 && n.digits.back() == '0') n.digits.pop_back();
  return n;
}

// The sign of a - b for positive normalized decimals.
inline int Compare(const Normalized& a, const Normalized& b) {
  if (a.exponent != b.exponent) return a.exponent < b.exponent ? -1 : 1;
  const size_t n = std::max(a.digits.size(), b.digits.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = i < a.digits.size() ? a.digits[i] : '0';
    const char y = i < b.digits.size() ? b.digits[i] : '0';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Whether d lies strictly between lower and upper.
inline bool StrictlyInside(Decimal d, double lower, double upper) {
  // The correctly rounded double of d settles it unless it hits a bound.
  const std::string text = std::to_string(d.c) + "e" + std::to_string(d.q);
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v > lower && v < upper) return true;
  if (v < lower || v > upper) return false;
  const Normalized n = Normalize(d);
  return Compare(n, ExactDecimal(lower)) > 0 && Compare(n, ExactDecimal(upper)) < 0;
}

// The shortest digits of x > 0 (finite) strictly inside its interval.
inline Normalized ShortestDigits(float x) {
  const double lower = (static_cast<double>(std::nextafter(x, 0.0f)) + x) / 2;
  const double upper = x + (x - lower);
  char buffer[64];
  // The shortest digits that read back; never longer than the answer.
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof(buffer), x, std::chars_format::scientific);
  *r.ptr = '\0';
  int n = 0;
  uint64_t c = 0;
  const char* p = buffer;
  for (; *p != 'e'; ++p) {
    if (*p != '.') {
      c = c * 10 + static_cast<uint64_t>(*p - '0');
      ++n;
    }
  }
  int exponent = std::atoi(p + 1);
  if (StrictlyInside({c, exponent - n + 1}, lower, upper)) return Normalize({c, exponent - n + 1});
  for (;; ++n) {
    // The correctly rounded n-digit decimal of x and its neighbours.
    const std::to_chars_result rn = std::to_chars(buffer, buffer + sizeof(buffer), x,
                                                  std::chars_format::scientific, n - 1);
    *rn.ptr = '\0';
    c = 0;
    for (p = buffer; *p != 'e'; ++p) {
      if (*p != '.') c = c * 10 + static_cast<uint64_t>(*p - '0');
    }
    exponent = std::atoi(p + 1);
    const int q = exponent - n + 1;
    if (StrictlyInside({c, q}, lower, upper)) return Normalize({c, q});
    if (StrictlyInside({c + 1, q}, lower, upper)) return Normalize({c + 1, q});
    if (StrictlyInside({c - 1, q}, lower, upper)) return Normalize({c - 1, q});
  }
}

// The text FloatToString gives for f.
inline std::string Text(float f) {
  if (std::isnan(f)) return "nan";
  std::string out = std::signbit(f) ? "-" : "";
  const float x = std::fabs(f);
  if (x == 0) return out + "0";
  if (std::isinf(x)) return out + "inf";
  if (x >= 1 && x < 1e8f) {
    const auto integer = static_cast<uint32_t>(x);
    out += std::to_string(integer);
    if (integer == x) return out;
    const Normalized d = ShortestDigits(x);
    return out + "." + d.digits.substr(static_cast<size_t>(d.exponent) + 1);
  }
  const Normalized d = ShortestDigits(x);
  if (x >= 1e-4f && x < 1) {
    return out + "0." + std::string(static_cast<size_t>(-d.exponent - 1), '0') + d.digits;
  }
  out += d.digits[0];
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  char exponent[16];
  std::snprintf(exponent, sizeof(exponent), "e%c%02d", d.exponent < 0 ? '-' : '+',
                std::abs(d.exponent));
  return out + exponent;
}

}  // namespace float_text_reference

#endif  // CORVA_STRINGS_FLOAT_TEXT_REFERENCE_H_
