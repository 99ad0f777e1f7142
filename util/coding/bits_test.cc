/*
 * Checks the bit counters against hand-computed totals and a plain bit-by-bit loop, and the
 * logarithms against tables of exact floors and ceilings. The portable counter is also called
 * directly, because the public functions choose an implementation by processor and may never reach
 * it. Random inputs come from a generator with a fixed seed, so a failing length can be
 * reproduced.
 */
#include "util/coding/bits.h"

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Reference count that shifts out one bit at a time. With a non-null `b` it counts differing bits,
// and `b` must then be at least as long as `a`.
int PlainCount(const std::vector<uint8_t>& a, const std::vector<uint8_t>* b) {
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    for (int x = b == nullptr ? a[i] : (a[i] ^ (*b)[i]); x != 0; x >>= 1) n += x & 1;
  }
  return n;
}

TEST(BitsTest, CountBitsInBytes) {
  const std::vector<uint8_t> ff01 = {0xff, 0x01};
  EXPECT_EQ(CountBitsInBytes(ff01.data(), 2), 9);
  const std::vector<uint8_t> ff17(17, 0xff);  // two full words and a byte
  EXPECT_EQ(CountBitsInBytes(ff17.data(), 17), 136);
  EXPECT_EQ(CountBitsInBytes(ff17.data(), 0), 0);
  // The count is tested before any read, so a null pointer with a negative count is acceptable.
  EXPECT_EQ(CountBitsInBytes(nullptr, -3), 0);
  // Long runs of all ones: the per-byte sums must not overflow.
  const std::vector<uint8_t> ones(4099, 0xff);
  // 4099 bytes are 512 words and a 3-byte tail. The portable loop takes 16 batches of 31 words,
  // then one of 16; a batch of 32 all-ones words would bring a byte sum to 256 and carry into its
  // neighbour.
  EXPECT_EQ(CountBitsInBytes(ones.data(), 4099), 4099 * 8);
  EXPECT_EQ(bits_internal::CountBitsPortable(ones.data(), nullptr, 4099), 4099 * 8);
}

TEST(BitsTest, AgreesWithAByteLoopOnEveryLength) {
  std::mt19937 rng(17);
  // Lengths up to 600 cover every tail size from 0 to 7 and cross the portable loop's batch
  // boundaries at 248 and 496 bytes.
  for (int n = 0; n <= 600; ++n) {
    std::vector<uint8_t> a(n), b(n);
    for (auto& x : a) x = static_cast<uint8_t>(rng());
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    ASSERT_EQ(CountBitsInBytes(a.data(), n), PlainCount(a, nullptr)) << n;
    ASSERT_EQ(HammingDistance(a.data(), b.data(), n), PlainCount(a, &b)) << n;
    // CountBitsPortable requires a positive count; the public functions handle 0 themselves.
    if (n > 0) {
      ASSERT_EQ(bits_internal::CountBitsPortable(a.data(), nullptr, n), PlainCount(a, nullptr));
      ASSERT_EQ(bits_internal::CountBitsPortable(a.data(), b.data(), n), PlainCount(a, &b));
    }
    // At most 4800 bits can differ here, so this cap never stops the loop and the result is the
    // full distance.
    ASSERT_EQ(CappedHammingDistance(a.data(), b.data(), n, std::numeric_limits<int>::max()),
              PlainCount(a, &b))
        << n;
  }
}

TEST(BitsTest, HammingDistances) {
  const uint8_t zero[2] = {0x00, 0x00};
  const uint8_t ff[2] = {0xff, 0xff};
  const uint8_t same[2] = {0x5a, 0xa5};
  EXPECT_EQ(HammingDistance(same, same, 2), 0);
  EXPECT_EQ(HammingDistance(zero, ff, 1), 8);
  EXPECT_EQ(HammingDistance(zero, ff, 0), 0);

  struct Case {
    int count;
    int cap;
    int want;
  };
  // Each differing byte adds 8, so the running total goes 8, 16. Caps 15 and 16 both give 16: the
  // first is exceeded at the last byte, the second is not exceeded at all.
  const Case kCases[] = {
      {2, 8, 16},  // 8 after the first byte does not exceed 8
      {2, 7, 8},   // stops after the first byte
      {2, 15, 16},
      {2, 16, 16},
      {2, 0, 8},
      {2, -1, 0},
      {0, 5, 0},
      {-1, 5, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CappedHammingDistance(zero, ff, c.count, c.cap), c.want)
        << "count " << c.count << " cap " << c.cap;
  }
}

TEST(BitsTest, Log2) {
  struct Case32 {
    uint32_t v;
    int floor;
    int ceiling;
  };
  const Case32 k32[] = {
      {0, -1, -1}, {1, 0, 0},   {2, 1, 1},   {3, 1, 2},   {4, 2, 2},
      {5, 2, 3},   {1u << 31, 31, 31},       {(1u << 31) + 1, 31, 32},
      {0xffffffffu, 31, 32},
  };
  for (const Case32& c : k32) {
    EXPECT_EQ(Log2Floor32(c.v), c.floor) << c.v;
    EXPECT_EQ(Log2Ceiling32(c.v), c.ceiling) << c.v;
    // The same 32-bit values must give the same answers when widened, including -1 for zero.
    EXPECT_EQ(Log2Floor64(c.v), c.floor) << c.v;
    EXPECT_EQ(Log2Ceiling64(c.v), c.ceiling) << c.v;
    EXPECT_EQ(Log2Ceiling128(c.v, 0), c.ceiling) << c.v;
  }

  struct Case64 {
    uint64_t v;
    int floor;
    int ceiling;
  };
  const Case64 k64[] = {
      {uint64_t{1} << 32, 32, 32},
      {(uint64_t{1} << 32) + 1, 32, 33},
      {uint64_t{1} << 63, 63, 63},
      {std::numeric_limits<uint64_t>::max(), 63, 64},
  };
  for (const Case64& c : k64) {
    EXPECT_EQ(Log2Floor64(c.v), c.floor) << c.v;
    EXPECT_EQ(Log2Ceiling64(c.v), c.ceiling) << c.v;
  }

  struct Case128 {
    uint64_t low, high;
    int floor;
    int ceiling;
  };
  // The rows with both halves non-zero matter most: 2^64 + 2^63 has a power of two in each half
  // but is not one itself, so its ceiling must be 65. A zero low half exercises the borrow into
  // the high half.
  const Case128 k128[] = {
      {0, 0, -1, -1},
      {1, 0, 0, 0},
      {0, 1, 64, 64},  // 2^64
      {1, 1, 64, 65},  // 2^64 + 1
      {uint64_t{1} << 63, 1, 64, 65},
      {std::numeric_limits<uint64_t>::max(), 0, 63, 64},
      {0, uint64_t{1} << 63, 127, 127},
      {1, uint64_t{1} << 63, 127, 128},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(), 127, 128},
  };
  for (const Case128& c : k128) {
    EXPECT_EQ(Log2Floor128(c.low, c.high), c.floor) << c.high << ":" << c.low;
    EXPECT_EQ(Log2Ceiling128(c.low, c.high), c.ceiling) << c.high << ":" << c.low;
  }
}

}  // namespace
