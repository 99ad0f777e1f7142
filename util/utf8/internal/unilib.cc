#include "util/utf8/internal/unilib.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/escaping.h"
#include "base/logging.h"
#include "util/utf8/internal/offsetmap.h"
#include "util/utf8/internal/unilib_internal.h"
#include "util/utf8/internal/utf8charlength.h"
#include "util/utf8/internal/utf8statetable.h"
#include "util/utf8/internal/utf8tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVA_UTF8_VECTOR_PATHS 1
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

// The length of the longest well-formed prefix of s[0, n): the byte walk.
// Inlined where a few bytes are left to walk; WellFormedSpanScalar below
// is its one shared copy. Without kSkipAscii it takes ASCII a byte at a
// time, which costs less than the skip over a text of a few bytes.
template <bool kSkipAscii = true>
inline __attribute__((always_inline)) size_t WellFormedWalk(const uint8_t* s, size_t n) {
  size_t i = 0;
  for (;;) {
    if constexpr (kSkipAscii) i += AsciiSpan(s + i, n - i);
    // Multi-byte sequences, and ASCII between them, until a run of ASCII.
    while (i < n) {
      const uint8_t b0 = s[i];
      if (b0 < 0x80) {
        if (kSkipAscii && i + 1 < n && s[i + 1] < 0x80) break;  // back to the fast skip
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

// The byte walk, the reference of the vector paths.
__attribute__((noinline)) size_t WellFormedSpanScalar(const uint8_t* s, size_t n) {
  return WellFormedWalk(s, n);
}

// The interchange scan, in pieces the 32-bit engine can take: the
// reference of the vector paths.
size_t InterchangeSpanScalar(const char* s, size_t n) {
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

// ---- The vector paths of the well-formed and interchange checks ----
//
// unilib_vector.inc checks 64 bytes at a time and returns the first byte
// that breaks a rule or may belong to a character the interchange rule
// refuses, or a place shortly before it (where the text's last bytes,
// fewer than 64, begin, or 64 bytes that follow a character cut off before
// them). From there the byte walk (or the state table) goes on, from the
// start of the character holding the byte before: the spans are exactly
// the byte walk's. The checks of unilib.h take AVX2 where the processor
// has it, else SSSE3, else the byte walk (chosen on first use, unless a
// test chose), and short texts take it only where nothing cheaper
// answers (below).

#if defined(CORVA_UTF8_VECTOR_PATHS)

// The four bytes before s[i] as a little-endian word (s[i - 1] in the top
// byte), zeros standing for bytes before the text's start.
inline uint32_t BytesBefore(const uint8_t* s, size_t i) {
  uint32_t w = 0;
  if (i >= 4) {
    std::memcpy(&w, s + i - 4, 4);
    return w;
  }
  for (size_t k = 1; k <= i; ++k) w |= uint32_t{s[i - k]} << (32 - 8 * k);
  return w;
}

// s[0, n) (n < 16) followed by spaces, as two little-endian words,
// reading s[0, n) only: a text shorter than a block without a copy (a
// block loaded from a buffer just written byte by byte would wait for the
// stores).
inline void PaddedWords(const uint8_t* s, size_t n, uint64_t* low, uint64_t* high) {
  constexpr uint64_t kSpaces = 0x2020202020202020ull;
  if (n >= 8) {
    const size_t rest = n - 8;  // bytes in the high word
    *low = Load64(s);
    *high = rest == 0 ? kSpaces
                      : (Load64(s + n - 8) >> (8 * (8 - rest))) | (kSpaces << (8 * rest));
    return;
  }
  *high = kSpaces;
  if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, s, 4);
    std::memcpy(&last, s + n - 4, 4);
    // The two words overlap on equal bytes.
    *low = first | (uint64_t{last} << (8 * (n - 4))) | (kSpaces << (8 * n));
  } else if (n > 0) {
    *low = s[0] | (uint64_t{s[n / 2]} << (8 * (n / 2))) | (uint64_t{s[n - 1]} << (8 * (n - 1))) |
           (kSpaces << (8 * n));
  } else {
    *low = kSpaces;
  }
}

// The vector paths' tables and constants: a 16-byte pattern twice, which
// the 32-byte path loads whole and the 16-byte path by half.
struct alignas(32) VectorConstant {
  uint8_t bytes[32] = {};
};

constexpr VectorConstant Twice(const uint8_t (&pattern)[16]) {
  VectorConstant c;
  for (int i = 0; i < 32; ++i) c.bytes[i] = pattern[i % 16];
  return c;
}

constexpr VectorConstant Splat(uint8_t b) {
  VectorConstant c;
  for (uint8_t& x : c.bytes) x = b;
  return c;
}

constexpr VectorConstant kLowNibbles = Splat(0x0F);
constexpr VectorConstant kTopBits = Splat(0x80);

// The nibble tables of unilib_internal.h, twice each.
constexpr VectorConstant kRulesByPrevHigh = Twice(utf8_vector_tables::kRulesByPrevHigh);
constexpr VectorConstant kRulesByPrevLow = Twice(utf8_vector_tables::kRulesByPrevLow);
constexpr VectorConstant kRulesByHigh = Twice(utf8_vector_tables::kRulesByHigh);
constexpr VectorConstant kMarksByPrevHigh = Twice(utf8_vector_tables::kMarksByPrevHigh);
constexpr VectorConstant kMarksByPrevLow = Twice(utf8_vector_tables::kMarksByPrevLow);
constexpr VectorConstant kMarksByHigh = Twice(utf8_vector_tables::kMarksByHigh);
constexpr VectorConstant kMarksByLow = Twice(utf8_vector_tables::kMarksByLow);
// A byte two back of E0 or more, or three back of F0 or more, less these
// (saturated) has its top bit set.
constexpr VectorConstant kThirdByteAfter = Splat(0xE0 - 0x80);
constexpr VectorConstant kFourthByteAfter = Splat(0xF0 - 0x80);
// A block's last three bytes less these (saturated) are nonzero where they
// begin a character the block does not finish: C0 or more last, E0 or
// more before it, F0 or more before that.
constexpr VectorConstant UnfinishedLimits(int block) {
  VectorConstant c = Splat(0xFF);
  c.bytes[block - 3] = 0xEF;
  c.bytes[block - 2] = 0xDF;
  c.bytes[block - 1] = 0xBF;
  return c;
}

// Where the byte two back is EF, all marks; elsewhere all but kMarkFdd0
// (which B7 90-AF stands for only after EF).
constexpr VectorConstant kEF = Splat(0xEF);
constexpr VectorConstant kAllButFdd0 =
    Splat(static_cast<uint8_t>(~utf8_vector_tables::kMarkFdd0));

#define CORVA_UTF8_INLINE inline __attribute__((always_inline))

// Regions whose functions are compiled for one instruction set: the code
// of unilib_vector.inc, written once, is compiled in one for each. Only
// the dispatch below calls into them, and only for what the processor has.
#if defined(__clang__)
#define CORVA_UTF8_SSSE3_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"ssse3\"))), apply_to = function)")
#define CORVA_UTF8_AVX2_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define CORVA_UTF8_TARGET_END _Pragma("clang attribute pop")
#else
#define CORVA_UTF8_SSSE3_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"ssse3\")")
#define CORVA_UTF8_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define CORVA_UTF8_TARGET_END _Pragma("GCC pop_options")
#endif

namespace ssse3 {
CORVA_UTF8_SSSE3_BEGIN

using Vec = __m128i;

// 16-byte blocks.
struct Ops {
  static constexpr size_t kBytes = 16;
  static CORVA_UTF8_INLINE Vec Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  // s[0, n) (n < 16) followed by spaces.
  static CORVA_UTF8_INLINE Vec LoadPadded(const uint8_t* s, size_t n) {
    uint64_t low, high;
    PaddedWords(s, n, &low, &high);
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
  }
  static CORVA_UTF8_INLINE Vec Constant(const VectorConstant& c) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(c.bytes));
  }
  static CORVA_UTF8_INLINE Vec UnfinishedLimits() {
    static constexpr VectorConstant kLimits = ::UnfinishedLimits(16);
    return Constant(kLimits);
  }
  static CORVA_UTF8_INLINE Vec Zero() { return _mm_setzero_si128(); }
  // Zeros, then the four bytes of `w` (little-endian) as the last ones.
  static CORVA_UTF8_INLINE Vec WithLastBytes(uint32_t w) {
    return _mm_set_epi32(static_cast<int>(w), 0, 0, 0);
  }
  static CORVA_UTF8_INLINE Vec And(Vec a, Vec b) { return _mm_and_si128(a, b); }
  static CORVA_UTF8_INLINE Vec Or(Vec a, Vec b) { return _mm_or_si128(a, b); }
  static CORVA_UTF8_INLINE Vec Xor(Vec a, Vec b) { return _mm_xor_si128(a, b); }
  static CORVA_UTF8_INLINE Vec SubtractSaturated(Vec a, Vec b) { return _mm_subs_epu8(a, b); }
  static CORVA_UTF8_INLINE Vec Equal(Vec a, Vec b) { return _mm_cmpeq_epi8(a, b); }
  // table[index] for indexes 0-15 (0 for indexes of 0x80 and more).
  static CORVA_UTF8_INLINE Vec Lookup(Vec table, Vec index) {
    return _mm_shuffle_epi8(table, index);
  }
  static CORVA_UTF8_INLINE Vec HighNibbles(Vec v) {
    return _mm_and_si128(_mm_srli_epi16(v, 4), Constant(kLowNibbles));
  }
  static CORVA_UTF8_INLINE Vec LowNibbles(Vec v) { return _mm_and_si128(v, Constant(kLowNibbles)); }
  // Each byte of `in` replaced by the one k bytes before it in prev:in.
  template <int k>
  static CORVA_UTF8_INLINE Vec Previous(Vec in, Vec prev) {
    return _mm_alignr_epi8(in, prev, 16 - k);
  }
  static CORVA_UTF8_INLINE bool AnyTopBit(Vec v) { return _mm_movemask_epi8(v) != 0; }
  static CORVA_UTF8_INLINE bool AnySet(Vec v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xFFFF;
  }
  // The index of the first nonzero byte of v, which has one.
  static CORVA_UTF8_INLINE size_t FirstSet(Vec v) {
    return __builtin_ctz(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
  }
};

#include "util/utf8/internal/unilib_vector.inc"

CORVA_UTF8_TARGET_END
}  // namespace ssse3

namespace avx2 {
CORVA_UTF8_AVX2_BEGIN

using Vec = __m256i;

// 32-byte blocks: two 16-byte lanes, each table in both.
struct Ops {
  static constexpr size_t kBytes = 32;
  static CORVA_UTF8_INLINE Vec Load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  // s[0, n) (n < 32) followed by spaces.
  static CORVA_UTF8_INLINE Vec LoadPadded(const uint8_t* s, size_t n) {
    uint64_t low, high;
    if (n < 16) {
      PaddedWords(s, n, &low, &high);
      return _mm256_set_epi64x(0x2020202020202020ll, 0x2020202020202020ll,
                               static_cast<long long>(high), static_cast<long long>(low));
    }
    PaddedWords(s + 16, n - 16, &low, &high);
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))),
        _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)), 1);
  }
  static CORVA_UTF8_INLINE Vec Constant(const VectorConstant& c) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(c.bytes));
  }
  static CORVA_UTF8_INLINE Vec UnfinishedLimits() {
    static constexpr VectorConstant kLimits = ::UnfinishedLimits(32);
    return Constant(kLimits);
  }
  static CORVA_UTF8_INLINE Vec Zero() { return _mm256_setzero_si256(); }
  static CORVA_UTF8_INLINE Vec WithLastBytes(uint32_t w) {
    return _mm256_set_epi32(static_cast<int>(w), 0, 0, 0, 0, 0, 0, 0);
  }
  static CORVA_UTF8_INLINE Vec And(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  static CORVA_UTF8_INLINE Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  static CORVA_UTF8_INLINE Vec Xor(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
  static CORVA_UTF8_INLINE Vec SubtractSaturated(Vec a, Vec b) { return _mm256_subs_epu8(a, b); }
  static CORVA_UTF8_INLINE Vec Equal(Vec a, Vec b) { return _mm256_cmpeq_epi8(a, b); }
  static CORVA_UTF8_INLINE Vec Lookup(Vec table, Vec index) {
    return _mm256_shuffle_epi8(table, index);
  }
  static CORVA_UTF8_INLINE Vec HighNibbles(Vec v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), Constant(kLowNibbles));
  }
  static CORVA_UTF8_INLINE Vec LowNibbles(Vec v) {
    return _mm256_and_si256(v, Constant(kLowNibbles));
  }
  // The lanes do not shift into each other: the upper lane's bytes before
  // come from the lower lane of `in`, the lower lane's from prev's upper.
  template <int k>
  static CORVA_UTF8_INLINE Vec Previous(Vec in, Vec prev) {
    return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - k);
  }
  static CORVA_UTF8_INLINE bool AnyTopBit(Vec v) { return _mm256_movemask_epi8(v) != 0; }
  static CORVA_UTF8_INLINE bool AnySet(Vec v) { return !_mm256_testz_si256(v, v); }
  static CORVA_UTF8_INLINE size_t FirstSet(Vec v) {
    return __builtin_ctz(
        ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256()))));
  }
};

