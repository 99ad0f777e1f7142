#include "base/flag_registration.h"

#include <cstdio>
#include <string>

#include "absl/flags/internal/registry.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace {

// One line, one write: lines of other threads and processes do not mix in.
void ReportError(const std::string& text) {
  const std::string line = absl::StrCat("ERROR: ", text, "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The registry compares file names after the usage configuration's
// normalization (by default: leading slashes dropped).
std::string NormalizedFilename(const char* filename) {
  const absl::FlagsUsageConfig config = absl::flags_internal::GetUsageConfig();
  if (config.normalize_filename) return config.normalize_filename(filename);
  absl::string_view name(filename);
  const size_t start = name.find_first_not_of("\\/");
  return start == absl::string_view::npos ? std::string() : std::string(name.substr(start));
}

}  // namespace

bool RegisterFlagUnlessTaken(absl::CommandLineFlag& flag, const char* filename) {
  const absl::string_view name = flag.Name();
  absl::CommandLineFlag* const existing = absl::FindCommandLineFlag(name);
  if (existing == &flag) return true;
  if (existing != nullptr) {
    if (existing->IsRetired()) {
      ReportError(absl::StrCat("flag '", name, "' of ", flag.Filename(),
                               " is not registered: the name is retired in this process"));
    } else {
      ReportError(absl::StrCat("flag '", name, "' of ", flag.Filename(),
                               " is not registered: a flag of that name is already defined in ",
                               existing->Filename()));
    }
    return false;
  }
  if (filename != nullptr && flag.Filename() != NormalizedFilename(filename)) {
    ReportError(absl::StrCat("flag '", name, "' is not registered: it is defined in ",
                             flag.Filename(), " but registered from ", filename));
    return false;
  }
  // The name is free and the file names agree, so the registry neither
  // complains nor ends the process.
  return absl::flags_internal::RegisterCommandLineFlag(flag, nullptr);
}
