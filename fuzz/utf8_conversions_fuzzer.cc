// Fuzzes the case, width and escape conversions over any bytes, in their
// buffer and string forms, with and without an offset map, and the
// replacing walk of each conversion table over the raw bytes.
//
// Input: byte 0 picks the buffer forms' capacity (0-127 bytes beyond the
// input's length, or 255 - byte 0 bytes short of it when bit 7 is set);
// the rest is the text. (Ill-formed texts log one ERROR line per
// conversion.)
//
// Required: every output is well-formed UTF-8; the string form of a text
// is the string form of its coerced copy (bad bytes as spaces); a buffer
// form stops on a character boundary, within its capacity, having written
// the string form of what it consumed, and converts everything when it has
// room for all the input and all the output; an offset map maps every
// output position back inside the input and the consumed input forward
// onto the filled output. The raw walks stay inside their buffers, end
// with one of their exits and keep at least as much room as unread input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "util/utf8/internal/offsetmap.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/utf8statetable.h"
#include "util/utf8/internal/utf8tables.h"

namespace {

using corva::fuzz::Escape;

using BufferForm = std::function<void(const char*, int, char*, int, int*, int*, OffsetMap*)>;
using StringForm = std::function<std::string(std::string_view, OffsetMap*)>;

struct Conversion {
  const char* name;
  BufferForm buffer;
  StringForm string;
  bool takes_map;
  bool needs_room_for_input;
};

const std::vector<Conversion>& Conversions() {
  static const auto* all = new std::vector<Conversion>{
      {"ToCaseFolded",
       [](const char* s, int n, char* d, int c, int* a, int* b, OffsetMap*) {
         ToCaseFolded(s, n, d, c, a, b);
       },
       [](std::string_view s, OffsetMap*) { return ToCaseFolded(s); }, false, true},
      {"ToLower",
       [](const char* s, int n, char* d, int c, int* a, int* b, OffsetMap* m) {
         ToLower(s, n, d, c, a, b, m);
       },
       [](std::string_view s, OffsetMap* m) {
         // The string form has no offset map: the buffer form's, at full room.
         if (m == nullptr) return ToLower(s);
         std::string out(s.size() * 2 + 8, '\0');
         int consumed, filled;
         ToLower(s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()),
                 &consumed, &filled, m);
         out.resize(filled);
         return out;
       },
       true, true},
      {"ToLowerFoldingWidth",
       [](const char* s, int n, char* d, int c, int* a, int* b, OffsetMap* m) {
         ToLowerFoldingWidth(s, n, false, d, c, a, b, m);
       },
       [](std::string_view s, OffsetMap* m) { return ToLowerFoldingWidth(s, false, m); }, true,
       true},
      {"ToLowerFoldingWidth+kana",
       [](const char* s, int n, char* d, int c, int* a, int* b, OffsetMap* m) {
         ToLowerFoldingWidth(s, n, true, d, c, a, b, m);
       },
       [](std::string_view s, OffsetMap* m) { return ToLowerFoldingWidth(s, true, m); }, true,
       true},
      {"ToUpper",
       [](const char* s, int n, char* d, int c, int* a, int* b, OffsetMap*) {
         ToUpper(s, n, d, c, a, b);
       },
       [](std::string_view s, OffsetMap*) { return ToUpper(s); }, false, true},
      {"ToTitle", nullptr, [](std::string_view s, OffsetMap*) { return ToTitle(s); }, false,
       true},
      {"FullWidthToAscii",
       [](const char* s, int n, char* d, int c, int* a, int* b, OffsetMap*) {
         FullWidthToAscii(s, n, true, d, c, a, b);
       },
       [](std::string_view s, OffsetMap*) { return FullWidthToAscii(s, true); }, false, true},
      {"FullWidthToAscii+markup",
       [](const char* s, int n, char* d, int c, int* a, int* b, OffsetMap*) {
         FullWidthToAscii(s, n, false, d, c, a, b);
       },
       [](std::string_view s, OffsetMap*) { return FullWidthToAscii(s, false); }, false, true},
      {"FullWidthAlnumToAscii",
       [](const char* s, int n, char* d, int c, int* a, int* b, OffsetMap*) {
         FullWidthAlnumToAscii(s, n, d, c, a, b);
       },
       [](std::string_view s, OffsetMap*) { return FullWidthAlnumToAscii(s); }, false, true},
      {"KatakanaToHalfWidth",
       [](const char* s, int n, char* d, int c, int* a, int* b, OffsetMap*) {
         KatakanaToHalfWidth(s, n, d, c, a, b);
       },
       [](std::string_view s, OffsetMap*) { return KatakanaToHalfWidth(s); }, false, true},
      {"EscapeUnicode",
       [](const char* s, int n, char* d, int c, int* a, int* b, OffsetMap*) {
         EscapeUnicode(s, n, d, c, a, b);
       },
       [](std::string_view s, OffsetMap*) { return EscapeUnicode(s); }, false, false},
  };
  return *all;
}

void CheckMap(const OffsetMap& map, int consumed, int filled, const std::string& where) {
  const std::string detail = map.DebugString() + " " + where;
  CORVA_FUZZ_CHECK(map.edits().lengthDelta() == filled - consumed, detail);
  CORVA_FUZZ_CHECK(map.MapForward(consumed) == filled, detail);
  for (int i = 0; i <= filled; ++i) {
    const int back = map.MapBack(i);
    CORVA_FUZZ_CHECK(back >= 0 && back <= consumed, detail);
  }
}

