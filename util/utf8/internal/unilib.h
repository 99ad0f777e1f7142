#ifndef CORVA_UTIL_UTF8_INTERNAL_UNILIB_H_
#define CORVA_UTIL_UTF8_INTERNAL_UNILIB_H_

// UTF-8 validity and coercion: whether bytes are well-formed UTF-8, valid
// for interchange, Latin-1 or 7-bit interchange text; how long their good
// prefix is; and how to make bad text good.
//
// Well-formed: 00-7F; C2-DF 80-BF; E0 A0-BF 80-BF; E1-EC or EE-EF and two
// continuation bytes; ED 80-9F 80-BF; F0 90-BF and two continuation bytes;
// F1-F3 and three; F4 80-8F and two. No overlong forms, no surrogates,
// nothing above U+10FFFF.
//
// Valid for interchange: well-formed, and each code point is 09, 0A, 0C,
// 0D, 20-7E, A0-D7FF or E000-10FFFF but not FDD0-FDEF nor one whose low 16
// bits are FFFE or FFFF.
//
// Each function comes with a (pointer, 32-bit length) entry point, where a
// length of 0 or less means no bytes, and most with a std::string_view one
// that takes texts of any length (longer ones are worked in pieces). They
// allocate only when they return a new string. Thread-safe on the caller's
// data.

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/strings/cord.h"
#include "util/utf8/internal/rune.h"

// True when `length` > 0 and the first character decodes to a code point
// below U+D800 or in U+E000-U+10FFFF (U+FFFD read from its own bytes
// counts).
bool IsValidCodepoint(const char* src, int64_t length);

// True when all bytes form well-formed sequences (an empty text does).
bool IsWellFormedUtf8(const char* src, int length);
bool IsWellFormedUtf8(std::string_view src);
// The length of the longest well-formed prefix.
int WellFormedUtf8Length(const char* src, int length);
size_t WellFormedUtf8Length(std::string_view src);
// True when the cord's chunks, joined, are well-formed.
bool IsWellFormedUtf8Cord(const absl::Cord& cord);

// True when every byte is 09, 0A, 0C, 0D, 20-7E or A0-FF.
bool IsLatin1ValidForInterchange(const char* src, int length);
bool IsCodePointValidForInterchange(Rune c);
// True when the text is well-formed and every character is valid for
// interchange; the length of the longest such prefix.
bool IsValidForInterchange(const char* src, int length);
bool IsValidForInterchange(std::string_view src);
int ValidForInterchangeLength(const char* src, int length);
size_t ValidForInterchangeLength(std::string_view src);
// The same for 7-bit text: every byte 09, 0A, 0C, 0D or 20-7E.
bool IsAsciiValidForInterchange(const char* src, int length);
bool IsAsciiValidForInterchange(std::string_view src);
int AsciiValidForInterchangeLength(const char* src, int length);
size_t AsciiValidForInterchangeLength(std::string_view src);

// Replaces every byte that is not part of a well-formed sequence by
// `replace_char` (E0 80 becomes two of them). The buffer form writes
// `src_bytes` bytes to `dst` (which may be `src` itself) and returns
// src_bytes; a capacity below the input length or a replacement outside
// 0x20-0x7E ends the process. The view form returns `src` itself when it is
// well-formed, else `*scratch` holding the coerced copy.
int CoerceToWellFormedUtf8(const char* src, int src_bytes, char replace_char, char* dst,
                           int dst_bytes);
std::string CoerceToWellFormedUtf8(std::string_view src, char replace_char);
void CoerceToWellFormedUtf8(std::string* str, char replace_char);
std::string_view CoerceToWellFormedUtf8(std::string_view src, std::string* scratch,
                                        char replace_char);

// As CoerceToWellFormedUtf8, but every byte of a character that is not
// valid for interchange is replaced too (C2 80 becomes two).
int CoerceToValidForInterchange(const char* src, int src_bytes, char replace_char, char* dst,
                                int dst_bytes);
std::string CoerceToValidForInterchange(std::string_view src, char replace_char);
void CoerceToValidForInterchange(std::string* str, char replace_char);

// Replaces each maximal ill-formed subsequence (the longest start of a
// well-formed sequence, at least one byte) by U+FFFD (EF BF BD).
std::string ReplaceInvalidWithFFFD(std::string_view src);
void ReplaceInvalidWithFFFD(std::string* str);

// The largest prefix length up to `position` that does not end inside a
// character.
int64_t TruncateToCharBoundary(const char* src, int64_t position);
// Drops a partial character from the end of *text and continuation bytes
// from its start.
void TrimToWholeChars(std::string_view* text);
// True when `b` begins with the bytes of the first character of `a` (as
// many as a's lead byte announces); false when either is shorter.
bool SameFirstChar(std::string_view a, std::string_view b);

#endif  // CORVA_UTIL_UTF8_INTERNAL_UNILIB_H_
