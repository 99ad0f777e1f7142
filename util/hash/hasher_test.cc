/*
 * Pins the block hashes to fixed values, then checks that other routes to the same bytes agree
 * with the one-shot functions: hashers fed in pieces, and cords made of several chunks. Many
 * lengths sit around 12 and 24, the block sizes, where buffering and the final short block change
 * course. Further tests cover the reserved values that are moved aside and the check that stops a
 * finished hasher.
 */
#include "util/hash/hasher.h"

#include <cstdint>
#include <random>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "gtest/gtest.h"

namespace {

// The bytes 0x00, 0x01, ... counting up.
std::string Counting(size_t n) {
  std::string s(n, '\0');
  // The cast wraps after 0xff, so byte 256 is 0x00 again, and strings longer than 128 also hold
  // bytes with the top bit set.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

TEST(HasherTest, KnownValues) {
  struct Case {
    std::string data;
    uint32_t seed32;
    uint32_t want32;
  };
  // At 12 bytes AddString hashes the block itself and RawResult finds nothing waiting; at 13 one
  // byte is left for RawResult.
  const Case kCases[] = {
      {"", 0, 0},
      {"", 12345, 12345},  // no bytes: the seed
      {"abc", 0, 0x8225abbd},
      {"abc", 314159265, 0x05664a1e},
      {Counting(12), 0, 0xa8db0abb},  // one full block
      {Counting(13), 0, 0xb7d93bdc},  // a full block and one byte
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(HashBytes32(c.data.data(), c.data.size(), c.seed32), c.want32);
    Hasher32 h(c.seed32);
    h.AddString(c.data.data(), c.data.size());
    EXPECT_EQ(h.RawResult(), c.want32);
  }

  EXPECT_EQ(HashBytes64("", 0, 0x123456789ull), 0x123456789ull);
  EXPECT_EQ(HashBytes64("abc", 3, 0), 0x878943f33b5731eaull);
  EXPECT_EQ(HashBytes64(Counting(24).data(), 24, 0), 0x4b3788a9b2ab22eeull);
  EXPECT_EQ(HashBytes64(Counting(25).data(), 25, 0), 0x6653120e82c33097ull);

  Hasher32 empty(0);
  empty.AddString(nullptr, 0);
  EXPECT_EQ(empty.Result(), 0u);
  Hasher64 empty64(7);
  empty64.AddString("ab", 2);
  empty64.AddString(nullptr, 0);  // nothing to add, even with bytes waiting
  EXPECT_EQ(empty64.Result(), HashBytes64("ab", 2, 7));
}

TEST(HasherTest, SplitInvariance) {
  // 1000 + 20 bytes, so the longest length below, 1020, stops exactly at the end of the data.
  const std::string data = Counting(1000) + "some text at the end";
  for (size_t n : {0, 1, 11, 12, 13, 23, 24, 25, 36, 48, 49, 1020}) {
    const uint32_t want32 = HashBytes32(data.data(), n, 99);
    const uint64_t want64 = HashBytes64(data.data(), n, 99);
    // Pieces of 29 take every path of the buffering in one call: in Hasher32 the first leaves 5
    // bytes waiting, the second completes that block with 7, hashes 12 directly and leaves 10.
    for (size_t piece : {1, 5, 29, 1024}) {
      SCOPED_TRACE(std::to_string(n) + " bytes in pieces of " + std::to_string(piece));
      Hasher32 h32(99);
      Hasher64 h64(99);
      // For n = 0 the body never runs, so both results are the seed.
      for (size_t at = 0; at < n; at += piece) {
        const size_t len = std::min(piece, n - at);
        h32.AddString(data.data() + at, len);
        h64.AddString(data.data() + at, len);
      }
      EXPECT_EQ(h32.RawResult(), want32);
      EXPECT_EQ(h64.Result(), want64);
      // A finished hasher repeats its value.
      EXPECT_EQ(h32.RawResult(), want32);
      EXPECT_EQ(h64.Result(), want64);
    }
  }
}

TEST(HasherTest, ResultNeverHasAllBitsSet) {
  // Under this seed (found by a search over all seeds) "x" hashes to all ones.
  constexpr uint32_t kSeed = 1506887851;
  // The rest proves something only while this seed still gives all ones, hence ASSERT.
  ASSERT_EQ(HashBytes32("x", 1, kSeed), 0xffffffffu);
  Hasher32 raw(kSeed);
  raw.AddString("x", 1);
  EXPECT_EQ(raw.RawResult(), 0xffffffffu);
  Hasher32 adjusted(kSeed);
  adjusted.AddString("x", 1);
  EXPECT_EQ(adjusted.Result(), 0xfffffffeu);
  EXPECT_EQ(adjusted.Result(), 0xfffffffeu);
}

TEST(TwoSeedFingerprintTest, Values) {
  // With no bytes each half is its own seed.
  EXPECT_EQ(TwoSeedFingerprint("", 0), 0x00000abc00000defull);
  EXPECT_EQ(TwoSeedFingerprint("abc", 3), 0x01bdcaf41a9dbe85ull);
  const std::string data = Counting(300);
  EXPECT_EQ(TwoSeedFingerprint(data.data(), data.size()),
            (uint64_t{HashBytes32(data.data(), data.size(), 0xabc)} << 32) |
                HashBytes32(data.data(), data.size(), 0xdef));
}

TEST(TwoSeedFingerprintTest, CordEqualsFlat) {
  // A fixed seed gives the same data on every run.
  std::mt19937 rng(3);
  for (size_t n : {0, 1, 12, 13, 100, 5000}) {
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const uint64_t want = TwoSeedFingerprint(data.data(), data.size());
    EXPECT_EQ(TwoSeedFingerprint(absl::Cord(data)), want) << n;
    // Chunks of awkward sizes, so that blocks straddle them.
    std::vector<std::string> pieces;
    for (size_t at = 0; at < n; at += 7) pieces.push_back(data.substr(at, 7));
    const absl::Cord fragmented = absl::MakeFragmentedCord(pieces);
    // Above 7 bytes there are at least two pieces; the check makes sure that the chunked path is
    // tested and not the flat shortcut.
    if (n > 7) {
      ASSERT_FALSE(fragmented.TryFlat().has_value());
    }
    EXPECT_EQ(TwoSeedFingerprint(fragmented), want) << n;
  }
}

TEST(TwoSeedFingerprintTest, ReservedValuesAreAdjusted) {
  using hasher_internal::CombineTwoSeeds;
  EXPECT_EQ(CombineTwoSeeds(0, 0), 0x130f9bef94a0a928ull);
  EXPECT_EQ(CombineTwoSeeds(0, 1), 0x130f9bef94a0a929ull);
  // 2 is the first low half left alone when the high half is 0.
  EXPECT_EQ(CombineTwoSeeds(0, 2), 2u);
  EXPECT_EQ(CombineTwoSeeds(1, 0), uint64_t{1} << 32);
  EXPECT_EQ(CombineTwoSeeds(0xabc, 0xdef), 0x00000abc00000defull);
}

using HasherDeathTest = ::testing::Test;

TEST(HasherDeathTest, AddStringAfterResult) {
  EXPECT_DEATH(
      {
        Hasher32 h(1);
        h.AddString("a", 1);
        h.Result();
        h.AddString("b", 1);
      },
      "Check !done_ failed: Can not call AddString after Result\\.");
  // Taking a result without any input finishes the hasher as well.
  EXPECT_DEATH(
      {
        Hasher64 h(1);
        h.Result();
        h.AddString("b", 1);
      },
      "Check !done_ failed: Can not call AddString after Result\\.");
}

}  // namespace