void CheckConversion(const Conversion& c, const std::string& text, const std::string& coerced,
                     int capacity) {
  const std::string where = std::string(c.name) + " " + Escape(text);
  const std::string full = c.string(text, nullptr);
  CORVA_FUZZ_CHECK(IsWellFormedUtf8(full), where);
  CORVA_FUZZ_CHECK(text == coerced || full == c.string(coerced, nullptr), where);
  const int n = static_cast<int>(text.size());
  if (c.takes_map) {
    OffsetMap map;
    CORVA_FUZZ_CHECK(c.string(text, &map) == full, where);
    CheckMap(map, n, static_cast<int>(full.size()), where);
  }
  if (!c.buffer) return;
  for (const bool with_map : {false, true}) {
    if (with_map && !c.takes_map) continue;
    for (const int room : {capacity, static_cast<int>(full.size()) + n}) {
      std::string out(room + 8, '\x55');
      int consumed = -1, filled = -1;
      OffsetMap map;
      c.buffer(text.data(), n, &out[4], room, &consumed, &filled, with_map ? &map : nullptr);
      const std::string at = where + " capacity " + std::to_string(room);
      CORVA_FUZZ_CHECK(out.compare(0, 4, "\x55\x55\x55\x55") == 0, at);
      CORVA_FUZZ_CHECK(out.compare(4 + room, 4, "\x55\x55\x55\x55") == 0, at);
      CORVA_FUZZ_CHECK(consumed >= 0 && consumed <= n && filled >= 0 && filled <= room, at);
      if (c.needs_room_for_input && room < n) {
        CORVA_FUZZ_CHECK(consumed == 0 && filled == 0, at);
        continue;
      }
      CORVA_FUZZ_CHECK(TruncateToCharBoundary(coerced.data(), consumed) == consumed, at);
      const std::string_view written(out.data() + 4, filled);
      CORVA_FUZZ_CHECK(written == c.string(std::string_view(coerced).substr(0, consumed), nullptr),
                       at);
      if (room >= static_cast<int>(full.size()) + n) {
        CORVA_FUZZ_CHECK(consumed == n && written == full, at);
      }
      if (with_map) CheckMap(map, consumed, filled, at);
    }
  }
}

const Utf8StateTable* const kReplaceTables[] = {
    &kFullWidthReplaceTable, &kFullWidthAlnumReplaceTable, &kKatakanaReplaceTable,
    &kCaseFoldTable,         &kToLowerTable,               &kToLowerWidthTable,
    &kToLowerWidthKanaTable, &kToUpperTable,               &kToTitleTable,
};
const Utf8StateTable* const kScanTables[] = {&kFullWidthScanTable, &kFullWidthAlnumScanTable,
                                             &kKatakanaScanTable};

// The tables on the raw bytes: whatever they make of ill-formed text, the
// walk stays inside its buffers.
void CheckRawWalks(const std::string& text, int capacity) {
  const int n = static_cast<int>(text.size());
  const int room = capacity;
  for (const Utf8StateTable* table : kReplaceTables) {
    for (const bool plain : {true, false}) {
      std::string out(room + 8, '\x55');
      int consumed = -1, filled = -1, changed = -1;
      OffsetMap map;
      const int e = GenericReplaceAll(*table, text.data(), n, &out[4], room, plain, &consumed,
                                      &filled, &changed, &map);
      const std::string where = Escape(text) + " capacity " + std::to_string(room);
      CORVA_FUZZ_CHECK(e == kExitOutputFull || e == kExitBadUtf8 || e == kExitDone ||
                           e == kExitStop,
                       std::to_string(e) + " " + where);
      CORVA_FUZZ_CHECK(out.compare(0, 4, "\x55\x55\x55\x55") == 0, where);
      CORVA_FUZZ_CHECK(out.compare(4 + room, 4, "\x55\x55\x55\x55") == 0, where);
      CORVA_FUZZ_CHECK(consumed >= 0 && consumed <= n && filled >= 0 && filled <= room, where);
      CORVA_FUZZ_CHECK((e == kExitDone) == (consumed == n), where);
      if (room < n) continue;
      CORVA_FUZZ_CHECK(room - filled >= n - consumed, where);
      CORVA_FUZZ_CHECK(map.edits().lengthDelta() == filled - consumed, where);
      if (IsWellFormedUtf8(text)) {
        CORVA_FUZZ_CHECK(e != kExitBadUtf8 && e != kExitStop, where);
        CORVA_FUZZ_CHECK(IsWellFormedUtf8(std::string_view(out.data() + 4, filled)), where);
      }
    }
  }
  for (const Utf8StateTable* table : kScanTables) {
    int consumed = -1;
    const int e = GenericScan(*table, text.data(), n, &consumed);
    CORVA_FUZZ_CHECK(e == kExitDone || e == kExitBadUtf8 || e == kExitStop, Escape(text));
    CORVA_FUZZ_CHECK(IsWellFormedUtf8(std::string_view(text.data(), consumed)), Escape(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int n = static_cast<int>(text.size());
  const int capacity = std::max(0, (data[0] & 0x80) != 0 ? n - (255 - data[0]) : n + data[0]);
  const std::string coerced = CoerceToWellFormedUtf8(text, ' ');
  for (const Conversion& c : Conversions()) CheckConversion(c, text, coerced, capacity);
  CheckRawWalks(text, capacity);
  return 0;
}
