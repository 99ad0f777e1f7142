#ifndef CORVA_UTIL_UTF8_INTERNAL_UNILIB_INTERNAL_H_
#define CORVA_UTIL_UTF8_INTERNAL_UNILIB_INTERNAL_H_

// What unilib.cc shares with its tests, fuzz targets and the exhaustive
// check only.

#include <cstddef>
#include <string_view>

// The ways the well-formed and interchange checks can run: the byte walk
// (and the interchange state table), the reference; and 16-byte (SSSE3)
// and 32-byte (AVX2) vector paths, which give the same answers. The checks
// of unilib.h (and the coercions and repairs built on them) take the
// widest path the processor has, chosen once on first use, unless a test
// chose one; texts of up to 256 bytes take it only past their first
// bytes. Thread-safe.
enum class Utf8Path { kScalar, kSsse3, kAvx2 };

// Whether this processor can run `path` (kScalar: always).
bool Utf8PathAvailable(Utf8Path path);
// Makes the checks of unilib.h take `path` from now on, in the whole
// process, and returns the path they took before (for tests that run them
// on each path). A path the processor cannot run ends the process
// (CHECK). Thread-safe; a check running meanwhile takes either path.
Utf8Path SetUtf8PathForTesting(Utf8Path path);
// WellFormedUtf8Length and ValidForInterchangeLength through `path`; a
// path the processor cannot run ends the process (CHECK).
size_t WellFormedUtf8LengthOn(Utf8Path path, std::string_view text);
size_t ValidForInterchangeLengthOn(Utf8Path path, std::string_view text);

// IsWellFormedUtf8, WellFormedUtf8Length and IsValidForInterchange as they
// were before the vector paths: the byte walk (the state table) behind
// entry points of the same shape, the reference of the benchmarks.
bool IsWellFormedUtf8ByteWalk(const char* src, int length);
int WellFormedUtf8LengthByteWalk(const char* src, int length);
bool IsValidForInterchangeByteWalk(const char* src, int length);

#endif  // CORVA_UTIL_UTF8_INTERNAL_UNILIB_INTERNAL_H_
