/*
 * Runs the text splitters and number takers on edge-case texts and compares a compact string
 * picture of what each call returned, stored and left at its cursor. Most cases are table rows
 * made of a name, a function that builds the picture and the picture expected; small helpers turn
 * one call, or a run of calls, into such a string. Two of the helpers also run the in-place and
 * the copying or viewing form of a splitter on the same text and expect them to agree. What a
 * string can't show, such as death on a bad argument, the process locale or bytes past the end of
 * a text, has tests of its own.
 */
#include "strings/split.h"

#include <bitset>
#include <clocale>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "strings/testing/edge_case_table.h"

namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using strings_testing::Row;
using strings_testing::RunTable;

// Tokens shown as [a][b]...
template <typename Container>
std::string Show(const Container& tokens) {
  // The brackets keep empty tokens and outer blanks visible: no tokens give "", one empty token
  // gives "[]".
  std::string out;
  for (const auto& token : tokens) absl::StrAppend(&out, "[", token, "]");
  return out;
}

// One bit per byte value, for the splitters that take a set of delimiters. The length comes from
// the view, so a NUL can be a member if the caller passes a string that counts it.
std::bitset<256> Bytes(absl::string_view members) {
  std::bitset<256> set;
  // Where char is signed, a byte from 0x80 up would be negative without the cast and become a huge
  // index, for which bitset::set throws.
  for (const char c : members) set.set(static_cast<unsigned char>(c));
  return set;
}

// Takes numbers with `take` until it fails, showing each result as
// "value;" and the failure as "!value" plus what is left at the cursor.
template <typename T, typename Take>
std::string TakeAll(const char* text, const char* delimiters, Take take) {
  const char* cursor = text;
  std::string out;
  // Kept across calls, so the number after "!" is what the failing call left here: "12,x" ends in
  // "!0x" because reading "x" stored 0, while a call on a finished text leaves the last number.
  T value{};
  // The bound ends the run even if a cursor stops advancing; eight successes give a result without
  // a "!" part.
  for (int i = 0; i < 8; ++i) {
    if (!take(&cursor, delimiters, &value)) {
      // "(null)" tells a finished text from an empty rest. For "12x" the result is "!1212x": the
      // stored 12, then the unmoved cursor at "12x".
      absl::StrAppend(&out, "!", value, cursor == nullptr ? "(null)" : cursor);
      break;
    }
    absl::StrAppend(&out, value, ";");
  }
  return out;
}

