#include "util/coding/bitcoding.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"

namespace {

std::string Stored(const BitEncoder& be) {
  return std::string(reinterpret_cast<const char*>(be.encoder().base()), be.encoder().length());
}

std::string GammaBytes(std::initializer_list<uint32_t> values) {
  BitEncoder be;
  for (uint32_t v : values) be.PutGamma(v);
  be.Flush();
  return absl::BytesToHexString(Stored(be));
}

TEST(BitEncoderTest, GammaCodes) {
  EXPECT_EQ(GammaBytes({1}), "00");
  EXPECT_EQ(GammaBytes({2}), "01");
  EXPECT_EQ(GammaBytes({3}), "05");
  EXPECT_EQ(GammaBytes({4}), "03");    // 1 1 0 0 0
  EXPECT_EQ(GammaBytes({6}), "13");    // 1 1 0 0 1
  EXPECT_EQ(GammaBytes({255}), "7f7f");
  EXPECT_EQ(GammaBytes({1, 1, 1}), "00");
  EXPECT_EQ(GammaBytes({2, 3}), "29");  // 100 101: bits 1 0 0 1 0 1
  // 2^31: 31 ones, a zero, 31 zeros, then 2^32 - 1: 31 ones, a zero, 31 ones.
  EXPECT_EQ(GammaBytes({0x80000000u}), "ffffff7f00000000");
  EXPECT_EQ(GammaBytes({0xffffffffu, 1}), "ffffff7fffffff7f");  // exactly 64 bits
}

TEST(BitEncoderTest, PutBitsPacksLeastSignificantFirst) {
  BitEncoder be;
  be.PutBits(3, 0b101);
  be.PutBits(0, 0xffffffff);  // nothing
  be.PutBits(5, 0xffffffe0);  // only the 5 low bits (0) count
  be.PutBits(32, 0xdeadbeef);
  EXPECT_EQ(be.pending_bits(), 40);
  be.PutBits(30, 0x3fffffff);  // crosses the 64-bit word: 6 bits left over
  EXPECT_EQ(be.pending_bits(), 6);
  EXPECT_EQ(be.encoder().length(), 8u);
  be.Flush();
  EXPECT_EQ(be.pending_bits(), 0);
  EXPECT_EQ(absl::BytesToHexString(Stored(be)), "05efbeaddeffffff3f");
}

TEST(BitEncoderTest, FlushOfAFullWord) {
  BitEncoder be;
  be.PutBits(32, 0x04030201);
  be.PutBits(31, 0x08070605);
  be.Flush();  // 63 bits round up to eight bytes
  EXPECT_EQ(absl::BytesToHexString(Stored(be)), "0102030405060708");
}

TEST(BitEncoderTest, CallersBufferOfTheExactSize) {
  unsigned char buf[16];
  {
    BitEncoder be(buf, sizeof(buf));
    for (int i = 0; i < 4; ++i) be.PutBits(32, 0x01010101u * (i + 1));
    be.Flush();  // nothing pending: no room needed
    EXPECT_EQ(be.encoder().length(), 16u);
  }
  EXPECT_EQ(buf[15], 4);
}

TEST(GammaTableTest, Entries) {
  const uint32_t* table = GammaCodeTable();
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[1], (1u << 24) | 0);
  EXPECT_EQ(table[2], (3u << 24) | 1);
  EXPECT_EQ(table[3], (3u << 24) | 5);
  EXPECT_EQ(table[4], (5u << 24) | 3);
  EXPECT_EQ(table[255], (15u << 24) | 0x7F7F);
  // Every entry writes the same bits as the general rule.
  for (uint32_t v = 1; v <= 255; ++v) {
    BitEncoder from_table;
    from_table.PutBits(static_cast<int>(table[v] >> 24), table[v] & 0xffffff);
    from_table.Flush();
    BitEncoder by_rule;
    by_rule.PutGamma(v);
    by_rule.Flush();
    ASSERT_EQ(Stored(from_table), Stored(by_rule)) << v;
  }
}

TEST(BitDecoderTest, RoundTripStraddlingWords) {
  // The codes of 1..255 in a row cross the 64-bit words at many offsets;
  // then large values whose codes straddle words too.
  std::vector<uint32_t> values;
  for (uint32_t v = 1; v <= 255; ++v) values.push_back(v);
  std::mt19937 rng(23);
  for (int i = 0; i < 2000; ++i) {
    const uint32_t v = static_cast<uint32_t>(rng()) >> (rng() % 32);
    values.push_back(v == 0 ? 1 : v);
  }
  values.push_back(0x80000000u);
  values.push_back(0xffffffffu);
  BitEncoder be;
  for (uint32_t v : values) be.PutGamma(v);
  be.Flush();
  const std::string bytes = Stored(be);
  BitDecoder bd(bytes.data(), bytes.size());
  for (uint32_t want : values) {
    uint32_t v = 0;
    ASSERT_TRUE(bd.GetGamma(&v));
    ASSERT_EQ(v, want);
  }
}

