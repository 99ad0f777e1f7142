/*
 * Runs the UTF-8 state-table engine and compares exit code, bytes read, bytes written, change
 * count and edit list with fixed expectations. Small hand-written tables come first, so each
 * result can be traced entry by entry: the shared synthetic table through Replace, then private
 * ones for 64-entry rows, 16-bit entries and property lookups. The second half turns to
 * kInterchangeScanTable and holds it against a data file, a code point predicate and a separate
 * reference walk. Tests share only constant tables; call order matters within a test, where
 * successive property lookups advance one pointer.
 */
#include "util/utf8/internal/utf8statetable.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "util/utf8/internal/offsetmap.h"
#include "util/utf8/internal/rune.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/utf8_testing.h"
#include "util/utf8/internal/utf8statetable_testing.h"
#include "util/utf8/internal/utf8tables.h"

namespace {

using utf8_testing::SyntheticReplaceTable;

// What one replace call left behind. `out` is already cut to the bytes written, while `consumed`
// counts input bytes, so their lengths may differ when a replacement grows or shrinks the text.
struct ReplaceResult {
  int exit;
  std::string out;
  int consumed;
  int changed;
  std::string edits;
};

// A negative capacity picks the default of four output bytes per input byte plus 8: the 3 bytes of
// "a&b" get 20, and their longest result takes 7. Tests of a full output pass their own capacity.
// `all` selects the variant that goes on after exit 253 instead of returning it.
ReplaceResult Replace(const Utf8StateTable& table, const std::string& in, bool plain,
                      int capacity = -1, bool all = false) {
  if (capacity < 0) capacity = static_cast<int>(in.size()) * 4 + 8;
  std::string out(capacity, '\0');
  // The counts start at -1 so that one left unset shows up: `consumed` and `changed` then fail
  // their comparisons, and a `filled` of -1 converts to a huge size that makes resize throw.
  int consumed = -1, filled = -1, changed = -1;
  OffsetMap map;
  const int e = (all ? GenericReplaceAll : GenericReplace)(
      table, in.data(), static_cast<int>(in.size()), out.data(), capacity, plain, &consumed,
      &filled, &changed, &map);
  out.resize(filled);
  return {e, out, consumed, changed, map.DebugString()};
}

// Builds the text expected from OffsetMap::DebugString. In `steps`, "=n" is n bytes mapped one to
// one, even if their values changed, "+n" is n bytes added and "-n" is n bytes dropped, each with
// a leading space. The "=" and "-" counts add up to the bytes consumed, "=" and "+" to the bytes
// written: " =2 +4 =1" for "a&b" gives 3 read and 7 written.
std::string Edits(const std::string& steps) { return "{Offsetmap icu::Edits:" + steps + "}"; }

// `changed` counts replacements, not differing bytes: "a&b" in plain mode reports 2 although '&'
// is replaced by itself. A kana letter merged with its sound mark counts once, and the mark's
// three bytes appear as " -3". The four-byte character after "x" ends with kExitBadUtf8 because
// this table has no row for the lead F0, although the bytes are well-formed.
TEST(GenericReplaceTest, EveryExitOfTheWalk) {
  const struct {
    // A C string, turned into std::string at the call, so a case cannot contain a NUL byte.
    const char* in;
    bool plain;
    int exit;
    const char* out;
    int consumed;
    int changed;
    const char* edits;
  } kCases[] = {
      {"", false, kExitDone, "", 0, 0, ""},
      {"abc", false, kExitDone, "Abc", 3, 1, " =3"},
      {"a&b", false, kExitDone, "A&amp;b", 3, 2, " =2 +4 =1"},
      {"a&b", true, kExitDone, "A&b", 3, 2, " =3"},
      {"x", false, kExitDone, "xyz", 1, 1, " =1 +2"},
      {"\xC3\x89t\xC3\xA9", false, kExitDone, "\xC3\xA9t\xC3\xA9", 5, 1, " =5"},
      {"\xC3\x9F", false, kExitDone, "ss", 2, 1, " =2"},
      {"\xC3\x80z", false, kExitDone, "Az", 3, 1, " =1 -1 =1"},
      {"\xC3\x81z", false, kExitDone, "Bz", 3, 1, " =1 -1 =1"},
      {"\xC3\x82", false, kExitDone, "ab", 2, 1, " =2"},
      {"\xE2\x82\xAC", false, kExitDone, "EUR", 3, 1, " =3"},
      {"\xE2\x82\xAD.", false, kExitDone, "$.", 4, 1, " =1 -2 =1"},
      {"\xE2\x82\xAE", false, kExitDone, "ct", 3, 1, " =2 -1"},
      // Katakana letters and the sound marks that merge into them.
      {"\xEF\xBD\xB6\xEF\xBE\x9E", false, kExitDone, "\xE3\x82\xAC", 6, 1, " =3 -3"},
      {"\xEF\xBD\xB3\xEF\xBE\x9E", false, kExitDone, "\xE3\x83\xB4", 6, 1, " =3 -3"},
      {"\xEF\xBE\x80\xEF\xBE\x9E", false, kExitDone, "\xE3\x83\x80", 6, 1, " =3 -3"},
      {"\xEF\xBE\x8A\xEF\xBE\x9F", false, kExitDone, "\xE3\x83\x91", 6, 1, " =3 -3"},
      {"\xEF\xBE\x8A\xEF\xBE\x9E", false, kExitDone, "\xE3\x83\x90", 6, 1, " =3 -3"},
      // A semi-voiced mark after a letter that takes none stays.
      {"\xEF\xBD\xB6\xEF\xBE\x9F", false, kExitDone, "\xE3\x82\xAB\xEF\xBE\x9F", 6, 1, " =6"},
      // A mark cut short is not merged; the cut character is bad.
      {"\xEF\xBD\xB6\xEF\xBE", false, kExitBadUtf8, "\xE3\x82\xAB", 3, 1, " =3"},
      // Stops give back the character that stopped the walk.
      {"abD", false, kExitStop, "Ab", 2, 1, " =2"},
      {"a1#b", false, kExitDoAgain, "A1", 2, 1, " =2"},
      {"a\xC3", false, kExitBadUtf8, "A", 1, 1, " =1"},
      {"b\xC3\x41", false, kExitBadUtf8, "b", 1, 0, " =1"},
      {"b\xE2\x82", false, kExitBadUtf8, "b", 1, 0, " =1"},
      {"b\xE2\x82\x41", false, kExitBadUtf8, "b", 1, 0, " =1"},
      {"\x80", false, kExitBadUtf8, "", 0, 0, ""},
      {"x\xF0\x9F\x98\x80", false, kExitBadUtf8, "xyz", 1, 1, " =1 +2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "input " << ::testing::PrintToString(std::string(c.in))
                                    << " plain " << c.plain);
    const ReplaceResult r = Replace(SyntheticReplaceTable(), c.in, c.plain);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(r.changed, c.changed);
    EXPECT_EQ(r.edits, Edits(c.edits));
  }
}

// The walk keeps at least as much free output as unread input. Steps that keep or shrink the
// length therefore always fit, and only a growing replacement has to be refused.
TEST(GenericReplaceTest, OutputFullStopsOnACharacterBoundary) {
  // Capacity below the input length: nothing is done.
  ReplaceResult r = Replace(SyntheticReplaceTable(), "abc", false, 2);
  EXPECT_EQ(r.exit, kExitOutputFull);
  EXPECT_EQ(r.consumed, 0);
  EXPECT_EQ(r.out, "");
  // A replacement that would leave less free output than unread input.
  r = Replace(SyntheticReplaceTable(), "xx", false, 2);
  EXPECT_EQ(r.exit, kExitOutputFull);
  EXPECT_EQ(r.consumed, 0);
  EXPECT_EQ(r.out, "");
  // The first 'x' writes 3 of 4 bytes, leaving 1 free for 1 unread byte, which is allowed. The
  // second would need 3 bytes with 1 free, so it is given back whole. In "xa" below, the same last
  // free byte is enough for 'a' -> 'A'.
  r = Replace(SyntheticReplaceTable(), "xx", false, 4);
  EXPECT_EQ(r.exit, kExitOutputFull);
  EXPECT_EQ(r.consumed, 1);
  EXPECT_EQ(r.out, "xyz");
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(r.edits, Edits(" =1 +2"));
  r = Replace(SyntheticReplaceTable(), "xa", false, 4);
  EXPECT_EQ(r.exit, kExitDone);
  EXPECT_EQ(r.out, "xyzA");
  // Every capacity from the input length up: the result is a prefix of the
  // full conversion, on a character boundary, and the counts agree.
  const std::string in = "a\xC3\x89x&\xE2\x82\xACxx\xC3\x9F&";
  const ReplaceResult full = Replace(SyntheticReplaceTable(), in, false);
  ASSERT_EQ(full.exit, kExitDone);
  for (int capacity = static_cast<int>(in.size()); capacity <= 40; ++capacity) {
    SCOPED_TRACE(capacity);
    r = Replace(SyntheticReplaceTable(), in, false, capacity);
    EXPECT_EQ(full.out.compare(0, r.out.size(), r.out), 0);
    // A prefix that is itself well-formed shows that the stop did not split a multi-byte
    // character.
    EXPECT_TRUE(IsWellFormedUtf8(in.substr(0, r.consumed)));
    EXPECT_GE(capacity - static_cast<int>(r.out.size()),
              static_cast<int>(in.size()) - r.consumed);
    if (r.exit == kExitOutputFull) {
      // Going on from there with room finishes the same text.
      const ReplaceResult rest = Replace(SyntheticReplaceTable(), in.substr(r.consumed), false);
      EXPECT_EQ(r.out + rest.out, full.out);
    } else {
      EXPECT_EQ(r.exit, kExitDone);
      EXPECT_EQ(r.out, full.out);
    }
  }
}

// '#' gives 253 only after a digit, so each new round begins at '#', passes it in the start row
// and moves on. The rounds are "1", "#x2" and "#a". Counts and edits must accumulate over them: "
// =3" covers "1#x", " +2" the added "yz", and the last " =3" covers "2#a".
TEST(GenericReplaceTest, ReplaceAllGoesOnAfterDoAgain) {
  const ReplaceResult r = Replace(SyntheticReplaceTable(), "1#x2#a", false, -1, /*all=*/true);
  EXPECT_EQ(r.exit, kExitDone);
  EXPECT_EQ(r.out, "1#xyz2#A");
  EXPECT_EQ(r.consumed, 6);
  EXPECT_EQ(r.changed, 2);
  EXPECT_EQ(r.edits, Edits(" =3 +2 =3"));
}

// '!' gives 253 in the start row before anything is consumed, so a caller that loops on
// kExitDoAgain would not advance. The pattern is a regular expression, hence the escaped
// parentheses, bars and stars.
TEST(GenericReplaceDeathTest, DoAgainWithoutProgressIsFatal) {
  EXPECT_DEATH(Replace(SyntheticReplaceTable(), "!a", false),
               "Check failed: \\(e != kExitDoAgain\\) \\|\\| \\(\\*bytes_consumed > 0\\) "
               "Internal error: GenericReplace source pointer did not advance\\.");
}

// A 253 where the scan's round began would restart it there forever.
TEST(GenericScanDeathTest, DoAgainWithoutProgressIsFatal) {
  // The faulty '!' sits after a short run, at the very start, after eight plain bytes, and after a
  // valid 253. Text before it may count as progress for one round, but a later round begins at '!'
  // itself and takes nothing, which must be fatal.
  const char* const kTexts[] = {"bc!de", "!", "bcdefghi!x", "1#!"};
  for (const char* text : kTexts) {
    int consumed;
    EXPECT_DEATH(GenericScan(SyntheticReplaceTable(), text, static_cast<int>(std::strlen(text)),
                             &consumed),
                 "Check failed: \\(e != kExitDoAgain\\) \\|\\| \\(\\*bytes_consumed > 0\\) "
                 "Internal error: GenericScan source pointer did not advance\\.")
        << text;
  }
}

// A scan writes nothing, so the entries that mean a replacement simply end it and their exit code
// is returned. The character concerned is given back whole: for "b" followed by C3 89, `consumed`
// is 1 although the lead byte was already read.
TEST(GenericScanTest, StopsAtTheSyntheticTablesExits) {
  int consumed = -1;
  EXPECT_EQ(GenericScan(SyntheticReplaceTable(), "bcD", 3, &consumed), kExitStop);
  EXPECT_EQ(consumed, 2);
  EXPECT_EQ(GenericScan(SyntheticReplaceTable(), "bca", 3, &consumed), kExitSetLast1Start);
  EXPECT_EQ(consumed, 2);
  EXPECT_EQ(GenericScan(SyntheticReplaceTable(), "b\xC3\x89", 3, &consumed), kExitSetLast1);
  EXPECT_EQ(consumed, 1);
  // 253 restarts the scan where it stopped.
  EXPECT_EQ(GenericScan(SyntheticReplaceTable(), "b1#c", 4, &consumed), kExitDone);
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(GenericScan(SyntheticReplaceTable(), "", 0, &consumed), kExitDone);
  EXPECT_EQ(consumed, 0);
}

// A table of 64-entry rows: the start block's 256-wide rows make a remap in
// it read its index 256 entries on, while a row of 64 reads 64 on.
TEST(GenericReplaceTest, SixBitRows) {
  std::vector<uint8_t> states(1024, kExitBadUtf8);
  for (int b = 0; b < 0x80; ++b) states[b] = 0;
  states['q'] = kExitRemapShort;
  states[256 + 'q'] = 0;  // remap 0
  // C3: continuation entries at 512 + 0x40..0x7F are row 6's 0x80..0xBF.
  states[0xC3] = 6;
  for (int b = 0x80; b <= 0xBF; ++b) states[6 * 64 + b] = 0;
  states[6 * 64 + 0x89] = kExitSetLast1;
  states[7 * 64 + 0x89] = 0xA9;
  const RemapEntry remaps[] = {{1, 2, 0}};
  const uint8_t text[] = {'Q', 'Q'};
  const uint8_t flags[256] = {1};
  // Positional fields: start state, start block size, table size, maximum expansion, row shift,
  // entry width, the two fast-skip words, then the pointers. The pointers refer to locals, which
  // have to outlive each call that uses the table.
  const Utf8StateTable table = {0,      256,   1024,  12,    6,     1,
                                0x20202020, 0x01010101, states.data(), remaps, text, flags};
  const ReplaceResult r = Replace(table, "q\xC3\x89q", false);
  EXPECT_EQ(r.exit, kExitDone);
  EXPECT_EQ(r.out, "QQ\xC3\xA9QQ");
  EXPECT_EQ(r.changed, 3);
  // Each 'q' becomes "QQ", one byte mapped and one added. The " =3" joins the two bytes of the
  // accented letter with the first 'Q' of the second pair, since neighbouring one-to-one steps are
  // merged.
  EXPECT_EQ(r.edits, Edits(" =1 +1 =3 +1"));
}

// 16-bit entries: exits carry 32528 more, set-last writes whole entries.
TEST(GenericReplace2Test, SixteenBitEntries) {
  std::vector<uint16_t> states(256 * 4, kExitBadUtf8 + kExit16Offset);
  for (int b = 0; b < 0x80; ++b) states[b] = 0;
  states['a'] = kExitSetLast1Start + kExit16Offset;
  states[256 + 'a'] = 'A';
  states['1'] = 2;                       // a digit: row 2 (in the start block)
  for (int b = 0; b < 0x80; ++b) states[512 + b] = 0;
  states[512 + '#'] = kExitDoAgain + kExit16Offset;
  states[512 + 'r'] = kExitRemapLong + kExit16Offset;
  // This lies in row 3's ASCII half, which the walk does not reach because row 3 is entered only
  // after a lead byte and read with continuation bytes.
  states[512 + 256 + 'r'] = 1;           // whole entry: remap 1
  states[0xC3] = 3;                      // row 3 is outside the start block
  // Adds the row that holds row 3's data; without it the write at 1024 + 0x89 would be past the
  // end.
  states.resize(256 * 5, kExitBadUtf8 + kExit16Offset);
  for (int b = 0x80; b <= 0xBF; ++b) states[768 + b] = 0;
  states[768 + 0x89] = kExitSetLast2 + kExit16Offset;
  states[1024 + 0x89] = 0xC3A9;
  // Entry 1 takes back one byte and adds two. The top bit of its first field says that a next
  // state follows the text, here two bytes because entries are 16 bits wide.
  const RemapEntry remaps[] = {{0, 0, 0}, {0x80 | 1, 2, 0}};
  const uint8_t text[] = {'R', 'R', 0, 0};  // next state 0, big-endian
  const uint8_t flags[256] = {1};
  const Utf8StateTable2 table = {0,      768,   1280,  12,    8,     2,
                                 0x20202020, 0x01010101, states.data(), remaps, text, flags};
  // The literal is split because "\x89" followed directly by '1' would be read as one longer hex
  // escape.
  const std::string in = "a1#b\xC3\x89" "1r";
  std::string out(64, '\0');
  int consumed, filled, changed;
  const int e = GenericReplace2(table, in.data(), static_cast<int>(in.size()), out.data(), 64,
                                false, &consumed, &filled, &changed, nullptr);
  // Unlike GenericReplace, which handed kExitDoAgain to its caller above, this call is expected to
  // go past the 253 at '#' by itself and finish the text. The map pointer is null, so no edits are
  // recorded.
  EXPECT_EQ(e, kExitDone);
  out.resize(filled);
  EXPECT_EQ(out, "A1#b\xC3\xA9" "1RR");
  EXPECT_EQ(consumed, static_cast<int>(in.size()));
  EXPECT_EQ(changed, 3);
  EXPECT_EQ(GenericReplace2(table, "\xC3", 1, out.data(), 64, false, &consumed, &filled,
                            &changed, nullptr),
            kExitBadUtf8);
}

// In the wide walk, some steps are scaled by 1024 and others are signed moves of 64. For F0 9F 98
// 80: row 5 at 320, entry 320 + 0x9F gives 1, so 1024; entry 1024 + 0x98 gives -1, so 960; entry
// 960 + 0x80 holds 11. The three-byte E2 82 AC takes the wide step straight from its lead byte.
TEST(GenericPropertyTest, LookupsAndTheirMoves) {
  // Values: 'a' 5; C3 89 7; E2 82 AC 9 (through the wide steps in the wide
  // table); F0 9F 98 80 11.
  std::vector<uint8_t> states(64 * 64, 0);
  states['a'] = 5;
  states[0xC3] = 4;                    // row 4 (64 wide): entries 256 + b
  states[4 * 64 + 0x89] = 7;
  states[0xF0] = 5;                    // row 5
  states[5 * 64 + 0x9F] = 1;           // wide step: 1 << 10 = 1024
  states[1024 + 0x98] = 0xFF;          // signed step -1: row at 960
  states[960 + 0x80] = 11;
  states[0xE2] = 1;                    // wide: 1024
  states[1024 + 0x82] = 0xFF;
  states[960 + 0xAC] = 9;
  const uint8_t flags[256] = {};
  const Utf8StateTable table = {0, 256, 4096, 0, 6, 1, 0, 0, states.data(), nullptr, nullptr,
                                flags};
  const std::string text = "a\xC3\x89\xE2\x82\xAC\xF0\x9F\x98\x80";
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int left = static_cast<int>(text.size());
  EXPECT_EQ(GenericPropertyWide(table, &p, &left), 5);
  EXPECT_EQ(GenericPropertyWide(table, &p, &left), 7);
  EXPECT_EQ(GenericPropertyWide(table, &p, &left), 9);
  EXPECT_EQ(GenericPropertyWide(table, &p, &left), 11);
  EXPECT_EQ(left, 0);
  // At the end of the input the lookup returns 0 and leaves the count at 0 instead of going
  // negative.
  EXPECT_EQ(GenericPropertyWide(table, &p, &left), 0);
  EXPECT_EQ(left, 0);

  p = reinterpret_cast<const uint8_t*>(text.data());
  // Three bytes cover just 'a' and the two-byte letter. The following E2 entry is encoded as a
  // wide step, which the narrow lookup would read as an ordinary row number.
  left = 3;
  EXPECT_EQ(GenericProperty(table, &p, &left), 5);
  EXPECT_EQ(GenericProperty(table, &p, &left), 7);
  EXPECT_EQ(left, 0);
  // A bad lead byte, or a character longer than what is left: 0, one byte.
  const std::string bad = "\x80\xE2\x82";
  p = reinterpret_cast<const uint8_t*>(bad.data());
  left = 3;
  // A result of 0 is also what a character without the property gives, so callers cannot tell bad
  // input from the value alone. Moving one byte on each time keeps a loop over bad text advancing.
  EXPECT_EQ(GenericProperty(table, &p, &left), 0);
  EXPECT_EQ(left, 2);
  EXPECT_EQ(GenericProperty(table, &p, &left), 0);
  EXPECT_EQ(left, 1);
  // These calls pass no length, so the pointer must be at a complete character.
  EXPECT_TRUE(HasGenericProperty(table, "a"));
  EXPECT_TRUE(HasGenericProperty(table, "\xC3\x89"));
  EXPECT_FALSE(HasGenericProperty(table, "b"));
}

// GenericSpan2 takes the leading characters whose property is 0. It returns kExitDone both at the
// end of the text and at a character with a property, so only `consumed` tells the two apart: 2 of
// 4 bytes for "ab" followed by C3 89. Values such as 0x1234 need the 16-bit entries.
TEST(GenericPropertyTest, SixteenBitSpan) {
  std::vector<uint16_t> states(512, 0);
  states['z'] = 0x1234;
  states[0xC3] = 1;
  states[256 + 0x89] = 0x0100;
  const uint8_t flags[256] = {};
  const Utf8StateTable2 table = {0, 256, 512, 0, 8, 2, 0, 0, states.data(), nullptr, nullptr,
                                 flags};
  int consumed = -1;
  EXPECT_EQ(GenericSpan2(table, "ab\xC3\x80z", 5, &consumed), kExitDone);
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(GenericSpan2(table, "ab\xC3\x89", 4, &consumed), kExitDone);
  EXPECT_EQ(consumed, 2);
  EXPECT_EQ(GenericSpan2(table, "ab", 2, &consumed), kExitDone);
  EXPECT_EQ(consumed, 2);
  EXPECT_EQ(GenericSpan2(table, "a\x80", 2, &consumed), kExitBadUtf8);
  EXPECT_EQ(consumed, 1);
  EXPECT_EQ(GenericSpan2(table, "a\xC3", 2, &consumed), kExitBadUtf8);
  EXPECT_EQ(consumed, 1);
  const auto* p = reinterpret_cast<const uint8_t*>("z");
  int left = 1;
  EXPECT_EQ(GenericProperty2(table, &p, &left), 0x1234);
  EXPECT_TRUE(HasGenericProperty2(table, "\xC3\x89"));
  EXPECT_FALSE(HasGenericProperty2(table, "\xC3\x8A"));
}

// ---- The interchange scan table ----

using utf8_testing::SourceFile;

// The ranges listed under "table <name>" in the expected data.
std::vector<std::pair<Rune, Rune>> ExpectedRanges(const std::string& name) {
  std::ifstream in(SourceFile("util/utf8/internal/testdata/utf8tables_expected.txt"));
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. If the
  // file cannot be opened, the result is empty and the caller has to stop on that.
  EXPECT_TRUE(in.good());
  std::vector<std::pair<Rune, Rune>> ranges;
  std::string line;
  bool mine = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("table ", 0) == 0) {
      mine = line.substr(6) == name;
      continue;
    }
    if (!mine) continue;
    std::istringstream fields(line);
    Rune lo, hi;
    fields >> std::hex >> lo >> hi;
    ranges.emplace_back(lo, hi);
  }
  return ranges;
}

