#include "util/utf8/internal/unilib.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "google/protobuf/stubs/common.h"
#include "gtest/gtest.h"
#include "unicode/ucnv.h"
#include "unicode/ustring.h"
#include "util/utf8/internal/unilib_internal.h"
#include "util/utf8/internal/utf8_testing.h"

namespace {

std::string Printable(const std::string& s) { return ::testing::PrintToString(s); }

const char* PathName(Utf8Path path) {
  switch (path) {
    case Utf8Path::kScalar:
      return "Scalar";
    case Utf8Path::kSsse3:
      return "Ssse3";
    case Utf8Path::kAvx2:
      return "Avx2";
  }
  return "?";
}

// The suites below that derive from this run each test once on every path
// the processor has (on the others it is skipped): the checks of
// unilib.h, and the coercions and the repair built on them, take that
// path for the test.
class OnEachPath : public ::testing::TestWithParam<Utf8Path> {
 protected:
  void SetUp() override {
    if (!Utf8PathAvailable(GetParam())) {
      GTEST_SKIP() << PathName(GetParam()) << " is not available on this processor";
    }
    before_ = SetUtf8PathForTesting(GetParam());
    chosen_ = true;
  }
  void TearDown() override {
    if (chosen_) SetUtf8PathForTesting(before_);
  }

