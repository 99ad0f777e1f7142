/*
 * Hashes bytes block by block over three state words a, b and c. Each block is folded into a fresh
 * a, starting from c, and the three are then mixed, so only b and c carry anything into the next
 * block; c begins as the seed and ends as the result. The one-shot functions and the incremental
 * hashers must cut the input at the same places, with a short block only at the end, or their
 * values would differ.
 */
#include "util/hash/hasher.h"

#include <algorithm>
#include <cstring>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/string_view.h"

namespace {

// The 16 smallest primes above 2^16 and above 2^32.
constexpr uint32_t kPrimes32[16] = {65537, 65539, 65543, 65551, 65557, 65563, 65579, 65581,
                                    65587, 65599, 65609, 65617, 65629, 65633, 65647, 65651};
constexpr uint64_t kPrimes64[16] = {
    0x10000000full, 0x10000003dull, 0x10000004bull, 0x100000051ull,
    0x10000005bull, 0x10000005dull, 0x1000000a3ull, 0x1000000b5ull,
    0x1000000c9ull, 0x1000000d9ull, 0x1000000f3ull, 0x1000000f7ull,
    0x1000000fdull, 0x100000109ull, 0x10000010bull, 0x100000111ull};

// Folds `n` bytes, taken as little-endian 16-bit values (a last odd byte
// alone), into `h`.
inline uint32_t Fold32(const unsigned char* p, size_t n, uint32_t h) {
  // The data multiplier starts 8 entries ahead of the state multiplier and both step together
  // modulo 16, so the six values of a 12-byte block use primes 8 to 13 for the data and 0 to 5 for
  // the state.
  size_t i = 8;
  size_t j = 0;
  for (; n >= 2; p += 2, n -= 2) {
    const uint32_t v = p[0] | (static_cast<uint32_t>(p[1]) << 8);
    h = (h * kPrimes32[j]) ^ (v * kPrimes32[i]);
    i = (i + 1) & 15;
    j = (j + 1) & 15;
  }
  if (n == 1) h = (h * kPrimes32[j]) ^ (p[0] * kPrimes32[i]);
  return h;
}

// Folds `n` bytes, taken as little-endian 32-bit values (a last group of 1
// to 3 bytes zero-extended), into `h`.
inline uint64_t Fold64(const unsigned char* p, size_t n, uint64_t h) {
  size_t i = 8;
  size_t j = 0;
  for (; n >= 4; p += 4, n -= 4) {
    // Without the casts p[3] << 24 would be an int, and a byte of 0x80 or more would sign-extend
    // into the upper half of v.
    const uint64_t v = p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
        (static_cast<uint32_t>(p[3]) << 24);
    h = (h * kPrimes64[j]) ^ (v * kPrimes64[i]);
    i = (i + 1) & 15;
    j = (j + 1) & 15;
  }
  if (n > 0) {
    uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) v |= static_cast<uint64_t>(p[k]) << (8 * k);
    h = (h * kPrimes64[j]) ^ (v * kPrimes64[i]);
  }
  return h;
}

// Each step changes one word using only the other two and can be undone, so different states never
// mix to the same state.
inline void Mix32(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

inline void Mix64(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= (c >> 43);
  b -= c; b -= a; b ^= (a << 9);
  c -= a; c -= b; c ^= (b >> 8);
  a -= b; a -= c; a ^= (c >> 38);
  b -= c; b -= a; b ^= (a << 23);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 35);
  b -= c; b -= a; b ^= (a << 49);
  c -= a; c -= b; c ^= (b >> 11);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 18);
  c -= a; c -= b; c ^= (b >> 22);
}

// The incremental hashers' input: hands every complete block of kBlock
// bytes to block(p, kBlock), first the one completed from what waits in
// buffer[0, *buffered), then those straight from `data`, and keeps the
// rest (fewer than kBlock bytes) waiting in the buffer.
template <size_t kBlock, typename BlockFn>
inline void AddToBlocks(const char* data, size_t n, unsigned char* buffer, uint32_t* buffered,
                        const BlockFn& block) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  if (*buffered > 0) {
    // With a 12-byte block, 5 bytes waiting and 10 arriving, 7 complete the block and the other 3
    // end up waiting.
    const size_t take = std::min(n, kBlock - *buffered);
    std::memcpy(buffer + *buffered, p, take);
    *buffered += static_cast<uint32_t>(take);
    p += take;
    n -= take;
    if (*buffered < kBlock) return;
    block(buffer, kBlock);
    *buffered = 0;
  }
  for (; n >= kBlock; p += kBlock, n -= kBlock) block(p, kBlock);
  if (n > 0) {
    std::memcpy(buffer, p, n);
    *buffered = static_cast<uint32_t>(n);
  }
}

