/*
 * Implements byte-level text helpers: searches, prefix and suffix tests, trimming, in-place
 * removal, splitting, ordered keys, number conversion and small string holders. Case folding and
 * character classes go through the ASCII helpers at the top, so the process locale doesn't change
 * them. Functions on C strings stop at a NUL, while many that take a pointer and a length treat it
 * as an ordinary byte, so two look-alikes may not be interchangeable. Pointer-returning searches
 * point into the caller's buffer, and the in-place filters compact with a write position that
 * never passes the read position.
 */
#include "strings/util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/ascii.h"
#include "strings/strtol32.h"

namespace {

// Where plain char is signed, bytes 0x80-0xFF are negative. The cast maps them to 128-255, which
// the table indexes and range checks below depend on.
inline unsigned char U(char c) { return static_cast<unsigned char>(c); }
inline char Fold(char c) { return absl::ascii_tolower(U(c)); }
// Fold's byte as an unsigned value, for ordering: 0x80-0xFF sort above
// ASCII, as memcmp has them.
inline int FoldedValue(char c) { return U(Fold(c)); }
inline bool IsAlnum(char c) { return absl::ascii_isalnum(U(c)); }
// NUL belongs to none of these classes, which is why loops such as the one in SkipIdentifier need
// no separate test for the terminator.
inline bool IsSpace(char c) { return absl::ascii_isspace(U(c)); }
inline bool IsIdentStart(char c) { return absl::ascii_isalpha(U(c)) || c == '_'; }
inline bool IsIdentChar(char c) { return absl::ascii_isalnum(U(c)) || c == '_'; }

// strncasecmp in the C locale: compares at most n bytes after folding
// A-Z, stopping early (equal) where both hold a NUL.
int AsciiStrNCaseCmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int ca = FoldedValue(a[i]);
    const int cb = FoldedValue(b[i]);
    if (ca != cb) return ca - cb;
    // The bytes are equal here, so a zero means both strings ended; going on would read past their
    // terminators.
    if (ca == 0) return 0;
  }
  return 0;
}

// Byte-range comparison ignoring case: exactly n bytes, NUL included.
bool AsciiMemCaseEqual(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// Membership table of a byte set.
struct ByteSet {
  // Costs one pass over the set up front, after which each membership test is a single lookup
  // however large the set is.
  explicit ByteSet(absl::string_view set) {
    for (const char c : set) member[U(c)] = true;
  }
  bool operator()(char c) const { return member[U(c)]; }
  // This initializer clears the table before the constructor's body runs, although it is declared
  // after it.
  bool member[256] = {};
};

}  // namespace

// ---- Substring search ----

const char* FindSubstringBounded(const char* haystack, const char* needle, size_t len) {
  const size_t needle_len = std::strlen(needle);
  if (needle_len == 0) return haystack;
  const char* p = haystack;
  size_t remaining = len;
  while (remaining >= needle_len) {
    // The needle's first byte, within the remaining bytes and before a NUL.
    size_t k = 0;
    while (k < remaining && p[k] != '\0' && p[k] != needle[0]) ++k;
    if (k == remaining || p[k] == '\0') return nullptr;
    // Later hits would have even fewer bytes left, so the whole search can end. The check also
    // keeps strncmp within `len`.
    if (remaining < needle_len + k) return nullptr;
    // strncmp ends at a NUL of the haystack, which the needle never holds.
    if (std::strncmp(p + k, needle, needle_len) == 0) return p + k;
    // Resumes one byte after the failed hit, not after the compared bytes, so overlapping starts
    // are still tried.
    p += k + 1;
    remaining -= k + 1;
  }
  return nullptr;
}

const char* FindSubstringIgnoreCase(const char* haystack, const char* needle) {
  const size_t needle_len = std::strlen(needle);
  if (needle_len == 0) return haystack;
  const char first = Fold(needle[0]);
  for (const char* p = haystack; *p != '\0'; ++p) {
    // The first-byte test filters cheaply. The longer comparison can't run past the haystack's
    // end, because its NUL differs from the needle's remaining bytes.
    if (Fold(*p) == first && AsciiStrNCaseCmp(p + 1, needle + 1, needle_len - 1) == 0) {
      return p;
    }
  }
  return nullptr;
}

