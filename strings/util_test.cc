/*
 * Checks the byte and string helpers, mainly at their edge cases, with GoogleTest. The three
 * EdgeCases tests are tables: a row holds a name, a lambda that makes the call and renders its
 * outcome as text, and the text expected, and RunTable takes the rows. Off renders a returned
 * pointer as an offset and Edited renders an in-place edit with its return value, so pointers,
 * counts and bytes all compare as strings. Separate tests deal with what a row cannot show well,
 * such as file reads, exact-size heap blocks, threads, streams and preconditions that end the
 * process. Two further tests compare results with memcmp and std::string::find over many generated
 * inputs.
 */
#include "strings/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "strings/testing/edge_case_table.h"

namespace {

using namespace std::string_literals;

// Where `p` lies in `base`, or "null".
std::string Off(const char* base, const char* p) {
  // The null test comes first, so `base` may itself be null when the expected result is null, as
  // in the null list row. Otherwise `p` must point into `base` or just past its end, because the
  // offset is a pointer difference.
  return p == nullptr ? "null" : std::to_string(p - base);
}

using strings_testing::Row;
using strings_testing::RunTable;

// Applies an in-place editor to a copy of `s` and shows the result and the
// editor's return value as "result|value".
template <typename Edit>
std::string Edited(std::string s, Edit edit) {
  // The edit runs in a statement of its own because the next line reads `s`; inside one expression
  // the old text could be read before the edit. `value` must be a number: a bool prints as 1 or 0,
  // and editors that return nothing are wrapped in lambdas that return 0.
  const auto value = edit(&s);
  return s + "|" + std::to_string(value);
}

// Searches, prefix and suffix tests, character classes and tokens. A pointer result is shown as
// its offset in the searched text, so "0" means a match at the start and "null" means no match.
TEST(StringSearchTest, EdgeCases) {
  // Static arrays can be named in a lambda without a capture, and they give the search and Off the
  // same base address.
  static const char kAbcdef[] = "abcdef";
  // "cd" lies at indexes 3 and 4, within the 5 bytes the row allows, so a null result can come
  // only from stopping at the NUL at index 2.
  static const char kNulInside[] = "ab\0cdef";
  static const char kHello[] = "Hello World";
  // The letters stand at offsets 0, 2 and 4. The needle "AB" has to step over the '-' to match,
  // and the result is the offset of its first letter, 0.
  static const char kAlnum[] = "a-b c";
  // Nine bytes with '=' at 3 and ';' at 7. Prefix "KEY" and suffix "val" have 3 bytes each, so len
  // 6 is refused because it is not above 3 + 3, while len 9 finds the prefix at 0.
  static const char kKeyVal[] = "key=VAL;x";
  // The four lists put "bb" in the middle, at the end, alone, and inside the longer element "abb".
  // In the last one the bytes match at offset 1, but no delimiter stands before them, so the
  // result is null.
  static const char kList1[] = "a,bb,c";
  static const char kList2[] = "a,bb";
  static const char kList3[] = "bb";
  static const char kList4[] = "abb,c";
  static const char kAbc[] = "abc";
  // Nine bytes; a suffix of 4 starts at 9 - 4 = 5. The upper-case extension separates the exact
  // test from the one that ignores case.
  static const char kPhoto[] = "photo.JPG";
  // Slashes at 1 and 3, terminator at 5. Asking for a third slash shows the difference between
  // FindNthChar, which gives null, and FindNthCharOrLast, which gives 3.
  static const char kPath[] = "a/b/c";
  static const char kTokens[] = "  ab cd";
  static const char kSpaces[] = "   ";
  // Six bytes with CR at 2 and LF at 3. With length 6 the break counts 2 bytes; with length 3 the
  // range ends after the CR, so the LF must not be looked at and the break counts 1.
  static const char kCrLf[] = "ab\r\ncd";
  static const char kCr[] = "ab\rc";
  static const char kIdent[] = "ab-c";
  RunTable({
      {"bounded: whole match within 4 bytes",
       [] { return Off(kAbcdef, FindSubstringBounded(kAbcdef, "cd", 4)); }, "2"},
      {"bounded: match would end past 3 bytes",
       [] { return Off(kAbcdef, FindSubstringBounded(kAbcdef, "cd", 3)); }, "null"},
      {"bounded: the scan stops at a NUL",
       [] { return Off(kNulInside, FindSubstringBounded(kNulInside, "cd", 5)); }, "null"},
      {"bounded: empty needle, len 0",
       [] { return Off(kAbcdef, FindSubstringBounded(kAbcdef, "", 0)); }, "0"},
      {"bounded: len 0", [] { return Off(kAbcdef, FindSubstringBounded(kAbcdef, "a", 0)); },
       "null"},
      {"ignore case", [] { return Off(kHello, FindSubstringIgnoreCase(kHello, "WORLD")); }, "6"},
      {"ignore case: empty needle",
       [] { return Off(kHello, FindSubstringIgnoreCase(kHello, "")); }, "0"},
      {"ignore case, bounded to 10",
       [] { return Off(kHello, FindSubstringIgnoreCaseBounded(kHello, "WORLD", 10)); },
       "null"},
      {"ignore case, bounded to 11",
       [] { return Off(kHello, FindSubstringIgnoreCaseBounded(kHello, "WORLD", 11)); }, "6"},
      {"alnum: punctuation and blanks are not seen",
       [] { return Off(kAlnum, FindAlnumIgnoreCase(kAlnum, "AB")); }, "0"},
      {"alnum: needle without letters or digits",
       [] { return Off(kAlnum, FindAlnumIgnoreCase(kAlnum, "--")); }, "0"},
      {"alnum: restarts after a partial match",
       [] { return Off("xa-xb", FindAlnumIgnoreCase("xa-xb", "X B")); }, "3"},
      {"alnum: haystack runs out", [] { return Off("a b", FindAlnumIgnoreCase("a b", "bc")); },
       "null"},
      {"char between prefix and suffix, ignoring case",
       [] { return Off(kKeyVal, FindCharBetween(kKeyVal, "KEY", '=', "val", 9)); }, "0"},
      {"char between: len not above prefix + suffix",
       [] { return Off(kKeyVal, FindCharBetween(kKeyVal, "KEY", '=', "val", 6)); }, "null"},
      {"char between: null prefix and suffix",
       [] { return Off(kKeyVal, FindCharBetween(kKeyVal, nullptr, ';', nullptr, 9)); }, "7"},
      {"count overlapping", [] { return std::to_string(CountOccurrences("aaaa", "aa")); }, "3"},
      {"count none", [] { return std::to_string(CountOccurrences("", "a")); }, "0"},
      {"delimited list: inside",
       [] { return Off(kList1, FindInDelimitedList(kList1, "bb", ',')); }, "2"},
      {"delimited list: last",
       [] { return Off(kList2, FindInDelimitedList(kList2, "bb", ',')); }, "2"},
      {"delimited list: only",
       [] { return Off(kList3, FindInDelimitedList(kList3, "bb", ',')); }, "0"},
      {"delimited list: part of an element",
       [] { return Off(kList4, FindInDelimitedList(kList4, "bb", ',')); }, "null"},
      {"delimited list: empty word",
       [] { return Off(kList4, FindInDelimitedList(kList4, "", ',')); }, "0"},
      {"delimited list: null list",
       [] { return Off(nullptr, FindInDelimitedList(nullptr, "a", ',')); }, "null"},
      {"after prefix", [] { return Off(kAbc, AfterPrefix(kAbc, 3, "ab", 2)); }, "2"},
      {"after prefix: prefix longer than text",
       [] { return Off(kAbc, AfterPrefix(kAbc, 3, "abcd", 4)); }, "null"},
      {"after prefix ignoring case",
       [] { return Off(kAbc, AfterPrefixIgnoreCase(kAbc, 3, "AB", 2)); }, "2"},
      {"prefix: a common NUL ends the comparison successfully",
       [] { return Off("ab\0x", AfterPrefix("ab\0x", 4, "ab\0y", 4)); }, "4"},
      {"suffix", [] { return Off(kPhoto, FindSuffix(kPhoto, 9, ".JPG", 4)); }, "5"},
      {"suffix: case differs", [] { return Off(kPhoto, FindSuffix(kPhoto, 9, ".jpg", 4)); },
       "null"},
      {"suffix ignoring case",
       [] { return Off(kPhoto, FindSuffixIgnoreCase(kPhoto, 9, ".jpg", 4)); }, "5"},
      {"suffix ignoring case, C strings",
       [] { return Off(kPhoto, FindSuffixIgnoreCaseCStr(kPhoto, ".jpg")); }, "5"},
      {"suffix: a common NUL ends the comparison successfully",
       [] { return Off("a\0x", FindSuffix("a\0x", 3, "\0y", 2)); }, "1"},
      {"nth char", [] { return Off(kPath, FindNthChar(kPath, '/', 2)); }, "3"},
      {"nth char: too few", [] { return Off(kPath, FindNthChar(kPath, '/', 3)); }, "null"},
      {"nth char: n 0 gives the text", [] { return Off(kPath, FindNthChar(kPath, '/', 0)); },
       "0"},
      {"nth char: the terminator is the one NUL",
       [] { return Off(kPath, FindNthChar(kPath, '\0', 1)); }, "5"},
      {"nth char: nothing beyond the terminator",
       [] { return Off(kPath, FindNthChar(kPath, '\0', 2)); }, "null"},
      {"nth char or last: too few gives the last",
       [] { return Off(kPath, FindNthCharOrLast(kPath, '/', 3)); }, "3"},
      {"nth char or last: n 0 gives the last",
       [] { return Off(kPath, FindNthCharOrLast(kPath, '/', 0)); }, "3"},
      {"nth char or last: absent byte",
       [] { return Off(kPath, FindNthCharOrLast(kPath, 'x', 1)); }, "null"},
      {"nth index", [] { return std::to_string(FindNthCharIndex("a/b/c", '/', 2)); }, "3"},
      {"nth index: n 0", [] { return std::to_string(FindNthCharIndex("a/b/c", '/', 0)); },
       "-1"},
      {"nth index from end",
       [] { return std::to_string(FindNthCharIndexFromEnd("a/b/c", '/', 1)); }, "3"},
      {"nth index from end: too few",
       [] { return std::to_string(FindNthCharIndexFromEnd("a/b/c", '/', 3)); }, "-1"},
      {"ascii", [] { return absl::StrCat(IsAsciiText("a\x7f", 2), IsAsciiText("\x80", 1)); },
       "10"},
      {"printable",
       [] { return absl::StrCat(IsPrintableAsciiText("a~ ", 3), IsPrintableAsciiText("\x7f", 1),
                                IsPrintableAsciiText("", 0)); },
       "101"},
      {"whitespace",
       [] { return absl::StrCat(HasWhitespace("a\vb", 3), HasWhitespace("", 0),
                                IsAllWhitespace(" \t\r\n\f\v", 6), IsAllWhitespace("", 0),
                                IsAllWhitespace(" \xa0", 2)); },
       "10110"},
      {"identifiers",
       [] { return absl::StrCat(IsCIdentifier("_a1"), IsCIdentifier("1a"), IsCIdentifier(""),
                                IsCIdentifierView("ab-", 2), IsCIdentifierView("ab-", 3),
                                IsCIdentifierView("", 0)); },
       "100100"},
      {"skip identifier", [] { return Off(kIdent, SkipIdentifier(kIdent)); }, "2"},
      {"skip identifier: starts with a digit", [] { return Off("9a", SkipIdentifier("9a")); },
       "null"},
      {"consume identifier",
       [] {
         // The first view loses "a_1" and keeps "+b"; the second starts with '+', so it must stay
         // as it was. StrCat prints bools as 1 and 0, which gives "1+b0+b".
         absl::string_view v = "a_1+b";
         const bool ok = ConsumeIdentifier(&v);
         absl::string_view w = "+b";
         const bool not_ok = ConsumeIdentifier(&w);
         return absl::StrCat(ok, v, not_ok, w);
       },
       "1+b0+b"},
      {"next token",
       [] {
         // The two blanks in front are skipped, so the token starts at 2 and `end` is 4, the blank
         // after "ab".
         const char* end = nullptr;
         const char* token = NextToken(kTokens, &end);
         return Off(kTokens, token) + "," + Off(kTokens, end);
       },
       "2,4"},
      {"next token: none leaves end_ptr",
       [] {
         // `end` starts at the text's own start, so an unchanged pointer shows as 0; had it been
         // moved to the end of the blanks, it would show as 3.
         const char* end = kSpaces;
         const char* token = NextToken(kSpaces, &end);
         return Off(kSpaces, token) + "," + Off(kSpaces, end);
       },
       "null,0"},
      {"next token: null text",
       [] {
         // Both arguments of Off are null here, which works because Off looks at the result before
         // it subtracts.
         const char* end = nullptr;
         return Off(nullptr, NextToken(nullptr, &end));
       },
       "null"},
      {"first token", [] { return std::string(FirstToken(" \tab cd", 7)); }, "ab"},
      {"first token: none is empty at the end",
       [] {
         static const char kBlank[] = "  ";
         // The position is checked along with the size: a default-made view is empty too, but its
         // data pointer is null and would show as "null" instead of 2.
         const absl::string_view t = FirstToken(kBlank, 2);
         return Off(kBlank, t.data()) + "," + std::to_string(t.size());
       },
       "2,0"},
      {"line break: CR LF counts 2",
       [] {
         // The preset -1 is no valid break length, so a call that forgot to store one would be
         // noticed.
         int len = -1;
         const char* at = FindLineBreak(kCrLf, 6, &len);
         return Off(kCrLf, at) + "," + std::to_string(len);
       },
       "2,2"},
      {"line break: lone CR",
       [] {
         int len = -1;
         const char* at = FindLineBreak(kCr, 4, &len);
         return Off(kCr, at) + "," + std::to_string(len);
       },
       "2,1"},
      {"line break: CR at the range's end (LF outside)",
       [] {
         int len = -1;
         const char* at = FindLineBreak(kCrLf, 3, &len);
         return Off(kCrLf, at) + "," + std::to_string(len);
       },
       "2,1"},
      {"line break: none",
       [] {
         int len = -1;
         // Without a break the result is the end of the range, offset 3, not null, and the stored
         // length must change from -1 to 0.
         const char* at = FindLineBreak(kAbc, 3, &len);
         return Off(kAbc, at) + "," + std::to_string(len);
       },
       "3,0"},
  });
}

// Guards the rule that bytes from 0x80 up are compared as they are, even where a Latin-1 aware
// fold would treat two of them as the same letter.
TEST(StringSearchTest, CaseFoldingIgnoresTheLocaleAndHighBytes) {
  // Only A-Z fold: the Latin-1 letters 0xC0 and 0xE0 differ.
  EXPECT_EQ(FindSubstringIgnoreCase("x\xe0y", "\xc0"), nullptr);
  // 0xC0 and 0xE0 are 0x20 apart, just like 'A' and 'a', so a fold that merely sets or clears that
  // bit without checking the range would wrongly report them equal.
  EXPECT_NE(MemCaseCompare("\xc0", "\xe0", 1), 0);
  EXPECT_EQ(FindAlnumIgnoreCase("\xe9t\xe9", "T"), FindAlnumIgnoreCase("\xe9t\xe9", "t"));
}

// Runs the bounded searches where the byte after the range belongs to nobody. A read too far may
// go unnoticed in a plain run, but a memory checker such as AddressSanitizer reports it.
TEST(StringSearchTest, BoundedSearchesReadOnlyTheirRange) {
  // A haystack that is not NUL-terminated, at the end of an exact-size heap
  // block: the searches may look at the len bytes only.
  const std::string text = "xxabc";
  // Exactly five bytes with no room for a terminator; text.c_str() would not do, since a NUL
  // follows its last byte.
  std::unique_ptr<char[]> block(new char[text.size()]);
  std::memcpy(block.get(), text.data(), text.size());
  EXPECT_EQ(FindSubstringBounded(block.get(), "abc", text.size()), block.get() + 2);
  // "ab" matches at 2 and 3 and the mismatch comes on the block's last byte. The search then has
  // to give up without looking for a NUL behind it.
  EXPECT_EQ(FindSubstringBounded(block.get(), "abd", text.size()), nullptr);
  EXPECT_EQ(FindSubstringIgnoreCaseBounded(block.get(), "ABC", text.size()), block.get() + 2);
  // "bc" matches the last two bytes, and the needle's 'd' would have to be compared with index 5,
  // outside the block. This is the case in which a missing length check reads too far.
  EXPECT_EQ(FindSubstringIgnoreCaseBounded(block.get(), "bcd", text.size()), nullptr);
  // At offset 1 the prefix "x", the byte 'a' and the suffix "bc" take up 1 + 1 + 2 bytes and end
  // exactly at the range's end, so the last possible position must still be tried.
  EXPECT_EQ(FindCharBetween(block.get(), "x", 'a', "bc", text.size()), block.get() + 1);
}

// EXPECT_DEATH runs the call in a child process and matches its error output against a regular
// expression. GoogleTest runs suites whose names end in DeathTest before the others, which keeps
// them clear of threads started by other tests.
TEST(StringSearchDeathTest, Preconditions) {
  // The parentheses are escaped for the regular expression, and the backslashes are doubled for
  // the C++ literal. The wording of the failed check is part of what is tested, so rewording the
  // condition breaks this line.
  EXPECT_DEATH(CountOccurrences("abc", ""), "Check substring.length\\(\\) > 0 failed: ");
  EXPECT_DEATH(NextToken("a", nullptr), "Check end_ptr != nullptr failed: Precondition violated");
}

// Editing, splitting, copying, key and conversion helpers. In the rows built with Edited, the part
// after '|' is the helper's return value, or a fixed 0 where the helper returns nothing.
TEST(StringEditTest, EdgeCases) {
  RunTable({
      {"strip CR LF", [] { return Edited("ab\r\n", StripTrailingNewline); }, "ab|1"},
      {"strip LF", [] { return Edited("ab\n", StripTrailingNewline); }, "ab|1"},
      {"strip: a lone CR stays", [] { return Edited("ab\r", StripTrailingNewline); }, "ab\r|0"},
      {"strip: only LF", [] { return Edited("\n", StripTrailingNewline); }, "|1"},
      {"strip leading",
       [] { return Edited("xxab", [](std::string* s) { return StripLeadingChars(s, "x"); }); },
       "ab|2"},
      {"strip leading: none",
       [] { return Edited("ab", [](std::string* s) { return StripLeadingChars(s, "x"); }); },
       "ab|0"},
      {"strip leading: all",
       [] { return Edited("xx", [](std::string* s) { return StripLeadingChars(s, "x"); }); },
       "|2"},
      {"strip trailing, NUL in the set",
       [] {
         // The string has five bytes: 'a', 'b', NUL, blank, NUL. The set is built with an explicit
         // length of 2, because a view made from the bare literal would end before its NUL and
         // nothing would be stripped.
         return Edited("ab\0 \0"s,
                       [](std::string* s) { return StripTrailingChars(s, absl::string_view(" \0", 2)); });
       },
       "ab|3"},
      {"strip views",
       [] {
         // Two dashes go at each end and the inner one stays. The "22" in the expected text is two
         // counts of 2 side by side, not twenty-two.
         absl::string_view v = "--a-b--";
         const size_t front = StripLeadingCharsView(&v, "-");
         const size_t back = StripTrailingCharsView(&v, "-");
         return absl::StrCat(v, "|", front, back);
       },
       "a-b|22"},
      {"remove char",
       [] {
         // A local array holds a writable copy of the text; the helper edits in place, and a
         // string literal must not be written to.
         char s[] = "a.b.c";
         const size_t n = RemoveChar(s, '.');
         return absl::StrCat(s, "|", n);
       },
       "abc|3"},
      {"remove char in buffer: no terminator written",
       [] {
         // Only the first five bytes, "a.b.c", are in the range. "abc" moves to the front, indexes
         // 3 and 4 keep their old '.' and 'c', and "XY" outside is untouched, so the whole array
         // reads "abc.cXY".
         char s[] = "a.b.cXY";
         const ptrdiff_t n = RemoveCharInBuffer(s, 5, '.');
         return absl::StrCat(s, "|", n);
       },
       "abc.cXY|3"},
      {"remove char in buffer: length 0 or less",
       [] {
         // The array holds only bytes that would be removed, so a call that ignored a length of 0
         // or -3 would change the count.
         char s[] = "..";
         return absl::StrCat(RemoveCharInBuffer(s, 0, '.'), RemoveCharInBuffer(s, -3, '.'), s);
       },
       "00.."},
      {"remove chars",
       [] {
         // The set lists '_' before '-', while the text has them the other way round, which shows
         // that the order within the set does not matter.
         char s[] = "a-b_c";
         const size_t n = RemoveChars(s, "_-");
         return absl::StrCat(s, "|", n);
       },
       "abc|3"},
      {"remove chars in set",
       [] { return Edited("a-b_c", [](std::string* s) { return RemoveCharsInSet(s, "_-"); }); },
       "abc|3"},
      {"remove chars in set: empty set",
       [] { return Edited("abc", [](std::string* s) { return RemoveCharsInSet(s, ""); }); },
       "abc|3"},
      {"remove chars in set: empty string",
       [] { return Edited("", [](std::string* s) { return RemoveCharsInSet(s, "a"); }); }, "|0"},
      {"remove NUL chars",
       [] { return Edited("\0a\0\0b\0"s, [](std::string* s) { RemoveNulChars(s); return 0; }); },
       "ab|0"},
      {"collapse runs from 0",
       [] { return Edited("a   b", [](std::string* s) { return CollapseRuns(s, ' ', 0); }); },
       "a b|2"},
      {"collapse runs from 2",
       [] { return Edited("a   b", [](std::string* s) { return CollapseRuns(s, ' ', 2); }); },
       "a  b|1"},
      {"collapse runs: negative start counts as 0",
       [] { return Edited("  a  ", [](std::string* s) { return CollapseRuns(s, ' ', -4); }); },
       " a |2"},
      {"collapse runs: start past the end",
       [] { return Edited("a  ", [](std::string* s) { return CollapseRuns(s, ' ', 9); }); },
       "a  |0"},
      {"collapse and strip",
       [] {
         // Blanks at both ends disappear, and the inner run of tab and blank becomes one blank,
         // the first byte of the set. The helper returns nothing, hence the 0.
         return Edited("  a\t b ", [](std::string* s) { CollapseAndStrip(s, " \t"); return 0; });
       },
       "a b|0"},
      {"collapse and strip: the set's first byte goes in",
       [] { return Edited("a \tb", [](std::string* s) { CollapseAndStrip(s, "\t "); return 0; }); },
       "a\tb|0"},
      {"collapse and strip: only members",
       [] { return Edited(" \t ", [](std::string* s) { CollapseAndStrip(s, " \t"); return 0; }); },
       "|0"},
      {"curly spans: unclosed stays",
       [] { return Edited("a{x}b{y", [](std::string* s) { RemoveCurlyBracedSpans(s); return 0; }); },
       "ab{y|0"},
      {"curly spans do not nest",
       [] { return Edited("{a{b}c}", [](std::string* s) { RemoveCurlyBracedSpans(s); return 0; }); },
       "c}|0"},
      {"bracketed spans with equal bytes: each alone",
       [] {
         // With equal bytes the search for the right byte starts at the left byte itself, so each
         // '|' closes its own span and 'b' survives. A search starting one byte later would take
         // "|b|" as a span and leave "ac".
         return Edited("a|b|c", [](std::string* s) { RemoveBracketedSpans('|', '|', s); return 0; });
       },
       "abc|0"},
      {"angle tags",
       [] { return Edited("<b>hi</b>", [](std::string* s) { RemoveAngleTags(s); return 0; }); },
       "hi|0"},
      {"angle tags: unclosed removes the rest",
       [] { return Edited("a<b", [](std::string* s) { RemoveAngleTags(s); return 0; }); }, "a|0"},
      {"angle tags copy", [] { return RemoveAngleTagsCopy("x<i>y"); }, "xy"},
      {"separator every 2",
       [] { return Edited("abcdef", [](std::string* s) { InsertSeparatorEvery(s, 2, "-"); return 0; }); },
       "ab-cd-ef|0"},
      {"separator every 2, odd length",
       [] { return Edited("abcde", [](std::string* s) { InsertSeparatorEvery(s, 2, "-"); return 0; }); },
       "ab-cd-e|0"},
      {"separator: not longer than n",
       [] { return Edited("ab", [](std::string* s) { InsertSeparatorEvery(s, 2, "-"); return 0; }); },
       "ab|0"},
      {"separator: n 0 and empty separator change nothing",
       [] {
         // "abcd" is longer than both values of n, so its length is not why nothing changes: the
         // first call is stopped by n = 0, the second by the empty separator.
         return Edited("abcd", [](std::string* s) {
           InsertSeparatorEvery(s, 0, "-");
           InsertSeparatorEvery(s, 1, "");
           return 0;
         });
       },
       "abcd|0"},
      {"split next",
       [] {
         // Must be writable, since SplitNext puts a NUL over the delimiter it finds.
         char s[] = "a,b";
         char* cursor = s;
         std::string out;
         // Three steps for two tokens. The first gives "a" and leaves a cursor (";"), the second
         // gives "b" and sets the cursor to null ("."), and the third must return null and keep
         // the cursor null, which gives "a;b.(null).".
         for (int i = 0; i < 3; ++i) {
           const char* token = SplitNext(&cursor, ",");
           out += token == nullptr ? "(null)" : token;
           out += cursor == nullptr ? "." : ";";
         }
         return out;
       },
       "a;b.(null)."},
      {"split next: empty tokens",
       [] {
         // A lone delimiter separates two empty tokens. The second one starts at the terminator
         // and must come back as an empty string, not as null; only then is the cursor null.
         char s[] = ",";
         char* cursor = s;
         const std::string first = SplitNext(&cursor, ",");
         const std::string second = SplitNext(&cursor, ",");
         return absl::StrCat("[", first, "][", second, "]", cursor == nullptr);
       },
       "[][]1"},
      {"duplicate",
       [] {
         // The array form of unique_ptr frees with delete[], as the new[] behind the copy
         // requires.
         std::unique_ptr<char[]> copy(DuplicateCString("abc"));
         return absl::StrCat(copy.get(), DuplicateCString(nullptr) == nullptr);
       },
       "abc1"},
      {"duplicate n: padded",
       [] {
         std::unique_ptr<char[]> copy(DuplicateCStringN("ab", 4));
         // Reads n + 1 = 5 bytes by length, so that the padding and the final NUL are compared
         // too; reading it as a C string would stop after "ab".
         return std::string(copy.get(), 5);
       },
       "ab\0\0\0"s},
      {"duplicate n: cut",
       [] {
         std::unique_ptr<char[]> copy(DuplicateCStringN("abcdef", 3));
         // Four bytes are read to include the NUL at index n = 3, which has to be there even
         // though the source goes on.
         return std::string(copy.get(), 4);
       },
       "abc\0"s},
      {"copy with terminator",
       [] {
         // The old contents must be replaced, not appended to. The NUL inside the data is copied
         // as an ordinary byte, so the result has 3 + 1 bytes.
         std::string out = "old";
         return *CopyWithTerminator(&out, "a\0b", 3);
       },
       "a\0b\0"s},
      {"increment prefix",
       [] { return Edited("a\xff\xff", [](std::string* s) { IncrementPrefix(s); return 0; }); },
       "b|0"},
      {"increment prefix: all FF is empty",
       [] { return Edited("\xff\xff", [](std::string* s) { IncrementPrefix(s); return 0; }); },
       "|0"},
      {"increment prefix: high byte",
       [] { return Edited("a\x7f", [](std::string* s) { IncrementPrefix(s); return 0; }); },
       "a\x80|0"},
      {"short separator",
       [] {
         // The texts differ first at index 2. Raising 'c' to 'd' keeps the result below 'f', and
         // the rest of the first text can then be dropped.
         std::string out;
         ShortSeparator("abcxyz", "abf", &out);
         return out;
       },
       "abd"},
      {"short separator: differing at a's last byte",
       [] {
         // Raising the 'c' would give "abd", which is the limit itself and so not below it; the
         // first text is returned as it is.
         std::string out;
         ShortSeparator("abc", "abd", &out);
         return out;
       },
       "abc"},
      {"short separator: a prefix of limit",
       [] {
         // One text is a prefix of the other, so there is no differing byte to raise and the first
         // text is returned.
         std::string out;
         ShortSeparator("a", "ab", &out);
         return out;
       },
       "a"},
      {"short separator: a[i] is FF",
       [] {
         // 0xFF cannot be raised, as it would wrap round to 0. The first text also sorts above the
         // limit here, and it must still come back whole.
         std::string out;
         ShortSeparator("a\xffz", "a\x01", &out);
         return out;
       },
       "a\xffz"},
      {"short separator: bytes compare unsigned",
       [] {
         // 0x7F is raised to 0x80, which is below 0x81 only when bytes count as unsigned; as
         // signed values 0x7F is 127 and 0x81 is -127, and no separator would be found.
         std::string out;
         ShortSeparator("a\x7fzz", "a\x81", &out);
         return out;
       },
       "a\x80"},
      {"short separator: increment not below limit",
       [] {
         // Raising 'b' gives 'c', equal to the limit's byte, so the helper falls back to the full
         // first text, although it could be shortened in another way.
         std::string out;
         ShortSeparator("abzz", "ac", &out);
         return out;
       },
       "abzz"},
      {"strtol",
       [] {
         // 99 is more than any of these inputs has bytes, so a count that was never stored would
         // show up in the result.
         size_t used = 99;
         const int32_t v = StrToLong("12ab", 4, &used, 10);
         return absl::StrCat(v, ",", used);
       },
       "12,2"},
      {"strtol: no digits",
       [] {
         // With no digits the value is 0 as well, so only the count of 0 tells this input from a
         // real "0".
         size_t used = 99;
         const int32_t v = StrToLong("xyz", 3, &used, 10);
         return absl::StrCat(v, ",", used);
       },
       "0,0"},
      {"strtol: hex",
       [] {
         // Base 16 accepts a leading "0x", and the prefix belongs to the bytes used: 0x1F is 31,
         // and all 4 bytes count.
         size_t used = 99;
         const int32_t v = StrToLong("0x1F", 4, &used, 16);
         return absl::StrCat(v, ",", used);
       },
       "31,4"},
      {"strtol: only the range is read",
       [] {
         // More digits follow the range. Parsing the literal directly would give 12345 and 5,
         // which is why the helper works on a terminated copy of the 2 bytes.
         size_t used = 99;
         const int32_t v = StrToLong("12345", 2, &used, 10);
         return absl::StrCat(v, ",", used);
       },
       "12,2"},
      {"strtol: long is 32 bits",
       [] { return absl::StrCat(StrToLong("4294967296", 10, nullptr, 10)); }, "2147483647"},
      {"strtoll: 64 bits",
       [] {
         // One below the smallest 64-bit value. The result stops at the limit, yet the sign and
         // all 19 digits count as used, which makes 20.
         size_t used = 0;
         const int64_t v = StrToInt64("-9223372036854775809", 20, &used, 10);
         return absl::StrCat(v, ",", used);
       },
       "-9223372036854775808,20"},
      {"format into: truncated",
       [] {
         // "hello" needs 6 bytes with its terminator. The buffer keeps "hell" and a NUL, but the
         // return value is 0, so a caller cannot take it for the number of bytes stored.
         char buf[5];
         const int n = FormatInto(buf, sizeof(buf), "%s", "hello");
         return absl::StrCat(n, ",", buf);
       },
       "0,hell"},
      {"format into: fits",
       [] {
         // Five characters and the terminator fill the buffer exactly, the largest output that
         // still counts as fitting.
         char buf[6];
         const int n = FormatInto(buf, sizeof(buf), "%d%s", 12, "abc");
         return absl::StrCat(n, ",", buf);
       },
       "5,12abc"},
      {"format into: size 0", [] { return absl::StrCat(FormatInto(nullptr, 0, "x")); }, "0"},
  });
}

// Reads one file three times: up to a delimiter, up to the end of the file, and once more with
// nothing left.
TEST(StringEditTest, ReadUntil) {
  FILE* file = std::tmpfile();
  // ASSERT leaves the test at once, since the calls below need a valid stream.
  ASSERT_NE(file, nullptr);
  std::fputs("ab\ncd", file);
  // A stream opened for both writing and reading must be repositioned before it switches from one
  // to the other; this also goes back to the first byte.
  std::rewind(file);
  std::string s = "old";
  EXPECT_TRUE(ReadUntil(file, &s, '\n'));
  EXPECT_EQ(s, "ab");
  // The last piece has no delimiter, so the result is false although bytes were read. A caller
  // that drops `s` on false would lose "cd".
  EXPECT_FALSE(ReadUntil(file, &s, '\n'));
  EXPECT_EQ(s, "cd");
  // At the end of the file the result is false again, and only the empty string tells this call
  // from the one before. It also shows that `s` is cleared even when nothing is read.
  EXPECT_FALSE(ReadUntil(file, &s, '\n'));
  EXPECT_EQ(s, "");
  std::fclose(file);
}

TEST(StringEditTest, IncrementPrefixBoundsEveryExtension) {
  // The result is above every string that starts with the key and is the
  // smallest such: the key's own extensions sort below it, and so does
  // nothing smaller than it that is not an extension.
  for (const std::string& key : {"a"s, "a\xff"s, "\x01\xff\xff"s, "ab"s, "\xfe"s}) {
    // Works on a copy, because IncrementPrefix edits in place and the loop below still needs the
    // key itself. Each key has a byte below 0xFF, so the limit is never the empty string that
    // stands for "no limit".
    std::string limit = key;
    IncrementPrefix(&limit);
    // The empty tail tests the key itself, and the run of 0xFF bytes gives a very large extension:
    // "a\xff" followed by three more 0xFF bytes must still sort below "b".
    for (const std::string& tail : {""s, "\x00"s, "\xff"s, "\xff\xff\xff"s, "zz"s}) {
      EXPECT_LT(absl::string_view(key + tail), absl::string_view(limit)) << key << tail;
    }
  }
}

// Helpers that take a pointer and a length. Several rows place a NUL inside the range to show that
// it does not end the search.
TEST(MemoryHelpersTest, EdgeCases) {
  // 'x' stands at both ends, so a reverse search over 5 bytes gives 4, and one over 4 bytes must
  // miss the last 'x' and give 0.
  static const char kXabcx[] = "xabcx";
  // Searching "aab" from offset 0 fails on the third byte. The next try has to start at 1; going
  // on from the mismatch at 2 would miss the match.
  static const char kAaab[] = "aaab";
  RunTable({
      {"case compare: negative", [] { return std::to_string(MemCaseCompare("ABC", "abd", 3) < 0); },
       "1"},
      {"case compare: equal ignoring case", [] { return std::to_string(MemCaseCompare("AbC", "aBc", 3)); },
       "0"},
      {"case compare: NUL is an ordinary byte",
       [] { return std::to_string(MemCaseCompare("a\0b", "a\0c", 3) < 0); }, "1"},
      {"restarting: aab in aaab",
       [] { return Off(kAaab, MemFindRestarting(kAaab, 4, "aab", 3)); }, "1"},
      {"restarting: empty needle", [] { return Off(kAaab, MemFindRestarting(kAaab, 0, "", 0)); },
       "0"},
      {"restarting: empty haystack", [] { return Off(kAaab, MemFindRestarting(kAaab, 0, "a", 1)); },
       "null"},
      {"caseless", [] { return Off(kXabcx, MemFindCaseless(kXabcx, 5, "AbC", 3)); }, "1"},
      {"caseless: restarts", [] { return Off("AAAB", MemFindCaseless("AAAB", 4, "aab", 3)); },
       "1"},
      {"find: empty needle in empty haystack",
       [] { return Off(kXabcx, MemFind(kXabcx, 0, "", 0)); }, "0"},
      {"find: needle longer", [] { return Off(kXabcx, MemFind(kXabcx, 2, "xab", 3)); }, "null"},
      {"find: NUL inside",
       [] { return Off("a\0b\0c", MemFind("a\0b\0c", 5, "b\0c", 3)); }, "2"},
      {"reverse find", [] { return Off(kXabcx, MemReverseFindChar(kXabcx, 'x', 5)); }, "4"},
      {"reverse find: outside the range",
       [] { return Off(kXabcx, MemReverseFindChar(kXabcx, 'x', 4)); }, "0"},
      {"span", [] { return std::to_string(MemSpan("aab\0a", 5, "ab")); }, "3"},
      {"complement span: NUL is not in the set",
       [] { return std::to_string(MemComplementSpan("a\0bc", 4, "c")); }, "3"},
      {"complement span: none", [] { return std::to_string(MemComplementSpan("ab", 2, "x")); },
       "2"},
      {"find any of", [] { return Off(kXabcx, MemFindAnyOf(kXabcx, 5, "cb")); }, "2"},
      {"find any of: none", [] { return Off(kXabcx, MemFindAnyOf(kXabcx, 5, "")); }, "null"},
      {"duplicate",
       [] {
         // The copy is read by length because of the NUL inside and released with free(), since it
         // comes from malloc. The string takes its bytes before the block is released.
         char* copy = MemDuplicate("a\0b", 3);
         std::string s(copy, 3);
         std::free(copy);
         return s;
       },
       "a\0b"s},
  });
}

// Tries each ordered pair of the listed bytes in the middle of a three-byte text, with equal bytes
// in front and a deciding byte behind.
TEST(MemoryHelpersTest, CaseCompareOrdersBytesAsUnsigned) {
  // Every pair of these bytes, from both sides of 0x80, against memcmp of
  // the bytes with A-Z lowered: the same order, and the difference of the
  // folded bytes as unsigned values.
  const char kBytes[] = {'\x00', '\x01', '@', 'A', 'Z', '[', 'a', 'z',
                         '\x7f', '\x80', '\xc0', '\xe0', '\xff'};
  // A reference fold written out by hand, so that the expected values depend neither on the code
  // under test nor on the locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // memcmp promises only the sign of its result, so signs are compared there, while the exact
  // difference is compared with `expected`.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const char x : kBytes) {
    for (const char y : kBytes) {
      // 'q' and 'Q' are equal after folding, so the comparison must go on to the pair under test.
      // If that pair is equal too, 0x01 against 0xFE decides.
      const char a[] = {'q', x, '\x01'};
      const char b[] = {'Q', y, '\xfe'};
      // Two bytes are enough, because this comparison is used only when the second bytes differ
      // after folding.
      const char la[] = {'q', lower(x)};
      const char lb[] = {'q', lower(y)};
      const int expected =
          static_cast<unsigned char>(lower(x)) - static_cast<unsigned char>(lower(y));
      const int got = MemCaseCompare(a, b, 3);
      if (expected != 0) {
        const std::string pair = std::to_string(static_cast<unsigned char>(x)) + " " +
                                 std::to_string(static_cast<unsigned char>(y));
        EXPECT_EQ(got, expected) << pair;
        EXPECT_EQ(sign(got), sign(std::memcmp(la, lb, 2))) << pair;
      } else {
        // Pairs such as 'A' and 'a' end here: 1 - 254 = -253. With signed bytes 0xFE would be -2,
        // and the result would be 3.
        EXPECT_EQ(got, 1 - 0xfe);  // the third bytes decide
      }
    }
  }
}

