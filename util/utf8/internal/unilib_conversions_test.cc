// The case, width and escape conversions: their edge cases, the buffer
// forms at every output size, the string forms' growth, invalid input,
// offset maps, the ASCII path, and ICU's case mapping as a second opinion.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "unicode/ucasemap.h"
#include "unicode/uchar.h"
#include "util/utf8/internal/offsetmap.h"
#include "util/utf8/internal/rune.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/unilib_internal.h"
#include "util/utf8/internal/utf8_testing.h"
#include "util/utf8/internal/utf8statetable.h"
#include "util/utf8/internal/utf8tables.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using utf8_testing::Hex;
using utf8_testing::Utf8;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

using BufferForm = std::function<void(const char*, int, char*, int, int*, int*)>;
using StringForm = std::function<std::string(std::string_view)>;

struct Conversion {
  const char* name;
  BufferForm buffer;  // empty for ToTitle
  StringForm string;
  bool needs_room_for_input;  // the buffer form does nothing below the input's length
  bool merges_kana;           // not character by character
};

const std::vector<Conversion>& Conversions() {
  static const auto* all = new std::vector<Conversion>{
      {"ToCaseFolded",
       [](const char* s, int n, char* d, int c, int* a, int* b) { ToCaseFolded(s, n, d, c, a, b); },
       [](std::string_view s) { return ToCaseFolded(s); }, true, false},
      {"ToLower",
       [](const char* s, int n, char* d, int c, int* a, int* b) { ToLower(s, n, d, c, a, b); },
       [](std::string_view s) { return ToLower(s); }, true, false},
      {"ToLowerFoldingWidth",
       [](const char* s, int n, char* d, int c, int* a, int* b) {
         ToLowerFoldingWidth(s, n, false, d, c, a, b);
       },
       [](std::string_view s) { return ToLowerFoldingWidth(s, false); }, true, false},
      {"ToLowerFoldingWidth+kana",
       [](const char* s, int n, char* d, int c, int* a, int* b) {
         ToLowerFoldingWidth(s, n, true, d, c, a, b);
       },
       [](std::string_view s) { return ToLowerFoldingWidth(s, true); }, true, true},
      {"ToUpper",
       [](const char* s, int n, char* d, int c, int* a, int* b) { ToUpper(s, n, d, c, a, b); },
       [](std::string_view s) { return ToUpper(s); }, true, false},
      {"ToTitle", nullptr, [](std::string_view s) { return ToTitle(s); }, true, false},
      {"FullWidthToAscii",
       [](const char* s, int n, char* d, int c, int* a, int* b) {
         FullWidthToAscii(s, n, true, d, c, a, b);
       },
       [](std::string_view s) { return FullWidthToAscii(s, true); }, true, false},
      {"FullWidthToAscii+markup",
       [](const char* s, int n, char* d, int c, int* a, int* b) {
         FullWidthToAscii(s, n, false, d, c, a, b);
       },
       [](std::string_view s) { return FullWidthToAscii(s, false); }, true, false},
      {"FullWidthAlnumToAscii",
       [](const char* s, int n, char* d, int c, int* a, int* b) {
         FullWidthAlnumToAscii(s, n, d, c, a, b);
       },
       [](std::string_view s) { return FullWidthAlnumToAscii(s); }, true, false},
      {"KatakanaToHalfWidth",
       [](const char* s, int n, char* d, int c, int* a, int* b) {
         KatakanaToHalfWidth(s, n, d, c, a, b);
       },
       [](std::string_view s) { return KatakanaToHalfWidth(s); }, true, false},
      {"EscapeUnicode",
       [](const char* s, int n, char* d, int c, int* a, int* b) { EscapeUnicode(s, n, d, c, a, b); },
       [](std::string_view s) { return EscapeUnicode(s); }, false, false},
  };
  return *all;
}

const Conversion& Named(const std::string& name) {
  for (const Conversion& c : Conversions()) {
    if (name == c.name) return c;
  }
  ADD_FAILURE() << name;
  return Conversions()[0];
}

struct Result {
  int consumed;
  int filled;
  std::string out;
};

Result Buffer(const Conversion& c, std::string_view in, int capacity) {
  std::string out(capacity + 8, '\x55');
  Result r{-1, -1, ""};
  c.buffer(in.data(), static_cast<int>(in.size()), &out[4], capacity, &r.consumed, &r.filled);
  EXPECT_EQ(out.substr(0, 4), "\x55\x55\x55\x55") << c.name << " wrote before its output";
  EXPECT_EQ(out.substr(4 + capacity), "\x55\x55\x55\x55") << c.name << " wrote past its output";
  r.out = out.substr(4, std::max(r.filled, 0));
  return r;
}

