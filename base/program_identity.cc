// The recorded command line and the usage configuration.
//
// Abseil internals used here (Abseil 20220623): the program invocation name
// (absl/flags/internal/program_name.h).

#include "base/program_identity.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/string_view.h"
#include "base/build_info.h"

namespace {

const char kUnknownProgram[] = "UNKNOWN";

// Both pointers start at string literals and point to heap copies after the first recording.
// `arguments_copied` tells the two states apart, so that delete[] is never applied to a literal.
const char* program_path = kUnknownProgram;
const char* joined_arguments = "";
bool arguments_copied = false;
uint32_t arguments_checksum = 0;
// Set only by RecordArgumentsOnce. A direct RecordArguments leaves it false, so a later
// RecordArgumentsOnce still replaces that record.
bool arguments_recorded_once = false;

// The vector is allocated on first use and never destroyed, so references to it stay usable even
// while static objects are being destroyed at exit.
std::vector<std::string>& MutableRecordedArguments() {
  static std::vector<std::string>* const arguments = new std::vector<std::string>;
  return *arguments;
}

// Takes a view that need not be zero-terminated and returns a terminated copy, which the caller
// must release with delete[].
char* CopyOf(std::string_view text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// The length of the directory part of `filename`: up to and including its
// last '/' or '\', 0 when it has neither.
size_t DirectoryLength(std::string_view filename) {
  const size_t separator = filename.find_last_of("/\\");
  return separator == std::string_view::npos ? 0 : separator + 1;
}

// Reads the name that RecordArguments handed to Abseil, so IsMainFile and VersionString follow the
// latest recording that had a program path.
std::string ShortProgramName() { return absl::flags_internal::ShortProgramInvocationName(); }

}  // namespace

void RecordArguments(int argc, const char* const* argv) {
  const bool have_program = argc > 0 && argv != nullptr && argv[0] != nullptr;
  // Without a program path Abseil keeps the name it had, whereas `program_path` below falls back
  // to "UNKNOWN".
  if (have_program) absl::flags_internal::SetProgramInvocationName(argv[0]);

  std::vector<std::string>& recorded = MutableRecordedArguments();
  recorded.clear();
  std::string joined;
  // A null `argv` records nothing, whatever `argc` says.
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    const char* argument = argv[i] == nullptr ? "" : argv[i];
    // Tests the index rather than whether `joined` is empty, so an empty first argument still gets
    // its separator: {"", "a"} gives " a".
    if (i > 0) joined += ' ';
    joined += argument;
    recorded.emplace_back(argument);
  }

  if (arguments_copied) {
    delete[] program_path;
    delete[] joined_arguments;
  }
  program_path = CopyOf(have_program ? argv[0] : kUnknownProgram);
  joined_arguments = CopyOf(joined);
  arguments_copied = true;
  uint32_t sum = 0;
  // Plain char may be signed. Without the cast two 0xff bytes would add -2 instead of 510.
  for (const char c : joined) sum += static_cast<unsigned char>(c);
  arguments_checksum = sum;
}

// A later call is ignored even when its arguments differ. The flag is set before recording and
// takes no lock, so this too belongs to start-up.
void RecordArgumentsOnce(int argc, const char* const* argv) {
  if (arguments_recorded_once) return;
  arguments_recorded_once = true;
  RecordArguments(argc, argv);
}

const std::vector<std::string>& RecordedArguments() { return MutableRecordedArguments(); }

// Returns a copy, which outlives the next recording, unlike the pointer from ProgramPath.
std::string JoinedArguments() { return joined_arguments; }

const char* ProgramPath() { return program_path; }

const char* ProgramInvocationName() { return program_path; }

// Any '/' takes precedence, even when a '\' follows it: "/opt/dir\tool" gives "dir\tool".
// DirectoryLength differs, as it cuts at whichever separator comes last.
const char* ProgramShortName() {
  const char* slash = std::strrchr(program_path, '/');
  if (slash != nullptr) return slash + 1;
  const char* backslash = std::strrchr(program_path, '\\');
  return backslash != nullptr ? backslash + 1 : program_path;
}

// Sums of 2^31 and above come out negative.
int32_t ArgumentsChecksum() { return static_cast<int32_t>(arguments_checksum); }

std::string NormalizeFilename(std::string_view filename) {
  std::string name(filename);
  // Separators are converted first so that the marker also matches Windows paths:
  // "C:\src\zentor3\base\x.src" becomes "C:/src/zentor3/base/x.src" and then "base/x.src".
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  static constexpr std::string_view kMarker = "/zentor3/";
  // The marker includes both slashes, so a name that merely starts with "zentor3/" is kept whole.
  // Searching from the end makes the innermost such directory count.
  const size_t marker = name.rfind(kMarker);
  if (marker != std::string::npos) name.erase(0, marker + kMarker.size());
  const size_t first = name.find_first_not_of('/');
  if (first == std::string::npos) return std::string();
  name.erase(0, first);
  return name;
}

bool IsMainFile(std::string_view filename) {
  return base_flags_internal::IsMainFileOf(filename, ShortProgramName());
}

