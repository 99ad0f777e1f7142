/*
 * Decodes, encodes and searches UTF-8 text, handles zero-terminated arrays of code points, and
 * classifies and case-maps single code points. Decode does the parsing behind the public decoders,
 * and the counting and searching loops advance by the length it returns. The class and case
 * functions are stamped out by macros that run one binary search, Search, over constant tables.
 * EncodeRune and RuneUtf8Length share the same length thresholds, so a change to one must be made
 * in the other. No function keeps state between calls.
 */
#include "util/utf8/internal/rune.h"

#include <cstdlib>
#include <cstring>
#include <string.h>

#include "util/utf8/internal/utf8charlength.h"

namespace {

#include "util/utf8/internal/rune_tables.inc"

// The shared decoder. `length` < 0 means unbounded (the caller promises the
// bytes); otherwise at most `length` bytes are read and a cut-off sequence
// gives 0.
int Decode(Rune* rune, const char* str, int64_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(str);
  const bool bounded = length >= 0;
  if (bounded && length < 1) {
    *rune = kRuneError;
    return 0;
  }
  const unsigned b0 = s[0];
  if (b0 < 0x80) {
    *rune = static_cast<Rune>(b0);
    return 1;
  }
  // The length is checked before the lead byte is judged, so with length 1 any byte from 0x80 up
  // gives 0, even a stray continuation byte.
  if (bounded && length < 2) {
    *rune = kRuneError;
    return 0;
  }
  const unsigned b1 = s[1];
  // Each further byte is read only after the one before it proved to be a continuation byte. A 0
  // byte is not one, so an unbounded decode never reads past the terminator.
  if (!IsUtf8ContinuationByte(static_cast<unsigned char>(b1))) goto bad;
  if (b0 <= 0xDF) {
    if (b0 < 0xC0) goto bad;
    const Rune r = static_cast<Rune>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
    // Refuses overlong forms: C0 80 would give 0. C3 A9 gives 0xC0 | 0x29 = 0xE9 and passes.
    if (r < 0x80) goto bad;
    *rune = r;
    return 2;
  }
  {
    if (bounded && length < 3) {
      *rune = kRuneError;
      return 0;
    }
    const unsigned b2 = s[2];
    if (!IsUtf8ContinuationByte(static_cast<unsigned char>(b2))) goto bad;
    if (b0 <= 0xEF) {
      const Rune r =
          static_cast<Rune>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. A result below 0x800 had a shorter form and
      // is refused.
      if (r < 0x800) goto bad;
      *rune = r;
      return 3;
    }
    if (bounded && length < 4) {
      *rune = kRuneError;
      return 0;
    }
    if (b0 > 0xF7) goto bad;
    const unsigned b3 = s[3];
    if (!IsUtf8ContinuationByte(static_cast<unsigned char>(b3))) goto bad;
    const Rune r = static_cast<Rune>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) |
                                     ((b2 & 0x3F) << 6) | (b3 & 0x3F));
    // F4 90 80 80 gives 0x100000 | 0x10000 = 0x110000, above kRuneMax, so it is refused.
    if (r < 0x10000 || r > kRuneMax) goto bad;
    *rune = r;
    return 4;
  }
bad:
  *rune = kRuneError;
  // Consuming one byte keeps callers' loops moving and lets them try again at the very next byte,
  // which may start a good character.
  return 1;
}

// The halving search: the entry (of `width` integers) whose first integer
// is the largest one at most c, or null.
const int32_t* Search(Rune c, const int32_t* table, int n, int width) {
  // The table must be sorted by first integer. The answer, if there is one, stays within the n
  // entries at `table`. With first integers 10, 20, 30 and c = 25, the search moves to 20 (n = 2),
  // rejects 30 (n = 1) and returns the entry of 20.
  while (n > 1) {
    const int m = n / 2;
    const int32_t* p = table + m * width;
    if (c >= p[0]) {
      table = p;
      n -= m;
    } else {
      n = m;
    }
  }
  if (n > 0 && c >= table[0]) return table;
  return nullptr;
}

