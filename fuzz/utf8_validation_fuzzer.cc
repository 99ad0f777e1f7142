// Fuzzes the vector paths of the UTF-8 checks against the byte walk: any
// bytes, in a heap block of exactly their size, from each of the first 33
// starting offsets (so that every byte meets every place of a 16- and a
// 32-byte block), through every path this processor has.
//
// Input: the text.
//
// Required: every path gives the byte walk's well-formed span and the
// state table's interchange span; the checks of unilib.h, made to take
// each path in turn, in their view and (pointer, int) forms, agree with
// those spans; nothing is read outside the text (under AddressSanitizer).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/unilib_internal.h"

namespace {

using corva::fuzz::Escape;

// The checks of unilib.h on the path they take now, `path`.
void CheckUnilib(std::string_view text, size_t well_formed, size_t interchange, Utf8Path path) {
  const auto where = [&] {
    return "unilib.h on path " + std::to_string(static_cast<int>(path)) + " " + Escape(text);
  };
  const int n = static_cast<int>(text.size());
  CORVA_FUZZ_CHECK(WellFormedUtf8Length(text) == well_formed, where());
  CORVA_FUZZ_CHECK(WellFormedUtf8Length(text.data(), n) == static_cast<int>(well_formed), where());
  CORVA_FUZZ_CHECK(IsWellFormedUtf8(text) == (well_formed == text.size()), where());
  CORVA_FUZZ_CHECK(IsWellFormedUtf8(text.data(), n) == (well_formed == text.size()), where());
  CORVA_FUZZ_CHECK(ValidForInterchangeLength(text) == interchange, where());
  CORVA_FUZZ_CHECK(ValidForInterchangeLength(text.data(), n) == static_cast<int>(interchange),
                   where());
  CORVA_FUZZ_CHECK(IsValidForInterchange(text) == (interchange == text.size()), where());
}

void CheckText(std::string_view text) {
  const size_t well_formed = WellFormedUtf8LengthOn(Utf8Path::kScalar, text);
  const size_t interchange = ValidForInterchangeLengthOn(Utf8Path::kScalar, text);
  for (const Utf8Path path : {Utf8Path::kSsse3, Utf8Path::kAvx2}) {
    if (!Utf8PathAvailable(path)) continue;
    const std::string where = "path " + std::to_string(static_cast<int>(path)) + " " + Escape(text);
    CORVA_FUZZ_CHECK(WellFormedUtf8LengthOn(path, text) == well_formed, where);
    CORVA_FUZZ_CHECK(ValidForInterchangeLengthOn(path, text) == interchange, where);
  }
  for (const Utf8Path path : {Utf8Path::kScalar, Utf8Path::kSsse3, Utf8Path::kAvx2}) {
    if (!Utf8PathAvailable(path)) continue;
    SetUtf8PathForTesting(path);
    CheckUnilib(text, well_formed, interchange, path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // Exactly the text's bytes, so that a read past its end is a heap
  // overflow.
  std::unique_ptr<char[]> bytes(new char[size]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  const std::string_view text(bytes.get(), size);
  for (size_t offset = 0; offset <= 32 && offset <= size; ++offset) {
    CheckText(text.substr(offset));
  }
  return 0;
}
