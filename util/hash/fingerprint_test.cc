/*
 * Checks that a fingerprint depends on the bytes alone and not on how a Cord splits them, and
 * tests the Murmur hashes against a published value and each other. Random text from fixed seeds
 * is hashed whole, then again in pieces, and the results must match. The remaining tests cover the
 * reserved values, the refusal of misaligned word input, and the order dependence and lower bound
 * of the combining function.
 */
#include "util/hash/fingerprint.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "gtest/gtest.h"
#include "util/hash/murmur.h"

namespace {

// The generator is passed by reference so that successive calls continue its sequence and give
// different text.
std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A Cord whose chunks are exactly the pieces of `text` cut at `cuts`
// (increasing offsets; empty pieces add nothing).
absl::Cord CutAt(const std::string& text, const std::vector<size_t>& cuts) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t cut : cuts) {
    // Repeated cuts, or a cut at 0, would make an empty piece, so they are skipped: 8 bytes cut at
    // {3, 3} give pieces of 3 and 5.
    if (cut > start) pieces.push_back(text.substr(start, cut - start));
    start = cut;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  // Empty text and text left in one piece need no fragmenting and become a plain Cord.
  if (pieces.size() <= 1) return absl::Cord(text);
  return absl::MakeFragmentedCord(pieces);
}

TEST(Fingerprint, ReservedValuesAreMovedToTheTop) {
  EXPECT_EQ(fingerprint_internal::AvoidReserved(0), 0xfffffffffffffffeu);
  EXPECT_EQ(fingerprint_internal::AvoidReserved(1), 0xffffffffffffffffu);
  EXPECT_EQ(fingerprint_internal::AvoidReserved(2), 2u);
  // The top value stays as it is, so it shares its result with input 1.
  EXPECT_EQ(fingerprint_internal::AvoidReserved(0xffffffffffffffffu), 0xffffffffffffffffu);
}

// Up to 64 bytes the Cord is flattened first; longer ones are hashed by blocks plus the last 64
// bytes. 128 bytes give 127 / 64 = 1 block and 129 give 2, so the lengths straddle that step.
// Equal or outermost cuts also cover one and two chunks.
TEST(Fingerprint, CordEqualsFlatForEveryCutIntoUpToThreeChunks) {
  std::mt19937_64 rng(7);
  // Below, at and above the 32-byte and 64-byte bands and the block size.
  for (size_t n : {0, 1, 8, 31, 33, 63, 64, 65, 127, 128, 129, 200}) {
    const std::string text = RandomBytes(rng, n);
    const uint64_t flat = Fingerprint(text.data(), text.size());
    for (size_t i = 0; i <= n; ++i) {
      for (size_t j = i; j <= n; ++j) {
        const absl::Cord cord = CutAt(text, {i, j});
        ASSERT_EQ(Fingerprint(cord), flat) << n << " bytes cut at " << i << ", " << j;
      }
    }
  }
}

TEST(Fingerprint, CordEqualsFlatForManySmallChunks) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    const size_t n = rng() % 3000;
    const std::string text = RandomBytes(rng, n);
    std::vector<size_t> cuts;
    const size_t pieces = 1 + rng() % 40;
    // The empty text is handled apart because a remainder by zero is undefined.
    for (size_t k = 0; k < pieces; ++k) cuts.push_back(n == 0 ? 0 : rng() % n);
    // CutAt needs its offsets in increasing order; duplicates are harmless there.
    std::sort(cuts.begin(), cuts.end());
    const absl::Cord cord = CutAt(text, cuts);
    ASSERT_EQ(Fingerprint(cord), Fingerprint(text.data(), text.size())) << n;
  }
}

TEST(Fingerprint, InlineAndFlatCords) {
  for (const std::string& text : {std::string(""), std::string("abc"), std::string(15, 'x'),
                                 std::string(64, 'y'), std::string(4096, 'z')}) {
    EXPECT_EQ(Fingerprint(absl::Cord(text)), Fingerprint(text));
  }
}

