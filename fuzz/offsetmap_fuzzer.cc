// Fuzzes the saved form of the offset map ("OffEdits1", a varint count,
// the steps).
//
// Input: the bytes after the magic (the target puts "OffEdits1" in front,
// so that every input reaches the steps); inputs that start with '!' are
// taken whole instead, to reach the magic test.
//
// Required: reading never fails other than by refusing; a map that was
// read is sound, saves to a form that reads back to the same steps and
// saves to the same bytes again; its mappings stay inside the two texts'
// lengths. The map appended to itself is sound exactly when the doubled
// texts fit in INT32_MAX bytes: then it maps the doubled lengths onto each
// other and saves and reads back; otherwise it has failed, refuses to save
// and shows no wrapped (negative) length.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "util/utf8/internal/offsetmap.h"

using corva::fuzz::Escape;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string saved(reinterpret_cast<const char*>(data), size);
  if (saved.empty() || saved[0] != '!') {
    saved = "OffEdits1" + saved;
  } else {
    saved.erase(0, 1);
  }
  const std::unique_ptr<OffsetMap> map = OffsetMap::FromSerialized(saved);
  if (map == nullptr) return 0;
  CORVA_FUZZ_CHECK(map->ok(), Escape(saved));
  const std::string again = map->SerializeEdits();
  const std::unique_ptr<OffsetMap> back = OffsetMap::FromSerialized(again);
  CORVA_FUZZ_CHECK(back != nullptr, Escape(saved));
  CORVA_FUZZ_CHECK(back->DebugString() == map->DebugString(), Escape(saved));
  CORVA_FUZZ_CHECK(back->SerializeEdits() == again, Escape(saved));
  // Lengths of the two texts.
  int64_t source = 0, destination = 0;
  icu::Edits::Iterator it = map->edits().getFineIterator();
  UErrorCode status = U_ZERO_ERROR;
  while (it.next(status)) {
    source += it.oldLength();
    destination += it.newLength();
  }
  CORVA_FUZZ_CHECK(U_SUCCESS(status) && source <= INT32_MAX && destination <= INT32_MAX,
                   Escape(saved));
  for (int64_t i : {int64_t{0}, source / 2, source}) {
    const int forward = map->MapForward(static_cast<int>(i));
    CORVA_FUZZ_CHECK(forward >= 0 && forward <= destination, Escape(saved));
  }
  for (int64_t i : {int64_t{0}, destination / 3, destination}) {
    const int back_offset = map->MapBack(static_cast<int>(i));
    CORVA_FUZZ_CHECK(back_offset >= 0 && back_offset <= source, Escape(saved));
  }
  OffsetMap doubled = *map;
  doubled.AppendEdits(doubled);
  const std::string debug = doubled.DebugString();
  if (2 * source <= INT32_MAX && 2 * destination <= INT32_MAX) {
    CORVA_FUZZ_CHECK(doubled.ok(), Escape(saved));
    CORVA_FUZZ_CHECK(doubled.MapForward(static_cast<int>(2 * source)) == 2 * destination,
                     Escape(saved));
    const std::unique_ptr<OffsetMap> read = OffsetMap::FromSerialized(doubled.SerializeEdits());
    CORVA_FUZZ_CHECK(read != nullptr && read->DebugString() == debug, Escape(saved));
  } else {
    CORVA_FUZZ_CHECK(!doubled.ok() && doubled.SerializeEdits().empty(), Escape(saved));
    for (const char* wrapped : {"=-", "+-", "--", ">-"}) {
      CORVA_FUZZ_CHECK(debug.find(wrapped) == std::string::npos, Escape(saved));
    }
  }
  return 0;
}