TEST(SplitTokensTest, EdgeCases) {
  RunTable({
      {"token: empty token between delimiters",
       [] {
         const char* cursor = "a,,b";
         std::string out;
         // The third call takes "b" and nulls the cursor. The fourth and fifth run on the null
         // cursor and must give empty tokens and leave it null.
         for (int i = 0; i < 5; ++i) out += "[" + TakeNextToken(&cursor, ",") + "]";
         return out + (cursor == nullptr ? "null" : "set");
       },
       "[a][][b][][]null"},
      {"token: any of several delimiters",
       [] {
         const char* cursor = "a;b c";
         // A null cursor is the only end signal: the call that takes "c" finds no delimiter after
         // it and nulls the cursor, so no extra empty token appears.
         std::string out;
         while (cursor != nullptr) out += "[" + TakeNextToken(&cursor, "; ") + "]";
         return out;
       },
       "[a][b][c]"},
      {"token: empty delimiter set takes the rest",
       [] {
         const char* cursor = "a,b";
         // No byte matches an empty set, so the comma stays in the token and one call finishes the
         // text.
         const std::string token = TakeNextToken(&cursor, "");
         return token + (cursor == nullptr ? "|null" : "|set");
       },
       "a,b|null"},
      {"int: then a non-number",
       [] { return TakeAll<int>("12,x", ",", TakeNextInt); }, "12;!0x"},
      {"int: number followed by junk keeps the value, not the cursor",
       [] { return TakeAll<int>("12x", ",", TakeNextInt); }, "!1212x"},
      {"int: the end of the text nulls the cursor",
       [] { return TakeAll<int>(" -3, 0x10,010", ",", TakeNextInt); }, "-3;16;8;!8(null)"},
      {"hex uint", [] { return TakeAll<unsigned>("ff", ",", TakeNextHexUInt); }, "255;!255(null)"},
      {"dec int: a leading 0 is not octal",
       [] { return TakeAll<int>("010", ",", TakeNextDecInt); }, "10;!10(null)"},
      {"long is 32 bits and clamps",
       [] { return TakeAll<int32_t>("4294967296", ",", TakeNextLong); },
       "2147483647;!2147483647(null)"},
      {"uint: '-1' wraps to 32 bits",
       [] { return TakeAll<unsigned>("-1", ",", TakeNextUInt); }, "4294967295;!4294967295(null)"},
      {"uint64", [] { return TakeAll<uint64_t>("18446744073709551615", ",", TakeNextUInt64); },
       "18446744073709551615;!18446744073709551615(null)"},
      {"dec int64",
       [] { return TakeAll<int64_t>("-9223372036854775808;1", ";", TakeNextDecInt64); },
       "-9223372036854775808;1;!1(null)"},
      {"hex uint64", [] { return TakeAll<uint64_t>("0xFFFFFFFFFF", ",", TakeNextHexUInt64); },
       "1099511627775;!1099511627775(null)"},
      {"dec uint", [] { return TakeAll<unsigned>("7 8", " ", TakeNextDecUInt); }, "7;8;!8(null)"},
      {"int64 base 0", [] { return TakeAll<int64_t>("0x7fffffffffff", ",", TakeNextInt64); },
       "140737488355327;!140737488355327(null)"},
      {"dec long", [] { return TakeAll<int32_t>("-5|6", "|", TakeNextDecLong); }, "-5;6;!6(null)"},
      {"dec uint64", [] { return TakeAll<uint64_t>("5", ",", TakeNextDecUInt64); }, "5;!5(null)"},
      {"double", [] { return TakeAll<double>("1.5,-2e3", ",", TakeNextDouble); },
       "1.5;-2000;!-2000(null)"},
      {"float", [] { return TakeAll<float>("0.25 x", " ", TakeNextFloat); }, "0.25;!0x"},
      {"range with a tail", [] {
         // In the range rows both bounds start at -1, so a bound that the call did not store shows
         // as -1.
         int from = -1, to = -1;
         // Text after the second number does not make the range fail.
         const bool ok = ParseIntRange("3-7 tail", &from, &to);
         return absl::StrCat(ok, ",", from, ",", to);
       }, "1,3,7"},
      {"range: only the lower bound", [] {
         int from = -1, to = -1;
         // Without a '-' the upper bound is open: the call succeeds and leaves `to` alone.
         const bool ok = ParseIntRange("3", &from, &to);
         return absl::StrCat(ok, ",", from, ",", to);
       }, "1,3,-1"},
      {"range: '-' alone", [] {
         int from = -1, to = -1;
         // Both bounds are open and that counts as success; the two -1 are the starting values,
         // not parsed numbers.
         const bool ok = ParseIntRange("-", &from, &to);
         return absl::StrCat(ok, ",", from, ",", to);
       }, "1,-1,-1"},
      {"range: empty", [] {
         int from = -1, to = -1;
         const bool ok = ParseIntRange("", &from, &to);
         return absl::StrCat(ok, ",", from, ",", to);
       }, "1,-1,-1"},
      {"range: bad upper bound stores nothing", [] {
         int from = -1, to = -1;
         // The 3 is readable, yet `from` keeps -1: neither bound may be stored until both are
         // known to be good.
         const bool ok = ParseIntRange("3-x", &from, &to);
         return absl::StrCat(ok, ",", from, ",", to);
       }, "0,-1,-1"},
      {"range: '-5' is an upper bound", [] {
         int from = -1, to = -1;
         // A leading '-' is the separator, not a sign, so the 5 goes to `to`.
         const bool ok = ParseIntRange("-5", &from, &to);
         return absl::StrCat(ok, ",", from, ",", to);
       }, "1,-1,5"},
      {"range: '5--3'", [] {
         int from = -1, to = -1;
         // The first '-' separates and the second is the sign of the upper bound. An upper bound
         // below the lower one is accepted.
         const bool ok = ParseIntRange("5--3", &from, &to);
         return absl::StrCat(ok, ",", from, ",", to);
       }, "1,5,-3"},
      {"range: beyond 32 bits", [] {
         int from = -1, to = -1;
         // The upper bound is 2^32. It must fail the call rather than be clamped, and the good
         // lower bound is not stored either.
         const bool ok = ParseIntRange("1-4294967296", &from, &to);
         return absl::StrCat(ok, ",", from, ",", to);
       }, "0,-1,-1"},
      {"int list", [] {
         // A named array gives a start to measure the returned pointer from. The number after '@'
         // is the offset where reading stopped, here 5, the terminating NUL.
         static const char kText[] = "1 2 3";
         std::vector<int> v;
         const char* end = ParseIntList(kText, &v);
         return absl::StrCat(absl::StrJoin(v, ","), "@", end - kText);
       }, "1,2,3@5"},
      {"int list: stops at a comma", [] {
         static const char kText[] = "1,2";
         std::vector<int> v;
         const char* end = ParseIntList(kText, &v);
         return absl::StrCat(absl::StrJoin(v, ","), "@", end - kText);
       }, "1@1"},
      {"int list: trailing blank stops where the last conversion started", [] {
         static const char kText[] = "4 ";
         // The 9 is there to show that the list functions append.
         std::vector<int> v = {9};
         // After the 4 a new conversion starts at offset 1, skips the blank and finds no digit.
         // The result is that start, 1, and not 2.
         const char* end = ParseIntList(kText, &v);
         return absl::StrCat(absl::StrJoin(v, ","), "@", end - kText);
       }, "9,4@1"},
      {"int64 list", [] {
         // The first number needs more than 32 bits. It fills offsets 0 to 10, the tab is at 11
         // and the "1" at 12, so reading stops at 13, on the 'x'.
         static const char kText[] = "-9000000000\t1x";
         std::vector<int64_t> v;
         const char* end = ParseInt64List(kText, &v);
         return absl::StrCat(absl::StrJoin(v, ","), "@", end - kText);
       }, "-9000000000,1@13"},
      {"key and values", [] {
         // Both outputs start filled, to show that the call replaces their contents.
         std::string key = "old";
         std::vector<std::string> values = {"old"};
         const bool ok = SplitLineIntoKeyAndValues("key = a b", " =", " ", &key, &values);
         return absl::StrCat(ok, key, Show(values));
       }, "1key[a][b]"},
      {"key and values: no key delimiter", [] {
         std::string key = "old";
         std::vector<std::string> values = {"old"};
         // Even a failed call empties both outputs: neither "old" is left after the "0".
         const bool ok = SplitLineIntoKeyAndValues("key", "=", " ", &key, &values);
         return absl::StrCat(ok, key, Show(values));
       }, "0"},
      {"key and values: no value keeps the key", [] {
         std::string key;
         std::vector<std::string> values;
         // The call fails for want of a value but has already stored the key, so a false result
         // does not mean that the key is empty.
         const bool ok = SplitLineIntoKeyAndValues("key=", "=", " ", &key, &values);
         return absl::StrCat(ok, key, Show(values));
       }, "0key"},
      {"key and values: only value delimiters", [] {
         std::string key;
         std::vector<std::string> values;
         // Blanks that are value delimiters yield no empty values, so this fails just as "key="
         // does.
         const bool ok = SplitLineIntoKeyAndValues("k=  ", "=", " ", &key, &values);
         return absl::StrCat(ok, key, Show(values));
       }, "0k"},
      {"key and values: no value delimiters, nothing trimmed", [] {
         std::string key;
         std::vector<std::string> values;
         // The key is empty, which is accepted, so nothing stands between the "1" and the single
         // value.
         const bool ok = SplitLineIntoKeyAndValues("=a b ", "=", "", &key, &values);
         return absl::StrCat(ok, key, Show(values));
       }, "1[a b ]"},
      {"key-value pairs", [] {
         std::vector<std::pair<std::string, std::string>> pairs = {{"old", "old"}};
         // "b" has no '=', which makes the result false, but an empty pair holds its place and
         // "c=3" is still read. A caller can't take false to mean that reading stopped there.
         const bool ok = SplitLineIntoKeyValuePairs("a=1;b;c=3", "=", ";", &pairs);
         std::string out = absl::StrCat(ok);
         for (const auto& [k, v] : pairs) absl::StrAppend(&out, "(", k, ",", v, ")");
         return out;
       }, "0(a,1)(,)(c,3)"},
      {"key-value pairs: no pair delimiters", [] {
         std::vector<std::pair<std::string, std::string>> pairs;
         // With no pair delimiter the ';' is ordinary text and ends up in the value.
         const bool ok = SplitLineIntoKeyValuePairs("a=1;b", "=", "", &pairs);
         std::string out = absl::StrCat(ok);
         for (const auto& [k, v] : pairs) absl::StrAppend(&out, "(", k, ",", v, ")");
         return out;
       }, "1(a,1;b)"},
      {"key-value pairs: empty line", [] {
         std::vector<std::pair<std::string, std::string>> pairs;
         const bool ok = SplitLineIntoKeyValuePairs("", "=", ";", &pairs);
         // The expected "10" is the result 1 followed by the size 0.
         return absl::StrCat(ok, pairs.size());
       }, "10"},
      {"escapes: skipping empties",
       [] {
         // Unlike the key and value functions, this one appends to what the vector holds.
         std::vector<std::string> out = {"old"};
         // The escaped comma joins a and b, the empty token between the two plain commas is
         // dropped, and the last backslash, with nothing after it to escape, is kept.
         SplitWithEscapes(R"(a\,b,,c\)", ',', &out);
         return Show(out);
       },
       R"([old][a,b][c\])"},
      {"escapes: keeping empties",
       [] {
         std::vector<std::string> out;
         SplitWithEscapesAllowEmpty(R"(a\,b,,c\)", ',', &out);
         return Show(out);
       },
       R"([a,b][][c\])"},
      {"escapes: other bytes keep their backslash",
       [] {
         std::vector<std::string> out;
         // The 'y' is neither the delimiter nor a backslash, so the pair is copied whole.
         SplitWithEscapes(R"(x\yz)", ',', &out);
         return Show(out);
       },
       R"([x\yz])"},
      {"escapes: an escaped backslash",
       [] {
         std::vector<std::string> out;
         SplitWithEscapes(R"(a\\b)", ',', &out);
         return Show(out);
       },
       R"([a\b])"},
      {"escapes: an escaped backslash before a delimiter",
       [] {
         std::vector<std::string> out;
         // Escapes pair up from the left: the first backslash takes the second, which leaves the
         // comma a real delimiter. Looking only at the byte before the comma would join the
         // tokens.
         SplitWithEscapes(R"(a\\,b)", ',', &out);
         return Show(out);
       },
       R"([a\][b])"},
      {"escapes: empty text, keeping empties",
       [] {
         std::vector<std::string> out;
         // A text without delimiters is one token, even when that token is empty.
         SplitWithEscapesAllowEmpty("", ',', &out);
         return Show(out);
       },
       "[]"},
      {"escapes: trailing delimiter, keeping empties",
       [] {
         std::vector<std::string> out;
         // One delimiter separates two tokens, so the empty one after it counts.
         SplitWithEscapesAllowEmpty("a,", ',', &out);
         return Show(out);
       },
       "[a][]"},
      {"escapes: any of a set",
       [] {
         std::vector<std::string> out;
         // The two final blanks add nothing because this form drops empty tokens.
         SplitWithEscapesAnyOf(R"(a;b c\;d  )", Bytes("; "), &out);
         return Show(out);
       },
       "[a][b][c;d]"},
      {"escapes: any of a set, keeping empties",
       [] {
         std::vector<std::string> out;
         // This is not a raw literal: the text ends in one backslash and a space, and the escaped
         // space belongs to the last token. The ';' and the space after "a" enclose the empty
         // token.
         SplitWithEscapesAnyOfAllowEmpty("a; b\\ ", Bytes("; "), &out);
         return Show(out);
       },
       "[a][][b ]"},
      {"escapes: into a set",
       [] {
         // The "a" already present and the repeated "b" each appear once, since a set keeps no
         // duplicates.
         std::set<std::string> out = {"a"};
         SplitWithEscapesToSet("b,a,,b", ',', &out);
         return Show(out);
       },
       "[a][b]"},
      {"escapes: any of, into a set",
       [] {
         std::set<std::string> out;
         // The explicit lengths 6 and 2 keep the NUL bytes, in the text as data to split and in
         // the set as a delimiter. Without them both strings would end at the NUL.
         SplitWithEscapesAnyOfToSet(std::string("b\0a;;b", 6), Bytes(std::string(";\0", 2)), &out);
         return Show(out);
       },
       "[a][b]"},
  });
}

