#ifndef CORVA_STRINGS_NUMBERS_H_
#define CORVA_STRINGS_NUMBERS_H_

// Numbers as text and text as numbers.
//
// Formatting: the shortest text that reads back as the same double or
// float, fixed-width hexadecimal, base 36, byte counts with a unit letter,
// and the HTTP date of a time.
// Parsing: lenient readers of a leading number that fall back to a
// caller's default, a strict 32-bit reader with a base, fixed-width
// hexadecimal readers, byte counts with a unit letter, yes/no words,
// numeric ranges ("3-5", "<10", "$5..$8"), and a comparison of texts that
// orders runs of digits by their value.
//
// Number text never depends on the process locale: the decimal point is
// ".", whitespace is ASCII whitespace. Every function is thread-safe and
// works on its caller's data only.

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/numeric/int128.h"

// ---- Formatting ----

// The room FormatDouble and FormatFloat need, the NUL included.
constexpr size_t kFastToBufferSize = 32;

// `value` with 15 significant digits ("%.15g") when that text reads back
// as `value`, else with 17 ("%.17g"). Infinities and NaN print as "inf",
// "-inf", "nan" and "-nan".
std::string DoubleToString(double value);
// The same text written into buffer[0, kFastToBufferSize); returns buffer.
char* FormatDouble(double value, char* buffer);

// The shortest text that reads back as `value`: the fewest significant
// digits strictly inside the value's rounding interval, which reaches half
// way to the next float toward zero on both sides (so a decimal exactly
// half way to a neighbour, whose reading depends on the reader's tie rule,
// is never printed). Laid out by magnitude:
//   NaN: "nan" (either sign); zeros: "0" and "-0"; "inf" and "-inf";
//   below 1e-4: exponent form, "1.5e-05";
//   1e-4 up to 1: "0.0001", "0.25";
//   1 up to 1e8: the integer part in full, then the fraction's digits if it
//   has any ("16777216", "1.05");
//   1e8 and above: exponent form with at least two exponent digits,
//   "1e+08", "3.4028235e+38".
std::string FloatToString(float value);
// The same text written into buffer[0, kFastToBufferSize); returns buffer.
char* FormatFloat(float value, char* buffer);

// "true" or "false".
std::string BoolToString(bool value);

// Exactly 16 lower-case hexadecimal digits: 255 gives "00000000000000ff".
std::string Uint64ToHex16(uint64_t value);

// Exactly 32 lower-case hexadecimal digits, the high 64 bits first.
std::string Uint128ToHex32(absl::uint128 value);

// Decimal text of `value`, shortened with a unit letter when the magnitude
// is at least twice the unit: T (2^40), G (2^30), M (2^20), K (2^10). The
// magnitude is shifted, not rounded: 3071 gives "2K", 2047 gives "2047",
// -4096 gives "-4K".
std::string Int64ToUnitString(int64_t value);

// Writes `value` in base 36 (digits 0-9 then a-z) and a NUL to
// buffer[0, buf_size); returns the number of digits, or 0 when they and
// the NUL do not fit (the buffer then holds a NUL in its last byte and
// partial digits before it). A zero `buf_size` or a null buffer is a fatal
// error.
int Uint64ToBase36(uint64_t value, size_t buf_size, char* buffer);

// Removes leading "0" characters but always keeps the last character:
// "0012" becomes "12", "000" becomes "0", "0x" becomes "x", "0.5" ".5".
void StripLeadingZeros(std::string* text);

// The room FormatHttpDate needs, the NUL included.
constexpr size_t kHttpDateBufferSize = 30;

// Writes the HTTP date of `t` (seconds since the Unix epoch, UTC; 0 means
// now), e.g. "Sun, 06 Nov 1994 08:49:37 GMT", to
// buffer[0, kHttpDateBufferSize) and returns buffer. A time before the
// epoch or after the end of the year 3000 gives "Invalid:<t>".
char* FormatHttpDate(int64_t t, char* buffer);

// ---- Lenient readers ----
//
// Each reads one number at the start of text[0, len) the way the C
// library's conversions do (leading whitespace, a sign, with base 0 "0x"
// for hexadecimal and a leading "0" for octal) and ignores what follows;
// reading stops at a NUL byte too. When no digit is read, the caller's
// default comes back; an out-of-range value comes back clamped (the 32-bit
// unsigned readers negate after a "-", modulo 2^32).
int32_t ReadInt32OrDefault(const char* text, size_t len, int32_t default_value);
uint32_t ReadUInt32OrDefault(const char* text, size_t len, uint32_t default_value);
int32_t ReadDecInt32OrDefault(const char* text, size_t len, int32_t default_value);
uint32_t ReadDecUInt32OrDefault(const char* text, size_t len, uint32_t default_value);
int64_t ReadInt64OrDefault(const char* text, size_t len, int64_t default_value);
uint64_t ReadUInt64OrDefault(const char* text, size_t len, uint64_t default_value);
int64_t ReadDecInt64OrDefault(const char* text, size_t len, int64_t default_value);
uint64_t ReadDecUInt64OrDefault(const char* text, size_t len, uint64_t default_value);
uint64_t ReadHexUInt64OrDefault(const char* text, size_t len, uint64_t default_value);

