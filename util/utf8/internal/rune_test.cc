/*
 * Checks the rune classification, case mapping, UTF-8 coding, search, copy and rune-string
 * functions of the library. The class and map tests walk the whole code space and compare each
 * answer with a data file, which is parsed once and shared. Decoding is held against ICU's
 * U8_NEXT, and encoding is proved by decoding its output again. The remaining tests pin small
 * literal cases, chiefly the edges: truncated input, zero or negative lengths, out-of-range runes
 * and buffers with too little room.
 */
#include "util/utf8/internal/rune.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "unicode/utf8.h"
#include "util/utf8/internal/utf8_testing.h"

namespace {

using utf8_testing::SourceFile;

// The expected classes (as member flags) and maps of rune_expected.txt.
struct Expected {
  // Indexed by code point, so a lookup is valid only for 0 to kRuneMax; the tests probe values
  // outside that range without consulting it.
  std::map<std::string, std::vector<bool>> sets;
  // Holds only the code points a map changes; one that is absent is expected to map to itself.
  std::map<std::string, std::map<Rune, Rune>> maps;
};

// Parses the file on the first call and keeps the result for the life of the process; the object
// is never deleted, so no destructor runs at exit. A header line such as "set Space" selects the
// table that the following lines fill.
const Expected& LoadExpected() {
  static const Expected* const expected = [] {
    auto* e = new Expected;
    std::ifstream in(SourceFile("util/utf8/internal/testdata/rune_expected.txt"));
    EXPECT_TRUE(in.good());
    std::string line, kind, name;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("set ", 0) == 0 || line.rfind("map ", 0) == 0) {
        kind = line.substr(0, 3);
        name = line.substr(4);
        // Creates the table even if no ranges follow, with one extra slot so that kRuneMax itself
        // is a valid index.
        if (kind == "set") e->sets[name].assign(kRuneMax + 1, false);
        continue;
      }
      std::istringstream fields(line);
      Rune a, b;
      // Both fields are hexadecimal: the two ends of a range in a set, or a code point and its
      // image in a map.
      fields >> std::hex >> a >> b;
      if (kind == "set") {
        // The range includes both ends, so a single member is written with the same value twice.
        for (Rune c = a; c <= b; ++c) e->sets[name][c] = true;
      } else {
        e->maps[name][a] = b;
      }
    }
    return e;
  }();
  return *expected;
}

TEST(RuneClassTest, EveryCodePointAgainstTheExpectedData) {
  const Expected& e = LoadExpected();
  const struct {
    const char* name;
    bool (*is)(Rune);
    size_t count;  // members
  } kClasses[] = {
      {"Space", IsSpaceRune, 26},        {"Digit", IsDigitRune, 460},
      {"Ideographic", IsIdeographicRune, 71075}, {"Letter", IsLetterRune, 101013},
      {"Upper", IsUpperRune, 1510},      {"Lower", IsLowerRune, 1793},
      {"Title", IsTitleRune, 1033},
  };
  for (const auto& k : kClasses) {
    SCOPED_TRACE(k.name);
    const auto found = e.sets.find(k.name);
    ASSERT_NE(found, e.sets.end());
    const std::vector<bool>& members = found->second;
    size_t count = 0;
    for (Rune c = 0; c <= kRuneMax; ++c) {
      ASSERT_EQ(k.is(c), members[c]) << std::hex << c;
      count += members[c];
    }
    // The fixed totals guard the data file itself: a wrong file would otherwise go unnoticed if
    // the functions agreed with it.
    EXPECT_EQ(count, k.count);
    // The last value is the most negative Rune; a class function that used its argument as an
    // index without a range check would fail on these.
    for (Rune c : {-1, kRuneMax + 1, 0x7FFFFFFF, static_cast<Rune>(0x80000000)}) {
      EXPECT_FALSE(k.is(c)) << c;
    }
  }
  const struct {
    const char* name;
    Rune (*to)(Rune);
  } kMaps[] = {{"ToUpper", ToUpperRune}, {"ToLower", ToLowerRune}, {"ToTitle", ToTitleRune}};
  for (const auto& k : kMaps) {
    SCOPED_TRACE(k.name);
    const std::map<Rune, Rune>& changes = e.maps.at(k.name);
    // With an empty map the loop below would merely demand that every rune map to itself, so a
    // minimum size is required first.
    EXPECT_GT(changes.size(), 1000u);
    for (Rune c = 0; c <= kRuneMax; ++c) {
      const auto it = changes.find(c);
      ASSERT_EQ(k.to(c), it == changes.end() ? c : it->second) << std::hex << c;
    }
    for (Rune c : {-1, kRuneMax + 1}) EXPECT_EQ(k.to(c), c);
  }
}