TEST(SplitTokensDeathTest, BackslashIsNoDelimiter) {
  std::vector<std::string> v;
  std::set<std::string> s;
  const char* const kText = "Check !delimiter_check\\('\\\\\\\\'\\) failed: \\\\ is not allowed";
  // The text has no backslash, so it is the delimiter argument alone that ends the process. Each
  // statement dies in a child process, which leaves `v` and `s` here unchanged.
  EXPECT_DEATH(SplitWithEscapes("a", '\\', &v), kText);
  EXPECT_DEATH(SplitWithEscapesAllowEmpty("a", '\\', &v), kText);
  EXPECT_DEATH(SplitWithEscapesToSet("a", '\\', &s), kText);
  // One backslash among other members is enough to be refused.
  EXPECT_DEATH(SplitWithEscapesAnyOf("a", Bytes(",\\"), &v), kText);
  EXPECT_DEATH(SplitWithEscapesAnyOfAllowEmpty("a", Bytes("\\"), &v), kText);
  EXPECT_DEATH(SplitWithEscapesAnyOfToSet("a", Bytes("\\"), &s), kText);
}

TEST(SplitTokensTest, DoublesIgnoreTheProcessLocale) {
  // A locale with a decimal comma, when the machine has one.
  const char* const kCommaLocales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C.UTF-8"};
  // A later setlocale call may overwrite the string it returned, so the name is copied before the
  // loop changes the locale.
  std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  // The first name the machine knows wins. A failed setlocale changes nothing, so with none of
  // them the test runs in the locale it started with.
  for (const char* name : kCommaLocales) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) break;
  }
  // Under a decimal comma, a conversion that followed the locale would stop at the '.' of "1.5"
  // and take "2,5" whole.
  const char* cursor = "1.5;2,5";
  double value = 0;
  EXPECT_TRUE(TakeNextDouble(&cursor, ";", &value));
  EXPECT_EQ(value, 1.5);
  EXPECT_FALSE(TakeNextDouble(&cursor, ";", &value));  // ',' is no decimal point
  // The number before the junk is stored although the call fails.
  EXPECT_EQ(value, 2);
  // The locale belongs to the whole process, so it must be put back. The checks above are EXPECT,
  // not ASSERT, so a mismatch still reaches this line.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