 private:
  Utf8Path before_ = Utf8Path::kScalar;
  bool chosen_ = false;
};

std::string PathParamName(const ::testing::TestParamInfo<Utf8Path>& info) {
  return PathName(info.param);
}

#define CORVA_ON_EACH_PATH(suite)                                                          \
  class suite : public OnEachPath {};                                                      \
  INSTANTIATE_TEST_SUITE_P(Paths, suite,                                                   \
                           ::testing::Values(Utf8Path::kScalar, Utf8Path::kSsse3,          \
                                             Utf8Path::kAvx2),                             \
                           PathParamName)

CORVA_ON_EACH_PATH(WellFormedTest);
CORVA_ON_EACH_PATH(InterchangeTest);
CORVA_ON_EACH_PATH(CoerceTest);
CORVA_ON_EACH_PATH(ReplaceInvalidWithFFFDTest);
CORVA_ON_EACH_PATH(DifferentialTest);
CORVA_ON_EACH_PATH(ShortTextTest);

// The checks take the widest path the processor has until a test chooses
// another.
TEST(Utf8PathTest, TheWidestPathUntilATestChoosesOne) {
  const Utf8Path widest = Utf8PathAvailable(Utf8Path::kAvx2)    ? Utf8Path::kAvx2
                          : Utf8PathAvailable(Utf8Path::kSsse3) ? Utf8Path::kSsse3
                                                                : Utf8Path::kScalar;
  EXPECT_EQ(SetUtf8PathForTesting(Utf8Path::kScalar), widest);
  EXPECT_EQ(SetUtf8PathForTesting(widest), Utf8Path::kScalar);
}

TEST_P(WellFormedTest, UnicodeTable37AndTheEdges) {
  const struct {
    std::string bytes;
    bool valid;
  } kCases[] = {
      {"", true},
      {"abc", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xEF\xBF\xBD", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xED\xA0\x80", false},  // a surrogate
      {"\xED\xBF\xBF", false},
      {"\xC0\x80", false},  // overlong
      {"\xC1\xBF", false},
      {"\xE0\x80\x80", false},
      {"\xE0\x9F\xBF", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},
      {"\xE2\x82", false},
      {std::string("a\0b", 3), true},
      {"0123456789abcdef\xC3\xA9", true},
      {"0123456789abcdef\xC3", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Printable(c.bytes));
    EXPECT_EQ(IsWellFormedUtf8(c.bytes.data(), static_cast<int>(c.bytes.size())), c.valid);
    EXPECT_EQ(IsWellFormedUtf8(c.bytes), c.valid);
    EXPECT_EQ(WellFormedUtf8Length(c.bytes) == c.bytes.size(), c.valid);
  }
  EXPECT_EQ(WellFormedUtf8Length("abc\xE2\x82", 5), 3);
  EXPECT_EQ(WellFormedUtf8Length(std::string_view("abc\xE2\x82", 5)), 3u);
  EXPECT_EQ(WellFormedUtf8Length("abc", -1), 0);
  EXPECT_TRUE(IsWellFormedUtf8("\xFF", 0));
}

TEST_P(WellFormedTest, IsValidCodepoint) {
  EXPECT_FALSE(IsValidCodepoint("", 0));
  EXPECT_FALSE(IsValidCodepoint("a", -1));
  EXPECT_TRUE(IsValidCodepoint("a", 1));
  EXPECT_TRUE(IsValidCodepoint("\xEF\xBF\xBD", 3));
  EXPECT_FALSE(IsValidCodepoint("\xED\xA0\x80", 3));  // decodes, as a surrogate
  EXPECT_FALSE(IsValidCodepoint("\xF4\x90\x80\x80", 4));
  EXPECT_FALSE(IsValidCodepoint("\xE2\x82", 2));
  EXPECT_TRUE(IsValidCodepoint("\xF4\x8F\xBF\xBF", 4));
}

// A cord whose chunks are exactly `parts`.
absl::Cord Chunked(const std::vector<std::string>& parts) {
  // Appending external chunks to an empty cord's front keeps them apart;
  // small appends would be merged into one flat chunk.
  absl::Cord cord;
  for (const std::string& part : parts) {
    auto* copy = new std::string(part);
    absl::Cord piece = absl::MakeCordFromExternal(*copy, [copy] { delete copy; });
    piece.Prepend(cord);
    cord = std::move(piece);
  }
  return cord;
}

TEST_P(WellFormedTest, CordsThatSplitCharacters) {
  const struct {
    std::vector<std::string> parts;
    bool valid;
  } kCases[] = {
      {{"abc\xE2", "\x82\xAC"}, true},
      {{"abc\xE2", "\x82", "\xAC", "def"}, true},
      {{"\xF0", "\x9F", "\x98", "\x80"}, true},
      {{"abc", "d\xE2\x82"}, false},
      {{"abc\xE2", "\x82"}, false},
      {{"ab\xFF" "cdef", "ghi"}, false},  // four or more bytes after a bad one
      {{"ab\xC3", "\x41"}, false},
      {{"\xED", "\xA0\x80"}, false},
      {{}, true},
  };
  for (const auto& c : kCases) {
    const absl::Cord cord = Chunked(c.parts);
    size_t chunks = 0;
    for (const auto chunk : cord.Chunks()) chunks += chunk.empty() ? 0 : 1;
    ASSERT_EQ(chunks, c.parts.size());
    EXPECT_EQ(IsWellFormedUtf8Cord(cord), c.valid) << Printable(std::string(cord));
    EXPECT_EQ(IsWellFormedUtf8(std::string(cord)), c.valid);
  }
}

TEST_P(InterchangeTest, CodePointsAndTexts) {
  for (Rune c : {0x09, 0x0A, 0x0C, 0x0D, 0x20, 0x7E, 0xA0, 0xD7FF, 0xE000, 0xFDCF, 0xFDF0, 0xFFFD,
                 0x10000, 0x10FFFD}) {
    EXPECT_TRUE(IsCodePointValidForInterchange(c)) << std::hex << c;
  }
  for (Rune c : {0x00, 0x08, 0x0B, 0x0E, 0x1F, 0x7F, 0x85, 0x9F, 0xD800, 0xDFFF, 0xFDD0, 0xFDEF,
                 0xFFFE, 0xFFFF, 0x1FFFF, 0x10FFFE, 0x110000, -1}) {
    EXPECT_FALSE(IsCodePointValidForInterchange(c)) << std::hex << c;
  }
  const struct {
    std::string bytes;
    size_t span;
  } kTexts[] = {
      {"", 0},
      {"plain text\twith tabs\r\n", 22},
      {"ab\xEF\xBF\xBE", 2},       // U+FFFE
      {"ab\xF0\x9F\xBF\xBF", 2},   // U+1FFFF
      {"ab\xEF\xB7\x90", 2},       // U+FDD0
      {"ab\xC2\x85", 2},           // U+0085
      {"\xEF\xB7\x8F\xEF\xB7\xB0\xF4\x8F\xBF\xBD", 10},  // FDCF, FDF0, 10FFFD
      {"0123456789\x7F", 10},
      {"0123456789\xC3", 10},
      {"0123456789abcdef\x01", 16},
  };
  for (const auto& t : kTexts) {
    SCOPED_TRACE(Printable(t.bytes));
    const int n = static_cast<int>(t.bytes.size());
    EXPECT_EQ(ValidForInterchangeLength(t.bytes.data(), n), static_cast<int>(t.span));
    EXPECT_EQ(ValidForInterchangeLength(t.bytes), t.span);
    EXPECT_EQ(IsValidForInterchange(t.bytes.data(), n), t.span == t.bytes.size());
    EXPECT_EQ(IsValidForInterchange(t.bytes), t.span == t.bytes.size());
  }
}

TEST_P(InterchangeTest, Latin1AndAscii) {
  EXPECT_TRUE(IsLatin1ValidForInterchange("", 0));
  EXPECT_TRUE(IsLatin1ValidForInterchange("\x01", -1));
  EXPECT_TRUE(IsLatin1ValidForInterchange("caf\xE9 \xA0\xFF\t", 8));
  EXPECT_FALSE(IsLatin1ValidForInterchange("caf\x85", 4));
  EXPECT_FALSE(IsLatin1ValidForInterchange("a\x7F", 2));
  // Every byte alone, and at each place of a 24-byte text (the word test
  // and the tail).
  for (int b = 0; b < 256; ++b) {
    const bool ok = b == 9 || b == 10 || b == 12 || b == 13 || (b >= 0x20 && b <= 0x7E);
    for (size_t at : {0, 3, 7, 8, 15, 20, 23}) {
      std::string s(24, 'x');
      s[at] = static_cast<char>(b);
      ASSERT_EQ(AsciiValidForInterchangeLength(s), ok ? 24u : at) << b << " at " << at;
      ASSERT_EQ(AsciiValidForInterchangeLength(s.data(), 24), ok ? 24 : static_cast<int>(at));
      ASSERT_EQ(IsAsciiValidForInterchange(s), ok);
      ASSERT_EQ(IsAsciiValidForInterchange(s.data(), 24), ok);
    }
  }
  EXPECT_TRUE(IsAsciiValidForInterchange("", 0));
}

TEST_P(CoerceTest, WellFormed) {
  EXPECT_EQ(CoerceToWellFormedUtf8(std::string_view("a\xFF" "b"), '?'), "a?b");
  EXPECT_EQ(CoerceToWellFormedUtf8(std::string_view("\xE0\x80"), '?'), "??");
  EXPECT_EQ(CoerceToWellFormedUtf8(std::string_view("\xC3\xA9\xED\xA0\x80z"), ' '), "\xC3\xA9   z");
  EXPECT_EQ(CoerceToWellFormedUtf8(std::string_view("ok"), '?'), "ok");
  std::string s = "x\xC3";
  CoerceToWellFormedUtf8(&s, '_');
  EXPECT_EQ(s, "x_");
  CoerceToWellFormedUtf8(static_cast<std::string*>(nullptr), '_');
  // Buffer form, also in place.
  char buf[8];
  EXPECT_EQ(CoerceToWellFormedUtf8("\x80pq", 3, '#', buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "#pq");
  char same[] = "\xF0\x9F\x98z";
  EXPECT_EQ(CoerceToWellFormedUtf8(same, 4, '.', same, 4), 4);
  EXPECT_EQ(std::string(same), "...z");
  // View form: the input itself when it is good.
  std::string scratch;
  const std::string good = "\xE2\x82\xAC ok";
  EXPECT_EQ(CoerceToWellFormedUtf8(good, &scratch, '?').data(), good.data());
  const std::string bad = "ok \xE2\x82";
  const std::string_view fixed = CoerceToWellFormedUtf8(bad, &scratch, '?');
  EXPECT_EQ(fixed.data(), scratch.data());
  EXPECT_EQ(fixed, "ok ??");
}

TEST_P(CoerceTest, ValidForInterchange) {
  EXPECT_EQ(CoerceToValidForInterchange(std::string_view("a\xC2\x80" "b"), '?'), "a??b");
  EXPECT_EQ(CoerceToValidForInterchange(std::string_view("\x01\xEF\xBF\xBF\xC3\xA9"), ' '),
            "    \xC3\xA9");
  std::string s = "tab\tnul" + std::string(1, '\0');
  CoerceToValidForInterchange(&s, '0');
  EXPECT_EQ(s, "tab\tnul0");
  char buf[4];
  EXPECT_EQ(CoerceToValidForInterchange("\x7F" "ab", 3, '-', buf, 4), 3);
  EXPECT_EQ(std::string(buf, 3), "-ab");
}

TEST(CoerceDeathTest, PreconditionsAreFatal) {
  char buf[4];
  EXPECT_DEATH(CoerceToWellFormedUtf8("abc", 3, '?', buf, 2),
               "unilib\\.cc.*Check failed: dst_bytes >= src_bytes \\(2 vs\\. 3\\)");
  EXPECT_DEATH(CoerceToWellFormedUtf8("a\xFF" "b", 3, 0x1F, buf, 4),
               "unilib\\.cc.*Check failed: replace_char >= 0x20 && replace_char <= 0x7E");
  EXPECT_DEATH(CoerceToValidForInterchange("abc", 3, '?', buf, 2),
               "Check failed: dst_bytes >= src_bytes \\(2 vs\\. 3\\)");
  EXPECT_DEATH(CoerceToValidForInterchange("abc", 3, '\x80', buf, 4),
               "Check failed: replace_char >= 0x20 && replace_char <= 0x7E");
  EXPECT_DEATH(CoerceToWellFormedUtf8(std::string_view("a"), '\x7F'),
               "Check failed: replace_char >= 0x20");
}

TEST_P(ReplaceInvalidWithFFFDTest, MaximalSubparts) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"", ""},
      {"ok", "ok"},
      {"\xE1\x80\x41", kFFFD + "A"},
      {"\x80\x80", kFFFD + kFFFD},
      {"\xF0\x9F\x98", kFFFD},
      {"\xF0\x9F\x41", kFFFD + "A"},
      {"\xF0\x80\x80", kFFFD + kFFFD + kFFFD},  // 80 is no second byte after F0
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"\xC0\xAF", kFFFD + kFFFD},
      {"\xC2\x41", kFFFD + "A"},
      {"\xF4\x8F\xBF", kFFFD},
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"a\xF5" "b", "a" + kFFFD + "b"},
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC" + kFFFD},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ReplaceInvalidWithFFFD(std::string_view(c.in)), c.out) << Printable(c.in);
    std::string s = c.in;
    ReplaceInvalidWithFFFD(&s);
    EXPECT_EQ(s, c.out);
  }
}

