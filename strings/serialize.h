#ifndef CORVA_STRINGS_SERIALIZE_H_
#define CORVA_STRINGS_SERIALIZE_H_

// Order-preserving keys: fixed-width byte strings whose plain bytewise
// (unsigned, lexicographic) order is the numeric order of the values they
// encode, for sort keys in ordered byte-string stores. Keys are big-endian,
// 4 bytes for 32-bit values and 8 for 64-bit ones:
//   int32, int64:   the value with its sign bit flipped;
//   descending:     the same of the value's complement (reverse order);
//   float, double:  the bit pattern with the sign bit flipped when it is
//                   clear, else the two's complement negation of the pattern.
// -0.0 and +0.0 get one key (80 00 ..), which decodes to +0.0. NaNs with
// the sign bit clear sort above +inf, those with it set below -inf.
//
// Also: a parser of "k1:v1,k2:v2" lists.
//
// Every function is thread-safe and works on its caller's data only.
// Decoding a key of the wrong width is a caller error and a fatal CHECK.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The encoders into a caller's string resize it to the key's width
// (cutting or zero-extending it) and write the key over it.
void EncodeInt32Key(int32_t value, std::string* key);
std::string EncodeInt32Key(int32_t value);
int32_t DecodeInt32Key(std::string_view key);

void EncodeInt32KeyDescending(int32_t value, std::string* key);
std::string EncodeInt32KeyDescending(int32_t value);
int32_t DecodeInt32KeyDescending(std::string_view key);

void EncodeInt64Key(int64_t value, std::string* key);
std::string EncodeInt64Key(int64_t value);
int64_t DecodeInt64Key(std::string_view key);

void EncodeInt64KeyDescending(int64_t value, std::string* key);
std::string EncodeInt64KeyDescending(int64_t value);
int64_t DecodeInt64KeyDescending(std::string_view key);

void EncodeFloatKey(float value, std::string* key);
std::string EncodeFloatKey(float value);
float DecodeFloatKey(std::string_view key);

void EncodeDoubleKey(double value, std::string* key);
std::string EncodeDoubleKey(double value);
double DecodeDoubleKey(std::string_view key);

// Splits text[0, len) at "," (empty pieces skipped) and each piece at ":"
// into exactly two parts, appended to *pairs as (key, value), untrimmed.
// Returns false at the first piece that has not exactly one ":"; the pairs
// appended before it stay. "a:1,,b:2," gives (a, 1), (b, 2); "a:" gives
// (a, ""); "a" and "a:1:2" are malformed.
bool ParseKeyValueList(const char* text, size_t len,
                       std::vector<std::pair<std::string, std::string>>* pairs);

#endif  // CORVA_STRINGS_SERIALIZE_H_