// Checks the layout that the engine relies on when it indexes without bounds checks of its own
// entries: whole rows, a four-row start block, and flags set for each byte that the fast skip must
// leave to the state walk.
TEST(InterchangeScanTableTest, RecordFields) {
  const Utf8StateTable& t = kInterchangeScanTable;
  EXPECT_EQ(t.start_state, 0u);
  EXPECT_EQ(t.start_state_size, 4u * 256);
  EXPECT_EQ(t.row_shift, 8);
  EXPECT_EQ(t.entry_width, 1);
  EXPECT_EQ(t.max_expansion, 0);
  EXPECT_EQ(t.fast_low, 0x20202020u);
  EXPECT_EQ(t.fast_high_add, 0x01010101u);
  EXPECT_EQ(t.table_size % 256, 0u);
  for (int b = 0; b < 256; ++b) {
    const bool allowed = b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || (b >= 0x20 && b <= 0x7E);
    EXPECT_EQ(t.fast_flags[b] != 0, !allowed) << b;
  }
  // The fourth ASCII byte in a row exits with 253; three are taken.
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(t.states[row * 256 + 'a'], row < 3 ? row + 1 : kExitDoAgain);
  }
  // Every entry is a row of the table or an exit.
  for (uint32_t i = 0; i < t.table_size; ++i) {
    // Row s ends at entry s * 256 + 255, so (s + 1) * 256 must not exceed the table size; s = 3
    // needs 1024 entries.
    EXPECT_TRUE(t.states[i] >= kExitBadUtf8 || (t.states[i] + 1u) * 256 <= t.table_size) << i;
  }
}