TEST(BoundaryTest, TruncateTrimAndFirstChar) {
  EXPECT_EQ(TruncateToCharBoundary("a\xE2\x82", 3), 1);
  EXPECT_EQ(TruncateToCharBoundary("a\xE2\x82\xAC", 4), 4);
  EXPECT_EQ(TruncateToCharBoundary("a\xE2\x82\xAC", 0), 0);
  EXPECT_EQ(TruncateToCharBoundary("a\xE2\x82\xAC", -4), 0);
  EXPECT_EQ(TruncateToCharBoundary("ab", 2), 2);
  EXPECT_EQ(TruncateToCharBoundary("\x80\x80", 2), 0);
  EXPECT_EQ(TruncateToCharBoundary("a\xE2", 2), 1);

  const struct {
    std::string in;
    std::string out;
  } kTrims[] = {
      {"\x82\xAC" "a\xE2\x82", "a"},
      {"\x80\x80", ""},
      {"ab", "ab"},
      {"", ""},
      {"\x82" "a", "a"},
      {"a\xC3\xA9", "a\xC3\xA9"},
      {"a\xC3\xA9\xA9", "a\xC3\xA9"},  // a stray continuation byte at the end
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& t : kTrims) {
    std::string_view view = t.in;
    TrimToWholeChars(&view);
    EXPECT_EQ(view, t.out) << Printable(t.in);
  }

  EXPECT_TRUE(SameFirstChar("\xC3\xA9x", "\xC3\xA9y"));
  EXPECT_FALSE(SameFirstChar("\xC3\xA9x", "\xC3\xA8x"));
  EXPECT_TRUE(SameFirstChar("ab", "ac"));
  EXPECT_FALSE(SameFirstChar("", "a"));
  EXPECT_FALSE(SameFirstChar("\xE2\x82\xAC", "\xE2\x82"));
}

