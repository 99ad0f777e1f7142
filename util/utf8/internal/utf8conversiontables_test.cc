// The case, width and kana state tables: every code point through every
// table against the expected data the generator wrote, their record
// fields, their exits, and their safety on arbitrary bytes.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "util/utf8/internal/offsetmap.h"
#include "util/utf8/internal/rune.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/utf8_testing.h"
#include "util/utf8/internal/utf8statetable.h"
#include "util/utf8/internal/utf8tables.h"

namespace {

using utf8_testing::Hex;
using utf8_testing::SourceFile;
using utf8_testing::Utf8;

// What the expected data says of one table.
struct Expected {
  bool scan = false;
  // Set when the table leaves with kExitDoAgain at the fourth unchanged ASCII byte in a row. Scans
  // keep false, because their header lines are not read for this number.
  bool ascii_run = false;
  std::set<Rune> stops;                       // scans
  // A vector because one code point can become several: U+00DF folds to two letters "s".
  std::map<Rune, std::vector<Rune>> changes;  // replacing tables
  // Holds finished bytes rather than runes. It applies only when the text is not plain, and then
  // wins over `changes`.
  std::map<Rune, std::string> markup;
  // AppendOf judges each rune by itself and does not look here, so a text given to
  // CheckReplaceSequence must not put a letter right before a mark that it merges with.
  std::map<std::pair<Rune, Rune>, Rune> merges;
  // A direct index by rune, filled once the whole file is read. The one extra element makes
  // kRuneMax itself a valid index.
  std::vector<bool> named = std::vector<bool>(kRuneMax + 1);  // in changes or markup

  // Appends what `c` becomes; returns whether it changes.
  bool AppendOf(Rune c, bool is_plain_text, std::string* out) const {
    // Spares most runes the two map lookups. `c` must lie in 0..kRuneMax, as the index is
    // unchecked.
    if (!named[c]) {
      char buf[kUtfMax];
      out->append(buf, EncodeRune(buf, c));
      return false;
    }
    // Markup is tried first: U+FF06 is in both maps, and gives "&amp;" here but "&" as plain text.
    if (!is_plain_text) {
      auto m = markup.find(c);
      if (m != markup.end()) {
        *out += m->second;
        return true;
      }
    }
    char buf[kUtfMax];
    auto it = changes.find(c);
    // A rune that is named for its markup alone reaches this point in plain text and passes
    // unchanged, so being named does not yet mean being changed.
    if (it == changes.end()) {
      out->append(buf, EncodeRune(buf, c));
      return false;
    }
    // However many runes are written, the caller counts one change, which is how the tables'
    // `changed` count is compared.
    for (Rune r : it->second) out->append(buf, EncodeRune(buf, r));
    return true;
  }
  std::string Of(Rune c, bool is_plain_text = true) const {
    std::string out;
    AppendOf(c, is_plain_text, &out);
    return out;
  }
};

// Parses the data file at the first call and keeps the result until the process ends, so
// references into it stay valid. Each "scan" or "replace" line opens a table, and the lines after
// it belong to that table until the next such line; the file must therefore start with one.
const std::map<std::string, Expected>& ExpectedTables() {
  static const auto* tables = [] {
    auto* out = new std::map<std::string, Expected>;
    std::ifstream in(SourceFile("util/utf8/internal/testdata/utf8conversiontables_expected.txt"));
    // This does not stop the parse: without the file the map is empty, and each later lookup in
    // ExpectedTable reports its own failure.
    EXPECT_TRUE(in.good());
    std::string line;
    Expected* t = nullptr;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream f(line);
      std::string word;
      f >> word;
      if (word == "scan" || word == "replace") {
        std::string name;
        f >> name;
        // Map nodes do not move, so `t` stays valid while further tables are inserted.
        t = &(*out)[name];
        t->scan = word == "scan";
        // Read before the switch to hexadecimal below, so this number is decimal; the ones on the
        // other lines are hexadecimal.
        int run = 0;
        if (!t->scan) f >> run;
        t->ascii_run = run != 0;
        continue;
      }
      f >> std::hex;
      if (word == "stop") {
        Rune lo, hi;
        f >> lo >> hi;
        for (Rune c = lo; c <= hi; ++c) t->stops.insert(c);
      } else if (word == "map") {
        Rune lo, hi, step, to;
        f >> lo >> hi >> step >> to;
        // The whole range shifts by one distance: with lo 41, step 1 and to 61, the rune 43
        // becomes 61 + 2 = 63. A step of 2 picks every other rune, and a step of 0 would never
        // end.
        for (Rune c = lo; c <= hi; c += step) t->changes[c] = {to + (c - lo)};
      } else if (word == "seq") {
        Rune from, r;
        // The first number is the source and the rest of the line its replacement in order; the
        // loop ends when the line runs out.
        f >> from;
        while (f >> r) t->changes[from].push_back(r);
      } else if (word == "markup") {
        Rune from;
        // An int, since extracting into a char would take one text character instead of a
        // hexadecimal number.
        int b;
        f >> from;
        while (f >> b) t->markup[from] += static_cast<char>(b);
      } else if (word == "merge") {
        Rune letter, mark, to;
        f >> letter >> mark >> to;
        t->merges[{letter, mark}] = to;
      } else {
        ADD_FAILURE() << "unknown line " << line;
      }
    }
    // Done last because both maps of a table are complete only now. Merges are left out, as
    // AppendOf does not handle them.
    for (auto& [name, t] : *out) {
      for (const auto& c : t.changes) t.named[c.first] = true;
      for (const auto& c : t.markup) t.named[c.first] = true;
    }
    return out;
  }();
  return *tables;
}

