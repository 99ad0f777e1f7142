/*
 * Turns the stamp linked into the program into the values that callers see. The text accessors
 * hand out fields of kLinkedBuildInfo as they are, while revision, snapshot and client state pass
 * through the mapping functions in base_flags_internal, which take the stamp as a parameter and so
 * work on a stamp other than the linked one. Numbers and texts are mapped separately, so a
 * revision can be -1 as a number and still have a text. Nothing here writes to the stamp.
 */
#include "base/build_info.h"

#include <cstdint>
#include <limits>
#include <string_view>

namespace base_flags_internal {
namespace {

// A positive revision number that fits 32 bits, else -1.
int32_t PositiveOrMinusOne(int64_t value) {
  // The range is tested on the 64-bit value, before the cast narrows it: 2147483647 passes
  // unchanged, while 2147483648 does not fit and gives -1.
  if (value <= 0 || value > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(value);
}

std::string_view NumberText(int64_t value, std::string_view decimal) {
  // Only 0 and -1 have texts of their own here. For other values, negative ones included, the
  // caller's decimal text is returned unread, so -7 gives whatever `decimal` holds.
  if (value == 0) return "<unknown>";
  if (value == -1) return "";
  return decimal;
}

}  // namespace

int32_t ChangelistOf(const BuildInfo& info) {
  return PositiveOrMinusOne(info.record.changelist);
}

int32_t BaselineChangelistOf(const BuildInfo& info) {
  return PositiveOrMinusOne(info.record.baseline_changelist);
}

int32_t SnapshotOf(const BuildInfo& info) {
  // The field is already 32 bits wide, so unlike the revisions it needs only the sign test.
  return info.record.snapshot > 0 ? info.record.snapshot : -1;
}

std::string_view ChangelistTextOf(const BuildInfo& info) {
  return NumberText(info.record.changelist, info.changelist_decimal);
}

std::string_view SnapshotTextOf(const BuildInfo& info) {
  return NumberText(info.record.snapshot, info.snapshot_decimal);
}

int ClientStatusOf(const BuildInfo& info) {
  // The record and the result number the states differently: record 1 (mint) becomes 0 and record
  // 0 (modified) becomes 1, so 0 means clean to callers. Other values, such as 5 or -1, become 2.
  switch (info.record.client_status) {
    case 1:
      return 0;
    case 0:
      return 1;
    default:
      return 2;
  }
}

std::string_view ClientStatusTextOf(const BuildInfo& info) {
  switch (info.record.client_status) {
    case 0:
      return "modified";
    case 1:
      return "mint";
    default:
      return "unknown";
  }
}

}  // namespace base_flags_internal

std::string_view BuildTimeText() { return kLinkedBuildInfo.time_text; }
std::string_view BuildLocation() { return kLinkedBuildInfo.location; }
std::string_view BuildHost() { return kLinkedBuildInfo.host; }
std::string_view BuildClientDirectory() { return kLinkedBuildInfo.client_directory; }
std::string_view BuildClientName() { return kLinkedBuildInfo.client_name; }
std::string_view BuildSourceSnapshotPath() { return kLinkedBuildInfo.source_snapshot_path; }
std::string_view BuildWorkspace() { return kLinkedBuildInfo.workspace; }
std::string_view BuildDepotPath() { return kLinkedBuildInfo.depot_path; }
std::string_view BuildChangelistDescription() { return kLinkedBuildInfo.changelist_description; }
std::string_view BuildId() { return kLinkedBuildInfo.id; }
std::string_view BuildTool() { return kLinkedBuildInfo.tool; }
std::string_view BuildTarget() { return kLinkedBuildInfo.target; }
std::string_view BuildTargetPath() { return kLinkedBuildInfo.target_path; }
std::string_view BuildConfiguration() { return kLinkedBuildInfo.configuration; }
std::string_view BuildLabel() { return kLinkedBuildInfo.label; }
std::string_view BuildFdoType() { return kLinkedBuildInfo.fdo_type; }
std::string_view BuildLtoType() { return kLinkedBuildInfo.lto_type; }

int64_t BuildTimestamp() { return kLinkedBuildInfo.record.timestamp; }
int32_t BuildChangelist() { return base_flags_internal::ChangelistOf(kLinkedBuildInfo); }
int32_t BuildBaselineChangelist() {
  return base_flags_internal::BaselineChangelistOf(kLinkedBuildInfo);
}
int32_t BuildSnapshot() { return base_flags_internal::SnapshotOf(kLinkedBuildInfo); }
std::string_view BuildChangelistText() {
  return base_flags_internal::ChangelistTextOf(kLinkedBuildInfo);
}
std::string_view BuildSnapshotText() {
  return base_flags_internal::SnapshotTextOf(kLinkedBuildInfo);
}
int BuildClientStatus() { return base_flags_internal::ClientStatusOf(kLinkedBuildInfo); }
std::string_view BuildClientStatusText() {
  return base_flags_internal::ClientStatusTextOf(kLinkedBuildInfo);
}
bool BuildVerifiable() { return kLinkedBuildInfo.record.verifiable != 0; }
bool BuildReservedFlag() { return kLinkedBuildInfo.record.reserved != 0; }
int BuildReservedValue1() { return 0; }
int BuildReservedValue2() { return 0; }