// ---- Against other implementations ----

bool IcuConverterAccepts(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open("UTF-8", &status);
  EXPECT_TRUE(U_SUCCESS(status));
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  std::vector<UChar> out(s.size() * 2 + 4);
  ucnv_toUChars(conv, out.data(), static_cast<int32_t>(out.size()), s.data(),
                static_cast<int32_t>(s.size()), &status);
  ucnv_close(conv);
  return U_SUCCESS(status);
}

std::string IcuReplaceInvalid(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> utf16(s.size() + 4);
  int32_t length = 0;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::string out(s.size() * 3 + 4, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, utf16.data(), length,
              &status);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(out_length);
  return out;
}

// Random and adversarial byte strings: mostly pieces of (nearly) valid
// UTF-8 with the edges of every lead byte's rule, some random bytes.
std::vector<std::string> Samples() {
  std::mt19937 rng(2024);
  const char* kPieces[] = {
      "a", "0123456789abcdef", "\xC2\x80", "\xDF\xBF", "\xC1\xBF", "\xE0\xA0\x80", "\xE0\x9F\xBF",
      "\xED\x9F\xBF", "\xED\xA0\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF0\x8F\xBF\xBF",
      "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80", "\xFF", "\x80", "\xBF", "\xE2\x82",
      "\xF0\x9F\x98", "\xC3", "\xE1\x80\x41"};
  std::vector<std::string> samples;
  for (int round = 0; round < 30000; ++round) {
    std::string s;
    const int pieces = rng() % 10;
    for (int k = 0; k < pieces; ++k) {
      if (rng() % 4 == 0) {
        s += static_cast<char>(rng());
      } else {
        s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
      }
    }
    samples.push_back(s);
  }
  for (int round = 0; round < 5000; ++round) {
    std::string s(rng() % 40, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    samples.push_back(s);
  }
  return samples;
}

TEST_P(DifferentialTest, WellFormedAgainstProtobufAndIcu) {
  for (const std::string& s : Samples()) {
    const bool ours = IsWellFormedUtf8(s);
    ASSERT_EQ(ours, google::protobuf::internal::IsStructurallyValidUTF8(
                        s.data(), static_cast<int>(s.size())))
        << Printable(s);
    ASSERT_EQ(ours, IcuConverterAccepts(s)) << Printable(s);
    const size_t span = WellFormedUtf8Length(s);
    ASSERT_TRUE(IsWellFormedUtf8(s.substr(0, span)));
    if (span < s.size()) {
      // No longer prefix is well-formed.
      for (size_t more = 1; more <= 4 && span + more <= s.size(); ++more) {
        ASSERT_FALSE(IsWellFormedUtf8(s.substr(0, span + more))) << Printable(s);
      }
    }
    const std::string coerced = CoerceToWellFormedUtf8(s, '?');
    ASSERT_EQ(coerced.size(), s.size());
    ASSERT_TRUE(IsWellFormedUtf8(coerced)) << Printable(s);
    const std::string interchange = CoerceToValidForInterchange(s, '?');
    ASSERT_TRUE(IsValidForInterchange(interchange)) << Printable(s);
  }
}

TEST_P(DifferentialTest, ReplaceInvalidWithFFFDAgainstIcu) {
  for (const std::string& s : Samples()) {
    const std::string ours = ReplaceInvalidWithFFFD(std::string_view(s));
    ASSERT_EQ(ours, IcuReplaceInvalid(s)) << Printable(s);
    ASSERT_TRUE(IsWellFormedUtf8(ours));
  }
}

// ---- The nibble tables of the vector paths ----

namespace tables = utf8_vector_tables;

// A rule or mark of unilib_internal.h: its bit, and the pairs (byte
// before, byte) its comment lists.
struct PairRule {
  uint8_t bit;
  bool (*covers)(int before, int byte);
};

bool IsContinuation(int b) { return b >= 0x80 && b <= 0xBF; }

const PairRule kRules[] = {
    {tables::kTooShort, [](int p, int b) { return p >= 0xC0 && !IsContinuation(b); }},
    {tables::kTooLong, [](int p, int b) { return p < 0x80 && IsContinuation(b); }},
    {tables::kOverlong3, [](int p, int b) { return p == 0xE0 && b >= 0x80 && b <= 0x9F; }},
    {tables::kTooLarge, [](int p, int b) { return p >= 0xF4 && b >= 0x90 && b <= 0xBF; }},
    {tables::kSurrogate, [](int p, int b) { return p == 0xED && b >= 0xA0 && b <= 0xBF; }},
    {tables::kOverlong2, [](int p, int b) { return (p == 0xC0 || p == 0xC1) && IsContinuation(b); }},
    {tables::kTooLarge1000, [](int p, int b) { return p >= 0xF5 && b >= 0x80 && b <= 0x8F; }},
    {tables::kOverlong4, [](int p, int b) { return p == 0xF0 && b >= 0x80 && b <= 0x8F; }},
    {tables::kTwoConts, [](int p, int b) { return IsContinuation(p) && IsContinuation(b); }},
};

const PairRule kMarks[] = {
    {tables::kMarkC1, [](int p, int b) { return p == 0xC2 && b >= 0x80 && b <= 0x9F; }},
    {tables::kMarkFdd0, [](int p, int b) { return p == 0xB7 && b >= 0x90 && b <= 0xAF; }},
    {tables::kMarkNonchar, [](int p, int b) { return p == 0xBF && (b == 0xBE || b == 0xBF); }},
    {tables::kMarkControl0,
     [](int, int b) { return b <= 0x08 || b == 0x0B || b == 0x0E || b == 0x0F; }},
    {tables::kMarkControl1, [](int, int b) { return b >= 0x10 && b <= 0x1F; }},
    {tables::kMarkDelete, [](int, int b) { return b == 0x7F; }},
};

// The bits of `rules` that the pair (p, b) breaks.
template <size_t N>
int Covering(const PairRule (&rules)[N], int p, int b) {
  int bits = 0;
  for (const PairRule& rule : rules) bits |= rule.covers(p, b) ? rule.bit : 0;
  return bits;
}

// A table by one nibble (`nibble` of the pair), rebuilt: entry k holds the
// bits of the rules that some pair with k there breaks.
template <size_t N>
std::vector<int> Rebuilt(const PairRule (&rules)[N], int (*nibble)(int p, int b)) {
  std::vector<int> table(16, 0);
  for (int p = 0; p < 256; ++p) {
    for (int b = 0; b < 256; ++b) table[nibble(p, b)] |= Covering(rules, p, b);
  }
  return table;
}

std::vector<int> Table(const uint8_t (&table)[16]) { return std::vector<int>(table, table + 16); }

// Each table is what its rules make it, and for every pair the entries
// ANDed are exactly the rules the pair breaks (so that rules sharing a
// bit, and rules taken apart by nibbles, never make up a pair they do not
// list).
TEST(VectorTablesTest, RebuiltFromTheirRules) {
  const auto prev_high = [](int p, int) { return p >> 4; };
  const auto prev_low = [](int p, int) { return p & 15; };
  const auto high = [](int, int b) { return b >> 4; };
  const auto low = [](int, int b) { return b & 15; };
  EXPECT_EQ(Table(tables::kRulesByPrevHigh), Rebuilt(kRules, prev_high));
  EXPECT_EQ(Table(tables::kRulesByPrevLow), Rebuilt(kRules, prev_low));
  EXPECT_EQ(Table(tables::kRulesByHigh), Rebuilt(kRules, high));
  EXPECT_EQ(Table(tables::kMarksByPrevHigh), Rebuilt(kMarks, prev_high));
  EXPECT_EQ(Table(tables::kMarksByPrevLow), Rebuilt(kMarks, prev_low));
  EXPECT_EQ(Table(tables::kMarksByHigh), Rebuilt(kMarks, high));
  EXPECT_EQ(Table(tables::kMarksByLow), Rebuilt(kMarks, low));
  for (int p = 0; p < 256; ++p) {
    for (int b = 0; b < 256; ++b) {
      const int rules = tables::kRulesByPrevHigh[p >> 4] & tables::kRulesByPrevLow[p & 15] &
                        tables::kRulesByHigh[b >> 4];
      ASSERT_EQ(rules, Covering(kRules, p, b)) << std::hex << p << " " << b;
      const int marks = tables::kMarksByPrevHigh[p >> 4] & tables::kMarksByPrevLow[p & 15] &
                        tables::kMarksByHigh[b >> 4] & tables::kMarksByLow[b & 15];
      ASSERT_EQ(marks, Covering(kMarks, p, b)) << std::hex << p << " " << b;
    }
  }
}

// ---- The vector paths against the byte walk ----

// Both spans of `text` on `path`, and those of unilib.h (on the path the
// test chose), equal the byte walk's (the state table's for interchange).
::testing::AssertionResult SameSpans(Utf8Path path, std::string_view text) {
  const size_t want = WellFormedUtf8LengthOn(Utf8Path::kScalar, text);
  const size_t got = WellFormedUtf8LengthOn(path, text);
  if (got != want || WellFormedUtf8Length(text) != want) {
    return ::testing::AssertionFailure() << "well-formed span " << got << " (unilib.h: "
                                         << WellFormedUtf8Length(text) << "), the byte walk's "
                                         << want << ", of " << utf8_testing::Hex(text);
  }
  const size_t want_interchange = ValidForInterchangeLengthOn(Utf8Path::kScalar, text);
  const size_t got_interchange = ValidForInterchangeLengthOn(path, text);
  if (got_interchange != want_interchange || ValidForInterchangeLength(text) != want_interchange) {
    return ::testing::AssertionFailure()
           << "interchange span " << got_interchange << " (unilib.h: "
           << ValidForInterchangeLength(text) << "), the state table's " << want_interchange
           << ", of " << utf8_testing::Hex(text);
  }
  return ::testing::AssertionSuccess();
}

// The checks of unilib.h take the vector path under test too.
class VectorPathTest : public OnEachPath {};

INSTANTIATE_TEST_SUITE_P(Paths, VectorPathTest,
                         ::testing::Values(Utf8Path::kSsse3, Utf8Path::kAvx2),
                         [](const ::testing::TestParamInfo<Utf8Path>& info) {
                           return PathName(info.param);
                         });

// `length` bytes of well-formed text, valid for interchange: ASCII, or
// two-, three- and four-byte characters by turns (one ASCII letter where
// no character fits).
std::string Filler(bool ascii, size_t length) {
  if (ascii) return std::string(length, 'a');
  static const char* const kChars[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  static const char* const kLast[] = {"", "a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::string out;
  for (size_t k = 0; length - out.size() > 4; ++k) out += kChars[k % 3];
  return out + kLast[length - out.size()];
}

// Every entry point of the three checks and their spans on `text` gives
// the byte walk's answer (the state table's for interchange).
::testing::AssertionResult AsTheByteWalk(std::string_view text) {
  const size_t well_formed = WellFormedUtf8LengthOn(Utf8Path::kScalar, text);
  const size_t interchange = ValidForInterchangeLengthOn(Utf8Path::kScalar, text);
  const int n = static_cast<int>(text.size());
  const bool same =
      WellFormedUtf8Length(text) == well_formed &&
      WellFormedUtf8Length(text.data(), n) == static_cast<int>(well_formed) &&
      IsWellFormedUtf8(text) == (well_formed == text.size()) &&
      IsWellFormedUtf8(text.data(), n) == (well_formed == text.size()) &&
      ValidForInterchangeLength(text) == interchange &&
      ValidForInterchangeLength(text.data(), n) == static_cast<int>(interchange) &&
      IsValidForInterchange(text) == (interchange == text.size()) &&
      IsValidForInterchange(text.data(), n) == (interchange == text.size());
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "spans " << WellFormedUtf8Length(text) << " and " << ValidForInterchangeLength(text)
         << ", the byte walk's " << well_formed << " and " << interchange << ", of "
         << utf8_testing::Hex(text);
}

// Every 1- and 2-byte string, and the 3- and 4-byte strings over the bytes
// at the edges of the rules (of well-formed text and of interchange), at
// every offset where a byte after them looks back across a 16-, 32- or
// 64-byte edge (the 4-byte ones where they cross it), within ASCII and
// non-ASCII text of two 64-byte steps and a rest; each text also cut right
// after the string.
TEST_P(VectorPathTest, ShortStringsAcrossBlockEdges) {
  const Utf8Path path = GetParam();
  std::vector<size_t> offsets = {0, 1};
  std::vector<size_t> across;
  for (size_t edge : {16, 32, 64}) {
    for (size_t at = edge - 3; at <= edge; ++at) offsets.push_back(at);
    for (size_t at = edge - 3; at < edge; ++at) across.push_back(at);
  }
  constexpr size_t kLength = 136;
  std::vector<std::string> fillers[2];
  for (size_t length = 0; length <= kLength; ++length) {
    fillers[0].push_back(Filler(true, length));
    fillers[1].push_back(Filler(false, length));
  }
  std::string text;
  auto check = [&](const std::string& bytes, const std::vector<size_t>& at_offsets) {
    for (const std::vector<std::string>& filler : fillers) {
      for (const size_t at : at_offsets) {
        text.assign(filler[at]).append(bytes).append(filler[kLength - at - bytes.size()]);
        for (const size_t end : {at + bytes.size(), text.size()}) {
          ::testing::AssertionResult same = SameSpans(path, std::string_view(text.data(), end));
          if (!same) return same << " (at " << at << ")";
        }
      }
    }
    return ::testing::AssertionSuccess();
  };
  for (int a = 0; a < 256; ++a) {
    ASSERT_TRUE(check(std::string(1, static_cast<char>(a)), offsets));
    for (int b = 0; b < 256; ++b) {
      ASSERT_TRUE(check({static_cast<char>(a), static_cast<char>(b)}, offsets));
    }
  }
  const uint8_t kEdgeBytes[] = {0x00, 0x0B, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xAF, 0xB7, 0xBE,
                                0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5};
  for (const uint8_t a : kEdgeBytes) {
    for (const uint8_t b : kEdgeBytes) {
      for (const uint8_t c : kEdgeBytes) {
        ASSERT_TRUE(
            check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)}, offsets));
      }
    }
  }
  const uint8_t kFourByteEdges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xB7,
                                    0xBE, 0xBF, 0xC2, 0xE0, 0xED, 0xEF, 0xF0, 0xF4};
  for (const uint8_t a : kFourByteEdges) {
    for (const uint8_t b : kFourByteEdges) {
      for (const uint8_t c : kFourByteEdges) {
        for (const uint8_t d : kFourByteEdges) {
          ASSERT_TRUE(check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                             static_cast<char>(d)},
                            across));
        }
      }
    }
  }
}

