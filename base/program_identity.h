#ifndef CORVA_BASE_PROGRAM_IDENTITY_H_
#define CORVA_BASE_PROGRAM_IDENTITY_H_

// The process's record of its own command line, and the usage configuration
// that Abseil's flag help consults: which files are a program's main files,
// which belong to its package, how a flag's file name is shown, and the
// version text.
//
// Until arguments are recorded (the parsing entry points of
// base/commandlineflags.h do it), `ProgramPath` is "UNKNOWN", the joined
// line is empty and the checksum is 0.
//
// Thread-safety: recording is meant for start-up, before other threads read
// the record; it takes no lock, and the values it replaces are freed. All
// other functions may be called from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct BuildInfo;

// Records argv[0..argc): the program path (also handed to Abseil as the
// program invocation name), the list of arguments, the arguments joined with
// single blanks and the byte sum of that line. Replaces an earlier record.
// A null argument counts as empty; without any argument the program path is
// "UNKNOWN".
void RecordArguments(int argc, const char* const* argv);
// RecordArguments, unless arguments were recorded once through this
// function (or by a parsing entry point) already.
void RecordArgumentsOnce(int argc, const char* const* argv);

// The recorded arguments; the list object lives as long as the process and
// is refilled by every recording.
const std::vector<std::string>& RecordedArguments();
std::string JoinedArguments();
// The recorded program path ("UNKNOWN" before any recording). Valid until
// the next recording. Both names return the same value.
const char* ProgramPath();
const char* ProgramInvocationName();
// The part of ProgramPath after its last '/' or, when it has none, after its
// last '\'; the whole path when it has neither. Points into ProgramPath.
const char* ProgramShortName();
// The sum of the bytes of the joined line, each as 0..255, modulo 2^32.
int32_t ArgumentsChecksum();

// Installs the base library's usage configuration into Abseil: IsMainFile
// for short help, ContainsHelppackageFlags for help and package help,
// VersionString, NormalizeFilename. Replaces the one installed before.
void InstallUsageConfig();

// Backslashes become slashes; everything up to and including the last
// "/zentor3/" is dropped, then leading slashes.
std::string NormalizeFilename(std::string_view filename);
// Whether the file is a main file of the program named by Abseil's short
// program name `p`: its base name is p followed by '.', "-main." or
// "_main.".
bool IsMainFile(std::string_view filename);
// The version text: program name, build time, builder, target, revision,
// label, tool, output path, verifiable bit, FDO and LTO types.
std::string VersionString();
// Whether the file lies in (or below) one of the candidate package
// directories.
bool ContainsHelppackageFlags(std::string_view filename);
// The candidate package directories, computed once on first use from the
// build target label and the main files among the registered flags.
const std::unordered_set<std::string>& GetCandidatePackageDirs();

namespace base_flags_internal {

// The building blocks of the functions above, over explicit inputs.
bool IsMainFileOf(std::string_view filename, std::string_view short_program_name);
std::string VersionStringFor(const BuildInfo& info, std::string_view short_program_name);
std::unordered_set<std::string> CandidatePackageDirsFor(std::string_view build_target);
bool ContainsHelppackageFlagsIn(std::string_view filename,
                                const std::unordered_set<std::string>& candidates);
// Forgets that arguments were recorded once (tests only).
void ResetArgumentsRecordedOnce();

}  // namespace base_flags_internal

#endif  // CORVA_BASE_PROGRAM_IDENTITY_H_
