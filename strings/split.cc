/*
 * Cuts text into tokens, numbers, fields and lines, with most public functions being thin wrappers
 * that pick a template argument, a delimiter test or a flag for a shared worker. The number
 * cursors go through TakeNextNumber, the escape splitters through SplitEscaped, and the
 * nested-line splitters through ScanNested, which reports cut positions to a callback that either
 * writes NULs or builds views. The in-place splitters hand out pointers into the caller's buffer
 * and the view splitters hand out views of its text, so those results last only as long as that
 * memory. Clipping and wrapping share FindCut to choose where a line ends. State kept between
 * calls is the caller's cursor, plus one process-wide C locale.
 */
#include "strings/split.h"

#include <locale.h>
#include <stdlib.h>

#include <cstring>
#include <memory>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "strings/strtol32.h"

namespace {

// Plain char may be signed, so a byte such as 0xE9 could become -23. Going through unsigned char
// keeps table indexes within 0 to 255 and gives the ctype-style calls the argument they expect.
inline unsigned char U(char c) { return static_cast<unsigned char>(c); }
inline bool IsSpace(char c) { return absl::ascii_isspace(U(c)); }

// ---- Cursors ----

// The C locale, for the floating-point conversions: the decimal point is
// '.' whatever the process locale says. Made once, never freed; should the
// system refuse it (out of memory), the process locale serves.
locale_t CLocale() {
  // A function-local static is initialized once even if several threads arrive together, so
  // callers need no lock.
  static const locale_t c_locale = [] {
    const locale_t made = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return made != static_cast<locale_t>(0) ? made : LC_GLOBAL_LOCALE;
  }();
  return c_locale;
}

// The shared step behind the TakeNext number functions; `convert` has the shape of strto*, setting
// `end` to the first byte it did not use. With "12,7" and ",", the first call stores 12 and leaves
// the cursor at "7"; the second stores 7 and makes it null. With "12x" it returns false and the
// cursor stays put, yet 12 has already been stored, so callers must not take an unchanged `*value`
// for granted after a failure.
template <typename T, typename Convert>
bool TakeNextNumber(const char** cursor, const char* delimiters, T* value, Convert convert) {
  const char* start = *cursor;
  if (start == nullptr) return false;
  char* end = nullptr;
  *value = static_cast<T>(convert(start, &end));
  // Nothing was converted. This is also how a text with a final delimiter ends: after "12," the
  // cursor points at an empty string, not null, and the next call fails here.
  if (end == start) return false;
  if (*end != '\0' && std::strchr(delimiters, *end) == nullptr) return false;
  *cursor = *end == '\0' ? nullptr : end + 1;
  return true;
}

// These wrappers fix the base at compile time, so that each conversion has the same (start, end)
// signature and can be passed as `convert` to TakeNextNumber or ParseList.
template <int kBase>
int32_t Long32(const char* s, char** end) {
  return StrToLong32(s, end, kBase);
}
template <int kBase>
uint32_t ULong32(const char* s, char** end) {
  return StrToULong32(s, end, kBase);
}
template <int kBase>
int64_t Int64(const char* s, char** end) {
  return StrToInt64(s, end, kBase);
}
template <int kBase>
uint64_t UInt64(const char* s, char** end) {
  return StrToUInt64(s, end, kBase);
}
// A process locale with a decimal comma would read "1,5" as one number and swallow a ','
// delimiter; the explicit locale prevents that.
double Double(const char* s, char** end) { return strtod_l(s, end, CLocale()); }
// Converts straight to float, since going through double would round twice.
float Float(const char* s, char** end) { return strtof_l(s, end, CLocale()); }

// ---- Escapes ----

// Splits `text` by the escape rules of SplitWithEscapes*, handing each
// token to `emit`.
template <typename IsDelimiter, typename Emit>
void SplitEscaped(absl::string_view text, IsDelimiter delimiter_check, bool keep_empty,
                  Emit emit) {
  // A backslash counted as a delimiter would be taken by the delimiter branch below before it
  // could escape anything. The test runs before the loop, so it applies to an empty text too.
  ABSL_RAW_CHECK(!delimiter_check('\\'), "\\ is not allowed as a delimiter.");
  const char* const data = text.data();
  const size_t size = text.size();
  std::string token;
  // Ordinary bytes are copied in runs rather than singly. With delimiter ',' the text "a\,b,c"
  // adds "a", then the escaped ',', then the run "b", emits "a,b", and finally emits "c".
  size_t run = 0;  // start of the bytes not yet added to `token`
  size_t i = 0;
  while (i < size) {
    const char c = data[i];
    const bool is_delimiter = delimiter_check(c);
    if (!is_delimiter && c != '\\') {
      ++i;
      continue;
    }
    token.append(data + run, i - run);
    if (is_delimiter) {
      // `emit` gets a reference to a buffer that is cleared right after, so it must copy the token
      // if it wants to keep it.
      if (keep_empty || !token.empty()) emit(token);
      token.clear();
      ++i;
    } else if (i + 1 == size) {
      // This case has to be tested before the ones that read data[i + 1], because a view need not
      // have a readable byte after its end.
      token.push_back('\\');  // a backslash at the very end stays
      ++i;
    } else if (delimiter_check(data[i + 1]) || data[i + 1] == '\\') {
      token.push_back(data[i + 1]);
      i += 2;
    } else {
      token.append(data + i, 2);
      i += 2;
    }
    // Each branch above has dealt with the bytes before `i`, so the next run starts here;
    // otherwise they would be added to the token again.
    run = i;
  }
  // The last token has no delimiter after it. With `keep_empty`, a text ending in a delimiter
  // therefore yields one more empty token, and an empty text yields exactly one.
  token.append(data + run, size - run);
  if (keep_empty || !token.empty()) emit(token);
}

struct OneByte {
  char delimiter;
  bool operator()(char c) const { return c == delimiter; }
};
// Borrows the caller's set instead of copying it, so the set must outlive the splitting call.
struct AnyOf {
  const std::bitset<256>* delimiters;
  bool operator()(char c) const { return (*delimiters)[U(c)]; }
};

// ---- Nested lines ----

// What the symbol pairs make of each byte: the closer it expects when it
// opens a part (0 for none), and whether it closes some part.
struct NestingTables {
  explicit NestingTables(const char* symbol_pairs) {
    for (const char* p = symbol_pairs; *p != '\0'; p += 2) {
      const unsigned char open = U(p[0]);
      // An unpaired last byte closes itself. Should an opener occur in two pairs, the later pair
      // decides which closer it expects.
      const unsigned char close = p[1] == '\0' ? open : U(p[1]);
      closer[open] = static_cast<char>(close);
      closes[close] = true;
      // Leaves before `p += 2` could step over the terminating NUL and read beyond the string.
      if (p[1] == '\0') break;
    }
  }
  char closer[256] = {};
  bool closes[256] = {};
};

// kOpen means the text ended while some closer was still expected; kUnexpected means the walk
// stopped early at a closer that did not match the innermost open part.
enum class NestedResult { kBalanced, kOpen, kUnexpected };

// Walks the `size` bytes of `data` (with `nul_ends`, only up to a NUL) and
// reports each delimiter outside nested parts through `cut(index)`.
// `*stop` receives the index of an unexpected closer, else where the walk
// ended.
template <typename Cut>
NestedResult ScanNested(const char* data, size_t size, bool nul_ends, char delimiter,
                        const char* symbol_pairs, bool escapes, size_t* stop, Cut cut) {
  const NestingTables tables(symbol_pairs);
  std::string expected;  // stack of closers, innermost last
  size_t i = 0;
  // The size test comes first so that data[size] is never read for a view.
  for (; i < size && !(nul_ends && data[i] == '\0'); ++i) {
    const char c = data[i];
    if (escapes && c == '\\') {
      // The next byte has no meaning; a backslash at the very end has none
      // to pass over.
      if (i + 1 == size || (nul_ends && data[i + 1] == '\0')) {
        // Stepping past the backslash makes `*stop` the end of the text, here as after a normal
        // finish.
        ++i;
        break;
      }
      ++i;
      continue;
    }
    // The order of these tests matters. A delimiter outside nested parts cuts even if it is also a
    // symbol, and the expected closer is tried before openers so that a second '"' closes instead
    // of opening again. Openers still count inside quotes: with pairs () and "", the '(' in "("
    // starts a part of its own. For "a,(b,c),d" the cuts fall at 1 and 7, since the ',' at 4 finds
    // ')' on the stack.
    if (c == delimiter && expected.empty()) {
      cut(i);
    } else if (!expected.empty() && c == expected.back()) {
      expected.pop_back();
    } else if (tables.closer[U(c)] != '\0') {
      expected.push_back(tables.closer[U(c)]);
    } else if (tables.closes[U(c)]) {
      *stop = i;
      return NestedResult::kUnexpected;
    }
  }
  *stop = i;
  return expected.empty() ? NestedResult::kBalanced : NestedResult::kOpen;
}

char* SplitNestedInPlace(char* line, char delimiter, const char* symbol_pairs, bool escapes,
                         std::vector<char*>* cols) {
  ABSL_RAW_CHECK(cols != nullptr, "");
  // The first column starts before any delimiter is seen, so even an empty line gives one column.
  cols->push_back(line);
  size_t stop = 0;
  const NestedResult result =
      ScanNested(line, SIZE_MAX, /*nul_ends=*/true, delimiter, symbol_pairs, escapes, &stop,
                 [&](size_t i) {
                   // Writing a NUL here does not end the walk early: ScanNested has already read
                   // this byte and goes on with the next one.
                   line[i] = '\0';
                   cols->push_back(line + i + 1);
                 });
  return result == NestedResult::kBalanced ? nullptr : line + stop;
}

bool SplitNestedInView(absl::string_view text, char delimiter, const char* symbol_pairs,
                       bool escapes, std::vector<absl::string_view>* cols) {
  ABSL_RAW_CHECK(cols != nullptr, "");
  // The newest column provisionally reaches to the end of the text and is shortened once its
  // delimiter turns up. If the scan fails, the last column still covers all the remaining text.
  cols->push_back(text);
  size_t column_start = 0;
  size_t stop = 0;
  const NestedResult result = ScanNested(
      text.data(), text.size(), /*nul_ends=*/false, delimiter, symbol_pairs, escapes, &stop,
      [&](size_t i) {
        cols->back() = text.substr(column_start, i - column_start);
        column_start = i + 1;
        cols->push_back(text.substr(column_start));
      });
  return result == NestedResult::kBalanced;
}

// The first `c` in [from, end), or `end`.
char* FindOrEnd(char* from, char* end, char c) {
  if (from >= end) return end;
  void* hit = std::memchr(from, U(c), static_cast<size_t>(end - from));
  return hit == nullptr ? end : static_cast<char*>(hit);
}

// Where a line of at most `cut` bytes ends: the last whitespace byte at
// positions cut down to 1 (cut below 12) or down to max_len - 11, else
// `cut` itself.
size_t FindCut(const char* text, size_t cut, int max_len) {
  const ptrdiff_t lowest = cut < 12 ? 1 : static_cast<ptrdiff_t>(max_len) - 11;
  for (ptrdiff_t k = static_cast<ptrdiff_t>(cut); k >= lowest && k >= 1; --k) {
    if (IsSpace(text[k])) return static_cast<size_t>(k);
  }
  return cut;
}

}  // namespace