// Texts with something for every conversion: ASCII runs, Latin, Greek,
// letters that grow or shrink, full-width forms, half-width and full-width
// katakana with marks, markup characters, emoji, controls.
const std::vector<std::string>& SampleTexts() {
  static const auto* texts = new std::vector<std::string>{
      "",
      "a",
      "Hello, World! 123",
      "\xC3\x89" "abcdEF",
      "\xC4\xB0stanbul \xC4\xB0\xC4\xB0",
      "Stra\xC3\x9F" "e \xCE\x90\xCE\xA3\xCF\x82 \xC7\x84\xC7\x86 \xC8\xBA\xC8\xBE",
      "\xEF\xBC\xA1\xEF\xBD\xB6\xEF\xBE\x9E\xEF\xBE\x8A\xEF\xBE\x9F\xEF\xBD\xB3\xEF\xBE\x9E",
      "\xEF\xBC\x86\xEF\xBC\x9C\xEF\xBD\x81\xEF\xBC\x9E \xEF\xBC\x82x\xEF\xBC\x87\xE3\x80\x80"
      "\xEF\xBF\xA0\xEF\xBF\xA6\xEF\xBD\x9F",
      "\xE3\x82\xAC\xE3\x83\x91\xE3\x83\xB4\xE3\x80\x8C\xE3\x82\xAB\xE3\x80\x8D\xE3\x83\xB7"
      "\xE3\x82\x9B\xE3\x83\xBC\xE3\x83\xAE",
      "tab\there \"quoted\" 'single' back\\slash\r\n\x7F\x01",
      "\xF0\x9F\x98\x80 \xF0\x90\x90\x80\xF0\x90\x90\xA8 \xF0\x9E\xA4\x80",
      "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93 ABCDEFGH abcdefgh \xD0\x9F\xD1\x80\xD0\xB8",
  };
  return *texts;
}

// ---- The edge cases ----

