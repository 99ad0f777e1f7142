#ifndef CORVA_UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_
#define CORVA_UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_

// Precompiled byte-level state machines over UTF-8 text, and the engine that
// runs them: scanning (how far is a text acceptable to a table), replacing
// (rewrite each character the table maps) and property lookup (a small
// value per character). The tables are constant records (utf8tables.h);
// nothing is built at run time. Thread-safe: the engine keeps no state.
//
// A table's rows hold one entry per byte value. The walk starts in the
// start block; an entry below 240 (below 0x8000 in 16-bit tables) names the
// next row, which begins at the start block plus (entry << row_shift); an
// entry of 240 or more is an exit code (kExit*). In rows of 64 entries the
// index is still the full byte value, so a row's continuation-byte entries
// lie two rows further on. The rows one, two and three row widths after
// the current one, at the same byte, hold the bytes that the set-last and
// shrink exits write and the remap exits' index; the start block's rows
// are always 256 wide.
//
// Lengths are 32-bit byte counts, as in the tables' own arithmetic;
// callers with longer texts work in pieces (see unilib.h).

#include <cstdint>

class OffsetMap;

// One replacement of a replacing table.
struct RemapEntry {
  uint8_t delete_bytes;  // low 7 bits: output bytes taken back; top bit: a
                         // next-state value follows the replacement text
  uint8_t add_bytes;     // low 7 bits: replacement bytes; top bit: in markup
                         // mode (plain-text flag false) the next entry
                         // applies instead
  uint16_t bytes_offset;  // of the replacement text in remap_text
};

// A table, with 8-bit (Utf8StateTable) or 16-bit (Utf8StateTable2) entries.
template <typename Entry>
struct Utf8StateTableOf {
  uint32_t start_state;       // offset in entries of the start block
  uint32_t start_state_size;  // length in entries of the start block
  uint32_t table_size;        // length in entries of `states`
  int32_t max_expansion;      // most output bytes one input byte becomes
  int32_t row_shift;          // log2 of the row width: 8 or 6
  int32_t entry_width;        // 1 or 2; informational
  uint32_t fast_low;          // the 8-byte skip's low byte, in all four bytes
  uint32_t fast_high_add;     // added to each byte in the same test
  const Entry* states;
  const RemapEntry* remaps;   // replacing tables only
  const uint8_t* remap_text;  // replacing tables only
  const uint8_t* fast_flags;  // 256 bytes: nonzero = not skippable
};
using Utf8StateTable = Utf8StateTableOf<uint8_t>;
using Utf8StateTable2 = Utf8StateTableOf<uint16_t>;

// Exit codes (8-bit values; a 16-bit table stores code + kExit16Offset).
enum Utf8StateExit : int {
  kExitOutputFull = 239,     // engine only: the output cannot take more
  kExitBadUtf8 = 240,        // not well-formed at this character
  kExitDone = 241,           // engine only: all input consumed
  kExitStop = 242,           // stop before this character
  kExitSetLast1 = 243,       // rewrite the last 1, 2 or 3 output bytes
  kExitSetLast2 = 244,
  kExitSetLast3 = 245,
  kExitShrink2To1 = 246,     // the last bytes become fewer bytes
  kExitShrink3To1 = 247,
  kExitShrink3To2 = 248,
  kExitRemapShort = 249,     // replacement, one-byte remap index
  kExitRemapLong = 250,      // replacement, two-byte remap index
  kExitSetLast1Start = 251,  // one-byte replacement decided in the start block
  kExitRemapKana = 252,      // as 249, then the katakana sound-mark merge
  kExitDoAgain = 253,        // stop; the caller calls again from here
  kExitPlaceholder = 254,    // stop (unused by the library's tables)
  kExitPlaceholder2 = 255,
};
enum : int {
  kExit16Offset = 32528,
  kExitDoAgain_2 = kExitDoAgain + kExit16Offset,
  kExitOutputFull_2 = 0x7FFF,
};

// Scans `str` with `table` and returns kExitDone when every byte was
// accepted, else the exit that stopped the scan; *bytes_consumed always
// ends on a character boundary. kExitDoAgain restarts the scan (with its
// 8-byte skip) from where it stopped, so it is never returned; one that
// does not move past where the round began (a faulty table) is a fatal
// check failure.
int GenericScan(const Utf8StateTable& table, const char* str, int str_length,
                int* bytes_consumed);

// One replacing pass of `src` into `dst` (capacity `dst_capacity`).
// Returns kExitOutputFull (capacity below the input length at entry, or a
// replacement that would leave less free output than unread input),
// kExitBadUtf8, kExitDone, kExitStop, kExitDoAgain or 254/255, with the
// counts at a character boundary: input consumed, output filled, and
// replacements made. `is_plain_text` false selects the markup variants of
// replacements that have one. `offsetmap`, when given, receives the
// length changes.
int GenericReplace(const Utf8StateTable& table, const char* src, int src_length, char* dst,
                   int dst_capacity, bool is_plain_text, int* bytes_consumed, int* bytes_filled,
                   int* chars_changed, OffsetMap* offsetmap);

// GenericReplace again and again from where it stopped while it returns
// kExitDoAgain; the counts add up; returns the last exit.
int GenericReplaceAll(const Utf8StateTable& table, const char* src, int src_length, char* dst,
                      int dst_capacity, bool is_plain_text, int* bytes_consumed,
                      int* bytes_filled, int* chars_changed, OffsetMap* offsetmap);

// GenericReplaceAll for 16-bit tables; returns the 8-bit exit code.
int GenericReplace2(const Utf8StateTable2& table, const char* src, int src_length, char* dst,
                    int dst_capacity, bool is_plain_text, int* bytes_consumed, int* bytes_filled,
                    int* chars_changed, OffsetMap* offsetmap);

// The value of the character at *src (at most *src_length bytes); advances
// *src and lowers *src_length by its length. 0 and no move when nothing is
// left; 0 and a move of one byte at a bad lead byte or a character that
// does not fit. Continuation bytes are not checked.
uint8_t GenericProperty(const Utf8StateTable& table, const uint8_t** src, int* src_length);
// True when the value of the character at `src` is nonzero. `src` must hold
// a whole well-formed character.
bool HasGenericProperty(const Utf8StateTable& table, const char* src);
// As GenericProperty, for tables whose three-byte rows are reached in steps
// 16 times larger (and by a signed step after that).
uint8_t GenericPropertyWide(const Utf8StateTable& table, const uint8_t** src, int* src_length);
uint16_t GenericProperty2(const Utf8StateTable2& table, const uint8_t** src, int* src_length);
bool HasGenericProperty2(const Utf8StateTable2& table, const char* src);
// Walks characters while their value is 0: kExitDone with *bytes_consumed
// at the first character with a value (or the end); kExitBadUtf8 at a bad
// lead byte or a character that does not fit.
int GenericSpan2(const Utf8StateTable2& table, const char* src, int src_length,
                 int* bytes_consumed);

#endif  // CORVA_UTIL_UTF8_INTERNAL_UTF8STATETABLE_H_
