#ifndef CORVA_STRINGS_UTIL_H_
#define CORVA_STRINGS_UTIL_H_

// Free functions on bytes: searching and testing text, editing strings in
// place, C-string helpers, neighbouring keys of ordered byte strings,
// integer parsing from byte ranges, and counted-memory helpers; plus two
// small string holders.
//
// Text kinds:
//   C string:   bytes up to the first NUL.
//   byte range: a pointer and a length; a NUL inside is an ordinary byte
//               unless a function says that its scan stops there.
//   view:       an absl::string_view; an in/out view is updated in place.
//
// Character classes are ASCII only (Abseil's ASCII tables): letters A-Z and
// a-z, digits 0-9, whitespace space, \t, \n, \v, \f and \r; bytes 0x80 and
// above belong to no class. Ignoring case folds A-Z to a-z and nothing else,
// whatever the process locale is.
//
// Functions that return a pointer return null when nothing is found; those
// that return an index return -1. None keeps state; all are reentrant and
// touch only their arguments. Precondition failures named below end the
// process.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <streambuf>
#include <string>

#include "absl/base/attributes.h"
#include "absl/strings/string_view.h"

// ---- Substring search ----

// The first occurrence of `needle` lying wholly within the first `len`
// bytes of `haystack`; the scan also stops at a NUL in `haystack`. An empty
// needle gives `haystack` (also for len 0).
const char* FindSubstringBounded(const char* haystack, const char* needle, size_t len);

// The first occurrence of `needle` in `haystack`, ignoring case. An empty
// needle gives `haystack`.
const char* FindSubstringIgnoreCase(const char* haystack, const char* needle);

// As FindSubstringIgnoreCase, but the match must lie wholly within the
// first `len` bytes; the scan stops at a NUL.
const char* FindSubstringIgnoreCaseBounded(const char* haystack, const char* needle, size_t len);

// A match that sees only the letters and digits of both texts, ignoring
// case: "a-b c" holds "AB" at its "a". Returns the haystack's first letter
// or digit of the match; a needle without letters or digits gives
// `haystack`.
const char* FindAlnumIgnoreCase(const char* haystack, const char* needle);

// The first byte `c` within the `len` bytes of `text` that directly
// follows `prefix` and is directly followed by `suffix` (both compared
// ignoring case; null counts as empty). Returns where the prefix starts;
// null when len <= strlen(prefix) + strlen(suffix) or nothing matches.
const char* FindCharBetween(const char* text, const char* prefix, char c, const char* suffix,
                            size_t len);

// How often `substring` occurs in `text`, overlapping occurrences included
// ("aa" occurs 3 times in "aaaa"). `substring` must not be empty.
size_t CountOccurrences(absl::string_view text, absl::string_view substring);

// The element of the `delimiter`-separated `list` that equals `word`
// ("a,bb,c" holds "bb" at "bb,c"). Null when either is null or nothing
// matches; an empty word gives `list`.
const char* FindInDelimitedList(const char* list, const char* word, char delimiter);

// ---- Prefix and suffix tests ----
// They compare like strncmp: a position where both texts hold a NUL ends
// the comparison early, successfully.

// text + prefix_len when `text` is at least that long and starts with
// `prefix`; else null.
const char* AfterPrefix(const char* text, size_t text_len, const char* prefix, size_t prefix_len);
const char* AfterPrefixIgnoreCase(const char* text, size_t text_len, const char* prefix,
                                  size_t prefix_len);

// Where `suffix` starts in `text` when `text` ends with it; else null.
const char* FindSuffix(const char* text, size_t text_len, const char* suffix, size_t suffix_len);
const char* FindSuffixIgnoreCase(const char* text, size_t text_len, const char* suffix,
                                 size_t suffix_len);
const char* FindSuffixIgnoreCaseCStr(const char* text, const char* suffix);

// ---- N-th occurrence ----

// The n-th occurrence of `c` in `s` (n = 1 is the first), null when there
// are fewer. A null `s` or n <= 0 gives `s`. For c == '\0' the terminator
// is the one occurrence.
const char* FindNthChar(const char* s, char c, int n);

// The n-th occurrence when n > 0 and there are that many; otherwise the
// last occurrence of `c` (null when there is none). A null `s` gives null.
const char* FindNthCharOrLast(const char* s, char c, int n);

// Index of the n-th occurrence of `c` counted from the front (n = 1 is the
// first), resp. from the back (n = 1 is the last); -1 when there are fewer
// or n <= 0.
ptrdiff_t FindNthCharIndex(absl::string_view text, char c, int n);
ptrdiff_t FindNthCharIndexFromEnd(absl::string_view text, char c, int n);

// ---- Character classes, identifiers, tokens, line breaks ----