std::string VersionString() {
  return base_flags_internal::VersionStringFor(kLinkedBuildInfo, ShortProgramName());
}

// The first call fixes the answer for the life of the process. The program name must be recorded
// by then, because the search through the flags relies on IsMainFile; later recordings or flags do
// not change the set.
const std::unordered_set<std::string>& GetCandidatePackageDirs() {
  static const std::unordered_set<std::string>* const candidates =
      new std::unordered_set<std::string>(
          base_flags_internal::CandidatePackageDirsFor(BuildTarget()));
  return *candidates;
}

bool ContainsHelppackageFlags(std::string_view filename) {
  return base_flags_internal::ContainsHelppackageFlagsIn(filename, GetCandidatePackageDirs());
}

void InstallUsageConfig() {
  absl::FlagsUsageConfig config;
  // absl::string_view may or may not be the same type as std::string_view, depending on how Abseil
  // is built. Rebuilding the view from pointer and length works in both cases.
  config.contains_helpshort_flags = [](absl::string_view file) {
    return IsMainFile(std::string_view(file.data(), file.size()));
  };
  const auto package = [](absl::string_view file) {
    return ContainsHelppackageFlags(std::string_view(file.data(), file.size()));
  };
  config.contains_help_flags = package;
  config.contains_helppackage_flags = package;
  config.version_string = [] { return VersionString(); };
  config.normalize_filename = [](absl::string_view file) {
    return NormalizeFilename(std::string_view(file.data(), file.size()));
  };
  absl::SetFlagsUsageConfig(config);
}

namespace base_flags_internal {

bool IsMainFileOf(std::string_view filename, std::string_view short_program_name) {
  // For "dir/tool-main.src" and the program "tool", `base` is "tool-main.src" and `rest` is
  // "-main.src", whose first six characters match. "toolkit.src" leaves "kit.src" and is refused.
  const std::string_view base = filename.substr(DirectoryLength(filename));
  if (base.substr(0, short_program_name.size()) != short_program_name) return false;
  const std::string_view rest = base.substr(short_program_name.size());
  // front() below is undefined on an empty view, so a file named exactly like the program has to
  // leave here.
  if (rest.empty()) return false;
  if (rest.front() == '.') return true;
  if (rest.size() < 6) return false;
  return rest.substr(0, 6) == "-main." || rest.substr(0, 6) == "_main.";
}

std::string VersionStringFor(const BuildInfo& info, std::string_view short_program_name) {
  std::string text(short_program_name);
  text += '\n';
  text += info.time_text;
  text += "\nBuilt by ";
  text += info.location;
  text += "\nBuilt as ";
  text += info.target;
  const std::string_view revision = ChangelistTextOf(info);
  // An empty revision or label drops its whole line, heading included, while the other lines
  // appear even when their value is empty.
  if (!revision.empty()) {
    text += "\nBuilt from ";
    text += revision;
  }
  if (!info.label.empty()) {
    text += "\nBuild label: ";
    text += info.label;
  }
  text += "\nBuild tool: ";
  text += info.tool;
  text += "\nBuild target ";
  text += info.target_path;
  text += "\nBuilt with --verifiable=";
  text += info.record.verifiable != 0 ? "true" : "false";
  text += "\nBuild FDO type: ";
  text += info.fdo_type;
  text += "\nBuild LTO type: ";
  text += info.lto_type;
  text += "\nNo Vessa version info\n";
  return text;
}

std::unordered_set<std::string> CandidatePackageDirsFor(std::string_view build_target) {
  std::unordered_set<std::string> candidates;
  if (build_target.size() >= 2 && build_target.substr(0, 2) == "//") {
    // In "//apps/tool:tool" the colon is at index 11, so the nine characters from index 2 give
    // "apps/tool". The added slash keeps the entry from matching a sibling such as
    // "apps/toolkit/".
    const size_t colon = build_target.find(':', 2);
    if (colon != std::string_view::npos) {
      candidates.insert(std::string(build_target.substr(2, colon - 2)) + "/");
    }
  }
  for (const auto& entry : absl::GetAllFlags()) {
    const std::string filename = entry.second->Filename();
    // A main file without a directory part adds the empty string, which ContainsHelppackageFlagsIn
    // takes as matching every file.
    if (IsMainFile(filename)) candidates.insert(filename.substr(0, DirectoryLength(filename)));
  }
  return candidates;
}

bool ContainsHelppackageFlagsIn(std::string_view filename,
                                const std::unordered_set<std::string>& candidates) {
  const size_t directory_length = DirectoryLength(filename);
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) return true;
    // The candidate must fit within the directory part. "apps/tool/" has 10 characters, so it can
    // match "apps/tool/util/x.src" with its 15-character directory, but not "apps/tool", whose
    // directory is only "apps/".
    if (candidate.size() <= directory_length &&
        filename.substr(0, candidate.size()) == candidate) {
      return true;
    }
  }
  return false;
}

// Clears only the marker; the recorded arguments stay until the next recording replaces them.
void ResetArgumentsRecordedOnce() { arguments_recorded_once = false; }

}  // namespace base_flags_internal