bool InRanges(Rune c, const int32_t* t, int n) {
  const int32_t* p = Search(c, t, n, 2);
  // Search looks only at the lower bound, so a c in the gap after a range is turned away here.
  return p != nullptr && c <= p[1];
}

bool InAlternating(Rune c, const int32_t* t, int n) {
  const int32_t* p = Search(c, t, n, 2);
  // Only every second value counts, starting at p[0]: an entry 10, 16 holds 10, 12, 14 and 16.
  return p != nullptr && c <= p[1] && ((c - p[0]) & 1) == 0;
}

bool InSingletons(Rune c, const int32_t* t, int n) {
  const int32_t* p = Search(c, t, n, 1);
  return p != nullptr && c == p[0];
}

Rune Map(Rune c, const int32_t* ranges, int nr, const int32_t* alternating, int na,
         const int32_t* singletons, int ns) {
  const int32_t* p = Search(c, ranges, nr, 3);
  // Offsets are stored with 1048576 added: a stored 1048544 takes 97 to 97 - 32 = 65. The first
  // table that holds c decides.
  if (p != nullptr && c <= p[1]) return c + p[2] - 1048576;
  p = Search(c, alternating, na, 3);
  if (p != nullptr && c <= p[1] && ((c - p[0]) & 1) == 0) return c + p[2] - 1048576;
  p = Search(c, singletons, ns, 2);
  if (p != nullptr && c == p[0]) return c + p[1] - 1048576;
  return c;
}

}  // namespace