#include "util/utf8/internal/unilib_vector.inc"

CORVA_UTF8_TARGET_END
}  // namespace avx2

using CleanPrefixFunction = size_t (*)(const uint8_t* s, size_t begin, size_t n);

// The start of the character that holds s[p - 1] (0 when p is 0), where
// nothing before p breaks a rule: at most three continuation bytes back.
size_t CharStartBefore(const uint8_t* s, size_t p) {
  if (p == 0) return 0;
  size_t j = p - 1;
  while (j > 0 && p - 1 - j < 3 && IsCont(s[j])) --j;
  return j;
}

template <CleanPrefixFunction clean>
size_t VectorWellFormedSpan(const uint8_t* s, size_t n) {
  const size_t p = clean(s, 0, n);
  if (p == n) return n;
  const size_t j = CharStartBefore(s, p);
  return j + WellFormedWalk(s + j, n - j);
}

// Marked bytes go to the state table: the 64 bytes from the mark on, from
// the start of the character before them to the end of the last character
// they begin (at most three continuation bytes on). When it takes them all
// the vector check goes on after them.
template <CleanPrefixFunction clean>
size_t VectorInterchangeSpan(const uint8_t* s, size_t n) {
  size_t begin = 0;
  for (;;) {
    const size_t p = clean(s, begin, n);
    if (p == n) return n;
    const size_t j = CharStartBefore(s, p);
    size_t end = std::min(n, std::max(p, begin) + 64);
    for (int k = 0; k < 3 && end < n && IsCont(s[end]); ++k) ++end;
    const size_t good = j + InterchangeSpanScalar(reinterpret_cast<const char*>(s) + j, end - j);
    if (good < end || end == n) return good;
    begin = end;
  }
}

#endif  // CORVA_UTF8_VECTOR_PATHS

}  // namespace