const char* FindSubstringIgnoreCaseBounded(const char* haystack, const char* needle,
                                           size_t len) {
  const size_t needle_len = std::strlen(needle);
  if (needle_len == 0) return haystack;
  const char first = Fold(needle[0]);
  for (size_t i = 0; i < len && haystack[i] != '\0'; ++i) {
    // Checked before comparing, so that no match can reach beyond `len`; `i < len` keeps the
    // subtraction from wrapping.
    if (len - i < needle_len) return nullptr;
    if (Fold(haystack[i]) == first &&
        AsciiStrNCaseCmp(haystack + i + 1, needle + 1, needle_len - 1) == 0) {
      return haystack + i;
    }
  }
  return nullptr;
}

const char* FindAlnumIgnoreCase(const char* haystack, const char* needle) {
  while (*needle != '\0' && !IsAlnum(*needle)) ++needle;
  // A needle without letters or digits matches at the very start, as an empty one would.
  if (*needle == '\0') return haystack;
  // Only letters and digits can start a match, so the result never points at punctuation: "a-b" in
  // "(A b)" gives the "A".
  const char* candidate = haystack;
  while (true) {
    while (*candidate != '\0' && !IsAlnum(*candidate)) ++candidate;
    if (*candidate == '\0') return nullptr;
    const char* h = candidate;
    const char* n = needle;
    while (true) {
      while (*n != '\0' && !IsAlnum(*n)) ++n;
      // The needle's end is tested before the haystack's, so a match that uses up the haystack
      // still counts.
      if (*n == '\0') return candidate;
      while (*h != '\0' && !IsAlnum(*h)) ++h;
      // The haystack ran out of letters and digits first. A later start would have fewer still, so
      // the whole search fails, not just this candidate.
      if (*h == '\0') return nullptr;
      if (Fold(*h) != Fold(*n)) break;
      ++h;
      ++n;
    }
    ++candidate;
  }
}

const char* FindCharBetween(const char* text, const char* prefix, char c, const char* suffix,
                            size_t len) {
  const size_t prefix_len = prefix == nullptr ? 0 : std::strlen(prefix);
  const size_t suffix_len = suffix == nullptr ? 0 : std::strlen(suffix);
  // There must be room for the prefix, the suffix and at least one byte between them.
  if (len <= prefix_len + suffix_len) return nullptr;
  // Searching from `prefix_len` up to this limit keeps both side comparisons inside the text. With
  // a one-byte prefix and suffix and len 3, only index 1 is tried.
  const char* const limit = text + (len - suffix_len);
  const char* from = text + prefix_len;
  while (from < limit) {
    const void* hit = std::memchr(from, U(c), static_cast<size_t>(limit - from));
    if (hit == nullptr) return nullptr;
    const char* h = static_cast<const char*>(hit);
    // Prefix and suffix ignore case, but `c` itself was matched exactly by memchr.
    if (AsciiMemCaseEqual(h + 1, suffix, suffix_len) &&
        AsciiMemCaseEqual(h - prefix_len, prefix, prefix_len)) {
      return h - prefix_len;
    }
    from = h + 1;
  }
  return nullptr;
}

