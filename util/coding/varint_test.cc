/*
 * Checks the varint coder against fixed byte tables, generated sequences and protobuf's own coder.
 * Values are appended to strings or encoded into a buffer, then read forward, forward under a
 * limit, or backward from the end, and both the value and the returned pointer are compared. A
 * successful parse returns the far edge of the varint and a refused one returns nullptr, so calls
 * can be chained over a sequence. Output variables start with marker values to show that refused
 * input leaves them alone.
 */
#include "util/coding/varint.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "gtest/gtest.h"

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

// "80 01" -> the two bytes.
std::string Bytes(const std::string& hex) {
  // The hex decoder wants digit pairs only, so the spaces that make the tables readable are
  // dropped first.
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact += c;
  }
  return absl::HexStringToBytes(compact);
}

std::string Hex(const std::string& bytes) { return absl::BytesToHexString(bytes); }

// ---- Encoding and lengths ----

struct EncodeCase {
  uint64_t value;
  const char* bytes;
};

// Each value goes through the appending and buffer encoders and the length function. The rows sit
// on both sides of 7-bit group edges: 127 fits one byte, while 128 needs a second. 150 is 22 + 1 *
// 128, hence 0x16 with the continuation bit set (96), then 01.
TEST(VarintTest, EncodesShortestForm) {
  const EncodeCase kCases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "80 01"},
      {150, "96 01"},
      {16383, "ff 7f"},
      {16384, "80 80 01"},
      {(1u << 28) - 1, "ff ff ff 7f"},
      {1u << 28, "80 80 80 80 01"},
      {kMax32, "ff ff ff ff 0f"},
      {uint64_t{1} << 32, "80 80 80 80 10"},
      {uint64_t{1} << 63, "80 80 80 80 80 80 80 80 80 01"},
      {kMax64, "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const EncodeCase& c : kCases) {
    SCOPED_TRACE(c.value);
    const std::string want = Bytes(c.bytes);
    // Starting with one byte already in the string proves that appending keeps earlier content; 78
    // is the hex of 'x'.
    std::string s = "x";
    AppendVarint64(&s, c.value);
    EXPECT_EQ(Hex(s), "78" + Hex(want));
    EXPECT_EQ(VarintLength64(c.value), static_cast<int>(want.size()));
    char buf[kMaxVarint64Bytes];
    EXPECT_EQ(EncodeVarint64(buf, c.value) - buf, static_cast<ptrdiff_t>(want.size()));
    EXPECT_EQ(Hex(std::string(buf, want.size())), Hex(want));
    // Values that fit 32 bits must give the same bytes and length through the 32-bit functions.
    // The buffer is reused, as the 64-bit maximum is more than enough here.
    if (c.value <= kMax32) {
      const auto v32 = static_cast<uint32_t>(c.value);
      std::string s32;
      AppendVarint32(&s32, v32);
      EXPECT_EQ(Hex(s32), Hex(want));
      EXPECT_EQ(VarintLength32(v32), static_cast<int>(want.size()));
      EXPECT_EQ(EncodeVarint32(buf, v32) - buf, static_cast<ptrdiff_t>(want.size()));
    }
  }
}

// Covers the largest and smallest value of every bit length, so a length function that is off by
// one at a group edge fails here.
TEST(VarintTest, LengthsAtEveryGroupBoundary) {
  for (int bits = 1; bits <= 64; ++bits) {
    // Shifting a 64-bit value by 64 is undefined, so the full width takes the constant instead.
    const uint64_t top = bits == 64 ? kMax64 : (uint64_t{1} << bits) - 1;
    const uint64_t bottom = uint64_t{1} << (bits - 1);
    // Seven payload bits go in each byte, rounded up: 7 bits give 13 / 7 = 1, 8 bits give 14 / 7 =
    // 2, and 64 bits give 70 / 7 = 10.
    const int want = (bits + 6) / 7;
    EXPECT_EQ(VarintLength64(top), want) << bits;
    EXPECT_EQ(VarintLength64(bottom), want) << bits;
    if (bits <= 32) {
      EXPECT_EQ(VarintLength32(static_cast<uint32_t>(top)), want) << bits;
      EXPECT_EQ(VarintLength32(static_cast<uint32_t>(bottom)), want) << bits;
    }
  }
  // Zero has no significant bits, so the formula above would give 0, yet it still takes one byte.
  EXPECT_EQ(VarintLength32(0), 1);
  EXPECT_EQ(VarintLength64(0), 1);
}

// ---- Forward parsing ----