bool Utf8PathAvailable(Utf8Path path) {
#if defined(CORVA_UTF8_VECTOR_PATHS)
  __builtin_cpu_init();
  switch (path) {
    case Utf8Path::kScalar:
      return true;
    case Utf8Path::kSsse3:
      return __builtin_cpu_supports("ssse3");
    case Utf8Path::kAvx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
#else
  return path == Utf8Path::kScalar;
#endif
}

Utf8Path WidestUtf8Path() {
  return Utf8PathAvailable(Utf8Path::kAvx2)    ? Utf8Path::kAvx2
         : Utf8PathAvailable(Utf8Path::kSsse3) ? Utf8Path::kSsse3
                                               : Utf8Path::kScalar;
}

namespace {

// The path the checks of unilib.h take: the widest the processor has,
// chosen on first use, or the one a test set (-1: not chosen yet).
std::atomic<int> chosen_path{-1};

// Off the checks' own code, which then keeps its registers to itself.
__attribute__((noinline, cold)) Utf8Path ChoosePath() {
  int unset = -1;
  chosen_path.compare_exchange_strong(unset, static_cast<int>(WidestUtf8Path()),
                                      std::memory_order_relaxed);
  return static_cast<Utf8Path>(chosen_path.load(std::memory_order_relaxed));
}

inline __attribute__((always_inline)) size_t WellFormedSpanOn(Utf8Path path, const uint8_t* s,
                                                             size_t n) {
#if defined(CORVA_UTF8_VECTOR_PATHS)
  if (path == Utf8Path::kAvx2) return VectorWellFormedSpan<avx2::CleanPrefix<false>>(s, n);
  if (path == Utf8Path::kSsse3) return VectorWellFormedSpan<ssse3::CleanPrefix<false>>(s, n);
#endif
  return WellFormedSpanScalar(s, n);
}

inline __attribute__((always_inline)) size_t InterchangeSpanOn(Utf8Path path, const char* s,
                                                              size_t n) {
  const auto* u = reinterpret_cast<const uint8_t*>(s);
#if defined(CORVA_UTF8_VECTOR_PATHS)
  if (path == Utf8Path::kAvx2) return VectorInterchangeSpan<avx2::CleanPrefix<true>>(u, n);
  if (path == Utf8Path::kSsse3) return VectorInterchangeSpan<ssse3::CleanPrefix<true>>(u, n);
#endif
  static_cast<void>(u);
  return InterchangeSpanScalar(s, n);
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

// ---- Short texts ----
//
// A vector path checks a short text in about the same time whatever its
// length (through one block padded with spaces below the block's width),
// so the checks hand it every text but where something cheaper answers,
// in the caller: a text of 4 bytes or more that is ASCII (for the
// interchange check, ASCII allowed for interchange) is told by a few
// words or blocks, up to kAsciiTestUpTo bytes (kAllowedAsciiTestUpTo for
// the interchange check, whose test costs more); any other text of up to
// kWalkUpTo bytes is done by the byte walk (of up to kTableWalkUpTo bytes
// by the state table, for the interchange check) in less time than the
// path takes with what leads to it here: the ASCII test that failed, the
// path's load and the call. The first and the last 8 bytes are tested
// first: they tell most texts that are not ASCII.
//
// Measured (utf8_bench's sweep of every length): a vector path takes 7 to
// 8 ns on such a text, with that lead; the byte walk, inlined here, 0.3
// to 0.5 ns a byte, reaches it at 12 to 16 bytes, by the text and by
// where the code lands (Latin and emoji first, CJK last), so its bound
// stays below the first; the state table, about 1 ns a byte, reaches it
// at 8.
constexpr size_t kAsciiTestUpTo = 256;
constexpr size_t kAllowedAsciiTestUpTo = 128;
constexpr size_t kWalkUpTo = 11;
constexpr size_t kTableWalkUpTo = 7;

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The first and the last 8 bytes of s[0, n), 4 <= n, as little-endian
// words; below 8 bytes, the first and the last 4 as one word and spaces
// as the other.
inline __attribute__((always_inline)) void EndWords(const uint8_t* s, size_t n, uint64_t* low,
                                                    uint64_t* high) {
  if (n >= 8) {
    *low = Load64(s);
    *high = Load64(s + n - 8);
    return;
  }
  uint32_t first, last;
  std::memcpy(&first, s, 4);
  std::memcpy(&last, s + n - 4, 4);
  *low = first | (uint64_t{last} << 32);
  *high = 0x2020202020202020ull;
}

// Whether s[0, n), 4 <= n <= kAsciiTestUpTo, is ASCII: its first and last
// 8 bytes (all of a text of up to 16), then 64 bytes ORed at a time and
// the rest, its last block read back from the end.
inline __attribute__((always_inline)) bool ShortTextIsAscii(const uint8_t* s, size_t n) {
  uint64_t low, high;
  EndWords(s, n, &low, &high);
  if (((low | high) & kHighBits) != 0) return false;
  if (n <= 16) return true;
#if defined(__SSE2__)
  const auto load = [s](size_t k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
  };
  size_t k = 0;
  for (; n - k > 64; k += 64) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(load(k), load(k + 16)), _mm_or_si128(load(k + 32), load(k + 48)));
    if (_mm_movemask_epi8(any) != 0) return false;
  }
  __m128i any = load(n - 16);
  for (; n - k > 16; k += 16) any = _mm_or_si128(any, load(k));
  return _mm_movemask_epi8(any) == 0;
#else
  return AsciiSpan(s, n) == n;
#endif
}

#if defined(__SSE2__)
// Whether the 16 bytes of `v` are ASCII allowed for interchange: the
// common printable bytes are tested first, the rest only where a block
// holds something else.
inline __attribute__((always_inline)) bool AllowedAscii(__m128i v) {
  const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)),
                                          _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
  const int outside = _mm_movemask_epi8(printable) ^ 0xFFFF;
  if (__builtin_expect(outside == 0, 1)) return true;
  if (_mm_movemask_epi8(v) != 0) return false;
  // 09-0D less 0B: v - 9 at most 4, v not 0B.
  const __m128i from9 = _mm_sub_epi8(v, _mm_set1_epi8(9));
  const __m128i spaces =
      _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x0B)),
                       _mm_cmpeq_epi8(_mm_min_epu8(from9, _mm_set1_epi8(4)), from9));
  return (outside & ~_mm_movemask_epi8(spaces)) == 0;
}
#endif

// Whether s[0, n), 4 <= n <= kAllowedAsciiTestUpTo, is ASCII allowed for
// interchange: the high bits of its first and last 8 bytes, then one
// block of those (all of a text below 16 bytes) or 16 bytes at a time,
// the last block read back from the end.
inline __attribute__((always_inline)) bool ShortTextIsAllowedAscii(const uint8_t* s, size_t n) {
#if defined(__SSE2__)
  uint64_t low, high;
  EndWords(s, n, &low, &high);
  if (((low | high) & kHighBits) != 0) return false;
  if (n < 16) {
    return AllowedAscii(_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
  }
  for (size_t k = 0; n - k > 16; k += 16) {
    if (!AllowedAscii(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k)))) return false;
  }
  return AllowedAscii(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16)));
#else
  return AsciiInterchangeSpan(s, n) == n;
#endif
}

// The state table over s[0, n), n <= kTableWalkUpTo.
inline size_t ShortTableSpan(const char* s, size_t n) {
  int consumed;
  GenericScan(kInterchangeScanTable, s, static_cast<int>(n), &consumed);
  return static_cast<size_t>(consumed);
}

// On first use, the path is chosen off the checks' own code, which then
// needs no frame of its own.
__attribute__((noinline, cold)) size_t WellFormedSpanFirstUse(const uint8_t* s, size_t n) {
  return WellFormedSpanOn(ChoosePath(), s, n);
}

__attribute__((noinline, cold)) size_t InterchangeSpanFirstUse(const char* s, size_t n) {
  return InterchangeSpanOn(ChoosePath(), s, n);
}

// The length of the longest well-formed prefix of s[0, n).
inline __attribute__((always_inline)) size_t WellFormedSpan(const uint8_t* s, size_t n) {
  if (n >= 4 && n <= kAsciiTestUpTo && ShortTextIsAscii(s, n)) return n;
  if (n <= kWalkUpTo) return WellFormedWalk<false>(s, n);
  const int path = chosen_path.load(std::memory_order_relaxed);
  if (__builtin_expect(path < 0, 0)) return WellFormedSpanFirstUse(s, n);
  return WellFormedSpanOn(static_cast<Utf8Path>(path), s, n);
}

size_t WellFormedSpan(std::string_view s) {
  return WellFormedSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The length of the longest prefix of s[0, n) valid for interchange.
inline __attribute__((always_inline)) size_t InterchangeSpan(const char* s, size_t n) {
  const auto* u = reinterpret_cast<const uint8_t*>(s);
  if (n >= 4 && n <= kAllowedAsciiTestUpTo && ShortTextIsAllowedAscii(u, n)) return n;
  if (n <= kTableWalkUpTo) return ShortTableSpan(s, n);
  const int path = chosen_path.load(std::memory_order_relaxed);
  if (__builtin_expect(path < 0, 0)) return InterchangeSpanFirstUse(s, n);
  return InterchangeSpanOn(static_cast<Utf8Path>(path), s, n);
}

size_t InterchangeSpanOf(const char* s, size_t n) { return InterchangeSpan(s, n); }

using SpanFunction = size_t (*)(const char* s, size_t n);

size_t WellFormedSpanOf(const char* s, size_t n) {
  return WellFormedSpan(reinterpret_cast<const uint8_t*>(s), n);
}

size_t WellFormedWalkOf(const char* s, size_t n) {
  return WellFormedSpanScalar(reinterpret_cast<const uint8_t*>(s), n);
}

// A span, and the byte walk (or state table) that gives its answers.
struct Spans {
  SpanFunction span;
  SpanFunction walk;
};
constexpr Spans kWellFormedSpans = {WellFormedSpanOf, WellFormedWalkOf};
constexpr Spans kInterchangeSpans = {InterchangeSpanOf, InterchangeSpanScalar};

// The span of s[0, n) right after a bad byte. Bad bytes come in runs, so
// the first 16 bytes go to the walk, which has nothing to set up. A stop a
// whole character before their end is the text's own; otherwise the span
// goes on from there.
template <const Spans& spans>
size_t SpanAfterBadByte(const char* s, size_t n) {
  const size_t window = std::min<size_t>(n, 16);
  const size_t good = spans.walk(s, window);
  if (window == n || good + 4 <= window) return good;
  return good + spans.span(s + good, n - good);
}

void CheckReplaceChar(char replace_char) {
  CHECK(replace_char >= 0x20 && replace_char <= 0x7E);
}

// Copies src[0, n) to dst (unless they are one buffer) and replaces each
// byte at which the span stops by `replace_char`.
template <const Spans& spans>
void Coerce(const char* src, size_t n, char replace_char, char* dst) {
  if (dst != src && n > 0) std::memmove(dst, src, n);
  size_t i = spans.span(dst, n);
  while (i < n) {
    dst[i++] = replace_char;
    i += SpanAfterBadByte<spans>(dst + i, n - i);
  }
}

template <const Spans& spans>
int CoerceBuffer(const char* src, int src_bytes, char replace_char, char* dst, int dst_bytes) {
  CHECK_GE(dst_bytes, src_bytes);
  CheckReplaceChar(replace_char);
  Coerce<spans>(src, Clamp(src_bytes), replace_char, dst);
  return src_bytes;
}

template <const Spans& spans>
std::string CoerceCopy(std::string_view src, char replace_char) {
  CheckReplaceChar(replace_char);
  // The check reads the caller's text, not the copy being written.
  const size_t good = spans.span(src.data(), src.size());
  std::string out(src);
  if (good < out.size()) {
    Coerce<spans>(out.data() + good, out.size() - good, replace_char, out.data() + good);
  }
  return out;
}

template <const Spans& spans>
void CoerceInPlace(std::string* str, char replace_char) {
  if (str == nullptr || str->empty()) return;
  CheckReplaceChar(replace_char);
  Coerce<spans>(str->data(), str->size(), replace_char, str->data());
}

}  // namespace

