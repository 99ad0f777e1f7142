/*
 * Parses the varints that the inline fast paths of varint.h hand on, walks back over varints from
 * their end, and packs pairs of values into one varint. Unbounded parsers rely on the caller for
 * readable bytes; bounded ones handle the last few bytes before a limit. Backward parsing finds a
 * start first and then runs the forward parser from it. Pairs are interleaved nibble by nibble and
 * written as a 64-bit or 128-bit varint.
 */
#include "util/coding/varint.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using uint128 = unsigned __int128;

// char may be signed; without the cast a byte of 0x80 or more could turn negative and pass for a
// last byte.
inline unsigned char Byte(const char* p, ptrdiff_t i) {
  return static_cast<unsigned char>(p[i]);
}

// Spreads the eight 4-bit groups of `v` to the low nibbles of the eight
// bytes of the result: group k lands in bits 8k..8k+3.
inline uint64_t SpreadNibbles(uint32_t v) {
  uint64_t x = v;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  // The mask removes the leftovers of the shifted copy. For v = 0xAB this step turns 0xAB | 0xAB0
  // = 0xABB into 0x0A0B.
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  return x;
}

// The inverse of SpreadNibbles over the low nibble of each byte of `x`.
inline uint32_t GatherNibbles(uint64_t x) {
  x &= 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  x = (x | (x >> 16)) & 0x00000000FFFFFFFFull;
  return static_cast<uint32_t>(x);
}

inline uint64_t PackPair32(uint32_t a, uint32_t b) {
  return SpreadNibbles(a) | (SpreadNibbles(b) << 4);
}

inline void UnpackPair32(uint64_t x, uint32_t* a, uint32_t* b) {
  *a = GatherNibbles(x);
  *b = GatherNibbles(x >> 4);
}

// Reads a varint of at most `kMaxBytes` bytes into a 128-bit value. The
// last allowed byte may carry at most `kLastBits` bits. With `limit`
// non-null no byte at or past it is read.
template <int kMaxBytes, int kLastBits>
const char* ParseWide(const char* p, const char* limit, uint128* out) {
  uint128 result = 0;
  for (int i = 0; i < kMaxBytes; ++i) {
    if (limit != nullptr && p + i >= limit) return nullptr;
    const unsigned char b = Byte(p, i);
    if (i == kMaxBytes - 1) {
      // For 19 bytes, 18 * 7 = 126 bits are already read and two remain, so the last byte must be
      // below 4. This also refuses a set bit 7, which would announce a 20th byte.
      if (b >= (1u << kLastBits)) return nullptr;
      result |= static_cast<uint128>(b) << (7 * i);
      *out = result;
      return p + i + 1;
    }
    result |= static_cast<uint128>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      *out = result;
      return p + i + 1;
    }
  }
  return nullptr;  // not reached
}

// A varint that ends just before `end`, at most kMaxBytes long.
template <int kMaxBytes>
const char* SkipBackward(const char* end, const char* base) {
  if (end == base) return nullptr;
  if (Byte(end, -1) & 0x80) return nullptr;
  // `c` is the start found so far and `i` the length from it to `end`. In 05 AC 02 the walk starts
  // at 02, moves to AC because its bit 7 is set, and stops there because 05 ends another varint.
  const char* c = end - 1;
  for (int i = 1;; ++i) {
    // Must precede the read of the byte before `c`, which at `base` is out of bounds. A varint
    // that `base` cuts in two is taken to start at `base`.
    if (c == base) return c;
    if ((Byte(c, -1) & 0x80) == 0) return c;
    if (i == kMaxBytes) return nullptr;
    --c;
  }
}

}  // namespace