// ---- Cursors ----

std::string TakeNextToken(const char** cursor, const char* delimiters) {
  const char* start = *cursor;
  if (start == nullptr) return std::string();
  // A single delimiter can use strchr; testing delimiters[0] first keeps an empty set from being
  // read past its end. An empty set matches nothing, so the whole rest becomes the token.
  const char* end = (delimiters[0] != '\0' && delimiters[1] == '\0')
                        ? std::strchr(start, delimiters[0])
                        : std::strpbrk(start, delimiters);
  if (end == nullptr) {
    *cursor = nullptr;
    return std::string(start);
  }
  *cursor = end + 1;
  // "a," gives "a" and then one empty token before the cursor becomes null, so a loop should test
  // the cursor, not the token, to know when it is done.
  return std::string(start, static_cast<size_t>(end - start));
}

// Base 0 lets the text choose: "010" is read as 8 here but as 10 by TakeNextDecInt.
bool TakeNextInt(const char** cursor, const char* delimiters, int* value) {
  return TakeNextNumber(cursor, delimiters, value, Long32<0>);
}
bool TakeNextLong(const char** cursor, const char* delimiters, int32_t* value) {
  return TakeNextNumber(cursor, delimiters, value, Long32<0>);
}
bool TakeNextUInt(const char** cursor, const char* delimiters, unsigned int* value) {
  return TakeNextNumber(cursor, delimiters, value, ULong32<0>);
}
bool TakeNextInt64(const char** cursor, const char* delimiters, int64_t* value) {
  return TakeNextNumber(cursor, delimiters, value, Int64<0>);
}
bool TakeNextUInt64(const char** cursor, const char* delimiters, uint64_t* value) {
  return TakeNextNumber(cursor, delimiters, value, UInt64<0>);
}
bool TakeNextDouble(const char** cursor, const char* delimiters, double* value) {
  return TakeNextNumber(cursor, delimiters, value, Double);
}
bool TakeNextFloat(const char** cursor, const char* delimiters, float* value) {
  return TakeNextNumber(cursor, delimiters, value, Float);
}
bool TakeNextDecInt(const char** cursor, const char* delimiters, int* value) {
  return TakeNextNumber(cursor, delimiters, value, Long32<10>);
}
bool TakeNextDecLong(const char** cursor, const char* delimiters, int32_t* value) {
  return TakeNextNumber(cursor, delimiters, value, Long32<10>);
}
bool TakeNextDecUInt(const char** cursor, const char* delimiters, unsigned int* value) {
  return TakeNextNumber(cursor, delimiters, value, ULong32<10>);
}
bool TakeNextDecInt64(const char** cursor, const char* delimiters, int64_t* value) {
  return TakeNextNumber(cursor, delimiters, value, Int64<10>);
}
bool TakeNextDecUInt64(const char** cursor, const char* delimiters, uint64_t* value) {
  return TakeNextNumber(cursor, delimiters, value, UInt64<10>);
}
bool TakeNextHexUInt(const char** cursor, const char* delimiters, unsigned int* value) {
  return TakeNextNumber(cursor, delimiters, value, ULong32<16>);
}
bool TakeNextHexUInt64(const char** cursor, const char* delimiters, uint64_t* value) {
  return TakeNextNumber(cursor, delimiters, value, UInt64<16>);
}

