/*
 * Compares the escaping functions with tables of expected results, with their own inverses on
 * random text, and with Abseil where both should agree. The backslash tests go through two small
 * wrappers that start from an empty output string. The C-escape tests go through a helper that
 * captures stderr around one call, so bytes and log text are checked together. Random tests use
 * fixed seeds, so a failing input comes back on the next run.
 */
#include "strings/escaping.h"

#include <cstring>
#include <random>
#include <string>

#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string Escaped(const std::string& s, char delim) {
  std::string out;
  EscapeWithBackslash(s.data(), s.size(), delim, &out);
  return out;
}

std::string Unescaped(const std::string& s, char delim) {
  std::string out;
  UnescapeBackslashed(s.data(), s.size(), delim, &out);
  return out;
}

TEST(BackslashEscapeTest, EscapeInsertsOneBackslashPerDelimiterAndAppends) {
  EXPECT_EQ(Escaped("a,b", ','), "a\\,b");
  EXPECT_EQ(Escaped(",,", ','), "\\,\\,");
  EXPECT_EQ(Escaped("a\\b", ','), "a\\b");  // other backslashes stay single

  // One string is reused across the calls because appending is what is tested. The lone backslash
  // is doubled at the end only because this set contains the backslash itself.
  std::string out = "kept";
  EscapeWithBackslash("", 0, ',', &out);
  EXPECT_EQ(out, "kept");
  EscapeWithBackslash("x;y", 3, ByteSet::Of(";\\"), &out);
  EXPECT_EQ(out, "keptx\\;y");
  EscapeWithBackslash("\\", 1, ByteSet::Of(";\\"), &out);
  EXPECT_EQ(out, "keptx\\;y\\\\");
}

TEST(BackslashEscapeTest, UnescapeRemovesOnlyBackslashesBeforeDelimiters) {
  // Inputs are C++ literals, so each backslash is written twice. The text \\, keeps its first
  // backslash, which stands before another backslash and not a comma, and loses the second, giving
  // \, as the result.
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"a\\,b", "a,b"},
      {"a\\\\b", "a\\\\b"},  // a doubled backslash stays doubled
      {"a\\b", "a\\b"},
      {"ab\\", "ab\\"},      // a trailing backslash is kept
      {"\\\\,", "\\,"},      // the second backslash starts a new escape, of ","
      {"\\\\\\,", "\\\\,"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Unescaped(c.in, ','), c.out) << c.in;
  }
}

TEST(BackslashEscapeTest, SetWithBackslashMakesPairsSingle) {
  const ByteSet set = ByteSet::Of(",\\");
  std::string out;
  // The bytes are a\\b\,c\x. The pair becomes one backslash and the comma loses its own, but the
  // last backslash stays because x is not a member.
  const char* const text = "a\\\\b\\,c\\x";
  UnescapeBackslashed(text, std::strlen(text), set, &out);
  EXPECT_EQ(out, "a\\b,c\\x");
}

TEST(BackslashEscapeTest, EscapeThenUnescapeAndSearchOnRandomText) {
  std::mt19937 rng(7);
  // Three of the eight bytes are backslashes, so runs of them, the hard case for pairing, come up
  // often. The draw below uses sizeof minus 1 to leave out the terminating NUL.
  const char kBytes[] = "ab,;\\\\\\x";
  // The backslash must be a member for the search below to find nothing. Without it the text \,
  // would be escaped to \\, and its comma would count as bare, at index 2.
  const ByteSet set = ByteSet::Of(",;\\");
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    for (int n = rng() % 12; n > 0; --n) s += kBytes[rng() % (sizeof(kBytes) - 1)];
    std::string escaped;
    EscapeWithBackslash(s.data(), s.size(), set, &escaped);
    std::string back;
    UnescapeBackslashed(escaped.data(), escaped.size(), set, &back);
    ASSERT_EQ(back, s) << escaped;
    // Every member is escaped, so none is found; one appended bare is.
    ASSERT_EQ(FindFirstUnescaped(escaped.data(), escaped.size(), set), -1) << escaped;
    // Backslashes in the escaped text are all used up in pairs, so none is left over to escape
    // this byte, and the search must run to the last index.
    escaped += ';';
    ASSERT_EQ(FindFirstUnescaped(escaped.data(), escaped.size(), set),
              static_cast<int64_t>(escaped.size() - 1))
        << escaped;
  }
}

TEST(FindFirstUnescapedTest, DelimiterAndBackslashRuns) {
  // Indexes count bytes of the text and not of the literal: the first case is the three bytes \,,
  // and its answer 2 is the second comma, since the first is escaped.
  const struct {
    const char* text;
    char delim;
    int64_t index;
  } kCases[] = {
      {"\\,,", ',', 2},
      {"a,b", ',', 1},
      {"abc", ',', -1},
      {"\\,", ',', -1},
      {"\\\\,", ',', 2},      // the backslash escapes the backslash, not the comma
      {"a\\\\\\b", '\\', 3},  // odd run: its last backslash
      {"a\\\\b", '\\', -1},   // even run: escaped backslashes only
      {"\\", '\\', 0},        // odd run at the end
      {"\\\\\\", '\\', 2},
      {"", '\\', -1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FindFirstUnescaped(c.text, std::strlen(c.text), c.delim), c.index)
        << c.text << " for " << c.delim;
  }
}