// Texts of every length up to 200 bytes, whole and with one place changed
// (to a byte that breaks a rule, a control, or a character not valid for
// interchange): the 64-byte steps, the blocks after them, the last block
// read back from the end, a character cut off by the end and the byte walk
// taking over before the first bad byte.
TEST_P(VectorPathTest, EveryLengthWithOneBadPlace) {
  const Utf8Path path = GetParam();
  const std::string kBad[] = {"\xFF", "\x80", std::string(1, '\0'), "\x7F", "\xC2\x85",
                              "\xEF\xB7\x90", "\xEF\xBF\xBE", "\xF0\x9F\xBF\xBF", "\xF4\x90",
                              "\xE2\x82", "\xF0\x9F\x98", "\xF0"};
  for (const bool ascii : {true, false}) {
    for (size_t length = 0; length <= 200; ++length) {
      const std::string text = Filler(ascii, length);
      ASSERT_TRUE(SameSpans(path, text));
      for (size_t at = 0; at < length; ++at) {
        for (const std::string& bad : kBad) {
          std::string changed = text;
          const size_t n = std::min(bad.size(), length - at);
          changed.replace(at, n, bad, 0, n);
          ASSERT_TRUE(SameSpans(path, changed));
        }
      }
    }
  }
}

// Texts of every length up to 300 bytes, ASCII first (none of it to all of
// it) and other characters after, whole and with one place changed: around
// the end of the ASCII and 8, 16 and 32 bytes after it; around the edges of
// the ASCII test's first and last 8 bytes, of its 16- and 64-byte steps
// from the start and of its last block read back from the end; and at the
// end.
TEST_P(ShortTextTest, EveryLengthAgainstTheByteWalk) {
  const std::string kBad[] = {"\xFF", "\x80",     std::string(1, '\0'), "\x0B",         "\x1F",
                              "\x7F", "\t",       "\x0C",               "\xC2\x85",     "\xEF\xBF\xBE",
                              "\xE2\x82", "\xF0\x9F\x98"};
  std::string text;
  std::string changed;
  for (size_t length = 0; length <= 300; ++length) {
    for (size_t ascii : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 240, 256, 300}) {
      if (ascii > length) break;
      text = std::string(ascii, 'a') + Filler(false, length - ascii);
      ASSERT_TRUE(AsTheByteWalk(text)) << "(" << ascii << " ASCII)";
      // Where one way of checking hands over to the next, and where a
      // character cut off by the end begins.
      for (size_t at : {ascii - 1, ascii, ascii + 1, ascii + 7, ascii + 8, ascii + 9, ascii + 15,
                        ascii + 16, ascii + 17, ascii + 31, ascii + 32, ascii + 33, size_t{7},
                        size_t{8}, size_t{15}, size_t{16}, size_t{31}, size_t{32}, size_t{63},
                        size_t{64}, length - 17, length - 16, length - 9, length - 8, length - 3,
                        length - 2, length - 1}) {
        if (at >= length) continue;
        for (const std::string& bad : kBad) {
          changed = text;
          changed.replace(at, std::min(bad.size(), length - at), bad, 0, length - at);
          ASSERT_TRUE(AsTheByteWalk(changed)) << "(" << ascii << " ASCII, changed at " << at << ")";
        }
      }
    }
  }
}