struct ParseCase {
  const char* bytes;
  // When false, the parse must return nullptr, and value and length are not looked at.
  bool ok;
  uint64_t value;
  int length;
};

// The unbounded 32-bit parser accepts padded forms but refuses what does not fit. Four bytes carry
// 28 bits, so a fifth may add only bits 28 to 31, which is at most 0f.
TEST(VarintTest, Parse32) {
  const ParseCase kCases[] = {
      {"00", true, 0, 1},
      {"7f", true, 127, 1},
      {"80 00", true, 0, 2},  // not the shortest form, still read
      {"96 01", true, 150, 2},
      {"80 80 80 80 00", true, 0, 5},
      {"ff ff ff ff 0f", true, kMax32, 5},
      {"ff ff ff ff 10", false, 0, 0},  // fifth byte above 15
      {"ff ff ff ff 1f", false, 0, 0},
      {"ff ff ff ff 8f", false, 0, 0},  // a sixth byte would follow
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.bytes);
    // The parser gets no limit, so there must be readable bytes after the case. 7f has its high
    // bit clear and would end a varint that ran on, and reading it by mistake would change the
    // value or the length.
    const std::string in = Bytes(c.bytes) + std::string(8, '\x7f');
    uint32_t v = 0xdeadbeef;
    const char* end = ParseVarint32(in.data(), &v);
    if (c.ok) {
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(end - in.data(), c.length);
      EXPECT_EQ(v, c.value);
    } else {
      EXPECT_EQ(end, nullptr);
      EXPECT_EQ(v, 0xdeadbeef);  // nothing stored
    }
  }
}

// Same scheme for 64 bits: nine bytes carry 63 bits, so the tenth may only be 00 or 01. A fifth
// byte of 1f, refused by the 32-bit parser, is valid here and gives 33 one bits.
TEST(VarintTest, Parse64) {
  const ParseCase kCases[] = {
      {"00", true, 0, 1},
      {"80 00", true, 0, 2},
      {"ff ff ff ff 0f", true, kMax32, 5},
      {"ff ff ff ff 1f", true, 0x1ffffffffull, 5},
      {"80 80 80 80 80 80 80 80 80 01", true, uint64_t{1} << 63, 10},
      {"ff ff ff ff ff ff ff ff ff 01", true, kMax64, 10},
      {"80 80 80 80 80 80 80 80 80 00", true, 0, 10},
      {"ff ff ff ff ff ff ff ff ff 02", false, 0, 0},  // tenth byte above 1
      {"ff ff ff ff ff ff ff ff ff 81", false, 0, 0},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.bytes);
    // Readable padding again, longer because a 64-bit varint may take ten bytes.
    const std::string in = Bytes(c.bytes) + std::string(12, '\x7f');
    uint64_t v = 0xdeadbeef;
    const char* end = ParseVarint64(in.data(), &v);
    if (c.ok) {
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(end - in.data(), c.length);
      EXPECT_EQ(v, c.value);
    } else {
      EXPECT_EQ(end, nullptr);
      EXPECT_EQ(v, 0xdeadbeef);
    }
  }
}

// A bounded parse must fail if the varint is not finished before the limit, and succeed if it ends
// exactly on it. For example, 96 01 reads as 150 with limit 2 and is refused with limit 1.
TEST(VarintTest, BoundedParsesStopAtTheLimit) {
  struct Case {
    const char* bytes;
    int limit;  // bytes before the limit
    bool ok;
    uint64_t value;
  };
  const Case kCases[] = {
      {"80 80", 2, false, 0},  // needs a third byte
      {"80 80", 1, false, 0},
      {"05", 0, false, 0},  // nothing before the limit
      {"96 01", 2, true, 150},
      {"96 01", 1, false, 0},
      {"ff ff ff ff 0f", 5, true, kMax32},
      {"ff ff ff ff ff ff ff ff 7f", 9, true, 0x7fffffffffffffffull},
      {"ff ff ff ff ff ff ff ff ff 01", 10, true, kMax64},
      {"ff ff ff ff ff ff ff ff ff 02", 10, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.bytes) + " limit " + std::to_string(c.limit));
    // The bytes past the limit would complete the varint: they must not be read.
    const std::string in = Bytes(c.bytes) + std::string(20, '\x01');
    // The limit is exclusive: it points at the first byte that may not be read.
    const char* limit = in.data() + c.limit;
    uint64_t v64 = 7;
    const char* end = ParseVarint64WithLimit(in.data(), limit, &v64);
    EXPECT_EQ(end != nullptr, c.ok);
    if (c.ok) {
      EXPECT_EQ(v64, c.value);
      EXPECT_LE(end, limit);
    } else {
      EXPECT_EQ(v64, 7u);
    }
    // The 32-bit parser is tried only on rows where both widths must agree. Longer inputs and
    // larger values are left to the 64-bit check.
    if (c.value <= kMax32 && c.limit <= 5) {
      uint32_t v32 = 7;
      EXPECT_EQ(ParseVarint32WithLimit(in.data(), limit, &v32) != nullptr, c.ok);
      EXPECT_EQ(v32, c.ok ? c.value : 7u);
    }
  }
  // A start past the limit reads nothing.
  const std::string in = Bytes("05 06");
  // The start is one byte after the limit, on 06, which would be a complete varint by itself. Only
  // the comparison of start and limit can make this fail.
  uint64_t v = 0;
  EXPECT_EQ(ParseVarint64WithLimit(in.data() + 1, in.data(), &v), nullptr);
}

