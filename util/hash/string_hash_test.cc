#include "util/hash/string_hash.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "util/hash/fingerprint.h"
#include "util/hash/murmur.h"

namespace {

constexpr uint32_t kC1 = 0xcc9e2d51;

// The multiplicative inverse of an odd number modulo 2^32.
uint32_t Inverse(uint32_t odd) {
  uint32_t x = odd;  // correct to 3 bits; each step doubles them
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

TEST(Hash32WithSeed, SeedNinetyOneIsTheUnseededCoreUpToTwentyFourBytes) {
  std::mt19937 rng(1);
  for (size_t n = 0; n <= 24; ++n) {
    std::string text(n, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    EXPECT_EQ(Hash32WithSeed(text.data(), n, 91), Hash32(text.data(), n) ^ 0x5bu) << n;
  }
}

// Short inputs fold each byte as a signed value into b = seed * c1 + byte,
// and the result depends on b alone: so a byte v under seed s hashes like a
// zero byte under s + v / c1, with v taken from -128..127.
TEST(Hash32WithSeed, HighBytesOfShortInputsCountAsNegative) {
  const uint32_t inverse = Inverse(kC1);
  ASSERT_EQ(inverse * kC1, 1u);
  for (const int byte : {0xff, 0x80, 0x7f, 0x01}) {
    const int32_t as_signed = byte >= 0x80 ? byte - 256 : byte;
    const uint32_t s = 12345;
    const uint32_t shifted = s + static_cast<uint32_t>(as_signed) * inverse;
    const char one = static_cast<char>(byte);
    const char zero = 0;
    EXPECT_EQ(Hash32WithSeed(&one, 1, s + 91), Hash32WithSeed(&zero, 1, shifted + 91))
        << std::hex << byte;
  }
}

// Every function reads exactly its input: exact-size heap copies of every
// length up to past the longest band (ASan reports a read outside them),
// and the values depend on every byte.
TEST(StringHashes, ReadExactlyTheInputAndDependOnEveryByte) {
  std::mt19937_64 rng(2);
  for (size_t n = 0; n <= 600; ++n) {
    std::unique_ptr<char[]> bytes(new char[n]);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(rng());
    const char* s = bytes.get();
    const uint32_t h32 = Hash32(s, n);
    const uint32_t h32s = Hash32WithSeed(s, n, 7);
    const uint64_t h64 = Hash64(s, n);
    const uint64_t h64s = Hash64WithSeed(s, n, 7);
    const uint64_t h64ss = Hash64WithSeeds(s, n, 7, 8);
    const absl::uint128 h128 = Hash128(s, n);
    const absl::uint128 h128s = Hash128WithSeed(s, n, absl::MakeUint128(1, 2));
    const uint64_t fp = Fingerprint(s, n);
    const uint64_t mm = MurmurHash64WithSeed(s, n, 7);
    if (n == 0) continue;
    // Flip one byte (a different one each time): every value changes.
    const size_t at = rng() % n;
    bytes[at] ^= 0x10;
    EXPECT_NE(Hash32(s, n), h32) << n << " @" << at;
    EXPECT_NE(Hash32WithSeed(s, n, 7), h32s) << n << " @" << at;
    EXPECT_NE(Hash64(s, n), h64) << n << " @" << at;
    EXPECT_NE(Hash64WithSeed(s, n, 7), h64s) << n << " @" << at;
    EXPECT_NE(Hash64WithSeeds(s, n, 7, 8), h64ss) << n << " @" << at;
    EXPECT_NE(Hash128(s, n), h128) << n << " @" << at;
    EXPECT_NE(Hash128WithSeed(s, n, absl::MakeUint128(1, 2)), h128s) << n << " @" << at;
    EXPECT_NE(Fingerprint(s, n), fp) << n << " @" << at;
    EXPECT_NE(MurmurHash64WithSeed(s, n, 7), mm) << n << " @" << at;
  }
}

TEST(StringHashes, SeedsMatter) {
  const std::string text(100, 'q');
  EXPECT_NE(Hash32WithSeed(text.data(), 100, 1), Hash32WithSeed(text.data(), 100, 2));
  EXPECT_NE(Hash64WithSeed(text.data(), 100, 1), Hash64WithSeed(text.data(), 100, 2));
  EXPECT_NE(Hash64WithSeeds(text.data(), 100, 1, 0), Hash64WithSeeds(text.data(), 100, 2, 0));
  EXPECT_NE(Hash128WithSeed(text.data(), 100, 1), Hash128WithSeed(text.data(), 100, 2));
  const std::string longer(300, 'q');
  EXPECT_NE(Hash128WithSeed(longer.data(), 300, absl::MakeUint128(1, 0)),
            Hash128WithSeed(longer.data(), 300, absl::MakeUint128(2, 0)));
}

}  // namespace
