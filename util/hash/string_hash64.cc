/*
 * Turns a byte range into a 64-bit or 128-bit hash, choosing the routine by input length. Hash64
 * goes through Xo64; the seeded 64-bit forms hash with Na64 and mix the seeds in afterwards, while
 * the 128-bit forms carry their seed into the starting state of City128. Long inputs are consumed
 * from the front in 64-byte steps and finished with reads anchored at the end, which may overlap
 * bytes already hashed. No state survives a call, and the arithmetic wraps modulo 2^64, so
 * changing a constant, a rotation or the order of two steps changes the hash values.
 */
#include <utility>

#include "util/hash/string_hash.h"

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t kPairMul = 0x9ddfea08eb382d69ULL;
// What Hash64 XORs into its result and the seeded forms add to the last
// seed.
constexpr uint64_t kAlteration = 0x5b;

// Assembles the word from single bytes, lowest first, so the value does not depend on the host's
// byte order and p needs no alignment. Going through unsigned char keeps bytes from 0x80 up from
// being sign-extended.
inline uint64_t Fetch64(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24 |
         uint64_t{b[4]} << 32 | uint64_t{b[5]} << 40 | uint64_t{b[6]} << 48 |
         uint64_t{b[7]} << 56;
}

// Returns 64 bits so that Short0to16 can shift the value left by 3 without losing its top bits.
inline uint64_t Fetch32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24;
}

// r must lie in 1..63, since a shift by 64 is undefined; the constants used here run from 18 to
// 53.
inline uint64_t Rot(uint64_t v, int r) { return (v >> r) | (v << (64 - r)); }
inline uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

// A product carries bits only upward, so each shift by 47 brings high bits back down before the
// next multiplication. The callers pass odd multipliers, which are invertible modulo 2^64 and so
// lose no information.
inline uint64_t HashLen16(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = (u ^ v) * mul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * mul;
  b ^= b >> 47;
  return b * mul;
}

inline uint64_t HashLen16(uint64_t u, uint64_t v) { return HashLen16(u, v, kPairMul); }

struct Pair {
  uint64_t first;
  uint64_t second;
};

// Folds the 32 bytes at p into (a, b).
inline Pair Weak32(const char* p, uint64_t a, uint64_t b) {
  const uint64_t w = Fetch64(p);
  const uint64_t x = Fetch64(p + 8);
  const uint64_t y = Fetch64(p + 16);
  const uint64_t z = Fetch64(p + 24);
  a += w;
  b = Rot(b + a + z, 21);
  // c keeps the sum with only the first word added; x and y reach the second half of the result
  // through Rot(a, 44) alone.
  const uint64_t c = a;
  a += x;
  a += y;
  b += Rot(a, 44);
  return {a + z, b + c};
}

// One 64-byte step of the loops of Na64 and of the long form of City128.
inline void CityBlock(const char* p, uint64_t& x, uint64_t& y, uint64_t& z, Pair& v, Pair& w) {
  x = Rot(x + y + v.first + Fetch64(p + 8), 37) * k1;
  y = Rot(y + v.second + Fetch64(p + 48), 42) * k1;
  x ^= w.second;
  y += v.first + Fetch64(p + 40);
  z = Rot(z + w.first, 33) * k1;
  // The two Weak32 calls cover all 64 bytes; the four single fetches add some of the words a
  // second time. v has to be renewed before w, because it reads the old w.second only through x
  // and the old w.first directly.
  v = Weak32(p, v.second * k1, x + w.first);
  w = Weak32(p + 32, z + w.second, y + Fetch64(p + 16));
  std::swap(z, x);
}

uint64_t Short0to16(const char* s, size_t n) {
  if (n >= 8) {
    const uint64_t mul = k2 + n * 2;
    const uint64_t a = Fetch64(s) + k2;
    // The two reads overlap below 16 bytes: for n = 11 they take bytes 0..7 and 3..10. The length
    // still tells inputs apart through mul, which stays odd because k2 is odd.
    const uint64_t b = Fetch64(s + n - 8);
    const uint64_t c = Rot(b, 37) * mul + a;
    const uint64_t d = (Rot(a, 25) + b) * mul;
    return HashLen16(c, d, mul);
  }
  if (n >= 4) {
    const uint64_t mul = k2 + n * 2;
    // n is 4..7 here and fits into the three low bits that the shift leaves empty. For n = 5 the
    // reads take bytes 0..3 and 1..4.
    return HashLen16(n + (Fetch32(s) << 3), Fetch32(s + n - 4), mul);
  }
  if (n > 0) {
    const auto a = static_cast<unsigned char>(s[0]);
    // The three picks cover every byte: indexes 0, 0, 0 for n = 1, then 0, 1, 1 for n = 2 and 0,
    // 1, 2 for n = 3.
    const auto b = static_cast<unsigned char>(s[n >> 1]);
    const auto c = static_cast<unsigned char>(s[n - 1]);
    const uint32_t y = uint32_t{a} + (uint32_t{b} << 8);
    const uint32_t z = static_cast<uint32_t>(n) + (uint32_t{c} << 2);
    return ShiftMix(y * k2 ^ z * k0) * k2;
  }
  return k2;
}