size_t CountOccurrences(absl::string_view text, absl::string_view substring) {
  // An empty substring would match at every position, so it aborts instead of giving a count.
  ABSL_RAW_CHECK(substring.length() > 0, "");
  // The standard library's find looks for the first byte with memchr.
  const std::string_view haystack(text.data(), text.size());
  const std::string_view needle(substring.data(), substring.size());
  size_t count = 0;
  // Moving on by one byte counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

const char* FindInDelimitedList(const char* list, const char* word, char delimiter) {
  if (list == nullptr || word == nullptr) return nullptr;
  const size_t w = std::strlen(word);
  if (w == 0) return list;
  const size_t t = std::strlen(list);
  // A word can be the whole list, its first item, an inner item or its last one. Only an inner
  // item has a delimiter on both sides, so the other three are compared separately.
  if (t == w && std::memcmp(list, word, w) == 0) return list;
  if (t >= w + 1 && std::memcmp(list, word, w) == 0 && list[w] == delimiter) return list;
  std::string key;
  key.reserve(w + 2);
  key.push_back(delimiter);
  key.append(word, w);
  key.push_back(delimiter);
  const size_t inner = absl::string_view(list, t).find(key);
  // The + 1 skips the delimiter at the front of the key, so the result points at the word.
  if (inner != absl::string_view::npos) return list + inner + 1;
  // Last item: for "b" in "ab,abc,b", t is 8 and w is 1, so index 6 must hold the delimiter and
  // the result is index 7.
  if (t >= w + 1 && list[t - w - 1] == delimiter && std::memcmp(list + t - w, word, w) == 0) {
    return list + t - w;
  }
  return nullptr;
}

// ---- Prefix and suffix tests ----

const char* AfterPrefix(const char* text, size_t text_len, const char* prefix,
                        size_t prefix_len) {
  if (text_len < prefix_len || std::strncmp(text, prefix, prefix_len) != 0) return nullptr;
  return text + prefix_len;
}

const char* AfterPrefixIgnoreCase(const char* text, size_t text_len, const char* prefix,
                                  size_t prefix_len) {
  if (text_len < prefix_len || AsciiStrNCaseCmp(text, prefix, prefix_len) != 0) return nullptr;
  return text + prefix_len;
}

const char* FindSuffix(const char* text, size_t text_len, const char* suffix,
                       size_t suffix_len) {
  // Without this check the unsigned subtraction below would wrap and `start` would lie outside the
  // text.
  if (text_len < suffix_len) return nullptr;
  const char* start = text + (text_len - suffix_len);
  return std::strncmp(start, suffix, suffix_len) == 0 ? start : nullptr;
}

const char* FindSuffixIgnoreCase(const char* text, size_t text_len, const char* suffix,
                                 size_t suffix_len) {
  if (text_len < suffix_len) return nullptr;
  const char* start = text + (text_len - suffix_len);
  return AsciiStrNCaseCmp(start, suffix, suffix_len) == 0 ? start : nullptr;
}

const char* FindSuffixIgnoreCaseCStr(const char* text, const char* suffix) {
  return FindSuffixIgnoreCase(text, std::strlen(text), suffix, std::strlen(suffix));
}

// ---- N-th occurrence ----

const char* FindNthChar(const char* s, char c, int n) {
  // A count of zero or less gives back `s` itself, unlike FindNthCharIndex, which gives -1.
  if (s == nullptr || n <= 0) return s;
  const char* p = s;
  for (; *p != '\0'; ++p) {
    // The && lowers `n` only on a match, so it reaches zero at exactly the wanted occurrence.
    if (*p == c && --n == 0) return p;
  }
  // The terminator is the one occurrence of NUL; nothing lies beyond it.
  return (c == '\0' && n == 1) ? p : nullptr;
}

const char* FindNthCharOrLast(const char* s, char c, int n) {
  if (s == nullptr) return nullptr;
  if (n > 0) {
    const char* nth = FindNthChar(s, c, n);
    if (nth != nullptr) return nth;
  }
  // Reached when `n` isn't positive or there are fewer than `n` occurrences: the fifth '/' of
  // "a/b/c" becomes the one at index 3. Null if there is none at all.
  return std::strrchr(s, c);
}

ptrdiff_t FindNthCharIndex(absl::string_view text, char c, int n) {
  if (n <= 0) return -1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == c && --n == 0) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

ptrdiff_t FindNthCharIndexFromEnd(absl::string_view text, char c, int n) {
  if (n <= 0) return -1;
  // `i` stays one above the index it tests, so the unsigned counter can stop at zero without
  // wrapping.
  for (size_t i = text.size(); i > 0; --i) {
    if (text[i - 1] == c && --n == 0) return static_cast<ptrdiff_t>(i - 1);
  }
  return -1;
}

// ---- Character classes, identifiers, tokens, line breaks ----

bool IsAsciiText(const char* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (U(data[i]) >= 0x80) return false;
  }
  return true;
}