// Holds three sources against each other for each code point: the data file, the predicate and the
// table. Surrogates are expected as kExitBadUtf8 and other refused characters as kExitStop, so the
// reason for the refusal is tested too.
TEST(InterchangeScanTableTest, EveryCodePointAgainstTheExpectedData) {
  const auto ranges = ExpectedRanges("InterchangeScan");
  ASSERT_FALSE(ranges.empty());
  std::vector<bool> accepted(kRuneMax + 1, false);
  for (const auto& [lo, hi] : ranges) {
    for (Rune c = lo; c <= hi; ++c) accepted[c] = true;
  }
  size_t count = 0;
  for (Rune c = 0; c <= kRuneMax; ++c) {
    // Room for three letters, an encoded character of up to four bytes and three more letters, 10
    // bytes at most. No terminator is needed, since the scans are given lengths.
    char buf[16] = "abc";
    const int n = EncodeRune(buf + 3, c);
    std::memcpy(buf + 3 + n, "xyz", 3);
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    ASSERT_EQ(accepted[c], IsCodePointValidForInterchange(c) && !surrogate) << std::hex << c;
    count += accepted[c];
    int consumed;
    const int alone = GenericScan(kInterchangeScanTable, buf + 3, n, &consumed);
    if (accepted[c]) {
      ASSERT_EQ(alone, kExitDone) << std::hex << c;
      ASSERT_EQ(consumed, n) << std::hex << c;
    } else {
      ASSERT_EQ(alone, surrogate ? kExitBadUtf8 : kExitStop) << std::hex << c;
      ASSERT_EQ(consumed, 0) << std::hex << c;
    }
    // Between ASCII neighbours (the fourth ASCII byte restarts the scan).
    const int between = GenericScan(kInterchangeScanTable, buf, n + 6, &consumed);
    ASSERT_EQ(consumed, accepted[c] ? n + 6 : 3) << std::hex << c;
    ASSERT_EQ(between, accepted[c] ? kExitDone : alone) << std::hex << c;
  }
  // Everything but the surrogates, most controls and the 66 noncharacters.
  EXPECT_EQ(count, 0x110000u - 2048 - (32 - 4) - 33 - 66);
}

