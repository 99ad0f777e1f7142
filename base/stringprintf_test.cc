#include "base/stringprintf.h"

#include <printf.h>

#include <cstdio>
#include <string>

#include "gtest/gtest.h"

namespace {

// A conversion of our own ("%Y", no argument, prints nothing) that counts
// how often the C library formats a text: one pass or two.
int format_passes = 0;

int CountPass(FILE*, const struct printf_info*, const void* const*) {
  ++format_passes;
  return 0;
}
int NoArguments(const struct printf_info*, size_t, int*, int*) { return 0; }

class StringPrintfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(register_printf_specifier('Y', &CountPass, &NoArguments), 0);
  }
  // The format goes through a variable: the compiler does not know %Y.
  const char* counting_format_ = "%Y%s";
};

std::string Reference(const char* format, const std::string& arg) {
  const int n = std::snprintf(nullptr, 0, format, arg.c_str());
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(&out[0], out.size(), format, arg.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
}

// Equal texts; a mismatch is told by the sizes and the first differing
// byte rather than by printing texts of many KiB.
::testing::AssertionResult SameText(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  return ::testing::AssertionFailure() << "size " << actual.size() << ", expected " << expected.size()
                                       << "; first difference at byte " << i;
}

// `length` bytes that differ from one position to the next.
std::string Text(size_t length) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST_F(StringPrintfTest, OnePassUpTo1023BytesTwoPassesFrom1024) {
  const struct {
    size_t length;
    int passes;
  } kCases[] = {{0, 1}, {1, 1}, {1022, 1}, {1023, 1}, {1024, 2}, {1025, 2}, {70000, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'x');
    std::string out = "prefix:";
    format_passes = 0;
    StringAppendF(&out, counting_format_, text.c_str());
    EXPECT_EQ(format_passes, c.passes);
    EXPECT_EQ(out, "prefix:" + text);
  }
}

TEST_F(StringPrintfTest, MatchesSnprintfAcrossTheBoundary) {
  const char* const kFormats[] = {"%s", "[%s]", "%-1030s|", "%.1023s", "%5s"};
  for (size_t length : {0u, 7u, 1016u, 1022u, 1023u, 1024u, 2047u, 5000u}) {
    const std::string arg(length, 'q');
    for (const char* format : kFormats) {
      SCOPED_TRACE(std::string(format) + " " + std::to_string(length));
      EXPECT_EQ(StringPrintf(format, arg.c_str()), Reference(format, arg));
      std::string appended = "abc";
      StringAppendF(&appended, format, arg.c_str());
      EXPECT_EQ(appended, "abc" + Reference(format, arg));
    }
  }
  EXPECT_EQ(StringPrintf("%d %s %.2f %c %x %%", -12, "z", 2.5, 'k', 255u), "-12 z 2.50 k ff %");
  EXPECT_EQ(StringPrintf("%s", ""), "");
}

TEST_F(StringPrintfTest, EmbeddedZeroAndExactFit) {
  // %c of 0 writes a zero byte; it belongs to the text.
  const std::string out = StringPrintf("a%cb", 0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], '\0');
}

TEST_F(StringPrintfTest, FailedFormattingAppendsNothing) {
  // A wide character that the "C" locale cannot encode: the C library
  // answers -1 (EILSEQ) for the buffer and for the measuring pass.
  const wchar_t kUnencodable[] = {0x263A, 0};
  std::string out = "keep";
  StringAppendF(&out, "%ls", kUnencodable);
  const std::string long_text(2000, 'w');
  StringAppendF(&out, "%s%ls", long_text.c_str(), kUnencodable);
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(StringPrintf("%ls", kUnencodable), "");
}

TEST_F(StringPrintfTest, ArgumentsInsideTheDestination) {
  // Growing the destination must not free or overwrite an argument before
  // the formatting has read it, with or without room reserved in advance.
  for (size_t length : {500u, 1023u, 1024u, 2000u, 70000u}) {
    for (bool reserved : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (reserved ? " reserved" : ""));
      const std::string original = Text(length);
      std::string s = original;
      if (reserved) s.reserve(3 * length);
      StringAppendF(&s, "%s", s.c_str());
      EXPECT_TRUE(SameText(s, original + original));

      s = original;
      if (reserved) s.reserve(3 * length);
      StringAppendF(&s, "<%s|%.3s>", s.c_str() + length / 2, s.c_str());
      EXPECT_TRUE(SameText(s, original + "<" + original.substr(length / 2) + "|" + original.substr(0, 3) + ">"));
    }
  }
}

}  // namespace