// Compares the three searches with std::string::find on 2000 generated pairs of short texts.
TEST(MemoryHelpersTest, SearchesAgreeWithTheStandardLibrary) {
  // Small alphabets make partial matches and restarts common.
  uint32_t seed = 7;
  // A linear congruential generator on uint32_t, whose overflow wraps by definition. With the
  // fixed seed, each run sees the same inputs and a failure can be repeated.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 23 here and from 0 to 4 for the needle, so empty texts and needles
    // longer than the haystack occur as well.
    std::string haystack(next() % 24, 'a');
    // Takes the letter from bits 16 and up, because the lowest bits of such a generator repeat
    // after very few steps.
    for (char& c : haystack) c = "abAB"[(next() >> 16) % 4];
    std::string needle(next() % 5, 'a');
    for (char& c : needle) c = "abAB"[(next() >> 16) % 4];
    // find gives 0 for an empty needle even in an empty haystack, the same answer MemFind gives,
    // so MemFind needs no special case below.
    const size_t want = haystack.find(needle);
    const char* want_ptr = want == std::string::npos ? nullptr : haystack.data() + want;
    EXPECT_EQ(MemFind(haystack.data(), haystack.size(), needle.data(), needle.size()), want_ptr);
    // Leaves out just the rounds with an empty haystack and a non-empty needle; the table has a
    // row of its own for that in MemFindRestarting.
    if (!haystack.empty() || needle.empty()) {
      EXPECT_EQ(MemFindRestarting(haystack.data(), haystack.size(), needle.data(), needle.size()),
                want_ptr);
    }
    std::string lower_haystack = haystack;
    std::string lower_needle = needle;
    // The texts hold nothing but a, b, A and B, so tolower never receives a negative value, for
    // which its behaviour would be undefined.
    for (char& c : lower_haystack) c = static_cast<char>(std::tolower(c));
    for (char& c : lower_needle) c = static_cast<char>(std::tolower(c));
    const size_t caseless = lower_haystack.find(lower_needle);
    if (!haystack.empty() || needle.empty()) {
      // Lowering keeps the length, so an offset found in the lowered copy is also valid in the
      // original haystack.
      EXPECT_EQ(MemFindCaseless(haystack.data(), haystack.size(), needle.data(), needle.size()),
                caseless == std::string::npos ? nullptr : haystack.data() + caseless);
    }
  }
}