namespace varint_internal {

// The first byte is not tested: the caller has seen its bit 7 set. AC 02 gives 0x2C | 2 << 7 =
// 300.
const char* ParseVarint32Slow(const char* p, uint32_t* out) {
  uint32_t result = Byte(p, 0) & 0x7F;
  uint32_t b = Byte(p, 1);
  result |= (b & 0x7F) << 7;
  if (b < 0x80) {
    *out = result;
    return p + 2;
  }
  b = Byte(p, 2);
  result |= (b & 0x7F) << 14;
  if (b < 0x80) {
    *out = result;
    return p + 3;
  }
  b = Byte(p, 3);
  result |= (b & 0x7F) << 21;
  if (b < 0x80) {
    *out = result;
    return p + 4;
  }
  b = Byte(p, 4);
  if (b > 0x0F) return nullptr;
  *out = result | (b << 28);
  return p + 5;
}

const char* ParseVarint64Slow(const char* p, uint64_t* out) {
  // Two 32-bit halves keep the shifts short on the first four bytes.
  uint32_t low = Byte(p, 0) & 0x7F;
  uint32_t b = Byte(p, 1);
  low |= (b & 0x7F) << 7;
  if (b < 0x80) {
    *out = low;
    return p + 2;
  }
  b = Byte(p, 2);
  low |= (b & 0x7F) << 14;
  if (b < 0x80) {
    *out = low;
    return p + 3;
  }
  b = Byte(p, 3);
  low |= (b & 0x7F) << 21;
  if (b < 0x80) {
    *out = low;
    return p + 4;
  }
  uint64_t result = low;
  for (int i = 4; i < 9; ++i) {
    const uint64_t c = Byte(p, i);
    result |= (c & 0x7F) << (7 * i);
    if (c < 0x80) {
      *out = result;
      return p + i + 1;
    }
  }
  const uint64_t last = Byte(p, 9);
  // Nine bytes fill bits 0..62, which leaves only bit 63 for the tenth.
  if (last > 1) return nullptr;
  *out = result | (last << 63);
  return p + 10;
}

}  // namespace varint_internal

void AppendVarint32(std::string* s, uint32_t v) {
  const size_t old_size = s->size();
  s->resize(old_size + VarintLength32(v));
  EncodeVarint32(&(*s)[old_size], v);
}

void AppendVarint64(std::string* s, uint64_t v) {
  const size_t old_size = s->size();
  s->resize(old_size + VarintLength64(v));
  EncodeVarint64(&(*s)[old_size], v);
}

namespace varint_internal {

// Has no width check, so it must be called with fewer than five bytes before `limit`, as
// ParseVarint32WithLimit does.
const char* ParseVarint32Bounded(const char* p, const char* limit, uint32_t* out) {
  // Fewer than five bytes: at most 28 bits, nothing can overflow.
  uint32_t result = 0;
  for (int shift = 0; p < limit; ++p, shift += 7) {
    const uint32_t b = static_cast<unsigned char>(*p);
    result |= (b & 0x7F) << shift;
    if (b < 0x80) {
      *out = result;
      return p + 1;
    }
  }
  return nullptr;
}

const char* ParseVarint64Bounded(const char* p, const char* limit, uint64_t* out) {
  // Fewer than ten bytes: at most 63 bits, nothing can overflow.
  uint64_t result = 0;
  for (int shift = 0; p < limit; ++p, shift += 7) {
    const uint64_t b = static_cast<unsigned char>(*p);
    result |= (b & 0x7F) << shift;
    if (b < 0x80) {
      *out = result;
      return p + 1;
    }
  }
  return nullptr;
}

}  // namespace varint_internal

const char* SkipVarint32Backward(const char* end, const char* base) {
  return SkipBackward<kMaxVarint32Bytes>(end, base);
}

const char* SkipVarint64Backward(const char* end, const char* base) {
  return SkipBackward<kMaxVarint64Bytes>(end, base);
}

const char* ParseVarint32Backward(const char* end, const char* base, uint32_t* out) {
  const char* start = SkipVarint32Backward(end, base);
  if (start == nullptr) return nullptr;
  uint32_t v;
  // The unbounded parse cannot run past `end`, because the skip found bit 7 clear in the byte
  // before it. It can still fail on a fifth byte above 0x0F.
  if (ParseVarint32(start, &v) == nullptr) return nullptr;
  *out = v;
  return start;
}

const char* ParseVarint64Backward(const char* end, const char* base, uint64_t* out) {
  const char* start = SkipVarint64Backward(end, base);
  if (start == nullptr) return nullptr;
  uint64_t v;
  if (ParseVarint64(start, &v) == nullptr) return nullptr;
  *out = v;
  return start;
}

