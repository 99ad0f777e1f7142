#ifndef CORVA_UTIL_UTF8_INTERNAL_UNILIB_INTERNAL_H_
#define CORVA_UTIL_UTF8_INTERNAL_UNILIB_INTERNAL_H_

// What unilib.cc shares with its tests, fuzz targets and the exhaustive
// check only.

#include <cstddef>
#include <cstdint>
#include <string_view>

// The ways the well-formed and interchange checks can run: the byte walk
// (and the interchange state table), the reference; and 16-byte (SSSE3)
// and 32-byte (AVX2) vector paths, which give the same answers. The checks
// of unilib.h (and the coercions and repairs built on them) take the
// widest path the processor has, chosen once on first use, unless a test
// chose one. A text takes it when it is longer than 8 bytes, except an
// ASCII text of up to 256 bytes (for the interchange check: one of up to
// 128 bytes that is ASCII allowed for interchange), which a few word or
// block tests answer; texts of up to 8 bytes never take it (the byte walk,
// or the interchange state table, is cheaper). So the interchange check
// hands the path ASCII texts of 129 to 256 bytes, and ASCII texts of 9 to
// 128 bytes that hold a control character it refuses. Thread-safe.
enum class Utf8Path { kScalar, kSsse3, kAvx2 };

// Whether this processor can run `path` (kScalar: always).
bool Utf8PathAvailable(Utf8Path path);
// The widest path this processor can run: the one the checks choose.
Utf8Path WidestUtf8Path();
// Makes the checks of unilib.h take `path` from now on, in the whole
// process, and returns the path they took before (for tests that run them
// on each path). A path the processor cannot run ends the process
// (CHECK). Thread-safe; a check running meanwhile takes either path.
Utf8Path SetUtf8PathForTesting(Utf8Path path);
// WellFormedUtf8Length and ValidForInterchangeLength through `path`; a
// path the processor cannot run ends the process (CHECK).
size_t WellFormedUtf8LengthOn(Utf8Path path, std::string_view text);
size_t ValidForInterchangeLengthOn(Utf8Path path, std::string_view text);