// Absent and present-but-empty compare equal, yet is_null still tells them apart.
TEST(NullableStringTest, AbsentEqualsEmpty) {
  NullableString absent;
  NullableString empty;
  // Setting zero bytes still creates the string, so the value counts as present.
  empty.Set("", 0);
  EXPECT_TRUE(absent.is_null());
  EXPECT_FALSE(empty.is_null());
  EXPECT_EQ(absent, empty);
  // Compares addresses, not contents: an absent value must hand out the shared string, so the
  // reference does not point to a temporary.
  EXPECT_EQ(&absent.value(), &SharedEmptyString());

  NullableString abc;
  abc.Set("abc", 3);
  EXPECT_NE(abc, absent);
  NullableString abd;
  abd.Set("abd", 3);
  EXPECT_NE(abc, abd);
  NullableString ab0;
  // The explicit length makes the NUL a third byte of the value. A comparison that stopped at NUL
  // would call it equal to "ab".
  ab0.Set("ab\0", 3);
  NullableString ab;
  ab.Set("ab", 2);
  EXPECT_NE(ab0, ab);
}

// Covers copying and assigning between present and absent values in both directions.
TEST(NullableStringTest, CopiesKeepAbsence) {
  NullableString abc;
  abc.Set("abc", 3);
  NullableString copy = abc;
  EXPECT_EQ(copy.value(), "abc");
  // Changes the source after the copy was made; if both shared one string, the copy would now read
  // "x".
  abc.Set("x", 1);
  EXPECT_EQ(copy.value(), "abc");  // a deep copy

  NullableString absent;
  // The target holds "abc", so assigning an absent value has to delete that string, not merely
  // leave it or empty it.
  copy = absent;
  EXPECT_TRUE(copy.is_null());
  // The opposite case: the target is absent and has to create a string before it can take the
  // bytes.
  copy = abc;
  EXPECT_EQ(copy.value(), "x");
  const NullableString& self = copy;
  // Self-assignment. An operator that dropped its own string before reading the source would lose
  // "x" here.
  copy = self;
  EXPECT_EQ(copy.value(), "x");
  // The copy constructor must check for an absent source before it reads the string behind the
  // pointer.
  NullableString absent_copy(absent);
  EXPECT_TRUE(absent_copy.is_null());
  copy.Reset();
  EXPECT_TRUE(copy.is_null());
}

