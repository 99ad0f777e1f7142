#ifndef CORVA_STRINGS_ESCAPING_H_
#define CORVA_STRINGS_ESCAPING_H_

// Escaping of text:
// - backslash escaping by delimiter: a backslash in front of each delimiter
//   byte (or member of a byte set), its removal, and the search for the
//   first delimiter that no backslash escapes;
// - C-style unescaping of string-literal bodies ("\n", "\101", "\x41",
//   "\u00e9", "\U0001F600"), with an ERROR line in the base library's log
//   for each malformed escape (the escape is dropped and the text goes on);
// - the UTF-8 encoding of one code point;
// - Base64 without "=" padding.
//
// Every function works on its caller's data only: thread-safe for distinct
// outputs, no state kept between calls. Lengths are byte counts.

#include <cstddef>
#include <cstdint>
#include <string>

// A set of byte values: bit (c % 64) of words[c / 64] is set when byte c is
// a member. A plain aggregate; the default set is empty.
struct ByteSet {
  uint64_t words[4] = {0, 0, 0, 0};

  // The set of the bytes of `members` (a NUL-terminated string).
  static ByteSet Of(const char* members);

  void Add(unsigned char c) { words[c >> 6] |= uint64_t{1} << (c & 63); }
  bool Contains(unsigned char c) const { return (words[c >> 6] >> (c & 63)) & 1; }
};

// Appends src[0, len) to *dest with a backslash in front of every `delim`
// (every member of `delims`). Other bytes, backslashes included, are copied
// as they are.
void EscapeWithBackslash(const char* src, size_t len, char delim, std::string* dest);
void EscapeWithBackslash(const char* src, size_t len, const ByteSet& delims, std::string* dest);

// Appends src[0, len) to *dest with the backslash removed in front of every
// `delim` (member of `delims`). A backslash in front of anything else is
// kept, so "\\\\" stays two backslashes unless the backslash itself is a
// member (then the pair becomes one); a trailing backslash is kept.
void UnescapeBackslashed(const char* src, size_t len, char delim, std::string* dest);
void UnescapeBackslashed(const char* src, size_t len, const ByteSet& delims, std::string* dest);

// The index in text[0, len) of the first `delim` (member of `delims`) that
// no backslash escapes, or -1. A backslash escapes the byte after it. When
// the backslash itself is searched for, runs of backslashes pair up: the
// last backslash of an odd run is found unless it escapes a searched-for
// byte (then that byte counts into the run).
int64_t FindFirstUnescaped(const char* text, size_t len, char delim);
int64_t FindFirstUnescaped(const char* text, size_t len, const ByteSet& delims);

// Unescapes the C escapes of the NUL-terminated `source` into `dest` and
// NUL-terminates it; returns the number of bytes written before the NUL.
// `dest` may be `source` itself (the result is never longer than the
// source); otherwise it needs room for strlen(source) + 1 bytes.
// Escapes: \a \b \f \n \r \t \v \\ \? \' \", one to three octal digits,
// \x with any number of hexadecimal digits, \u with exactly 4 and \U with
// exactly 8 hexadecimal digits (the code point is written as UTF-8).
// Malformed escapes are logged at ERROR and dropped:
//   "Value of \<octal digits> exceeds 8 bits"
//   "Value of \x<digits> exceeds 8 bits"
//   "String cannot end with \x"
//   "\x cannot be followed by a non-hex digit: \x<byte>"
//   "surrogate character (0xD800-DFFF): \u<4 digits>" (or \U<8 digits>)
//   "\u must be followed by 4 hex digits: \u<digits read>"
//   "\U must be followed by 8 hex digits: \U<digits read>"
//   "Value of \U<digits read> exceeds Unicode limit (0x10FFFF)"; the \U
//       digits not yet read are then copied as ordinary text
//   "Unknown escape sequence: \<byte>"
//   "String cannot end with \: <source>"; the result ends there.
size_t UnescapeCLiteralInPlace(const char* source, char* dest);

// Unescapes `src` (up to its first NUL byte) into *dest, which then holds
// exactly the unescaped bytes; returns their count. A null `dest` is a
// fatal CHECK failure.
size_t UnescapeCLiteralToString(const std::string& src, std::string* dest);

// The unescaped bytes of `src` as a new string.
std::string UnescapedCLiteral(const std::string& src);

// Writes the UTF-8 encoding of `code_point` to out[0, 4) and returns its
// length: 1 below 0x80, 2 below 0x800, 3 up to 0xFFFF, else 4. No range
// check: surrogates are encoded as 3 bytes, values above 0x10FFFF keep
// their low 21 bits.
int EncodeUtf8Char(char* out, uint32_t code_point);

// Replaces *dest with the Base64 text of src[0, len) (alphabet A-Z, a-z,
// 0-9, "+", "/") without "=" padding: 4 * (len / 3) characters plus 0, 2
// or 3 for a remainder of 0, 1 or 2 bytes.
void Base64EscapeUnpadded(const unsigned char* src, size_t len, std::string* dest);

#endif  // CORVA_STRINGS_ESCAPING_H_