// The name is pasted into the table names, so each class needs its three tables and their three
// counts, even where a count is 0.
#define CORVA_RUNE_CLASS(Name)                                                 \
  bool Is##Name##Rune(Rune c) {                                                \
    return InRanges(c, k##Name##Ranges, k##Name##RangesCount) ||               \
           InAlternating(c, k##Name##Alternating, k##Name##AlternatingCount) || \
           InSingletons(c, k##Name##Singletons, k##Name##SingletonsCount);     \
  }
CORVA_RUNE_CLASS(Space)
CORVA_RUNE_CLASS(Digit)
CORVA_RUNE_CLASS(Ideographic)
CORVA_RUNE_CLASS(Letter)
CORVA_RUNE_CLASS(Upper)
CORVA_RUNE_CLASS(Lower)
CORVA_RUNE_CLASS(Title)
#undef CORVA_RUNE_CLASS

#define CORVA_RUNE_MAP(Name)                                                         \
  Rune Name##Rune(Rune c) {                                                          \
    return Map(c, k##Name##Ranges, k##Name##RangesCount, k##Name##Alternating,      \
               k##Name##AlternatingCount, k##Name##Singletons, k##Name##SingletonsCount); \
  }
CORVA_RUNE_MAP(ToUpper)
CORVA_RUNE_MAP(ToLower)
CORVA_RUNE_MAP(ToTitle)
#undef CORVA_RUNE_MAP

int DecodeRune(Rune* rune, const char* str) { return Decode(rune, str, -1); }

int DecodeRuneBounded(Rune* rune, const char* str, int64_t length) {
  // A negative length must stop here, because Decode takes it to mean unbounded.
  if (length <= 0) {
    *rune = kRuneError;
    return 0;
  }
  return Decode(rune, str, length);
}

bool DecodeValidRuneBounded(const char* str, int64_t length, Rune* rune, int* rune_length) {
  *rune_length = DecodeRuneBounded(rune, str, length);
  // U+FFFD comes with length 1 for a bad sequence, 0 for a cut-off one, and 3 only when it was
  // really encoded in the text.
  return *rune != kRuneError || *rune_length == 3;
}

int EncodeRune(char* str, Rune rune) {
  auto* s = reinterpret_cast<unsigned char*>(str);
  uint32_t c = static_cast<uint32_t>(rune);
  if (c < 0x80) {
    s[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    s[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    s[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  // The unsigned cast made negative runes huge, so this one test catches them too. The replacement
  // then takes the three-byte path below.
  if (c > static_cast<uint32_t>(kRuneMax)) c = kRuneError;
  if (c > 0xFFFF) {
    s[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    s[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    s[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    s[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
  }
  s[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
  s[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  s[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 3;
}

int RuneUtf8Length(Rune rune) {
  const uint32_t c = static_cast<uint32_t>(rune);
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c >= 0x10000 && c <= static_cast<uint32_t>(kRuneMax)) return 4;
  // Besides 0x800 to 0xFFFF, this covers negative and too large values, which EncodeRune writes as
  // the three bytes of U+FFFD.
  return 3;
}

int64_t RunesUtf8Length(const Rune* runes, int64_t count) {
  int64_t total = 0;
  for (int64_t i = 0; i < count; ++i) total += RuneUtf8Length(runes[i]);
  return total;
}

bool IsCompleteRune(const char* str, int64_t length) {
  if (length <= 0) return false;
  const unsigned char b = static_cast<unsigned char>(str[0]);
  if (b < 0x80) return true;
  if (b < 0xE0) return length >= 2;
  if (b < 0xF0) return length >= 3;
  return length >= 4;
}

int64_t CountUtf8Runes(const char* str) {
  int64_t n = 0;
  for (;;) {
    const unsigned char b = static_cast<unsigned char>(*str);
    if (b == 0) return n;
    if (b < 0x80) {
      ++str;
    } else {
      Rune r;
      str += DecodeRune(&r, str);
    }
    ++n;
  }
}

int64_t CountUtf8RunesBounded(const char* str, int64_t length) {
  int64_t n = 0;
  const char* end = str + (length > 0 ? length : 0);
  while (str < end) {
    const unsigned char b = static_cast<unsigned char>(*str);
    if (b == 0) break;
    if (b < 0x80) {
      ++str;
    } else {
      // The DecodeRune call below has no bound. It reads no more bytes than this check asks for,
      // so it stays before `end`.
      if (!IsCompleteRune(str, end - str)) break;
      Rune r;
      str += DecodeRune(&r, str);
    }
    ++n;
  }
  return n;
}

const char* FindRuneInUtf8(const char* str, Rune rune) {
  // Bytes below 0x80 never occur inside a multi-byte character, so a plain byte search finds whole
  // characters.
  if (rune < kRuneSelf && rune >= 0) return std::strchr(str, rune);
  for (;;) {
    const unsigned char b = static_cast<unsigned char>(*str);
    if (b < 0x80) {
      if (b == 0) return nullptr;
      ++str;
      continue;
    }
    Rune r;
    const int n = DecodeRune(&r, str);
    if (r == rune) return str;
    str += n;
  }
}

const char* FindLastRuneInUtf8(const char* str, Rune rune) {
  if (rune < kRuneSelf && rune >= 0) return std::strrchr(str, rune);
  const char* last = nullptr;
  for (;;) {
    const unsigned char b = static_cast<unsigned char>(*str);
    if (b < 0x80) {
      if (b == 0) return last;
      ++str;
      continue;
    }
    Rune r;
    const int n = DecodeRune(&r, str);
    if (r == rune) last = str;
    str += n;
  }
}

const char* FindUtf8InUtf8(const char* haystack, const char* needle) {
  Rune first;
  const int first_length = DecodeRune(&first, needle);
  // An empty needle decodes to 0 and so also goes to strstr, which returns the haystack.
  if (first <= kRuneSelf) return std::strstr(haystack, needle);
  const size_t needle_length = std::strlen(needle);
  for (const char* p = haystack; (p = FindRuneInUtf8(p, first)) != nullptr; p += first_length) {
    if (std::strncmp(p, needle, needle_length) == 0) return p;
  }
  return nullptr;
}

char* CopyUtf8Bounded(char* dst, char* dst_end, const char* src) {
  if (dst >= dst_end) return dst;
  char* end = static_cast<char*>(::memccpy(dst, src, '\0', dst_end - dst));
  // memccpy returns the position just past the copied 0, hence the step back; null means the room
  // filled up first.
  if (end != nullptr) return end - 1;
  end = dst_end - 1;
  // The byte before the last slot is examined first, then earlier ones until a character start,
  // which becomes the 0. With room for 4, "abcd" ends as "ab". With room for 1 the loop does not
  // run and the result is empty.
  while (end > dst && IsUtf8ContinuationByte(static_cast<unsigned char>(*--end))) {
  }
  *end = '\0';
  return end;
}

int64_t RuneStringLength(const Rune* s) {
  const Rune* p = s;
  while (*p != 0) ++p;
  return p - s;
}

const Rune* RuneStringFind(const Rune* s, Rune rune) {
  for (;; ++s) {
    // Testing for a match before the terminator is what lets a search for 0 succeed.
    if (*s == rune) return s;
    if (*s == 0) return nullptr;
  }
}

const Rune* RuneStringFindLast(const Rune* s, Rune rune) {
  const Rune* last = nullptr;
  for (;; ++s) {
    if (*s == rune) last = s;
    if (*s == 0) return last;
  }
}

int RuneStringCompare(const Rune* a, const Rune* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a > *b ? 1 : -1;
    if (*a == 0) return 0;
  }
}

int RuneStringCompareN(const Rune* a, const Rune* b, int64_t n) {
  for (; n > 0; --n, ++a, ++b) {
    if (*a != *b) return *a > *b ? 1 : -1;
    if (*a == 0) return 0;
  }
  return 0;
}

Rune* RuneStringCopy(Rune* dst, const Rune* src) {
  Rune* d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

Rune* RuneStringCopyN(Rune* dst, const Rune* src, int64_t n) {
  int64_t i = 0;
  for (; i < n && src[i] != 0; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

Rune* RuneStringCopyBounded(Rune* dst, Rune* dst_end, const Rune* src) {
  if (dst >= dst_end) return dst;
  while ((*dst++ = *src++) != 0) {
    // Reached only after a nonzero rune was copied, which is then overwritten. With room for 3,
    // the runes 1 2 3 4 become 1 2 0 and the result is dst + 2; 1 2 fits exactly and returns
    // dst_end, which must not be dereferenced.
    if (dst == dst_end) {
      *--dst = 0;
      break;
    }
  }
  return dst;
}

Rune* RuneStringAppend(Rune* dst, const Rune* src) {
  RuneStringCopy(dst + RuneStringLength(dst), src);
  return dst;
}

Rune* RuneStringAppendN(Rune* dst, const Rune* src, int64_t n) {
  Rune* d = dst + RuneStringLength(dst);
  // Testing n first means src needs no terminator when it has n runes. dst needs room for one rune
  // more than the joined length.
  for (; n > 0 && *src != 0; --n) *d++ = *src++;
  *d = 0;
  return dst;
}

Rune* RuneStringDuplicate(const Rune* s) {
  const size_t bytes = (static_cast<size_t>(RuneStringLength(s)) + 1) * sizeof(Rune);
  auto* copy = static_cast<Rune*>(std::malloc(bytes));
  if (copy != nullptr) std::memcpy(copy, s, bytes);
  return copy;
}

const Rune* RuneStringFindString(const Rune* haystack, const Rune* needle) {
  // Without this, the loop would search for 0 and return the haystack's terminator.
  if (*needle == 0) return haystack;
  const int64_t n = RuneStringLength(needle);
  for (const Rune* p = haystack; (p = RuneStringFind(p, *needle)) != nullptr; ++p) {
    // A haystack that ends early differs from the needle at its terminator, so the comparison
    // stops there.
    if (RuneStringCompareN(p, needle, n) == 0) return p;
  }
  return nullptr;
}
