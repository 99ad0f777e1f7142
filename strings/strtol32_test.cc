/*
 * Tests text-to-number parsing in two ways: against hand-written results, and against the C
 * library's own functions on the same text. The comparisons cover the value, the byte where
 * parsing stopped and the state of errno, which is zeroed beforehand so that an old error can't
 * pass for a new one. The bounded tests call the strtol_internal parsers directly, which take a
 * length and report through a result struct or out-parameters.
 */
#include "strings/strtol32.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "gtest/gtest.h"

namespace {

// One row drives both the signed and the unsigned form, so a text must stop both at the same byte
// even where only one of them clamps.
struct Case32 {
  const char* text;
  int base;
  int32_t signed_value;
  uint32_t unsigned_value;
  // Counted from the start of the text, so whitespace, sign and prefix are included: "  +42xyz"
  // gives 2 + 1 + 2 = 5. It is 0 when no digit follows, even after spaces or a sign.
  int consumed;
  bool signed_range_error;  // the signed form clamped
};

TEST(StrToLong32Test, TableOfThirtyTwoBitConversions) {
  // The unsigned form negates modulo 2^32, so "-2147483649" gives 4294967296 - 2147483649 =
  // 2147483647 while the signed form clamps to INT32_MIN. A "0x" without a hex digit after it
  // parses as the lone "0".
  const Case32 kCases[] = {
      {"0", 10, 0, 0, 1, false},
      {"  +42xyz", 10, 42, 42, 5, false},
      {"\t\n\v\f\r-7", 10, -7, 4294967289u, 7, false},
      {"2147483647", 10, 2147483647, 2147483647u, 10, false},
      {"2147483648", 10, 2147483647, 2147483648u, 10, true},
      {"-2147483648", 10, INT32_MIN, 2147483648u, 11, false},
      {"-2147483649", 10, INT32_MIN, 2147483647u, 11, true},
      {"4294967295", 10, INT32_MAX, 4294967295u, 10, true},
      {"4294967296", 10, INT32_MAX, 4294967295u, 10, true},
      {"-4294967295", 10, INT32_MIN, 1u, 11, true},
      {"-4294967296", 10, INT32_MIN, 4294967295u, 11, true},
      {"-1", 10, -1, 4294967295u, 2, false},
      {"99999999999999999999999", 10, INT32_MAX, 4294967295u, 23, true},
      {"0x1F", 0, 31, 31, 4, false},
      {"0X1f", 16, 31, 31, 4, false},
      {"1f", 16, 31, 31, 2, false},
      {"0x", 0, 0, 0, 1, false},
      {"0xg", 16, 0, 0, 1, false},
      {"-0x", 16, 0, 0, 2, false},
      {"010", 0, 8, 8, 3, false},
      {"010", 10, 10, 10, 3, false},
      {"08", 0, 0, 0, 1, false},
      {"zz", 36, 1295, 1295, 2, false},
      {"ZZ", 36, 1295, 1295, 2, false},
      {"101", 2, 5, 5, 3, false},
      {"", 10, 0, 0, 0, false},
      {"   ", 10, 0, 0, 0, false},
      {"-", 10, 0, 0, 0, false},
      {"+ 1", 10, 0, 0, 0, false},
      {"x1", 10, 0, 0, 0, false},
  };
  for (const Case32& c : kCases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\" base " + std::to_string(c.base));
    char* end = nullptr;
    errno = 0;
    EXPECT_EQ(StrToLong32(c.text, &end, c.base), c.signed_value);
    EXPECT_EQ(end - c.text, c.consumed);
    EXPECT_EQ(errno == ERANGE, c.signed_range_error);

    errno = 0;
    EXPECT_EQ(StrToULong32(c.text, &end, c.base), c.unsigned_value);
    EXPECT_EQ(end - c.text, c.consumed);
  }
}

