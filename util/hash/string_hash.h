#ifndef CORVA_UTIL_HASH_STRING_HASH_H_
#define CORVA_UTIL_HASH_STRING_HASH_H_

// Fast non-cryptographic hashes of byte strings: 32, 64 and 128 bits, with
// and without seeds. Values are stable (no per-process seed) and depend only
// on the bytes and the seeds; they are not fit for cryptographic use.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>

#include "absl/numeric/int128.h"

uint32_t Hash32(const char* s, size_t n);
uint32_t Hash32WithSeed(const char* s, size_t n, uint32_t seed);

uint64_t Hash64(const char* s, size_t n);
uint64_t Hash64WithSeed(const char* s, size_t n, uint64_t seed);
uint64_t Hash64WithSeeds(const char* s, size_t n, uint64_t seed0, uint64_t seed1);

// 128-bit values: absl::Uint128Low64 and absl::Uint128High64 give the halves.
absl::uint128 Hash128(const char* s, size_t n);
absl::uint128 Hash128WithSeed(const char* s, size_t n, absl::uint128 seed);

#endif  // CORVA_UTIL_HASH_STRING_HASH_H_