const Expected& ExpectedTable(const std::string& name) {
  auto it = ExpectedTables().find(name);
  EXPECT_NE(it, ExpectedTables().end()) << name;
  // Returned for an unknown name, so that the caller can go on after the failure with a table that
  // expects no stops and no changes. It is static because the result is a reference.
  static const Expected kNone;
  return it == ExpectedTables().end() ? kNone : it->second;
}

// `name` must match the name in the expected data. The last two fields are not used to run the
// table; they are what RecordFields demands of it and how the tests tell scans from replacing
// tables.
struct NamedTable {
  const char* name;
  const Utf8StateTable* table;
  int row_shift;
  uint32_t start_state_size;
};

// A row shift of 8 means rows of 256 entries, one for each byte value, and the start block is a
// single row.
const NamedTable kScans[] = {
    {"FullWidthScan", &kFullWidthScanTable, 8, 256},
    {"FullWidthAlnumScan", &kFullWidthAlnumScanTable, 8, 256},
    {"KatakanaScan", &kKatakanaScanTable, 8, 256},
};

// Rows here have 64 entries but are still indexed with the whole byte, so continuation byte 0x80
// lands two rows past the row's start. That is why the start block spans several rows.
// MarkupVariants uses the first entry, so FullWidthReplace must stay first.
const NamedTable kReplaces[] = {
    {"FullWidthReplace", &kFullWidthReplaceTable, 6, 13 * 64},
    {"FullWidthAlnumReplace", &kFullWidthAlnumReplaceTable, 6, 13 * 64},
    {"KatakanaReplace", &kKatakanaReplaceTable, 6, 13 * 64},
    {"CaseFold", &kCaseFoldTable, 6, 29 * 64},
    {"ToLower", &kToLowerTable, 6, 29 * 64},
    {"ToLowerWidth", &kToLowerWidthTable, 6, 29 * 64},
    {"ToLowerWidthKana", &kToLowerWidthKanaTable, 6, 29 * 64},
    {"ToUpper", &kToUpperTable, 6, 5 * 64},
    {"ToTitle", &kToTitleTable, 6, 5 * 64},
};

// Every Unicode scalar value.
const std::vector<Rune>& AllCodePoints() {
  static const auto* all = [] {
    auto* v = new std::vector<Rune>;
    for (Rune c = 0; c <= kRuneMax; ++c) {
      // Surrogates are not scalar values and have no well-formed UTF-8, so they would end the
      // walks early.
      if (c < 0xD800 || c > 0xDFFF) v->push_back(c);
    }
    return v;
  }();
  return *all;
}

// What one call reports: its exit, the input bytes taken, the output bytes written, the number of
// replacements, and the output cut to the written length.
struct Walk {
  int exit;
  int consumed;
  int filled;
  int changed;
  std::string out;
};

// Runs GenericReplaceAll, which carries on past kExitDoAgain, so a text with long ASCII runs is
// still replaced to its end. Use ReplaceOnce to see that exit.
Walk ReplaceAll(const Utf8StateTable& table, const std::string& in, bool is_plain_text = true,
                OffsetMap* offsetmap = nullptr) {
  // Room for text that grows, as U+0130 does from 2 bytes to 3 when folded; the constant gives
  // even an empty or one-character input some space.
  std::string out(in.size() * 3 + 16, '\0');
  Walk w{};
  w.exit = GenericReplaceAll(table, in.data(), static_cast<int>(in.size()), &out[0],
                             static_cast<int>(out.size()), is_plain_text, &w.consumed, &w.filled,
                             &w.changed, offsetmap);
  // Without the cut, the unused zero bytes would take part in every comparison.
  out.resize(w.filled);
  w.out = out;
  return w;
}

// Makes a single GenericReplace call with exactly `capacity` bytes of output, so that kExitDoAgain
// and kExitOutputFull can be observed. A capacity of 0 is allowed.
Walk ReplaceOnce(const Utf8StateTable& table, const std::string& in, int capacity,
                 bool is_plain_text = true) {
  std::string out(capacity, '\0');
  Walk w{};
  w.exit = GenericReplace(table, in.data(), static_cast<int>(in.size()), &out[0], capacity,
                          is_plain_text, &w.consumed, &w.filled, &w.changed, nullptr);
  out.resize(w.filled);
  w.out = out;
  return w;
}