// The nibble tables of the vector paths. A vector check judges each byte
// with the byte before it: each rule such a pair can break has a bit, and
// three 16-entry tables, looked up by the high and the low nibble of the
// byte before and by the high nibble of the byte, hold in entry k the rules
// broken by some pair with nibble k there, so that the three entries of a
// pair ANDed are the rules it breaks. A continuation byte after a
// continuation byte is right only as the third or fourth byte of a
// character, which the bytes two and three back tell (unilib_vector.inc).
// The interchange check marks the bytes that may belong to a character
// not valid for interchange the same way, with a fourth table by the low
// nibble of the byte; such bytes go to the state table. The test of these
// tables rebuilds them from the rules listed here.
namespace utf8_vector_tables {

// The rules, as the byte before and the byte. Two rules that never meet
// share bit 6.
enum : uint8_t {
  kTooShort = 1 << 0,      // a lead byte (C0-FF) not followed by a continuation byte
  kTooLong = 1 << 1,       // a continuation byte after ASCII
  kOverlong3 = 1 << 2,     // E0 80-9F
  kTooLarge = 1 << 3,      // F4-FF 90-BF (F5-FF 80-8F is kTooLarge1000's)
  kSurrogate = 1 << 4,     // ED A0-BF
  kOverlong2 = 1 << 5,     // C0 or C1 and a continuation byte
  kTooLarge1000 = 1 << 6,  // F5-FF 80-8F
  kOverlong4 = 1 << 6,     // F0 80-8F
  kTwoConts = 1 << 7,      // a continuation byte after a continuation byte
  // The rules the low nibble of the byte before does not decide.
  kAnyLow = kTooShort | kTooLong | kTwoConts,
  kLarge = kAnyLow | kTooLarge | kTooLarge1000,
};
inline constexpr uint8_t kRulesByPrevHigh[16] = {
    kTooLong,  kTooLong,  kTooLong,  kTooLong,
    kTooLong,  kTooLong,  kTooLong,  kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
inline constexpr uint8_t kRulesByPrevLow[16] = {
    kAnyLow | kOverlong3 | kOverlong2 | kOverlong4,
    kAnyLow | kOverlong2,
    kAnyLow,
    kAnyLow,
    kAnyLow | kTooLarge,
    kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
    kLarge | kSurrogate,
    kLarge, kLarge};
inline constexpr uint8_t kRulesByHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort};

// The marks, as the byte before and the byte; the surrogates and what lies
// above U+10FFFF already break a rule.
enum : uint8_t {
  kMarkC1 = 1 << 0,        // C2 80-9F: U+0080-U+009F
  kMarkFdd0 = 1 << 1,      // B7 90-AF; U+FDD0-U+FDEF when EF comes before
  kMarkNonchar = 1 << 2,   // BF BE, BF BF: the code points ending in FFFE, FFFF
  kMarkControl0 = 1 << 3,  // 00-08, 0B, 0E, 0F
  kMarkControl1 = 1 << 4,  // 10-1F
  kMarkDelete = 1 << 5,    // 7F
  // The marks that the byte before does not decide.
  kMarkAlone = kMarkControl0 | kMarkControl1 | kMarkDelete,
  // The marks that the low nibble of the byte itself does not decide.
  kMarkAnyLow = kMarkC1 | kMarkFdd0 | kMarkControl1,
};
inline constexpr uint8_t kMarksByPrevHigh[16] = {
    kMarkAlone, kMarkAlone, kMarkAlone, kMarkAlone, kMarkAlone, kMarkAlone,
    kMarkAlone, kMarkAlone, kMarkAlone, kMarkAlone, kMarkAlone,
    kMarkAlone | kMarkFdd0 | kMarkNonchar,
    kMarkAlone | kMarkC1,
    kMarkAlone, kMarkAlone, kMarkAlone};
inline constexpr uint8_t kMarksByPrevLow[16] = {
    kMarkAlone, kMarkAlone, kMarkAlone | kMarkC1, kMarkAlone,
    kMarkAlone, kMarkAlone, kMarkAlone, kMarkAlone | kMarkFdd0,
    kMarkAlone, kMarkAlone, kMarkAlone, kMarkAlone,
    kMarkAlone, kMarkAlone, kMarkAlone, kMarkAlone | kMarkNonchar};
inline constexpr uint8_t kMarksByHigh[16] = {
    kMarkControl0, kMarkControl1, 0, 0, 0, 0, 0, kMarkDelete,
    kMarkC1, kMarkC1 | kMarkFdd0, kMarkFdd0, kMarkNonchar,
    0, 0, 0, 0};
inline constexpr uint8_t kMarksByLow[16] = {
    kMarkAnyLow | kMarkControl0, kMarkAnyLow | kMarkControl0, kMarkAnyLow | kMarkControl0,
    kMarkAnyLow | kMarkControl0, kMarkAnyLow | kMarkControl0, kMarkAnyLow | kMarkControl0,
    kMarkAnyLow | kMarkControl0, kMarkAnyLow | kMarkControl0, kMarkAnyLow | kMarkControl0,
    kMarkAnyLow,
    kMarkAnyLow,
    kMarkAnyLow | kMarkControl0,
    kMarkAnyLow,
    kMarkAnyLow,
    kMarkAnyLow | kMarkControl0 | kMarkNonchar,
    kMarkAnyLow | kMarkControl0 | kMarkNonchar | kMarkDelete};

}  // namespace utf8_vector_tables

// IsWellFormedUtf8, WellFormedUtf8Length and IsValidForInterchange as they
// were before the vector paths: the byte walk (the state table) behind
// entry points of the same shape, the reference of the benchmarks.
bool IsWellFormedUtf8ByteWalk(const char* src, int length);
int WellFormedUtf8LengthByteWalk(const char* src, int length);
bool IsValidForInterchangeByteWalk(const char* src, int length);

#endif  // CORVA_UTIL_UTF8_INTERNAL_UNILIB_INTERNAL_H_
