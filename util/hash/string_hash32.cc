/*
 * Computes 32-bit hashes with a routine chosen by length: up to 4 bytes, 5 to 12, 13 to 24, or
 * longer. The two middle routines read a fixed number of 4-byte words that overlap on shorter
 * inputs, so each byte counts without a tail loop and no read leaves the input. Both public
 * functions share these routines; the seeded one hashes the first 24 bytes of a long input apart
 * from the rest.
 */
#include "util/hash/string_hash.h"

namespace {

constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;
// What Hash32 XORs into its result and Hash32WithSeed takes off the seed.
constexpr uint32_t kAlteration = 0x5b;

inline uint32_t Fetch32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// r must be 1 to 31: at 0 the left shift would be by 32, which is undefined.
inline uint32_t Rot32(uint32_t v, int r) { return (v >> r) | (v << (32 - r)); }

inline uint32_t Fmix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

inline uint32_t Mur(uint32_t a, uint32_t h) {
  a *= kC1;
  a = Rot32(a, 17);
  a *= kC2;
  h ^= a;
  h = Rot32(h, 19);
  return h * 5 + 0xe6546b64;
}

uint32_t Len0to4(const char* s, uint32_t n, uint32_t seed) {
  uint32_t b = seed;
  uint32_t c = 9;
  for (uint32_t i = 0; i < n; ++i) {
    const auto v = static_cast<signed char>(s[i]);  // bytes enter signed
    // A byte of 0xff adds 0xffffffff, that is minus 1, even where plain char is unsigned.
    b = b * kC1 + static_cast<uint32_t>(static_cast<int32_t>(v));
    c ^= b;
  }
  return Fmix(Mur(b, Mur(n, c)));
}

uint32_t Len5to12(const char* s, uint32_t n, uint32_t seed) {
  const uint32_t a = n + Fetch32(s);
  const uint32_t b = 5 * n + Fetch32(s + n - 4);
  // The offset is 0 for 5 to 7 bytes and 4 for 8 to 12, where it fills the gap between the first
  // and last words.
  const uint32_t c = 9 + Fetch32(s + ((n >> 1) & 4));
  const uint32_t d = 5 * n + seed;
  return Fmix(seed ^ Mur(c, Mur(b, Mur(a, d))));
}

// At 24 bytes the six reads cover each byte once; at 13 they overlap, starting at 0, 2, 4, 5, 6
// and 9.
uint32_t Len13to24(const char* s, uint32_t n, uint32_t seed) {
  uint32_t a = Fetch32(s - 4 + (n >> 1));
  const uint32_t b = Fetch32(s + 4);
  const uint32_t c = Fetch32(s + n - 8);
  const uint32_t d = Fetch32(s + (n >> 1));
  const uint32_t e = Fetch32(s);
  const uint32_t f = Fetch32(s + n - 4);
  uint32_t h = d * kC1 + n + seed;
  a = Rot32(a, 12) + f;
  h = Mur(c, h) + a;
  a = Rot32(a, 3) + c;
  h = Mur(e, h) + a;
  a = Rot32(a + f, 12) + d;
  h = Mur(b ^ seed, h) + a;
  return Fmix(h);
}

inline uint32_t Word(const char* p) { return Rot32(Fetch32(p) * kC1, 17) * kC2; }

uint32_t Core32(const char* s, size_t len) {
  // Lengths enter the arithmetic modulo 2^32.
  const auto n = static_cast<uint32_t>(len);
  // The choice is made on len, not n: a length of 2^32 + 3 has n = 3 but must not be hashed as 3
  // bytes.
  if (len <= 4) return Len0to4(s, n, 0);
  if (len <= 12) return Len5to12(s, n, 0);
  if (len <= 24) return Len13to24(s, n, 0);

  uint32_t h = n;
  uint32_t g = kC1 * n;
  uint32_t f = g;
  const uint32_t a0 = Word(s + len - 4);
  const uint32_t a1 = Word(s + len - 8);
  const uint32_t a2 = Word(s + len - 16);
  const uint32_t a3 = Word(s + len - 12);
  const uint32_t a4 = Word(s + len - 20);
  h ^= a0;
  h = Rot32(h, 19) * 5 + 0xe6546b64;
  h ^= a2;
  h = Rot32(h, 19) * 5 + 0xe6546b64;
  g ^= a1;
  g = Rot32(g, 19) * 5 + 0xe6546b64;
  g ^= a3;
  g = Rot32(g, 19) * 5 + 0xe6546b64;
  f += a4;
  f = Rot32(f, 19) + 113;

  // Rounds down from len - 1, so 40 bytes give one block and 41 give two. The 1 to 20 bytes after
  // the last block are covered by the five words already read from the end.
  for (size_t blocks = (len - 1) / 20; blocks > 0; --blocks, s += 20) {
    const uint32_t a = Fetch32(s);
    const uint32_t b = Fetch32(s + 4);
    const uint32_t c = Fetch32(s + 8);
    const uint32_t d = Fetch32(s + 12);
    const uint32_t e = Fetch32(s + 16);
    h += a;
    g += b;
    f += c;
    h = Mur(d, h) + e;
    g = Mur(c, g) + a;
    f = Mur(b + e * kC1, f) + d;
    // g takes in the f just updated, so these two lines cannot be swapped.
    f += g;
    g += f;
  }

  g = Rot32(g, 11) * kC1;
  g = Rot32(g, 17) * kC1;
  f = Rot32(f, 11) * kC1;
  f = Rot32(f, 17) * kC1;
  h = Rot32(h + g, 19);
  h = h * 5 + 0xe6546b64;
  h = Rot32(h, 17) * kC1;
  h = Rot32(h + f, 19);
  h = h * 5 + 0xe6546b64;
  h = Rot32(h, 17) * kC1;
  return h;
}

uint32_t Seeded32(const char* s, size_t len, uint32_t seed) {
  const auto n = static_cast<uint32_t>(len);
  if (len <= 4) return Len0to4(s, n, seed);
  if (len <= 12) return Len5to12(s, n, seed);
  if (len <= 24) return Len13to24(s, n, seed * kC1);
  // The full length enters through the seed, since Len13to24 sees 24 here. At least one byte is
  // left for Core32: 25 bytes split as 24 and 1.
  const uint32_t h = Len13to24(s, 24, seed ^ n);
  return Mur(Core32(s + 24, len - 24) + seed, h);
}

}  // namespace

uint32_t Hash32(const char* s, size_t n) { return Core32(s, n) ^ kAlteration; }

// Seed 91 (0x5b) becomes 0, so for up to 24 bytes it gives the Hash32 value without its final XOR;
// seed 0 wraps to 0xffffffa5.
uint32_t Hash32WithSeed(const char* s, size_t n, uint32_t seed) {
  return Seeded32(s, n, seed - kAlteration);
}