// Eight threads ask for the shared string, and each must get the same address as the main thread.
TEST(SharedEmptyStringTest, OneStringForAllThreads) {
  // Sized before the threads start, so no element moves while they run. Each thread writes its own
  // element, and no lock is needed.
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // `i` is captured by value, because the loop goes on changing it while the thread runs; a
    // reference would let threads write to the wrong element.
    threads.emplace_back([&seen, i] { seen[i] = &SharedEmptyString(); });
  }
  // The joins must come before the reads below: they make the threads' writes visible here, and
  // destroying a thread that was not joined would end the process.
  for (std::thread& t : threads) t.join();
  for (const std::string* s : seen) {
    EXPECT_EQ(s, &SharedEmptyString());
    EXPECT_TRUE(s->empty());
  }
}

// Drives the buffer through a stream, then through its public put functions, and at last through
// overflow directly. `out` is declared before the buffer and therefore outlives it.
TEST(StringAppendBufferTest, AppendsToTheCallersString) {
  std::string out = "x:";
  StringAppendBuffer buffer(&out);
  std::ostream stream(&buffer);
  // The last piece is built with a length of 2 so that its NUL reaches the buffer as a byte; a
  // bare literal would be written as an empty string.
  stream << 42 << ' ' << "abc" << std::string("\0d", 2);
  EXPECT_EQ(out, "x:42 abc\0d"s);
  // The buffer never sets up a put area, so sputc finds no room and passes each byte to overflow.
  // The result is therefore overflow's 1 and not the character that was put.
  EXPECT_EQ(buffer.sputc('!'), 1);  // what overflow returns
  // sputn hands the whole piece to xsputn, which reports the number of bytes taken.
  EXPECT_EQ(buffer.sputn("yz", 2), 2);
  EXPECT_EQ(out, "x:42 abc\0d!yz"s);
  // EOF is not a byte: nothing is appended, and the put still succeeds.
  struct Peek : StringAppendBuffer {
    using StringAppendBuffer::overflow;
    using StringAppendBuffer::StringAppendBuffer;
  };
  // The using declarations make the protected overflow callable from the test and take over the
  // constructor. This second buffer appends to the same string as the first.
  Peek peek(&out);
  // Since 1 differs from the EOF value, the caller sees a success; returning the argument, as is
  // common for overflow, would look like a failure here.
  EXPECT_EQ(peek.overflow(std::char_traits<char>::eof()), 1);
  EXPECT_EQ(peek.overflow('q'), 1);
  EXPECT_EQ(out, "x:42 abc\0d!yzq"s);
}

}  // namespace
