#ifndef CORVA_UTIL_UTF8_INTERNAL_UTF8CHARLENGTH_H_
#define CORVA_UTIL_UTF8_INTERNAL_UTF8CHARLENGTH_H_

// The length of a UTF-8 character by its lead byte's high nibble: 0-B -> 1
// (ASCII, and continuation bytes taken alone), C-D -> 2, E -> 3, F -> 4.

#include <cstdint>

inline constexpr uint8_t kUtf8LenByHighNibble[16] = {1, 1, 1, 1, 1, 1, 1, 1,
                                                     1, 1, 1, 1, 2, 2, 3, 4};

inline int Utf8LengthByLeadByte(unsigned char lead) { return kUtf8LenByHighNibble[lead >> 4]; }

// True for the bytes 0x80-0xBF.
inline bool IsUtf8ContinuationByte(unsigned char b) { return (b & 0xC0) == 0x80; }

#endif  // CORVA_UTIL_UTF8_INTERNAL_UTF8CHARLENGTH_H_
