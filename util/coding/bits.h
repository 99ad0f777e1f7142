#ifndef CORVA_UTIL_CODING_BITS_H_
#define CORVA_UTIL_CODING_BITS_H_

// Bit counting over byte arrays and base-2 logarithms of unsigned integers.
//
// Byte arrays are (pointer, count) with a signed count; a count of 0 or
// less means no bytes, and the pointers are then not read. A 128-bit value
// is passed as its low and high 64-bit halves. Pure functions with no
// state: any thread may call them.

#include <cstdint>

// Number of set bits in the `count` bytes at `bytes`.
int CountBitsInBytes(const uint8_t* bytes, int count);

// Number of bit positions in which the `count` bytes at `a` and `b` differ.
int HammingDistance(const uint8_t* a, const uint8_t* b, int count);

// The Hamming distance summed byte by byte, stopping right after the byte
// that makes the running total exceed `cap`; returns that running total
// (so a result above `cap` means "more than cap"). 0 when `cap` < 0.
int CappedHammingDistance(const uint8_t* a, const uint8_t* b, int count, int cap);

namespace bits_internal {
// The set bits of `a[i] ^ b[i]` (b null: of `a[i]`) for i < count (> 0),
// with bit arithmetic only; the version used on processors without POPCNT.
int CountBitsPortable(const uint8_t* a, const uint8_t* b, int count);
}  // namespace bits_internal

// floor(log2 v) and ceil(log2 v); -1 for 0.
inline int Log2Floor32(uint32_t v) { return v == 0 ? -1 : 31 ^ __builtin_clz(v); }
inline int Log2Floor64(uint64_t v) { return v == 0 ? -1 : 63 ^ __builtin_clzll(v); }
inline int Log2Floor128(uint64_t low, uint64_t high) {
  return high != 0 ? 64 + Log2Floor64(high) : Log2Floor64(low);
}

inline int Log2Ceiling32(uint32_t v) {
  const int floor = Log2Floor32(v);
  return (v & (v - 1)) == 0 ? floor : floor + 1;
}
inline int Log2Ceiling64(uint64_t v) {
  const int floor = Log2Floor64(v);
  return (v & (v - 1)) == 0 ? floor : floor + 1;
}
inline int Log2Ceiling128(uint64_t low, uint64_t high) {
  const int floor = Log2Floor128(low, high);
  // v & (v - 1) across the halves: the borrow runs into the high half only
  // when the low half is 0.
  const uint64_t low_minus_1 = low - 1;
  const uint64_t high_minus_1 = high - (low == 0 ? 1 : 0);
  const bool power_of_two_or_zero = ((low & low_minus_1) | (high & high_minus_1)) == 0;
  return power_of_two_or_zero ? floor : floor + 1;
}

#endif  // CORVA_UTIL_CODING_BITS_H_
