// Fuzzes ParseNumberRange. The first two bytes pick the options (every
// flag, the bound count and one of several separator and terminator sets);
// the rest is the text, parsed once with its length and once as a
// NUL-terminated string.
//
// Invariants: no read outside the text; *end stays within it; parsing
// with the length and as a C string agree when the text has no NUL; and a
// text with comparators disallowed that starts with "<" fails.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "strings/numbers.h"

namespace {

bool SameDouble(double a, double b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0 || (a != a && b != b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  static const char* const kSeparators[] = {"-", "-.", ".", ",-", "", "~-."};
  static const char* const kTerminators[] = {"", ",;", ".", " ]", "-"};
  NumberRangeOptions options;
  const uint8_t a = data[0];
  const uint8_t b = data[1];
  options.separator_chars = kSeparators[a % 6];
  options.separator_required = (a >> 3) & 1;
  options.end_of_text_ok = (a >> 4) & 1;
  options.question_mark_unbounded = (a >> 5) & 1;
  options.keep_unset_bounds = (a >> 6) & 1;
  options.currency_allowed = (a >> 7) & 1;
  options.comparators_allowed = b & 1;
  options.required_bound_count = (b >> 1) % 3;
  options.terminator_chars = kTerminators[(b >> 3) % 5];

  // The text lives in its own allocation, so that a read past it is seen.
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto len = static_cast<int>(text.size());
  const char* const heap = text.c_str();

  double from = 1, to = 2;
  bool currency = false;
  const char* end = nullptr;
  const bool ok = ParseNumberRange(heap, len, &end, &from, &to, &currency, options);
  if (end != nullptr) {
    CORVA_FUZZ_CHECK(end >= heap - 1 && end <= heap + len,
                     "end outside the text: " + corva::fuzz::Escape(text));
  }
  if (ok) {
    CORVA_FUZZ_CHECK(end != nullptr, "success without an end: " + corva::fuzz::Escape(text));
  }

  if (std::memchr(heap, '\0', text.size()) == nullptr) {
    double from2 = 1, to2 = 2;
    bool currency2 = false;
    const char* end2 = nullptr;
    const bool ok2 = ParseNumberRange(heap, -1, &end2, &from2, &to2, &currency2, options);
    CORVA_FUZZ_CHECK(ok == ok2 && end == end2 && SameDouble(from, from2) && SameDouble(to, to2) &&
                         currency == currency2,
                     "length and NUL disagree: " + corva::fuzz::Escape(text));
  }
  if (!options.comparators_allowed && !text.empty() && text[0] == '<') {
    CORVA_FUZZ_CHECK(!ok, "\"<\" accepted: " + corva::fuzz::Escape(text));
  }
  return 0;
}