bool IsPrintableAsciiText(const char* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    // Tab, newline and the other control characters fail this test as well as bytes from 0x7f up.
    if (U(data[i]) < 0x20 || U(data[i]) > 0x7e) return false;
  }
  return true;
}

bool HasWhitespace(const char* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (IsSpace(data[i])) return true;
  }
  return false;
}

bool IsAllWhitespace(const char* data, size_t len) {
  // An empty range counts as all whitespace, though HasWhitespace is false for it.
  for (size_t i = 0; i < len; ++i) {
    if (!IsSpace(data[i])) return false;
  }
  return true;
}

const char* SkipIdentifier(const char* p) {
  if (!IsIdentStart(*p)) return nullptr;
  ++p;
  while (IsIdentChar(*p)) ++p;
  return p;
}

bool IsCIdentifier(const char* s) {
  const char* end = SkipIdentifier(s);
  return end != nullptr && *end == '\0';
}

bool IsCIdentifierView(const char* data, size_t len) {
  if (len == 0 || !IsIdentStart(data[0])) return false;
  for (size_t i = 1; i < len; ++i) {
    if (!IsIdentChar(data[i])) return false;
  }
  return true;
}

bool ConsumeIdentifier(absl::string_view* text) {
  // On failure the view is left as it was, so the caller can try another rule at the same place.
  if (text->empty() || !IsIdentStart(text->front())) return false;
  size_t i = 1;
  while (i < text->size() && IsIdentChar((*text)[i])) ++i;
  text->remove_prefix(i);
  return true;
}

const char* NextToken(const char* text, const char** end_ptr) {
  ABSL_RAW_CHECK(end_ptr != nullptr, "Precondition violated");
  if (text == nullptr) return nullptr;
  while (IsSpace(*text)) ++text;
  // Without a token, `*end_ptr` isn't written, so it is only meaningful after a non-null result.
  // Passing it back as `text` then continues the scan.
  if (*text == '\0') return nullptr;
  const char* end = text;
  while (*end != '\0' && !IsSpace(*end)) ++end;
  *end_ptr = end;
  return text;
}

absl::string_view FirstToken(const char* data, size_t len) {
  size_t start = 0;
  while (start < len && IsSpace(data[start])) ++start;
  size_t end = start;
  while (end < len && !IsSpace(data[end])) ++end;
  // For blank or empty input this is an empty view placed at the end of the data.
  return absl::string_view(data + start, end - start);
}

const char* FindLineBreak(const char* data, size_t len, int* break_len) {
  for (size_t i = 0; i < len; ++i) {
    if (data[i] == '\n') {
      *break_len = 1;
      return data + i;
    }
    // "\r\n" is one break of two bytes. A '\r' in the last position counts as one byte, since
    // nothing at or beyond `len` is read.
    if (data[i] == '\r') {
      *break_len = (i + 1 < len && data[i + 1] == '\n') ? 2 : 1;
      return data + i;
    }
  }
  *break_len = 0;
  // With no break the result is the end of the data and a length of 0, so result plus length is
  // still a valid position to resume from.
  return data + len;
}

// ---- Trimming and removal ----

bool StripTrailingNewline(std::string* s) {
  if (s->empty() || s->back() != '\n') return false;
  s->pop_back();
  // At most one line break goes: "a\r\n" becomes "a", while a lone trailing '\r' never gets this
  // far.
  if (!s->empty() && s->back() == '\r') s->pop_back();
  return true;
}

size_t StripLeadingChars(std::string* s, absl::string_view set) {
  // The view only measures the run. It points into `*s`, so it must not be used once the string
  // has been changed.
  absl::string_view view(*s);
  const size_t n = StripLeadingCharsView(&view, set);
  if (n > 0) s->erase(0, n);
  return n;
}

size_t StripTrailingChars(std::string* s, absl::string_view set) {
  absl::string_view view(*s);
  const size_t n = StripTrailingCharsView(&view, set);
  if (n > 0) s->resize(s->size() - n);
  return n;
}

