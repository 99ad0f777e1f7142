/*
 * Folds the input as little-endian 64-bit words into one running value, then the last 1 to 7 bytes
 * as a shorter word, and finalizes it. The length goes in before any data, which is why the
 * incremental hasher needs it at construction. That hasher holds back up to 7 bytes so that words
 * begin at the same offsets however the input is split.
 */
#include "util/hash/murmur.h"

#include <cstring>

#include "absl/base/internal/raw_logging.h"

namespace {

constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
// Multiplier of the second value of MurmurHash128WithSeeds.
constexpr uint64_t kSecondMul = 0x9e3779b97f4a7835ULL;

// Built from single bytes, so the value is the same on any host byte order and p needs no
// alignment.
inline uint64_t Load64(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24 |
         uint64_t{b[4]} << 32 | uint64_t{b[5]} << 40 | uint64_t{b[6]} << 48 |
         uint64_t{b[7]} << 56;
}

// The 1..7 bytes at p as a little-endian integer.
inline uint64_t LoadTail(const char* p, size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  uint64_t v = 0;
  // Runs from the last byte down: "abc" gives 0x63, 0x6362, then 0x636261.
  for (size_t i = n; i > 0; --i) v = (v << 8) | b[i - 1];
  return v;
}

inline uint64_t MixWord(uint64_t h, uint64_t k) {
  k *= kMul;
  k ^= k >> 47;
  k *= kMul;
  h ^= k;
  return h * kMul;
}

inline uint64_t MixTail(uint64_t h, uint64_t tail) { return (h ^ tail) * kMul; }

inline uint64_t Finalize(uint64_t h) {
  h ^= h >> 47;
  h *= kMul;
  h ^= h >> 47;
  return h;
}

}  // namespace

uint64_t MurmurHash64WithSeed(const char* data, size_t n, uint64_t seed) {
  // The length keeps apart inputs whose tails load alike, such as "a" and "a" followed by a zero
  // byte. With seed 0 and no bytes h is 0 and stays 0 to the end.
  uint64_t h = seed ^ (static_cast<uint64_t>(n) * kMul);
  const char* const words_end = data + (n & ~size_t{7});
  for (const char* p = data; p != words_end; p += 8) h = MixWord(h, Load64(p));
  if ((n & 7) != 0) h = MixTail(h, LoadTail(words_end, n & 7));
  return Finalize(h);
}

std::pair<uint64_t, uint64_t> MurmurHash128WithSeeds(const char* data, size_t n,
                                                     uint64_t seed_second,
                                                     uint64_t seed_first) {
  uint64_t h = seed_first ^ (static_cast<uint64_t>(n) * kMul);
  uint64_t t = seed_second;
  const char* const words_end = data + (n & ~size_t{7});
  for (const char* p = data; p != words_end; p += 8) {
    h = MixWord(h, Load64(p));
    t ^= h;
  }
  if ((n & 7) != 0) {
    h = MixTail(h, LoadTail(words_end, n & 7));
    t ^= h;
  }
  // Finalize is written out here because t has to take in h between the multiplication and the
  // last shift.
  h ^= h >> 47;
  h *= kMul;
  t ^= h;
  h ^= h >> 47;
  t *= kSecondMul;
  t ^= t >> 47;
  t *= kSecondMul;
  return {h, t};
}

Murmur64Hasher::Murmur64Hasher(uint64_t seed, uint32_t total_length)
    : hash_(seed ^ (uint64_t{total_length} * kMul)), tail_(0), tail_length_(0) {}

void Murmur64Hasher::Update(const char* data, size_t n) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  // Complete the pending word first.
  while (tail_length_ > 0 && n > 0) {
    tail_ |= uint64_t{*bytes++} << (8 * tail_length_);
    --n;
    if (++tail_length_ == 8) {
      hash_ = MixWord(hash_, tail_);
      tail_ = 0;
      tail_length_ = 0;
    }
  }
  const char* p = reinterpret_cast<const char*>(bytes);
  for (; n >= 8; p += 8, n -= 8) hash_ = MixWord(hash_, Load64(p));
  // Bytes left over here mean that no partial word is pending, so overwriting the tail loses
  // nothing.
  if (n > 0) {
    tail_ = LoadTail(p, n);
    tail_length_ = static_cast<uint32_t>(n);
  }
}

void Murmur64Hasher::UpdateWords(const uint64_t* words, size_t count) {
  ABSL_RAW_CHECK(tail_length_ == 0, "UpdateWords with a partial word pending");
  for (size_t i = 0; i < count; ++i) hash_ = MixWord(hash_, words[i]);
}

uint64_t Murmur64Hasher::Finish() const {
  // Works on a copy, so the pending bytes stay in place and a second call gives the same value.
  uint64_t h = hash_;
  if (tail_length_ > 0) h = MixTail(h, tail_);
  return Finalize(h);
}