// Every byte at every place of texts of the lengths where the checks
// change how they take a text (the byte walk or the state table; the ASCII
// tests by words, by blocks, 64 bytes at a time; the path), ASCII and other
// characters, cut right after that byte too.
TEST_P(ShortTextTest, EveryByteAtTheLengthsWhereTheWayChanges) {
  std::vector<size_t> lengths;
  for (size_t length = 1; length <= 17; ++length) lengths.push_back(length);
  for (size_t length : {31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257}) {
    lengths.push_back(length);
  }
  std::string changed;
  for (const bool ascii : {true, false}) {
    for (const size_t length : lengths) {
      const std::string text = Filler(ascii, length);
      for (size_t at = 0; at < length; ++at) {
        for (int b = 0; b < 256; ++b) {
          changed = text;
          changed[at] = static_cast<char>(b);
          ASSERT_TRUE(AsTheByteWalk(changed)) << "(changed at " << at << ")";
          ASSERT_TRUE(AsTheByteWalk(std::string_view(changed).substr(0, at + 1)));
        }
      }
    }
  }
}

// Random texts of up to 600 bytes, mostly long runs of characters with a
// few bad ones, and the suite's random and adversarial samples. Among the
// pieces are valid characters that the interchange path hands to the
// state table (U+4FFF ends in BF BF) and ones beside what it refuses
// (U+FDCF, U+FDF0, U+2DE0).
TEST_P(VectorPathTest, RandomAndAdversarialTexts) {
  const Utf8Path path = GetParam();
  for (const std::string& s : Samples()) ASSERT_TRUE(SameSpans(path, s));
  std::mt19937 rng(31);
  const char* const kGood[] = {"a", "0123456789abcdef", "\t\n\r ", "\xC3\xA9", "\xE2\x82\xAC",
                               "\xF0\x9F\x98\x80", "\xE4\xBF\xBF", "\xEF\xB7\x8F",
                               "\xEF\xB7\xB0", "\xE2\xB7\xA0", "\xF4\x8F\xBF\xBD",
                               "\xED\x9F\xBF", "\xEE\x80\x80", "\xC2\xA0"};
  const char* const kBadPieces[] = {"\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xED\xA0\x80",
                                    "\xC0\xAF", "\xF4\x90\x80\x80", "\x01", "\xC2\x9F",
                                    "\xEF\xB7\xAF", "\xEF\xBF\xBF", "\xF3\xBF\xBF\xBE"};
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const size_t length = rng() % 600;
    const int bad_one_in = 1 + static_cast<int>(rng() % 400);
    while (s.size() < length) {
      if (static_cast<int>(rng() % bad_one_in) == 0) {
        s += kBadPieces[rng() % (sizeof kBadPieces / sizeof kBadPieces[0])];
      } else {
        s += kGood[rng() % (sizeof kGood / sizeof kGood[0])];
      }
    }
    ASSERT_TRUE(SameSpans(path, s));
  }
}