size_t StripLeadingCharsView(absl::string_view* s, absl::string_view set) {
  const ByteSet member(set);
  size_t n = 0;
  while (n < s->size() && member((*s)[n])) ++n;
  s->remove_prefix(n);
  return n;
}

size_t StripTrailingCharsView(absl::string_view* s, absl::string_view set) {
  const ByteSet member(set);
  size_t n = 0;
  while (n < s->size() && member((*s)[s->size() - 1 - n])) ++n;
  s->remove_suffix(n);
  return n;
}

size_t RemoveChar(char* s, char c) {
  char* out = s;
  for (const char* in = s; *in != '\0'; ++in) {
    if (*in != c) *out++ = *in;
  }
  *out = '\0';
  return static_cast<size_t>(out - s);
}

ptrdiff_t RemoveCharInBuffer(char* data, ptrdiff_t len, char c) {
  if (len <= 0) return 0;
  char* out = data;
  // Takes NUL as an ordinary byte and adds no terminator. Only the returned number of bytes is
  // meaningful afterwards; the rest of the buffer keeps old contents.
  for (ptrdiff_t i = 0; i < len; ++i) {
    if (data[i] != c) *out++ = data[i];
  }
  return out - data;
}

size_t RemoveChars(char* s, const char* set) {
  const ByteSet member(set);
  char* out = s;
  for (const char* in = s; *in != '\0'; ++in) {
    if (!member(*in)) *out++ = *in;
  }
  *out = '\0';
  return static_cast<size_t>(out - s);
}

size_t RemoveCharsInSet(std::string* s, const std::string& set) {
  if (s->empty()) return 0;
  const ByteSet member(set);
  size_t out = 0;
  while (out < s->size() && !member((*s)[out])) ++out;
  // The bytes before the first member are already in place, so copying starts there.
  for (size_t in = out; in < s->size(); ++in) {
    if (!member((*s)[in])) (*s)[out++] = (*s)[in];
  }
  s->resize(out);
  return out;
}

void RemoveNulChars(std::string* s) {
  size_t out = 0;
  // Writing while iterating works because the string keeps its size, and so its iterators, until
  // the resize after the loop.
  for (const char c : *s) {
    if (c != '\0') (*s)[out++] = c;
  }
  s->resize(out);
}

size_t CollapseRuns(std::string* s, char c, int start) {
  // A negative start means the beginning. Bytes before the start are left alone, even if they hold
  // runs.
  size_t read = start < 0 ? 0 : static_cast<size_t>(start);
  if (read >= s->size()) return 0;
  size_t write = read;
  const size_t size = s->size();
  while (read < size) {
    const char b = (*s)[read++];
    (*s)[write++] = b;
    // The first byte of a run has been written; the rest are skipped. "a//b///c" with '/' becomes
    // "a/b/c" and the function returns 3.
    if (b == c) {
      while (read < size && (*s)[read] == c) ++read;
    }
  }
  s->resize(write);
  return size - write;
}

void CollapseAndStrip(std::string* s, absl::string_view set) {
  // The first byte of the set stands in for each inner run, so an empty set has nothing to write.
  if (set.empty()) return;
  const ByteSet member(set);
  size_t write = 0;
  size_t read = 0;
  const size_t size = s->size();
  while (read < size) {
    if (!member((*s)[read])) {
      (*s)[write++] = (*s)[read++];
      continue;
    }
    while (read < size && member((*s)[read])) ++read;
    if (read == size) break;  // a run at the end is dropped
    // Nothing written yet means a leading run, which is dropped. With the set " \t", " a \t b "
    // becomes "a b".
    if (write > 0) (*s)[write++] = set[0];
    (*s)[write++] = (*s)[read++];
  }
  s->resize(write);
}

void RemoveBracketedSpans(char left, char right, std::string* s) {
  size_t open = s->find(left);
  while (open != std::string::npos) {
    // Pairs with the nearest right bracket and doesn't count nesting: "a{b{c}d}e" becomes "ad}e".
    // An opening bracket that is never closed stays with the text after it.
    const size_t close = s->find(right, open);
    if (close == std::string::npos) break;
    s->erase(open, close - open + 1);
    open = s->find(left, open);
  }
}

