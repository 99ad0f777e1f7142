#ifndef CORVA_BASE_TESTING_TEXT_COUNTS_H_
#define CORVA_BASE_TESTING_TEXT_COUNTS_H_

// Counting in captured output, for the base library's tests.

#include <string>

namespace base_testing {

// The number of places in `text` where `piece` starts (overlapping ones
// count).
inline int CountOf(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) {
    ++count;
  }
  return count;
}

}  // namespace base_testing

#endif  // CORVA_BASE_TESTING_TEXT_COUNTS_H_