// ---- Integer lists and ranges ----

bool ParseIntRange(absl::string_view text, int* from, int* to) {
  size_t end = 0;
  while (end < text.size() && !IsSpace(text[end])) ++end;
  text = text.substr(0, end);
  // The first '-' always separates, so a negative lower bound cannot be written: "-5-3" has an
  // empty low part and "5-3" as its high part, which fails to parse. Without a dash, substr takes
  // the whole text as the low part.
  const size_t dash = text.find('-');
  const absl::string_view low = text.substr(0, dash);
  const absl::string_view high =
      dash == absl::string_view::npos ? absl::string_view() : text.substr(dash + 1);
  int32_t low_value = 0;
  int32_t high_value = 0;
  if (!low.empty() && !absl::SimpleAtoi(low, &low_value)) return false;
  if (!high.empty() && !absl::SimpleAtoi(high, &high_value)) return false;
  // Both parts have been parsed by now, so a bad upper bound cannot leave `*from` changed.
  if (!low.empty()) *from = low_value;
  if (!high.empty()) *to = high_value;
  return true;
}

namespace {

template <typename T, typename Convert>
const char* ParseList(const char* text, std::vector<T>* values, Convert convert) {
  const char* p = text;
  while (true) {
    char* end = nullptr;
    const T value = convert(p, &end);
    // No digits at `p`, which may lie on whitespace already accepted after a number: for "1 2 x"
    // the returned pointer is at the space after 2, not at the x.
    if (end == p) return p;
    values->push_back(value);
    // A NUL is not whitespace, so the end of the text also leaves the loop here, as does a byte
    // such as the ',' in "1,2".
    if (!IsSpace(*end)) return end;
    p = end;
  }
}

}  // namespace