TEST(StrToLong32Test, UnsignedRangeErrorOnlyBeyondThirtyTwoBits) {
  errno = 0;
  // The magnitude alone decides the range error: 4294967295 still fits in 32 bits, and its
  // negation wraps to 1 with errno untouched.
  EXPECT_EQ(StrToULong32("-4294967295", nullptr, 10), 1u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(StrToULong32("4294967296", nullptr, 10), 4294967295u);
  EXPECT_EQ(errno, ERANGE);
}

TEST(StrToLong32Test, BadBaseReadsNothing) {
  const char* text = "12";
  // One base below zero, the invalid 1, and the first value above the largest base, 36.
  for (int base : {-1, 1, 37}) {
    // Starting from null shows that the call itself sets the end pointer, even when it rejects the
    // base.
    char* end = nullptr;
    errno = 0;
    EXPECT_EQ(StrToLong32(text, &end, base), 0);
    EXPECT_EQ(end, text);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(StrToUInt64(text, &end, base), 0u);
    EXPECT_EQ(errno, EINVAL);
  }
}

// The 64-bit forms agree with the C library's (in the C locale the tests
// run in) on random texts built from the bytes that matter.
TEST(StrToLong32Test, SixtyFourBitFormsMatchTheCLibrary) {
  // The fixed seed gives the same texts on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20240611);
  const char kAlphabet[] = " \t+-0123456789abcdefxXzZ";
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    const int len = static_cast<int>(rng() % 24);
    // The - 1 leaves out the array's terminating NUL, which would cut the text short.
    for (int k = 0; k < len; ++k) text += kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
    // A random 64-bit number in front, often lengthened by digits that follow, takes the parse up
    // to and beyond the 64-bit limits.
    if (rng() % 4 == 0) text = std::to_string(static_cast<int64_t>(rng())) + text;
    const int base = static_cast<int>(rng() % 5 == 0 ? rng() % 37 : (rng() % 2 ? 0 : 10));
    if (base == 1) continue;
    SCOPED_TRACE("text \"" + text + "\" base " + std::to_string(base));
    char* end1 = nullptr;
    char* end2 = nullptr;
    errno = 0;
    const int64_t a = StrToInt64(text.c_str(), &end1, base);
    const int e1 = errno;
    errno = 0;
    const int64_t b = std::strtoll(text.c_str(), &end2, base);
    const int e2 = errno;
    ASSERT_EQ(a, b);
    ASSERT_EQ(end1, end2);
    // Only ERANGE is compared, because C libraries differ on whether a text without digits sets
    // EINVAL.
    ASSERT_EQ(e1 == ERANGE, e2 == ERANGE);

    errno = 0;
    const uint64_t ua = StrToUInt64(text.c_str(), &end1, base);
    const int ue1 = errno;
    errno = 0;
    const uint64_t ub = std::strtoull(text.c_str(), &end2, base);
    const int ue2 = errno;
    ASSERT_EQ(ua, ub);
    ASSERT_EQ(end1, end2);
    ASSERT_EQ(ue1 == ERANGE, ue2 == ERANGE);
  }
}

TEST(StrToLong32Test, BoundedParseStopsAtTheLength) {
  const strtol_internal::ParsedInteger r = strtol_internal::ParseCInteger("12345", 3, 10);
  EXPECT_EQ(r.magnitude, 123u);
  EXPECT_EQ(r.consumed, 3u);
  // The bound cuts off the hex digit, so "0x" is no prefix here and only the "0" is consumed.
  const strtol_internal::ParsedInteger prefix = strtol_internal::ParseCInteger("0x1", 2, 0);
  EXPECT_EQ(prefix.magnitude, 0u);
  EXPECT_EQ(prefix.consumed, 1u);
}

}  // namespace

namespace {

// Value (bit for bit), end and range error as the C library's strtod and
// strtof give them in the C locale the tests run in.
TEST(StrToDoubleTest, MatchesTheCLibrary) {
  // Some texts are ordinary for one width and extreme for the other: 3.4028236e38 is a plain
  // double but overflows a float.
  const char* const kTexts[] = {
      "0",        "-0",         "  +1.5e3x", ".5",        "5.",         "1e",        "1e+",
      "-.e1",     "0x1p-1074",  "0x1.8p1",   "-0x.8p1",   "0x",         "0xg",       "0x.p1",
      "inf",      "-Infinity",  "infinit",   "nan",       "-nan",       "nan(12)",   "nan(0x7)",
      "nan(abc)", "nan(99999999999999999999999)", "nan(", "1e999",     "-1e999",    "1e-400",
      "1e-310",   "4.9e-324",   "2e-324",    "1e-45",     "3.4028236e38", "1.17549435e-38",
      "+-1",      "- 1",        "",          "   ",       "\t\n\v\f\r7"};
  for (const char* text : kTexts) {
    SCOPED_TRACE(std::string("text \"") + text + "\"");
    char* end1;
    char* end2;
    errno = 0;
    const double a = StrToDouble(text, &end1);
    const int e1 = errno;
    errno = 0;
    const double b = std::strtod(text, &end2);
    const int e2 = errno;
    // Comparing bytes tells -0 from 0 and lets equal NaNs match, neither of which == would do.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << a << " vs " << b;
    EXPECT_EQ(end1, end2);
    EXPECT_EQ(e1 == ERANGE, e2 == ERANGE);

    errno = 0;
    const float fa = StrToFloat(text, &end1);
    const int fe1 = errno;
    errno = 0;
    const float fb = std::strtof(text, &end2);
    const int fe2 = errno;
    EXPECT_EQ(std::memcmp(&fa, &fb, sizeof(fa)), 0) << fa << " vs " << fb;
    EXPECT_EQ(end1, end2);
    EXPECT_EQ(fe1 == ERANGE, fe2 == ERANGE);
  }
}

TEST(StrToDoubleTest, BoundedParseStopsAtTheLength) {
  size_t consumed;
  bool range_error;
  // The exponent lies past the bound, so the result is 1.25 and not 125.
  EXPECT_EQ(strtol_internal::ParseCDouble("1.25e2", 4, &consumed, &range_error), 1.25);
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(strtol_internal::ParseCDouble("1e999", 5, &consumed, &range_error),
            std::numeric_limits<double>::infinity());
  EXPECT_TRUE(range_error);
}

}  // namespace