// ---- Backward parsing ----

TEST(VarintTest, SkipBackward) {
  // Holds 5 in one byte, then 150 in two. Going backward, the pointer passed in is the end of a
  // varint, and the result is its start, which is also the end of the one before.
  const std::string in = Bytes("05 96 01");
  const char* base = in.data();
  // The walk takes 01 as the last byte, then 96 because its high bit is set, and stops at 05,
  // whose clear high bit ends the previous varint.
  EXPECT_EQ(SkipVarint32Backward(base + 3, base), base + 1);
  EXPECT_EQ(SkipVarint32Backward(base + 1, base), base);
  EXPECT_EQ(SkipVarint32Backward(base + 2, base), nullptr);  // 96 has bit 7 set
  // An empty range holds no last byte, so there is nothing to skip.
  EXPECT_EQ(SkipVarint32Backward(base, base), nullptr);
  EXPECT_EQ(SkipVarint64Backward(base + 3, base), base + 1);
  // `base` in the middle: the walk stops there even after a continuation byte.
  EXPECT_EQ(SkipVarint32Backward(base + 3, base + 2), base + 2);

  uint32_t v32 = 0;
  // Parsing backward returns the same start as skipping and also rebuilds the value: 22 + 1 * 128
  // = 150.
  EXPECT_EQ(ParseVarint32Backward(base + 3, base, &v32), base + 1);
  EXPECT_EQ(v32, 150u);
  uint64_t v64 = 0;
  EXPECT_EQ(ParseVarint64Backward(base + 1, base, &v64), base);
  EXPECT_EQ(v64, 5u);
}

// A backward parse must find the front of the varint and still apply the forward range rules. The
// rows separate input that is too large in its last byte from input that has too many bytes.
TEST(VarintTest, SkipBackwardRespectsTheWidth) {
  struct Case {
    const char* bytes;  // a zero byte in front ends the previous varint
    bool ok32;
    bool ok64;
  };
  const Case kCases[] = {
      {"00 ff ff ff ff 0f", true, true},
      {"00 ff ff ff ff 1f", false, true},  // skips, but too big for 32 bits
      {"00 ff ff ff ff ff 0f", false, true},
      {"00 80 80 80 80 80 80 01", false, true},  // six continuation bytes
      {"00 ff ff ff ff ff ff ff ff ff 01", false, true},
      {"00 ff ff ff ff ff ff ff ff ff 02", false, false},
      {"00 ff ff ff ff ff ff ff ff ff ff 01", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    const std::string in = Bytes(c.bytes);
    const char* base = in.data();
    const char* end = base + in.size();
    // Refused parses must leave these markers in place, which is checked below for each width
    // separately.
    uint32_t v32 = 9;
    uint64_t v64 = 9;
    const char* start32 = ParseVarint32Backward(end, base, &v32);
    const char* start64 = ParseVarint64Backward(end, base, &v64);
    EXPECT_EQ(start32 != nullptr, c.ok32);
    EXPECT_EQ(start64 != nullptr, c.ok64);
    // Success means stopping just after the leading zero byte, so the expected start is one past
    // the base.
    EXPECT_EQ(start32, c.ok32 ? base + 1 : nullptr);
    EXPECT_EQ(start64, c.ok64 ? base + 1 : nullptr);
    if (!c.ok32) {
      EXPECT_EQ(v32, 9u);
    }
    if (!c.ok64) {
      EXPECT_EQ(v64, 9u);
    }
  }
  // Six continuation bytes and a last one: too long for 32 bits even
  // without a byte in front.
  const std::string run = Bytes("80 80 80 80 80 80 01");
  EXPECT_EQ(SkipVarint32Backward(run.data() + run.size(), run.data()), nullptr);
  // Seven bytes are within the 64-bit maximum, and reaching the base counts as the start of the
  // varint.
  EXPECT_EQ(SkipVarint64Backward(run.data() + run.size(), run.data()), run.data());
}

// Writes a sequence forward and reads it back from its end, with no stored offsets: the start
// found for one varint serves as the end of the next to be read.
TEST(VarintTest, BackwardWalkOverASequence) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> values;
  std::string s;
  for (int i = 0; i < 500; ++i) {
    // The random shift of 0 to 63 varies the magnitude, so short and long encodings are mixed.
    const uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    AppendVarint64(&s, v);
  }
  const char* end = s.data() + s.size();
  // The decrement happens inside the test, so the unsigned index visits the last element down to 0
  // without wrapping.
  for (size_t i = values.size(); i-- > 0;) {
    uint64_t v;
    end = ParseVarint64Backward(end, s.data(), &v);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(v, values[i]);
  }
  // Landing exactly on the first byte shows that no byte was left over.
  EXPECT_EQ(end, s.data());
}