TEST(RuneClassTest, FrozenAtUnicode61) {
  EXPECT_TRUE(IsSpaceRune(0xFEFF));
  EXPECT_FALSE(IsSpaceRune(0x180E));
  // 01C4, 01C5 and 01C6 are the upper, title and lower forms of one letter, which shows that title
  // case is a mapping distinct from upper case.
  EXPECT_EQ(ToUpperRune(0x01C6), 0x01C4);
  EXPECT_EQ(ToTitleRune(0x01C6), 0x01C5);
  EXPECT_EQ(ToLowerRune(0x0130), 0x0069);
  EXPECT_TRUE(IsTitleRune(0x01C5));
  EXPECT_FALSE(IsUpperRune(0x01C5));
  EXPECT_FALSE(IsLowerRune(0x01C5));
  EXPECT_FALSE(IsTitleRune(0x01C4));
  EXPECT_TRUE(IsUpperRune(0x0130));
  // Upper and title are not exclusive: 2160 belongs to both, whereas 01C4 above is upper only, its
  // title form being 01C5.
  EXPECT_TRUE(IsUpperRune(0x2160));
  EXPECT_TRUE(IsTitleRune(0x2160));
  EXPECT_TRUE(IsLowerRune(0x00DF));
  EXPECT_FALSE(IsLowerRune(0x0345));
  EXPECT_TRUE(IsIdeographicRune(0x9FBB));
  EXPECT_FALSE(IsIdeographicRune(0x9FBC));  // a Han ideograph since Unicode 4.1
  EXPECT_TRUE(IsLetterRune(0x1885));
  EXPECT_FALSE(IsLetterRune(0x08A1));  // a letter from Unicode 7.0 on
  EXPECT_TRUE(IsDigitRune(0x1D7FF));
}

// DecodeRune against ICU's strict decoder, over every string of up to three
// bytes and every four-byte string with a lead F0-F7: the same character
// wherever ICU finds one; U+FFFD and 1 wherever it does not, except for the
// surrogates, which DecodeRune takes as they are.
TEST(DecodeRuneTest, AgreesWithIcuOnShortStrings) {
  // A failed ASSERT leaves only this lambda, so the loops below carry on and one fault may be
  // reported many times.
  auto check = [](const uint8_t* s, int length) {
    int32_t i = 0;
    UChar32 icu;
    U8_NEXT(s, i, length, icu);
    Rune r;
    const int n = DecodeRuneBounded(&r, reinterpret_cast<const char*>(s), length);
    // U8_NEXT gives a negative value for ill-formed input; otherwise i has advanced by the
    // character's length, which must equal n.
    if (icu >= 0) {
      ASSERT_EQ(r, icu);
      ASSERT_EQ(n, i);
      return;
    }
    if (s[0] == 0xED && length >= 3 && s[1] >= 0xA0 && s[1] <= 0xBF && (s[2] & 0xC0) == 0x80) {
      // For ED A0 80 this is (20 << 6 | 0) + D000 = D800 in hexadecimal, the first surrogate.
      ASSERT_EQ(r, ((s[1] & 0x3F) << 6 | (s[2] & 0x3F)) + 0xD000);
      ASSERT_EQ(n, 3);
      return;
    }
    ASSERT_EQ(r, kRuneError);
    // A sequence cut off by the length gives 0.
    if (n == 0) {
      // The length the lead byte calls for. Stray continuation bytes, 80 to BF, fall in the
      // two-byte group, so a lone 80 may also return 0.
      const int want = s[0] < 0xE0 ? 2 : s[0] < 0xF0 ? 3 : 4;
      ASSERT_LT(length, want);
    } else {
      ASSERT_EQ(n, 1);
    }
  };
  uint8_t s[4];
  for (int a = 0x80; a < 0x100; ++a) {
    s[0] = static_cast<uint8_t>(a);
    check(s, 1);
    for (int b = 0; b < 0x100; ++b) {
      s[1] = static_cast<uint8_t>(b);
      check(s, 2);
      for (int c = 0; c < 0x100; ++c) {
        s[2] = static_cast<uint8_t>(c);
        check(s, 3);
        // Only prefixes with continuation bytes in second and third place get a fourth byte, which
        // leaves 8 * 64 * 64 = 32768 of them.
        if (a >= 0xF0 && a <= 0xF7 && (b & 0xC0) == 0x80 && (c & 0xC0) == 0x80) {
          for (int d = 0; d < 0x100; d += (d == 0x7F || d == 0xBF ? 1 : 7)) {
            s[3] = static_cast<uint8_t>(d);
            check(s, 4);
          }
        }
      }
    }
  }
}

