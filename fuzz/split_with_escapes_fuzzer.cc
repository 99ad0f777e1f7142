// Fuzzes the six splitters with backslash escapes.
//
// Input: byte 0: bit 0 picks a set of delimiters (else one byte), bits 1-2
// how many of the next bytes make the delimiter or the set (1 to 4;
// backslashes among them are dropped, ',' stands in when none is left);
// the rest is the text.
//
// Required: keeping empty tokens gives one token more than there are
// unescaped delimiters; skipping them gives the same tokens without the
// empty ones, after what the vector held; the set forms hold exactly those
// tokens; escaping each token again ('\' before delimiters and
// backslashes) and joining them with a delimiter gives a text that splits
// into the same tokens.

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "strings/split.h"

namespace {

using corva::fuzz::Escape;

struct Splitter {
  bool any_of;
  char delimiter;
  std::bitset<256> set;

  bool IsDelimiter(char c) const {
    return any_of ? set[static_cast<unsigned char>(c)] : c == delimiter;
  }
  void Split(absl::string_view text, bool keep_empty, std::vector<std::string>* out) const {
    if (any_of) {
      keep_empty ? SplitWithEscapesAnyOfAllowEmpty(text, set, out)
                 : SplitWithEscapesAnyOf(text, set, out);
    } else {
      keep_empty ? SplitWithEscapesAllowEmpty(text, delimiter, out)
                 : SplitWithEscapes(text, delimiter, out);
    }
  }
  void SplitToSet(absl::string_view text, std::set<std::string>* out) const {
    any_of ? SplitWithEscapesAnyOfToSet(text, set, out)
           : SplitWithEscapesToSet(text, delimiter, out);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t taken = std::min<size_t>(1 + ((data[0] >> 1) & 3), size - 1);
  Splitter splitter{(data[0] & 1) != 0, ',', {}};
  std::string delimiters;
  for (size_t i = 1; i <= taken; ++i) {
    if (data[i] != '\\') delimiters.push_back(static_cast<char>(data[i]));
  }
  if (delimiters.empty()) delimiters = ",";
  splitter.delimiter = delimiters[0];
  for (const char c : delimiters) splitter.set.set(static_cast<unsigned char>(c));
  const absl::string_view text(reinterpret_cast<const char*>(data) + 1 + taken, size - 1 - taken);
  const std::string detail = "text: " + Escape(std::string_view(text.data(), text.size())) + " delimiters: " +
                             Escape(splitter.any_of ? delimiters : delimiters.substr(0, 1));

  // Unescaped delimiters, by the rules.
  size_t delimiter_count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // passes over the next byte, whatever it is
    } else if (splitter.IsDelimiter(text[i])) {
      ++delimiter_count;
    }
  }

  std::vector<std::string> all;
  splitter.Split(text, true, &all);
  CORVA_FUZZ_CHECK(all.size() == delimiter_count + 1,
                   detail + "\ntokens: " + std::to_string(all.size()));

  std::vector<std::string> non_empty = {"before"};
  splitter.Split(text, false, &non_empty);
  std::vector<std::string> want = {"before"};
  for (const std::string& token : all) {
    if (!token.empty()) want.push_back(token);
  }
  CORVA_FUZZ_CHECK(non_empty == want, detail);

  std::set<std::string> as_set;
  splitter.SplitToSet(text, &as_set);
  CORVA_FUZZ_CHECK(as_set == std::set<std::string>(want.begin() + 1, want.end()), detail);

  std::string joined;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) joined.push_back(splitter.delimiter);
    for (const char c : all[i]) {
      if (c == '\\' || splitter.IsDelimiter(c)) joined.push_back('\\');
      joined.push_back(c);
    }
  }
  std::vector<std::string> again;
  splitter.Split(joined, true, &again);
  CORVA_FUZZ_CHECK(again == all, detail + "\njoined: " + Escape(joined));
  return 0;
}
