#include "util/utf8/internal/unilib.h"

#include <algorithm>
#include <cstring>

#include "absl/strings/cord.h"
#include "base/logging.h"
#include "util/utf8/internal/utf8charlength.h"
#include "util/utf8/internal/utf8statetable.h"
#include "util/utf8/internal/utf8tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The largest piece handed to the 32-bit state-table engine.
constexpr size_t kPiece = size_t{1} << 30;

inline size_t Clamp(int length) { return length > 0 ? static_cast<size_t>(length) : 0; }

inline bool IsCont(uint8_t b) { return IsUtf8ContinuationByte(b); }

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The number of leading ASCII bytes, at most `n`; a fast skip, then bytes.
size_t AsciiSpan(const uint8_t* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  while (n - i >= 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
    const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
#endif
  while (n - i >= 8) {
    if ((Load64(s + i) & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// The length of the longest well-formed prefix of s[0, n).
size_t WellFormedSpan(const uint8_t* s, size_t n) {
  size_t i = 0;
  for (;;) {
    i += AsciiSpan(s + i, n - i);
    // Multi-byte sequences, and ASCII between them, until a run of ASCII.
    while (i < n) {
      const uint8_t b0 = s[i];
      if (b0 < 0x80) {
        if (i + 1 < n && s[i + 1] < 0x80) break;  // back to the fast skip
        ++i;
        continue;
      }
      const size_t left = n - i;
      if (left >= 2 && b0 >= 0xC2 && b0 <= 0xDF && IsCont(s[i + 1])) {
        i += 2;
        continue;
      }
      if (left >= 3 && IsCont(s[i + 1]) && IsCont(s[i + 2])) {
        const uint8_t b1 = s[i + 1];
        if ((b0 == 0xE0 && b1 >= 0xA0) || (b0 >= 0xE1 && b0 <= 0xEC) ||
            (b0 == 0xED && b1 <= 0x9F) || b0 == 0xEE || b0 == 0xEF) {
          i += 3;
          continue;
        }
        if (left >= 4 && IsCont(s[i + 3])) {
          if ((b0 == 0xF0 && b1 >= 0x90) || (b0 >= 0xF1 && b0 <= 0xF3) ||
              (b0 == 0xF4 && b1 <= 0x8F)) {
            i += 4;
            continue;
          }
        }
      }
      return i;
    }
    if (i >= n) return n;
  }
}

size_t WellFormedSpan(std::string_view s) {
  return WellFormedSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The interchange scan, in pieces the 32-bit engine can take.
size_t InterchangeSpan(const char* s, size_t n) {
  size_t done = 0;
  while (done < n) {
    const size_t left = n - done;
    const int piece = static_cast<int>(std::min(left, kPiece));
    int consumed = 0;
    const int e = GenericScan(kInterchangeScanTable, s + done, piece, &consumed);
    done += static_cast<size_t>(consumed);
    if (e == kExitDone) continue;
    // A character cut by the end of a piece (not of the text) is scanned
    // again at the start of the next piece.
    const bool cut = static_cast<size_t>(piece) < left && e == kExitBadUtf8 && piece - consumed < 4;
    if (!cut) break;
  }
  return done;
}

// Interchange-valid 7-bit bytes: the interchange scan table's skip flags.
inline bool AsciiAllowed(uint8_t b) { return kInterchangeScanTable.fast_flags[b] == 0; }

size_t AsciiInterchangeSpan(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (n - i >= 8) {
    const uint64_t w = Load64(s + i);
    const uint64_t test = (w - 0x2020202020202020ull) | (w + 0x0101010101010101ull);
    if ((test & 0x8080808080808080ull) != 0) {
      bool bad = false;
      for (int k = 0; k < 8; ++k) bad |= !AsciiAllowed(s[i + k]);
      if (bad) break;
    }
    i += 8;
  }
  while (i < n && AsciiAllowed(s[i])) ++i;
  return i;
}

using SpanFunction = size_t (*)(const char* s, size_t n);

size_t WellFormedSpanOf(const char* s, size_t n) {
  return WellFormedSpan(reinterpret_cast<const uint8_t*>(s), n);
}

void CheckReplaceChar(char replace_char) {
  CHECK(replace_char >= 0x20 && replace_char <= 0x7E);
}

// Copies src[0, n) to dst (unless they are one buffer) and replaces each
// byte at which `span` stops by `replace_char`.
void Coerce(const char* src, size_t n, char replace_char, char* dst, SpanFunction span) {
  if (dst != src && n > 0) std::memmove(dst, src, n);
  size_t i = 0;
  while (i < n) {
    i += span(dst + i, n - i);
    if (i >= n) break;
    dst[i++] = replace_char;
  }
}

int CoerceBuffer(const char* src, int src_bytes, char replace_char, char* dst, int dst_bytes,
                 SpanFunction span) {
  CHECK_GE(dst_bytes, src_bytes);
  CheckReplaceChar(replace_char);
  Coerce(src, Clamp(src_bytes), replace_char, dst, span);
  return src_bytes;
}

std::string CoerceCopy(std::string_view src, char replace_char, SpanFunction span) {
  CheckReplaceChar(replace_char);
  std::string out(src);
  Coerce(out.data(), out.size(), replace_char, out.data(), span);
  return out;
}

void CoerceInPlace(std::string* str, char replace_char, SpanFunction span) {
  if (str == nullptr || str->empty()) return;
  CheckReplaceChar(replace_char);
  Coerce(str->data(), str->size(), replace_char, str->data(), span);
}

}  // namespace

bool IsValidCodepoint(const char* src, int64_t length) {
  if (length <= 0) return false;
  Rune r;
  int n;
  if (!DecodeValidRuneBounded(src, length, &r, &n)) return false;
  return r < 0xD800 || (r >= 0xE000 && r <= kRuneMax);
}

bool IsWellFormedUtf8(const char* src, int length) {
  return WellFormedUtf8Length(src, length) == std::max(length, 0);
}

bool IsWellFormedUtf8(std::string_view src) { return WellFormedSpan(src) == src.size(); }

int WellFormedUtf8Length(const char* src, int length) {
  return static_cast<int>(WellFormedSpan(reinterpret_cast<const uint8_t*>(src), Clamp(length)));
}

size_t WellFormedUtf8Length(std::string_view src) { return WellFormedSpan(src); }

bool IsWellFormedUtf8Cord(const absl::Cord& cord) {
  std::string carry;
  for (const auto piece : cord.Chunks()) {
    const std::string_view chunk(piece.data(), piece.size());
    std::string_view text = chunk;
    if (!carry.empty()) {
      carry.append(chunk.data(), chunk.size());
      text = carry;
    }
    const size_t rest = text.size() - WellFormedSpan(text);
    if (rest > 3) return false;
    // `text` may be `carry` itself: keep its tail through a copy.
    carry = std::string(text.substr(text.size() - rest));
  }
  return carry.empty();
}

bool IsLatin1ValidForInterchange(const char* src, int length) {
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  for (size_t i = 0, n = Clamp(length); i < n; ++i) {
    const uint8_t b = s[i];
    if (b >= 0xA0) continue;
    if (!AsciiAllowed(b)) return false;
  }
  return true;
}

bool IsCodePointValidForInterchange(Rune c) {
  if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D) return true;
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c >= 0xA0 && c <= 0xD7FF) return true;
  if (c >= 0xE000 && c <= kRuneMax) {
    if (c >= 0xFDD0 && c <= 0xFDEF) return false;
    return (c & 0xFFFE) != 0xFFFE;
  }
  return false;
}

bool IsValidForInterchange(const char* src, int length) {
  return ValidForInterchangeLength(src, length) == std::max(length, 0);
}

bool IsValidForInterchange(std::string_view src) {
  return InterchangeSpan(src.data(), src.size()) == src.size();
}

int ValidForInterchangeLength(const char* src, int length) {
  return static_cast<int>(InterchangeSpan(src, Clamp(length)));
}

size_t ValidForInterchangeLength(std::string_view src) {
  return InterchangeSpan(src.data(), src.size());
}

bool IsAsciiValidForInterchange(const char* src, int length) {
  return AsciiValidForInterchangeLength(src, length) == std::max(length, 0);
}

bool IsAsciiValidForInterchange(std::string_view src) {
  return AsciiValidForInterchangeLength(src) == src.size();
}

int AsciiValidForInterchangeLength(const char* src, int length) {
  return static_cast<int>(
      AsciiInterchangeSpan(reinterpret_cast<const uint8_t*>(src), Clamp(length)));
}

size_t AsciiValidForInterchangeLength(std::string_view src) {
  return AsciiInterchangeSpan(reinterpret_cast<const uint8_t*>(src.data()), src.size());
}

int CoerceToWellFormedUtf8(const char* src, int src_bytes, char replace_char, char* dst,
                           int dst_bytes) {
  return CoerceBuffer(src, src_bytes, replace_char, dst, dst_bytes, WellFormedSpanOf);
}

std::string CoerceToWellFormedUtf8(std::string_view src, char replace_char) {
  return CoerceCopy(src, replace_char, WellFormedSpanOf);
}

void CoerceToWellFormedUtf8(std::string* str, char replace_char) {
  CoerceInPlace(str, replace_char, WellFormedSpanOf);
}

std::string_view CoerceToWellFormedUtf8(std::string_view src, std::string* scratch,
                                        char replace_char) {
  CheckReplaceChar(replace_char);
  const size_t good = WellFormedSpan(src);
  if (good == src.size()) return src;
  scratch->assign(src.data(), src.size());
  Coerce(scratch->data() + good, scratch->size() - good, replace_char, scratch->data() + good,
         WellFormedSpanOf);
  return *scratch;
}

int CoerceToValidForInterchange(const char* src, int src_bytes, char replace_char, char* dst,
                                int dst_bytes) {
  return CoerceBuffer(src, src_bytes, replace_char, dst, dst_bytes, InterchangeSpan);
}

std::string CoerceToValidForInterchange(std::string_view src, char replace_char) {
  return CoerceCopy(src, replace_char, InterchangeSpan);
}

void CoerceToValidForInterchange(std::string* str, char replace_char) {
  CoerceInPlace(str, replace_char, InterchangeSpan);
}

std::string ReplaceInvalidWithFFFD(std::string_view src) {
  std::string out;
  if (src.size() + 10 > 15) out.reserve(src.size() + 10);
  const auto* s = reinterpret_cast<const uint8_t*>(src.data());
  const size_t n = src.size();
  size_t i = 0;
  for (;;) {
    const size_t good = WellFormedSpan(s + i, n - i);
    out.append(src.data() + i, good);
    i += good;
    if (i >= n) break;
    // The longest start of a well-formed sequence at s[i], at least 1.
    const uint8_t b0 = s[i];
    size_t bad = 1;
    if (i + 1 < n && b0 >= 0xE0 && b0 <= 0xF4) {
      const uint8_t b1 = s[i + 1];
      const uint8_t lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
      const uint8_t hi = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
      if (b1 >= lo && b1 <= hi) {
        bad = 2;
        if (b0 >= 0xF0 && i + 2 < n && IsCont(s[i + 2])) bad = 3;
      }
    }
    out.append("\xEF\xBF\xBD", 3);
    i += bad;
  }
  return out;
}

void ReplaceInvalidWithFFFD(std::string* str) {
  if (str == nullptr) return;
  if (WellFormedSpan(*str) == str->size()) return;
  *str = ReplaceInvalidWithFFFD(std::string_view(*str));
}

int64_t TruncateToCharBoundary(const char* src, int64_t position) {
  if (position <= 0) return 0;
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  if (s[position - 1] < 0x80) return position;
  int64_t i = position - 1;
  while (i > 0 && IsCont(s[i])) --i;
  if (IsCont(s[i])) return 0;
  const int64_t length = Utf8LengthByLeadByte(s[i]);
  return i + length <= position ? i + length : i;
}

void TrimToWholeChars(std::string_view* text) {
  if (text->empty()) return;
  const auto* s = reinterpret_cast<const uint8_t*>(text->data());
  size_t n = text->size();
  if (!IsCont(s[0]) && s[n - 1] < 0x80) return;
  size_t j = n;
  while (j > 0 && IsCont(s[j - 1])) --j;
  if (j == 0) {
    *text = text->substr(0, 0);
    return;
  }
  const size_t lead = j - 1;
  const size_t length = Utf8LengthByLeadByte(s[lead]);
  const size_t have = n - lead;
  if (length > have) {
    n = lead;
  } else if (length < have) {
    n = lead + length;
  }
  size_t k = 0;
  while (k < n && IsCont(s[k])) ++k;
  *text = text->substr(k, n - k);
}

bool SameFirstChar(std::string_view a, std::string_view b) {
  if (a.empty()) return false;
  const size_t length = Utf8LengthByLeadByte(static_cast<uint8_t>(a[0]));
  if (a.size() < length || b.size() < length) return false;
  return std::memcmp(a.data(), b.data(), length) == 0;
}