const char* ParseIntList(const char* text, std::vector<int>* values) {
  return ParseList(text, values, Long32<10>);
}

const char* ParseInt64List(const char* text, std::vector<int64_t>* values) {
  return ParseList(text, values, Int64<10>);
}

// ---- Key-value lines ----

bool SplitLineIntoKeyAndValues(const std::string& line, const std::string& key_delimiters,
                               const std::string& value_delimiters, std::string* key,
                               std::vector<std::string>* values) {
  key->clear();
  values->clear();
  const size_t key_end =
      key_delimiters.empty() ? std::string::npos : line.find_first_of(key_delimiters);
  if (key_end == std::string::npos) {
    VLOG(1) << "cannot parse key from line: " << line;
    return false;
  }
  // The key may be empty, when the line begins with a key delimiter. It is set before the value is
  // looked for, so it remains filled if that search fails.
  key->assign(line, 0, key_end);
  // Skips the whole run of key delimiters: with '=' and space as delimiters, "k = v" gives the key
  // "k" and a value text starting at "v".
  const size_t value_start = line.find_first_not_of(key_delimiters, key_end);
  if (value_start == std::string::npos) {
    VLOG(1) << "cannot parse value from line: " << line;
    return false;
  }
  const absl::string_view value_text = absl::string_view(line).substr(value_start);
  if (value_delimiters.empty()) {
    values->emplace_back(value_text);
    return true;
  }
  for (const absl::string_view piece :
       absl::StrSplit(value_text, absl::ByAnyChar(value_delimiters), absl::SkipEmpty())) {
    values->emplace_back(piece);
  }
  // Happens when the value text consists of value delimiters alone, since empty pieces are
  // skipped.
  if (values->empty()) {
    VLOG(1) << "cannot parse value from line: " << line;
    return false;
  }
  return true;
}