// The double at the start of the NUL-terminated `text` (strtod's syntax,
// hexadecimal and "inf"/"nan" included), or `default_value` when nothing
// is read or the value is out of range ("1e999", "1e-400"). Trailing text
// is ignored: "2.5kg" gives 2.5.
double ReadDoubleOrDefault(const char* text, double default_value);

// After leading whitespace, the longest run of ASCII letters and digits:
// "1", "y", "yes", "true" (any case) are true; "0", "n", "no", "false"
// are false; anything else gives `default_value`. What follows the run
// is ignored ("yes please" is true).
bool ReadBoolOrDefault(const char* text, size_t len, bool default_value);

// ---- Strict readers ----

// The whole of text[0, len), with surrounding whitespace and an optional
// "+", as an unsigned 32-bit number in `base` (2 to 36; 0 picks 16 for
// "0x", 8 for a leading "0", else 10; 16 accepts "0x"). *out is set to 0
// first. False for a null or empty text, a "-", a bad base or a byte that
// is no digit of the base (*out then holds the value read before it), and
// for a value above 4294967295 (*out then holds 4294967295).
bool ParseUint32WithBase(const char* text, int len, uint32_t* out, int base);

// Exactly 16 hexadecimal digits into *out; else false, *out untouched.
bool ParseHex16ToUint64(const char* text, size_t len, uint64_t* out);

// 1 to 32 hexadecimal digits into *out (zeroed first); the last 16 digits
// are the low 64 bits. False for any other length or a non-digit.
bool ParseHexToUint128(const char* text, size_t len, absl::uint128* out);

// A decimal number (strtoull's syntax) optionally followed by a unit
// letter K, M, G or T (either case, powers of 1024); bytes after the
// letter are ignored ("12KB" is 12288). The product wraps on overflow. Any
// other byte after the number is reported through Abseil's raw log ("Invalid
// mnemonic: ...") and the number comes back unscaled.
int64_t ParseUint64WithUnit(const char* text);

// True when every byte of text[0, len) is a hexadecimal digit; true for a
// length of 0 or less.
bool IsAllHexDigits(const char* text, int len);

// ---- Natural order ----

// Compares two texts bytewise, except that runs of digits compare by
// their value ("a2" < "a10"). Runs of equal value with different numbers of
// leading zeros are equal unless `zeros_first`, which puts the run with
// more zeros first ("a010" < "a10"). Returns -1, 0 or 1.
int NaturalCompare(const char* a, size_t a_len, const char* b, size_t b_len, bool zeros_first);
int NaturalCompareCStr(const char* a, const char* b, bool zeros_first);

// ---- Numeric ranges ----

// What ParseNumberRange accepts.
struct NumberRangeOptions {
  // Bytes that may stand between the bounds (NUL-terminated). A "-" lets a
  // leading "-" make a one-sided range ("-5"); a "." separates as "..".
  const char* separator_chars = "-";
  // A text with one bound and no separator is rejected.
  bool separator_required = false;
  // Bytes that may follow the range (NUL-terminated).
  const char* terminator_chars = "";
  // The end of the text (or of its length) may end the range.
  bool end_of_text_ok = true;
  // "?" stands for a bound and leaves that side unbounded.
  bool question_mark_unbounded = false;
  // How many of the two bounds must be present: 0, 1 or 2.
  uint32_t required_bound_count = 1;
  // When false, *from and *to start as minus and plus infinity.
  bool keep_unset_bounds = false;
  // A "$" may precede a bound.
  bool currency_allowed = false;
  // "<", ">", "<=" or ">=" in front give a one-sided range.
  bool comparators_allowed = false;
};

// Reads a range of two numbers from `text` (at most `len` bytes; -1 reads
// to the NUL) into *from and *to: "3-5", "-5" (up to 5), "3-" (from 3),
// "-3-5", "1..5", "<=5", "$5..$8", "?-7". *end receives where reading
// stopped. *is_currency (may be null) tells whether a "$" preceded a bound.
// Returns false for a text the options reject; the outputs may then hold
// partial results.
bool ParseNumberRange(const char* text, int len, const char** end, double* from, double* to,
                      bool* is_currency, const NumberRangeOptions& options);

#endif  // CORVA_STRINGS_NUMBERS_H_