// A text of code points, each surrounded by `before` and `after`.
struct Text {
  std::vector<Rune> center;  // the code points under test
  std::vector<Rune> runes;   // all of them, in order
  std::vector<size_t> ends;  // byte offset after each rune
  std::string utf8;
};

// With center {X, Y}, before {A} and after {z} the text is A X z A Y z. `center` is kept apart so
// that a failure can be traced to X or Y.
Text MakeText(const std::vector<Rune>& center, const std::vector<Rune>& before,
              const std::vector<Rune>& after) {
  Text t;
  t.center = center;
  const size_t per = 1 + before.size() + after.size();
  t.runes.reserve(center.size() * per);
  for (Rune c : center) {
    t.runes.insert(t.runes.end(), before.begin(), before.end());
    t.runes.push_back(c);
    t.runes.insert(t.runes.end(), after.begin(), after.end());
  }
  // Four bytes is the longest UTF-8 character, so the string does not have to grow in the loop.
  t.utf8.reserve(t.runes.size() * 4);
  t.ends.reserve(t.runes.size());
  char buf[kUtfMax];
  for (Rune r : t.runes) {
    t.utf8.append(buf, EncodeRune(buf, r));
    t.ends.push_back(t.utf8.size());
  }
  return t;
}

// Runs a text through a replacing table and compares with the expected
// data; on a difference, finds the first code point that goes wrong on its
// own.
void CheckReplaceSequence(const NamedTable& t, const Text& text, bool is_plain_text) {
  // The expected output is built in stretches: unnamed runes are skipped and copied together when
  // the next named one comes. For "aÉb" in lower case `ends` is 1, 3, 4: at É the byte before it
  // is copied, "é" is appended and `copied` becomes 3, and the final append adds "b".
  const Expected& want = ExpectedTable(t.name);
  std::string expected;
  expected.reserve(text.utf8.size() + text.utf8.size() / 2);
  int changes = 0;
  size_t copied = 0;  // input bytes up to here are in `expected` or replaced
  for (size_t i = 0; i < text.runes.size(); ++i) {
    if (!want.named[text.runes[i]]) continue;
    const size_t begin = i == 0 ? 0 : text.ends[i - 1];
    expected.append(text.utf8, copied, begin - copied);
    // The return value decides, not `named`, since a rune with only a markup form is no change in
    // plain text.
    changes += want.AppendOf(text.runes[i], is_plain_text, &expected) ? 1 : 0;
    copied = text.ends[i];
  }
  expected.append(text.utf8, copied, std::string::npos);
  const Walk w = ReplaceAll(*t.table, text.utf8, is_plain_text);
  EXPECT_EQ(w.exit, kExitDone) << t.name;
  EXPECT_EQ(w.consumed, static_cast<int>(text.utf8.size())) << t.name;
  EXPECT_EQ(w.changed, changes) << t.name;
  // A plain comparison rather than EXPECT_EQ, which would print both texts, each of them megabytes
  // long for all code points.
  if (w.out == expected) return;
  for (Rune c : text.center) {
    const Walk one = ReplaceAll(*t.table, Utf8(c), is_plain_text);
    if (one.out != want.Of(c, is_plain_text)) {
      ADD_FAILURE() << t.name << ": U+" << std::hex << c << " gives " << Hex(one.out)
                    << "instead of " << Hex(want.Of(c, is_plain_text));
      return;
    }
  }
  // Reached when each center rune passes alone, so the cause lies in what precedes or follows it,
  // such as a state that is not back at the start.
  ADD_FAILURE() << t.name << ": the sequence differs although each code point alone is right";
}

// Builds the text for one table. Tests that run the same text through several tables call MakeText
// once and use the other overload.
void CheckReplaceSequence(const NamedTable& t, const std::vector<Rune>& runes,
                          const std::vector<Rune>& before, const std::vector<Rune>& after,
                          bool is_plain_text) {
  CheckReplaceSequence(t, MakeText(runes, before, after), is_plain_text);
}

// ---- Record fields ----

TEST(ConversionTablesTest, RecordFields) {
  for (const auto& group : {std::vector<NamedTable>(std::begin(kScans), std::end(kScans)),
                            std::vector<NamedTable>(std::begin(kReplaces), std::end(kReplaces))}) {
    for (const NamedTable& t : group) {
      SCOPED_TRACE(t.name);
      const Utf8StateTable& table = *t.table;
      const bool scan = t.row_shift == 8;
      EXPECT_EQ(table.start_state, 0u);
      EXPECT_EQ(table.start_state_size, t.start_state_size);
      EXPECT_EQ(table.row_shift, t.row_shift);
      EXPECT_EQ(table.entry_width, 1);
      EXPECT_EQ(table.max_expansion, scan ? 0 : 12);
      // The states must fill whole rows, or a lookup in the last row could read past them.
      EXPECT_EQ(table.table_size % (1u << table.row_shift), 0u);
      EXPECT_NE(table.fast_flags, nullptr);
      for (int b = 0x80; b < 256; ++b) EXPECT_NE(table.fast_flags[b], 0) << b;
      // The two remap arrays come together or not at all.
      EXPECT_EQ(table.remaps == nullptr, table.remap_text == nullptr);
    }
  }
  EXPECT_EQ(kKatakanaReplaceTable.remaps != nullptr, true);
  EXPECT_EQ(kFullWidthAlnumReplaceTable.remaps, nullptr);  // shrinks only
}

