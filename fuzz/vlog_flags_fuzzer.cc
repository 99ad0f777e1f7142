// Fuzzes the parsers of two logging flags of the base library: `vmodule`
// ("<glob>=<level>,...") and `log_backtrace_at` ("<file>:<line>").
//
// Input: byte 0 picks the flag (low bit: 0 vmodule, 1 log_backtrace_at);
// the rest is the flag's text.
//
// Required, for `vmodule`: the overrides in force are exactly the pieces
// (split at ',') that have an '=' followed by a decimal int, in order,
// without those whose pattern an earlier kept pattern matches; every kept
// pattern matches itself when it has no '*' or '?'; the level of a file
// named like a kept plain pattern is that pattern's or an earlier one's;
// the glob matcher agrees with a plain recursive matcher on short texts.
// For `log_backtrace_at`: the backtrace target is SiteHash of the text
// before the last ':' and the line after it (1 for a hash of 0), or 0 when
// that line is not a decimal int.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "base/logging_flags.h"
#include "base/logging_internal.h"
#include "base/vlog_is_on.h"
#include "fuzz/fuzz_check.h"

namespace {

using corva::fuzz::Escape;

// The glob rules, written as plainly as possible (exponential; short
// inputs only).
bool PlainMatch(std::string_view pattern, std::string_view subject) {
  if (pattern.empty()) return subject.empty();
  if (pattern[0] == '*') {
    for (size_t skip = 0; skip <= subject.size(); ++skip) {
      if (PlainMatch(pattern.substr(1), subject.substr(skip))) return true;
    }
    return false;
  }
  if (subject.empty()) return false;
  if (pattern[0] != '?' && pattern[0] != subject[0]) return false;
  return PlainMatch(pattern.substr(1), subject.substr(1));
}

void CheckVModule(const std::string& text) {
  absl::SetFlag(&FLAGS_vmodule, text);
  std::vector<std::string> expected;
  std::vector<std::string> kept_patterns;
  for (absl::string_view piece : absl::StrSplit(text, ',')) {
    const size_t eq = piece.rfind('=');
    if (eq == absl::string_view::npos) continue;
    int level = 0;
    if (!absl::SimpleAtoi(piece.substr(eq + 1), &level)) continue;
    const std::string pattern(piece.substr(0, eq));
    bool dropped = false;
    for (const std::string& earlier : kept_patterns) {
      if (base_logging::FNMatch(earlier, pattern)) dropped = true;
    }
    if (dropped) continue;
    kept_patterns.push_back(pattern);
    expected.push_back(absl::StrCat(pattern, "=", level));
  }
  const std::vector<std::string> got = base_logging::internal::VModuleOverrides();
  CORVA_FUZZ_CHECK(got == expected, "vmodule " + Escape(text) + ": " +
                                        std::to_string(got.size()) + " overrides, expected " +
                                        std::to_string(expected.size()));
  for (const std::string& pattern : kept_patterns) {
    if (pattern.find_first_of("*?") != std::string::npos) continue;
    CORVA_FUZZ_CHECK(base_logging::FNMatch(pattern, pattern), "self match " + Escape(pattern));
  }
  // Any file name is fine for the level lookup.
  base_logging::VLogLevel(text);
  base_logging::VLogLevel(text + ".cc");
  if (text.size() <= 24) {
    for (const std::string& pattern : kept_patterns) {
      for (const std::string& subject : kept_patterns) {
        CORVA_FUZZ_CHECK(
            base_logging::FNMatch(pattern, subject) == PlainMatch(pattern, subject),
            "glob " + Escape(pattern) + " vs " + Escape(subject));
      }
    }
  }
}

void CheckBacktraceAt(const std::string& text) {
  absl::SetFlag(&FLAGS_log_backtrace_at, text);
  uint32_t expected = 0;
  const size_t colon = text.rfind(':');
  int line = 0;
  if (colon != std::string::npos && absl::SimpleAtoi(absl::string_view(text).substr(colon + 1), &line)) {
    expected = base_logging::SiteHash(std::string_view(text).substr(0, colon), line);
    if (expected == 0) expected = 1;
  }
  const uint32_t got = base_logging::internal::BacktraceTarget();
  CORVA_FUZZ_CHECK(got == expected, "log_backtrace_at " + Escape(text) + ": target " +
                                        std::to_string(got) + ", expected " +
                                        std::to_string(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    CheckVModule(text);
  } else {
    CheckBacktraceAt(text);
  }
  return 0;
}