// The scan against a reference walk: well-formed characters (unilib) that
// are valid for interchange.
void ExpectScanMatchesReference(const std::string& s) {
  size_t i = 0;
  int expected_exit = kExitDone;
  while (i < s.size()) {
    // Four bytes are enough, as no UTF-8 character is longer, and the limit keeps the cost per
    // character constant.
    const size_t good = WellFormedUtf8Length(std::string_view(s).substr(i, 4));
    Rune r;
    const int n = DecodeRune(&r, s.data() + i);
    // DecodeRune is given no length, so its result counts only if it lies within the well-formed
    // bytes and inside the string. This comes before the interchange test, which would otherwise
    // judge a value decoded from broken bytes.
    if (good == 0 || static_cast<size_t>(n) > good || i + n > s.size()) {
      expected_exit = kExitBadUtf8;
      break;
    }
    if (!IsCodePointValidForInterchange(r)) {
      expected_exit = kExitStop;
      break;
    }
    i += n;
  }
  int consumed;
  const int e = GenericScan(kInterchangeScanTable, s.data(), static_cast<int>(s.size()), &consumed);
  ASSERT_EQ(consumed, static_cast<int>(i)) << ::testing::PrintToString(s);
  ASSERT_EQ(e, expected_exit) << ::testing::PrintToString(s);
}

