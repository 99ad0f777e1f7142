// DoubleToString against protobuf's SimpleDtoa, and FloatToString against
// an independent reference, on many values.

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "google/protobuf/stubs/strutil.h"
#include "gtest/gtest.h"
#include "strings/float_text_reference.h"
#include "strings/numbers.h"

namespace {

// A million doubles from four families: any bit pattern, short decimals,
// integers, and values of moderate size with full mantissas.
TEST(DoubleToStringOracleTest, MatchesSimpleDtoaOnAMillionDoubles) {
  // The fixed seed makes each run draw the same values, so a reported mismatch can be reproduced.
  std::mt19937_64 rng(20240612);
  int mismatches = 0;
  for (int i = 0; i < 1000000; ++i) {
    double v;
    const uint64_t bits = rng();
    switch (i % 4) {
      case 0:
        std::memcpy(&v, &bits, 8);
        // NaNs must stay out of the comparison because the two functions print a negative NaN
        // differently; infinities are covered by the special values test.
        if (!std::isfinite(v)) continue;
        break;
      case 1:
        // The numerator lies in -1000000 to 1000000 and the divisor in 10^0 to 10^11: a remainder
        // of 1234567 with exponent 3 gives 234.567.
        v = static_cast<double>(static_cast<int64_t>(bits % 2000001) - 1000000) /
            std::pow(10.0, static_cast<int>(rng() % 12));
        break;
      case 2:
        // The right shift of the signed value keeps its sign and varies its magnitude from 64 bits
        // down to a few.
        v = static_cast<double>(static_cast<int64_t>(bits) >> (rng() % 64));
        break;
      default:
        // Dropping 11 bits leaves 53, which a double holds exactly, so the scaling by 2^-173 to
        // 2^66 starts from an unrounded mantissa.
        v = std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(rng() % 240) - 173);
        break;
    }
    const std::string expected = google::protobuf::SimpleDtoa(v);
    const std::string actual = DoubleToString(v);
    // The count goes up on every mismatch, but only the first ten are printed.
    if (actual != expected && ++mismatches <= 10) {
      ADD_FAILURE() << "bits " << std::hex << bits << ": " << actual << " vs " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(DoubleToStringOracleTest, MatchesSimpleDtoaOnSpecialValues) {
  using L = std::numeric_limits<double>;
  const double kValues[] = {0.0,          -0.0,          1.0,          -1.0,
                            0.1,          1.0 / 3,       1e21,         1e-5,
                            L::max(),     L::lowest(),   L::min(),     L::denorm_min(),
                            -L::min(),    L::epsilon(),  L::infinity(), -L::infinity(),
                            L::quiet_NaN(), 1e15,        1e16,         123456789.123456789,
                            9007199254740993.0, 5e-324,  2.2250738585072011e-308};
  for (const double v : kValues) {
    EXPECT_EQ(DoubleToString(v), google::protobuf::SimpleDtoa(v)) << v;
  }
  // A NaN with the sign bit set prints as the C library prints it.
  EXPECT_EQ(DoubleToString(-L::quiet_NaN()), "-nan");
  EXPECT_EQ(google::protobuf::SimpleDtoa(-L::quiet_NaN()), "nan");
}

void CheckFloat(uint32_t bits, int* failures) {
  float f;
  std::memcpy(&f, &bits, 4);
  const std::string text = FloatToString(f);
  const std::string expected = float_text_reference::Text(f);
  bool ok = text == expected;
  // NaN is compared as text only, since its bit pattern cannot be recovered from "nan".
  if (ok && !std::isnan(f)) {
    float back = 0;
    const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), back);
    // The whole text must be consumed, and the bytes are compared because == would accept 0 for
    // -0.
    ok = r.ec == std::errc() && r.ptr == text.data() + text.size() &&
         std::memcmp(&back, &f, 4) == 0;
  }
  if (!ok && ++*failures <= 10) {
    ADD_FAILURE() << "bits " << std::hex << bits << ": " << text << ", expected " << expected;
  }
}

// Every sign and exponent, the edges of each mantissa range and random
// mantissas in between; the floats around each power of ten and two.
TEST(FloatToStringOracleTest, StratifiedSampleOfAllFloats) {
  std::mt19937 rng(77);
  int failures = 0;
  const uint32_t kEdges[] = {0, 1, 2, 3, 0x3FFFFF, 0x400000, 0x400001, 0x7FFFFE, 0x7FFFFF};
  // The 512 strata are the 9 bits of sign and exponent; 255 and 511 hold the infinities and NaNs,
  // 0 and 256 the zeros and subnormals.
  for (uint32_t stratum = 0; stratum < 512; ++stratum) {
    const uint32_t high = stratum << 23;
    for (const uint32_t m : kEdges) CheckFloat(high | m, &failures);
    for (int i = 0; i < 1200; ++i) CheckFloat(high | (rng() & 0x7FFFFF), &failures);
  }
  for (int k = -45; k <= 38; ++k) {
    const std::string text = "1e" + std::to_string(k);
    float p10 = 0;
    std::from_chars(text.data(), text.data() + text.size(), p10);
    uint32_t bits;
    std::memcpy(&bits, &p10, 4);
    // Adjacent bit patterns are neighbouring floats. Near 1e-45 the pattern is so small that bits
    // - d wraps round to negative NaNs, which CheckFloat accepts.
    for (uint32_t d = 0; d < 64; ++d) {
      CheckFloat(bits + d, &failures);
      CheckFloat(bits - d, &failures);
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