// ---- CSV, nested lines, clipping, wrapping ----

std::string Csv(const std::string& line, char delimiter = ',') {
  // The in-place form needs a writable text ending in a NUL. Its fields are pointers into this
  // buffer, so they must be shown before it goes away.
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  std::vector<char*> fields;
  SplitCsvLine(buffer.data(), delimiter, &fields);
  std::vector<std::string> copy;
  SplitCsvLine(line, delimiter, &copy);
  const std::string in_place = Show(fields);
  // A row states one expected string, and this check makes it hold for the copying form too.
  EXPECT_EQ(Show(copy), in_place) << line;
  return in_place;
}

// Splits a copy of `line` and shows the columns and, after '|', the error
// position or "ok".
std::string Nested(const std::string& line, const char* pairs, bool escapes = false) {
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  std::vector<char*> columns;
  // The in-place forms return null on success, else a pointer to the offending byte; the view
  // forms only say whether they succeeded.
  const char* error = escapes ? SplitNestedLineWithEscapes(buffer.data(), ',', pairs, &columns)
                              : SplitNestedLine(buffer.data(), ',', pairs, &columns);
  std::vector<absl::string_view> views;
  const bool ok = escapes ? SplitNestedLineViewWithEscapes(line, ',', pairs, &views)
                          : SplitNestedLineView(line, ',', pairs, &views);
  EXPECT_EQ(ok, error == nullptr) << line;
  // After an error the two forms need only agree that there was one; their columns are not
  // compared.
  if (ok) {
    EXPECT_EQ(Show(views), Show(columns)) << line;
  }
  // The position is an offset in the buffer: for "a,(b" it is 4, the NUL where the open part ran
  // out of text.
  return Show(columns) + "|" +
         (error == nullptr ? "ok" : std::to_string(error - buffer.data()));
}