void RemoveCurlyBracedSpans(std::string* s) { RemoveBracketedSpans('{', '}', s); }

void RemoveAngleTags(std::string* s) {
  size_t open = s->find('<');
  while (open != std::string::npos) {
    const size_t close = s->find('>', open);
    if (close == std::string::npos) {
      // Unlike RemoveBracketedSpans, an unclosed tag takes the rest of the string with it: "a<b"
      // becomes "a".
      s->resize(open);
      break;
    }
    s->erase(open, close - open + 1);
    open = s->find('<', open);
  }
}

std::string RemoveAngleTagsCopy(const std::string& s) {
  std::string copy = s;
  RemoveAngleTags(&copy);
  return copy;
}

void InsertSeparatorEvery(std::string* s, int n, const char* sep) {
  if (n <= 0 || sep == nullptr || *sep == '\0') return;
  const size_t chunk = static_cast<size_t>(n);
  if (s->size() <= chunk) return;
  const size_t sep_len = std::strlen(sep);
  std::string result;
  // No separator follows the last chunk, hence the size - 1: ten bytes in chunks of three need 9 /
  // 3 = 3 separators, where a size of nine needs 8 / 3 = 2.
  result.reserve(s->size() + (s->size() - 1) / chunk * sep_len);
  for (size_t pos = 0; pos < s->size(); pos += chunk) {
    if (pos > 0) result.append(sep, sep_len);
    // append stops at the end of the string, so the last chunk may be shorter.
    result.append(*s, pos, chunk);
  }
  s->swap(result);
}

// ---- Splitting and copying C strings ----

char* SplitNext(char** cursor, const char* delimiters) {
  // Splits in place: the delimiter found is overwritten with NUL and the token points into the
  // caller's buffer. Adjacent delimiters give empty tokens, so "a,,b" yields "a", "" and "b".
  char* token = *cursor;
  if (token == nullptr) return nullptr;
  char* end = token + std::strcspn(token, delimiters);
  // The last token sets the cursor to null, which makes the next call return null and ends the
  // caller's loop.
  if (*end == '\0') {
    *cursor = nullptr;
  } else {
    *end = '\0';
    *cursor = end + 1;
  }
  return token;
}

char* DuplicateCString(const char* s) {
  if (s == nullptr) return nullptr;
  const size_t len = std::strlen(s);
  // Allocated with new[], so the caller must release it with delete[].
  char* copy = new char[len + 1];
  std::memcpy(copy, s, len + 1);
  return copy;
}

char* DuplicateCStringN(const char* s, size_t n) {
  if (s == nullptr) return nullptr;
  // Takes n + 1 bytes however short `s` is.
  char* copy = new char[n + 1];
  std::strncpy(copy, s, n);  // pads with NUL bytes when `s` is shorter
  // strncpy writes no terminator when `s` has `n` bytes or more.
  copy[n] = '\0';
  return copy;
}

std::string* CopyWithTerminator(std::string* out, const char* data, size_t size) {
  out->assign(data, size);
  // The NUL becomes part of the contents, so the string's size ends up as size + 1.
  out->push_back('\0');
  return out;
}

// ---- Ordered keys ----

void IncrementPrefix(std::string* key) {
  while (!key->empty() && U(key->back()) == 0xff) key->pop_back();
  // Gives the smallest string above all those with the old prefix: "ab\xff" drops its last byte
  // and becomes "ac". A key of only 0xff bytes has no such bound and ends up empty.
  if (!key->empty()) key->back() = static_cast<char>(U(key->back()) + 1);
}

