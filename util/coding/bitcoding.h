#ifndef CORVA_UTIL_CODING_BITCODING_H_
#define CORVA_UTIL_CODING_BITCODING_H_

// Bit streams and Elias-gamma codes.
//
// Streams are least significant bit first: stream bit i is bit (i mod 8) of
// byte (i div 8), and a value of n bits is written from its bit 0 up. The
// bits after the last one written in the last byte are zero.
//
// The gamma code of v >= 1 with H = floor(log2 v) is H one-bits, a zero-bit,
// then the H bits of v below its leading 1, least significant first: 2H + 1
// bits (1 -> 0; 2 -> 1 0 0; 3 -> 1 0 1; 4 -> 1 1 0 0 0). 0 has no code.
//
// BitEncoder and BitDecoder are plain objects for one thread at a time.
// The gamma table is built once while the library loads and only read
// afterwards.

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/coding/coder.h"

namespace bitcoding_internal {
constexpr std::array<uint64_t, 65> MakeMasks() {
  std::array<uint64_t, 65> masks{};
  for (int k = 0; k < 64; ++k) masks[k] = (uint64_t{1} << k) - 1;
  masks[64] = ~uint64_t{0};
  return masks;
}
// Entry k: the k low bits set (k = 0..64).
inline constexpr std::array<uint64_t, 65> kMasks = MakeMasks();
}  // namespace bitcoding_internal

class BitEncoder {
 public:
  // Writes into an Encoder that owns and grows its storage.
  BitEncoder() = default;
  // Writes into the caller's `capacity` bytes at `buf`. Running out of room
  // stops the process ("ensure_allowed()") before any byte past the buffer
  // is written.
  BitEncoder(void* buf, size_t capacity) : encoder_(buf, capacity) {}

  BitEncoder(const BitEncoder&) = delete;
  BitEncoder& operator=(const BitEncoder&) = delete;

  // Appends the `n` (0..32) low bits of `value`; higher bits are ignored.
  void PutBits(int n, uint32_t value) {
    const uint64_t v = value & bitcoding_internal::kMasks[n];
    pending_ |= v << count_;
    count_ += n;
    if (count_ >= 64) {
      Store64(pending_);
      count_ -= 64;
      pending_ = count_ == 0 ? 0 : v >> (n - count_);
    }
  }

  // Appends the gamma code of `v` (1 <= v <= 2^32 - 1).
  void PutGamma(uint32_t v);

  // Writes the pending bits, rounded up to whole bytes. The stream is
  // complete only after Flush; writing may go on afterwards, from the next
  // byte boundary.
  void Flush();

  // The bytes stored so far (complete up to the last Flush).
  const Encoder& encoder() const { return encoder_; }
  // Bits written and not yet stored (0..63).
  int pending_bits() const { return count_; }

 private:
  void Store64(uint64_t word);

  Encoder encoder_;
  uint64_t pending_ = 0;  // the oldest pending bit is bit 0
  int32_t count_ = 0;     // valid bits in pending_
};

class BitDecoder {
 public:
  // Reads the `size` bytes at `buf`, which must outlive the decoder.
  BitDecoder(const void* buf, size_t size)
      : pos_(static_cast<const unsigned char*>(buf)), limit_(pos_ + size) {}

  // Reads one gamma code into `*v`. False when the input ends before the
  // code does, or when the code has more than 31 leading ones (its value
  // would not fit in 32 bits); the position is unspecified after a failure.
  bool GetGamma(uint32_t* v);

 private:
  // Loads the next bytes of input (up to 8) into an empty word.
  bool Refill();

  const unsigned char* pos_;
  const unsigned char* limit_;
  uint64_t word_ = 0;  // unread bits, the next one in bit 0
  int bits_ = 0;       // valid bits in word_
};

// The gamma codes of 1..255 as built and checked when the library loaded:
// entry v holds the code bits as they sit at the start of a stream in bits
// 0..23 and the code length in bits 24..31; entry 0 is 0. 256 entries,
// read-only. The table is filled by a static initializer of this library:
// read it only once static initialization is over (PutGamma itself does
// not use it).
const uint32_t* GammaCodeTable();

// The `n` (0..32) low bits of `v` in reverse order: bit i goes to bit
// n - 1 - i. 0 when n is 0.
uint32_t ReverseBits(int n, uint32_t v);

// Writes the `n` (0..32) low bits of `v`, bit 0 first, as '0' and '1'
// characters and a terminating NUL into `buffer` (n + 1 bytes); returns
// `buffer`.
char* BitsToText(char* buffer, uint32_t v, int n);

// Leading zero bits of `v`; 64 for 0.
inline int CountLeadingZeros64(uint64_t v) { return v == 0 ? 64 : __builtin_clzll(v); }

#endif  // CORVA_UTIL_CODING_BITCODING_H_