// SMHasher's verification of MurmurHash64A: the hashes of the inputs
// {}, {0}, {0, 1}, ..., {0, ..., 254} under the seeds 256, 255, ..., 1,
// hashed again as one buffer under seed 0; the low 32 bits are 0x1f0d3804.
TEST(MurmurHash64WithSeed, ReproducesThePublishedVerificationValue) {
  unsigned char key[256];
  unsigned char hashes[256 * 8];
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<unsigned char>(i);
    // The length is i, so the byte just stored at key[i] is not hashed until the next turn.
    const uint64_t h =
        MurmurHash64WithSeed(reinterpret_cast<const char*>(key), i, static_cast<uint64_t>(256 - i));
    // The bytes are laid out lowest first by shifting, which makes the buffer the same on any
    // host.
    for (int b = 0; b < 8; ++b) hashes[i * 8 + b] = static_cast<unsigned char>(h >> (8 * b));
  }
  const uint64_t final_hash =
      MurmurHash64WithSeed(reinterpret_cast<const char*>(hashes), sizeof(hashes), 0);
  EXPECT_EQ(static_cast<uint32_t>(final_hash), 0x1f0d3804u);
}

TEST(MurmurHash128WithSeeds, FirstValueIsTheSixtyFourBitHash) {
  std::mt19937_64 rng(3);
  for (size_t n = 0; n <= 40; ++n) {
    const std::string text = RandomBytes(rng, n);
    const uint64_t seed_first = rng();
    const uint64_t seed_second = rng();
    // The second value's seed comes before the first's in the argument list; both are uint64_t, so
    // the compiler would not notice a swap.
    const auto both = MurmurHash128WithSeeds(text.data(), n, seed_second, seed_first);
    EXPECT_EQ(both.first, MurmurHash64WithSeed(text.data(), n, seed_first)) << n;
    EXPECT_NE(both.second, MurmurHash128WithSeeds(text.data(), n, seed_second + 1, seed_first).second);
  }
}

// The total length is given up front, and the three updates, some of them empty, must add up to
// it. Lengths to 40 with every pair of splits leave partial words of each size to be completed by
// a later update.
TEST(Murmur64Hasher, AnySplitEqualsTheOneShotHash) {
  std::mt19937_64 rng(5);
  for (size_t n = 0; n <= 40; ++n) {
    const std::string text = RandomBytes(rng, n);
    const uint64_t seed = rng();
    const uint64_t want = MurmurHash64WithSeed(text.data(), n, seed);
    for (size_t i = 0; i <= n; ++i) {
      for (size_t j = i; j <= n; ++j) {
        Murmur64Hasher hasher(seed, static_cast<uint32_t>(n));
        hasher.Update(text.data(), i);
        hasher.Update(text.data() + i, j - i);
        hasher.Update(text.data() + j, n - j);
        ASSERT_EQ(hasher.Finish(), want) << n << " bytes split at " << i << ", " << j;
      }
    }
  }
}

TEST(Murmur64Hasher, WholeWordsMixWithBytes) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
  uint64_t words[2];
  std::memcpy(words, text.data() + 8, 16);  // the host is little-endian
  Murmur64Hasher hasher(42, static_cast<uint32_t>(text.size()));
  // Eight bytes are one full word, so nothing is pending when the words follow, as UpdateWords
  // requires. The final 12 bytes complete the declared 36 and end in a partial word.
  hasher.Update(text.data(), 8);
  hasher.UpdateWords(words, 2);
  hasher.Update(text.data() + 24, 12);
  EXPECT_EQ(hasher.Finish(), MurmurHash64WithSeed(text.data(), text.size(), 42));
}

// The three bytes leave a partial word pending, so the word update must stop the process with this
// check message. The hasher is built inside the statement, which runs in a child process.
TEST(Murmur64HasherDeathTest, WordsWhileAPartialWordIsPendingStopTheProcess) {
  EXPECT_DEATH(
      {
        Murmur64Hasher hasher(0, 16);
        hasher.Update("abc", 3);
        const uint64_t word = 1;
        hasher.UpdateWords(&word, 1);
      },
      "Check tail_length_ == 0 failed");
}

TEST(CombineFingerprints, IsOrderDependentAndNeverSmall) {
  EXPECT_NE(CombineFingerprints(1, 2), CombineFingerprints(2, 1));
  std::mt19937_64 rng(9);
  // The bound holds for any x in the combining step: below 2^47 the added term is 0x1ffff, and
  // above that x itself is far larger. The sum cannot wrap, as the term never exceeds ~x.
  for (int i = 0; i < 1000; ++i) EXPECT_GE(CombineFingerprints(rng(), rng()), 0x1ffffu);
}

}  // namespace