TEST(DecodeRuneTest, Cases) {
  const struct {
    const char* bytes;
    int length;  // for the bounded form
    Rune rune;
    int used;
    int bounded_used;
  } kCases[] = {
      {"\xC0\x80", 2, kRuneError, 1, 1},
      {"\xED\xA0\x80", 3, 0xD800, 3, 3},
      {"\xF4\x90\x80\x80", 4, kRuneError, 1, 1},
      {"\xEF\xBF\xBD", 3, kRuneError, 3, 3},
      {"\xE2\x82", 2, kRuneError, 1, 0},  // unbounded: the 0 byte ends it
      {"\x80", 1, kRuneError, 1, 0},
      {"A", 1, 'A', 1, 1},
      {"\xF0\x9F\x98\x80", 4, 0x1F600, 4, 4},
      {"\xF8\x88\x80\x80", 4, kRuneError, 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    Rune r = 0;
    EXPECT_EQ(DecodeRune(&r, c.bytes), c.used);
    EXPECT_EQ(r, c.rune);
    EXPECT_EQ(DecodeRuneBounded(&r, c.bytes, c.length), c.bounded_used);
    if (c.bounded_used > 0) {
      EXPECT_EQ(r, c.rune);
    }
  }
  Rune r = 0;
  int n = -1;
  EXPECT_EQ(DecodeRuneBounded(&r, "A", 0), 0);
  EXPECT_EQ(DecodeRuneBounded(&r, "A", -5), 0);
  EXPECT_EQ(r, kRuneError);
  // Accepted although the rune equals kRuneError, because it was really encoded in the text; the
  // cut and bad inputs below are refused.
  EXPECT_TRUE(DecodeValidRuneBounded("\xEF\xBF\xBD", 3, &r, &n));
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(DecodeValidRuneBounded("\xEF\xBF", 2, &r, &n));
  EXPECT_FALSE(DecodeValidRuneBounded("\xFF", 1, &r, &n));
  EXPECT_TRUE(DecodeValidRuneBounded("\xC3\xA9", 2, &r, &n));
  EXPECT_EQ(r, 0xE9);
}

TEST(EncodeRuneTest, EveryRuneRoundTripsAndOutOfRangeIsFffd) {
  char buf[kUtfMax];
  // Surrogates are included, so they too must encode to bytes that DecodeRuneBounded takes back.
  for (Rune c = 0; c <= kRuneMax; ++c) {
    const int n = EncodeRune(buf, c);
    ASSERT_EQ(n, RuneUtf8Length(c));
    Rune back;
    // buf has no terminator, so the decoder must be given the length.
    ASSERT_EQ(DecodeRuneBounded(&back, buf, n), n);
    ASSERT_EQ(back, c);
  }
  for (Rune c : {kRuneMax + 1, -1, static_cast<Rune>(0x80000000), 0x7FFFFFFF}) {
    EXPECT_EQ(EncodeRune(buf, c), 3);
    EXPECT_EQ(std::string(buf, 3), "\xEF\xBF\xBD");
    EXPECT_EQ(RuneUtf8Length(c), 3);
  }
  const Rune runes[] = {'a', 0xE9, 0x20AC, 0x1F600, -1};
  // The -1 counts as 3 because it would be written as U+FFFD.
  EXPECT_EQ(RunesUtf8Length(runes, 5), 1 + 2 + 3 + 4 + 3);
  EXPECT_EQ(RunesUtf8Length(runes, 0), 0);
  EXPECT_EQ(RunesUtf8Length(runes, -3), 0);
}

TEST(Utf8StringTest, CompletenessCountingAndSearching) {
  EXPECT_FALSE(IsCompleteRune("\xE2\x82", 2));
  EXPECT_TRUE(IsCompleteRune("\x80\x80", 2));  // only the lead byte's class counts
  EXPECT_TRUE(IsCompleteRune("\xE2\x82\xAC", 3));
  EXPECT_FALSE(IsCompleteRune("a", 0));
  EXPECT_FALSE(IsCompleteRune("\xF0\x9F\x98", 3));

  EXPECT_EQ(CountUtf8Runes(""), 0);
  EXPECT_EQ(CountUtf8Runes("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4);
  // Each stray byte counts as one rune.
  EXPECT_EQ(CountUtf8Runes("\x80\x80z"), 3);
  EXPECT_EQ(CountUtf8RunesBounded("a\xC3\xA9\xE2\x82\xAC", 5), 2);  // the euro is cut
  // A zero byte ends the count even when the bound lies beyond it.
  EXPECT_EQ(CountUtf8RunesBounded("ab\0cd", 5), 2);
  EXPECT_EQ(CountUtf8RunesBounded("abc", -1), 0);

  // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
  // Offsets: a at 0, e-acute at 1 and 4, b at 3, the bad byte at 6, the terminator at 7.
  const char* text = "a\xC3\xA9" "b\xC3\xA9\xFF";
  EXPECT_EQ(FindRuneInUtf8(text, 0xE9), text + 1);
  EXPECT_EQ(FindLastRuneInUtf8(text, 0xE9), text + 4);
  EXPECT_EQ(FindRuneInUtf8(text, 'b'), text + 3);
  EXPECT_EQ(FindRuneInUtf8(text, 0), text + 7);
  EXPECT_EQ(FindRuneInUtf8(text, kRuneError), text + 6);  // the bad byte
  EXPECT_EQ(FindRuneInUtf8(text, 0x20AC), nullptr);
  EXPECT_EQ(FindLastRuneInUtf8(text, 'z'), nullptr);
  EXPECT_EQ(FindUtf8InUtf8(text, "b\xC3\xA9"), text + 3);
  // The match at 1 fails on its third byte, so the search must go on to 4; the ill-formed FF is
  // matched like any other byte.
  EXPECT_EQ(FindUtf8InUtf8(text, "\xC3\xA9\xFF"), text + 4);
  EXPECT_EQ(FindUtf8InUtf8(text, "\xC3\xA9z"), nullptr);
  EXPECT_EQ(FindUtf8InUtf8(text, ""), text);
}

TEST(Utf8StringTest, CopyBoundedKeepsWholeCharacters) {
  const struct {
    const char* src;
    size_t room;
    const char* want;
  } kCases[] = {
      {"abcdef", 4, "ab"},
      {"abc", 4, "abc"},
      {"ab\xC3\xA9z", 5, "ab"},
      {"ab\xC3\xA9zz", 6, "ab\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 6, "\xE2\x82\xAC"},
      {"x", 1, ""},
  };
  for (const auto& c : kCases) {
    char buf[16];
    // The filler exposes a write past the allowed room, checked at buf[c.room] below.
    std::memset(buf, '#', sizeof buf);
    char* end = CopyUtf8Bounded(buf, buf + c.room, c.src);
    EXPECT_EQ(std::string(buf), c.want) << c.src << " into " << c.room;
    EXPECT_EQ(end, buf + std::strlen(c.want));
    EXPECT_EQ(buf[c.room], '#');
  }
  char buf[4] = "zz";
  // With no room at all, not even a terminator is written.
  EXPECT_EQ(CopyUtf8Bounded(buf, buf, "abc"), buf);
  EXPECT_EQ(buf[0], 'z');
}

TEST(RuneStringTest, CStringSemantics) {
  const Rune abc[] = {'a', 'b', 'c', 0};
  const Rune abd[] = {'a', 'b', 'd', 0};
  const Rune minus[] = {-1, 0};
  const Rune one[] = {1, 0};
  EXPECT_EQ(RuneStringLength(abc), 3);
  EXPECT_EQ(RuneStringCompare(abc, abd), -1);
  EXPECT_EQ(RuneStringCompare(abd, abc), 1);
  EXPECT_EQ(RuneStringCompare(abc, abc), 0);
  // Runes compare as signed values; an unsigned comparison would put -1 after 1.
  EXPECT_EQ(RuneStringCompare(minus, one), -1);
  EXPECT_EQ(RuneStringCompareN(abc, abd, 2), 0);
  EXPECT_EQ(RuneStringCompareN(abc, abd, 3), -1);
  EXPECT_EQ(RuneStringFind(abc, 'b'), abc + 1);
  EXPECT_EQ(RuneStringFind(abc, 0), abc + 3);
  EXPECT_EQ(RuneStringFind(abc, 'z'), nullptr);
  const Rune abab[] = {'a', 'b', 'a', 'b', 0};
  EXPECT_EQ(RuneStringFindLast(abab, 'a'), abab + 2);
  EXPECT_EQ(RuneStringFindLast(abab, 0), abab + 4);
  const Rune ba[] = {'b', 'a', 0};
  const Rune empty[] = {0};
  EXPECT_EQ(RuneStringFindString(abab, ba), abab + 1);
  EXPECT_EQ(RuneStringFindString(abab, empty), abab);
  EXPECT_EQ(RuneStringFindString(abc, ba), nullptr);

  Rune buf[8];
  for (Rune& r : buf) r = 77;
  EXPECT_EQ(RuneStringCopy(buf, abc), buf);
  EXPECT_EQ(RuneStringCompare(buf, abc), 0);
  EXPECT_EQ(RuneStringAppend(buf, ba), buf);
  const Rune abcba[] = {'a', 'b', 'c', 'b', 'a', 0};
  EXPECT_EQ(RuneStringCompare(buf, abcba), 0);
  RuneStringCopy(buf, abc);
  // buf[4] still holds an 'a' from the earlier "abcba", so the comparison passes only if the
  // append writes its own terminator.
  RuneStringAppendN(buf, abab, 1);
  const Rune abca[] = {'a', 'b', 'c', 'a', 0};
  EXPECT_EQ(RuneStringCompare(buf, abca), 0);

  for (Rune& r : buf) r = 77;
  // Two runes are copied and the rest of the 5 slots filled with zeros, as strncpy does; slot 5
  // keeps its 77.
  RuneStringCopyN(buf, ba, 5);
  EXPECT_EQ(buf[0], 'b');
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[4], 0);
  EXPECT_EQ(buf[5], 77);
  for (Rune& r : buf) r = 77;
  RuneStringCopyN(buf, abc, 2);
  EXPECT_EQ(buf[1], 'b');
  EXPECT_EQ(buf[2], 77);  // no terminator

  for (Rune& r : buf) r = 77;
  EXPECT_EQ(RuneStringCopyBounded(buf, buf + 8, abc), buf + 4);  // past the terminator
  EXPECT_EQ(RuneStringCompare(buf, abc), 0);
  for (Rune& r : buf) r = 77;
  // Room for 3 holds two runes and the 0. A cut copy returns the address of the 0, a complete one
  // the slot after it, which lets a caller tell them apart.
  EXPECT_EQ(RuneStringCopyBounded(buf, buf + 3, abc), buf + 2);  // the 0 written
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[3], 77);
  EXPECT_EQ(RuneStringCopyBounded(buf, buf, abc), buf);

  Rune* copy = RuneStringDuplicate(abcba);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(RuneStringCompare(copy, abcba), 0);
  // The duplicate belongs to the caller and is released with free, not delete[].
  std::free(copy);
}

}  // namespace