// Needs n >= 16, or the read at n - 16 would start before s. For n = 17 the front words take bytes
// 0..15 and the back words 1..16.
uint64_t Short17to32(const char* s, size_t n) {
  const uint64_t mul = k2 + n * 2;
  const uint64_t a = Fetch64(s) * k1;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + n - 8) * mul;
  const uint64_t d = Fetch64(s + n - 16) * k2;
  return HashLen16(Rot(a + b, 43) + Rot(c, 30) + d, a + Rot(b + k2, 18) + c, mul);
}

uint64_t Na33to64(const char* s, size_t n) {
  const uint64_t mul = k2 + n * 2;
  const uint64_t a = Fetch64(s) * k2;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + n - 8) * mul;
  const uint64_t d = Fetch64(s + n - 16) * k2;
  const uint64_t y = Rot(a + b, 43) + Rot(c, 30) + d;
  const uint64_t z = HashLen16(y, a + Rot(b + k2, 18) + c, mul);
  const uint64_t e = Fetch64(s + 16) * mul;
  const uint64_t f = Fetch64(s + 24);
  const uint64_t g = (y + Fetch64(s + n - 32)) * mul;
  const uint64_t h = (z + Fetch64(s + n - 24)) * mul;
  return HashLen16(Rot(e + f, 43) + Rot(g, 30) + h, e + Rot(f + a, 18) + g, mul);
}

// Reads exactly 32 bytes. The seeds let Xo64 chain the results of earlier chunks into a later one;
// the last multiplication is left to Xo64, which applies it to the combined sum.
uint64_t XoH32(const char* p, uint64_t mul, uint64_t seed0 = 0, uint64_t seed1 = 0) {
  uint64_t a = Fetch64(p) * k1;
  const uint64_t b = Fetch64(p + 8);
  const uint64_t c = Fetch64(p + 24) * mul;
  const uint64_t d = Fetch64(p + 16) * k2;
  const uint64_t u = Rot(a + b, 43) + Rot(c, 30) + d + seed0;
  const uint64_t v = a + Rot(b + k2, 18) + c + seed1;
  a = ShiftMix((u ^ v) * mul);
  return ShiftMix((v ^ a) * mul);
}

inline uint64_t UoH(uint64_t x, uint64_t y, uint64_t mul, int r) {
  uint64_t a = (x ^ y) * mul;
  a ^= a >> 47;
  const uint64_t b = (y ^ a) * mul;
  return Rot(b, r) * mul;
}

uint64_t Na64(const char* s, size_t n) {
  if (n <= 16) return Short0to16(s, n);
  if (n <= 32) return Short17to32(s, n);
  if (n <= 64) return Na33to64(s, n);

  uint64_t x = 81;
  uint64_t y = 81 * k1 + 113;
  uint64_t z = ShiftMix(y * k2 + 113) * k2;
  Pair v = {0, 0};
  Pair w = {0, 0};
  x = x * k2 + Fetch64(s);

  // Using n - 1 leaves a full last block to the tail instead of hashing it twice: n = 128 gives
  // one step and a tail of bytes 64..127, n = 65 one step and a tail of bytes 1..64. As n > 64,
  // the loop runs at least once.
  const char* const end = s + ((n - 1) / 64) * 64;
  for (const char* p = s; p != end; p += 64) CityBlock(p, x, y, z, v, w);

  // The shift makes the added part even, so the multiplier stays odd.
  const uint64_t mul = k1 + ((z & 0xff) << 1);
  const char* const p = s + n - 64;
  // Brings in how far the input runs past the loop, less one: 0 for n = 65, 63 for n = 128.
  w.first += (n - 1) & 63;
  v.first += w.first;
  w.first += v.first;
  x = Rot(x + y + v.first + Fetch64(p + 8), 37) * mul;
  y = Rot(y + v.second + Fetch64(p + 48), 42) * mul;
  x ^= w.second * 9;
  y += v.first * 9 + Fetch64(p + 40);
  z = Rot(z + w.first, 33) * mul;
  v = Weak32(p, v.second * mul, x + w.first);
  w = Weak32(p + 32, z + w.second, y + Fetch64(p + 16));
  std::swap(z, x);
  return HashLen16(HashLen16(v.first, w.first, mul) + ShiftMix(y) * k0 + z,
                   HashLen16(v.second, w.second, mul) + x, mul);
}

