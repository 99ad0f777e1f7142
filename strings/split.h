#ifndef CORVA_STRINGS_SPLIT_H_
#define CORVA_STRINGS_SPLIT_H_

// Cutting text apart: tokens and numbers taken one at a time from a moving
// cursor, lists and ranges of integers, key-value lines, splitting with
// backslash escapes, CSV lines, lines whose fields hold bracketed or
// quoted parts, clipping with an ellipsis and wrapping into lines.
//
// Whitespace is ASCII whitespace: space, \t, \n, \v, \f, \r. Operations
// that fill a container append to it unless they say they clear it. All
// functions are reentrant and touch only their arguments; caller errors
// named below end the process.

#include <bitset>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"

// ---- Cursors ----
// A cursor points into a NUL-terminated text; a null cursor means the text
// is used up. Delimiter sets are NUL-terminated lists of bytes.

// The text from the cursor up to the first delimiter (empty when the
// delimiter is right at the cursor); the cursor moves past that delimiter,
// or becomes null when there is none. A null cursor gives "".
std::string TakeNextToken(const char** cursor, const char* delimiters);

// Convert a number at the cursor (leading whitespace and a sign as the C
// library's strto* accept them, in the C locale) and store it in `*value`
// at once. True when digits were read and the byte after them is the end
// of the text (the cursor becomes null) or a delimiter (the cursor moves
// past it). False otherwise, with the cursor unchanged; a null cursor gives
// false and leaves `*value` alone. Overflow is not reported: the clamped
// value is stored. Base 0 reads "0x" as hexadecimal and a leading "0" as
// octal; `long` is 32 bits wide.
bool TakeNextInt(const char** cursor, const char* delimiters, int* value);
bool TakeNextLong(const char** cursor, const char* delimiters, int32_t* value);
bool TakeNextUInt(const char** cursor, const char* delimiters, unsigned int* value);
bool TakeNextInt64(const char** cursor, const char* delimiters, int64_t* value);
bool TakeNextUInt64(const char** cursor, const char* delimiters, uint64_t* value);
bool TakeNextDouble(const char** cursor, const char* delimiters, double* value);
bool TakeNextFloat(const char** cursor, const char* delimiters, float* value);
bool TakeNextDecInt(const char** cursor, const char* delimiters, int* value);
bool TakeNextDecLong(const char** cursor, const char* delimiters, int32_t* value);
bool TakeNextDecUInt(const char** cursor, const char* delimiters, unsigned int* value);
bool TakeNextDecInt64(const char** cursor, const char* delimiters, int64_t* value);
bool TakeNextDecUInt64(const char** cursor, const char* delimiters, uint64_t* value);
bool TakeNextHexUInt(const char** cursor, const char* delimiters, unsigned int* value);
bool TakeNextHexUInt64(const char** cursor, const char* delimiters, uint64_t* value);

// ---- Integer lists and ranges ----

// "from-to", "from", "-to" or "" (the text is cut at its first
// whitespace), each part a 32-bit decimal integer: stores the parts that
// are present and returns true; false, storing nothing, when a part does
// not parse. "5--3" gives 5 and -3; "-5" sets only `*to`.
bool ParseIntRange(absl::string_view text, int* from, int* to);

// Decimal numbers separated by whitespace: appends them and returns where
// reading stopped (the end of the last number, or where a conversion
// found no digits).
const char* ParseIntList(const char* text, std::vector<int>* values);
const char* ParseInt64List(const char* text, std::vector<int64_t>* values);

// ---- Key-value lines ----

// Splits "key<key delimiters>values": the key is the line up to its first
// key-delimiter byte; the values are the rest after the run of key
// delimiters, split at any value-delimiter byte with empty pieces skipped
// (all of it when `value_delimiters` is empty). Clears `*key` and
// `*values` first. False (logged at verbose level 1) without a key
// delimiter or without a value; the outputs may then be partly filled.
bool SplitLineIntoKeyAndValues(const std::string& line, const std::string& key_delimiters,
                               const std::string& value_delimiters, std::string* key,
                               std::vector<std::string>* values);

// Clears `*pairs`, splits the line at any pair-delimiter byte (empty
// pieces skipped; none given: the whole line) and appends (key, first
// value) of each piece, ("", "") for a piece without a key. True when every
// piece had a key and a value.
bool SplitLineIntoKeyValuePairs(const std::string& line, const std::string& key_delimiters,
                                const std::string& pair_delimiters,
                                std::vector<std::pair<std::string, std::string>>* pairs);

