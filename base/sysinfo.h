#ifndef CORVA_BASE_SYSINFO_H_
#define CORVA_BASE_SYSINFO_H_

// Process and system queries, the process start time and the built-in
// time-zone table.
//
// On this platform only a few queries do real work: the total physical
// memory, three lookups of other processes (through /proc) and the start
// time. Every other query answers a fixed placeholder and reports
// "<query>(): OS not supported" as an ERROR line of the base library's log
// (file base/sysinfo), each message for its first three calls in the
// process only; queries that share a message share that count. The five
// CPU- and creation-time queries instead write a raw ERROR line "OS not
// supported" on every call.
//
// Thread-safe: report counts are atomic; the physical-memory cache and the
// two cached queries each have their own lock; the start time is recorded
// and read without a lock.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/time/time.h"

// ---- Queries not supported on this platform ----

// 0.
int64_t VirtualProcessSize();

// Memory statistics of the system, 40 bytes.
struct MemoryStats {
  int64_t total_bytes;
  int64_t free_bytes;
  int64_t buffered_bytes;
  int64_t cached_bytes;
  int64_t swap_free_bytes;
};
// false; `*stats` is left alone.
bool GetMemoryStats(MemoryStats* stats);
// While the current time (Unix seconds) is below `valid_until`: clears
// `*stats` and answers true without a message. Otherwise as the form
// above: false and `*stats` left alone.
bool GetMemoryStats(MemoryStats* stats, int64_t valid_until);

// -1.
int GetProcessThreadCount();
// 0.0, both forms.
double SystemLoadAverageForTimeRange(int minutes);
double SystemLoadAverageForTimeRange(int minutes, bool per_cpu);
// 0.
int64_t BootTime();
// -1.
int64_t FreeMem();
// -1, both forms.
int64_t MemoryUsage(pid_t pid);
int64_t MemoryUsage(pid_t pid, int64_t* peak_bytes);
// -1.
int64_t VirtualMemorySize(pid_t pid);
// false; `*args` is left alone.
bool CommandLine(pid_t pid, std::vector<std::string>* args);
// false; `*pids` is left alone.
bool ProcessList(std::vector<pid_t>* pids);
// 0.
pid_t ProcessGroup(pid_t pid);
// Empty.
std::string ProcessExePath(pid_t pid);
// -2147483647 (INT_MIN + 1).
int Nice(pid_t pid);
// 0.
pid_t ThreadGroup(pid_t tid);
// 0.
int64_t ProcessPageFaults();
// -1.
int NumOpenFDs();

// Refreshed at most every 300 seconds; each refresh makes the
// VirtualProcessSize query (and shares its report count), with no lock
// held, so a log sink may call these two while the query's line is
// written. 0.
int64_t CachedVirtualProcessSize();
// Refreshed at most every 300 seconds; each refresh makes the MemoryUsage
// query (and shares its report count). -1.
int64_t CachedMemoryUsage();

// Raw ERROR line "OS not supported" on every call. Zero durations.
absl::Duration ProcessUserCpuTime();
absl::Duration ProcessSystemCpuTime();
absl::Duration ThreadUserCpuTime();
absl::Duration ThreadSystemCpuTime();
// Raw ERROR line "OS not supported" on every call. absl::InfinitePast().
absl::Time ProcessCreationTime();

// -1.0 (unknown).
double NominalCpuFrequency();

// ---- Queries that work ----

// The total physical memory in bytes (sysconf), asked of the system once
// and cached for the life of the process; 0 when the system does not say.
int64_t PhysicalMemoryBytes();

// One process as the process walk sees it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent_pid = 0;
  // The command name (/proc/<pid>/comm, at most 15 bytes).
  std::string exe_file;
};
// Whether a process (not a thread of another process) with id `pid`
// exists now; when it does, `*entry` describes it.
bool ProcessExists(pid_t pid, ProcessEntry* entry);
// The parent's id of process `pid`; 0 when there is no such process.
pid_t ParentProcessId(pid_t pid);
// The command name of process `pid`; empty when there is no such process.
std::string ProcessNameForPid(pid_t pid);

// Records now as the process start time (a later call records again).
// Reads Abseil's clock (absl::Now), which takes a spin lock of Abseil's
// when it resamples the clock (often in a young process, then about every
// two seconds): a child forked while another thread of the parent read
// Abseil's clock may block for ever here.
void RecordStartTime();
// The recorded start time: always one whole record, never a mix of two.
// Ends the process when RecordStartTime has not run.
absl::Time StartTime();
// Whole milliseconds from the recorded start time to now (the real-time
// clock, read directly); ends the process when RecordStartTime has not run.
//
// StartTime and MillisecondsSinceStart take no lock and allocate nothing
// unless they end the process: a child forked while other threads of the
// parent read the start time reads it too.
int64_t MillisecondsSinceStart();

// ---- The built-in time-zone table ----

// One compiled zone in the TZif format (the file starts "TZif" and a
// version byte), with the MD5 digest of its bytes.
struct TimeZoneEntry {
  const char* name;
  const unsigned char* data;
  size_t size;
  unsigned char md5[16];
};
// The table ("America/Los_Angeles", taken from the build machine's zone
// files) and its length, 1.
const TimeZoneEntry* BuiltinTimeZones();
int BuiltinTimeZoneCount();

namespace sysinfo_internal {
// How often PhysicalMemoryBytes asked the system.
int PhysicalMemoryQueryCount();
}  // namespace sysinfo_internal

#endif  // CORVA_BASE_SYSINFO_H_