// For n > 64.
uint64_t Uo64(const char* s, size_t n, uint64_t seed0, uint64_t seed1) {
  uint64_t x = seed0;
  uint64_t y = seed1 * k2 + 113;
  uint64_t z = ShiftMix(y * k2) * k2;
  Pair v = {seed0, seed1};
  Pair w = {0, 0};
  // Must come before x is multiplied, as u takes the unscaled seed.
  uint64_t u = x - z;
  x *= k2;
  // The mask keeps two bits, neither of them the lowest, so mul is one of four odd values.
  const uint64_t mul = k2 + (u & 0x82);

  const char* const end = s + ((n - 1) / 64) * 64;
  for (const char* p = s; p != end; p += 64) {
    const uint64_t a0 = Fetch64(p);
    const uint64_t a1 = Fetch64(p + 8);
    const uint64_t a2 = Fetch64(p + 16);
    const uint64_t a3 = Fetch64(p + 24);
    const uint64_t a4 = Fetch64(p + 32);
    const uint64_t a5 = Fetch64(p + 40);
    const uint64_t a6 = Fetch64(p + 48);
    const uint64_t a7 = Fetch64(p + 56);
    // Each word is added once before the rotations and again after them, the second time to a
    // different accumulator except for a1, which returns to x.
    x += a0 + a1;
    y += a2;
    z += a3;
    v.first += a4;
    v.second += a5 + a1;
    w.first += a6;
    w.second += a7;

    x = Rot(x, 26);
    x *= 9;
    y = Rot(y, 29);
    z *= mul;
    v.first = Rot(v.first, 33);
    v.second = Rot(v.second, 30);
    w.first ^= x;
    w.first *= 9;
    z = Rot(z, 32);
    z += w.second;
    w.second += z;
    z *= 9;
    // u holds back one value: the y just rotated waits there while the old u takes its place, and
    // the swap at the end of the round exchanges it with z.
    std::swap(u, y);

    z += a0 + a6;
    v.first += a2;
    v.second += a3;
    w.first += a4;
    w.second += a5 + a6;
    x += a1;
    y += a7;

    y += v.first;
    v.first += x - y;
    v.second += w.first;
    w.first += v.second;
    w.second += x - y;
    x += w.second;
    w.second = Rot(w.second, 34);
    std::swap(u, z);
  }

  const char* const p = s + n - 64;
  u *= 9;
  v.second = Rot(v.second, 28);
  v.first = Rot(v.first, 20);
  w.first += (n - 1) & 63;
  u += y;
  y += u;
  x = Rot(y - x + v.first + Fetch64(p + 8), 37) * mul;
  y = Rot(y ^ v.second ^ Fetch64(p + 48), 42) * mul;
  x ^= w.second * 9;
  y += v.first + Fetch64(p + 40);
  z = Rot(z + w.first, 33) * mul;
  v = Weak32(p, v.second * mul, x + w.first);
  w = Weak32(p + 32, z + w.second, y + Fetch64(p + 16));
  return UoH(HashLen16(v.first + x, w.first ^ y, mul) + z - u,
             UoH(v.second + y, w.second + z, k2, 30) ^ x, k2, 31);
}

// Up to 32 bytes and from 97 to 256 this gives the same value as Na64; the other lengths have
// routines of their own.
uint64_t Xo64(const char* s, size_t n) {
  if (n <= 16) return Short0to16(s, n);
  if (n <= 32) return Short17to32(s, n);
  if (n <= 64) {
    const uint64_t mul0 = k2 - 30;
    const uint64_t mul1 = k2 - 30 + 2 * n;
    return (XoH32(s + n - 32, mul1) * mul1 + XoH32(s, mul0)) * mul1;
  }
  if (n <= 96) {
    const uint64_t mul0 = k2 - 114;
    const uint64_t mul1 = k2 - 114 + 2 * n;
    const uint64_t h0 = XoH32(s, mul0);
    const uint64_t h1 = XoH32(s + 32, mul1);
    // The third chunk ends at the last byte and may overlap the second: for n = 70 it takes bytes
    // 38..69.
    const uint64_t h2 = XoH32(s + n - 32, mul1, h0, h1);
    return (h2 * 9 + (h0 >> 17) + (h1 >> 21)) * mul1;
  }
  if (n <= 256) return Na64(s, n);
  return Uo64(s, n, 81, 0);
}

