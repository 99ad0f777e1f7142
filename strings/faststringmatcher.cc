#include "strings/faststringmatcher.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  size_t q = 0;

#if defined(__SSE2__)
  // Thirty-two window starts at a time: a window can match only where its
  // first and last bytes do, which compares of sixteen bytes find; the
  // bytes between are compared for those windows alone. Every window start
  // is looked at, so overlapping occurrences are all found.
  const __m128i first = _mm_set1_epi8(pat[0]);
  const __m128i final = _mm_set1_epi8(pat[m - 1]);
  auto candidates16 = [&](size_t start) {
    const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + start));
    const __m128i tails =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + start + m - 1));
    return static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(heads, first), _mm_cmpeq_epi8(tails, final))));
  };
  auto confirm = [&](size_t start, uint32_t candidates) {
    while (candidates != 0) {
      const char* window = text + start + static_cast<size_t>(__builtin_ctz(candidates));
      if (m <= 2 || std::memcmp(window + 1, pat + 1, m - 2) == 0) result.push_back(window);
      candidates &= candidates - 1;
    }
  };
  for (; q <= last && last - q >= 31; q += 32) {
    const uint32_t candidates = candidates16(q) | candidates16(q + 16) << 16;
    if (candidates != 0) confirm(q, candidates);
  }
  for (; q <= last && last - q >= 15; q += 16) confirm(q, candidates16(q));
  if (q > last) return result;
#endif

  // Window by window: on a mismatch the window moves by the skip of the
  // byte right after it.
  const char p0 = pat[0];
  while (true) {
    const char* window = text + q;
    if (window[0] == p0 &&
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
