#ifndef CORVA_UTIL_HASH_MURMUR_H_
#define CORVA_UTIL_HASH_MURMUR_H_

// Seeded 64-bit Murmur hashing (MurmurHash64A): one-shot, incremental, and a
// variant that also yields a second, independently seeded 64-bit value.
// Values are stable and depend only on the bytes and the seeds.
//
// Thread-safety: the functions are pure; a Murmur64Hasher belongs to one
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <utility>

// MurmurHash64A of the n bytes at `data` under `seed`.
uint64_t MurmurHash64WithSeed(const char* data, size_t n, uint64_t seed);

// (first, second): first is MurmurHash64WithSeed(data, n, seed_first);
// second is drawn from the same pass, starting from seed_second.
std::pair<uint64_t, uint64_t> MurmurHash128WithSeeds(const char* data, size_t n,
                                                     uint64_t seed_second, uint64_t seed_first);

// MurmurHash64A fed in pieces. The total length enters the hash first, so it
// is declared up front; with the true total length and the same bytes in any
// split, Finish() equals MurmurHash64WithSeed.
class Murmur64Hasher {
 public:
  Murmur64Hasher(uint64_t seed, uint32_t total_length);

  // Adds n bytes.
  void Update(const char* data, size_t n);
  // Adds whole 64-bit words (each as the 8 little-endian bytes of its value);
  // only while no partial word is pending (the bytes added so far are a
  // multiple of 8): otherwise the process stops.
  void UpdateWords(const uint64_t* words, size_t count);
  // The hash of everything added.
  uint64_t Finish() const;

 private:
  uint64_t hash_;
  uint64_t tail_;          // pending bytes, little-endian
  uint32_t tail_length_;   // 0..7
};

#endif  // CORVA_UTIL_HASH_MURMUR_H_
