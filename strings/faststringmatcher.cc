#include "strings/faststringmatcher.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

FastStringMatcher::FastStringMatcher(const char* pattern, size_t length)
    : pattern_(pattern == nullptr ? std::string() : std::string(pattern, length)) {
  CHECK(pattern_.length() >= 1u);
  RebuildSkipTable();
}

void FastStringMatcher::RebuildSkipTable() {
  const size_t m = pattern_.size();
  std::fill(skip_, skip_ + 256, static_cast<uint8_t>(std::min<size_t>(m + 1, 255)));
  // Later positions overwrite earlier ones: the last occurrence wins.
  for (size_t j = 0; j < m; ++j) {
    skip_[static_cast<unsigned char>(pattern_[j])] = static_cast<uint8_t>(std::min<size_t>(m - j, 255));
  }
}

std::vector<const char*> FastStringMatcher::FindAll(const char* text, size_t length) const {
  std::vector<const char*> result;
  const size_t m = pattern_.size();
  if (m > length) return result;
  const size_t last = length - m;  // the last possible window start
  const char* const pat = pattern_.data();
  const char first = pat[0];
  size_t q = 0;
  while (true) {
    const char* window = text + q;
    if (window[0] == first &&
        (m == 1 || (window[1] == pat[1] && std::memcmp(window + 2, pat + 2, m - 2) == 0))) {
      result.push_back(window);
      // Overlapping occurrences: go on one byte after this one.
      if (q == last) break;
      ++q;
      continue;
    }
    if (q == last) break;
    q += skip_[static_cast<unsigned char>(window[m])];
    if (q > last) break;
  }
  return result;
}