TEST(ConversionsTest, EdgeCases) {
  const struct {
    const char* conversion;
    std::string in;
    std::string out;
  } kCases[] = {
      // The table converts U+00C9 and passes a, b, c; 253 at d; the ASCII
      // path converts dEF.
      {"ToCaseFolded", "\xC3\x89" "abcdEF", "\xC3\xA9" "abcdef"},
      {"ToLower", "\xC4\xB0", "i"},
      {"ToCaseFolded", "\xC4\xB0", "i\xCC\x87"},
      {"ToCaseFolded", "\xC3\x9F", "ss"},
      {"ToUpper", "\xC3\x9F", "\xC3\x9F"},
      {"ToUpper", "stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},
      {"ToTitle", "\xC7\x86", "\xC7\x85"},
      {"ToTitle", "\xC7\x84" "a", "\xC7\x85" "A"},
      {"ToLowerFoldingWidth+kana", "\xEF\xBC\xA1\xEF\xBD\xB6\xEF\xBE\x9E", "a\xE3\x82\xAC"},
      {"ToLowerFoldingWidth", "\xEF\xBC\xA1\xEF\xBD\xB6\xEF\xBE\x9E",
       "a\xEF\xBD\xB6\xEF\xBE\x9E"},
      {"FullWidthToAscii+markup", "\xEF\xBC\x9C", "&lt;"},
      {"FullWidthToAscii", "\xEF\xBC\x9C", "<"},
      {"FullWidthToAscii+markup", "\xEF\xBC\x86", "&amp;"},
      {"FullWidthAlnumToAscii", "\xEF\xBC\x86\xEF\xBC\xA1", "\xEF\xBC\x86" "A"},
      {"KatakanaToHalfWidth", "\xE3\x82\xAC", "\xEF\xBD\xB6\xEF\xBE\x9E"},
      {"EscapeUnicode", "\x09\x41\x7F\xC3\xA9\xF0\x9F\x98\x80",
       "\\tA\\u007F\\u00E9\\U0001F600"},
      {"EscapeUnicode", std::string("\0\n\r\"'\\", 6), "\\u0000\\n\\r\\\"\\'\\\\"},
      // Characters only the table's walk converts (a four-byte letter, a
      // kana letter and its mark): the walk passes a, b and c, returns 253
      // at d, and the ASCII path converts dEFG.
      {"ToLower", "\xF0\x90\x90\x80" "abcdEFG", "\xF0\x90\x90\xA8" "abcdefg"},
      {"ToCaseFolded", "\xF0\x90\x90\x80" "abcdEFG", "\xF0\x90\x90\xA8" "abcdefg"},
      {"ToLowerFoldingWidth+kana", "\xEF\xBD\xB6\xEF\xBE\x9E" "abcdEFG",
       "\xE3\x82\xAC" "abcdefg"},
  };
  for (const auto& c : kCases) {
    const Conversion& conversion = Named(c.conversion);
    EXPECT_EQ(conversion.string(c.in), c.out) << c.conversion << " " << Hex(c.in);
    if (conversion.buffer) {
      const Result r = Buffer(conversion, c.in, static_cast<int>(c.out.size() + c.in.size()));
      EXPECT_EQ(r.out, c.out) << c.conversion << " " << Hex(c.in);
      EXPECT_EQ(r.consumed, static_cast<int>(c.in.size()));
    }
  }
  // The voiced letter's mark is deleted, after the letter.
  OffsetMap map;
  EXPECT_EQ(ToLowerFoldingWidth("\xEF\xBC\xA1\xEF\xBD\xB6\xEF\xBE\x9E", true, &map),
            "a\xE3\x82\xAC");
  EXPECT_EQ(map.DebugString(), "{Offsetmap icu::Edits: =1 -2 =3 -3}");
  OffsetMap plain;
  EXPECT_EQ(ToLowerFoldingWidth("\xEF\xBC\xA1\xEF\xBD\xB6\xEF\xBE\x9E", false, &plain),
            "a\xEF\xBD\xB6\xEF\xBE\x9E");
  EXPECT_EQ(plain.DebugString(), "{Offsetmap icu::Edits: =1 -2 =6}");
  // The walk and the ASCII path after it record into the same map.
  OffsetMap walked;
  EXPECT_EQ(ToLowerFoldingWidth("\xEF\xBD\xB6\xEF\xBE\x9E" "abcdEFG" "\xC4\xB0", true, &walked),
            "\xE3\x82\xAC" "abcdefgi");
  EXPECT_EQ(walked.DebugString(), "{Offsetmap icu::Edits: =3 -3 =8 -1}");
}

TEST(ConversionsTest, InvalidInputIsLoggedOnceAndConvertedAsSpaces) {
  const std::string bad = "\xFF" "A";
  for (const Conversion& c : Conversions()) {
    CaptureStderr();
    const std::string out = c.string(bad);
    std::string log = GetCapturedStderr();
    EXPECT_EQ(out, c.string(" A")) << c.name;
    EXPECT_THAT(log, ::testing::HasSubstr("Invalid UTF-8: \\xff\\x41")) << c.name;
    EXPECT_EQ(log.find("Invalid UTF-8"), log.rfind("Invalid UTF-8")) << c.name << " " << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << " " << log;
    if (!c.buffer) continue;
    CaptureStderr();
    const Result r = Buffer(c, bad, 16);
    log = GetCapturedStderr();
    EXPECT_EQ(r.out, c.string(" A")) << c.name;
    EXPECT_EQ(r.consumed, 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << " " << log;
    EXPECT_THAT(log, ::testing::HasSubstr("Invalid UTF-8: \\xff\\x41")) << c.name;
  }
  // Longer inputs (a heap copy): the whole input is logged, the case-fold
  // buffer form's too, and every bad byte becomes a space.
  const std::string head(300, 'x');
  const std::string longer = "\xC3" + head + "\xE2\x82" "END";
  for (const Conversion& c : Conversions()) {
    CaptureStderr();
    std::string out = c.string(longer);
    const std::string log = GetCapturedStderr();
    EXPECT_THAT(log, ::testing::HasSubstr("Invalid UTF-8: " + absl::CHexEscape(longer) + "\n"))
        << c.name;
    EXPECT_EQ(out, c.string(" " + head + "  END")) << c.name;
    if (!c.buffer) continue;
    CaptureStderr();
    const Result r = Buffer(c, longer, static_cast<int>(longer.size()) * 8);
    EXPECT_THAT(GetCapturedStderr(),
                ::testing::HasSubstr("Invalid UTF-8: " + absl::CHexEscape(longer) + "\n"))
        << c.name;
    EXPECT_EQ(r.out, out) << c.name;
  }
  // A valid input logs nothing.
  CaptureStderr();
  ToCaseFolded("\xC3\x89" "abc");
  EXPECT_EQ(GetCapturedStderr(), "");
}

// Every conversion gives what one walk of its table gives (the tables are
// checked against the expected data in utf8conversiontables_test.cc), on
// every code point in a row, between ASCII letters and after three spaces
// (where the walk asks for the ASCII path).
TEST(ConversionsTest, ConversionsMatchTheirTablesOnEveryCodePoint) {
  const struct {
    const char* conversion;
    const Utf8StateTable* table;
    bool is_plain_text;
  } kCases[] = {
      {"ToCaseFolded", &kCaseFoldTable, true},
      {"ToLower", &kToLowerTable, true},
      {"ToLowerFoldingWidth", &kToLowerWidthTable, true},
      {"ToLowerFoldingWidth+kana", &kToLowerWidthKanaTable, true},
      {"ToUpper", &kToUpperTable, true},
      {"ToTitle", &kToTitleTable, true},
      {"FullWidthToAscii", &kFullWidthReplaceTable, true},
      {"FullWidthToAscii+markup", &kFullWidthReplaceTable, false},
      {"FullWidthAlnumToAscii", &kFullWidthAlnumReplaceTable, true},
      {"KatakanaToHalfWidth", &kKatakanaReplaceTable, true},
  };
  std::string row, between, spaced;
  for (Rune c = 0; c <= kRuneMax; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string one = Utf8(c);
    row += one;
    between += "A" + one + "z";
    spaced += "   " + one;
  }
  for (const auto& c : kCases) {
    for (const std::string* text : {&row, &between, &spaced}) {
      std::string walked(text->size() * 3, '\0');
      int consumed, filled, changed;
      ASSERT_EQ(GenericReplaceAll(*c.table, text->data(), static_cast<int>(text->size()),
                                  &walked[0], static_cast<int>(walked.size()), c.is_plain_text,
                                  &consumed, &filled, &changed, nullptr),
                kExitDone);
      walked.resize(filled);
      const std::string converted = Named(c.conversion).string(*text);
      if (converted == walked) continue;
      // The first code point that differs, for the message.
      size_t at = 0;
      while (at < converted.size() && converted[at] == walked[at]) ++at;
      ADD_FAILURE() << c.conversion << " differs from its table at output byte " << at << ": "
                    << Hex(converted.substr(at > 8 ? at - 8 : 0, 16)) << "vs "
                    << Hex(walked.substr(at > 8 ? at - 8 : 0, 16));
    }
  }
}

// ---- Buffer forms ----

// At every capacity the buffer form stops on a character boundary, and
// what it wrote is the string form of what it consumed.
TEST(ConversionsTest, BufferFormsStopOnCharacterBoundariesAtEveryCapacity) {
  for (const Conversion& c : Conversions()) {
    if (!c.buffer) continue;
    for (const std::string& in : SampleTexts()) {
      const std::string full = c.string(in);
      const int n = static_cast<int>(in.size());
      int last_consumed = 0;
      for (int capacity = 0; capacity <= static_cast<int>(full.size()) + n + 2; ++capacity) {
        SCOPED_TRACE(std::string(c.name) + " " + Hex(in) + " capacity " +
                     std::to_string(capacity));
        const Result r = Buffer(c, in, capacity);
        ASSERT_GE(r.consumed, 0);
        ASSERT_LE(r.consumed, n);
        ASSERT_LE(r.filled, capacity);
        if (c.needs_room_for_input && capacity < n) {
          EXPECT_EQ(r.consumed, 0);
          EXPECT_EQ(r.filled, 0);
          continue;
        }
        EXPECT_EQ(TruncateToCharBoundary(in.data(), r.consumed), r.consumed);
        EXPECT_EQ(r.out, c.string(in.substr(0, r.consumed)));
        EXPECT_GE(r.consumed, last_consumed);
        last_consumed = r.consumed;
        // Room for all the output and all the input is always enough.
        if (capacity >= static_cast<int>(full.size()) + (c.needs_room_for_input ? n : 0)) {
          EXPECT_EQ(r.consumed, n);
          EXPECT_EQ(r.out, full);
        }
      }
    }
  }
}

TEST(ConversionsTest, BufferFormsInPlace) {
  for (const Conversion& c : Conversions()) {
    if (!c.buffer || !c.needs_room_for_input) continue;
    for (const std::string& in : SampleTexts()) {
      std::string text = in;
      int consumed = -1, filled = -1;
      c.buffer(text.data(), static_cast<int>(text.size()), text.data(),
               static_cast<int>(text.size()) + 16, &consumed, &filled);
      // In place, the output never overtakes the input: a conversion that
      // grows the text stops before it would.
      EXPECT_LE(filled, static_cast<int>(in.size())) << c.name;
      EXPECT_EQ(text.substr(0, filled), c.string(in.substr(0, consumed))) << c.name << Hex(in);
      if (c.string(in).size() <= in.size() && std::string(c.name) != "ToCaseFolded") {
        EXPECT_EQ(consumed, static_cast<int>(in.size())) << c.name << " " << Hex(in);
      }
    }
  }
}

TEST(ConversionsTest, EscapeUnicodeBufferWritesWholeEscapes) {
  const std::string in = "a\xC3\xA9\xF0\x9F\x98\x80\n";
  const struct {
    int capacity;
    int consumed;
    const char* out;
  } kCases[] = {{0, 0, ""},
                {1, 1, "a"},
                {6, 1, "a"},
                {7, 3, "a\\u00E9"},
                {16, 3, "a\\u00E9"},
                {17, 7, "a\\u00E9\\U0001F600"},
                {18, 7, "a\\u00E9\\U0001F600"},
                {19, 8, "a\\u00E9\\U0001F600\\n"}};
  const Conversion& escape = Named("EscapeUnicode");
  for (const auto& c : kCases) {
    const Result r = Buffer(escape, in, c.capacity);
    EXPECT_EQ(r.consumed, c.consumed) << c.capacity;
    EXPECT_EQ(r.out, c.out) << c.capacity;
  }
  int consumed = -1, filled = -1;
  char out[4];
  EscapeUnicode("\xFF", 0, out, 4, &consumed, &filled);  // nothing, and no log
  EXPECT_EQ(consumed + filled, 0);
  EscapeUnicode("a", -3, out, 4, &consumed, &filled);
  EXPECT_EQ(consumed + filled, 0);
}

// ---- String forms ----

// Outside the kana merge every conversion works character by character,
// so a text converts to the concatenation of its characters' conversions,
// whatever the buffers and rounds the string form goes through.
TEST(ConversionsTest, StringFormsConvertCharacterByCharacter) {
  std::vector<std::string> alphabet = {"a", "Z", " ", "\t", "\xC3\x89", "\xC4\xB0", "\xCE\x90",
                                       "\xC3\x9F", "\xC8\xBA", "\xC7\x84", "\xEF\xBC\x86",
                                       "\xEF\xBC\xA1", "\xEF\xBD\xB6", "\xE3\x82\xAC",
                                       "\xE3\x83\xB4", "\xF0\x90\x90\x80", "\xE4\xB8\x80", "\""};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Lengths around the stack buffer's 256 bytes, and some far beyond.
    const int count = round < 150 ? static_cast<int>(rng() % 140) : 2000 + static_cast<int>(rng() % 3000);
    std::vector<std::string> chars;
    for (int i = 0; i < count; ++i) chars.push_back(alphabet[rng() % alphabet.size()]);
    std::string in;
    for (const auto& ch : chars) in += ch;
    for (const Conversion& c : Conversions()) {
      if (c.merges_kana) continue;
      std::string expected;
      for (const auto& ch : chars) expected += c.string(ch);
      ASSERT_EQ(c.string(in), expected) << c.name << " " << Hex(in);
      if (c.buffer) {
        const Result r = Buffer(c, in, static_cast<int>(expected.size() + in.size()));
        ASSERT_EQ(r.out, expected) << c.name;
      }
    }
  }
}

TEST(ConversionsTest, StringFormsGrowTheirBuffers) {
  const struct {
    const char* conversion;
    std::string one;
    std::string converted;
  } kCases[] = {
      // Three times as long: several rounds of a buffer half as large again.
      {"ToCaseFolded", "\xCE\x90", "\xCE\xB9\xCC\x88\xCC\x81"},
      {"ToCaseFolded", "\xC4\xB0", "i\xCC\x87"},
      {"ToLower", "\xC8\xBA", "\xE2\xB1\xA5"},
      {"ToUpper", "\xC9\x90", "\xE2\xB1\xAF"},
      {"ToTitle", "\xC9\x90", "\xE2\xB1\xAF"},
      {"ToLowerFoldingWidth", "\xC8\xBE", "\xE2\xB1\xA6"},
      {"FullWidthToAscii+markup", "\xEF\xBC\x82", "&quot;"},
      {"KatakanaToHalfWidth", "\xE3\x83\x91", "\xEF\xBE\x8A\xEF\xBE\x9F"},
  };
  for (const auto& c : kCases) {
    for (int n : {1, 50, 85, 86, 200, 5000}) {
      const std::string in = Repeat(c.one, n);
      EXPECT_EQ(Named(c.conversion).string(in), Repeat(c.converted, n))
          << c.conversion << " " << n;
      EXPECT_EQ(Named(c.conversion).string("ab" + in + "cd").size(),
                4 + Repeat(c.converted, n).size());
    }
  }
}

// ---- Offset maps ----

TEST(ConversionsTest, OffsetMapsDescribeTheLowercaseConversions) {
  const struct {
    std::string in;
    const char* edits;
  } kCases[] = {
      {"\xC4\xB0", "{Offsetmap icu::Edits: =1 -1}"},
      {"\xC8\xBA", "{Offsetmap icu::Edits: =2 +1}"},
      {"ABCDEFGH\xC4\xB0xyz", "{Offsetmap icu::Edits: =9 -1 =3}"},
      {"", "{Offsetmap icu::Edits:}"},
  };
  for (const auto& c : kCases) {
    OffsetMap map;
    std::string out(c.in.size() + 8, '\0');
    int consumed, filled;
    ToLower(c.in.data(), static_cast<int>(c.in.size()), &out[0], static_cast<int>(out.size()),
            &consumed, &filled, &map);
    EXPECT_EQ(map.DebugString(), c.edits) << Hex(c.in);
  }
  // Every output offset maps back inside the input, on its characters'
  // boundaries where the text is unchanged, and the lengths add up; also
  // across the string form's rounds of growing buffers.
  std::string in;
  for (int i = 0; i < 400; ++i) in += i % 3 ? "Ab\xC8\xBA" : "\xC4\xB0\xEF\xBC\xA1\xEF\xBD\xB6\xEF\xBE\x9E";
  for (bool kana : {false, true}) {
    OffsetMap map;
    const std::string out = ToLowerFoldingWidth(in, kana, &map);
    EXPECT_EQ(map.edits().lengthDelta(), static_cast<int32_t>(out.size()) - static_cast<int32_t>(in.size()));
    EXPECT_EQ(map.MapForward(static_cast<int>(in.size())), static_cast<int>(out.size()));
    for (int i = 0; i <= static_cast<int>(out.size()); ++i) {
      const int back = map.MapBack(i);
      ASSERT_GE(back, 0);
      ASSERT_LE(back, static_cast<int>(in.size()));
    }
  }
}

// The conversions record the same edits as one walk of their table.
TEST(ConversionsTest, OffsetMapsEqualTheWalks) {
  const std::vector<std::string> alphabet = {
      "a", "Z", " ", "\xC3\x89", "\xC4\xB0", "\xC8\xBA", "\xCE\x90", "\xD0\x9F", "\xEF\xBC\xA1",
      "\xEF\xBD\xB6", "\xEF\xBE\x9E", "\xEF\xBE\x9F", "\xE4\xB8\x80", "\xF0\x90\x90\x80",
      "\xE1\xBA\x9E", "ABCDEFGHIJ", "abcdefghij"};
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const int count = static_cast<int>(rng() % 30);
    for (int i = 0; i < count; ++i) in += alphabet[rng() % alphabet.size()];
    const int n = static_cast<int>(in.size());
    for (int kind = 0; kind < 3; ++kind) {
      const Utf8StateTable& table =
          kind == 0 ? kToLowerTable : kind == 1 ? kToLowerWidthTable : kToLowerWidthKanaTable;
      OffsetMap walked, converted;
      std::string a(3 * n + 8, '\0'), b(3 * n + 8, '\0');
      int consumed, filled, changed, consumed2, filled2;
      GenericReplaceAll(table, in.data(), n, &a[0], static_cast<int>(a.size()), false, &consumed,
                        &filled, &changed, &walked);
      if (kind == 0) {
        ToLower(in.data(), n, &b[0], static_cast<int>(b.size()), &consumed2, &filled2, &converted);
      } else {
        ToLowerFoldingWidth(in.data(), n, kind == 2, &b[0], static_cast<int>(b.size()),
                            &consumed2, &filled2, &converted);
      }
      ASSERT_EQ(a.substr(0, filled), b.substr(0, filled2)) << Hex(in);
      ASSERT_EQ(walked.DebugString(), converted.DebugString()) << kind << " " << Hex(in);
    }
  }
}