bool SplitLineIntoKeyValuePairs(const std::string& line, const std::string& key_delimiters,
                                const std::string& pair_delimiters,
                                std::vector<std::pair<std::string, std::string>>* pairs) {
  pairs->clear();
  std::vector<std::string> pieces;
  if (pair_delimiters.empty()) {
    pieces.push_back(line);
  } else {
    pieces = absl::StrSplit(line, absl::ByAnyChar(pair_delimiters), absl::SkipEmpty());
  }
  bool all_good = true;
  std::string key;
  std::vector<std::string> values;
  for (const std::string& piece : pieces) {
    // `key` and `values` are reused between pieces, which works because the call clears both
    // before anything else. A failed piece still adds a pair, so "a=1;b" split at ';' and '='
    // returns false with ("a", "1") and ("", "").
    if (!SplitLineIntoKeyAndValues(piece, key_delimiters, "", &key, &values)) all_good = false;
    pairs->emplace_back(key, values.empty() ? std::string() : values.front());
  }
  return all_good;
}

// ---- Splitting with backslash escapes ----

void SplitWithEscapes(absl::string_view text, char delimiter, std::vector<std::string>* out) {
  SplitEscaped(text, OneByte{delimiter}, false,
               [out](const std::string& token) { out->push_back(token); });
}

void SplitWithEscapesAnyOf(absl::string_view text, const std::bitset<256>& delimiters,
                           std::vector<std::string>* out) {
  SplitEscaped(text, AnyOf{&delimiters}, false,
               [out](const std::string& token) { out->push_back(token); });
}

void SplitWithEscapesAllowEmpty(absl::string_view text, char delimiter,
                                std::vector<std::string>* out) {
  // Keeps empty tokens: "a,,b" gives "a", "" and "b".
  SplitEscaped(text, OneByte{delimiter}, true,
               [out](const std::string& token) { out->push_back(token); });
}

void SplitWithEscapesAnyOfAllowEmpty(absl::string_view text, const std::bitset<256>& delimiters,
                                     std::vector<std::string>* out) {
  SplitEscaped(text, AnyOf{&delimiters}, true,
               [out](const std::string& token) { out->push_back(token); });
}

void SplitWithEscapesToSet(absl::string_view text, char delimiter, std::set<std::string>* out) {
  // The set merges repeated tokens and orders them, so "b,a,b" leaves "a" and "b".
  SplitEscaped(text, OneByte{delimiter}, false,
               [out](const std::string& token) { out->insert(token); });
}

void SplitWithEscapesAnyOfToSet(absl::string_view text, const std::bitset<256>& delimiters,
                                std::set<std::string>* out) {
  SplitEscaped(text, AnyOf{&delimiters}, false,
               [out](const std::string& token) { out->insert(token); });
}

// ---- CSV lines ----

void SplitCsvLine(char* line, char delimiter, std::vector<char*>* fields) {
  // The end is fixed before any NUL is written into the line, so later steps do not depend on
  // finding the original terminator again.
  char* const end = line + std::strlen(line);
  char* p = line;
  while (p < end) {
    while (p < end && IsSpace(*p) && *p != delimiter) ++p;
    char* const field = p;
    char* next;  // the delimiter that ends the field, or `end`
    // For any other delimiter a '"' is an ordinary byte and stays in the field.
    if (delimiter == ',' && p < end && *p == '"') {
      // Unquote toward the field's start: "" stands for ", a single "
      // closes.
      char* write = p;
      // Reading starts one byte ahead of writing, and a doubled quote widens the gap, so no unread
      // byte is overwritten. The field `"a""b"x,c` becomes a"b, and the x is skipped by the search
      // for the next ','.
      char* read = p + 1;
      while (read < end) {
        if (*read == '"') {
          if (read + 1 < end && read[1] == '"') {
            *write++ = '"';
            read += 2;
            continue;
          }
          ++read;  // the closing quote
          break;
        }
        *write++ = *read++;
      }
      next = FindOrEnd(read, end, ',');
      *write = '\0';  // `write` lags `read`, so this is never past `next`
    } else {
      // The delimiter must be located before the NUL is written, because that NUL may replace it.
      // Without trailing whitespace `trimmed` equals `next`, so the delimiter itself becomes the
      // terminator.
      next = FindOrEnd(p, end, delimiter);
      char* trimmed = next;
      while (trimmed > p && IsSpace(trimmed[-1]) && trimmed[-1] != delimiter) --trimmed;
      *trimmed = '\0';
    }
    fields->push_back(field);
    if (next == end) break;
    // The loop condition would end the walk at this point and lose the field after the delimiter;
    // "a," must give "a" and an empty field.
    if (next + 1 == end) {
      fields->push_back(end);  // a final delimiter: one more, empty, field
      break;
    }
    p = next + 1;
  }
}

