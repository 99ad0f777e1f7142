/*
 * Pins the exact text and values of number printers, lenient and strict readers, a natural-order
 * comparison and a numeric range parser. Most tests walk a table whose rows pair an input with its
 * expected result, and functions that come in two forms are checked against the same row. The
 * range tests set up an options object and hand their rows to CheckRanges. The tests keep no state
 * between them except the last, which switches the process's LC_NUMERIC locale and sets it to "C"
 * at its end.
 */
#include "strings/numbers.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Copies the bit pattern with memcpy, since reading an integer through a float pointer would break
// the aliasing rules. It lets a table name a float by its fields: 0x4C800000 has exponent field
// 153, so it is 2^(153-127) = 2^26 = 67108864.
float FloatFromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The 64-bit counterpart. 0x000FFFFFFFFFFFFF has a zero exponent field and every fraction bit set,
// which makes it the largest subnormal double.
double DoubleFromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// ---- DoubleToString ----

TEST(DoubleToStringTest, FifteenDigitsWhenTheyReadBackElseSeventeen) {
  // The digit count also decides the layout, as with %g, which turns to an exponent once that
  // reaches the precision. 1e15 reads back from 15 digits, so exponent 15 gives "1e+15";
  // 1234567890123456 needs the 17-digit form, where 15 is below the precision and the integer is
  // written out. 0.1 + 0.2 would be "0.3" with 15 digits, which is another double, so it gets 17.
  const struct {
    double value;
    const char* text;
  } kCases[] = {
      {0.1, "0.1"},
      {1.0 / 3, "0.33333333333333331"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {100, "100"},
      {1e14, "100000000000000"},
      {123456789012345, "123456789012345"},
      {1e15, "1e+15"},
      {1234567890123456, "1234567890123456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      // Subnormals: fewer bits, so 15 digits often read back.
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247e-324"},
      {1e-310, "9.99999999999997e-311"},
      {DoubleFromBits(0x000FFFFFFFFFFFFF), "2.2250738585072009e-308"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "-nan"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DoubleToString(c.value), c.text);
    char buffer[kFastToBufferSize];
    // With two char pointers EXPECT_EQ compares addresses, so this checks that the returned text
    // starts at the front of the caller's buffer. The characters themselves are compared on the
    // next line.
    EXPECT_EQ(FormatDouble(c.value, buffer), buffer);
    EXPECT_STREQ(buffer, c.text);
  }
}

// ---- FloatToString ----

TEST(FloatToStringTest, ShortestDigitsInEachLayout) {
  // Digits are dropped as long as the text still reads back to the same float. Near 123456792
  // floats lie 8 apart, so 123456790 is only 2 away, inside the half-gap of 4, and "1.2345679e+08"
  // is enough. NaNs print without a sign here, whereas the double table expects "-nan" for a
  // negative one.
  const struct {
    float value;
    const char* text;
  } kCases[] = {
      {0.1f, "0.1"},
      {0.0001f, "0.0001"},
      {1e-5f, "1e-05"},  // the float nearest 1e-5 lies just below it
      {1e8f, "1e+08"},
      {16777216.0f, "16777216"},
      {99999992.0f, "99999992"},  // the whole integer below 1e8
      {-0.0f, "-0"},
      {0.0f, "0"},
      {FloatFromBits(0xFFC00000), "nan"},  // sign bit set
      {FloatFromBits(0x7FC00001), "nan"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {3.0f, "3"},
      {1.05f, "1.05"},
      {4194304.5f, "4194304.5"},
      {-2.5f, "-2.5"},
      {1.5e-5f, "1.5e-05"},
      {123456792.0f, "1.2345679e+08"},
      {1e10f, "1e+10"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {0.01f, "0.01"},
      {0.099999994f, "0.099999994"},
      {1.0f / 3, "0.33333334"},
      {0.5f, "0.5"},
      {1e-4f * 0.99999f, "9.999899e-05"},
      {FloatFromBits(0x4C800000), "67108864"},
      {FloatFromBits(0x5A800000), "1.8014399e+16"},
      // A power of two: the interval above is taken as narrow as the one
      // below, so 1.2621775e-29, above x by more than that, is not used.
      {FloatFromBits(0x0F800000), "1.26217745e-29"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FloatToString(c.value), c.text);
    char buffer[kFastToBufferSize];
    EXPECT_EQ(FormatFloat(c.value, buffer), buffer);
    EXPECT_STREQ(buffer, c.text);
  }
}

// A decimal exactly on the edge of the interval is never chosen: its value
// would read back only by the reader's tie rule.
TEST(FloatToStringTest, NeverPrintsADecimalOnTheIntervalsEdge) {
  // 100141296 has neighbours 8 apart; 100141300 is exactly halfway up.
  EXPECT_EQ(FloatToString(100141296.0f), "1.00141296e+08");
}

// ---- Hexadecimal, units, base 36, zeros, booleans ----

TEST(NumberFormattingTest, HexUnitsBase36ZerosAndWords) {
  // The hex forms have a fixed width, so small values are padded with zeros and the digits are
  // lower case.
  EXPECT_EQ(Uint64ToHex16(255), "00000000000000ff");
  EXPECT_EQ(Uint64ToHex16(~uint64_t{0}), "ffffffffffffffff");
  EXPECT_EQ(Uint128ToHex32(1), std::string(31, '0') + "1");
  // MakeUint128 takes the high word first, and the high word is printed first, each word padded to
  // 16 digits.
  EXPECT_EQ(Uint128ToHex32(absl::MakeUint128(0xABC, 0x12)),
            "0000000000000abc0000000000000012");
  EXPECT_EQ(BoolToString(true), "true");
  EXPECT_EQ(BoolToString(false), "false");

  // A unit is used only from two of it upwards: 2047 stays bare and 2048 becomes "2K", and 2^31 -
  // 1 is still "2047M" because it falls short of 2G. The lowest int64 has the magnitude 2^63,
  // which does not fit an int64; divided by 2^40 it gives 2^23 = 8388608.
  const struct {
    int64_t value;
    const char* text;
  } kUnits[] = {
      {0, "0"},
      {2047, "2047"},
      {2048, "2K"},
      {3071, "2K"},  // shifted, not rounded
      {int64_t{1} << 31, "2G"},
      {(int64_t{1} << 31) - 1, "2047M"},
      {int64_t{1} << 41, "2T"},
      {-4096, "-4K"},
      {-2047, "-2047"},
      {std::numeric_limits<int64_t>::min(), "-8388608T"},
      {std::numeric_limits<int64_t>::max(), "8388607T"},
  };
  for (const auto& c : kUnits) EXPECT_EQ(Int64ToUnitString(c.value), c.text) << c.value;

  // A zero is dropped whenever another character follows it, whatever that character is, so "0x"
  // becomes "x" and "0.5" becomes ".5". The last character stays, which keeps "000" from becoming
  // empty.
  const struct {
    const char* in;
    const char* out;
  } kZeros[] = {{"0012", "12"}, {"000", "0"}, {"0x", "x"}, {"0.5", ".5"},
                {"0", "0"},     {"", ""},     {"10", "10"}};
  for (const auto& c : kZeros) {
    std::string s = c.in;
    StripLeadingZeros(&s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// The size argument counts the closing NUL: 35 is the one digit "z" and fits in 2, while 36 is
// "10" and needs 3. The result is the number of digits, so 0 can only mean "does not fit";
// printing the value zero returns 1.
TEST(Uint64ToBase36Test, FitsOrReportsZero) {
  char buffer[16];
  EXPECT_EQ(Uint64ToBase36(35, 2, buffer), 1);
  EXPECT_STREQ(buffer, "z");
  EXPECT_EQ(Uint64ToBase36(0, 2, buffer), 1);
  EXPECT_STREQ(buffer, "0");
  EXPECT_EQ(Uint64ToBase36(36, 3, buffer), 2);
  EXPECT_STREQ(buffer, "10");
  // The largest 64-bit value takes 13 digits, as 2^64 is about 1.8e19 and lies between 36^12
  // (about 4.7e18) and 36^13 (about 1.7e20).
  EXPECT_EQ(Uint64ToBase36(~uint64_t{0}, 16, buffer), 13);
  EXPECT_STREQ(buffer, "3w5e11264sgsf");

  // Filling the buffer first makes untouched bytes recognisable after the failing call.
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(Uint64ToBase36(36, 2, buffer), 0);
  // A call that does not fit still ends the buffer with a NUL in the last place of the stated
  // size.
  EXPECT_EQ(buffer[1], '\0');
  EXPECT_EQ(buffer[2], 'x');  // nothing beyond the stated size
  // With a size of 1 there is room for the NUL alone, so even the single digit "0" does not fit.
  EXPECT_EQ(Uint64ToBase36(0, 1, buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
}

// EXPECT_DEATH runs the call in a child process and matches its stderr against the pattern, so
// this test goes on after each fatal check.
TEST(Uint64ToBase36DeathTest, ZeroSizeOrNullBuffer) {
  char buffer[4];
  EXPECT_DEATH(Uint64ToBase36(1, 0, buffer), "Check buf_size > 0 failed: Buffer size must be positive.");
  EXPECT_DEATH(Uint64ToBase36(1, 4, nullptr),
               "Check buffer != nullptr failed: Output buffer must not be nullptr.");
}

TEST(FormatHttpDateTest, DatesAndTheInvalidRange) {
  char buffer[kHttpDateBufferSize];
  EXPECT_STREQ(FormatHttpDate(784111777, buffer), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_STREQ(FormatHttpDate(1, buffer), "Thu, 01 Jan 1970 00:00:01 GMT");
  // 2000 is a leap year because it divides by 400, so a calendar that skipped every century would
  // print 01 Mar here.
  EXPECT_STREQ(FormatHttpDate(951782400, buffer), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The last second of the year 3000 is the last one accepted. One second later the raw count is
  // printed behind "Invalid:" instead.
  EXPECT_STREQ(FormatHttpDate(32535215999, buffer), "Wed, 31 Dec 3000 23:59:59 GMT");
  EXPECT_STREQ(FormatHttpDate(32535216000, buffer), "Invalid:32535216000");
  EXPECT_STREQ(FormatHttpDate(-1, buffer), "Invalid:-1");
  // The longest count an int64 can have, 20 characters with its sign, makes 28 characters of text,
  // one fewer than a date.
  EXPECT_STREQ(FormatHttpDate(std::numeric_limits<int64_t>::min(), buffer),
               "Invalid:-9223372036854775808");
  // 0 is now: some date of this millennium.
  EXPECT_EQ(std::strlen(FormatHttpDate(0, buffer)), 29u);
  EXPECT_THAT(buffer, HasSubstr(" GMT"));
}

// ---- Lenient readers ----

TEST(ReadOrDefaultTest, IntegersAsTheCLibraryReadsThemWithA32BitLong) {
  // The default of 7 differs from 0, so a text that holds nothing readable can be told from one
  // that reads as zero.
  auto i32 = [](const char* s) { return ReadInt32OrDefault(s, std::strlen(s), 7); };
  auto u32 = [](const char* s) { return ReadUInt32OrDefault(s, std::strlen(s), 7); };
  auto dec32 = [](const char* s) { return ReadDecInt32OrDefault(s, std::strlen(s), 7); };
  auto decu32 = [](const char* s) { return ReadDecUInt32OrDefault(s, std::strlen(s), 7); };
  // Leading spaces are skipped, "0x" selects base 16, and reading stops at the first character
  // that is no digit: 0x1F = 31.
  EXPECT_EQ(i32("  0x1Fzz"), 31);
  EXPECT_EQ(i32("zz"), 7);
  EXPECT_EQ(i32(""), 7);
  // Without a fixed base a leading 0 means octal, so this is 8, while the Dec form below keeps to
  // base 10.
  EXPECT_EQ(i32("010"), 8);
  EXPECT_EQ(dec32("010"), 10);
  EXPECT_EQ(i32("-12abc"), -12);
  EXPECT_EQ(i32("2147483648"), 2147483647);  // clamped
  // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be
  // spelled as one negated int literal.
  EXPECT_EQ(i32("-2147483649"), -2147483647 - 1);
  // Base 10 knows no "0x": the "0" is read and the "x" ends the number, so the result is 0 and not
  // the default.
  EXPECT_EQ(dec32("0x10"), 0);
  // A minus sign on an unsigned reader negates modulo 2^32, so -1 becomes 2^32 - 1 and, two lines
  // down, -4294967295 becomes 1. A magnitude of 2^32 or more clamps to the maximum instead.
  EXPECT_EQ(u32("-1"), 4294967295u);
  EXPECT_EQ(u32("4294967296"), 4294967295u);
  EXPECT_EQ(u32("-4294967295"), 1u);
  EXPECT_EQ(decu32("+42"), 42u);
  // A sign with no digit after it counts as nothing read.
  EXPECT_EQ(decu32("-"), 7u);

  // The length bounds the text; so does a NUL.
  EXPECT_EQ(ReadInt32OrDefault("12345", 3, 0), 123);
  // The literal is split because "\0345" would be taken as the octal escape \034 followed by "5".
  EXPECT_EQ(ReadInt32OrDefault("12\0" "345", 6, 0), 12);
  // Text longer than any short buffer is read all the same.
  const std::string padded = std::string(100, ' ') + "77";
  EXPECT_EQ(ReadInt32OrDefault(padded.data(), padded.size(), 0), 77);

  auto i64 = [](const char* s) { return ReadInt64OrDefault(s, std::strlen(s), 7); };
  auto u64 = [](const char* s) { return ReadUInt64OrDefault(s, std::strlen(s), 7); };
  auto hex64 = [](const char* s) { return ReadHexUInt64OrDefault(s, std::strlen(s), 7); };
  EXPECT_EQ(i64("9223372036854775808"), std::numeric_limits<int64_t>::max());
  // The magnitude 2^63 is in range on the negative side only; the line above has the same
  // magnitude without a sign, and it clamps to 2^63 - 1.
  EXPECT_EQ(i64("-0x8000000000000000"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(i64("077"), 63);
  EXPECT_EQ(ReadDecInt64OrDefault("077", 3, 7), 77);
  EXPECT_EQ(u64("-1"), ~uint64_t{0});
  EXPECT_EQ(u64("18446744073709551616"), ~uint64_t{0});
  EXPECT_EQ(ReadDecUInt64OrDefault("18446744073709551615", 20, 7), ~uint64_t{0});
  EXPECT_EQ(hex64("ffFFffFFffFFffFF"), ~uint64_t{0});
  // The hex reader accepts the prefix but does not need it, as the line above shows, and it stops
  // at "g" after reading 1.
  EXPECT_EQ(hex64("0x1g"), 1u);
  EXPECT_EQ(hex64("g"), 7u);
}

TEST(ReadOrDefaultTest, Doubles) {
  // A range error gives the default, unlike the integer readers, which clamp to the nearest limit.
  EXPECT_EQ(ReadDoubleOrDefault("1e999", 7), 7);   // range error
  EXPECT_EQ(ReadDoubleOrDefault("-1e999", 7), 7);
  EXPECT_EQ(ReadDoubleOrDefault("1e-400", 7), 7);  // underflow is a range error too
  EXPECT_EQ(ReadDoubleOrDefault("1e-310", 7), 7);  // and so is an inexact subnormal
  EXPECT_EQ(ReadDoubleOrDefault("2.5kg", 7), 2.5);
  EXPECT_EQ(ReadDoubleOrDefault("  -.5e1x", 7), -5);
  // A hexadecimal float: 1.8 in base 16 is 1.5, times 2^1 is 3.
  EXPECT_EQ(ReadDoubleOrDefault("0x1.8p1", 7), 3);
  // No hex digit follows the "x", so only the "0" before it is the number.
  EXPECT_EQ(ReadDoubleOrDefault("0x", 7), 0);
  // A spelled-out infinity is a proper value and not a range error, so it is returned as it is.
  EXPECT_EQ(ReadDoubleOrDefault("inf", 7), kInf);
  EXPECT_EQ(ReadDoubleOrDefault("-Infinity", 7), -kInf);
  // A NaN is unequal to everything, itself included, so isnan has to be asked in place of
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(ReadDoubleOrDefault("nan(1)", 7)));
  EXPECT_EQ(ReadDoubleOrDefault("x", 7), 7);
  EXPECT_EQ(ReadDoubleOrDefault("", 7), 7);
  EXPECT_EQ(ReadDoubleOrDefault("+-1", 7), 7);
  EXPECT_EQ(ReadDoubleOrDefault(".", 7), 7);
}

TEST(ReadOrDefaultTest, Booleans) {
  // Words match in any letter case after leading blanks and must end where the letters end:
  // "true!" and "yes please" count, while "yess" and "truex" do not. "on" and "off" are not among
  // the words.
  const struct {
    const char* text;
    int expected;  // 0, 1, or -1 for the default
  } kCases[] = {
      {"1", 1},     {"y", 1},      {"Y", 1},      {"yES", 1},       {"TRUE", 1},
      {"true!", 1}, {"yes please", 1}, {"  \tyes", 1}, {"0", 0},  {"n", 0},
      {"N", 0},     {"No", 0},     {"fAlse", 0},  {"on", -1},       {"off", -1},
      {"", -1},     {"  ", -1},    {"yess", -1},  {"2", -1},        {"-1", -1},
      {"truex", -1},
  };
  for (const auto& c : kCases) {
    const size_t n = std::strlen(c.text);
    // For text that is no boolean the result has to follow the default, so both defaults are
    // tried.
    if (c.expected == -1) {
      EXPECT_TRUE(ReadBoolOrDefault(c.text, n, true)) << c.text;
      EXPECT_FALSE(ReadBoolOrDefault(c.text, n, false)) << c.text;
    } else {
      // The default passed is the opposite of the expected value, so falling back to it by mistake
      // would fail the row.
      EXPECT_EQ(ReadBoolOrDefault(c.text, n, c.expected == 0), c.expected == 1) << c.text;
    }
  }
  EXPECT_TRUE(ReadBoolOrDefault("yes", 2, false) == false);  // "ye" is no word
}

// ---- Strict readers ----

TEST(ParseUint32WithBaseTest, Table) {
  // A failing call still writes a value: the digits read before the bad character ("12a" gives
  // 12), the maximum on overflow, or 0 when no digit was read or the base is not usable. Base 0
  // picks the base from the prefix, so "08" is octal and fails at the 8. "zz" in base 36 is 35 *
  // 36 + 35 = 1295. A minus sign is refused even for "-0".
  const struct {
    const char* text;
    int base;
    bool ok;
    uint32_t value;
  } kCases[] = {
      {" 42 ", 10, true, 42},
      {"+42", 10, true, 42},
      {"0x", 16, false, 0},
      {"0x1f", 16, true, 31},
      {"1F", 16, true, 31},
      {"0", 0, true, 0},
      {"0x1f", 0, true, 31},
      {"017", 0, true, 15},
      {"08", 0, false, 0},
      {"19", 0, true, 19},
      {"0x", 0, false, 0},
      {"4294967295", 10, true, 4294967295u},
      {"4294967296", 10, false, 4294967295u},
      {"99999999999", 10, false, 4294967295u},
      {"ffffffff", 16, true, 4294967295u},
      {"100000000", 16, false, 4294967295u},
      {"12a", 10, false, 12},
      {"1 2", 10, false, 1},
      {"-0", 10, false, 0},
      {"-5", 10, false, 0},
      {"+", 10, false, 0},
      {"", 10, false, 0},
      {"   ", 10, false, 0},
      {"7", 37, false, 0},
      {"7", 1, false, 0},
      {"zz", 36, true, 1295},
      {"101", 2, true, 5},
      {"102", 2, false, 2},
  };
  for (const auto& c : kCases) {
    // No row expects 12345, so the comparison of out also proves that the call wrote to it, on
    // success and on failure.
    uint32_t out = 12345;
    EXPECT_EQ(ParseUint32WithBase(c.text, static_cast<int>(std::strlen(c.text)), &out, c.base),
              c.ok)
        << c.text << " base " << c.base;
    EXPECT_EQ(out, c.value) << c.text << " base " << c.base;
  }
  uint32_t out = 5;
  // A null text fails and sets the result to 0, even though the length given is 3.
  EXPECT_FALSE(ParseUint32WithBase(nullptr, 3, &out, 10));
  EXPECT_EQ(out, 0u);
  // The length bounds the text.
  EXPECT_TRUE(ParseUint32WithBase("123456", 3, &out, 10));
  EXPECT_EQ(out, 123u);
}

TEST(HexReadersTest, FixedWidthAndLimits) {
  uint64_t v = 99;
  EXPECT_TRUE(ParseHex16ToUint64("00000000000000fF", 16, &v));
  EXPECT_EQ(v, 255u);
  v = 99;
  // Exactly 16 digits are required, and a failure leaves the output alone: v is still 99 after
  // both calls.
  EXPECT_FALSE(ParseHex16ToUint64("0000000000000ff", 15, &v));
  EXPECT_FALSE(ParseHex16ToUint64("000000000000000g", 16, &v));
  EXPECT_EQ(v, 99u);

  absl::uint128 u = 5;
  // A 1 and sixteen zeros is 16^16 = 2^64, one past the low word, so the high word becomes 1.
  EXPECT_TRUE(ParseHexToUint128("10000000000000000", 17, &u));
  EXPECT_EQ(u, absl::MakeUint128(1, 0));
  EXPECT_TRUE(ParseHexToUint128("ffffffffffffffffffffffffffffffff", 32, &u));
  EXPECT_EQ(u, absl::Uint128Max());
  EXPECT_TRUE(ParseHexToUint128("A", 1, &u));
  EXPECT_EQ(u, 10);
  // 33 digits exceed 128 bits. This reader sets its output to 0 on failure, unlike the fixed-width
  // one above.
  EXPECT_FALSE(ParseHexToUint128("100000000000000000000000000000000", 33, &u));
  EXPECT_EQ(u, 0);
  EXPECT_FALSE(ParseHexToUint128("", 0, &u));
  u = 5;
  EXPECT_FALSE(ParseHexToUint128("12x4", 4, &u));
  EXPECT_EQ(u, 0);

  EXPECT_TRUE(IsAllHexDigits("09afAF", 6));
  EXPECT_FALSE(IsAllHexDigits("09afg", 5));
  EXPECT_TRUE(IsAllHexDigits("", 0));
  // A negative length means no characters, so the "x" is not looked at and the answer is the same
  // as for empty text.
  EXPECT_TRUE(IsAllHexDigits("x", -1));
}

// Units are powers of 1024 in either letter case: "3G" is 3 * 2^30 = 3221225472. Letters after the
// unit do not change the result, so "12KB" is 12 * 1024 = 12288.
TEST(ParseUint64WithUnitTest, UnitsAndWrapping) {
  EXPECT_EQ(ParseUint64WithUnit("3G"), 3221225472);
  EXPECT_EQ(ParseUint64WithUnit("10"), 10);
  EXPECT_EQ(ParseUint64WithUnit("12KB"), 12288);
  EXPECT_EQ(ParseUint64WithUnit("1m"), 1 << 20);
  EXPECT_EQ(ParseUint64WithUnit("2t"), int64_t{2} << 40);
  EXPECT_EQ(ParseUint64WithUnit(" +5k"), 5120);
  // 2^24 T is 2^64: wraps to 0.
  EXPECT_EQ(ParseUint64WithUnit("16777216T"), 0);
  // 2^64 - 1 has the same 64 bits as -1.
  EXPECT_EQ(ParseUint64WithUnit("18446744073709551615"), -1);

  // The capture has to start before the call that logs; fetching the text ends it. An unknown unit
  // is reported in upper case and the number is returned unscaled.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ParseUint64WithUnit("7x"), 7);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Invalid mnemonic: 'X'; should be one of 'K', 'M', 'G', and 'T'."));
}

// ---- Natural order ----

TEST(NaturalCompareTest, DigitRunsCompareByValue) {
  // With zeros-first off, runs of equal value tie, so "a010" equals "a10"; with it on, the run
  // with more leading zeros sorts first. The last row's runs are too long for 64 bits and still
  // compare by value. Results are compared as exactly -1, 0 or 1 and not merely by sign.
  const struct {
    const char* a;
    const char* b;
    int plain;        // zeros-first off
    int zeros_first;  // zeros-first on
  } kCases[] = {
      {"a2", "a10", -1, -1},
      {"a010", "a10", 0, -1},
      {"a10", "a010", 0, 1},
      {"abc", "abcd", -1, -1},
      {"abcd", "abc", 1, 1},
      {"", "", 0, 0},
      {"", "a", -1, -1},
      {"x9y", "x9z", -1, -1},
      {"x10y", "x9z", 1, 1},
      {"007", "7", 0, -1},
      {"a0", "a00", 0, 1},
      {"1.10", "1.9", 1, 1},
      {"B", "a", -1, -1},  // bytes, not letters
      {"\xff", "a", 1, 1},
      {"file12part3", "file12part03", 0, 1},
      {"99999999999999999999", "100000000000000000000", -1, -1},
  };
  for (const auto& c : kCases) {
    const size_t la = std::strlen(c.a), lb = std::strlen(c.b);
    // The form with lengths and the C string form must agree on each row.
    EXPECT_EQ(NaturalCompare(c.a, la, c.b, lb, false), c.plain) << c.a << " vs " << c.b;
    EXPECT_EQ(NaturalCompare(c.a, la, c.b, lb, true), c.zeros_first) << c.a << " vs " << c.b;
    EXPECT_EQ(NaturalCompareCStr(c.a, c.b, false), c.plain) << c.a << " vs " << c.b;
    EXPECT_EQ(NaturalCompareCStr(c.a, c.b, true), c.zeros_first) << c.a << " vs " << c.b;
  }
}

// ---- Numeric ranges ----

struct RangeCase {
  const char* text;
  bool ok;
  // The bounds and the fields after them matter only in rows with ok set; CheckRanges does not
  // look at them in a failing row.
  double from;
  double to;
  int consumed;  // where *end points, or -1 not to check
  bool currency;
};

// Runs n rows under one set of options. The length defaults to each text's own; -2 marks "no
// override" because -1 is itself a length that tests pass to the parser.
void CheckRanges(const NumberRangeOptions& options, const RangeCase* cases, size_t n,
                 int len_override = -2) {
  for (size_t i = 0; i < n; ++i) {
    const RangeCase& c = cases[i];
    // No row expects 111 or 222, so a bound the parser leaves unwritten shows up as a mismatch.
    double from = 111, to = 222;
    bool currency = false;
    const char* end = nullptr;
    const int len = len_override == -2 ? static_cast<int>(std::strlen(c.text)) : len_override;
    const bool ok = ParseNumberRange(c.text, len, &end, &from, &to, &currency, options);
    EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
    // After a failed parse, or one that should have failed, the outputs have no expected values to
    // compare with.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(from, c.from) << '"' << c.text << '"';
    EXPECT_EQ(to, c.to) << '"' << c.text << '"';
    if (c.consumed >= 0) {
      EXPECT_EQ(end - c.text, c.consumed) << '"' << c.text << '"';
    }
    EXPECT_EQ(currency, c.currency) << '"' << c.text << '"';
  }
}

TEST(ParseNumberRangeTest, DashSeparatedRanges) {
  NumberRangeOptions options;
  options.separator_chars = "-";
  options.required_bound_count = 1;
  options.end_of_text_ok = true;
  // A leading "-" is read by what follows: "-5" leaves the low side open and ends at 5, while
  // "-3-5" has a second dash to separate with, so it starts at -3. In "3--5" the second dash is
  // the sign of 5, and a range running downwards is accepted.
  const RangeCase kCases[] = {
      {"3-5", true, 3, 5, 3, false},
      {"-5", true, -kInf, 5, 2, false},
      {"-3-5", true, -3, 5, 4, false},
      {"3-", true, 3, kInf, 2, false},
      {"5", true, 5, kInf, 1, false},
      {"2.5-1e1", true, 2.5, 10, 7, false},
      {"3--5", true, 3, -5, 4, false},
      {"", false, 0, 0, -1, false},
      {"-", false, 0, 0, -1, false},
      {"x", false, 0, 0, -1, false},
      {"3-5x", false, 0, 0, -1, false},  // no terminators allowed
      {"1..5", false, 0, 0, -1, false},  // "." does not separate here
  };
  CheckRanges(options, kCases, sizeof(kCases) / sizeof(kCases[0]));
}

TEST(ParseNumberRangeTest, DotsCurrencyQuestionMarksAndTerminators) {
  NumberRangeOptions options;
  // The dot has three parts in this test: decimal point, separator and, by the next line,
  // terminator. In "1.5..2.5" the single dots belong to the numbers and the pair separates them.
  options.separator_chars = "-.";
  options.terminator_chars = ",;.";
  // A "?" stands for an open side, so "?-7" runs from -infinity to 7 and a lone "?" is open on
  // both sides.
  options.question_mark_unbounded = true;
  options.currency_allowed = true;
  const RangeCase kCases[] = {
      {"1..5", true, 1, 5, 4, false},
      {"1...5", true, 1, 5, 5, false},
      {"1.5..2.5", true, 1.5, 2.5, 8, false},
      {"$5..$8", true, 5, 8, 6, true},
      {"$5-8", true, 5, 8, 4, true},
      {"5-$8", false, 0, 0, -1, false},  // "$" only after a "$" bound: stops at it
      {"-$8", false, 0, 0, -1, false},   // the leading "-" takes no "$"
      {"$", false, 0, 0, -1, false},
      {"?-7", true, -kInf, 7, 3, false},
      {"3-?", true, 3, kInf, 3, false},
      {"?", true, -kInf, kInf, 1, false},
      {"3-5,rest", true, 3, 5, 3, false},
      {"3-5;", true, 3, 5, 3, false},
      {"3-5.", true, 3, 5, 4, false},   // the second number takes its "."
      {"3-5..", true, 3, 5, 3, false},  // a "." terminator moves the end back
      {"7.", true, 7, kInf, 2, false},  // "7." ends on its own "."
      {"3-5!", false, 0, 0, -1, false},
  };
  CheckRanges(options, kCases, sizeof(kCases) / sizeof(kCases[0]));
}

TEST(ParseNumberRangeTest, Comparators) {
  NumberRangeOptions options;
  options.comparators_allowed = true;
  options.currency_allowed = true;
  options.question_mark_unbounded = true;
  options.terminator_chars = " .";
  // "<5" and "<=5" give the same bounds, so a caller cannot tell from the result whether the limit
  // itself is included. In ">$3 each" the space is the terminator, and the end stays in front of
  // it.
  const RangeCase kCases[] = {
      {"<5", true, -kInf, 5, 2, false},
      {"<=5", true, -kInf, 5, 3, false},
      {">=2.5", true, 2.5, kInf, 5, false},
      {">$3 each", true, 3, kInf, 3, true},
      {"<?", true, -kInf, kInf, 2, false},
      {"<5..", true, -kInf, 5, 3, false},  // no moving back in this form
      {"<", false, 0, 0, -1, false},
      {"<=", false, 0, 0, -1, false},
      {"<$", false, 0, 0, -1, false},
      {"<x", false, 0, 0, -1, false},
  };
  CheckRanges(options, kCases, sizeof(kCases) / sizeof(kCases[0]));
}

TEST(ParseNumberRangeTest, RequiredBoundsSeparatorAndLength) {
  NumberRangeOptions options;
  options.required_bound_count = 2;
  options.separator_required = true;
  // Both sides must be given here, so "-5" is the number -5 with its partner missing and not a
  // range open below.
  const RangeCase kTwo[] = {
      {"3-5", true, 3, 5, 3, false},
      {"-3-5", true, -3, 5, 4, false},  // no leading-minus rule: "-3" is a number
      {"3-", false, 0, 0, -1, false},
      {"3", false, 0, 0, -1, false},
      {"-5", false, 0, 0, -1, false},
  };
  CheckRanges(options, kTwo, sizeof(kTwo) / sizeof(kTwo[0]));

  // The same options object is changed and used again. With no bound required, "]" alone parses as
  // open on both sides and consumes nothing.
  options.required_bound_count = 0;
  options.separator_required = false;
  options.end_of_text_ok = false;
  options.terminator_chars = "]";
  const RangeCase kNone[] = {
      {"]", true, -kInf, kInf, 0, false},
      {"3-5]", true, 3, 5, 3, false},
      {"3-5", false, 0, 0, -1, false},  // the end of the text is no terminator here
  };
  CheckRanges(options, kNone, sizeof(kNone) / sizeof(kNone[0]));

  // The length limits the text: "12-34" read as "12-3".
  options = NumberRangeOptions();
  const RangeCase kShort[] = {{"12-34", true, 12, 3, 4, false}};
  CheckRanges(options, kShort, 1, 4);

  // keep_unset_bounds leaves the caller's values on the open side.
  options.keep_unset_bounds = true;
  double from = 1, to = 2;
  const char* end;
  // Only the first bound is in the text, so from becomes 5 and to keeps its 2. A null currency
  // pointer is accepted when the caller does not need the flag.
  EXPECT_TRUE(ParseNumberRange("5", -1, &end, &from, &to, nullptr, options));
  EXPECT_EQ(from, 5);
  EXPECT_EQ(to, 2);
}

// Makes a German locale the LC_NUMERIC locale, building it from the
// system's locale sources into the test's temporary directory when it is
// not installed. False when that cannot be done.
bool SetGermanNumericLocale() {
  // setlocale returns null and changes nothing when the locale is not available, so this doubles
  // as the test for an installed one.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) return true;
  const std::string dir = testing::TempDir() + "numbers_test_locales";
  // The && makes the exit status nonzero if either step fails, and the quotes keep a directory
  // name with spaces in one piece.
  const std::string command = "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir +
                              "/de_DE.UTF-8' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  // glibc looks for locales under LOCPATH, so it must be set before setlocale is tried again.
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

// Number text does not follow the process locale.
TEST(NumbersLocaleTest, IndependentOfLcNumeric) {
  if (!SetGermanNumericLocale()) GTEST_SKIP() << "no German locale can be had";
  char printed[16];
  std::snprintf(printed, sizeof(printed), "%g", 2.5);
  // Proves that the locale has taken effect; without this the checks below could pass under a
  // decimal point and show nothing.
  ASSERT_STREQ(printed, "2,5");  // the C library now writes a decimal comma
  EXPECT_EQ(DoubleToString(2.5), "2.5");
  EXPECT_EQ(DoubleToString(1.0 / 3), "0.33333333333333331");
  EXPECT_EQ(DoubleToString(std::numeric_limits<double>::denorm_min()), "4.94065645841247e-324");
  EXPECT_EQ(FloatToString(2.5f), "2.5");
  EXPECT_EQ(ReadDoubleOrDefault("2.5", 0), 2.5);
  EXPECT_EQ(ReadDoubleOrDefault("1e-310", 7), 7);
  // The comma ends the number although it is the locale's own decimal mark.
  EXPECT_EQ(ReadDoubleOrDefault("2,5", 0), 2);
  double from, to;
  const char* end;
  EXPECT_TRUE(ParseNumberRange("1.5-2.5", -1, &end, &from, &to, nullptr, NumberRangeOptions()));
  EXPECT_EQ(from, 1.5);
  EXPECT_EQ(to, 2.5);
  // The locale belongs to the whole process, so it is put back for tests that run later.
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
