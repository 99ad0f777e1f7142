// Flag descriptions and help printing.
//
// Abseil internals used here (Abseil 20220623): help modes and help
// formatting (absl/flags/internal/usage.h).

#include "base/commandlineflags_reporting.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/usage.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage.h"
#include "absl/strings/string_view.h"
#include "base/commandlineflags.h"
#include "base/logging.h"

namespace {

// Rebuilds the view from pointer and length, since the two string view types may be distinct; no
// text is copied, so the result lives only as long as the caller's characters.
absl::string_view ToAbsl(std::string_view text) { return {text.data(), text.size()}; }

// A legacy flag supplies its type, validator state and variable address from its own object; any
// other flag is described through Abseil's public interface alone.
void FillInfo(absl::CommandLineFlag& flag, CommandLineFlagInfo* info) {
  const absl::string_view name = flag.Name();
  info->name.assign(name.data(), name.size());
  info->description = flag.Help();
  info->filename = flag.Filename();
  if (CommandLineV1Flag* legacy = AsLegacyFlag(&flag)) {
    // Has to come before IsModified: a direct write to the variable sets no bit by itself. With
    // default 1 and the variable set to 9, is_default would otherwise still read true.
    legacy->UpdateModifiedBit();
    info->type = legacy->TypeName();
    info->has_validator = legacy->HasValidator();
    info->storage = legacy->storage();
    info->is_default = !legacy->IsModified();
  } else {
    info->has_validator = false;
    info->storage = nullptr;
    // Abseil's own flags do not say whether they were modified; one that
    // differs from its default surely was.
    info->is_default = flag.CurrentValue() == flag.DefaultValue();
  }
  info->current_value = flag.CurrentValue();
  info->default_value = flag.DefaultValue();
}

[[noreturn]] void FlagDoesNotExist(std::string_view name) {
  LOG(FATAL) << "Flag '" << name << "' does not exist.";
  // Keeps the [[noreturn]] promise, on which DescribeFlag relies when it dereferences the flag
  // after its null check.
  std::abort();  // not reached
}

// Lets Abseil print help in `mode` (with `substring` for matching) and sets
// the help mode back to none.
void PrintHelp(absl::flags_internal::HelpMode mode, std::string_view substring,
               std::string_view usage) {
  // Substring and mode both have to be set before HandleUsageFlags, which reads them. Only the
  // mode is put back, as kNone alone stops later help output.
  absl::flags_internal::SetFlagsHelpMatchSubstr(ToAbsl(substring));
  absl::flags_internal::SetFlagsHelpMode(mode);
  const absl::string_view message = usage.empty() ? absl::ProgramUsageMessage() : ToAbsl(usage);
  absl::flags_internal::HandleUsageFlags(std::cout, message);
  absl::flags_internal::SetFlagsHelpMode(absl::flags_internal::HelpMode::kNone);
}

}  // namespace

bool GetFlagInfo(std::string_view name, CommandLineFlagInfo* info) {
  if (name.empty()) return false;
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(ToAbsl(name));
  // Retired flags are still found by name, hence the second test; both run before FillInfo writes
  // anything to the record.
  if (flag == nullptr || flag->IsRetired()) return false;
  FillInfo(*flag, info);
  return true;
}

CommandLineFlagInfo GetFlagInfoOrDie(std::string_view name) {
  CommandLineFlagInfo info;
  if (!GetFlagInfo(name, &info)) FlagDoesNotExist(name);
  return info;
}

void GetAllFlags(std::vector<CommandLineFlagInfo>* output) {
  // This map has no fixed order and leaves out retired flags, so the loop needs no IsRetired test
  // but the result needs the sort below.
  for (const auto& entry : absl::GetAllFlags()) {
    output->emplace_back();
    FillInfo(*entry.second, &output->back());
  }
  std::sort(output->begin(), output->end(),
            [](const CommandLineFlagInfo& a, const CommandLineFlagInfo& b) {
              // std::tie compares references, so no string is copied; the name decides only
              // between equal file names.
              return std::tie(a.filename, a.name) < std::tie(b.filename, b.name);
            });
}

std::string FlagsIntoString() {
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  std::string text;
  for (const CommandLineFlagInfo& info : flags) {
    text += "--";
    text += info.name;
    text += '=';
    text += info.current_value;
    text += '\n';
  }
  return text;
}

std::string DescribeFlag(std::string_view name) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(ToAbsl(name));
  if (flag == nullptr) FlagDoesNotExist(name);
  std::ostringstream out;
  absl::flags_internal::FlagHelp(out, *flag);
  return out.str();
}

void PrintUsage(std::string_view substring, std::string_view usage) {
  if (substring.empty()) {
    PrintHelp(absl::flags_internal::HelpMode::kFull, substring, usage);
  } else {
    PrintHelp(absl::flags_internal::HelpMode::kMatch, substring, usage);
  }
}

void PrintShortUsage(std::string_view usage) {
  PrintHelp(absl::flags_internal::HelpMode::kShort, "", usage);
}

void PrintFullUsage(std::string_view usage) {
  PrintHelp(absl::flags_internal::HelpMode::kFull, "", usage);
}

void PrintUsageMatching(std::string_view substring, std::string_view usage) {
  PrintHelp(absl::flags_internal::HelpMode::kMatch, substring, usage);
}

void PrintFlagsHelp(const char* /*program_path*/, const char* restriction) {
  // A null restriction becomes "" because a string view should not be built from null. This call
  // takes its filter directly and leaves the help mode alone.
  absl::flags_internal::FlagsHelp(std::cout, restriction == nullptr ? "" : restriction,
                                  absl::flags_internal::HelpFormat::kHumanReadable,
                                  absl::ProgramUsageMessage());
}

// An empty restriction is contained in every file name, so nothing is filtered out.
void PrintAllFlagsHelp() { PrintFlagsHelp(nullptr, ""); }