Utf8Path SetUtf8PathForTesting(Utf8Path path) {
  CHECK(Utf8PathAvailable(path));
  const int before = chosen_path.exchange(static_cast<int>(path), std::memory_order_relaxed);
  return before < 0 ? WidestUtf8Path() : static_cast<Utf8Path>(before);
}

size_t WellFormedUtf8LengthOn(Utf8Path path, std::string_view text) {
  CHECK(Utf8PathAvailable(path));
  return WellFormedSpanOn(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

size_t ValidForInterchangeLengthOn(Utf8Path path, std::string_view text) {
  CHECK(Utf8PathAvailable(path));
  return InterchangeSpanOn(path, text.data(), text.size());
}

int WellFormedUtf8LengthByteWalk(const char* src, int length) {
  return static_cast<int>(WellFormedSpanScalar(reinterpret_cast<const uint8_t*>(src), Clamp(length)));
}

bool IsWellFormedUtf8ByteWalk(const char* src, int length) {
  return WellFormedUtf8LengthByteWalk(src, length) == std::max(length, 0);
}

bool IsValidForInterchangeByteWalk(const char* src, int length) {
  return static_cast<int>(InterchangeSpanScalar(src, Clamp(length))) == std::max(length, 0);
}

bool IsValidCodepoint(const char* src, int64_t length) {
  if (length <= 0) return false;
  Rune r;
  int n;
  if (!DecodeValidRuneBounded(src, length, &r, &n)) return false;
  return r < 0xD800 || (r >= 0xE000 && r <= kRuneMax);
}

bool IsWellFormedUtf8(const char* src, int length) {
  const size_t n = Clamp(length);
  return WellFormedSpan(reinterpret_cast<const uint8_t*>(src), n) == n;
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
  const size_t n = Clamp(length);
  return InterchangeSpan(src, n) == n;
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
  return CoerceBuffer<kWellFormedSpans>(src, src_bytes, replace_char, dst, dst_bytes);
}

std::string CoerceToWellFormedUtf8(std::string_view src, char replace_char) {
  return CoerceCopy<kWellFormedSpans>(src, replace_char);
}

void CoerceToWellFormedUtf8(std::string* str, char replace_char) {
  CoerceInPlace<kWellFormedSpans>(str, replace_char);
}

std::string_view CoerceToWellFormedUtf8(std::string_view src, std::string* scratch,
                                        char replace_char) {
  CheckReplaceChar(replace_char);
  const size_t good = WellFormedSpan(src);
  if (good == src.size()) return src;
  scratch->assign(src.data(), src.size());
  Coerce<kWellFormedSpans>(scratch->data() + good, scratch->size() - good, replace_char,
                           scratch->data() + good);
  return *scratch;
}

int CoerceToValidForInterchange(const char* src, int src_bytes, char replace_char, char* dst,
                                int dst_bytes) {
  return CoerceBuffer<kInterchangeSpans>(src, src_bytes, replace_char, dst, dst_bytes);
}

std::string CoerceToValidForInterchange(std::string_view src, char replace_char) {
  return CoerceCopy<kInterchangeSpans>(src, replace_char);
}

void CoerceToValidForInterchange(std::string* str, char replace_char) {
  CoerceInPlace<kInterchangeSpans>(str, replace_char);
}

std::string ReplaceInvalidWithFFFD(std::string_view src) {
  std::string out;
  if (src.size() + 10 > 15) out.reserve(src.size() + 10);
  const auto* s = reinterpret_cast<const uint8_t*>(src.data());
  const size_t n = src.size();
  size_t i = 0;
  size_t good = WellFormedSpan(s, n);
  for (;;) {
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
    good = SpanAfterBadByte<kWellFormedSpans>(src.data() + i, n - i);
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

// ---- Case, width and escape conversions ----

// The unchanged spans of the case passes, 16 bytes at a time where the
// processor has SSSE3.
#if defined(__x86_64__) || defined(__i386__)

namespace {

bool HasSsse3() {
  static const bool has = Utf8PathAvailable(Utf8Path::kSsse3);
  return has;
}

// The number of leading bytes of s[0, n), in whole 16-byte blocks, that
// belong to the set whose two nibble tables are `low` and `high` (a byte
// belongs when the entries for its low and high nibble share a bit).
__attribute__((target("ssse3"))) size_t NibbleSetSpanSsse3(const uint8_t* s, size_t n,
                                                            const uint8_t* low,
                                                            const uint8_t* high) {
  const __m128i low_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
  const __m128i high_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  size_t k = 0;
  for (; n - k >= 16; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
    const __m128i in_set =
        _mm_and_si128(_mm_shuffle_epi8(low_table, _mm_and_si128(v, nibble)),
                      _mm_shuffle_epi8(high_table, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
    const int outside = _mm_movemask_epi8(_mm_cmpeq_epi8(in_set, _mm_setzero_si128()));
    if (outside != 0) return k + __builtin_ctz(outside);
  }
  return k;
}

bool NibbleSetSpanAvailable() { return HasSsse3(); }

size_t NibbleSetSpan(const uint8_t* s, size_t n, const uint8_t* low, const uint8_t* high) {
  return NibbleSetSpanSsse3(s, n, low, high);
}

}  // namespace

#else
namespace {
bool NibbleSetSpanAvailable() { return false; }
size_t NibbleSetSpan(const uint8_t*, size_t, const uint8_t*, const uint8_t*) { return 0; }
}  // namespace
#endif

namespace {

// The ASCII lowercase table: bytes 0-127 mapped (A-Z to a-z), then 128
// change flags (1 for A-Z).
struct AsciiLowerTable {
  uint8_t bytes[256];
  constexpr AsciiLowerTable() : bytes() {
    for (int b = 0; b < 128; ++b) {
      const bool upper = b >= 'A' && b <= 'Z';
      bytes[b] = static_cast<uint8_t>(upper ? b + 0x20 : b);
      bytes[128 + b] = upper ? 1 : 0;
    }
  }
};
constexpr AsciiLowerTable kAsciiToLower;

// The top bit of each byte of `w` (all bytes below 0x80) that is A-Z.
inline uint64_t UpperLetters(uint64_t w) {
  const uint64_t at_least_a = w + 0x3F3F3F3F3F3F3F3Full;  // top bit: byte >= 'A'
  const uint64_t past_z = w + 0x2525252525252525ull;      // top bit: byte > 'Z'
  return at_least_a & ~past_z & 0x8080808080808080ull;
}

// The number of bytes of `mask` whose top bit (and only it) is set.
inline int CountTopBits(uint64_t mask) {
  return static_cast<int>(((mask >> 7) * 0x0101010101010101ull) >> 56);
}

void LogInvalidUtf8(std::string_view text) {
  LOG(ERROR) << "Invalid UTF-8: " << absl::CHexEscape(absl::string_view(text.data(), text.size()));
}

// Runs convert(text) with `src` itself when it is well-formed; otherwise
// logs it and runs convert with a copy whose bad bytes are spaces (on the
// stack up to 256 bytes).
template <typename Convert>
void OnWellFormed(const char* src, int length, const Convert& convert) {
  const int n = std::max(length, 0);
  if (IsWellFormedUtf8(std::string_view(src, n))) {
    convert(src);
    return;
  }
  LogInvalidUtf8(std::string_view(src, n));
  char stack[256];
  std::unique_ptr<char[]> heap;
  char* copy = stack;
  if (n > static_cast<int>(sizeof stack)) {
    heap.reset(new char[n]);
    copy = heap.get();
  }
  CoerceToWellFormedUtf8(src, n, ' ', copy, n);
  convert(copy);
}

// The string forms' input: `src`, or `*scratch` holding its coerced copy.
std::string_view WellFormedText(std::string_view src, std::string* scratch) {
  if (IsWellFormedUtf8(src)) return src;
  LogInvalidUtf8(src);
  return CoerceToWellFormedUtf8(src, scratch, ' ');
}

// The room a buffer form may fill: its capacity, or at most the input's
// length when it works in place (so that it never writes ahead of what it
// still has to read).
inline int Room(const char* src, int src_length, const char* dst, int dst_capacity) {
  return dst == src ? std::min(dst_capacity, std::max(src_length, 0)) : dst_capacity;
}

bool HalfwidthSoundMarkAt(std::string_view text, size_t i) {
  return text.size() - i >= 3 && text[i] == '\xEF' && text[i + 1] == '\xBE' &&
         (text[i + 2] == '\x9E' || text[i + 2] == '\x9F');
}

// Calls convert(piece) on consecutive pieces of `text` small enough for
// the 32-bit engine, each ending on a character boundary and not right
// before a half-width sound mark (which may merge into the letter before).
template <typename Convert>
void ForEachPiece(std::string_view text, const Convert& convert) {
  while (text.size() > kPiece) {
    size_t cut = static_cast<size_t>(TruncateToCharBoundary(text.data(), kPiece));
    while (cut > 0 && HalfwidthSoundMarkAt(text, cut)) {
      cut = static_cast<size_t>(TruncateToCharBoundary(text.data(), static_cast<int64_t>(cut) - 1));
    }
    if (cut == 0) cut = static_cast<size_t>(TruncateToCharBoundary(text.data(), kPiece));
    convert(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  convert(text);
}

// What a case table does that the passes below can use without walking
// it, read off the table itself the first time it is used: which bytes
// begin only characters that it leaves unchanged (ASCII it passes, lead
// bytes of such characters, and the continuation bytes inside them), for
// three- and four-byte characters also by their first two bytes, and what
// each two-byte character becomes (its walk, done once).
struct CaseShortcuts {
  // A character's replacement: its length, or kWalk.
  struct alignas(16) Replacement {
    uint8_t bytes[14];
    uint8_t length;
    uint8_t changes;  // 1 when the bytes differ from the character's
  };
  static constexpr uint8_t kWalk = 0xFF;

  uint8_t unchanged[256];          // 1: this byte starts (or continues) an unchanged character
  // The same set as two 16-entry tables by nibble (see NibbleSetSpan),
  // when at most 8 patterns of low nibbles make it up.
  uint8_t nibble_low[16];
  uint8_t nibble_high[16];
  bool by_nibbles;
  bool ascii_lower;  // the table maps ASCII as kAsciiToLower does
  uint8_t unchanged_pair[32][64];  // by lead E0-FF and second byte: 1 when unchanged
  Replacement two[0x800];          // by two-byte code point
  // Three-byte characters by their first two bytes, where not unchanged:
  // a block of 64 replacements.
  int16_t three_block[16][64];  // by lead E0-EF and second byte; -1: none
  std::vector<std::array<Replacement, 64>> three;
};

CaseShortcuts* BuildCaseShortcuts(const Utf8StateTable& table) {
  auto* s = new CaseShortcuts();
  const uint8_t* const tbl0 = table.states + table.start_state;
  const int shift = table.row_shift;
  auto row_of = [&](uint8_t entry) { return tbl0 + (static_cast<size_t>(entry) << shift); };
  // Whether every character that goes on from `row` with `left` more
  // continuation bytes ends by going back to the start row unchanged
  // (entries for bytes that cannot follow are 240, and never reached).
  std::map<std::pair<const uint8_t*, int>, bool> memo;
  std::function<bool(const uint8_t*, int)> unchanged_from = [&](const uint8_t* row, int left) {
    auto key = std::make_pair(row, left);
    auto it = memo.find(key);
    if (it != memo.end()) return it->second;
    bool all = true;
    for (int c = 0x80; c < 0xC0 && all; ++c) {
      const uint8_t e = row[c];
      if (e == kExitBadUtf8) continue;
      if (left == 1) {
        all = e == 0;
      } else {
        all = e < kExitBadUtf8 && unchanged_from(row_of(e), left - 1);
      }
    }
    memo[key] = all;
    return all;
  };
  for (int b = 0; b < 256; ++b) {
    const uint8_t e = tbl0[b];
    if (b < 0x80) {
      s->unchanged[b] = e < kExitBadUtf8;  // passed on to a start row
    } else if (b < 0xC0) {
      s->unchanged[b] = 1;
    } else if (e < kExitBadUtf8) {
      const int left = Utf8LengthByLeadByte(static_cast<uint8_t>(b)) - 1;
      s->unchanged[b] = unchanged_from(row_of(e), left);
      if (b >= 0xE0) {
        const uint8_t* row = row_of(e);
        for (int c = 0x80; c < 0xC0; ++c) {
          const uint8_t e2 = row[c];
          s->unchanged_pair[b - 0xE0][c - 0x80] =
              e2 < kExitBadUtf8 && unchanged_from(row_of(e2), left - 1);
        }
      }
    }
  }
  std::vector<uint16_t> patterns;
  s->by_nibbles = true;
  for (int high = 0; high < 16; ++high) {
    uint16_t pattern = 0;
    for (int low = 0; low < 16; ++low) {
      if (s->unchanged[high << 4 | low] != 0) pattern |= 1 << low;
    }
    if (pattern == 0) continue;
    size_t bit = std::find(patterns.begin(), patterns.end(), pattern) - patterns.begin();
    if (bit == patterns.size()) patterns.push_back(pattern);
    if (bit >= 8) {
      s->by_nibbles = false;
      break;
    }
    s->nibble_high[high] = static_cast<uint8_t>(1 << bit);
    for (int low = 0; low < 16; ++low) {
      if ((pattern >> low) & 1) s->nibble_low[low] |= static_cast<uint8_t>(1 << bit);
    }
  }
  // A character's replacement as one walk of the table gives it; a kana
  // letter that may merge with a following sound mark (252) is left to the
  // walk.
  auto replacement = [&](Rune cp, CaseShortcuts::Replacement* r) {
    char in[kUtfMax];
    const int n = EncodeRune(in, cp);
    const uint8_t* row = tbl0;
    uint8_t e = 0;
    for (int i = 0; i < n; ++i) {
      e = row[static_cast<uint8_t>(in[i])];
      if (e >= kExitBadUtf8) break;
      row = row_of(e);
    }
    char out[32];
    int consumed, filled, changed;
    const int exit = GenericReplace(table, in, n, out, sizeof out, false, &consumed, &filled,
                                    &changed, nullptr);
    if (e != kExitRemapKana && exit == kExitDone && consumed == n &&
        filled <= static_cast<int>(sizeof r->bytes)) {
      r->length = static_cast<uint8_t>(filled);
      r->changes = filled != n || std::memcmp(in, out, n) != 0;
      std::memcpy(r->bytes, out, filled);
    } else {
      r->length = CaseShortcuts::kWalk;
    }
  };
  s->ascii_lower = true;
  for (int b = 0; b < 0x80; ++b) {
    const char in = static_cast<char>(b);
    char out[8];
    int consumed, filled, changed;
    GenericReplace(table, &in, 1, out, sizeof out, false, &consumed, &filled, &changed, nullptr);
    if (filled != 1 || static_cast<uint8_t>(out[0]) != kAsciiToLower.bytes[b]) s->ascii_lower = false;
  }
  for (Rune cp = 0; cp < 0x800; ++cp) {
    if (cp < 0x80) {
      s->two[cp].length = CaseShortcuts::kWalk;
    } else {
      replacement(cp, &s->two[cp]);
    }
  }
  for (int lead = 0xE0; lead < 0xF0; ++lead) {
    for (int second = 0x80; second < 0xC0; ++second) {
      s->three_block[lead - 0xE0][second - 0x80] = -1;
      if (s->unchanged[lead] || s->unchanged_pair[lead - 0xE0][second - 0x80]) continue;
      const Rune base = (lead & 0x0F) << 12 | (second & 0x3F) << 6;
      if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0)) continue;
      s->three_block[lead - 0xE0][second - 0x80] = static_cast<int16_t>(s->three.size());
      s->three.emplace_back();
      for (int last = 0; last < 64; ++last) replacement(base | last, &s->three.back()[last]);
    }
  }
  return s;
}

// The shortcuts of the four case tables, built on first use (the first
// call may take a millisecond; later ones read them).
const CaseShortcuts& ShortcutsFor(const Utf8StateTable& table) {
  static const Utf8StateTable* const kTables[] = {&kCaseFoldTable, &kToLowerTable,
                                                  &kToLowerWidthTable, &kToLowerWidthKanaTable};
  static const CaseShortcuts* const* const all = [] {
    auto* built = new const CaseShortcuts*[4];
    for (int i = 0; i < 4; ++i) built[i] = BuildCaseShortcuts(*kTables[i]);
    return built;
  }();
  int i = 0;
  while (i < 3 && kTables[i] != &table) ++i;
  return *all[i];
}

// One case-fold or lowercase pass over well-formed text: the ASCII path
// and the table's walk by turns. The table exits with 253 on the fourth
// ASCII byte in a row that it leaves unchanged, and the ASCII path takes
// over from there. Before it hands a character to the walk, the pass copies
// the characters the table leaves unchanged and writes a two- or
// three-byte character's replacement as the table's own walk gave it: the
// same output, counts and edits, without a walk per byte.
template <bool kWithMap>
int LowerPassOf(const Utf8StateTable& table, const char* src, int src_length, char* dst,
                int dst_capacity, int* bytes_consumed, int* bytes_filled, int* chars_changed,
                OffsetMap* offsetmap) {
  const CaseShortcuts& shortcuts = ShortcutsFor(table);
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  auto* d = reinterpret_cast<uint8_t*>(dst);
  const int n = src_length;
  const bool apart = d + dst_capacity <= s || s + n <= d;  // not in place
  const uint8_t* const unchanged = shortcuts.unchanged;
  const bool by_nibbles = shortcuts.by_nibbles && NibbleSetSpanAvailable();
  int in = 0, out = 0, changed = 0;
  int e = kExitDone;
  while (in < n) {
    const uint8_t b = s[in];
    // A two- or three-byte character: its replacement as the walk gives it.
    const CaseShortcuts::Replacement* r = nullptr;
    int size = 2;
    if (!kWithMap && apart && static_cast<uint8_t>(b - 0xC0) < 0x20) {
      // A run of two-byte characters and the short stretches of ASCII
      // between them (spaces, punctuation, words), with the
      // walk's bound kept as `slack`: free output minus unread input.
      int slack = (dst_capacity - out) - (n - in);
      const int fast_end = dst_capacity - 16;  // room for a 16-byte store
      const int run_start = in;
      uint8_t c = b;
      for (;;) {
        if (static_cast<uint8_t>(c - 0xC0) < 0x20) {
          const CaseShortcuts::Replacement& two = shortcuts.two[(c & 0x1F) << 6 | (s[in + 1] & 0x3F)];
          const int length = two.length;
          if (length == CaseShortcuts::kWalk || slack < length - 2) break;
          if (out <= fast_end) {
            std::memcpy(d + out, two.bytes, 16);  // past `length`: rewritten later
          } else {
            std::memcpy(d + out, two.bytes, length);
          }
          changed += two.changes;
          slack -= length - 2;
          in += 2;
          out += length;
        } else if (c < 0x80 && shortcuts.ascii_lower) {
          // ASCII between them, as long as it does not run 8 bytes on
          // (longer runs go to the ASCII path below).
          if (n - in >= 8) {
            uint64_t word;
            std::memcpy(&word, s + in, 8);
            if ((word & 0x8080808080808080ull) == 0) break;
          }
          d[out++] = kAsciiToLower.bytes[c];
          changed += kAsciiToLower.bytes[128 + c];
          ++in;
        } else {
          break;
        }
        if (in >= n) break;
        c = s[in];
      }
      // Nothing taken (a character for the walk, or no room): below.
      if (in > run_start) continue;
    }
    if (static_cast<uint8_t>(b - 0xC0) < 0x20) {
      r = &shortcuts.two[(b & 0x1F) << 6 | (s[in + 1] & 0x3F)];
    } else if (unchanged[b] != 0 ||
               (b >= 0xE0 && shortcuts.unchanged_pair[b - 0xE0][s[in + 1] - 0x80] != 0)) {
      // Characters the table leaves unchanged; one ASCII byte (a space
      // between words) at once.
      if (b < 0x80 && (in + 1 == n || unchanged[s[in + 1]] == 0)) {
        d[out++] = b;
        ++in;
        if (kWithMap) offsetmap->AddUnchanged(1);
        continue;
      }
      int k = in + 1;
      for (;;) {
        if (by_nibbles) {
          k += static_cast<int>(
              NibbleSetSpan(s + k, n - k, shortcuts.nibble_low, shortcuts.nibble_high));
        } else {
          while (n - k >= 8 && (unchanged[s[k]] & unchanged[s[k + 1]] & unchanged[s[k + 2]] &
                                unchanged[s[k + 3]] & unchanged[s[k + 4]] & unchanged[s[k + 5]] &
                                unchanged[s[k + 6]] & unchanged[s[k + 7]]) != 0) {
            k += 8;
          }
        }
        while (k < n && unchanged[s[k]] != 0) ++k;
        // Past a lead byte whose first two bytes say the character is
        // unchanged (the text is well-formed: the whole character is there).
        if (k < n && s[k] >= 0xE0 && shortcuts.unchanged_pair[s[k] - 0xE0][s[k + 1] - 0x80] != 0) {
          k += Utf8LengthByLeadByte(s[k]);
          continue;
        }
        break;
      }
      if (d + out != s + in) {
        if (k - in <= 16 && apart && dst_capacity - out >= 16 && n - in >= 16) {
          std::memcpy(d + out, s + in, 16);  // past k: rewritten later
        } else {
          std::memmove(d + out, s + in, k - in);
        }
      }
      if (kWithMap) offsetmap->AddUnchanged(k - in);
      out += k - in;
      in = k;
      continue;
    } else if (b < 0x80) {
      // An ASCII letter to change: the ASCII path, as far as the ASCII
      // goes; a short run byte by byte.
      uint64_t word = 0x80;
      if (n - in >= 8) std::memcpy(&word, s + in, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        int c, f, m;
        e = AsciiToLowerCounted(src + in, n - in, dst + out, dst_capacity - out, &c, &f, &m);
        in += c;
        out += f;
        changed += m;
        if (kWithMap) offsetmap->AddUnchanged(f);
        continue;
      }
      const int start = in;
      do {
        const uint8_t a = s[in++];
        d[out++] = kAsciiToLower.bytes[a];
        changed += kAsciiToLower.bytes[128 + a];
      } while (in < n && s[in] < 0x80);
      if (kWithMap) offsetmap->AddUnchanged(in - start);
      continue;
    } else if (b < 0xF0) {
      const int block = shortcuts.three_block[b - 0xE0][s[in + 1] - 0x80];
      if (block >= 0) r = &shortcuts.three[block][s[in + 2] & 0x3F];
      size = 3;
    }
    if (r != nullptr && r->length != CaseShortcuts::kWalk) {
      const int length = r->length;
      const int room = dst_capacity - out;
      // The walk's bound: free output at least the unread input.
      if (room - length < n - in - size) {
        e = kExitOutputFull;
        break;
      }
      if (apart && room >= 16) {
        std::memcpy(d + out, r->bytes, 16);  // past `length`: rewritten later
      } else {
        std::memcpy(d + out, r->bytes, length);
      }
      if (kWithMap) {
        // As the walk records it: what is kept, then the bytes inserted or
        // deleted after it.
        offsetmap->AddUnchanged(std::min(length, size));
        if (length != size) {
          offsetmap->AddReplace(std::max(size - length, 0), std::max(length - size, 0));
        }
      }
      changed += r->changes;
      in += size;
      out += length;
      continue;
    }
    // The table's walk, until it asks for the ASCII path again.
    int c, f, m;
    e = GenericReplace(table, src + in, n - in, dst + out, dst_capacity - out, false, &c, &f, &m,
                       offsetmap);
    in += c;
    out += f;
    changed += m;
    if (e != kExitDoAgain) break;
  }
  if (in == n && e != kExitOutputFull) e = kExitDone;
  *bytes_consumed = in;
  *bytes_filled = out;
  *chars_changed = changed;
  return e;
}

int LowerPass(const Utf8StateTable& table, const char* src, int src_length, char* dst,
              int dst_capacity, int* bytes_consumed, int* bytes_filled, int* chars_changed,
              OffsetMap* offsetmap) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  *chars_changed = 0;
  if (src_length <= 0) return kExitDone;
  if (dst_capacity < src_length) {
    if (offsetmap != nullptr) offsetmap->Invalidate();
    return kExitOutputFull;
  }
  return offsetmap != nullptr
             ? LowerPassOf<true>(table, src, src_length, dst, dst_capacity, bytes_consumed,
                                 bytes_filled, chars_changed, offsetmap)
             : LowerPassOf<false>(table, src, src_length, dst, dst_capacity, bytes_consumed,
                                  bytes_filled, chars_changed, nullptr);
}

int CaseFoldPass(const char* src, int src_length, char* dst, int dst_capacity,
                 int* bytes_consumed, int* bytes_filled, OffsetMap*) {
  int changed;  // counted, not reported
  return LowerPass(kCaseFoldTable, src, src_length, dst, dst_capacity, bytes_consumed,
                   bytes_filled, &changed, nullptr);
}

int ToLowerPass(const char* src, int src_length, char* dst, int dst_capacity,
                int* bytes_consumed, int* bytes_filled, OffsetMap* offsetmap) {
  int changed;
  return LowerPass(kToLowerTable, src, src_length, dst, dst_capacity, bytes_consumed,
                   bytes_filled, &changed, offsetmap);
}

const Utf8StateTable& LowerWidthTable(bool halfwidth_katakana_to_fullwidth) {
  return halfwidth_katakana_to_fullwidth ? kToLowerWidthKanaTable : kToLowerWidthTable;
}

// Uppercase and titlecase: one walk (their tables never ask for another).
int OnePass(const Utf8StateTable& table, const char* src, int src_length, char* dst,
            int dst_capacity, int* bytes_consumed, int* bytes_filled) {
  int changed;
  return GenericReplace(table, src, src_length, dst, dst_capacity, false, bytes_consumed,
                        bytes_filled, &changed, nullptr);
}

// A case conversion's string form: a buffer of `first_size(n)` bytes for
// a piece of n bytes (on the stack up to 256), the pass run on what is
// left of the piece, and the buffer half as large again whenever the pass
// stops on a full output. A pass that takes nothing although the buffer
// has room for any growth of what is left ends the piece rather than
// looping.
template <typename Pass>
std::string CaseString(std::string_view src, int64_t (*first_size)(int64_t), const Pass& pass,
                       OffsetMap* offsetmap) {
  std::string scratch;
  const std::string_view text = WellFormedText(src, &scratch);
  std::string result;
  ForEachPiece(text, [&](std::string_view piece) {
    const char* p = piece.data();
    const int length = static_cast<int>(piece.size());
    int64_t size = first_size(length);
    int done = 0;
    for (;;) {
      size = std::min<int64_t>(size, std::numeric_limits<int>::max());
      // Up to 256 bytes on the stack, else right in the result.
      char stack[256];
      const size_t base = result.size();
      const bool small = size <= static_cast<int64_t>(sizeof stack);
      if (!small) result.resize(base + size);
      char* buffer = small ? stack : &result[base];
      int consumed = 0, filled = 0;
      const int e = pass(p + done, length - done, buffer, static_cast<int>(size), &consumed,
                         &filled, offsetmap);
      if (small) {
        result.append(stack, filled);
      } else {
        result.resize(base + filled);
      }
      done += consumed;
      if (e != kExitOutputFull || done >= length) break;
      if (consumed == 0 && size >= 3 * static_cast<int64_t>(length - done) + 16) break;
      if (size >= std::numeric_limits<int>::max()) break;
      size += size / 2;
    }
  });
  return result;
}

int64_t CaseFoldSize(int64_t n) { return n + n / 16 + 8; }
int64_t ToLowerSize(int64_t n) { return n + 32; }
int64_t PlusEight(int64_t n) { return n + 8; }

// The width conversions' buffer form over well-formed text: the scan's
// accepted prefix copied, the replacing walk over the rest.
void WidthConvert(const Utf8StateTable& scan, const Utf8StateTable& replace, const char* src,
                  int src_length, bool is_plain_text, char* dst, int dst_capacity,
                  int* bytes_consumed, int* bytes_filled) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  if (src_length < 0) src_length = 0;
  if (dst_capacity < src_length) return;
  int accepted = 0;
  GenericScan(scan, src, src_length, &accepted);
  if (dst != src && accepted > 0) std::memcpy(dst, src, accepted);
  *bytes_consumed = accepted;
  *bytes_filled = accepted;
  if (accepted < src_length) {
    int c, f, n;
    GenericReplaceAll(replace, src + accepted, src_length - accepted, dst + accepted,
                      dst_capacity - accepted, is_plain_text, &c, &f, &n, nullptr);
    *bytes_consumed += c;
    *bytes_filled += f;
  }
}

// The six characters written as a backslash and a letter.
constexpr char kSimpleEscapes[][2] = {{'\n', 'n'}, {'\r', 'r'}, {'\t', 't'},
                                      {'"', '"'},  {'\'', '\''}, {'\\', '\\'}};
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Writes the escape of `r` (room for 10 bytes) and returns its length.
int EscapeRune(Rune r, char* out) {
  for (const auto& e : kSimpleEscapes) {
    if (r == e[0]) {
      out[0] = '\\';
      out[1] = e[1];
      return 2;
    }
  }
  if (r >= 0x20 && r <= 0x7E) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  const int digits = r <= 0xFFFF ? 4 : 8;
  out[0] = '\\';
  out[1] = digits == 4 ? 'u' : 'U';
  for (int i = 0; i < digits; ++i) out[2 + i] = kHexDigits[(r >> (4 * (digits - 1 - i))) & 0xF];
  return 2 + digits;
}

}  // namespace

int AsciiToLowerCounted(const char* src, int src_length, char* dst, int dst_capacity,
                        int* bytes_consumed, int* bytes_filled, int* chars_changed) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  *chars_changed = 0;
  const size_t n = Clamp(src_length);
  if (dst_capacity < src_length) return kExitOutputFull;
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  auto* d = reinterpret_cast<uint8_t*>(dst);
  const uint8_t* const lower = kAsciiToLower.bytes;
  size_t i = 0;
  int changed = 0;
  bool stopped = false;
  // One byte at a time up to an output address that is a multiple of 4.
  while (i < n && (reinterpret_cast<uintptr_t>(d + i) & 3) != 0) {
    const uint8_t b = s[i];
    if (b >= 0x80) {
      stopped = true;
      break;
    }
    d[i] = lower[b];
    changed += lower[128 + b];
    ++i;
  }
  if (!stopped) {
    // Then words: a word without capitals is copied as it is.
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      const uint64_t upper = UpperLetters(w);
      if (upper != 0) {
        w |= upper >> 2;
        changed += CountTopBits(upper);
      }
      std::memcpy(d + i, &w, 8);
      i += 8;
    }
    while (n - i >= 4) {
      uint32_t w;
      std::memcpy(&w, s + i, 4);
      if ((w & 0x80808080u) != 0) break;
      const uint32_t upper = static_cast<uint32_t>(UpperLetters(w));
      if (upper != 0) {
        w |= upper >> 2;
        changed += CountTopBits(upper);
      }
      std::memcpy(d + i, &w, 4);
      i += 4;
    }
    while (i < n) {
      const uint8_t b = s[i];
      if (b >= 0x80) break;
      d[i] = lower[b];
      changed += lower[128 + b];
      ++i;
    }
  }
  *bytes_consumed = static_cast<int>(i);
  *bytes_filled = static_cast<int>(i);
  *chars_changed = changed;
  return n - i < 4 ? kExitDone : kExitDoAgain;
}

void ToCaseFolded(const char* src, int src_length, char* dst, int dst_capacity,
                  int* bytes_consumed, int* bytes_filled) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  const int room = Room(src, src_length, dst, dst_capacity);
  OnWellFormed(src, src_length, [&](const char* text) {
    CaseFoldPass(text, src_length, dst, room, bytes_consumed, bytes_filled, nullptr);
  });
}

std::string ToCaseFolded(std::string_view src) {
  return CaseString(src, CaseFoldSize, CaseFoldPass, nullptr);
}

std::string ToCaseFolded(const char* src, size_t length) {
  return ToCaseFolded(std::string_view(src, length));
}

void ToLower(const char* src, int src_length, char* dst, int dst_capacity, int* bytes_consumed,
             int* bytes_filled, OffsetMap* offsetmap) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  const int room = Room(src, src_length, dst, dst_capacity);
  OnWellFormed(src, src_length, [&](const char* text) {
    ToLowerPass(text, src_length, dst, room, bytes_consumed, bytes_filled, offsetmap);
  });
}

