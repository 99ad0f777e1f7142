/*
 * Exercises the encoder and decoder together and apart: exact byte layout, a round trip, buffer
 * growth, truncation and moves. Tests over a local array use an encoder that cannot grow, while
 * default-constructed encoders must call Ensure() before writing. The death tests run misuse in a
 * child process and match the text of the failed check, so rewording a CHECK in the encoder breaks
 * them.
 */
#include "util/coding/coder.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace {

// Passes the length explicitly, so zero bytes in the output do not cut the string short.
std::string Written(const Encoder& e) {
  return std::string(reinterpret_cast<const char*>(e.base()), e.length());
}

TEST(EncoderTest, FixedWidthValuesLeastSignificantByteFirst) {
  unsigned char buf[32];
  Encoder e(buf, sizeof(buf));
  EXPECT_FALSE(e.ensure_allowed());
  e.put8(0xab);
  e.put16(0x0102);
  e.put32(0x7af663fb);
  e.put64(0x0807060504030201ull);
  // 300 is 2 * 128 + 44, giving 0xac (44 with the continuation bit) and then 0x02.
  e.put_varint32(300);
  // Bit 63 lies beyond nine groups of 7 bits, so this takes ten bytes, the longest 64-bit varint.
  e.put_varint64(uint64_t{1} << 63);
  e.putn("xy", 2);
  EXPECT_EQ(e.length(), 1u + 2 + 4 + 8 + 2 + 10 + 2);
  EXPECT_EQ(e.avail(), sizeof(buf) - e.length());
  EXPECT_EQ(Written(e), std::string("\xab\x02\x01\xfb\x63\xf6\x7a\x01\x02\x03\x04\x05\x06\x07\x08"
                                    "\xac\x02"
                                    "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"
                                    "xy",
                                    29));

  Decoder d(buf, e.length());
  EXPECT_EQ(d.avail(), e.length());
  EXPECT_EQ(d.get8(), 0xab);
  EXPECT_EQ(d.get16(), 0x0102);
  EXPECT_EQ(d.get32(), 0x7af663fbu);
  EXPECT_EQ(d.get64(), 0x0807060504030201ull);
  uint32_t v32 = 0;
  ASSERT_TRUE(d.get_varint32(&v32));
  EXPECT_EQ(v32, 300u);
  uint64_t v64 = 0;
  ASSERT_TRUE(d.get_varint64(&v64));
  EXPECT_EQ(v64, uint64_t{1} << 63);
  char xy[2];
  d.getn(xy, 2);
  EXPECT_EQ(std::string(xy, 2), "xy");
  EXPECT_EQ(d.avail(), 0u);
  EXPECT_FALSE(d.get_varint32(&v32));  // nothing left: refused, not read
}

TEST(DecoderTest, BoundedVarintLeavesThePositionOnFailure) {
  // The first two bytes decode to 22 + 1 * 128 = 150. The last two both have the continuation bit
  // set, so no varint ends within the range.
  const unsigned char bytes[] = {0x96, 0x01, 0x80, 0x80};
  Decoder d(bytes, sizeof(bytes));
  uint64_t v = 0;
  ASSERT_TRUE(d.get_varint64(&v));
  EXPECT_EQ(v, 150u);
  EXPECT_FALSE(d.get_varint64(&v));  // runs into the end
  EXPECT_EQ(v, 150u);
  EXPECT_EQ(d.avail(), 2u);
  d.skip(2);
  EXPECT_EQ(d.avail(), 0u);
}

TEST(EncoderTest, GrowthRule) {
  Encoder e;
  EXPECT_TRUE(e.ensure_allowed());
  EXPECT_EQ(e.length(), 0u);
  EXPECT_EQ(e.avail(), 0u);
  e.Ensure(5);
  EXPECT_EQ(e.avail(), 5u);  // exactly what was asked for
  for (int i = 0; i < 5; ++i) e.put8(static_cast<uint8_t>('a' + i));
  // The five writes used up all the room, so even one more byte forces growth.
  e.Ensure(1);
  EXPECT_EQ(e.length(), 5u);
  EXPECT_EQ(e.avail(), 5u);  // doubled to 10
  EXPECT_EQ(Written(e), "abcde");
  e.Ensure(5);  // fits: no growth
  EXPECT_EQ(e.avail(), 5u);
  e.Ensure(20);  // max(5 + 20, 10)
  EXPECT_EQ(e.avail(), 20u);
  EXPECT_EQ(Written(e), "abcde");
  EXPECT_TRUE(e.ensure_allowed());
}