TEST(FindFirstUnescapedTest, SetWithBackslashCountsEscapedMembersIntoTheRun) {
  // With both bytes in the set, an escaped comma continues the run. In \,\x the first two bytes
  // pair up and the backslash at 2 is left over, so it is found; in \,\, nothing is left over.
  const ByteSet set = ByteSet::Of(",\\");
  const struct {
    const char* text;
    int64_t index;
  } kCases[] = {
      {"\\,x\\", 3},   // "\," is escaped; the final backslash is bare
      {"\\,\\x", 2},   // the backslash before x escapes no member
      {"\\\\,", 2},    // even run, then a bare comma
      {"\\,\\,", -1},
      {"x\\\\", -1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FindFirstUnescaped(c.text, std::strlen(c.text), set), c.index) << c.text;
  }
}

// One unescape, with what it wrote to the log.
struct Unescape {
  // A std::string, since an unescaped result may contain NUL bytes.
  std::string bytes;
  std::string log;
};

Unescape UnescapeAndCaptureLog(const std::string& src) {
  // The capture must begin before the unescape and be ended by GetCapturedStderr, because
  // GoogleTest allows one stderr capture at a time. A return between the two would break the next
  // capture.
  testing::internal::CaptureStderr();
  Unescape u;
  u.bytes = UnescapedCLiteral(src);
  u.log = testing::internal::GetCapturedStderr();
  return u;
}

