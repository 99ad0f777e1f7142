#ifndef CORVA_BASE_BUILD_INFO_H_
#define CORVA_BASE_BUILD_INFO_H_

// What the build stamped into the program: when, where, from which source
// state and with which tools it was built. The values are filled when the
// build is configured (from git and the build environment; see
// cmake/CorvaBuildInfo.cmake); outside a git checkout the revision and the
// client state are unknown.
//
// Every value is constant data: the accessors keep no state and may be
// called from any thread at any time, also before static construction ends.
// The string views point to static storage.

#include <cstdint>
#include <string_view>

// The numeric part of the stamp.
struct BuildInfoRecord {
  // The source revision: the number of commits reachable from the checked
  // out commit; 0 when the build had no value for it, -1 when there is none.
  int64_t changelist;
  // The number of the workspace snapshot; 0 when the build had no value for
  // it, -1 when there is none (git has none).
  int32_t snapshot;
  // 0 modified working copy, 1 clean ("mint"), any other value undetermined.
  int32_t client_status;
  // Build time in Unix seconds.
  int64_t timestamp;
  // Non-zero when the build was made verifiable.
  int32_t verifiable;
  // A second yes/no word that nothing here interprets.
  int32_t reserved;
  // The revision the working copy was based on.
  int64_t baseline_changelist;
};

// The whole stamp: the record and its texts.
struct BuildInfo {
  BuildInfoRecord record;
  // "Built on <Mon> <dd> <yyyy> <hh>:<mm>:<ss> (<unix seconds>)", UTC.
  std::string_view time_text;
  std::string_view changelist_decimal;  // decimal text of record.changelist
  std::string_view snapshot_decimal;    // decimal text of record.snapshot
  std::string_view location;            // "<user>@<host>:<client directory>"
  std::string_view host;
  std::string_view client_directory;
  std::string_view client_name;
  std::string_view source_snapshot_path;
  std::string_view workspace;
  std::string_view depot_path;
  std::string_view changelist_description;
  std::string_view id;
  std::string_view tool;
  std::string_view target;
  std::string_view target_path;
  std::string_view configuration;
  std::string_view label;
  std::string_view fdo_type;
  std::string_view lto_type;
};

// The stamp linked into this program (generated at configure time).
extern const BuildInfo kLinkedBuildInfo;

// String accessors.
std::string_view BuildTimeText();
std::string_view BuildLocation();
std::string_view BuildHost();
std::string_view BuildClientDirectory();
std::string_view BuildClientName();
std::string_view BuildSourceSnapshotPath();
std::string_view BuildWorkspace();
std::string_view BuildDepotPath();
std::string_view BuildChangelistDescription();  // empty outside git
std::string_view BuildId();                     // UUID form
std::string_view BuildTool();
std::string_view BuildTarget();                 // "//dir:name"
std::string_view BuildTargetPath();
std::string_view BuildConfiguration();
std::string_view BuildLabel();                  // may be empty
std::string_view BuildFdoType();
std::string_view BuildLtoType();

// Record accessors.
int64_t BuildTimestamp();                // 0 when the build time is not set
int32_t BuildChangelist();               // > 0, else -1 (also when too large)
int32_t BuildBaselineChangelist();       // > 0, else -1 (also when too large)
int32_t BuildSnapshot();                 // > 0, else -1
std::string_view BuildChangelistText();  // "<unknown>" for 0, "" for -1
std::string_view BuildSnapshotText();    // the same rule
int BuildClientStatus();                 // 0 clean, 1 modified, 2 otherwise
std::string_view BuildClientStatusText();  // "mint", "modified", "unknown"
bool BuildVerifiable();
bool BuildReservedFlag();   // the record's second yes/no word
int BuildReservedValue1();  // 0
int BuildReservedValue2();  // 0

namespace base_flags_internal {

// The mapping rules of the record accessors, over any stamp.
int32_t ChangelistOf(const BuildInfo& info);
int32_t BaselineChangelistOf(const BuildInfo& info);
int32_t SnapshotOf(const BuildInfo& info);
std::string_view ChangelistTextOf(const BuildInfo& info);
std::string_view SnapshotTextOf(const BuildInfo& info);
int ClientStatusOf(const BuildInfo& info);
std::string_view ClientStatusTextOf(const BuildInfo& info);

}  // namespace base_flags_internal

#endif  // CORVA_BASE_BUILD_INFO_H_
