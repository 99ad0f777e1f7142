#ifndef CORVA_UTIL_CODING_VARINT_H_
#define CORVA_UTIL_CODING_VARINT_H_

// Varints: unsigned integers of 32 and 64 bits as little-endian base-128
// byte strings, byte for byte the varints of the protobuf wire format.
//
// A value is cut into 7-bit groups, least significant group first, one
// group per byte; bit 7 (0x80) is set on every byte but the last. A 32-bit
// value takes 1 to 5 bytes (the fifth byte is at most 0x0F), a 64-bit value
// 1 to 10 bytes (the tenth byte is at most 0x01). Encoders write the
// shortest form; decoders also accept longer forms (80 00 reads as 0) but
// refuse a last byte that carries bits beyond the width.
//
// Pair varints pack two values a and b of one width into a single varint
// of twice the width by interleaving their 4-bit groups: byte k of the
// packed value is (group k of b) << 4 | (group k of a). Small values of
// both stay in the low bytes, so a pair of small numbers takes one byte.
// A pair of 32-bit values is a 64-bit varint (1 to 10 bytes); a pair of
// 64-bit values a 128-bit varint (1 to 19 bytes, the last at most 0x03).
//
// Contracts shared by every function here:
// - Byte pointers are `char*`; nothing is owned, nothing is kept.
// - The unbounded parsers read as many bytes as the varint announces, up to
//   its maximum length (5, 10 or 19): the caller guarantees they are
//   readable. The ...WithLimit forms never read at or past `limit`.
// - A parser that fails returns null and stores nothing.
// - No global state: every function may run on any thread.

#include <cstddef>
#include <cstdint>
#include <string>

// Largest encoded sizes in bytes.
inline constexpr int kMaxVarint32Bytes = 5;
inline constexpr int kMaxVarint64Bytes = 10;
inline constexpr int kMaxVarint128Bytes = 19;

// ---- Lengths ----

// Bytes in the encoding of `v`: 1..5 and 1..10. One bit scan and one
// multiply; ceil(significant bits / 7).
inline int VarintLength32(uint32_t v) {
  const int log2 = 31 ^ __builtin_clz(v | 1);
  return (log2 * 9 + 73) >> 6;
}
inline int VarintLength64(uint64_t v) {
  const int log2 = 63 ^ __builtin_clzll(v | 1);
  return (log2 * 9 + 73) >> 6;
}

// ---- Encoding ----

// Writes the shortest encoding of `v` at `dst` and returns the byte after
// it. `dst` must have room for kMaxVarint32Bytes (kMaxVarint64Bytes).
// Each length is tested against the value itself, not against the value
// shifted so far, so that the tests do not wait for each other.
inline char* EncodeVarint32(char* dst, uint32_t v) {
  auto* p = reinterpret_cast<unsigned char*>(dst);
  while (v >= 0x80) {
    *p++ = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<unsigned char>(v);
  return reinterpret_cast<char*>(p);
}
inline char* EncodeVarint64(char* dst, uint64_t v) {
  if (v < (uint64_t{1} << 28)) return EncodeVarint32(dst, static_cast<uint32_t>(v));
  auto* p = reinterpret_cast<unsigned char*>(dst);
  p[0] = static_cast<unsigned char>(v | 0x80);
  p[1] = static_cast<unsigned char>((v >> 7) | 0x80);
  p[2] = static_cast<unsigned char>((v >> 14) | 0x80);
  p[3] = static_cast<unsigned char>((v >> 21) | 0x80);
  p += 4;
  v >>= 28;
  while (v >= 0x80) {
    *p++ = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<unsigned char>(v);
  return reinterpret_cast<char*>(p);
}

// Appends the encoding of `v` to `*s`.
void AppendVarint32(std::string* s, uint32_t v);
void AppendVarint64(std::string* s, uint64_t v);

// ---- Forward parsing ----

namespace varint_internal {
const char* ParseVarint32Slow(const char* p, uint32_t* out);
const char* ParseVarint64Slow(const char* p, uint64_t* out);
const char* ParseVarint32Bounded(const char* p, const char* limit, uint32_t* out);
const char* ParseVarint64Bounded(const char* p, const char* limit, uint64_t* out);
}  // namespace varint_internal

// Reads the varint at `p` into `*out` and returns the byte after it, or
// null when it is longer than the width allows or its last byte carries
// bits beyond the width.
inline const char* ParseVarint32(const char* p, uint32_t* out) {
  const auto b = static_cast<unsigned char>(*p);
  if (b < 0x80) {
    *out = b;
    return p + 1;
  }
  return varint_internal::ParseVarint32Slow(p, out);
}
inline const char* ParseVarint64(const char* p, uint64_t* out) {
  const auto b = static_cast<unsigned char>(*p);
  if (b < 0x80) {
    *out = b;
    return p + 1;
  }
  return varint_internal::ParseVarint64Slow(p, out);
}

// As above, reading only bytes below `limit`: null also when `p` is at or
// past `limit` or the varint does not end before it. When the longest
// varint fits before `limit`, the unbounded parse runs.
inline const char* ParseVarint32WithLimit(const char* p, const char* limit, uint32_t* out) {
  if (limit - p >= kMaxVarint32Bytes) return ParseVarint32(p, out);
  return varint_internal::ParseVarint32Bounded(p, limit, out);
}
inline const char* ParseVarint64WithLimit(const char* p, const char* limit, uint64_t* out) {
  if (limit - p >= kMaxVarint64Bytes) return ParseVarint64(p, out);
  return varint_internal::ParseVarint64Bounded(p, limit, out);
}

// ---- Backward parsing ----

// The start of the varint that ends just before `end`, looking no further
// back than `base` (the first byte that may be read): null when `end` is
// `base`, when the byte before `end` has bit 7 set (no varint ends there),
// or when the run of continuation bytes is longer than the width allows
// (more than 4 before the last byte for 32 bits, 9 for 64 bits). Only bytes
// in [base, end) are read.
const char* SkipVarint32Backward(const char* end, const char* base);
const char* SkipVarint64Backward(const char* end, const char* base);

// The backward skip, then the forward parse from the start it found, into
// `*out`. Returns that start, or null when either step fails.
const char* ParseVarint32Backward(const char* end, const char* base, uint32_t* out);
const char* ParseVarint64Backward(const char* end, const char* base, uint64_t* out);

// ---- Pairs ----

// Appends the pair varint of (a, b) to `*s`.
void AppendVarintPair32(std::string* s, uint32_t a, uint32_t b);
void AppendVarintPair64(std::string* s, uint64_t a, uint64_t b);

// Reads a pair varint into `*a` and `*b` and returns the byte after it, or
// null when it is too long (a 10th byte above 0x01; a 19th byte above 0x03).
const char* DecodeVarintPair32(const char* p, uint32_t* a, uint32_t* b);
const char* DecodeVarintPair64(const char* p, uint64_t* a, uint64_t* b);

// Bounded forms, reading only bytes below `limit` (see
// ParseVarint64WithLimit).
const char* DecodeVarintPair32WithLimit(const char* p, const char* limit, uint32_t* a,
                                        uint32_t* b);
const char* DecodeVarintPair64WithLimit(const char* p, const char* limit, uint64_t* a,
                                        uint64_t* b);

#endif  // CORVA_UTIL_CODING_VARINT_H_