TEST(EncoderTest, ManySmallWritesKeepEverything) {
  Encoder e;
  std::string want;
  for (int i = 0; i < 10000; ++i) {
    // Reserves the longest 32-bit varint before each write, as put_varint32 does not check room.
    // The values here need at most three bytes, and the repeated growth must preserve everything
    // already written.
    e.Ensure(kMaxVarint32Bytes);
    e.put_varint32(static_cast<uint32_t>(i * 37));
    AppendVarint32(&want, static_cast<uint32_t>(i * 37));
  }
  EXPECT_EQ(Written(e), want);
}

TEST(EncoderTest, Truncate) {
  unsigned char buf[8];
  Encoder e(buf, sizeof(buf));
  e.put32(0x04030201);
  e.Truncate(4);  // its own length: nothing changes
  EXPECT_EQ(e.length(), 4u);
  e.Truncate(1);
  EXPECT_EQ(e.length(), 1u);
  EXPECT_EQ(e.avail(), 7u);
}

TEST(EncoderTest, MovesTakeTheStorage) {
  Encoder a;
  a.Ensure(4);
  // Least significant byte first, this value is stored as the letters "abcd".
  a.put32(0x64636261);
  Encoder b(std::move(a));
  EXPECT_EQ(Written(b), "abcd");
  EXPECT_EQ(a.length(), 0u);
  EXPECT_EQ(a.base(), nullptr);

  Encoder c;
  c.Ensure(100);  // owned storage, freed by the move assignment below
  c = std::move(b);
  EXPECT_EQ(Written(c), "abcd");
  EXPECT_EQ(b.base(), nullptr);
  // The self-move must return early; otherwise the encoder would free its own storage and then
  // null its pointers.
  Encoder& self = c;
  c = std::move(self);
  EXPECT_EQ(Written(c), "abcd");

  unsigned char buf[4];
  Encoder fixed(buf, sizeof(buf));
  fixed.put8(1);
  // Frees the storage `c` owned and takes over a null owned_buffer_ with a non-null base_, which
  // is why `c` can no longer grow.
  c = std::move(fixed);  // a fixed buffer moves as a fixed buffer
  EXPECT_FALSE(c.ensure_allowed());
  EXPECT_EQ(c.avail(), 3u);
}

using EncoderDeathTest = ::testing::Test;

// A request equal to the room left returns before the ownership check; only the ninth byte reaches
// it.
TEST(EncoderDeathTest, GrowingACallersBuffer) {
  unsigned char buf[8];
  EXPECT_DEATH(
      {
        Encoder e(buf, sizeof(buf));
        e.Ensure(8);  // fits
        e.Ensure(9);
      },
      "Check failed: ensure_allowed\\(\\)");
}

TEST(EncoderDeathTest, TruncateBeyondTheLength) {
  EXPECT_DEATH(
      {
        Encoder e;
        e.Ensure(4);
        e.put16(1);
        e.Truncate(3);
      },
      "Check failed: length\\(\\) >= N \\(2 vs\\. 3\\)");
}

// The array really has 8 bytes, so the four-byte write stays inside it while ending two bytes past
// the capacity of 2 given to the encoder. The destructor then sees the position beyond the limit.
TEST(EncoderDeathTest, WritePastTheEndIsCaughtAtDestruction) {
  unsigned char buf[8];
  EXPECT_DEATH(
      {
        Encoder e(buf, 2);
        e.put32(0);
      },
      "Check failed: buf_ <= limit_");
}

}  // namespace
