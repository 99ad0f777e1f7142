#ifndef CORVA_UTIL_HASH_HASHER_H_
#define CORVA_UTIL_HASH_HASHER_H_

// Seeded block hashes of 32 and 64 bits. Each block of input (12 bytes for
// 32 bits, 24 for 64) is folded into one word by multiplying with a table of
// primes, then mixed with the two other state words; the seed is the
// initial third word. The values are stable and may be stored (serialized
// Huffman tables keep a HashBytes32 checksum); they are not cryptographic.
//
// Hasher32 and Hasher64 take the input in pieces of any size; the result
// depends only on the bytes and the seed, never on how they were split, and
// equals that of HashBytes32 / HashBytes64 over the same bytes. Once a
// result has been taken a hasher is finished: further results repeat the
// value, and AddString stops the process.
//
// Pure computation on the caller's bytes: the functions may run on any
// thread; a hasher object belongs to one thread at a time.

#include <cstddef>
#include <cstdint>

#include "absl/strings/cord.h"

class Hasher32 {
 public:
  explicit Hasher32(uint32_t seed) : c_(seed) {}

  // Adds `n` bytes at `data`.
  void AddString(const char* data, size_t n);

  // Finishes the hash and returns it.
  uint32_t RawResult();
  // RawResult(), except that 0xffffffff comes out as 0xfffffffe, so that
  // the value with all bits set never occurs.
  uint32_t Result() {
    const uint32_t r = RawResult();
    return r == 0xffffffffu ? 0xfffffffeu : r;
  }

 private:
  static constexpr size_t kBlockSize = 12;

  void Block(const unsigned char* block, size_t n);

  uint32_t a_ = 0x12f905ff;
  uint32_t b_ = 0x12f905ff;
  uint32_t c_;
  unsigned char buffer_[kBlockSize];
  uint32_t buffered_ = 0;  // bytes waiting in buffer_, 0..11
  uint32_t total_ = 0;     // bytes added so far (wraps)
  bool done_ = false;
};

class Hasher64 {
 public:
  explicit Hasher64(uint64_t seed) : c_(seed) {}

  // Adds `n` bytes at `data`.
  void AddString(const char* data, size_t n);

  // Finishes the hash and returns it.
  uint64_t Result();

 private:
  static constexpr size_t kBlockSize = 24;

  void Block(const unsigned char* block, size_t n);

  uint64_t a_ = 0x2c2ca38cd0cc731bull;
  uint64_t b_ = 0x2c2ca38cd0cc731bull;
  uint64_t c_;
  unsigned char buffer_[kBlockSize];
  uint32_t buffered_ = 0;  // bytes waiting in buffer_, 0..23
  uint64_t total_ = 0;     // bytes added so far
  bool done_ = false;
};

// One-shot hashes: Hasher32(seed).RawResult() and Hasher64(seed).Result()
// over the `n` bytes at `data`. No bytes give the seed.
uint32_t HashBytes32(const char* data, size_t n, uint32_t seed);
uint64_t HashBytes64(const char* data, size_t n, uint64_t seed);

// A 64-bit fingerprint of two HashBytes32 values under the fixed seeds
// 0xabc (high half) and 0xdef (low half). Never 0 or 1.
uint64_t TwoSeedFingerprint(const char* data, size_t n);
// The same value for the bytes of `cord`, hashed chunk by chunk without
// flattening it.
uint64_t TwoSeedFingerprint(const absl::Cord& cord);

namespace hasher_internal {
// The fingerprint of the halves `hi` and `lo`: hi << 32 | lo, except that
// the values 0 and 1 are moved out of the way.
inline uint64_t CombineTwoSeeds(uint32_t hi, uint32_t lo) {
  if (hi == 0 && lo < 2) {
    hi ^= 0x130f9bef;
    lo ^= 0x94a0a928;
  }
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
}  // namespace hasher_internal

#endif  // CORVA_UTIL_HASH_HASHER_H_