// ---- Pairs ----

TEST(VarintTest, PairPacking) {
  struct Case {
    uint32_t a, b;
    const char* bytes;
  };
  const Case kCases[] = {
      {0, 0, "00"},
      {1, 1, "11"},
      {7, 7, "77"},
      {0x10, 0, "80 02"},
      {0, 0x10, "80 20"},
      {0xf, 0x8, "8f 01"},  // 0x8f: b's nibble sets bit 7, so two bytes
      {kMax32, kMax32, "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    std::string s;
    AppendVarintPair32(&s, c.a, c.b);
    EXPECT_EQ(Hex(s), Hex(Bytes(c.bytes)));
    uint32_t a = 0, b = 0;
    // The unbounded decoder needs readable bytes after the pair; the exact end is then compared to
    // show that none of the padding was consumed.
    const std::string padded = s + std::string(10, '\0');
    EXPECT_EQ(DecodeVarintPair32(padded.data(), &a, &b), padded.data() + s.size());
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(DecodeVarintPair32WithLimit(s.data(), s.data() + s.size(), &a, &b),
              s.data() + s.size());
    // One byte less than the encoding must be refused, even when that leaves an empty range.
    EXPECT_EQ(DecodeVarintPair32WithLimit(s.data(), s.data() + s.size() - 1, &a, &b), nullptr);
    // The 64-bit form writes the same bytes when the high halves are zero.
    std::string s64;
    AppendVarintPair64(&s64, c.a, c.b);
    EXPECT_EQ(s64, s);
  }
}

TEST(VarintTest, WidePairs) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t a = rng() >> (rng() % 64);
    const uint64_t b = rng() >> (rng() % 64);
    std::string s;
    AppendVarintPair64(&s, a, b);
    // Bit 32 of either number lands at packed bit 64 or higher, so at least 65 bits are written:
    // (65 + 6) / 7 = 10 bytes.
    if ((a >> 32) != 0 || (b >> 32) != 0) {
      EXPECT_GE(s.size(), 10u);
    }
    // 128 packed bits need (128 + 6) / 7 = 19 bytes at most.
    ASSERT_LE(s.size(), 19u);
    uint64_t ra = 0, rb = 0;
    const std::string padded = s + std::string(19, '\0');
    ASSERT_EQ(DecodeVarintPair64(padded.data(), &ra, &rb), padded.data() + s.size());
    EXPECT_EQ(ra, a);
    EXPECT_EQ(rb, b);
    ASSERT_EQ(DecodeVarintPair64WithLimit(s.data(), s.data() + s.size(), &ra, &rb),
              s.data() + s.size());
    EXPECT_EQ(ra, a);
    EXPECT_EQ(rb, b);
    EXPECT_EQ(DecodeVarintPair64WithLimit(s.data(), s.data() + s.size() - 1, &ra, &rb),
              nullptr);
  }
  // Both values all ones: 128 bits, 19 bytes, the last holding bits 126-127.
  std::string s;
  AppendVarintPair64(&s, kMax64, kMax64);
  EXPECT_EQ(Hex(s), std::string(36, 'f') + "03");
  // A high bit only in b: bit 127 of the packed value.
  s.clear();
  // Bit 63 of b is the top of its sixteenth nibble, at 15 * 8 + 4 + 3 = 127. Eighteen bytes cover
  // bits 0 to 125, so it appears as the second bit of the nineteenth, 02.
  AppendVarintPair64(&s, 0, uint64_t{1} << 63);
  EXPECT_EQ(Hex(s), "808080808080808080808080808080808080" "02");
  uint64_t a = 5, b = 5;
  // A nineteenth byte above 3 is refused, and nothing is stored.
  const std::string bad = Bytes("ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff 04");
  EXPECT_EQ(DecodeVarintPair64(bad.data(), &a, &b), nullptr);
  EXPECT_EQ(DecodeVarintPair64WithLimit(bad.data(), bad.data() + bad.size(), &a, &b), nullptr);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 5u);
  // A tenth byte above 1 for a 32-bit pair likewise.
  uint32_t a32 = 5, b32 = 5;
  const std::string bad32 = Bytes("ff ff ff ff ff ff ff ff ff 02");
  EXPECT_EQ(DecodeVarintPair32(bad32.data(), &a32, &b32), nullptr);
  EXPECT_EQ(a32, 5u);
}

