#ifndef CORVA_BASE_COMMANDLINEFLAGS_REPORTING_H_
#define CORVA_BASE_COMMANDLINEFLAGS_REPORTING_H_

// Descriptions of registered flags (Abseil's own and the legacy ones of
// base/commandlineflags.h) and help printing through Abseil's help
// machinery.
//
// Thread-safety: any thread; each flag is read under its own lock and the
// registry under Abseil's registry lock.

#include <string>
#include <string_view>
#include <vector>

// The description of one flag.
struct CommandLineFlagInfo {
  std::string name;
  // "bool", "int32", "int64", "uint64", "double" or "string" for a legacy
  // flag of that type; empty for Abseil's own flags and for a legacy flag of
  // the placeholder type.
  std::string type;
  std::string description;  // the help text
  std::string current_value;
  std::string default_value;
  std::string filename;  // normalised by the current usage configuration
  bool has_validator = false;
  bool is_default = true;  // not modified
  // The address of a legacy flag's variable; null for Abseil's own flags.
  const void* storage = nullptr;
};

// Fills `info`; false (and `info` untouched) for an empty name, an unknown
// flag or a retired one.
bool GetFlagInfo(std::string_view name, CommandLineFlagInfo* info);
// GetFlagInfo; an unknown or retired flag is fatal ("Flag '<name>' does not
// exist.").
CommandLineFlagInfo GetFlagInfoOrDie(std::string_view name);
// Appends one record per registered flag that is not retired, then sorts
// the whole vector by file name, and by name within a file.
void GetAllFlags(std::vector<CommandLineFlagInfo>* output);
// "--<name>=<current value>\n" for every record of GetAllFlags, in its
// order.
std::string FlagsIntoString();
// The help text of one flag as Abseil formats it (retired flags included).
// An unknown flag is fatal ("Flag '<name>' does not exist.").
std::string DescribeFlag(std::string_view name);

// Help to standard output; nothing exits. An empty `usage` stands for
// Abseil's program usage message.
// Flags matching `substring` (in name, file or help), or all flags when it
// is empty.
void PrintUsage(std::string_view substring, std::string_view usage);
// The flags of the program's main files.
void PrintShortUsage(std::string_view usage);
// All flags.
void PrintFullUsage(std::string_view usage);
// Flags matching `substring` (all flags when it is empty).
void PrintUsageMatching(std::string_view substring, std::string_view usage);
// All flags whose file name contains `restriction` (null counts as empty),
// with the program usage message; `program_path` is not used.
void PrintFlagsHelp(const char* program_path, const char* restriction);
void PrintAllFlagsHelp();

#endif  // CORVA_BASE_COMMANDLINEFLAGS_REPORTING_H_