// These values must equal the member initializers and kBlockSize of Hasher32 and Hasher64, or
// one-shot and incremental results drift apart.
constexpr uint32_t kInitial32 = 0x12f905ff;
constexpr uint64_t kInitial64 = 0x2c2ca38cd0cc731bull;
constexpr size_t kBlock32 = 12;
constexpr size_t kBlock64 = 24;

}  // namespace

void Hasher32::Block(const unsigned char* block, size_t n) {
  a_ = Fold32(block, n, c_);
  Mix32(a_, b_, c_);
}

void Hasher32::AddString(const char* data, size_t n) {
  // Checked before the empty case, so even an empty piece stops the process once a result has been
  // taken.
  ABSL_RAW_CHECK(!done_, "Can not call AddString after Result.");
  // Returning here keeps a null `data` with no bytes away from memcpy.
  if (n == 0) return;
  total_ += static_cast<uint32_t>(n);
  AddToBlocks<kBlockSize>(data, n, buffer_, &buffered_,
                          [this](const unsigned char* block, size_t k) { Block(block, k); });
}

uint32_t Hasher32::RawResult() {
  if (!done_) {
    // Complete blocks were hashed as they filled, so only a short one can wait here; with no input
    // at all c_ is still the seed.
    if (buffered_ > 0) Block(buffer_, buffered_);
    buffered_ = 0;
    done_ = true;
  }
  return c_;
}

void Hasher64::Block(const unsigned char* block, size_t n) {
  a_ = Fold64(block, n, c_);
  Mix64(a_, b_, c_);
}

void Hasher64::AddString(const char* data, size_t n) {
  ABSL_RAW_CHECK(!done_, "Can not call AddString after Result.");
  if (n == 0) return;
  total_ += n;
  AddToBlocks<kBlockSize>(data, n, buffer_, &buffered_,
                          [this](const unsigned char* block, size_t k) { Block(block, k); });
}

uint64_t Hasher64::Result() {
  if (!done_) {
    if (buffered_ > 0) Block(buffer_, buffered_);
    buffered_ = 0;
    done_ = true;
  }
  return c_;
}

uint32_t HashBytes32(const char* data, size_t n, uint32_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  uint32_t a = kInitial32;
  uint32_t b = kInitial32;
  uint32_t c = seed;
  if (n == 0) return c;
  // Strictly greater, so 1 to 12 bytes remain for the final fold: 24 bytes split as 12 and 12, 25
  // as 12, 12 and 1. With >= an exact multiple would get an extra mix over no bytes and no longer
  // match Hasher32.
  for (; n > kBlock32; p += kBlock32, n -= kBlock32) {
    a = Fold32(p, kBlock32, c);
    Mix32(a, b, c);
  }
  a = Fold32(p, n, c);
  Mix32(a, b, c);
  return c;
}

uint64_t HashBytes64(const char* data, size_t n, uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  uint64_t a = kInitial64;
  uint64_t b = kInitial64;
  uint64_t c = seed;
  if (n == 0) return c;
  for (; n > kBlock64; p += kBlock64, n -= kBlock64) {
    a = Fold64(p, kBlock64, c);
    Mix64(a, b, c);
  }
  a = Fold64(p, n, c);
  Mix64(a, b, c);
  return c;
}

uint64_t TwoSeedFingerprint(const char* data, size_t n) {
  return hasher_internal::CombineTwoSeeds(HashBytes32(data, n, 0xabc), HashBytes32(data, n, 0xdef));
}

uint64_t TwoSeedFingerprint(const absl::Cord& cord) {
  if (absl::optional<absl::string_view> flat = cord.TryFlat()) {
    return TwoSeedFingerprint(flat->data(), flat->size());
  }
  Hasher32 hi(0xabc);
  Hasher32 lo(0xdef);
  for (absl::string_view chunk : cord.Chunks()) {
    hi.AddString(chunk.data(), chunk.size());
    lo.AddString(chunk.data(), chunk.size());
  }
  // RawResult, because the flat version joins unadjusted HashBytes32 values; Result would turn a
  // half of 0xffffffff into 0xfffffffe.
  return hasher_internal::CombineTwoSeeds(hi.RawResult(), lo.RawResult());
}