// ---- Splitting with backslash escapes ----
// A delimiter ends a token; "\" followed by a delimiter or by "\" stands
// for that byte; "\" followed by any other byte, or at the very end, stays
// as it is. The skipping forms drop empty tokens; the AllowEmpty forms
// keep them (an empty text gives one empty token). Vectors are appended
// to, sets inserted into. "\" as a delimiter is a caller error that ends
// the process. A set of delimiters is a membership map of byte values.

void SplitWithEscapes(absl::string_view text, char delimiter, std::vector<std::string>* out);
void SplitWithEscapesAnyOf(absl::string_view text, const std::bitset<256>& delimiters,
                           std::vector<std::string>* out);
void SplitWithEscapesAllowEmpty(absl::string_view text, char delimiter,
                                std::vector<std::string>* out);
void SplitWithEscapesAnyOfAllowEmpty(absl::string_view text, const std::bitset<256>& delimiters,
                                     std::vector<std::string>* out);
void SplitWithEscapesToSet(absl::string_view text, char delimiter, std::set<std::string>* out);
void SplitWithEscapesAnyOfToSet(absl::string_view text, const std::bitset<256>& delimiters,
                                std::set<std::string>* out);

// ---- CSV lines ----

// Splits the NUL-terminated `line` in place and appends each field's start.
// Leading and trailing whitespace of a field goes (unless it is the
// delimiter). With the delimiter ',', a field starting with '"' is quoted:
// "" inside stands for one '"', text after the closing quote up to the next
// ',' is dropped, and an unclosed quote runs to the end of the line. A
// final delimiter gives one more, empty, field; an empty line gives none.
void SplitCsvLine(char* line, char delimiter, std::vector<char*>* fields);
void SplitCsvLine(char* line, std::vector<char*>* fields);  // delimiter ','
// The same on a copy of `line` up to its first NUL byte.
void SplitCsvLine(const std::string& line, char delimiter, std::vector<std::string>* fields);

// ---- Nested lines ----
// Split at `delimiter` except inside nested parts. `symbol_pairs` is read
// two bytes at a time: an opening byte and its closer ("()\"\"" nests
// parentheses and double quotes); a final unpaired byte is its own closer,
// and a byte that is its own closer toggles. In the WithEscapes forms "\"
// makes the next byte ordinary (both stay in the text). A closer that was
// not expected is an error. `columns` must not be null; columns appended
// before an error stay.

// In place: the NUL-terminated `line` is cut by writing NULs over the
// delimiters, and each column's start is appended. Null on success; else
// the position of the unexpected closer, or of the terminating NUL when a
// part is left open.
char* SplitNestedLine(char* line, char delimiter, const char* symbol_pairs,
                      std::vector<char*>* columns);
char* SplitNestedLineWithEscapes(char* line, char delimiter, const char* symbol_pairs,
                                 std::vector<char*>* columns);

// Over the whole of `text` (NUL bytes included): views into it are
// appended. False on an unexpected closer or a part left open.
bool SplitNestedLineView(absl::string_view text, char delimiter, const char* symbol_pairs,
                         std::vector<absl::string_view>* columns);
bool SplitNestedLineViewWithEscapes(absl::string_view text, char delimiter,
                                    const char* symbol_pairs,
                                    std::vector<absl::string_view>* columns);

// ---- Clipping and wrapping ----

// When the string (up to its first NUL) is longer than `max_len`, cuts it
// at a whitespace byte near the limit (the whitespace goes) or at the
// limit, and appends "..." when max_len >= 4 so that the result stays
// within max_len: "hello wonderful world" with 10 gives "hello...". A
// negative max_len changes nothing.
void ClipWithEllipsis(std::string* s, int max_len);

// Appends the lines of `text` wrapped at `max_len` bytes, each cut at a
// whitespace byte near the limit when there is one; that whitespace starts
// the next line ("hello world foo" with 8 gives "hello", " world", " foo").
// With max_lines > 0 at most that many lines come, the last of them ending
// in "..." (within max_len when max_len >= 4) when text was left over.
// Nothing for max_len <= 0.
void WrapIntoLines(const char* text, int max_len, int max_lines, std::vector<std::string>* lines);

#endif  // CORVA_STRINGS_SPLIT_H_