std::string ToLower(std::string_view src) {
  return CaseString(src, ToLowerSize, ToLowerPass, nullptr);
}

std::string ToLower(const char* src, size_t length) {
  return ToLower(std::string_view(src, length));
}

void ToLowerFoldingWidth(const char* src, int src_length, bool halfwidth_katakana_to_fullwidth,
                         char* dst, int dst_capacity, int* bytes_consumed, int* bytes_filled,
                         OffsetMap* offsetmap) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  const int room = Room(src, src_length, dst, dst_capacity);
  const Utf8StateTable& table = LowerWidthTable(halfwidth_katakana_to_fullwidth);
  OnWellFormed(src, src_length, [&](const char* text) {
    int changed;
    LowerPass(table, text, src_length, dst, room, bytes_consumed, bytes_filled, &changed,
              offsetmap);
  });
}

std::string ToLowerFoldingWidth(std::string_view src, bool halfwidth_katakana_to_fullwidth,
                                OffsetMap* offsetmap) {
  const Utf8StateTable& table = LowerWidthTable(halfwidth_katakana_to_fullwidth);
  return CaseString(src, PlusEight,
                    [&](const char* s, int n, char* d, int cap, int* consumed, int* filled,
                        OffsetMap* map) {
                      int changed;
                      return LowerPass(table, s, n, d, cap, consumed, filled, &changed, map);
                    },
                    offsetmap);
}

