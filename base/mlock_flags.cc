/*
 * Defines the mlock_style flag and, separately, a check of a candidate value against a fixed list
 * of spellings.
 */
#include "base/mlock_flags.h"

#include <string>

#include "absl/flags/flag.h"
#include "base/flag_registration.h"

BASE_FLAG(std::string, mlock_style, "", "base/mlock_flags",
          "This flag determines how memory will be locked:\n"
          " 'none' means no memory will be locked.\n"
          " 'startup' means the memory in use at startup will be locked.\n"
          " 'all' means current and all future memory will be locked.\n"
          " 'executable-all' means all file-backed pages.\n"
          " 'executable-hot' means likely hot set of file-backed pages.\n"
          " 'executable' is equivalent to executable-hot.\n"
          "The empty default will take a hint regarding the mlock style from the environment "
          "var ZENTOR_MLOCK_HINT set by the marllet for latency sensitive jobs at production "
          "priority.");

bool IsValidMlockStyle(std::string_view style) {
  // The empty string is the flag's default, so it must pass. A style added to the help text needs
  // an entry here too.
  for (const char* valid :
       {"", "all", "none", "startup", "executable", "executable-hot", "executable-all"}) {
    // Compares whole contents, case included: "executable" matches, while "Executable" and "exec"
    // fall through to false.
    if (style == valid) return true;
  }
  return false;
}