// ---- The ASCII path ----

TEST(ConversionsTest, AsciiToLowerCounted) {
  const struct {
    std::string in;
    int capacity;
    int exit, done, changed;
    const char* out;
  } kCases[] = {
      {"", 0, kExitDone, 0, 0, ""},
      {"ABC", 2, kExitOutputFull, 0, 0, ""},
      {"ABC", 3, kExitDone, 3, 3, "abc"},
      {"Hello, World! 123", 17, kExitDone, 17, 2, "hello, world! 123"},
      // 241 or 253 by the bytes left unconverted, not by the progress.
      {"ABCD\xC3\xA9xyzwv", 11, kExitDoAgain, 4, 4, "abcd"},
      {"AB\xC3\xA9", 4, kExitDone, 2, 2, "ab"},
      {"AB\xC3\xA9z", 5, kExitDone, 2, 2, "ab"},
      {"AB\xC3\xA9zz", 6, kExitDoAgain, 2, 2, "ab"},
      {"\xC3\xA9" "ABCDEFGH", 10, kExitDoAgain, 0, 0, ""},
      {"@[`{AZaz", 8, kExitDone, 8, 2, "@[`{azaz"},
  };
  for (const auto& c : kCases) {
    std::string out(c.capacity, '\0');
    int consumed = -1, filled = -1, changed = -1;
    EXPECT_EQ(AsciiToLowerCounted(c.in.data(), static_cast<int>(c.in.size()), &out[0],
                                  c.capacity, &consumed, &filled, &changed),
              c.exit)
        << Hex(c.in);
    EXPECT_EQ(consumed, c.done) << Hex(c.in);
    EXPECT_EQ(filled, c.done) << Hex(c.in);
    EXPECT_EQ(changed, c.changed) << Hex(c.in);
    EXPECT_EQ(out.substr(0, filled), c.out);
  }
  // Against a byte-by-byte reference at every output alignment and length.
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    const int n = static_cast<int>(rng() % 40);
    std::string in(n, '\0');
    for (char& ch : in) ch = static_cast<char>(rng() % 100 == 0 ? 0x80 + rng() % 128 : rng() % 128);
    const int shift = static_cast<int>(rng() % 8);
    std::string buffer(n + 8, '\0');
    int consumed, filled, changed;
    const int e = AsciiToLowerCounted(in.data(), n, &buffer[shift], n, &consumed, &filled,
                                      &changed);
    int want = 0, want_changed = 0;
    std::string want_out;
    while (want < n && static_cast<uint8_t>(in[want]) < 0x80) {
      const char ch = in[want++];
      want_changed += ch >= 'A' && ch <= 'Z';
      want_out += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
    }
    ASSERT_EQ(consumed, want) << Hex(in);
    ASSERT_EQ(filled, want);
    ASSERT_EQ(changed, want_changed);
    ASSERT_EQ(buffer.substr(shift, filled), want_out);
    ASSERT_EQ(e, n - want < 4 ? kExitDone : kExitDoAgain);
    // In place gives the same.
    std::string text = in;
    AsciiToLowerCounted(text.data(), n, text.data(), n, &consumed, &filled, &changed);
    ASSERT_EQ(text.substr(0, filled), want_out);
  }
}