void ShortSeparator(absl::string_view a, absl::string_view limit, std::string* out) {
  const size_t shorter = a.size() < limit.size() ? a.size() : limit.size();
  size_t i = 0;
  while (i < shorter && a[i] == limit[i]) ++i;
  // Keeps `a` when one string is a prefix of the other, when the differing byte is the last of `a`
  // and nothing would be saved, or when that byte can't be raised.
  if (i == shorter || i + 1 == a.size() || U(a[i]) == 0xff) {
    out->assign(a.data(), a.size());
    return;
  }
  std::string s(a.data(), i);
  // For "abcd" and "abzz" the shared part is "ab" and 'c' is raised to 'd', giving "abd". For
  // "abc1" and "abd" the candidate equals the limit, so `a` is kept.
  s.push_back(static_cast<char>(U(a[i]) + 1));
  // absl::string_view compares bytes as unsigned.
  if (absl::string_view(s) < limit) {
    *out = std::move(s);
  } else {
    out->assign(a.data(), a.size());
  }
}

// ---- Conversion and input ----

int32_t StrToLong(const char* data, size_t len, size_t* consumed, int base) {
  // The parser called below takes no length, so the copy supplies a terminator and keeps it from
  // reading past `len`.
  const std::string copy(data, len);
  char* end = nullptr;
  const int32_t value = StrToLong32(copy.c_str(), &end, base);
  // `end` points into the copy, so only its offset is passed on; it applies equally to `data`.
  if (consumed != nullptr) *consumed = static_cast<size_t>(end - copy.c_str());
  return value;
}

int64_t StrToInt64(const char* data, size_t len, size_t* consumed, int base) {
  const std::string copy(data, len);
  char* end = nullptr;
  const int64_t value = StrToInt64(copy.c_str(), &end, base);
  if (consumed != nullptr) *consumed = static_cast<size_t>(end - copy.c_str());
  return value;
}

int FormatInto(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, size, format, args);
  va_end(args);
  // vsnprintf returns the length the full text needs, so n >= size means it was cut. Truncation
  // and failure both give 0, as does an empty result, and the buffer may still hold the cut text.
  if (n < 0 || static_cast<size_t>(n) >= size) return 0;
  return n;
}

bool ReadUntil(FILE* file, std::string* s, char delimiter) {
  s->clear();
  while (true) {
    // Kept as an int so that a 0xFF byte stays distinct from EOF.
    const int c = std::getc(file);
    // The bytes read so far stay in `s`, so a last piece without a delimiter is still available
    // despite the false result.
    if (c == EOF) return false;
    if (c == U(delimiter)) return true;
    s->push_back(static_cast<char>(c));
  }
}

// ---- Counted memory ----

int MemCaseCompare(const char* a, const char* b, size_t len) {
  // Unlike AsciiStrNCaseCmp, a NUL in both ranges doesn't end the comparison.
  for (size_t i = 0; i < len; ++i) {
    const int ca = FoldedValue(a[i]);
    const int cb = FoldedValue(b[i]);
    if (ca != cb) return ca - cb;
  }
  return 0;
}

char* MemDuplicate(const char* data, size_t len) {
  // The caller releases this with free, not delete[]. For a zero length malloc may return null, so
  // null there doesn't mean that memory ran out.
  char* copy = static_cast<char*>(std::malloc(len));
  if (copy == nullptr) return nullptr;
  if (len > 0) std::memcpy(copy, data, len);
  return copy;
}

const char* MemReverseFindChar(const char* data, int c, size_t len) {
  const char b = static_cast<char>(c);
  for (size_t i = len; i > 0; --i) {
    if (data[i - 1] == b) return data + i - 1;
  }
  return nullptr;
}

size_t MemSpan(const char* data, size_t len, const char* accept) {
  const ByteSet member(accept);
  size_t i = 0;
  while (i < len && data[i] != '\0' && member(data[i])) ++i;
  return i;
}

size_t MemComplementSpan(const char* data, size_t len, const char* reject) {
  // The set comes from a C string and so can't contain NUL; a NUL in the data is passed over like
  // other bytes outside the set.
  const ByteSet member(reject);
  size_t i = 0;
  while (i < len && (data[i] == '\0' || !member(data[i]))) ++i;
  return i;
}

const char* MemFindAnyOf(const char* data, size_t len, const char* accept) {
  const size_t i = MemComplementSpan(data, len, accept);
  return i < len ? data + i : nullptr;
}

