#include "util/coding/bits.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::array<uint8_t, 256> MakeBitsInByte() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    int n = 0;
    for (int b = i; b != 0; b >>= 1) n += b & 1;
    table[i] = static_cast<uint8_t>(n);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kBitsInByte = MakeBitsInByte();

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// The last `n` (< 8) bytes at `p` in the low bytes of a word.
inline uint64_t LoadTail(const uint8_t* p, int n) {
  uint64_t v = 0;
  std::memcpy(&v, p, static_cast<size_t>(n));
  return v;
}

// Set bits per byte of `x`, in each byte (0..8).
inline uint64_t ByteCounts(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  return (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
}

// The sum of the eight bytes of `x` when it is below 256.
inline int SumBytes(uint64_t x) { return static_cast<int>((x * 0x0101010101010101ull) >> 56); }

// The sum of the four 16-bit lanes of `x` when it is below 65536.
inline int SumLanes16(uint64_t x) { return static_cast<int>((x * 0x0001000100010001ull) >> 48); }

}  // namespace

namespace bits_internal {

int CountBitsPortable(const uint8_t* a, const uint8_t* b, int count) {
  int total = 0;
  int i = 0;
  // Byte counts of up to 31 words fit in a byte each (31 * 8 = 248).
  while (count - i >= 8) {
    uint64_t sums = 0;
    const int words = std::min((count - i) / 8, 31);
    for (int w = 0; w < words; ++w, i += 8) {
      const uint64_t x = b == nullptr ? Load64(a + i) : Load64(a + i) ^ Load64(b + i);
      sums += ByteCounts(x);
    }
    total += SumLanes16(sums & 0x00FF00FF00FF00FFull) +
             SumLanes16((sums >> 8) & 0x00FF00FF00FF00FFull);
  }
  if (i < count) {
    const int n = count - i;
    const uint64_t x = b == nullptr ? LoadTail(a + i, n) : LoadTail(a + i, n) ^ LoadTail(b + i, n);
    total += SumBytes(ByteCounts(x));
  }
  return total;
}

}  // namespace bits_internal

namespace {

// Set bits of `a[i] ^ b[i]` (b null: of a[i] alone), eight bytes per step,
// with the POPCNT instruction; only called where the processor has it.
__attribute__((target("popcnt"))) int CountBitsPopcnt(const uint8_t* a, const uint8_t* b, int count) {
  int total = 0;
  int i = 0;
  if (b == nullptr) {
    for (; count - i >= 8; i += 8) total += __builtin_popcountll(Load64(a + i));
    if (i < count) total += __builtin_popcountll(LoadTail(a + i, count - i));
  } else {
    for (; count - i >= 8; i += 8) total += __builtin_popcountll(Load64(a + i) ^ Load64(b + i));
    if (i < count) {
      total += __builtin_popcountll(LoadTail(a + i, count - i) ^ LoadTail(b + i, count - i));
    }
  }
  return total;
}

bool HavePopcnt() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return have;
}

inline int CountBits(const uint8_t* a, const uint8_t* b, int count) {
  return HavePopcnt() ? CountBitsPopcnt(a, b, count) : bits_internal::CountBitsPortable(a, b, count);
}

}  // namespace

int CountBitsInBytes(const uint8_t* bytes, int count) {
  if (count <= 0) return 0;
  return CountBits(bytes, nullptr, count);
}

int HammingDistance(const uint8_t* a, const uint8_t* b, int count) {
  if (count <= 0) return 0;
  return CountBits(a, b, count);
}

int CappedHammingDistance(const uint8_t* a, const uint8_t* b, int count, int cap) {
  if (cap < 0 || count <= 0) return 0;
  int total = 0;
  for (int i = 0; i < count; ++i) {
    total += kBitsInByte[a[i] ^ b[i]];
    if (total > cap) return total;
  }
  return total;
}