// ---- The input test ----

// The conversions' validity test gives the byte walk's answer: every
// sequence of up to three bytes that begins with a non-ASCII byte, and
// four-byte ones around the limits, at every position around a 16-byte
// block's edge, in ASCII text (third bytes from each class of byte); and
// random texts.
TEST(ConversionsTest, InputTestAgreesWithTheByteWalk) {
  auto byte_walk = [](std::string_view t) {
    return WellFormedUtf8LengthOn(Utf8Path::kScalar, t) == t.size();
  };
  std::string text(80, 'a');
  auto check = [&](const std::string& seq) {
    for (size_t at : {0u, 13u, 14u, 15u, 16u, 17u, 63u, 64u}) {
      text.assign(80, 'a');
      text.replace(at, seq.size(), seq);
      for (size_t end : {at + seq.size(), text.size()}) {
        const std::string_view t(text.data(), end);
        ASSERT_EQ(IsWellFormedUtf8(t), byte_walk(t)) << Hex(seq) << " at " << at;
      }
    }
  };
  for (int a = 0x80; a < 0x100; ++a) {
    for (int b = 0; b < 0x100; ++b) {
      check({static_cast<char>(a), static_cast<char>(b)});
      if (a < 0xC0) continue;
      for (int c : {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0,
                    0xF4, 0xFF}) {
        check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
      }
    }
  }
  for (int a : {0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8}) {
    for (int b = 0x70; b < 0xD0; ++b) {
      for (int c : {0x7F, 0x80, 0xBF, 0xC0}) {
        for (int d : {0x00, 0x7F, 0x80, 0xBF, 0xC0}) {
          check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                 static_cast<char>(d)});
        }
      }
    }
  }
  std::mt19937 rng(11);
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE3\x82\xAC", "\xF0\x9F\x98\x80", "\x80",
                                "\xC3", "\xE3\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    const int count = static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      t += rng() % 8 ? pieces[rng() % 4] : pieces[4 + rng() % 5];
    }
    ASSERT_EQ(IsWellFormedUtf8(t), byte_walk(t)) << Hex(t);
  }
}