std::string Clip(std::string s, int max_len) {
  // With a limit of 10, three bytes go to the ellipsis and 7 remain. "hello w" is cut back to the
  // space at 5, giving "hello...". Without whitespace, a limit of 8 keeps 5 letters: "abcde...".
  ClipWithEllipsis(&s, max_len);
  return s;
}

std::string Wrap(const char* text, int max_len, int max_lines) {
  std::vector<std::string> lines;
  // Rows that pass 0 for max_lines expect no cap. With 8 and 2, "hello world foo" breaks before
  // the space at 5, and the rest, " world foo", is clipped to 8 bytes as the last line: "
  // worl...".
  WrapIntoLines(text, max_len, max_lines, &lines);
  return Show(lines);
}

TEST(SplitLinesTest, EdgeCases) {
  // Openers and closers stand side by side: '(' with ')', then the quote, which closes itself.
  const char* const kPairs = "()\"\"";
  RunTable({
      {"csv: quoting and doubled quotes, the extra empty field",
       [] { return Csv(R"(a,"b,""c""", d ,,)"); }, R"([a][b,"c"][d][][])"},
      {"csv: text after the closing quote is dropped",
       [] { return Csv(R"("ab"cd,e)"); }, "[ab][e]"},
      {"csv: an unclosed quote runs to the end, commas included",
       [] { return Csv(R"(x, "a,b)"); }, "[x][a,b]"},
      {"csv: ';' does not unquote", [] { return Csv(R"("a;b";" c" ;)", ';'); },
       R"(["a][b"][" c"][])"},
      {"csv: whitespace delimiter is not skipped", [] { return Csv("a\t\tb", '\t'); },
       "[a][][b]"},
      {"csv: empty line", [] { return Csv(""); }, ""},
      {"csv: blank line", [] { return Csv("  "); }, "[]"},
      {"csv: one delimiter", [] { return Csv(","); }, "[][]"},
      {"csv: the string form stops at a NUL", [] {
         std::vector<std::string> fields;
         // The s suffix keeps the bytes after the NUL in the string, so it is the splitter that
         // stops there and not the literal.
         SplitCsvLine("a,b\0,c"s, ',', &fields);
         return Show(fields);
       }, "[a][b]"},
      {"csv: the short form uses ','", [] {
         // The line is an array because splitting in place writes to it, and a string literal must
         // not be written.
         char line[] = "a;b,c";
         std::vector<char*> fields;
         SplitCsvLine(line, &fields);
         return Show(fields);
       }, "[a;b][c]"},
      {"nested: parentheses and quotes",
       [kPairs] { return Nested(R"(a,(b,c),"d,e")", kPairs); }, R"([a][(b,c)]["d,e"]|ok)"},
      {"nested: open part reports the NUL",
       [kPairs] { return Nested("a,(b", kPairs); }, "[a][(b]|4"},
      {"nested: unexpected closer", [kPairs] { return Nested("a,b)", kPairs); }, "[a][b)]|3"},
      {"nested: a closer inside quotes is still unexpected",
       [kPairs] { return Nested(R"~((")"),x)~", kPairs); }, R"~([(")"),x]|2)~"},
      {"nested: quotes inside parentheses",
       [kPairs] { return Nested(R"(("a,b"),x)", kPairs); }, R"([("a,b")][x]|ok)"},
      {"nested: wrong closer inside a part",
       [] { return Nested("[(]),x", "()[]"); }, "[[(]),x]|2"},
      {"nested: unpaired final byte is its own closer",
       [] { return Nested("|a,b|,c", "()|"); }, "[|a,b|][c]|ok"},
      {"nested: backslash is ordinary without escapes",
       [kPairs] { return Nested(R"(\(,a)", kPairs); }, R"([\(,a]|4)"},
      {"nested: backslash escapes with escapes",
       [kPairs] { return Nested(R"(\(,a\,b)", kPairs, true); }, R"([\(][a\,b]|ok)"},
      {"nested: escaped closer",
       [kPairs] { return Nested(R"((a\)),b)", kPairs, true); }, R"([(a\))][b]|ok)"},
      {"nested: trailing backslash ends the scan",
       [kPairs] { return Nested(R"(a,b\)", kPairs, true); }, R"([a][b\]|ok)"},
      {"nested: trailing backslash inside an open part",
       [kPairs] { return Nested(R"((a\)", kPairs, true); }, R"([(a\]|3)"},
      {"nested view: NUL bytes are ordinary",
       [] {
         std::vector<absl::string_view> views;
         const bool ok = SplitNestedLineView("a\0b,c"s, ',', "()", &views);
         // The digits are success, two columns, and three bytes in the first column: a, NUL and b.
         return absl::StrCat(ok, views.size(), views[0].size());
       },
       "123"},
      {"clip at the space found searching back",
       [] { return Clip("hello wonderful world", 10); }, "hello..."},
      {"clip: max 3 has no ellipsis", [] { return Clip("hello wonderful world", 3); }, "hel"},
      {"clip: short enough", [] { return Clip("hello", 5); }, "hello"},
      {"clip: negative max changes nothing", [] { return Clip("hello", -1); }, "hello"},
      {"clip: max 0", [] { return Clip("hello", 0); }, ""},
      {"clip: no whitespace", [] { return Clip("abcdefghij", 8); }, "abcde..."},
      {"clip: a long limit searches back 9 bytes at most",
       [] { return Clip("a bcdefghijklmnopqrstuvwxyz", 20); }, "a bcdefghijklmnop..."},
      {"clip: within the search window",
       [] { return Clip("abcdefghij klmnopqrstuvwxyz", 20); }, "abcdefghij..."},
      {"clip: whitespace below the search window is not seen",
       [] { return Clip("abcdefgh ijklmnopqrstuvwxyz", 20); }, "abcdefgh ijklmnop..."},
      {"clip measures up to a NUL", [] { return Clip("ab\0cdefgh"s, 4); }, "ab\0cdefgh"s},
      {"wrap", [] { return Wrap("hello world foo", 8, 0); }, "[hello][ world][ foo]"},
      {"wrap: at most 2 lines",
       [] { return Wrap("hello world foo", 8, 2); }, "[hello][ worl...]"},
      {"wrap: the limit is reached exactly", [] { return Wrap("hello world", 8, 2); },
       "[hello][ world]"},
      {"wrap: no whitespace", [] { return Wrap("abcdefghij", 4, 0); }, "[abcd][efgh][ij]"},
      {"wrap: max 0", [] { return Wrap("abc", 0, 0); }, ""},
      {"wrap: one short line", [] { return Wrap("", 5, 1); }, "[]"},
      {"wrap: small limit has no ellipsis", [] { return Wrap("abcdef", 3, 1); }, "[abc]"},
  });
}

TEST(SplitLinesTest, WrapEndsTheLineItAddedWithAnEllipsis) {
  // The caller's vector already holds lines: the ellipsis goes on the
  // line just wrapped, not on the caller's line at index max_lines - 1.
  std::vector<std::string> lines = {"title", "subtitle"};
  // The two lines already present don't count towards max_lines: two more are added.
  WrapIntoLines("hello world foo", 8, 2, &lines);
  EXPECT_THAT(lines, ElementsAre("title", "subtitle", "hello", " worl..."));

  std::vector<std::string> one = {"title"};
  WrapIntoLines("hello world foo", 8, 1, &one);
  // The first line is also the last one allowed, and the 8 bytes hold "hello" and the ellipsis
  // exactly.
  EXPECT_THAT(one, ElementsAre("title", "hello..."));
}

TEST(SplitLinesTest, TrailingBackslashStopsAtTheEnd) {
  // In place: bytes after the terminating NUL belong to someone else and
  // must be neither read as columns nor written.
  char line[] = "a\\\0,b";
  // The bytes are a, backslash, NUL, comma, b, NUL. Taking the first NUL as the escaped byte would
  // carry the scan on to the comma at index 3.
  std::vector<char*> columns;
  EXPECT_EQ(SplitNestedLineWithEscapes(line, ',', "()", &columns), nullptr);
  // This must stop the test on failure, since the next line reads columns[0].
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_STREQ(columns[0], "a\\");
  // Splitting at this comma would have overwritten it.
  EXPECT_EQ(line[3], ',');

  // A view: the bytes after the range are not part of it.
  const std::string text = "a\\,b";
  std::vector<absl::string_view> views;
  EXPECT_TRUE(SplitNestedLineViewWithEscapes(absl::string_view(text.data(), 2), ',', "()",
                                             &views));
  EXPECT_THAT(views, ElementsAre("a\\"));

  // An exact-size heap copy for the memory checkers.
  std::unique_ptr<char[]> exact(new char[3]);
  // The three bytes include the literal's NUL and fill the block, so one step past the NUL is a
  // read outside the allocation.
  std::memcpy(exact.get(), "(\\", 3);
  columns.clear();
  // The '(' is still open at the end, and the error is the NUL at offset 2.
  EXPECT_EQ(SplitNestedLineWithEscapes(exact.get(), ',', "()", &columns), exact.get() + 2);
  std::unique_ptr<char[]> range(new char[2]);
  // Only the two text bytes are copied this time: no NUL follows, and the view's length is the
  // only end.
  std::memcpy(range.get(), "(\\", 2);
  views.clear();
  EXPECT_FALSE(
      SplitNestedLineViewWithEscapes(absl::string_view(range.get(), 2), ',', "()", &views));
}

TEST(SplitLinesDeathTest, NullColumns) {
  char line[] = "a";
  // The line and the pairs are well formed, so the null vector is the only cause of death.
  EXPECT_DEATH(SplitNestedLine(line, ',', "()", nullptr), "Check cols != nullptr failed");
  EXPECT_DEATH(SplitNestedLineView("a", ',', "()", nullptr), "Check cols != nullptr failed");
}

}  // namespace
