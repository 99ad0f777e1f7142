// Reference values of every hash of this directory, as one table: each row
// names a function, its input and the value it must give.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/numeric/int128.h"
#include "gtest/gtest.h"
#include "util/hash/fingerprint.h"
#include "util/hash/murmur.h"
#include "util/hash/string_hash.h"

namespace {

enum class Fn {
  kFingerprint,
  kMurmur64,          // seed in seed0
  kMurmur128,         // seed_second in seed0, seed_first in seed1
  kHash32,
  kHash32WithSeed,    // seed in seed0
  kHash64,
  kHash64WithSeed,    // seed in seed0
  kHash64WithSeeds,   // seed0, seed1
  kHash128,
  kHash128WithSeed,   // seed (high seed1, low seed0)
  kCombine,           // CombineFingerprints(seed0, seed1); no input
};

const char* Name(Fn fn) {
  switch (fn) {
    case Fn::kFingerprint: return "Fingerprint";
    case Fn::kMurmur64: return "MurmurHash64WithSeed";
    case Fn::kMurmur128: return "MurmurHash128WithSeeds";
    case Fn::kHash32: return "Hash32";
    case Fn::kHash32WithSeed: return "Hash32WithSeed";
    case Fn::kHash64: return "Hash64";
    case Fn::kHash64WithSeed: return "Hash64WithSeed";
    case Fn::kHash64WithSeeds: return "Hash64WithSeeds";
    case Fn::kHash128: return "Hash128";
    case Fn::kHash128WithSeed: return "Hash128WithSeed";
    case Fn::kCombine: return "CombineFingerprints";
  }
  return "?";
}

// Input: `text`, or when it is null, `count` bytes 0x00, 0x01, ... counting
// up from zero.
struct Vector {
  Fn fn;
  const char* text;
  size_t count;
  uint64_t seed0;
  uint64_t seed1;
  uint64_t want;       // the value; for 128-bit results the low (first) half
  uint64_t want_high;  // 128-bit results: the high (second) half
};

constexpr const char* kCounting = nullptr;

const Vector kVectors[] = {
    // Fingerprints and Murmur.
    {Fn::kFingerprint, "", 0, 0, 0, 0x176e3bc8de21ae68, 0},
    {Fn::kFingerprint, "abc", 0, 0, 0, 0xe146234512ba711b, 0},
    {Fn::kFingerprint, kCounting, 8, 0, 0, 0x3de39d365bf35754, 0},
    {Fn::kFingerprint, kCounting, 20, 0, 0, 0x3bc3db4bb1b8f58b, 0},
    {Fn::kFingerprint, kCounting, 40, 0, 0, 0x0fa768512b32f141, 0},
    {Fn::kFingerprint, kCounting, 100, 0, 0, 0x35d52636c8023a9b, 0},
    {Fn::kFingerprint, kCounting, 200, 0, 0, 0xcecdaf88f48451e1, 0},
    {Fn::kMurmur64, "abc", 0, 0, 0, 0x9cc9c33498a95efb, 0},
    {Fn::kMurmur64, "", 0, 0, 0, 0, 0},
    {Fn::kMurmur128, "abc", 0, 0, 0, 0x9cc9c33498a95efb, 0x1c169a389f677ad8},
    {Fn::kCombine, "", 0, 0, 0, 0x1ffff, 0},
    {Fn::kCombine, "", 0, 1, 2, 0xcaf5b6683f03c22f, 0},
    // 32-bit string hashes.
    {Fn::kHash32, "", 0, 0, 0, 0xdc56d121, 0},
    {Fn::kHash32, "abc", 0, 0, 0, 0x2f635e9c, 0},
    {Fn::kHash32WithSeed, "abc", 0, 91, 0, 0x2f635ec7, 0},
    {Fn::kHash32WithSeed, "abc", 0, 0, 0, 0xe2a68d66, 0},
    {Fn::kHash32, kCounting, 4, 0, 0, 0x616e1169, 0},
    {Fn::kHash32, kCounting, 5, 0, 0, 0xfe6e378f, 0},
    {Fn::kHash32, kCounting, 13, 0, 0, 0x35570a04, 0},
    {Fn::kHash32, kCounting, 25, 0, 0, 0x2b1014f6, 0},
    {Fn::kHash32, kCounting, 100, 0, 0, 0x04bce9f5, 0},
    // 64-bit and 128-bit string hashes.
    {Fn::kHash64, "", 0, 0, 0, 0x9ae16a3b2f904014, 0},
    {Fn::kHash64, "abc", 0, 0, 0, 0x24a5b3a074e7f332, 0},
    {Fn::kHash64WithSeed, "abc", 0, 0, 0, 0xd09960fab4895d4a, 0},
    {Fn::kHash64WithSeeds, "abc", 0, 0, 0, 0x89fb51e7e6f441d0, 0},
    {Fn::kHash128, "abc", 0, 0, 0, 0x961d5dc7c20e81d8, 0x67d1db84b773cd38},
    {Fn::kHash128WithSeed, "abc", 0, 0, 0, 0x7bdf9710d7138126, 0x7eb8475c7d158d84},
    {Fn::kHash64, kCounting, 17, 0, 0, 0xbbb6a6f8f20d1f47, 0},
    {Fn::kHash64, kCounting, 33, 0, 0, 0x196e4e2fdf2a8fe9, 0},
    {Fn::kHash64, kCounting, 65, 0, 0, 0xfb6a2faea585685f, 0},
    {Fn::kHash64, kCounting, 97, 0, 0, 0xe01a595db9500cee, 0},
    {Fn::kHash64, kCounting, 257, 0, 0, 0x4771d60ed28ac052, 0},
    {Fn::kHash128, kCounting, 16, 0, 0, 0xfb0d31f6185b8531, 0xb81382c914c621c1},
    {Fn::kHash128, kCounting, 128, 0, 0, 0xb4bcbb21b2b37453, 0xb6175cb4beea171b},
};

// The value of `v.fn` on `input`, as (low, high); high is 0 for 64 bits or
// fewer.
std::pair<uint64_t, uint64_t> Compute(const Vector& v, const std::string& input) {
  const char* s = input.data();
  const size_t n = input.size();
  switch (v.fn) {
    case Fn::kFingerprint: return {Fingerprint(s, n), 0};
    case Fn::kMurmur64: return {MurmurHash64WithSeed(s, n, v.seed0), 0};
    case Fn::kMurmur128: return MurmurHash128WithSeeds(s, n, v.seed0, v.seed1);
    case Fn::kHash32: return {Hash32(s, n), 0};
    case Fn::kHash32WithSeed: return {Hash32WithSeed(s, n, static_cast<uint32_t>(v.seed0)), 0};
    case Fn::kHash64: return {Hash64(s, n), 0};
    case Fn::kHash64WithSeed: return {Hash64WithSeed(s, n, v.seed0), 0};
    case Fn::kHash64WithSeeds: return {Hash64WithSeeds(s, n, v.seed0, v.seed1), 0};
    case Fn::kHash128: {
      const absl::uint128 h = Hash128(s, n);
      return {absl::Uint128Low64(h), absl::Uint128High64(h)};
    }
    case Fn::kHash128WithSeed: {
      const absl::uint128 h = Hash128WithSeed(s, n, absl::MakeUint128(v.seed1, v.seed0));
      return {absl::Uint128Low64(h), absl::Uint128High64(h)};
    }
    case Fn::kCombine: return {CombineFingerprints(v.seed0, v.seed1), 0};
  }
  return {0, 0};
}

TEST(HashVectors, EveryFunctionGivesItsReferenceValues) {
  for (const Vector& v : kVectors) {
    std::string input;
    if (v.text != nullptr) {
      input = v.text;
    } else {
      for (size_t i = 0; i < v.count; ++i) input.push_back(static_cast<char>(i));
    }
    // An exact-size heap copy, so that a read past the end shows under ASan.
    const std::vector<char> exact(input.begin(), input.end());
    const std::string heap_input(exact.begin(), exact.end());
    const auto got = Compute(v, heap_input);
    EXPECT_EQ(got.first, v.want) << Name(v.fn) << " of " << input.size() << " bytes"
                                 << (v.text ? " \"" + input + "\"" : std::string(" counting"))
                                 << std::hex << ": got 0x" << got.first;
    EXPECT_EQ(got.second, v.want_high) << Name(v.fn) << " of " << input.size()
                                       << " bytes, high half" << std::hex << ": got 0x"
                                       << got.second;
  }
}

}  // namespace
