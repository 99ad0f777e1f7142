#ifndef CORVA_STRINGS_FASTSTRINGMATCHER_H_
#define CORVA_STRINGS_FASTSTRINGMATCHER_H_

// Finds every occurrence of one fixed pattern in texts, overlapping ones
// included. Candidate windows are those whose first and last bytes match,
// found sixteen window starts at a time where the processor has SSE2; the
// remaining starts are scanned with a byte skip table: after a mismatch the
// window moves by the table entry of the byte right after it. Entries are
// at most 255, so a long pattern stays correct, only slower.
//
// A matcher is immutable after construction (RebuildSkipTable aside): one
// instance may serve FindAll on several threads at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FastStringMatcher {
 public:
  // Copies the `length` bytes of `pattern` and builds the table. An empty
  // (or null) pattern is a caller error that ends the process.
  FastStringMatcher(const char* pattern, size_t length);

  // Builds the table again from pattern_.
  void RebuildSkipTable();

  // The start of every occurrence of the pattern in the `length` bytes of
  // `text`, in order ("aa" in "aaaa" gives offsets 0, 1 and 2).
  std::vector<const char*> FindAll(const char* text, size_t length) const;

  const std::string& pattern() const { return pattern_; }
  // How far the window moves when `byte` follows it.
  uint8_t skip(unsigned char byte) const { return skip_[byte]; }

 private:
  std::string pattern_;
  uint8_t skip_[256];
};

#endif  // CORVA_STRINGS_FASTSTRINGMATCHER_H_