bool IsAsciiText(const char* data, size_t len);           // every byte < 0x80
bool IsPrintableAsciiText(const char* data, size_t len);  // every byte in 0x20..0x7E
bool HasWhitespace(const char* data, size_t len);         // some byte is whitespace
bool IsAllWhitespace(const char* data, size_t len);       // every byte is whitespace

// When `p` starts with a letter or '_', the position after the longest run
// of letters, digits and '_'; else null.
const char* SkipIdentifier(const char* p);

// Whether the text is a letter or '_' followed only by letters, digits and
// '_'. False for the empty text.
bool IsCIdentifier(const char* s);
bool IsCIdentifierView(const char* data, size_t len);

// When `*text` starts with a letter or '_', drops the identifier from its
// front and returns true; else returns false and leaves it unchanged.
bool ConsumeIdentifier(absl::string_view* text);

// Skips whitespace and returns the start of the next run of non-whitespace
// bytes, storing in `*end_ptr` the position just after it. Null, with
// `*end_ptr` unchanged, when `text` is null or holds no token. `end_ptr`
// must not be null.
const char* NextToken(const char* text, const char** end_ptr);

// The first run of non-whitespace bytes of the range; an empty view at the
// range's end when there is none.
absl::string_view FirstToken(const char* data, size_t len);

// The first '\n' or '\r' of the range. `*break_len` becomes 1 for "\n",
// 2 for "\r\n" (both within the range) and 1 for a lone "\r". Without a
// break: the range's end and 0.
const char* FindLineBreak(const char* data, size_t len, int* break_len);

// ---- Trimming and removal (in place) ----
// A set of bytes is given as a view listing its members; order and
// repetition do not matter.

// Removes a final "\n" and a "\r" directly before it. True when something
// was removed.
bool StripTrailingNewline(std::string* s);

// Remove the longest prefix (suffix) made of members of `set`; return its
// length.
size_t StripLeadingChars(std::string* s, absl::string_view set);
size_t StripTrailingChars(std::string* s, absl::string_view set);
size_t StripLeadingCharsView(absl::string_view* s, absl::string_view set);
size_t StripTrailingCharsView(absl::string_view* s, absl::string_view set);

// Removes every byte `c` from the C string `s`, re-terminates it and
// returns its new length.
size_t RemoveChar(char* s, char c);

// Moves the bytes other than `c` together at the front of the range and
// returns their count; writes no terminator. 0 for len <= 0.
ptrdiff_t RemoveCharInBuffer(char* data, ptrdiff_t len, char c);

// Removes every byte of the C string `s` that occurs in the C string `set`,
// re-terminates `s` and returns its new length.
size_t RemoveChars(char* s, const char* set);

// Removes every byte that occurs in `set` (NUL bytes included when listed)
// and returns the new length.
size_t RemoveCharsInSet(std::string* s, const std::string& set);

// Removes every NUL byte.
void RemoveNulChars(std::string* s);

// From index `start` on (negative counts as 0) every run of two or more
// bytes `c` becomes one; returns the number of bytes removed.
size_t CollapseRuns(std::string* s, char c, int start);

// Removes runs of members of `set` at both ends and replaces each run
// inside by one copy of the set's first byte.
void CollapseAndStrip(std::string* s, absl::string_view set);

// Removes each span from a `left` byte through the next `right` byte found
// from that left byte on, both included. Spans do not nest: "{a{b}c}"
// becomes "c}". An unclosed left byte and what follows stay. With equal
// bytes, each occurrence is removed on its own.
void RemoveBracketedSpans(char left, char right, std::string* s);
void RemoveCurlyBracedSpans(std::string* s);  // '{' ... '}'

// Removes every span from '<' through the next '>'; an unclosed '<'
// removes everything from it to the end.
void RemoveAngleTags(std::string* s);
std::string RemoveAngleTagsCopy(const std::string& s);

// When n > 0, `sep` is not empty and the string is longer than n, inserts
// `sep` after every n bytes but never at the end ("abcde", 2, "-" gives
// "ab-cd-e"); otherwise nothing changes.
void InsertSeparatorEvery(std::string* s, int n, const char* sep);

// ---- Splitting and copying C strings ----

// One step of splitting at delimiters: returns `*cursor`, ends that text at
// its first byte that is in `delimiters` by writing a NUL over it and moves
// `*cursor` past it; when there is none `*cursor` becomes null. A null
// `*cursor` gives null.
char* SplitNext(char** cursor, const char* delimiters);

// A copy of the C string `s` in an array from new[] (free with delete[]);
// null for null.
char* DuplicateCString(const char* s);

// An array (new[]) of n + 1 bytes: up to n bytes of `s`, padded with NUL
// bytes, and a NUL at index n. Null for a null `s`.
char* DuplicateCStringN(const char* s, size_t n);