void ToUpper(const char* src, int src_length, char* dst, int dst_capacity, int* bytes_consumed,
             int* bytes_filled) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  const int room = Room(src, src_length, dst, dst_capacity);
  OnWellFormed(src, src_length, [&](const char* text) {
    OnePass(kToUpperTable, text, src_length, dst, room, bytes_consumed, bytes_filled);
  });
}

namespace {

template <const Utf8StateTable& kTable>
int OnePassOf(const char* src, int src_length, char* dst, int dst_capacity, int* bytes_consumed,
              int* bytes_filled, OffsetMap*) {
  return OnePass(kTable, src, src_length, dst, dst_capacity, bytes_consumed, bytes_filled);
}

}  // namespace

std::string ToUpper(std::string_view src) {
  return CaseString(src, PlusEight, OnePassOf<kToUpperTable>, nullptr);
}

std::string ToUpper(const char* src, size_t length) {
  return ToUpper(std::string_view(src, length));
}

std::string ToTitle(std::string_view src) {
  return CaseString(src, PlusEight, OnePassOf<kToTitleTable>, nullptr);
}

void FullWidthToAscii(const char* src, int src_length, bool is_plain_text, char* dst,
                      int dst_capacity, int* bytes_consumed, int* bytes_filled) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  const int room = Room(src, src_length, dst, dst_capacity);
  OnWellFormed(src, src_length, [&](const char* text) {
    WidthConvert(kFullWidthScanTable, kFullWidthReplaceTable, text, src_length, is_plain_text,
                 dst, room, bytes_consumed, bytes_filled);
  });
}