// Every string of one, two and three bytes; with CORVA_UTF8_EXHAUSTIVE set
// also every four-byte string with a lead byte F0-F4 (21 million).
TEST(InterchangeScanTableTest, ShortStringsAgainstAReferenceWalk) {
  std::string s;
  for (int a = 0; a < 256; ++a) {
    ExpectScanMatchesReference(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      ExpectScanMatchesReference(std::string{static_cast<char>(a), static_cast<char>(b)});
      // The third byte is a placeholder that the inner loop overwrites, reusing one string instead
      // of building 65536 for each pair.
      s = {static_cast<char>(a), static_cast<char>(b), '\0'};
      for (int c = 0; c < 256; ++c) {
        s[2] = static_cast<char>(c);
        ExpectScanMatchesReference(s);
      }
    }
  }
  if (std::getenv("CORVA_UTF8_EXHAUSTIVE") == nullptr) return;
  s.assign(4, '\0');
  for (int a = 0xF0; a <= 0xF4; ++a) {
    s[0] = static_cast<char>(a);
    // Other second bytes end the character before a third is read, and the three-byte loop has
    // covered those. This leaves 5 * 64 * 65536 = 20971520 strings.
    for (int b = 0x80; b <= 0xBF; ++b) {
      s[1] = static_cast<char>(b);
      for (int c = 0; c < 256; ++c) {
        s[2] = static_cast<char>(c);
        for (int d = 0; d < 256; ++d) {
          s[3] = static_cast<char>(d);
          ExpectScanMatchesReference(s);
        }
      }
    }
  }
}

