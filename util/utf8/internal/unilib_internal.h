#ifndef CORVA_UTIL_UTF8_INTERNAL_UNILIB_INTERNAL_H_
#define CORVA_UTIL_UTF8_INTERNAL_UNILIB_INTERNAL_H_

// What unilib.cc shares with its tests and fuzz target only.

#include <string_view>

// IsWellFormedUtf8(text), 16 bytes at a time where the processor allows:
// the test the conversions of unilib.h run on their input.
bool ConversionInputIsWellFormed(std::string_view text);

#endif  // CORVA_UTIL_UTF8_INTERNAL_UNILIB_INTERNAL_H_
