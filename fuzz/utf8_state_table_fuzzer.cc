// Fuzzes the UTF-8 state-table walks over any bytes: the scan with the
// interchange table, and the replacing walk (one pass and repeated) with
// the hand-built table of utf8statetable_testing.h, which takes every exit.
//
// Input: byte 0 picks the plain-text flag (bit 0) and how much output room
// the replacing walk gets beyond the input's length (bits 1-7: 0 to 127
// bytes, or 1 byte less than the input when all are set, which the walk
// must refuse at once); the rest is the
// text. '!' bytes become '?': that table's '!' is a deliberately faulty
// entry that ends the process.
//
// Required: the scan stops on a character boundary, with everything before
// it well-formed and valid for interchange and kExitDone exactly when all
// was taken. The replacing walk returns one of its exits, consumes a
// well-formed prefix, fills no more than its room and keeps at least as
// much room as unread input; its offset map covers exactly the consumed
// and filled bytes and maps every output position back inside the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "util/utf8/internal/offsetmap.h"
#include "util/utf8/internal/rune.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/utf8statetable.h"
#include "util/utf8/internal/utf8statetable_testing.h"
#include "util/utf8/internal/utf8tables.h"

namespace {

using corva::fuzz::Escape;

void CheckScan(const std::string& text) {
  const int n = static_cast<int>(text.size());
  int consumed = -1;
  const int e = GenericScan(kInterchangeScanTable, text.data(), n, &consumed);
  CORVA_FUZZ_CHECK(consumed >= 0 && consumed <= n, Escape(text));
  CORVA_FUZZ_CHECK((e == kExitDone) == (consumed == n), Escape(text));
  CORVA_FUZZ_CHECK(e == kExitDone || e == kExitBadUtf8 || e == kExitStop, std::to_string(e));
  const std::string_view taken(text.data(), consumed);
  CORVA_FUZZ_CHECK(IsWellFormedUtf8(taken), Escape(text));
  for (size_t i = 0; i < taken.size();) {
    Rune r;
    i += DecodeRune(&r, taken.data() + i);
    CORVA_FUZZ_CHECK(IsCodePointValidForInterchange(r), Escape(text));
  }
  if (e != kExitDone) {
    // What stopped the scan is bad: a character not valid for
    // interchange, or bytes that are not well-formed.
    Rune r;
    const int length = DecodeRuneBounded(&r, text.data() + consumed, n - consumed);
    const bool well_formed =
        WellFormedUtf8Length(std::string_view(text).substr(consumed, 4)) >= static_cast<size_t>(length) &&
        length > 0;
    CORVA_FUZZ_CHECK(!well_formed || !IsCodePointValidForInterchange(r), Escape(text));
    CORVA_FUZZ_CHECK((e == kExitBadUtf8) == !well_formed, Escape(text));
  }
}

void CheckReplace(const std::string& text, bool plain, int capacity, bool all) {
  const Utf8StateTable& table = utf8_testing::SyntheticReplaceTable();
  const int n = static_cast<int>(text.size());
  std::string out(capacity > 0 ? capacity : 1, '\0');
  int consumed = -1, filled = -1, changed = -1;
  OffsetMap map;
  const int e = (all ? GenericReplaceAll : GenericReplace)(table, text.data(), n, out.data(),
                                                          capacity, plain, &consumed, &filled,
                                                          &changed, &map);
  const std::string where = Escape(text) + " capacity " + std::to_string(capacity);
  CORVA_FUZZ_CHECK(e == kExitOutputFull || e == kExitBadUtf8 || e == kExitDone ||
                       e == kExitStop || (e == kExitDoAgain && !all),
                   std::to_string(e) + " " + where);
  CORVA_FUZZ_CHECK(consumed >= 0 && consumed <= n && filled >= 0 && filled <= capacity, where);
  CORVA_FUZZ_CHECK((e == kExitDone) == (consumed == n), where);
  if (capacity < n) {
    CORVA_FUZZ_CHECK(e == kExitOutputFull && consumed == 0 && filled == 0, where);
    return;
  }
  CORVA_FUZZ_CHECK(capacity - filled >= n - consumed, where);
  CORVA_FUZZ_CHECK(IsWellFormedUtf8(std::string_view(text.data(), consumed)), where);
  CORVA_FUZZ_CHECK(IsWellFormedUtf8(std::string_view(out.data(), filled)), where);
  CORVA_FUZZ_CHECK(changed >= 0 && changed <= consumed, where);
  CORVA_FUZZ_CHECK(map.edits().lengthDelta() == filled - consumed, map.DebugString() + " " + where);
  CORVA_FUZZ_CHECK(map.MapForward(consumed) == filled, map.DebugString() + " " + where);
  CORVA_FUZZ_CHECK(map.MapBack(filled) == consumed, map.DebugString() + " " + where);
  for (int i = 0; i <= filled; ++i) {
    const int back = map.MapBack(i);
    CORVA_FUZZ_CHECK(back >= 0 && back <= consumed, map.DebugString() + " " + where);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const bool plain = (data[0] & 1) != 0;
  const int slack = data[0] >> 1;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckScan(text);
  for (char& c : text) {
    if (c == '!') c = '?';
  }
  const int n = static_cast<int>(text.size());
  const int capacity = slack != 127 ? n + slack : n > 0 ? n - 1 : 0;
  CheckReplace(text, plain, capacity, /*all=*/false);
  CheckReplace(text, plain, capacity, /*all=*/true);
  return 0;
}
