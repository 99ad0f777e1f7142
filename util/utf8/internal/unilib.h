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

// ---- Case, width and escape conversions ----
//
// Rewrite UTF-8 text through the state tables of utf8tables.h. Each comes
// in a buffer form, and most in a string form that returns a new string.
//
// Every conversion first checks that its input is well-formed UTF-8. When
// it is not, one ERROR line "Invalid UTF-8: " with the input's C hex
// escape is logged for the call, and the conversion runs on a copy whose
// bad bytes are spaces (CoerceToWellFormedUtf8 with ' '), which has the
// input's length and so the same offsets.
//
// Buffer forms write at most `dst_capacity` bytes to `dst` and report the
// input bytes consumed and the output bytes filled; they always stop on a
// character boundary, and stop early only when the output is full. The
// case conversions and the width conversions do nothing (0 and 0) when
// the capacity is below the input length. `dst` may be `src` itself (the
// conversion then never writes past the input's length); other
// overlapping buffers are not allowed. String forms take texts of any
// length and grow their output as needed. An OffsetMap, when given,
// receives the length changes (appended to what it holds) in terms of the
// input's offsets. Thread-safe on the caller's data.

class OffsetMap;

// Full case folding (Unicode 13.0, no Turkic mappings): U+00DF becomes
// "ss", U+0130 "i" U+0307 (growing the text).
void ToCaseFolded(const char* src, int src_length, char* dst, int dst_capacity,
                  int* bytes_consumed, int* bytes_filled);
std::string ToCaseFolded(std::string_view src);
std::string ToCaseFolded(const char* src, size_t length);

// Simple lowercase mapping (U+0130 becomes "i", shrinking the text).
void ToLower(const char* src, int src_length, char* dst, int dst_capacity, int* bytes_consumed,
             int* bytes_filled, OffsetMap* offsetmap = nullptr);
std::string ToLower(std::string_view src);
std::string ToLower(const char* src, size_t length);

// Simple lowercase mapping, and full-width digits and Latin letters to
// ASCII digits and lowercase letters. With `halfwidth_katakana_to_fullwidth`
// half-width katakana (U+FF65-U+FF9F) become full-width too, a letter and
// a following sound mark becoming one voiced letter where one exists
// (U+FF76 U+FF9E is U+30AC) and the combining mark U+3099 or U+309A
// otherwise.
void ToLowerFoldingWidth(const char* src, int src_length, bool halfwidth_katakana_to_fullwidth,
                         char* dst, int dst_capacity, int* bytes_consumed, int* bytes_filled,
                         OffsetMap* offsetmap = nullptr);
std::string ToLowerFoldingWidth(std::string_view src, bool halfwidth_katakana_to_fullwidth,
                                OffsetMap* offsetmap = nullptr);

// Simple uppercase mapping (U+00DF unchanged).
void ToUpper(const char* src, int src_length, char* dst, int dst_capacity, int* bytes_consumed,
             int* bytes_filled);
std::string ToUpper(std::string_view src);
std::string ToUpper(const char* src, size_t length);

// Simple titlecase mapping of every character (U+01C6 becomes U+01C5).
std::string ToTitle(std::string_view src);

// Full-width forms to what they widen: U+FF01-U+FF5E to ASCII, U+3000 to a
// space, U+FF5F/U+FF60 to U+2985/U+2986, U+FFE0-U+FFE6 to the signs. When
// `is_plain_text` is false the results " & ' < > are written as &quot;
// &amp; &apos; &lt; &gt; (markup), which grows the text: the buffer form
// then stops where the output is full.
void FullWidthToAscii(const char* src, int src_length, bool is_plain_text, char* dst,
                      int dst_capacity, int* bytes_consumed, int* bytes_filled);
std::string FullWidthToAscii(std::string_view src, bool is_plain_text);

// Full-width digits and Latin letters to ASCII.
void FullWidthAlnumToAscii(const char* src, int src_length, char* dst, int dst_capacity,
                           int* bytes_consumed, int* bytes_filled);
std::string FullWidthAlnumToAscii(std::string_view src);

// Full-width katakana, their sound marks and the Japanese punctuation that
// has half-width forms to half width; a voiced letter becomes two
// characters (U+30AC is U+FF76 U+FF9E), growing the text.
void KatakanaToHalfWidth(const char* src, int src_length, char* dst, int dst_capacity,
                         int* bytes_consumed, int* bytes_filled);
std::string KatakanaToHalfWidth(std::string_view src);

// Backslash escapes: U+0009, U+000A, U+000D, U+0022, U+0027, U+005C as \t
// \n \r \" \' \\; other characters U+0020-U+007E as themselves; other code
// points up to U+FFFF as \uXXXX, above as \UXXXXXXXX (upper-case hex
// digits). The buffer form writes whole escapes only and stops before the
// first one that does not fit; it does nothing when the input or the
// capacity is 0 or less.
void EscapeUnicode(const char* src, int src_length, char* dst, int dst_capacity,
                   int* bytes_consumed, int* bytes_filled);
std::string EscapeUnicode(std::string_view src);
std::string EscapeUnicode(const char* src, size_t length);

// Lowercases the ASCII letters of `src` into `dst` up to the first byte of
// 0x80 or more (4 bytes at a time). Returns kExitOutputFull (239) and does
// nothing when dst_capacity < src_length; otherwise reports the bytes done
// (consumed = filled) and the letters changed, and returns kExitDone (241)
// when fewer than 4 bytes are left unconverted, kExitDoAgain (253)
// otherwise (by the bytes left, whatever the progress). Does not check
// UTF-8; `dst` may be `src`.
int AsciiToLowerCounted(const char* src, int src_length, char* dst, int dst_capacity,
                        int* bytes_consumed, int* bytes_filled, int* chars_changed);

#endif  // CORVA_UTIL_UTF8_INTERNAL_UNILIB_H_