// `*out` becomes the `size` bytes of `data` followed by one NUL byte (a
// string of length size + 1). Returns `out`.
std::string* CopyWithTerminator(std::string* out, const char* data, size_t size);

// ---- Ordered keys (bytes compare unsigned, a proper prefix sorts first) ----

// The smallest string greater than every string that starts with `*key`:
// trailing 0xFF bytes go, then the last byte is increased. An empty or
// all-0xFF key becomes empty (there is no such string; empty stands for
// "no limit").
void IncrementPrefix(std::string* key);

// A short string s with a <= s, usable as a separator below `limit`:
// "abcxyz" below "abf" gives "abd". Falls back to `a`.
void ShortSeparator(absl::string_view a, absl::string_view limit, std::string* out);

// ---- Conversion and input ----

// strtol (with a 32-bit long) resp. strtoll on a terminated copy of the
// range. `*consumed`, when given, receives the number of bytes used: 0
// when there are no digits. Overflow gives the type's limit.
int32_t StrToLong(const char* data, size_t len, size_t* consumed, int base);
int64_t StrToInt64(const char* data, size_t len, size_t* consumed, int base);

// vsnprintf into `buf` (terminated when size > 0). Returns the length
// written, or 0 on truncation or an encoding error.
int FormatInto(char* buf, size_t size, const char* format, ...) ABSL_PRINTF_ATTRIBUTE(3, 4);

// Clears `*s`, then appends bytes read with getc until `delimiter` (which
// is consumed, not stored; true) or end of file or a stream error (false,
// with the bytes read so far in `*s`).
bool ReadUntil(FILE* file, std::string* s, char delimiter);

// ---- Counted memory ----

// Difference of the first differing bytes after ASCII lower-casing (as
// unsigned values), or 0.
int MemCaseCompare(const char* a, const char* b, size_t len);

// A malloc'ed copy of the range (free with free()); null when memory is
// exhausted.
char* MemDuplicate(const char* data, size_t len);

// The last byte `c` of the range.
const char* MemReverseFindChar(const char* data, int c, size_t len);

// Length of the prefix made only of bytes of the C string `accept`, resp.
// holding no byte of `reject`; the first byte of the range that is in
// `accept`. A NUL byte in the range is never a member.
size_t MemSpan(const char* data, size_t len, const char* accept);
size_t MemComplementSpan(const char* data, size_t len, const char* reject);
const char* MemFindAnyOf(const char* data, size_t len, const char* accept);

// The first occurrence of the needle. An empty needle gives `haystack`
// (even for an empty haystack).
const char* MemFind(const char* haystack, size_t haystack_len, const char* needle,
                    size_t needle_len);
// The same by a naive restarting walk; `MemFindCaseless` ignores ASCII
// case. An empty needle gives `haystack`, an empty haystack null.
const char* MemFindRestarting(const char* haystack, size_t haystack_len, const char* needle,
                              size_t needle_len);
const char* MemFindCaseless(const char* haystack, size_t haystack_len, const char* needle,
                            size_t needle_len);

// ---- Small string holders ----

// A process-wide empty string, made on first use (thread-safe) and never
// freed.
const std::string& SharedEmptyString();

// An optional string on the heap in which absent equals empty. Not
// thread-safe; a value type.
class NullableString {
 public:
  NullableString() = default;
  NullableString(const NullableString& other);
  NullableString& operator=(const NullableString& other);
  NullableString(NullableString&&) noexcept = default;
  NullableString& operator=(NullableString&&) noexcept = default;
  ~NullableString() = default;

  // Deletes the string: absent.
  void Reset() { value_.reset(); }
  // Makes the string present (if absent) and assigns the bytes.
  void Set(const char* data, size_t len);

  bool is_null() const { return value_ == nullptr; }
  // The string, or SharedEmptyString() when absent.
  const std::string& value() const { return value_ ? *value_ : SharedEmptyString(); }

  // Absent equals absent and a present empty string; otherwise the bytes
  // must be equal.
  friend bool operator==(const NullableString& a, const NullableString& b);
  friend bool operator!=(const NullableString& a, const NullableString& b) { return !(a == b); }

 private:
  std::unique_ptr<std::string> value_;
};

// A stream buffer that appends everything put into it to a caller's
// string, which must outlive it. Use with std::ostream.
class StringAppendBuffer : public std::streambuf {
 public:
  explicit StringAppendBuffer(std::string* out) : out_(out) {}

 protected:
  // Appends `c` unless it is EOF; returns 1 either way.
  int_type overflow(int_type c) override;
  // Appends all `n` bytes; returns n.
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::string* out_;
};

#endif  // CORVA_STRINGS_UTIL_H_