// ---- ICU as a second opinion ----

// ICU 72 maps case by Unicode 15. Where a code point and what it maps to
// already existed in Unicode 13, and ICU's full mapping of it is its
// simple one, the tables must agree with ICU.
bool InUnicode13(UChar32 c) {
  UVersionInfo age;
  u_charAge(c, age);
  return age[0] < 13 || (age[0] == 13 && age[1] == 0);
}

std::string IcuMap(UCaseMap* map, bool fold, const std::string& in) {
  char out[64];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = fold ? ucasemap_utf8FoldCase(map, out, sizeof out, in.data(),
                                                  static_cast<int32_t>(in.size()), &status)
                         : ucasemap_utf8ToLower(map, out, sizeof out, in.data(),
                                                 static_cast<int32_t>(in.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status));
  return std::string(out, n);
}

bool AllInUnicode13(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    Rune r;
    i += DecodeRune(&r, text.data() + i);
    if (!InUnicode13(r)) return false;
  }
  return true;
}

TEST(ConversionsTest, AgreesWithIcuCaseMapping) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  int compared_lower = 0, compared_fold = 0, changed_lower = 0, changed_fold = 0;
  std::vector<std::string> differences;
  for (Rune c = 0; c <= kRuneMax; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || !InUnicode13(c)) continue;
    const std::string in = Utf8(c);
    // Lowercase: ICU's full mapping, where it is the simple one.
    const std::string icu_lower = IcuMap(map, false, in);
    if (icu_lower == Utf8(u_tolower(c)) && AllInUnicode13(icu_lower)) {
      ++compared_lower;
      const std::string ours = ToLower(in);
      changed_lower += ours != in;
      if (ours != icu_lower) differences.push_back("lower U+" + Hex(in));
    }
    const std::string icu_fold = IcuMap(map, true, in);
    if (AllInUnicode13(icu_fold)) {
      ++compared_fold;
      const std::string ours = ToCaseFolded(in);
      changed_fold += ours != in;
      if (ours != icu_fold) differences.push_back("fold " + Hex(in));
    }
  }
  ucasemap_close(map);
  EXPECT_THAT(differences, ::testing::IsEmpty());
  EXPECT_GT(compared_lower, 280000);
  EXPECT_GT(compared_fold, 280000);
  EXPECT_GT(changed_lower, 1300);
  EXPECT_GT(changed_fold, 1400);
  // What ICU's full lowercase does differently: only U+0130.
  EXPECT_EQ(ToLower("\xC4\xB0"), "i");
}