// The coercions replace exactly the bytes at which the byte walk (the
// state table for interchange) stops, in random texts and in runs of bad
// bytes with characters across the ends of the short stretches after them.
TEST_P(CoerceTest, ReplacesWhereTheByteWalkStops) {
  auto reference = [](std::string s, bool interchange) {
    for (size_t i = 0; i < s.size(); ++i) {
      const std::string_view rest = std::string_view(s).substr(i);
      i += interchange ? ValidForInterchangeLengthOn(Utf8Path::kScalar, rest)
                       : WellFormedUtf8LengthOn(Utf8Path::kScalar, rest);
      if (i < s.size()) s[i] = '?';
    }
    return s;
  };
  std::vector<std::string> texts = Samples();
  // Short texts of every length to a little past where the spans stop
  // handing them to the byte walk or the state table, with something one
  // of the two refuses at the end and at the start.
  const std::string kRefused[] = {"\xFF", "\x01", "\xEF\xBF\xBE", "\xF0\x9F\x98"};
  for (size_t length = 1; length <= 17; ++length) {
    for (const bool ascii : {true, false}) {
      const std::string text = Filler(ascii, length);
      for (const std::string& bad : kRefused) {
        if (bad.size() > length) continue;
        texts.push_back(text.substr(0, length - bad.size()) + bad);
        texts.push_back(bad + text.substr(bad.size()));
      }
    }
  }
  for (size_t gap = 0; gap < 24; ++gap) {
    for (const char* c : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBE"}) {
      std::string t;
      for (int k = 0; k < 6; ++k) t += "\xFF" + std::string(gap, 'a') + c + "\x80\x80";
      texts.push_back(t);
    }
  }
  for (const std::string& s : texts) {
    ASSERT_EQ(CoerceToWellFormedUtf8(s, '?'), reference(s, false)) << Printable(s);
    ASSERT_EQ(CoerceToValidForInterchange(s, '?'), reference(s, true)) << Printable(s);
  }
}