// ---- Every code point ----

TEST(ConversionTablesTest, ScansStopExactlyAtTheExpectedCharacters) {
  std::string in;
  for (Rune c : AllCodePoints()) in += Utf8(c);
  for (const NamedTable& t : kScans) {
    SCOPED_TRACE(t.name);
    const Expected& want = ExpectedTable(t.name);
    EXPECT_TRUE(want.scan);
    std::set<Rune> stopped;
    size_t at = 0;
    for (;;) {
      int consumed = 0;
      const int e = GenericScan(*t.table, in.data() + at, static_cast<int>(in.size() - at),
                                &consumed);
      // `consumed` leads up to the stopping character, and DecodeRune's length then steps over it.
      // Without that second step the next scan would stop at the same place for ever.
      at += consumed;
      if (e == kExitDone) break;
      ASSERT_EQ(e, kExitStop) << at;
      Rune r;
      at += DecodeRune(&r, in.data() + at);
      stopped.insert(r);
    }
    EXPECT_EQ(at, in.size());
    // Equality of the sets catches both a missed stop and one too many.
    EXPECT_EQ(stopped, want.stops);
  }
  // If the table and the data file lacked the same character they would still agree; these fixed
  // counts would not.
  EXPECT_EQ(ExpectedTable("FullWidthScan").stops.size(), 104u);
  EXPECT_EQ(ExpectedTable("FullWidthAlnumScan").stops.size(), 62u);
  EXPECT_EQ(ExpectedTable("KatakanaScan").stops.size(), 95u);
}

TEST(ConversionTablesTest, ScansStopBetweenAsciiAndAtEachCharacterAlone) {
  for (const NamedTable& t : kScans) {
    SCOPED_TRACE(t.name);
    const Expected& want = ExpectedTable(t.name);
    // Each stop between ASCII letters: the scan takes the letter before it.
    for (Rune c : want.stops) {
      const std::string in = "a" + Utf8(c) + "b";
      // Starts at -1 so that a count the scan failed to write cannot pass.
      int consumed = -1;
      EXPECT_EQ(GenericScan(*t.table, in.data(), static_cast<int>(in.size()), &consumed),
                kExitStop);
      EXPECT_EQ(consumed, 1) << std::hex << c;
    }
  }
}

TEST(ConversionTablesTest, EveryCodePointAloneAndInARow) {
  // In ascending order U+FF9D comes right before the sound mark U+FF9E, so the rune-by-rune
  // expectation holds as long as that pair is not a merge.
  const Text text = MakeText(AllCodePoints(), {}, {});
  for (const NamedTable& t : kReplaces) CheckReplaceSequence(t, text, true);
}

TEST(ConversionTablesTest, EveryCodePointBetweenAsciiLetters) {
  // 'A' and 'z' are changed by some tables and not by others; 0x20 by
  // none, so that three of them make the tables that count ASCII runs
  // exit with 253 right before each code point.
  const Text letters = MakeText(AllCodePoints(), {'A'}, {'z'});
  const Text spaces = MakeText(AllCodePoints(), {' ', ' ', ' '}, {});
  for (const NamedTable& t : kReplaces) {
    CheckReplaceSequence(t, letters, true);
    CheckReplaceSequence(t, spaces, true);
  }
}

TEST(ConversionTablesTest, MappedCodePointsBetweenMappedNeighbours) {
  for (const NamedTable& t : kReplaces) {
    const Expected& want = ExpectedTable(t.name);
    std::vector<Rune> mapped;
    for (const auto& m : want.changes) mapped.push_back(m.first);
    // Has to end the test, since back() and front() below are undefined on an empty vector.
    ASSERT_FALSE(mapped.empty()) << t.name;
    CheckReplaceSequence(t, mapped, {}, {}, true);
    // Descending order gives each rune the opposite neighbours, so a state left over from either
    // side would show.
    std::vector<Rune> reversed(mapped.rbegin(), mapped.rend());
    CheckReplaceSequence(t, reversed, {}, {}, true);
    // Each one between the first and the last mapped code point.
    CheckReplaceSequence(t, mapped, {mapped.back()}, {mapped.front()}, true);
  }
}

