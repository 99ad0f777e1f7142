/*
 * Checks the offsets FindAll reports against hand-written lists and against a plain
 * std::string::find loop, on small edge cases, patterns longer than the skip table's cap, and
 * random texts. Two helpers turn both searches into offset lists, so a failure prints positions
 * and not addresses. The skip table is also checked directly through its accessor.
 */
#include "strings/faststringmatcher.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The offsets at which FindAll finds the pattern.
std::vector<size_t> Offsets(const std::string& pattern, const std::string& text) {
  const FastStringMatcher matcher(pattern.data(), pattern.size());
  std::vector<size_t> offsets;
  for (const char* p : matcher.FindAll(text.data(), text.size())) {
    // The matcher returns pointers into the text, so they mean something only relative to this
    // same buffer.
    offsets.push_back(static_cast<size_t>(p - text.data()));
  }
  return offsets;
}

// Every occurrence, by std::string::find.
std::vector<size_t> Reference(const std::string& pattern, const std::string& text) {
  std::vector<size_t> offsets;
  // The search resumes one byte after each hit, not after the whole match, so overlapping
  // occurrences are listed too.
  for (size_t pos = text.find(pattern); pos != std::string::npos;
       pos = text.find(pattern, pos + 1)) {
    offsets.push_back(pos);
  }
  return offsets;
}

TEST(FastStringMatcherTest, EdgeCases) {
  using V = std::vector<size_t>;
  EXPECT_EQ(Offsets("aa", "aaaa"), (V{0, 1, 2}));
  EXPECT_EQ(Offsets("abc", "ab"), V{});
  EXPECT_EQ(Offsets("b", "abcbb"), (V{1, 3, 4}));
  EXPECT_EQ(Offsets("abc", "abc"), (V{0}));
  EXPECT_EQ(Offsets("x", ""), V{});
  // Explicit lengths keep the NUL bytes, and 0xFF checks that bytes above 127 work as table
  // indexes.
  EXPECT_EQ(Offsets(std::string("\0\xff", 2), std::string("a\0\xff\0\xff", 5)), (V{1, 3}));
  EXPECT_EQ(Offsets("aba", "ababababa"), (V{0, 2, 4, 6}));
}

TEST(FastStringMatcherTest, SkipTable) {
  const FastStringMatcher matcher("abca", 4);
  // An entry is the pattern length minus the byte's last position: 4 - 3 = 1 here. A byte not in
  // the pattern gives 4 + 1 = 5, which moves the window past it.
  EXPECT_EQ(matcher.skip('a'), 1);  // the last 'a' wins
  EXPECT_EQ(matcher.skip('b'), 3);
  EXPECT_EQ(matcher.skip('c'), 2);
  EXPECT_EQ(matcher.skip('z'), 5);
}

TEST(FastStringMatcherTest, LongPatternsStayCorrect) {
  // 300 bytes: every entry is capped at 255, and the pattern's first byte
  // occurs only beyond the cap.
  std::string pattern(300, 'x');
  pattern[0] = 'a';
  pattern[299] = 'b';
  const FastStringMatcher matcher(pattern.data(), pattern.size());
  for (int b = 0; b < 256; ++b) EXPECT_LE(matcher.skip(static_cast<unsigned char>(b)), 255);
  EXPECT_EQ(matcher.skip('a'), 255);
  EXPECT_EQ(matcher.skip('q'), 255);
  EXPECT_EQ(matcher.skip('b'), 1);

  // The occurrences start at 17, 318 and 1018, the last one ending exactly at the end of the text.
  std::string text = std::string(17, 'x') + pattern + "x" + pattern + std::string(400, 'x');
  text += pattern;
  EXPECT_EQ(Offsets(pattern, text), Reference(pattern, text));
  EXPECT_EQ(Offsets(pattern, text).size(), 3u);
}

TEST(FastStringMatcherTest, AgreesWithFindOnRandomTexts) {
  uint32_t seed = 12345;
  // The low bits of such a generator repeat after a short period, so they are shifted out before
  // the small remainders are taken.
  auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  for (int round = 0; round < 3000; ++round) {
    // With a single letter every window matches, the densest overlap. Texts of up to 63 bytes
    // reach both the SSE2 loops, where compiled in, and the byte loop, and a pattern may be longer
    // than its text.
    const int alphabet = 1 + static_cast<int>(next() % 4);
    std::string text(next() % 64, 'a');
    for (char& c : text) c = static_cast<char>('a' + next() % alphabet);
    std::string pattern(1 + next() % 6, 'a');
    for (char& c : pattern) c = static_cast<char>('a' + next() % alphabet);
    ASSERT_EQ(Offsets(pattern, text), Reference(pattern, text)) << pattern << " in " << text;
  }
}

TEST(FastStringMatcherTest, RebuildSkipTable) {
  FastStringMatcher matcher("ab", 2);
  const uint8_t before = matcher.skip('a');
  matcher.RebuildSkipTable();
  EXPECT_EQ(matcher.skip('a'), before);
  EXPECT_EQ(matcher.pattern(), "ab");
}

TEST(FastStringMatcherDeathTest, EmptyPattern) {
  EXPECT_DEATH(FastStringMatcher("", 0), "Check failed: pattern_.length\\(\\) >= 1u");
  // A null pattern counts as empty whatever its length says, so the 3 is never used to read
  // memory.
  EXPECT_DEATH(FastStringMatcher(nullptr, 3), "Check failed: pattern_.length\\(\\) >= 1u");
}

}  // namespace
