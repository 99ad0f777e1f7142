/*
 * Turns numbers into fixed-width sortable byte strings and back, and splits lists of key:value
 * pairs. An encoder first maps its value to an unsigned integer that sorts the same way, or in
 * reverse for the descending forms, and Write32 or Write64 then stores it with the highest byte
 * first. A decoder checks the width before it reads a byte, rebuilds the integer and undoes the
 * mapping.
 */
#include "strings/serialize.h"

#include <cstring>

#include "absl/strings/str_split.h"
#include "base/logging.h"

namespace {

// The widths the decoders check, spelled as their failure text shows them.
typedef uint32_t ui32;
// CHECK_EQ prints the source text of its arguments, and the death tests match sizeof(ui32) and
// sizeof(ui64), so renaming either type breaks them.
typedef uint64_t ui64;

// Works from the last byte back, taking the lowest 8 bits each time. The caller provides room for
// 4 bytes; no NUL is added.
inline void PutBigEndian32(uint32_t v, char* out) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

inline void PutBigEndian64(uint64_t v, char* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

// The cast to unsigned char matters where char is signed: a byte 0xFF would otherwise widen to
// 0xFFFFFFFF and overwrite the bytes already gathered.
inline uint32_t GetBigEndian32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

inline uint64_t GetBigEndian64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

inline void Write32(uint32_t v, std::string* key) {
  key->resize(4);
  PutBigEndian32(v, &(*key)[0]);
}

inline void Write64(uint64_t v, std::string* key) {
  key->resize(8);
  PutBigEndian64(v, &(*key)[0]);
}

constexpr uint32_t kSign32 = uint32_t{1} << 31;
constexpr uint64_t kSign64 = uint64_t{1} << 63;

inline uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

inline uint64_t DoubleBits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// Larger negative floats have larger bit patterns, so negation turns their order round and puts
// them below the positives. -1.0f is 0xBF800000 and becomes 0x40800000; -2.0f is 0xC0000000 and
// becomes 0x40000000, which is smaller. The subtraction is unsigned, so its wrapping is well
// defined.
inline uint32_t FloatKeyBits(float value) {
  const uint32_t b = FloatBits(value);
  return (b & kSign32) == 0 ? b ^ kSign32 : 0u - b;
}

inline uint64_t DoubleKeyBits(double value) {
  const uint64_t b = DoubleBits(value);
  return (b & kSign64) == 0 ? b ^ kSign64 : 0 - b;
}

}  // namespace

void EncodeInt32Key(int32_t value, std::string* key) {
  // Flipping the sign bit moves negatives below positives: -1 becomes 0x7FFFFFFF and 0 becomes
  // 0x80000000.
  Write32(static_cast<uint32_t>(value) ^ kSign32, key);
}

std::string EncodeInt32Key(int32_t value) {
  std::string key;
  EncodeInt32Key(value, &key);
  return key;
}

int32_t DecodeInt32Key(std::string_view key) {
  CHECK_EQ(key.size(), sizeof(ui32));
  return static_cast<int32_t>(GetBigEndian32(key.data()) ^ kSign32);
}

void EncodeInt32KeyDescending(int32_t value, std::string* key) {
  // The complement reverses the order without overflow, where negating the minimum would have no
  // result: 0 becomes 0x7FFFFFFF and 1 becomes 0x7FFFFFFE.
  Write32(~static_cast<uint32_t>(value) ^ kSign32, key);
}

std::string EncodeInt32KeyDescending(int32_t value) {
  std::string key;
  EncodeInt32KeyDescending(value, &key);
  return key;
}

int32_t DecodeInt32KeyDescending(std::string_view key) {
  CHECK_EQ(key.size(), sizeof(ui32));
  return static_cast<int32_t>(~(GetBigEndian32(key.data()) ^ kSign32));
}

void EncodeInt64Key(int64_t value, std::string* key) {
  Write64(static_cast<uint64_t>(value) ^ kSign64, key);
}

std::string EncodeInt64Key(int64_t value) {
  std::string key;
  EncodeInt64Key(value, &key);
  return key;
}

int64_t DecodeInt64Key(std::string_view key) {
  CHECK_EQ(key.size(), sizeof(ui64));
  return static_cast<int64_t>(GetBigEndian64(key.data()) ^ kSign64);
}

void EncodeInt64KeyDescending(int64_t value, std::string* key) {
  Write64(~static_cast<uint64_t>(value) ^ kSign64, key);
}

std::string EncodeInt64KeyDescending(int64_t value) {
  std::string key;
  EncodeInt64KeyDescending(value, &key);
  return key;
}

int64_t DecodeInt64KeyDescending(std::string_view key) {
  CHECK_EQ(key.size(), sizeof(ui64));
  return static_cast<int64_t>(~(GetBigEndian64(key.data()) ^ kSign64));
}

void EncodeFloatKey(float value, std::string* key) { Write32(FloatKeyBits(value), key); }

std::string EncodeFloatKey(float value) {
  std::string key;
  EncodeFloatKey(value, &key);
  return key;
}

float DecodeFloatKey(std::string_view key) {
  CHECK_EQ(key.size(), sizeof(ui32));
  const uint32_t u = GetBigEndian32(key.data());
  // The top bit tells which mapping was used: set means the value was not negative. Negation is
  // its own inverse, so 0x40800000 turns back into 0xBF800000, which is -1.0f.
  const uint32_t b = (u & kSign32) != 0 ? u ^ kSign32 : 0u - u;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

void EncodeDoubleKey(double value, std::string* key) { Write64(DoubleKeyBits(value), key); }

std::string EncodeDoubleKey(double value) {
  std::string key;
  EncodeDoubleKey(value, &key);
  return key;
}

double DecodeDoubleKey(std::string_view key) {
  CHECK_EQ(key.size(), sizeof(ui64));
  const uint64_t u = GetBigEndian64(key.data());
  const uint64_t b = (u & kSign64) != 0 ? u ^ kSign64 : 0 - u;
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

bool ParseKeyValueList(const char* text, size_t len,
                       std::vector<std::pair<std::string, std::string>>* pairs) {
  for (const absl::string_view piece :
       absl::StrSplit(absl::string_view(text, len), ',', absl::SkipEmpty())) {
    // The split keeps empty parts, so the number of parts is the number of colons plus one. The
    // parts are views into text and are copied into strings before they are stored.
    const std::vector<absl::string_view> parts = absl::StrSplit(piece, ':');
    if (parts.size() != 2) return false;
    pairs->emplace_back(std::string(parts[0]), std::string(parts[1]));
  }
  return true;
}