TEST(UnescapeCLiteralTest, WellFormedEscapes) {
  // The expected bytes are a std::string because \0 yields one NUL byte, which a plain C string
  // could not show. For \1234 the first three digits give 64 + 16 + 3 = 83, the letter S, and the
  // 4 is ordinary text.
  const struct {
    const char* in;
    std::string out;
  } kCases[] = {
      {"\\101\\x41\\u00e9", "AA\xC3\xA9"},
      {"\\a\\b\\f\\n\\r\\t\\v\\\\\\?\\'\\\"", "\a\b\f\n\r\t\v\\?'\""},
      {"\\0", std::string(1, '\0')},
      {"\\1234", "S4"},  // three octal digits at most
      {"\\x41zz", "Azz"},
      {"\\X7e", "~"},
      {"\\x0041", "A"},  // leading zeros do not count against 8 bits
      {"\\U0001F600", "\xF0\x9F\x98\x80"},
      {"\\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"\\u0800", "\xE0\xA0\x80"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    const Unescape u = UnescapeAndCaptureLog(c.in);
    EXPECT_EQ(u.bytes, c.out) << c.in;
    EXPECT_THAT(u.log, IsEmpty()) << c.in;
  }
}

TEST(UnescapeCLiteralTest, MalformedEscapesAreLoggedAndDropped) {
  // How much is dropped depends on the error. \q loses both bytes, while \xg1 loses only \x and
  // keeps g1. \400 is 256, one more than a byte holds. \U1000000x reports the limit and not a
  // missing digit, because the value is still in range after six digits and passes the limit at
  // the seventh, before the x is reached.
  const struct {
    const char* in;
    const char* out;
    const char* log;
  } kCases[] = {
      {"a\\400b", "ab", "Value of \\400 exceeds 8 bits"},
      {"\\q!", "!", "Unknown escape sequence: \\q"},
      {"\\8", "", "Unknown escape sequence: \\8"},
      // Nine hexadecimal digits: reported, never wrapped into a byte.
      {"\\x100000000", "", "Value of \\x100000000 exceeds 8 bits"},
      {"\\x100", "", "Value of \\x100 exceeds 8 bits"},
      {"\\xFFFFFFFFFFFFFFFFFFFF", "", "Value of \\xFFFFFFFFFFFFFFFFFFFF exceeds 8 bits"},
      {"ab\\x", "ab", "String cannot end with \\x"},
      {"\\xg1", "g1", "\\x cannot be followed by a non-hex digit: \\xg"},
      {"\\ud800", "", "surrogate character (0xD800-DFFF): \\ud800"},
      {"\\u12z", "z", "\\u must be followed by 4 hex digits: \\u12"},
      {"\\U0000DFFF", "", "surrogate character (0xD800-DFFF): \\U0000DFFF"},
      {"\\U0001F60!", "!", "\\U must be followed by 8 hex digits: \\U0001F60"},
      {"\\U00110000", "", "Value of \\U00110000 exceeds Unicode limit (0x10FFFF)"},
      // The value first passes 0x10FFFF at the sixth digit; the digits not
      // read are copied as text.
      {"\\UFFFFFFFF", "FF", "Value of \\UFFFFFF exceeds Unicode limit (0x10FFFF)"},
      {"\\U0011FFFF", "", "Value of \\U0011FFFF exceeds Unicode limit (0x10FFFF)"},
      {"\\U1000000x", "x", "Value of \\U1000000 exceeds Unicode limit (0x10FFFF)"},
      {"abc\\", "abc", "String cannot end with \\: abc\\"},
  };
  for (const auto& c : kCases) {
    const Unescape u = UnescapeAndCaptureLog(c.in);
    EXPECT_EQ(u.bytes, c.out) << c.in;
    // A substring match, so whatever else the logger puts on the line does not matter.
    EXPECT_THAT(u.log, HasSubstr(c.log)) << c.in;
  }
}

TEST(UnescapeCLiteralTest, InPlaceAndAtTheFirstNul) {
  // A writable array, since source and destination are the same memory. The 26 source bytes shrink
  // to 18, so writing never overtakes reading, and the NUL lands in front of leftover source
  // bytes.
  char buffer[] = "plain part\\tand \\x41\\u00e9";
  const size_t n = UnescapeCLiteralInPlace(buffer, buffer);
  EXPECT_EQ(std::string(buffer, n), "plain part\tand A\xC3\xA9");
  EXPECT_EQ(buffer[n], '\0');

  // The source's first NUL ends it.
  std::string out = "old";
  // The explicit length 5 keeps the NUL and the b in the string; without it the constructor itself
  // would stop at the NUL and the case would not be tested.
  EXPECT_EQ(UnescapeCLiteralToString(std::string("a\\n\0b", 5), &out), 2u);
  EXPECT_EQ(out, "a\n");
}

TEST(UnescapeCLiteralDeathTest, NullDestination) {
  EXPECT_DEATH(UnescapeCLiteralToString("a", nullptr), "Check failed: dest");
}

// Random well-formed escape texts unescape as Abseil's CUnescape does.
TEST(UnescapeCLiteralTest, AgreesWithAbseilOnWellFormedText) {
  std::mt19937 rng(11);
  // Only well-formed pieces belong here: CUnescape returns false on a malformed escape, which
  // stops the test at the ASSERT_TRUE below.
  const char* const kPieces[] = {"a", "Z", " ", "\\n", "\\t", "\\\\", "\\\"", "\\'", "\\?",
                                 "\\0", "\\7", "\\17", "\\177", "\\377", "\\x0", "\\xfF",
                                 "\\u00e9", "\\u20AC", "\\uFFFD", "\\U0001F600", "\\U00000041",
                                 "\\a", "\\v", "q"};
  for (int i = 0; i < 3000; ++i) {
    std::string src;
    for (int n = rng() % 10; n > 0; --n) {
      src += kPieces[rng() % (sizeof(kPieces) / sizeof(kPieces[0]))];
      // \x takes any number of hexadecimal digits, so \xfF followed directly by the piece "a"
      // would read as \xfFa and exceed 8 bits. The letter z is no digit in either base.
      src += 'z';  // ends any digit run
    }
    std::string expected;
    ASSERT_TRUE(absl::CUnescape(src, &expected)) << src;
    ASSERT_EQ(UnescapedCLiteral(src), expected) << src;
  }
}

TEST(EncodeUtf8CharTest, LengthsAndBytes) {
  // The values sit on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000.
  const struct {
    uint32_t code_point;
    std::string bytes;
  } kCases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},  // no range check
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : kCases) {
    // Four bytes hold the longest encoding but no terminator, so the string below is built from
    // the returned length.
    char out[4];
    const int n = EncodeUtf8Char(out, c.code_point);
    EXPECT_EQ(std::string(out, n), c.bytes) << std::hex << c.code_point;
  }
}

TEST(Base64EscapeUnpaddedTest, Rfc4648VectorsWithoutPadding) {
  // The lengths cover remainders of 0, 1 and 2 bytes. The bytes FB FF split into the six-bit
  // values 62, 63 and 60, which reaches the last two letters of the alphabet, "+" and "/".
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"abcd", "YWJjZA"},
      {"\xFB\xFF", "+/8"},
  };
  for (const auto& c : kCases) {
    // Starts non-empty to show that the output is replaced, even for empty input.
    std::string out = "replaced";
    Base64EscapeUnpadded(reinterpret_cast<const unsigned char*>(c.in), std::strlen(c.in), &out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Base64EscapeUnpaddedTest, IsAbseilsBase64WithoutTheEquals) {
  std::mt19937 rng(3);
  for (int i = 0; i < 500; ++i) {
    std::string bytes(rng() % 40, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::string padded = absl::Base64Escape(bytes);
    while (!padded.empty() && padded.back() == '=') padded.pop_back();
    std::string out;
    Base64EscapeUnpadded(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &out);
    ASSERT_EQ(out, padded);
    // A remainder of r bytes needs r + 1 characters: 5 bytes give 4 + 3 = 7.
    ASSERT_EQ(out.size(), 4 * (bytes.size() / 3) + (bytes.size() % 3 == 0 ? 0 : bytes.size() % 3 + 1));
  }
}

}  // namespace