// ---- Agreement with protobuf's coder ----

// A million values whose bit lengths are spread evenly over the width, so
// that every encoded length is well represented.
template <typename T>
std::vector<T> SpreadValues(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  constexpr int kBits = 8 * sizeof(T);
  std::vector<T> values(count);
  for (T& v : values) {
    // The range includes both 0 and the full width, hence the + 1.
    const int bits = static_cast<int>(rng() % (kBits + 1));
    // Keeps the top `bits` bits of a 64-bit draw, so 8 gives a value below 256. Zero is handled
    // apart because a shift by 64 is undefined.
    v = bits == 0 ? 0 : static_cast<T>(rng() >> (64 - bits));
  }
  return values;
}

TEST(VarintTest, AgreesWithProtobufOnAMillionValues32) {
  const std::vector<uint32_t> values = SpreadValues<uint32_t>(1000000, 1);
  std::string ours;
  std::string theirs;
  {
    // The inner scope matters: the coded stream may hold buffered output and settles the string's
    // final size when destroyed. `theirs` is complete only after the closing brace, and `out` goes
    // before the stream it writes to.
    google::protobuf::io::StringOutputStream stream(&theirs);
    google::protobuf::io::CodedOutputStream out(&stream);
    for (uint32_t v : values) {
      out.WriteVarint32(v);
      AppendVarint32(&ours, v);
      ASSERT_EQ(static_cast<size_t>(VarintLength32(v)),
                google::protobuf::io::CodedOutputStream::VarintSize32(v));
    }
  }
  ASSERT_EQ(ours, theirs);

  // Protobuf reads what we wrote, and we read what protobuf wrote (the same
  // bytes), both ways agreeing on every value and every end.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(ours.data()),
                                            static_cast<int>(ours.size()));
  const char* p = theirs.data();
  const char* limit = theirs.data() + theirs.size();
  for (uint32_t want : values) {
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(in.ReadVarint32(&a));
    // The returned end becomes the next start, so one wrong length would throw off all later
    // reads. The asserts stop at the first mismatch.
    p = ParseVarint32WithLimit(p, limit, &b);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(a, want);
    ASSERT_EQ(b, want);
    // Both readers must have consumed the same number of bytes after each value, not just agree on
    // the value.
    ASSERT_EQ(p - theirs.data(), in.CurrentPosition());
  }
  EXPECT_EQ(p, limit);
}

// The same comparison at full width, where encodings run up to ten bytes. A million of them stay
// under ten million bytes, well within the int size that protobuf's reader takes.
TEST(VarintTest, AgreesWithProtobufOnAMillionValues64) {
  const std::vector<uint64_t> values = SpreadValues<uint64_t>(1000000, 2);
  std::string ours;
  std::string theirs;
  {
    google::protobuf::io::StringOutputStream stream(&theirs);
    google::protobuf::io::CodedOutputStream out(&stream);
    for (uint64_t v : values) {
      out.WriteVarint64(v);
      AppendVarint64(&ours, v);
      // Lengths are compared value by value, so a wrong one is caught before the whole strings are
      // compared.
      ASSERT_EQ(static_cast<size_t>(VarintLength64(v)),
                google::protobuf::io::CodedOutputStream::VarintSize64(v));
    }
  }
  ASSERT_EQ(ours, theirs);

  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(ours.data()),
                                            static_cast<int>(ours.size()));
  const char* p = theirs.data();
  const char* limit = theirs.data() + theirs.size();
  for (uint64_t want : values) {
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(in.ReadVarint64(&a));
    p = ParseVarint64WithLimit(p, limit, &b);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(a, want);
    ASSERT_EQ(b, want);
    ASSERT_EQ(p - theirs.data(), in.CurrentPosition());
  }
  EXPECT_EQ(p, limit);
}

}  // namespace