void AppendVarintPair32(std::string* s, uint32_t a, uint32_t b) {
  const uint64_t x = PackPair32(a, b);
  // True for a < 16 and b < 8: (5, 3) packs to 0x35 and takes one byte, while (5, 8) packs to 0x85
  // and needs two.
  if (x < 0x80) {
    s->push_back(static_cast<char>(x));
  } else {
    AppendVarint64(s, x);
  }
}

void AppendVarintPair64(std::string* s, uint64_t a, uint64_t b) {
  const uint64_t high = PackPair32(static_cast<uint32_t>(a >> 32), static_cast<uint32_t>(b >> 32));
  // A packed value below 2^64 has the same bytes as a 64-bit varint. Leaving here also keeps 0
  // from __builtin_clzll, whose result for it is undefined.
  if (high == 0) {
    AppendVarintPair32(s, static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    return;
  }
  const uint64_t low = PackPair32(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
  const int log2 = 64 + (63 ^ __builtin_clzll(high));
  // Equals ceil((log2 + 1) / 7) for log2 in 64..127: 69 gives 5567 >> 9 = 10, and 70 gives 5640 >>
  // 9 = 11.
  const int length = (73 * log2 + 530) >> 9;
  const size_t old_size = s->size();
  s->resize(old_size + length);
  auto* p = reinterpret_cast<unsigned char*>(&(*s)[old_size]);
  // Bits 0-62 of the packed value, seven per byte.
  uint64_t v = low;
  for (int i = 0; i < 9; ++i) {
    *p++ = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  // Bit 63 and bits 64-69, then the bits from 70 on as a 64-bit varint.
  const uint64_t rest = high >> 6;
  *p++ = static_cast<unsigned char>((low >> 63) | ((high & 0x3F) << 1) | (rest != 0 ? 0x80 : 0));
  // When `rest` is 0 the tenth byte was the last and `p` is at the end of the string, so nothing
  // more may be written.
  if (rest != 0) EncodeVarint64(reinterpret_cast<char*>(p), rest);
}

const char* DecodeVarintPair32(const char* p, uint32_t* a, uint32_t* b) {
  uint64_t x;
  const char* next = ParseVarint64(p, &x);
  if (next == nullptr) return nullptr;
  UnpackPair32(x, a, b);
  return next;
}

const char* DecodeVarintPair32WithLimit(const char* p, const char* limit, uint32_t* a,
                                        uint32_t* b) {
  uint64_t x;
  const char* next = ParseVarint64WithLimit(p, limit, &x);
  if (next == nullptr) return nullptr;
  UnpackPair32(x, a, b);
  return next;
}

namespace {

void UnpackPair64(uint128 x, uint64_t* a, uint64_t* b) {
  uint32_t a_low, b_low, a_high, b_high;
  UnpackPair32(static_cast<uint64_t>(x), &a_low, &b_low);
  UnpackPair32(static_cast<uint64_t>(x >> 64), &a_high, &b_high);
  *a = (static_cast<uint64_t>(a_high) << 32) | a_low;
  *b = (static_cast<uint64_t>(b_high) << 32) | b_low;
}

}  // namespace

const char* DecodeVarintPair64(const char* p, uint64_t* a, uint64_t* b) {
  uint128 x;
  const char* next = ParseWide<kMaxVarint128Bytes, 2>(p, nullptr, &x);
  if (next == nullptr) return nullptr;
  UnpackPair64(x, a, b);
  return next;
}

const char* DecodeVarintPair64WithLimit(const char* p, const char* limit, uint64_t* a,
                                        uint64_t* b) {
  uint128 x;
  // With 19 or more bytes before `limit` the longest varint ends in time, and the null limit drops
  // the per-byte test.
  const char* next = limit - p >= kMaxVarint128Bytes
                         ? ParseWide<kMaxVarint128Bytes, 2>(p, nullptr, &x)
                         : ParseWide<kMaxVarint128Bytes, 2>(p, limit, &x);
  if (next == nullptr) return nullptr;
  UnpackPair64(x, a, b);
  return next;
}