TEST(ConversionTablesTest, MarkupVariants) {
  const NamedTable& t = kReplaces[0];
  const Expected& want = ExpectedTable(t.name);
  ASSERT_EQ(want.markup.size(), 5u);
  CheckReplaceSequence(t, AllCodePoints(), {}, {}, false);
  // The last case has no markup form and must give the same output both ways.
  const struct {
    Rune c;
    const char* plain;
    const char* markup;
  } kCases[] = {{0xFF06, "&", "&amp;"},   {0xFF02, "\"", "&quot;"}, {0xFF07, "'", "&apos;"},
                {0xFF1C, "<", "&lt;"},    {0xFF1E, ">", "&gt;"},    {0xFF01, "!", "!"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(ReplaceAll(kFullWidthReplaceTable, Utf8(c.c), true).out, c.plain);
    EXPECT_EQ(ReplaceAll(kFullWidthReplaceTable, Utf8(c.c), false).out, c.markup);
    EXPECT_EQ(want.Of(c.c, false), c.markup);
  }
  // Only the full-width forms have markup variants: ASCII passes.
  EXPECT_EQ(ReplaceAll(kFullWidthReplaceTable, "a&b<", false).out, "a&b<");
}

// ---- Exits ----

TEST(ConversionTablesTest, FourthUnchangedAsciiByteExitsWith253OrNever) {
  for (const NamedTable& t : kReplaces) {
    SCOPED_TRACE(t.name);
    const bool run = ExpectedTable(t.name).ascii_run;
    bool any_253 = false;
    // Looks at every entry, so a table that should never use this exit is checked beyond the
    // inputs tried below.
    for (uint32_t i = 0; i < t.table->table_size; ++i) any_253 |= t.table->states[i] == kExitDoAgain;
    EXPECT_EQ(any_253, run);
    const Walk w = ReplaceOnce(*t.table, "1234", 8);
    EXPECT_EQ(w.exit, run ? kExitDoAgain : kExitDone);
    // In "1234" the fourth digit triggers the exit and is itself neither taken nor written. The
    // capacity of 8 keeps a full output from being the reason.
    EXPECT_EQ(w.consumed, run ? 3 : 4);
    EXPECT_EQ(w.out, run ? "123" : "1234");
    // A character in between starts the count again.
    const Walk v = ReplaceOnce(*t.table, "12\xC2\xA9" "34", 8);
    // Two digits, a two-byte character and two digits make 6 bytes, with no more than two
    // unchanged ASCII bytes in a row.
    EXPECT_EQ(v.exit, kExitDone);
    EXPECT_EQ(v.consumed, 6);
  }
  for (const NamedTable& t : kScans) {
    for (uint32_t i = 0; i < t.table->table_size; ++i) {
      ASSERT_NE(t.table->states[i], kExitDoAgain) << t.name;
    }
  }
  // `run` above comes from the data file, so these fix which tables must have it.
  EXPECT_TRUE(ExpectedTable("CaseFold").ascii_run);
  EXPECT_FALSE(ExpectedTable("ToUpper").ascii_run);
  EXPECT_FALSE(ExpectedTable("ToTitle").ascii_run);
}

TEST(ConversionTablesTest, AsciiRunsAndReplacements) {
  // Results of one call. In "ABCDefgh" the four capitals are changed and each restarts the count,
  // then e, f and g are taken and h exits: 7 bytes. Some literals are split because a \x escape
  // would swallow a following hexadecimal digit such as "c".
  const struct {
    const Utf8StateTable* table;
    const char* in;
    int exit;
    int consumed;
    const char* out;
  } kCases[] = {
      // Four lower-case letters: 253 with three taken; upper-case ones are
      // changed and all taken.
      {&kCaseFoldTable, "abcd", kExitDoAgain, 3, "abc"},
      {&kCaseFoldTable, "ABCD", kExitDone, 4, "abcd"},
      {&kToUpperTable, "abcd", kExitDone, 4, "ABCD"},
      {&kToLowerTable, "ABCDefgh", kExitDoAgain, 7, "abcdefg"},
      // A changed ASCII byte starts the count again.
      {&kCaseFoldTable, "12A34", kExitDone, 5, "12a34"},
      {&kCaseFoldTable, "12A3456", kExitDoAgain, 6, "12a345"},
      {&kToLowerTable, "ab\xC3\x89" "cd", kExitDone, 6, "ab\xC3\xA9" "cd"},
      {&kFullWidthReplaceTable, "\xEF\xBC\xA1" "B", kExitDone, 4, "AB"},
      {&kCaseFoldTable, "\xC3\x9F", kExitDone, 2, "ss"},
      {&kCaseFoldTable, "\xC4\xB0", kExitDone, 2, "i\xCC\x87"},
      {&kToLowerTable, "\xC4\xB0", kExitDone, 2, "i"},
      {&kToUpperTable, "\xC3\x9F", kExitDone, 2, "\xC3\x9F"},
      {&kToTitleTable, "\xC7\x86", kExitDone, 2, "\xC7\x85"},
      {&kToTitleTable, "\xC7\x84", kExitDone, 2, "\xC7\x85"},
  };
  for (const auto& c : kCases) {
    const Walk w = ReplaceOnce(*c.table, c.in, 16);
    EXPECT_EQ(w.exit, c.exit) << c.in;
    EXPECT_EQ(w.consumed, c.consumed) << c.in;
    EXPECT_EQ(w.out, c.out) << c.in;
  }
  // Nothing to read and no room to write is success, not a full output.
  const Walk empty = ReplaceOnce(kCaseFoldTable, "", 0);
  EXPECT_EQ(empty.exit, kExitDone);
  EXPECT_EQ(empty.consumed + empty.filled + empty.changed, 0);
}

TEST(ConversionTablesTest, KanaLettersMergeWithAFollowingSoundMark) {
  const Expected& want = ExpectedTable("ToLowerWidthKana");
  EXPECT_EQ(want.merges.size(), 26u);  // 21 voiced, 5 of them also semi-voiced
  const struct {
    Rune letter, mark, merged;
  } kCases[] = {{0xFF76, 0xFF9E, 0x30AC}, {0xFF73, 0xFF9E, 0x30F4},
                {0xFF80, 0xFF9E, 0x30C0}, {0xFF8A, 0xFF9F, 0x30D1}};
  for (const auto& c : kCases) {
    EXPECT_EQ(want.merges.at({c.letter, c.mark}), c.merged);
    OffsetMap map;
    const Walk w = ReplaceAll(kToLowerWidthKanaTable, Utf8(c.letter) + Utf8(c.mark), true, &map);
    EXPECT_EQ(w.out, Utf8(c.merged));
    // Letter and mark are 3 bytes each. The merged character is 3 bytes too, so it fits where the
    // letter was written.
    EXPECT_EQ(w.consumed, 6);
    // Three unchanged bytes, then the mark deleted.
    EXPECT_EQ(map.DebugString(), "{Offsetmap icu::Edits: =3 -3}");
  }
  // Every half-width letter with each mark: merged where the data says,
  // else the letter and the combining mark; also after and before ASCII.
  for (Rune letter = 0xFF65; letter <= 0xFF9D; ++letter) {
    for (Rune mark : {0xFF9E, 0xFF9F}) {
      auto m = want.merges.find({letter, mark});
      const std::string expected =
          m != want.merges.end() ? Utf8(m->second) : want.Of(letter) + want.Of(mark);
      EXPECT_EQ(ReplaceAll(kToLowerWidthKanaTable, Utf8(letter) + Utf8(mark)).out, expected)
          << std::hex << letter << " " << mark;
      // The leading digits force a kExitDoAgain before the pair, and the "X" after it must still
      // become "x", which shows that the walk is back at its start.
      EXPECT_EQ(ReplaceAll(kToLowerWidthKanaTable, "1234" + Utf8(letter) + Utf8(mark) + "X").out,
                "1234" + expected + "x");
    }
    // The mark not right after the letter stays a combining mark.
    EXPECT_EQ(ReplaceAll(kToLowerWidthKanaTable, Utf8(letter) + "a" + Utf8(0xFF9E)).out,
              want.Of(letter) + "a\xE3\x82\x99");
  }
  // The lowercase-and-width table leaves half-width katakana alone.
  EXPECT_EQ(ReplaceAll(kToLowerWidthTable, Utf8(0xFF76) + Utf8(0xFF9E)).out,
            Utf8(0xFF76) + Utf8(0xFF9E));
}

TEST(ConversionTablesTest, ReplacementsKeepFreeOutputAtLeastTheUnreadInput) {
  // A replacement is made only if the rest of the input would still fit unchanged. Each kana here
  // grows from 3 bytes to 6. With capacity 8 the first would leave 2 bytes for 3 unread, so
  // nothing is taken; with 9 it leaves exactly 3 and is taken, but the second then needs 6 and
  // stops the walk; 12 holds both.
  const struct {
    const Utf8StateTable* table;
    std::string in;
    int capacity;
    int exit, consumed, filled;
  } kCases[] = {
      {&kCaseFoldTable, "\xC4\xB0", 2, kExitOutputFull, 0, 0},
      {&kCaseFoldTable, "\xC4\xB0", 3, kExitDone, 2, 3},
      {&kCaseFoldTable, "a\xC4\xB0" "b", 4, kExitOutputFull, 1, 1},
      {&kCaseFoldTable, "a\xC4\xB0" "b", 5, kExitDone, 4, 5},
      {&kCaseFoldTable, "ab", 1, kExitOutputFull, 0, 0},  // capacity below the input
      {&kKatakanaReplaceTable, "\xE3\x82\xAC\xE3\x82\xAC", 8, kExitOutputFull, 0, 0},
      {&kKatakanaReplaceTable, "\xE3\x82\xAC\xE3\x82\xAC", 9, kExitOutputFull, 3, 6},
      {&kKatakanaReplaceTable, "\xE3\x82\xAC\xE3\x82\xAC", 12, kExitDone, 6, 12},
      {&kFullWidthReplaceTable, "\xEF\xBC\x86", 3, kExitDone, 3, 1},
  };
  for (const auto& c : kCases) {
    const Walk w = ReplaceOnce(*c.table, c.in, c.capacity);
    EXPECT_EQ(w.exit, c.exit) << Hex(c.in) << c.capacity;
    EXPECT_EQ(w.consumed, c.consumed) << Hex(c.in) << c.capacity;
    EXPECT_EQ(w.filled, c.filled) << Hex(c.in) << c.capacity;
  }
  // "&amp;" takes 5 bytes and only 4 are there, while the plain "&" above fits in 3.
  const Walk markup = ReplaceOnce(kFullWidthReplaceTable, "\xEF\xBC\x86", 4, false);
  EXPECT_EQ(markup.exit, kExitOutputFull);
  EXPECT_EQ(markup.consumed, 0);
}

TEST(ConversionTablesTest, IllFormedTextStopsWithBadUtf8) {
  // What every table catches: bad lead bytes, a continuation byte out of
  // range, a text that ends inside a character. 256-entry rows also catch
  // ASCII or a lead byte where a continuation byte belongs.
  const struct {
    std::string in;
    int consumed;
    bool all_tables;
  } kCases[] = {
      {"ab\x80", 2, true},           {"ab\xC0\x80", 2, true},      {"ab\xC1\xBF", 2, true},
      {"ab\xF5\x80\x80\x80", 2, true}, {"ab\xFF", 2, true},        {"ab\xE0\x80\x80", 2, true},
      {"ab\xED\xA0\x80", 2, true},   {"ab\xF0\x80\x80\x80", 2, true}, {"ab\xF4\x90\x80\x80", 2, true},
      {"ab\xE2\x82", 2, true},       {"ab\xF0\x9F\x98", 2, true},  {"\xC3", 0, true},
      {"ab\xC3" "a", 2, false},      {"ab\xE2\x82" "a", 2, false}, {"ab\xC3\xC3\xA9", 2, false},
  };
  for (const auto& c : kCases) {
    for (const NamedTable& t : kScans) {
      int consumed = -1;
      EXPECT_EQ(GenericScan(*t.table, c.in.data(), static_cast<int>(c.in.size()), &consumed),
                kExitBadUtf8)
          << t.name << " " << Hex(c.in);
      EXPECT_EQ(consumed, c.consumed) << t.name << " " << Hex(c.in);
    }
    if (!c.all_tables) continue;
    for (const NamedTable& t : kReplaces) {
      // The 8 spare bytes rule out kExitOutputFull as the reason for stopping.
      const Walk w = ReplaceOnce(*t.table, c.in, static_cast<int>(c.in.size()) + 8);
      EXPECT_EQ(w.exit, kExitBadUtf8) << t.name << " " << Hex(c.in);
      EXPECT_EQ(w.consumed, c.consumed) << t.name << " " << Hex(c.in);
      // The output must equal that of the good prefix alone, so bytes already copied from the bad
      // character have to be taken back.
      EXPECT_EQ(w.out, ReplaceAll(*t.table, c.in.substr(0, c.consumed)).out) << t.name;
    }
  }
}

// Walks every (row, bytes written since the walk left the start row, at
// most 3) that some byte string reaches: every entry read lies inside the
// states, no exit takes back more bytes than were written, and 253 comes
// only in the start block after progress.
TEST(ConversionTablesTest, EveryReachableWalkStaysInside) {
  for (const auto& group : {std::vector<NamedTable>(std::begin(kScans), std::end(kScans)),
                            std::vector<NamedTable>(std::begin(kReplaces), std::end(kReplaces))}) {
    for (const NamedTable& t : group) {
      const Utf8StateTable& table = *t.table;
      const uint64_t width = uint64_t{1} << table.row_shift;
      std::set<std::pair<uint64_t, int>> seen;
      std::vector<std::pair<uint64_t, int>> todo = {{0, 0}};
      bool inside = true;
      // Stands in for each table read. An index outside the states is recorded and answered with
      // an exit, so the search neither reads there nor follows it.
      auto at = [&](uint64_t i) -> int {
        if (i >= table.table_size) {
          inside = false;
          return kExitBadUtf8;
        }
        return table.states[i];
      };
      while (!todo.empty() && inside) {
        const auto [row, depth] = todo.back();
        todo.pop_back();
        // With the depth capped, there are finitely many pairs, and skipping known ones makes the
        // search end although the rows form cycles.
        if (!seen.insert({row, depth}).second) continue;
        const bool in_start = row < table.start_state_size;
        for (int b = 0; b < 256; ++b) {
          const int e = at(row + b);
          const int written = depth + 1;
          // Values below kExitBadUtf8 are next states, given as row numbers: with 64-entry rows,
          // state 20 starts at entry 1280.
          if (e < kExitBadUtf8) {
            // No exit takes back more than 3 bytes, so greater depths need not be told apart.
            todo.push_back({static_cast<uint64_t>(e) * width, std::min(written, 3)});
            continue;
          }
          int take_back = 0;
          switch (e) {
            case kExitDoAgain:
              // A caller that resumes after this exit would loop for ever if no byte had been
              // taken.
              EXPECT_TRUE(in_start && depth > 0) << t.name << " " << row << "+" << b;
              break;
            case kExitSetLast1:
            case kExitSetLast2:
            case kExitSetLast3:
              // The distance from kExitStop is the number of bytes to overwrite; each new byte is
              // stored one row further on, in the same column.
              take_back = e - kExitStop;
              for (int j = 1; j <= take_back; ++j) at(row + b + j * width);
              break;
            case kExitShrink2To1:
              take_back = 2;
              at(row + b + width);
              break;
            case kExitShrink3To1:
            case kExitShrink3To2:
              take_back = 3;
              // Only the farthest replacement byte is checked, since a nearer one has a smaller
              // index.
              at(row + b + 2 * width);
              break;
            case kExitSetLast1Start:
              take_back = 1;
              // The step is 256 entries whatever the row width, past all byte values of the start
              // row.
              at(row + b + 256);
              break;
            case kExitRemapShort:
            case kExitRemapLong:
            case kExitRemapKana:
              EXPECT_NE(table.remaps, nullptr) << t.name;
              at(row + b + 2 * (in_start ? 256 : width));
              break;
            default:
              break;
          }
          // Otherwise the output position would move back over bytes this walk did not write, or
          // before the buffer.
          EXPECT_LE(take_back, written) << t.name << " " << row << "+" << b;
        }
      }
      EXPECT_TRUE(inside) << t.name;
      // Guards against an empty success: a start row holding nothing but exits would be the only
      // pair seen.
      EXPECT_GT(seen.size(), 1u);
    }
  }
}

// Any bytes whatever: the walks end with one of their exits, on counts
// inside the buffers, with room left for the unread input. (The fuzz
// target and the sanitizer builds look further.)
TEST(ConversionTablesTest, ArbitraryBytesStayInsideTheBuffers) {
  // A fixed seed, so that a failing round comes back on the next run.
  std::mt19937 rng(23);
  const std::string alphabet = "aA \xC3\xA9\xE3\x82\xAC\xEF\xBD\xB6\xBE\x9E\x80\xBF\xC2\xF0\x90\xF4";
  for (int round = 0; round < 4000; ++round) {
    std::string in(rng() % 24, '\0');
    for (char& ch : in) {
      // Half of the bytes come from pieces of real characters, because uniformly random bytes
      // would seldom get past the first bad one.
      ch = rng() % 2 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    }
    const int n = static_cast<int>(in.size());
    for (const NamedTable& t : kReplaces) {
      // Never below the input length, so the free output covers the unread input from the start.
      const int capacity = n + static_cast<int>(rng() % 8);
      for (bool plain : {true, false}) {
        // Four filler bytes lie on each side of the output, which begins at index 4; a write
        // outside the capacity would change them.
        std::string out(capacity + 8, '\x55');
        int consumed = -1, filled = -1, changed = -1;
        OffsetMap map;
        const int e = GenericReplaceAll(*t.table, in.data(), n, &out[4], capacity, plain,
                                        &consumed, &filled, &changed, &map);
        // kExitDoAgain is not accepted: GenericReplaceAll has to deal with it itself.
        ASSERT_TRUE(e == kExitDone || e == kExitBadUtf8 || e == kExitOutputFull ||
                    e == kExitStop)
            << t.name << " " << Hex(in) << e;
        ASSERT_GE(consumed, 0);
        ASSERT_LE(consumed, n);
        ASSERT_GE(filled, 0);
        ASSERT_LE(capacity - filled, capacity);
        // As `consumed` is at most `n`, this also shows that `filled` does not exceed the
        // capacity.
        ASSERT_GE(capacity - filled, n - consumed) << t.name << " " << Hex(in);
        ASSERT_EQ(out.substr(0, 4), "\x55\x55\x55\x55") << t.name << " " << Hex(in);
        ASSERT_EQ(out.substr(4 + capacity), "\x55\x55\x55\x55");
        if (e == kExitDone) {
          ASSERT_EQ(consumed, n);
        }
      }
    }
    for (const NamedTable& t : kScans) {
      int consumed = -1;
      const int e = GenericScan(*t.table, in.data(), n, &consumed);
      ASSERT_TRUE(e == kExitDone || e == kExitBadUtf8 || e == kExitStop);
      // Whatever the exit, a scan may stop only between characters, so the part it took must be
      // well-formed.
      ASSERT_TRUE(IsWellFormedUtf8(in.data(), consumed)) << t.name << " " << Hex(in);
    }
  }
}

}  // namespace