std::string FullWidthToAscii(std::string_view src, bool is_plain_text) {
  std::string scratch;
  const std::string_view text = WellFormedText(src, &scratch);
  std::string result;
  ForEachPiece(text, [&](std::string_view piece) {
    const int length = static_cast<int>(piece.size());
    const size_t base = result.size();
    result.resize(base + piece.size());
    int done = 0, filled = 0;
    WidthConvert(kFullWidthScanTable, kFullWidthReplaceTable, piece.data(), length,
                 is_plain_text, &result[base], length, &done, &filled);
    result.resize(base + filled);
    // Markup replacements grow the text: the rest goes through buffers of
    // twice its length, doubling each time.
    int64_t size = std::max<int64_t>(2 * static_cast<int64_t>(length), 32);
    while (done < length) {
      size = std::min<int64_t>(size, std::numeric_limits<int>::max());
      std::unique_ptr<char[]> buffer(new char[size]);
      int consumed = 0;
      WidthConvert(kFullWidthScanTable, kFullWidthReplaceTable, piece.data() + done,
                   length - done, is_plain_text, buffer.get(), static_cast<int>(size), &consumed,
                   &filled);
      result.append(buffer.get(), filled);
      done += consumed;
      if (consumed == 0) break;  // no progress: stop rather than loop
      size *= 2;
    }
  });
  return result;
}

