#include "util/hash/fingerprint.h"

#include <algorithm>
#include <utility>

#include "strings/cord_bytestream.h"
#include "util/hash/murmur.h"

namespace {

constexpr uint64_t kK0 = 0xa5b85c5e198ed849ULL;
constexpr uint64_t kK1 = 0x8d58ac26afe12e47ULL;
constexpr uint64_t kK2 = 0xc47b6e9e3a970ed3ULL;
constexpr uint64_t kMixMul = 0x9ddfea08eb382d69ULL;
// Murmur multiplier, and the second multiplier of CombineFingerprints.
constexpr uint64_t kMurmurMul = 0xc6a4a7935bd1e995ULL;
constexpr uint64_t kCombineMul = 0x0228876a7198b743ULL;
// Seed of the Murmur hash of short inputs.
constexpr uint64_t kShortSeed = 0xec9b9ee68cf8f8ddULL;

constexpr size_t kBlock = 64;

inline uint64_t Fetch64(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24 |
         uint64_t{b[4]} << 32 | uint64_t{b[5]} << 40 | uint64_t{b[6]} << 48 |
         uint64_t{b[7]} << 56;
}

inline uint64_t Rot(uint64_t v, int r) { return (v >> r) | (v << (64 - r)); }
inline uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

inline uint64_t Mix(uint64_t p, uint64_t q) {
  uint64_t a = (p + q) * kMixMul;
  a ^= a >> 46;
  uint64_t b = (p ^ a) * kMixMul;
  b ^= b >> 47;
  return b * kMixMul;
}

struct Pair {
  uint64_t first;
  uint64_t second;
};

// Folds the 32 bytes at p into (a, b).
inline Pair Weak(const char* p, uint64_t a, uint64_t b) {
  const uint64_t w = Fetch64(p);
  const uint64_t x = Fetch64(p + 8);
  const uint64_t y = Fetch64(p + 16);
  const uint64_t z = Fetch64(p + 24);
  a += w;
  b = Rot(b + a + z, 51);
  const uint64_t c = a;
  a += x;
  a += y;
  b += Rot(a, 23);
  return {a + z, b + c};
}

uint64_t Len33to64(const char* s, size_t n) {
  uint64_t z = Fetch64(s + 24);
  uint64_t a = Fetch64(s) + (n + Fetch64(s + n - 16)) * kK0;
  uint64_t b = Rot(a + z, 52);
  uint64_t c = Rot(a, 37);
  a += Fetch64(s + 8);
  c += Rot(a, 7);
  a += Fetch64(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + Rot(a, 31) + c;

  a = Fetch64(s + 16) + Fetch64(s + n - 32);
  z = Fetch64(s + n - 8);
  b = Rot(a + z, 52);
  c = Rot(a, 37);
  a += Fetch64(s + n - 24);
  c += Rot(a, 7);
  a += Fetch64(s + n - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + Rot(a, 31) + c;

  const uint64_t r = ShiftMix((vf + ws) * kK2 + (wf + vs) * kK0);
  return ShiftMix(r * kK0 + vs) * kK2;
}

// The hash of inputs longer than 64 bytes, in three steps so that the
// blocks may come from anywhere: Start with the last 64 bytes and the first
// word, Block for each of the (n - 1) / 64 blocks from the start, Finish.
class LongHash {
 public:
  LongHash(const char* last64, uint64_t first_word, size_t n) {
    const uint64_t e = Fetch64(last64 + 48) ^ kK1;
    v_ = Weak(last64, n, e);
    w_ = Weak(last64 + 32, n * kK1, kK0);
    y_ = Rot(e, 33) * kK1;
    z_ = (Fetch64(last64 + 8) ^ kK0) + ShiftMix(v_.second) * kK1;
    x_ = Rot(z_ + first_word, 39) * kK1;
  }

  // Hashes `count` consecutive blocks from p.
  void Blocks(const char* p, size_t count) {
    uint64_t x = x_, y = y_, z = z_;
    Pair v = v_, w = w_;
    for (; count > 0; --count, p += kBlock) {
      x = Rot(x + y + v.first + Fetch64(p + 16), 37) * kK1;
      y = Rot(y + v.second + Fetch64(p + 48), 42) * kK1;
      x ^= w.second;
      y ^= v.first;
      z = Rot(z ^ w.first, 33);
      v = Weak(p, v.second * kK1, x + w.first);
      w = Weak(p + 32, z + w.second, y);
      std::swap(x, z);
    }
    x_ = x;
    y_ = y;
    z_ = z;
    v_ = v;
    w_ = w;
  }

  uint64_t Finish() const {
    return Mix(z_ + ShiftMix(y_) * kK1 + Mix(v_.first, w_.first),
               Mix(v_.second, w_.second) + x_);
  }

 private:
  uint64_t x_, y_, z_;
  Pair v_, w_;
};

inline uint64_t BlockCount(size_t n) { return (n - 1) / kBlock; }

// The last step, common to every length: V the length band's hash, U and D
// the words at the end and at the start.
inline uint64_t Finalize(uint64_t v, uint64_t u, uint64_t d) {
  return fingerprint_internal::AvoidReserved(Mix(v + u, d));
}

}  // namespace

uint64_t Fingerprint(const char* s, size_t n) {
  if (n <= 32) {
    const uint64_t v = MurmurHash64WithSeed(s, n, kShortSeed);
    const uint64_t u = n <= 8 ? kK0 : Fetch64(s + n - 8);
    const uint64_t d = n < 8 ? kK0 : Fetch64(s);
    return Finalize(v, u, d);
  }
  if (n <= 64) return Finalize(Len33to64(s, n), Fetch64(s + n - 8), Fetch64(s));
  LongHash hash(s + n - kBlock, Fetch64(s), n);
  hash.Blocks(s, BlockCount(n));
  return Finalize(hash.Finish(), Fetch64(s + n - 8), Fetch64(s));
}

uint64_t Fingerprint(const absl::Cord& cord) {
  const size_t n = cord.size();
  if (n <= kBlock) {
    CordFlatView flat;
    flat.Set(cord);
    return Fingerprint(flat.data(), flat.size());
  }
  char last[kBlock];
  {
    CordReader tail(cord);
    tail.Skip(n - kBlock);
    tail.ReadBytes(kBlock, last);
  }
  uint64_t first_word;
  {
    CordReader head(cord);
    head.ReadLittleEndian64(&first_word);
  }
  LongHash hash(last, first_word, n);
  CordReader blocks(cord);
  char straddling[kBlock];
  for (size_t left = BlockCount(n); left > 0;) {
    // The whole blocks inside the current chunk in place, then one block
    // across the boundary through the buffer.
    const std::string_view piece = blocks.Peek();
    const size_t whole = std::min<size_t>(piece.size() / kBlock, left);
    if (whole > 0) {
      hash.Blocks(piece.data(), whole);
      blocks.Skip(whole * kBlock);
      left -= whole;
    } else {
      blocks.ReadBytes(kBlock, straddling);
      hash.Blocks(straddling, 1);
      --left;
    }
  }
  return Finalize(hash.Finish(), Fetch64(last + kBlock - 8), first_word);
}

uint64_t CombineFingerprints(uint64_t fp1, uint64_t fp2) {
  const uint64_t x = fp1 * kMurmurMul + fp2 * kCombineMul;
  return x + ((~x) >> 47);
}