// The fixed seed repeats the same strings on each run. Longer texts reach what short strings
// cannot, such as the 8-byte skip and restarts in the middle of a text.
TEST(InterchangeScanTableTest, RandomTextAgainstAReferenceWalk) {
  std::mt19937 rng(7);
  // The pieces sit on both sides of the limits: U+D7FF and a surrogate, U+FDCF and U+FDD0, U+FFFD
  // and U+FFFE, U+10FFFD and a value beyond U+10FFFF. The cut-off E2 82 can be completed by a
  // following 0x80 into a valid character, so joins matter as well as pieces.
  const char* kPieces[] = {"a", "abcdefgh", "\t\n\r ", "\x7F", "\x01", "\xC2\x85", "\xC2\xA0",
                           "\xED\x9F\xBF", "\xED\xA0\x80", "\xEF\xB7\x90", "\xEF\xB7\x8F",
                           "\xEF\xBF\xBE", "\xEF\xBF\xBD", "\xF0\x9F\xBF\xBE", "\xF0\x9F\x98\x80",
                           "\xF4\x8F\xBF\xBD", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xC0\x80"};
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    // From 0 to 11 pieces, so the empty string is tried as well.
    const int pieces = rng() % 12;
    for (int k = 0; k < pieces; ++k) {
      if (rng() % 5 == 0) {
        s += static_cast<char>(rng());
      } else {
        s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
      }
    }
    ExpectScanMatchesReference(s);
  }
}

}  // namespace