// ---- Texts longer than the 32-bit engine takes (opt-in: memory) ----

TEST(ConversionsTest, TextsLongerThanAPieceOfTheEngine) {
  if (std::getenv("CORVA_UTF8_LARGE_TESTS") == nullptr) GTEST_SKIP() << "CORVA_UTF8_LARGE_TESTS unset";
  // A half-width letter and its sound mark right at the first piece's end
  // still merge.
  const size_t piece = size_t{1} << 30;
  std::string in(piece + 64, 'A');
  in.replace(piece - 3, 6, "\xEF\xBD\xB6\xEF\xBE\x9E");
  in.replace(piece + 10, 2, "\xC3\x89");
  const std::string out = ToLowerFoldingWidth(in, true);
  ASSERT_EQ(out.size(), in.size() - 3);
  EXPECT_EQ(out.substr(piece - 5, 7), "aa\xE3\x82\xAC" "aa");
  EXPECT_EQ(out.substr(piece + 6, 4), "a\xC3\xA9" "a");
  EXPECT_EQ(out.find_first_not_of('a'), piece - 3);
  in.clear();
  // Past 2^31 bytes.
  std::string big((size_t{1} << 31) + 5, 'Q');
  big.replace(big.size() - 3, 2, "\xC4\xB0");
  std::string lower = ToLower(big);
  ASSERT_EQ(lower.size(), big.size() - 1);
  EXPECT_EQ(lower.substr(lower.size() - 3), "qiq");
  EXPECT_EQ(lower.find_first_not_of('q'), lower.size() - 2);
  lower.clear();
  lower.shrink_to_fit();
  // An offset map cannot hold offsets that far: the text is still right,
  // and the map failed instead of wrapping.
  big.assign((size_t{1} << 31) + 16, 'Q');
  OffsetMap map;
  const std::string folded = ToLowerFoldingWidth(big, false, &map);
  ASSERT_EQ(folded.size(), big.size());
  EXPECT_EQ(folded.find_first_not_of('q'), std::string::npos);
  EXPECT_FALSE(map.ok());
  EXPECT_EQ(map.DebugString(),
            "{Offsetmap icu::Edits: =1073741824 failed:U_INDEX_OUTOFBOUNDS_ERROR}");
  EXPECT_EQ(map.MapForward(100), 0);
  EXPECT_EQ(map.SerializeEdits(), "");
}

}  // namespace