TEST(BitDecoderTest, LeftoverBitsAcrossARefill) {
  // Fifty codes of 1, then the code of 0x1234 (12 ones, a zero, 12 value
  // bits): the first word ends after its first value bit, and the other 11
  // come from a refill of the last two bytes.
  BitEncoder be;
  be.PutBits(25, 0);
  be.PutBits(25, 0);
  be.PutGamma(0x1234);
  be.Flush();
  const std::string bytes = Stored(be);
  ASSERT_EQ(bytes.size(), 10u);  // 75 bits
  BitDecoder bd(bytes.data(), bytes.size());
  for (int i = 0; i < 50; ++i) {
    uint32_t v = 0;
    ASSERT_TRUE(bd.GetGamma(&v));
    ASSERT_EQ(v, 1u);
  }
  uint32_t v = 0;
  ASSERT_TRUE(bd.GetGamma(&v));
  EXPECT_EQ(v, 0x1234u);
}

TEST(BitDecoderTest, Refusals) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // 32 ones and a zero: the value would need 33 bits.
  BitEncoder too_long;
  too_long.PutBits(32, 0xffffffffu);
  too_long.PutBits(1, 0);
  too_long.PutBits(32, 0);
  too_long.Flush();
  // The code of 2^20 cut off inside its value bits.
  BitEncoder cut;
  cut.PutGamma(1u << 20);
  cut.Flush();
  const Case kCases[] = {
      {"empty", ""},
      {"all ones", std::string(2048, '\xff')},
      {"one byte of ones", "\xff"},
      {"32 ones", Stored(too_long)},
      {"value cut off", Stored(cut).substr(0, 4)},
  };
  for (const Case& c : kCases) {
    BitDecoder bd(c.bytes.data(), c.bytes.size());
    uint32_t v = 77;
    EXPECT_FALSE(bd.GetGamma(&v)) << c.name;
    EXPECT_EQ(v, 77u) << c.name;
  }
  // 31 ones still decode.
  BitEncoder max;
  max.PutGamma(0xffffffffu);
  max.Flush();
  const std::string bytes = Stored(max);
  BitDecoder bd(bytes.data(), bytes.size());
  uint32_t v = 0;
  EXPECT_TRUE(bd.GetGamma(&v));
  EXPECT_EQ(v, 0xffffffffu);
}

TEST(BitHelpersTest, ReverseBitsTextAndLeadingZeros) {
  EXPECT_EQ(ReverseBits(3, 0b110), 0b011u);
  EXPECT_EQ(ReverseBits(0, 0xffffffff), 0u);
  EXPECT_EQ(ReverseBits(32, 1), 0x80000000u);
  EXPECT_EQ(ReverseBits(1, 1), 1u);
  EXPECT_EQ(ReverseBits(8, 0x01), 0x80u);
  EXPECT_EQ(ReverseBits(4, 0xf1), 0x8u);  // bits above n are dropped

  char buf[33];
  EXPECT_STREQ(BitsToText(buf, 5, 4), "1010");
  EXPECT_STREQ(BitsToText(buf, 5, 0), "");
  EXPECT_STREQ(BitsToText(buf, 0x80000001u, 32), "10000000000000000000000000000001");

  EXPECT_EQ(CountLeadingZeros64(0), 64);
  EXPECT_EQ(CountLeadingZeros64(1), 63);
  EXPECT_EQ(CountLeadingZeros64(uint64_t{1} << 63), 0);
}

using BitEncoderDeathTest = ::testing::Test;

TEST(BitEncoderDeathTest, RunningOutOfACallersBuffer) {
  // The ninth byte would go past the buffer: refused before it is written.
  EXPECT_DEATH(
      {
        unsigned char buf[8];
        BitEncoder be(buf, sizeof(buf));
        be.PutBits(32, 0);
        be.PutBits(32, 0);
        be.PutBits(1, 1);
        be.Flush();
      },
      "Check failed: ensure_allowed\\(\\)");
  EXPECT_DEATH(
      {
        unsigned char buf[4];
        BitEncoder be(buf, sizeof(buf));
        be.PutBits(32, 0);
        be.PutBits(32, 0);
      },
      "Check failed: ensure_allowed\\(\\)");
  EXPECT_DEATH(
      {
        BitEncoder be;
        be.PutGamma(0);
      },
      "Check failed: v != 0u");
}

}  // namespace