void SplitCsvLine(char* line, std::vector<char*>* fields) { SplitCsvLine(line, ',', fields); }

void SplitCsvLine(const std::string& line, char delimiter, std::vector<std::string>* fields) {
  const size_t len = std::strlen(line.c_str());
  std::unique_ptr<char[]> copy(new char[len + 1]);
  std::memcpy(copy.get(), line.data(), len);
  copy[len] = '\0';
  std::vector<char*> pieces;
  SplitCsvLine(copy.get(), delimiter, &pieces);
  // The pieces point into `copy`, so they are turned into strings before it is freed on return.
  for (const char* piece : pieces) fields->emplace_back(piece);
}

// ---- Nested lines ----

char* SplitNestedLine(char* line, char delimiter, const char* symbol_pairs,
                      std::vector<char*>* columns) {
  return SplitNestedInPlace(line, delimiter, symbol_pairs, /*escapes=*/false, columns);
}

char* SplitNestedLineWithEscapes(char* line, char delimiter, const char* symbol_pairs,
                                 std::vector<char*>* columns) {
  return SplitNestedInPlace(line, delimiter, symbol_pairs, /*escapes=*/true, columns);
}

bool SplitNestedLineView(absl::string_view text, char delimiter, const char* symbol_pairs,
                         std::vector<absl::string_view>* columns) {
  return SplitNestedInView(text, delimiter, symbol_pairs, /*escapes=*/false, columns);
}

bool SplitNestedLineViewWithEscapes(absl::string_view text, char delimiter,
                                    const char* symbol_pairs,
                                    std::vector<absl::string_view>* columns) {
  return SplitNestedInView(text, delimiter, symbol_pairs, /*escapes=*/true, columns);
}

// ---- Clipping and wrapping ----

void ClipWithEllipsis(std::string* s, int max_len) {
  const size_t n = std::strlen(s->c_str());
  // A negative max_len is never exceeded (it compares as a huge unsigned).
  if (max_len < 0 || n <= static_cast<size_t>(max_len)) return;
  // Leaves three bytes for the dots when there is room for them; FindCut never returns more than
  // `cut`, which keeps the sum within max_len. With max_len 4, "hello" becomes "h...".
  const size_t cut = static_cast<size_t>(max_len > 3 ? max_len - 3 : max_len);
  // Bytes after an embedded NUL are dropped here as well, whereas a string that is short enough up
  // to its NUL was returned untouched above.
  s->resize(FindCut(s->c_str(), cut, max_len));
  if (max_len >= 4) s->append("...");
}

void WrapIntoLines(const char* text, int max_len, int max_lines, std::vector<std::string>* lines) {
  if (max_len <= 0) return;
  const char* p = text;
  for (int line_number = 1;; ++line_number) {
    // The remainder fits, so it becomes the final line without an ellipsis, even when it falls on
    // the last permitted line. An empty text gives one empty line.
    if (std::strlen(p) <= static_cast<size_t>(max_len)) {
      lines->emplace_back(p);
      return;
    }
    const bool last = max_lines > 0 && line_number == max_lines && max_len > 3;
    const size_t cut = static_cast<size_t>(last ? max_len - 3 : max_len);
    const size_t length = FindCut(p, cut, max_len);
    lines->emplace_back(p, length);
    if (last) lines->back().append("...");
    // Advances by the bytes taken from the text, not by the length of the stored line, which may
    // include the dots. `length` is at least 1 because max_len is positive, so the loop ends even
    // when max_lines sets no limit.
    p += length;
    if (max_lines > 0 && line_number == max_lines) return;
  }
}
