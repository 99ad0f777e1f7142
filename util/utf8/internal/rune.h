#ifndef CORVA_UTIL_UTF8_INTERNAL_RUNE_H_
#define CORVA_UTIL_UTF8_INTERNAL_RUNE_H_

// Runes: Unicode code points in a signed 32-bit integer. Decoding and
// encoding of one UTF-8 character, zero-terminated UTF-8 strings and rune
// strings with the C library's string semantics, and classification and
// simple case mapping by constant tables of the Unicode Character Database
// 6.1 (frozen: later Unicode versions do not change these answers).
//
// Plain functions over caller-owned memory, no state; thread-safe. Only
// RuneStringDuplicate allocates (malloc; the caller frees). Lengths are
// 64-bit so that no caller's size is cut; a length of 0 or less means no
// bytes.

#include <cstdint>

typedef int32_t Rune;

enum : Rune {
  kRuneError = 0xFFFD,  // stands for a decoding error
  kRuneSelf = 0x80,     // runes below this are single bytes
  kRuneMax = 0x10FFFF,
  kUtfMax = 4,          // bytes in the longest UTF-8 character
};

// ---- One character ----

// Decodes the character at `str` into *rune and returns its length (1-4).
// As many bytes as the lead byte announces must be readable, or a 0 byte
// must come first. A bad sequence (stray continuation byte, overlong form,
// value above U+10FFFF, lead byte F8-FF) gives U+FFFD and 1. Encoded
// surrogates (ED A0 80 ...) decode as themselves.
int DecodeRune(Rune* rune, const char* str);

// As DecodeRune, reading at most `length` bytes: returns 0 with U+FFFD when
// `length` is 0 or less or cuts the sequence off.
int DecodeRuneBounded(Rune* rune, const char* str, int64_t length);

// DecodeRuneBounded into *rune and *rune_length; true when the result is a
// character (not U+FFFD, or U+FFFD read from its own three bytes).
bool DecodeValidRuneBounded(const char* str, int64_t length, Rune* rune, int* rune_length);

// Writes the UTF-8 form of `rune` to `str` (room for kUtfMax bytes) and
// returns its length. Negative values and values above U+10FFFF are written
// as U+FFFD; surrogate values as three bytes.
int EncodeRune(char* str, Rune rune);

// The number of bytes EncodeRune writes for `rune`.
int RuneUtf8Length(Rune rune);

// The sum of RuneUtf8Length over runes[0, count); 0 when count <= 0.
int64_t RunesUtf8Length(const Rune* runes, int64_t count);

// True when `length` bytes hold the whole sequence that str[0] announces
// (by the lead byte alone: the other bytes are not looked at).
bool IsCompleteRune(const char* str, int64_t length);

// ---- Zero-terminated UTF-8 strings ----

// Characters before the 0 byte; a bad sequence counts as one of one byte.
int64_t CountUtf8Runes(const char* str);

// Characters in the first `length` bytes, stopping early at a 0 byte or at
// a sequence that the length cuts off.
int64_t CountUtf8RunesBounded(const char* str, int64_t length);

// The first (last) character of `str` that decodes to `rune` (a bad byte
// decodes to U+FFFD), or null. For a rune below 0x80 this is the byte
// search of the C library, which finds the terminator for 0.
const char* FindRuneInUtf8(const char* str, Rune rune);
const char* FindLastRuneInUtf8(const char* str, Rune rune);

// The first place where `needle` occurs in `haystack`, or null; an empty
// needle gives `haystack`.
const char* FindUtf8InUtf8(const char* haystack, const char* needle);

// Copies `src` into [dst, dst_end) and returns a pointer to the 0 byte it
// wrote. When the room is too small the copy is cut at a character start so
// that the result is whole characters followed by 0 (the character that
// would end on the last byte of the room is dropped as well). Nothing is
// written when dst >= dst_end; dst is returned then.
char* CopyUtf8Bounded(char* dst, char* dst_end, const char* src);

// ---- Zero-terminated rune strings (the C library's str* semantics) ----

int64_t RuneStringLength(const Rune* s);
// First (last) occurrence of `rune`, or null; for 0 the terminator.
const Rune* RuneStringFind(const Rune* s, Rune rune);
const Rune* RuneStringFindLast(const Rune* s, Rune rune);
// 1 or -1 at the first rune that differs (signed comparison), 0 when both
// end together; the N form looks at no more than n runes.
int RuneStringCompare(const Rune* a, const Rune* b);
int RuneStringCompareN(const Rune* a, const Rune* b, int64_t n);
// Copies with the terminator; returns dst.
Rune* RuneStringCopy(Rune* dst, const Rune* src);
// Copies at most n runes, filling the rest of the n with 0 after a copied
// terminator; no terminator when src has n runes or more. Returns dst.
Rune* RuneStringCopyN(Rune* dst, const Rune* src, int64_t n);
// Copies into [dst, dst_end): nothing when dst >= dst_end (returns dst);
// otherwise until the terminator (returns just past it) or until the end,
// where the last slot becomes 0 (returns a pointer to it).
Rune* RuneStringCopyBounded(Rune* dst, Rune* dst_end, const Rune* src);
// Appends src at dst's terminator; returns dst.
Rune* RuneStringAppend(Rune* dst, const Rune* src);
// Appends at most n runes of src and a terminator; returns dst.
Rune* RuneStringAppendN(Rune* dst, const Rune* src, int64_t n);
// A malloc'ed copy (the caller frees it), or null when allocation fails.
Rune* RuneStringDuplicate(const Rune* s);
// The first occurrence of `needle` in `haystack`, or null; an empty needle
// gives haystack.
const Rune* RuneStringFindString(const Rune* haystack, const Rune* needle);

// ---- Classes and simple case maps (Unicode 6.1) ----

// White space: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF.
bool IsSpaceRune(Rune c);
// Decimal digits (general category Nd).
bool IsDigitRune(Rune c);
// Han ideographs: U+3006-U+3007, U+3021-U+3029, U+3038-U+303A,
// U+3400-U+4DB5, U+4E00-U+9FBB, U+F900-U+FA2D, U+20000-U+2A6D6,
// U+2F800-U+2FA1D.
bool IsIdeographicRune(Rune c);
// Letters (general category L).
bool IsLetterRune(Rune c);
// Upper-case letters and whatever ToLowerRune changes, minus what both
// ToLowerRune and ToUpperRune change (the title-case letters).
bool IsUpperRune(Rune c);
// Lower-case letters and whatever ToUpperRune changes, minus what both
// change, minus U+0345.
bool IsLowerRune(Rune c);
// The c that ToLowerRune changes and that ToTitleRune of the lower-case
// form gives back (so U+01C5, and also the capital A).
bool IsTitleRune(Rune c);
// Simple case mappings; a rune without one comes back unchanged.
Rune ToUpperRune(Rune c);
Rune ToLowerRune(Rune c);
Rune ToTitleRune(Rune c);

#endif  // CORVA_UTIL_UTF8_INTERNAL_RUNE_H_
