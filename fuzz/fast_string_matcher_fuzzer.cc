// Fuzzes the fast string matcher against std::string_view::find.
//
// Input: bytes 0-1 give the pattern's length (1 to 320, so that skips
// reach their cap of 255), the pattern follows (cut at the end of the
// input), the rest is the text.
//
// Required: FindAll returns exactly the starts of all occurrences,
// overlapping ones included, in order, reading only the text (an
// exact-size buffer); every skip is 1 to 255.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "strings/faststringmatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t wanted = 1 + ((static_cast<size_t>(data[0]) << 8 | data[1]) % 320);
  const size_t length = std::min(wanted, size - 2);
  const std::string pattern(reinterpret_cast<const char*>(data) + 2, length);
  const size_t text_size = size - 2 - length;
  std::unique_ptr<char[]> text(new char[text_size == 0 ? 1 : text_size]);
  std::memcpy(text.get(), data + 2 + length, text_size);

  const FastStringMatcher matcher(pattern.data(), pattern.size());
  for (int b = 0; b < 256; ++b) {
    const uint8_t skip = matcher.skip(static_cast<unsigned char>(b));
    CORVA_FUZZ_CHECK(skip >= 1 && skip <= 255, "skip " + std::to_string(skip));
  }
  const std::vector<const char*> found = matcher.FindAll(text.get(), text_size);
  const std::string_view view(text.get(), text_size);
  std::vector<const char*> want;
  for (size_t pos = view.find(pattern); pos != std::string_view::npos;
       pos = view.find(pattern, pos + 1)) {
    want.push_back(text.get() + pos);
  }
  CORVA_FUZZ_CHECK(found == want, "pattern: " + corva::fuzz::Escape(pattern) +
                                      "\ntext: " + corva::fuzz::Escape(view) + "\nfound " +
                                      std::to_string(found.size()) + ", want " +
                                      std::to_string(want.size()));
  return 0;
}