// Texts right before and right after an unreadable page: no path reads a
// byte outside the text, at any length and wherever it stops.
TEST_P(VectorPathTest, ReadsOnlyTheText) {
  const Utf8Path path = GetParam();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mem = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* const first = static_cast<char*>(mem) + page;
  char* const end = first + page;
  ASSERT_EQ(mprotect(mem, page, PROT_NONE), 0);
  ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
  for (const bool ascii : {true, false}) {
    for (size_t length = 0; length <= 200; ++length) {
      std::string text = Filler(ascii, length);
      for (int variant = 0; variant < 3; ++variant) {
        // Whole, cut off inside a character at the end, bad at the start.
        if (variant == 1 && length > 0) text.back() = '\xF0';
        if (variant == 2 && length > 0) text.front() = '\x80';
        std::memcpy(end - length, text.data(), length);
        ASSERT_TRUE(SameSpans(path, std::string_view(end - length, length)));
        std::memcpy(first, text.data(), length);
        ASSERT_TRUE(SameSpans(path, std::string_view(first, length)));
      }
    }
  }
  munmap(mem, 3 * page);
}

// Texts of 2^31 bytes and more are never cut to 32 bits: the view forms
// walk all of them, on every path. Anonymous memory reads as zeros without
// being backed, so only the page holding the bad byte costs memory.
TEST(LongTextTest, ViewsLongerThan31Bits) {
  const size_t size = (size_t{1} << 31) + 4096 * 4;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* text = static_cast<char*>(mem);
  const std::string_view all(text, size);
  EXPECT_TRUE(IsWellFormedUtf8(all));
  EXPECT_EQ(WellFormedUtf8Length(all), size);
  const size_t bad = (size_t{1} << 31) + 5000;
  text[bad] = '\xC3';
  EXPECT_FALSE(IsWellFormedUtf8(all));
  EXPECT_EQ(WellFormedUtf8Length(all), bad);
  for (const Utf8Path path : {Utf8Path::kScalar, Utf8Path::kSsse3, Utf8Path::kAvx2}) {
    if (Utf8PathAvailable(path)) {
      EXPECT_EQ(WellFormedUtf8LengthOn(path, all), bad) << PathName(path);
    }
  }
  EXPECT_EQ(AsciiValidForInterchangeLength(all), 0u);  // NUL is not allowed
  munmap(mem, size);
}

// The interchange scan works in pieces of 2^30 bytes; a character cut by a
// piece's end is scanned again with the next piece. This writes 1 GiB, so
// it runs only with CORVA_UTF8_LARGE_TESTS set.
TEST(LongTextTest, InterchangeScanAcrossPieces) {
  if (std::getenv("CORVA_UTF8_LARGE_TESTS") == nullptr) GTEST_SKIP() << "CORVA_UTF8_LARGE_TESTS unset";
  const size_t size = (size_t{1} << 30) + 64;
  std::string text(size, 'a');
  text.replace((size_t{1} << 30) - 1, 3, "\xE2\x82\xAC");
  EXPECT_TRUE(IsValidForInterchange(text));
  EXPECT_EQ(ValidForInterchangeLength(text), size);
  text[size - 2] = '\x7F';
  EXPECT_EQ(ValidForInterchangeLength(text), size - 2);
  std::string coerced = CoerceToValidForInterchange(text, ' ');
  EXPECT_EQ(coerced[size - 2], ' ');
  EXPECT_TRUE(IsValidForInterchange(coerced));
}

}  // namespace