void FullWidthAlnumToAscii(const char* src, int src_length, char* dst, int dst_capacity,
                           int* bytes_consumed, int* bytes_filled) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  const int room = Room(src, src_length, dst, dst_capacity);
  OnWellFormed(src, src_length, [&](const char* text) {
    WidthConvert(kFullWidthAlnumScanTable, kFullWidthAlnumReplaceTable, text, src_length, true,
                 dst, room, bytes_consumed, bytes_filled);
  });
}

std::string FullWidthAlnumToAscii(std::string_view src) {
  std::string scratch;
  const std::string_view text = WellFormedText(src, &scratch);
  std::string result;
  ForEachPiece(text, [&](std::string_view piece) {
    // The replacements only shrink the text: one call does it all.
    const int length = static_cast<int>(piece.size());
    const size_t base = result.size();
    result.resize(base + piece.size());
    int consumed = 0, filled = 0;
    WidthConvert(kFullWidthAlnumScanTable, kFullWidthAlnumReplaceTable, piece.data(), length,
                 true, &result[base], length, &consumed, &filled);
    result.resize(base + filled);
  });
  return result;
}

void KatakanaToHalfWidth(const char* src, int src_length, char* dst, int dst_capacity,
                         int* bytes_consumed, int* bytes_filled) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  const int room = Room(src, src_length, dst, dst_capacity);
  OnWellFormed(src, src_length, [&](const char* text) {
    WidthConvert(kKatakanaScanTable, kKatakanaReplaceTable, text, src_length, true, dst, room,
                 bytes_consumed, bytes_filled);
  });
}

std::string KatakanaToHalfWidth(std::string_view src) {
  std::string scratch;
  const std::string_view text = WellFormedText(src, &scratch);
  std::string result;
  ForEachPiece(text, [&](std::string_view piece) {
    const int length = static_cast<int>(piece.size());
    const size_t base = result.size();
    result.resize(base + piece.size());
    int done = 0, filled = 0;
    WidthConvert(kKatakanaScanTable, kKatakanaReplaceTable, piece.data(), length, true,
                 &result[base], length, &done, &filled);
    result.resize(base + filled);
    // Voiced letters grow into two characters: the rest goes through a
    // buffer of twice its length.
    while (done < length) {
      const int64_t size =
          std::min<int64_t>(2 * static_cast<int64_t>(length - done), std::numeric_limits<int>::max());
      std::unique_ptr<char[]> buffer(new char[size]);
      int consumed = 0, changed = 0;
      GenericReplaceAll(kKatakanaReplaceTable, piece.data() + done, length - done, buffer.get(),
                        static_cast<int>(size), false, &consumed, &filled, &changed, nullptr);
      result.append(buffer.get(), filled);
      done += consumed;
      if (consumed == 0) break;  // no progress: stop rather than loop
    }
  });
  return result;
}

void EscapeUnicode(const char* src, int src_length, char* dst, int dst_capacity,
                   int* bytes_consumed, int* bytes_filled) {
  *bytes_consumed = 0;
  *bytes_filled = 0;
  if (src_length <= 0 || dst_capacity <= 0) return;
  OnWellFormed(src, src_length, [&](const char* text) {
    int in = 0, out = 0;
    while (in < src_length && out < dst_capacity) {
      Rune r;
      const int n = DecodeRune(&r, text + in);
      char escape[10];
      const int k = EscapeRune(r, escape);
      if (k > dst_capacity - out) break;
      std::memcpy(dst + out, escape, k);
      out += k;
      in += n;
    }
    *bytes_consumed = in;
    *bytes_filled = out;
  });
}

std::string EscapeUnicode(std::string_view src) {
  std::string scratch;
  const std::string_view text = WellFormedText(src, &scratch);
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r;
    i += DecodeRune(&r, text.data() + i);
    char escape[10];
    result.append(escape, EscapeRune(r, escape));
  }
  return result;
}

std::string EscapeUnicode(const char* src, size_t length) {
  return EscapeUnicode(std::string_view(src, length));
}