const char* MemFind(const char* haystack, size_t haystack_len, const char* needle,
                    size_t needle_len) {
  if (needle_len == 0) return haystack;
  if (needle_len > haystack_len) return nullptr;
  const char* p = haystack;
  // The last position where the whole needle still fits. It is itself a valid start, hence the + 1
  // in the memchr length.
  const char* const last = haystack + (haystack_len - needle_len);
  while (p <= last) {
    const void* hit = std::memchr(p, U(needle[0]), static_cast<size_t>(last - p) + 1);
    if (hit == nullptr) return nullptr;
    const char* candidate = static_cast<const char*>(hit);
    if (std::memcmp(candidate + 1, needle + 1, needle_len - 1) == 0) return candidate;
    p = candidate + 1;
  }
  return nullptr;
}

namespace {

// Plain search with a caller-supplied byte equality, shared by the exact and the caseless form. It
// has no table of restarts, so repetitive input can cost up to the product of the two lengths.
template <typename Equal>
const char* RestartingFind(const char* haystack, size_t haystack_len, const char* needle,
                           size_t needle_len, Equal equal) {
  if (needle_len == 0) return haystack;
  size_t i = 0;  // position in the haystack
  size_t j = 0;  // bytes of the needle matched
  while (i < haystack_len) {
    if (equal(haystack[i], needle[j])) {
      ++i;
      if (++j == needle_len) return haystack + i - needle_len;
    } else if (j > 0) {
      // Going back keeps overlapping starts: for "aab" in "aaab" the mismatch comes at i = 2 with
      // j = 2, so i returns to 1 and the match there is found.
      i = i - j + 1;  // one byte after this attempt's start
      j = 0;
    } else {
      ++i;
    }
  }
  return nullptr;
}

}  // namespace

const char* MemFindRestarting(const char* haystack, size_t haystack_len, const char* needle,
                              size_t needle_len) {
  return RestartingFind(haystack, haystack_len, needle, needle_len,
                        [](char a, char b) { return a == b; });
}

const char* MemFindCaseless(const char* haystack, size_t haystack_len, const char* needle,
                            size_t needle_len) {
  return RestartingFind(haystack, haystack_len, needle, needle_len,
                        [](char a, char b) { return Fold(a) == Fold(b); });
}

// ---- Small string holders ----

const std::string& SharedEmptyString() {
  // Allocated once and never destroyed, so the reference stays valid even while other static
  // objects are being torn down at exit.
  static const std::string* const empty = new std::string();
  return *empty;
}

NullableString::NullableString(const NullableString& other) {
  // Copies the string itself, so the two objects share nothing; a null source leaves this one
  // null.
  if (other.value_ != nullptr) value_ = std::make_unique<std::string>(*other.value_);
}

NullableString& NullableString::operator=(const NullableString& other) {
  if (this == &other) return *this;
  if (other.value_ == nullptr) {
    value_.reset();
  } else if (value_ == nullptr) {
    // A string is allocated only when there is none yet; otherwise the existing one is assigned to
    // and its storage can be reused.
    value_ = std::make_unique<std::string>(*other.value_);
  } else {
    *value_ = *other.value_;
  }
  return *this;
}

void NullableString::Set(const char* data, size_t len) {
  // Even a zero length creates the string, so the holder becomes empty rather than null.
  if (value_ == nullptr) value_ = std::make_unique<std::string>();
  value_->assign(data, len);
}

bool operator==(const NullableString& a, const NullableString& b) {
  return a.value() == b.value();
}

StringAppendBuffer::int_type StringAppendBuffer::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    out_->push_back(traits_type::to_char_type(c));
  }
  // Any value other than eof tells the stream that the write succeeded, including when `c` was eof
  // and nothing was appended.
  return 1;
}

std::streamsize StringAppendBuffer::xsputn(const char* s, std::streamsize n) {
  // Appends the whole block at once, where the default would hand over characters one at a time
  // through overflow when there is no put area.
  out_->append(s, static_cast<size_t>(n));
  return n;
}
