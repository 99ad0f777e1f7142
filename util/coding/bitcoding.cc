#include "util/coding/bitcoding.h"

#include <cstring>

#include "base/logging.h"
#include "util/coding/bits.h"

void BitEncoder::Store64(uint64_t word) {
  encoder_.Ensure(8);
  encoder_.put64(word);
}

void BitEncoder::PutGamma(uint32_t v) {
  CHECK_NE(v, 0u);
  const int h = Log2Floor32(v);
  const uint32_t top = uint32_t{1} << h;
  if (h <= 15) {
    // The whole code fits one write of at most 31 bits.
    PutBits(2 * h + 1, (top - 1) | ((v - top) << (h + 1)));
  } else {
    PutBits(h + 1, top - 1);  // h ones and the zero
    PutBits(h, v - top);
  }
}

void BitEncoder::Flush() {
  const int bytes = (count_ + 7) / 8;
  if (bytes == 8) {
    Store64(pending_);
  } else if (bytes > 0) {
    encoder_.Ensure(bytes);
    for (int i = 0; i < bytes; ++i) encoder_.put8(static_cast<uint8_t>(pending_ >> (8 * i)));
  }
  pending_ = 0;
  count_ = 0;
}

bool BitDecoder::Refill() {
  const size_t left = static_cast<size_t>(limit_ - pos_);
  if (left == 0) return false;
  const size_t n = left >= 8 ? 8 : left;
  unsigned char bytes[8] = {};
  std::memcpy(bytes, pos_, n);
  word_ = 0;
  for (size_t i = 0; i < 8; ++i) word_ |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  pos_ += n;
  bits_ = static_cast<int>(8 * n);
  return true;
}

bool BitDecoder::GetGamma(uint32_t* v) {
  using bitcoding_internal::kMasks;
  // The unary part: ones up to the first zero, across as many words as it
  // takes.
  int h = 0;
  for (;;) {
    if (bits_ == 0 && !Refill()) return false;
    const uint64_t zeros = ~word_ & kMasks[bits_];
    if (zeros == 0) {
      h += bits_;
      bits_ = 0;
      word_ = 0;
      if (h > 31) return false;
      continue;
    }
    const int ones = __builtin_ctzll(zeros);
    h += ones;
    if (h > 31) return false;
    const int used = ones + 1;  // the ones and the zero
    word_ = used == 64 ? 0 : word_ >> used;
    bits_ -= used;
    break;
  }
  // The h value bits, least significant first; a refill at most once.
  uint32_t low;
  if (bits_ >= h) {
    low = static_cast<uint32_t>(word_ & kMasks[h]);
    word_ >>= h;
    bits_ -= h;
  } else {
    const int have = bits_;
    const uint64_t first = word_;
    if (!Refill()) return false;
    const int need = h - have;
    if (bits_ < need) return false;
    low = static_cast<uint32_t>(first | ((word_ & kMasks[need]) << have));
    word_ >>= need;
    bits_ -= need;
  }
  *v = (uint32_t{1} << h) | low;
  return true;
}

uint32_t ReverseBits(int n, uint32_t v) {
  if (n == 0) return 0;
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = __builtin_bswap32(v);
  return v >> (32 - n);
}

char* BitsToText(char* buffer, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) buffer[i] = ((v >> i) & 1) != 0 ? '1' : '0';
  buffer[n] = '\0';
  return buffer;
}

namespace {

uint32_t gamma_table[256];

// Builds the gamma codes of 1..255 by the general rule, then writes all of
// them from the table and reads them back; any disagreement means the coder
// is broken, and the process stops.
bool BuildGammaTable() {
  for (uint32_t v = 1; v <= 255; ++v) {
    unsigned char buf[8] = {};
    {
      BitEncoder be(buf, sizeof(buf));
      be.PutGamma(v);
      be.Flush();
    }
    const uint32_t word = buf[0] | (uint32_t{buf[1]} << 8) | (uint32_t{buf[2]} << 16) |
                          (uint32_t{buf[3]} << 24);
    const int length = 2 * Log2Floor32(v) + 1;
    const uint32_t value = word & static_cast<uint32_t>(bitcoding_internal::kMasks[length]);
    CHECK((value & 0xffffff) == value);
    gamma_table[v] = value | (static_cast<uint32_t>(length) << 24);
  }

  unsigned char buf[2048] = {};
  {
    BitEncoder be(buf, sizeof(buf));
    for (int v = 1; v <= 255; ++v) {
      const uint32_t entry = gamma_table[v];
      be.PutBits(static_cast<int>(entry >> 24), entry & 0xffffff);
    }
    be.Flush();
  }
  BitDecoder bd(buf, sizeof(buf));
  for (uint32_t i = 1; i <= 255; ++i) {
    uint32_t v = 0;
    CHECK(bd.GetGamma(&v));
    CHECK_EQ(v, i);
  }
  return true;
}

const bool gamma_table_built = BuildGammaTable();

}  // namespace

const uint32_t* GammaCodeTable() { return gamma_table; }