absl::uint128 Murmur128(const char* s, size_t n, uint64_t a, uint64_t b) {
  uint64_t c = 0;
  uint64_t d = 0;
  if (n <= 16) {
    a = ShiftMix(a * k1) * k1;
    c = b * k1 + Short0to16(s, n);
    d = ShiftMix(a + (n >= 8 ? Fetch64(s) : c));
  } else {
    // The last 16 bytes are read first, while s still points at the start; the loop below moves
    // it.
    c = HashLen16(Fetch64(s + n - 8) + k1, a);
    d = HashLen16(b + n, c + Fetch64(s + n - 16));
    a += d;
    size_t stepped = 0;
    // Runs until at most 16 bytes remain, which the reads above have covered. n = 32 takes one
    // step, n = 33 two. n > 16 keeps n - 16 from wrapping.
    do {
      a ^= ShiftMix(Fetch64(s) * k1) * k1;
      a *= k1;
      b ^= a;
      c ^= ShiftMix(Fetch64(s + 8) * k1) * k1;
      c *= k1;
      d ^= c;
      s += 16;
      stepped += 16;
    } while (stepped < n - 16);
  }
  a = HashLen16(a, c);
  b = HashLen16(d, b);
  return absl::MakeUint128(HashLen16(b, a), a ^ b);
}

absl::uint128 City128(const char* s, size_t n, absl::uint128 seed) {
  if (n < 128) return Murmur128(s, n, absl::Uint128Low64(seed), absl::Uint128High64(seed));

  uint64_t x = absl::Uint128Low64(seed);
  uint64_t y = absl::Uint128High64(seed);
  uint64_t z = n * k1;
  Pair v;
  Pair w;
  v.first = Rot(y ^ k1, 49) * k1 + Fetch64(s);
  v.second = Rot(v.first, 42) * k1 + Fetch64(s + 8);
  w.first = Rot(y + z, 35) * k1 + x;
  w.second = Rot(x + Fetch64(s + 88), 53) * k1;

  size_t left = n;
  do {
    CityBlock(s, x, y, z, v, w);
    CityBlock(s + 64, x, y, z, v, w);
    s += 128;
    left -= 128;
  } while (left >= 128);

  x += Rot(v.first + z, 49) * k0;
  y = y * k0 + Rot(w.second, 37);
  z = z * k0 + Rot(w.first, 27);
  w.first *= 9;
  v.first *= k0;

  // The last 0..127 bytes, 32 at a time from the end; the first chunks may
  // overlap bytes already hashed.
  for (size_t done = 0; done < left;) {
    // Raised before the reads, so that a chunk starts at left - done. With left = 40 the chunks
    // start at s + 8 and s - 24; the step back is at most 31 bytes, within the 128 or more already
    // consumed.
    done += 32;
    y = Rot(x + y, 42) * k0 + v.second;
    w.first += Fetch64(s + left - done + 16);
    x = x * k0 + w.first;
    z += w.second + Fetch64(s + left - done);
    w.second += v.first;
    v = Weak32(s + left - done, v.first + z, v.second);
    v.first *= k0;
  }

  x = HashLen16(x, v.first);
  y = HashLen16(y + z, w.first);
  return absl::MakeUint128(HashLen16(x + w.second, y + v.second),
                           HashLen16(x + v.second, w.second) + y);
}

}  // namespace

uint64_t Hash64(const char* s, size_t n) { return Xo64(s, n) ^ kAlteration; }

uint64_t Hash64WithSeed(const char* s, size_t n, uint64_t seed) {
  // Equals Hash64WithSeeds with seed0 = k2. For empty input Na64 returns k2, so the first argument
  // is 0 and the result depends on the seed alone.
  return HashLen16(Na64(s, n) - k2, seed + kAlteration);
}

uint64_t Hash64WithSeeds(const char* s, size_t n, uint64_t seed0, uint64_t seed1) {
  return HashLen16(Na64(s, n) - seed0, seed1 + kAlteration);
}

absl::uint128 Hash128(const char* s, size_t n) {
  return City128(s, n, absl::MakeUint128(/*high=*/6, /*low=*/555));
}

absl::uint128 Hash128WithSeed(const char* s, size_t n, absl::uint128 seed) {
  return City128(s, n, seed);
}
