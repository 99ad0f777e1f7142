/*
 * Answers queries about the process and the machine, in three ways. Many queries have no
 * implementation here: they log that the OS is not supported and return a fixed answer, and the
 * cached variants add only a time gate in front of that. Physical memory comes from sysconf once
 * and is then remembered, even when the answer was 0. Process lookups keep nothing: each walks
 * /proc again and reads the matching entry. The start time is shared through atomics, and
 * RecordStartTime must run before StartTime or MillisecondsSinceStart, which otherwise stop at a
 * CHECK.
 */
#include "base/sysinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "absl/base/attributes.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "base/logging_internal.h"

namespace {

// The file under which the unsupported queries report.
constexpr char kSysinfoFile[] = "base/sysinfo.cc";
constexpr char kSysinfoRawFile[] = "sysinfo.cc";

// One report count per message; a message is written for the first three
// calls only, however the calls of several threads interleave.
class ReportCounter {
 public:
  constexpr ReportCounter(int line, const char* message) : line_(line), message_(message) {}

  // Each call claims its own number through the compare-exchange, which reloads `before` when
  // another thread got in first. If two threads both load 2, one stores 3 and logs; the other
  // fails, reloads 3, stores 4 and stays silent.
  void Report() {
    int64_t before = count_.load(std::memory_order_relaxed);
    while (!count_.compare_exchange_weak(before, before + 1, std::memory_order_relaxed)) {
    }
    if (static_cast<uint64_t>(before) <= 2) {
      absl::raw_logging_internal::internal_log_function(absl::LogSeverity::kError, kSysinfoFile,
                                                        line_, message_);
    }
  }

 private:
  // Passed to the log as the source line. It is a fixed number and does not follow the position of
  // the Report() call.
  const int line_;
  const char* const message_;
  std::atomic<int64_t> count_{0};
};

// Constant initialization makes these counters usable from initializers of other files that run
// before main.
ABSL_CONST_INIT ReportCounter virtual_process_size_report(
    634, "VirtualProcessSize(): OS not supported");
ABSL_CONST_INIT ReportCounter memory_stats_report(697, "GetMemoryStats(): OS not supported");
ABSL_CONST_INIT ReportCounter thread_count_report(741,
                                                  "GetProcessThreadCount(): OS not supported");
ABSL_CONST_INIT ReportCounter load_average_report(
    786, "SystemLoadAverageForTimeRange(): OS not supported");
ABSL_CONST_INIT ReportCounter boot_time_report(829, "BootTime(): OS not supported");
ABSL_CONST_INIT ReportCounter free_mem_report(866, "FreeMem(): OS not supported");
ABSL_CONST_INIT ReportCounter memory_usage_report(887, "MemoryUsage(): OS not supported");
ABSL_CONST_INIT ReportCounter virtual_memory_size_report(908,
                                                         "VirtualMemorySize(): OS not supported");
ABSL_CONST_INIT ReportCounter command_line_report(941, "CommandLine(): OS not supported");
ABSL_CONST_INIT ReportCounter process_list_report(1023, "ProcessList: OS not supported");
ABSL_CONST_INIT ReportCounter process_group_report(1056, "ProcessGroup(): OS not supported");
ABSL_CONST_INIT ReportCounter exe_path_report(1136, "ProcessExePath(): OS not supported");
ABSL_CONST_INIT ReportCounter nice_report(1162, "Nice(): OS not supported");
ABSL_CONST_INIT ReportCounter thread_group_report(1181, "ThreadGroup(): OS not supported");
ABSL_CONST_INIT ReportCounter page_faults_report(1275, "ProcessPageFaults(): OS not supported");
ABSL_CONST_INIT ReportCounter open_fds_report(1483, "NumOpenFDs: OS not supported");

// Keeps no count, unlike ReportCounter, so callers are not limited to three messages.
void RawNotSupported(int line) {
  absl::raw_logging_internal::RawLog(absl::LogSeverity::kError, kSysinfoRawFile, line, "%s",
                                     "OS not supported");
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

constexpr int64_t kCacheRefreshSeconds = 300;

}  // namespace

// ---- Unsupported queries ----

int64_t VirtualProcessSize() {
  virtual_process_size_report.Report();
  return 0;
}

bool GetMemoryStats(MemoryStats*) {
  memory_stats_report.Report();
  return false;
}

// Before `valid_until` (Unix seconds) this zeroes `*stats`, which must not be null, and succeeds
// without a report. From that second on it takes the unsupported path, which returns false and
// leaves `*stats` as it was.
bool GetMemoryStats(MemoryStats* stats, int64_t valid_until) {
  if (UnixNow() < valid_until) {
    std::memset(stats, 0, sizeof(*stats));
    return true;
  }
  return GetMemoryStats(stats);
}

int GetProcessThreadCount() {
  thread_count_report.Report();
  return -1;
}

double SystemLoadAverageForTimeRange(int) {
  load_average_report.Report();
  return 0.0;
}

double SystemLoadAverageForTimeRange(int minutes, bool) {
  return SystemLoadAverageForTimeRange(minutes);
}

int64_t BootTime() {
  boot_time_report.Report();
  return 0;
}

int64_t FreeMem() {
  free_mem_report.Report();
  return -1;
}

int64_t MemoryUsage(pid_t) {
  memory_usage_report.Report();
  return -1;
}

int64_t MemoryUsage(pid_t pid, int64_t*) { return MemoryUsage(pid); }

int64_t VirtualMemorySize(pid_t) {
  virtual_memory_size_report.Report();
  return -1;
}

bool CommandLine(pid_t, std::vector<std::string>*) {
  command_line_report.Report();
  return false;
}

bool ProcessList(std::vector<pid_t>*) {
  process_list_report.Report();
  return false;
}

pid_t ProcessGroup(pid_t) {
  process_group_report.Report();
  return 0;
}

std::string ProcessExePath(pid_t) {
  exe_path_report.Report();
  return std::string();
}

int Nice(pid_t) {
  nice_report.Report();
  // Nice values run from -20 to 19, so this cannot be mistaken for a real one, as -1 could.
  return INT_MIN + 1;
}

pid_t ThreadGroup(pid_t) {
  thread_group_report.Report();
  return 0;
}

int64_t ProcessPageFaults() {
  page_faults_report.Report();
  return 0;
}

int NumOpenFDs() {
  open_fds_report.Report();
  return -1;
}

// The refreshes are claimed under the mutex and made after it is released:
// a query may log, and a log sink may ask for the cached value.

int64_t CachedVirtualProcessSize() {
  // Never deleted, so a call made while static objects are being destroyed still finds a valid
  // mutex.
  static std::mutex* const mutex = new std::mutex;
  static int64_t last_refresh = 0;
  bool refresh = false;
  {
    std::lock_guard<std::mutex> lock(*mutex);
    const int64_t now = UnixNow();
    // After a refresh at second 1000, calls up to 1299 skip the query and the one at 1300 makes it
    // again. Starting from 0, the first call refreshes under any clock at least 300 seconds past
    // the epoch.
    if (now - last_refresh >= kCacheRefreshSeconds) {
      last_refresh = now;
      refresh = true;
    }
  }
  if (refresh) VirtualProcessSize();
  return 0;
}

int64_t CachedMemoryUsage() {
  static std::mutex* const mutex = new std::mutex;
  static int64_t last_refresh = 0;
  static bool refreshed = false;
  bool refresh = false;
  bool answer_refreshed;
  {
    std::lock_guard<std::mutex> lock(*mutex);
    const int64_t now = UnixNow();
    if (now - last_refresh >= kCacheRefreshSeconds) {
      refreshed = true;
      last_refresh = now;
      refresh = true;
    }
    // Copied while the lock is held, because `refreshed` is a plain bool that other threads may
    // write. A thread that did not claim the refresh can thus answer -1 before the claiming thread
    // has made its query.
    answer_refreshed = refreshed;
  }
  if (refresh) MemoryUsage(getpid());
  return answer_refreshed ? -1 : 0;
}

absl::Duration ProcessUserCpuTime() {
  RawNotSupported(1337);
  return absl::ZeroDuration();
}

absl::Duration ProcessSystemCpuTime() {
  RawNotSupported(1348);
  return absl::ZeroDuration();
}

absl::Duration ThreadUserCpuTime() {
  RawNotSupported(1359);
  return absl::ZeroDuration();
}

absl::Duration ThreadSystemCpuTime() {
  RawNotSupported(1382);
  return absl::ZeroDuration();
}

absl::Time ProcessCreationTime() {
  RawNotSupported(1410);
  // InfinitePast sorts before all finite times, so an age computed from it is infinite.
  return absl::InfinitePast();
}

double NominalCpuFrequency() {
  static const double frequency = -1.0;
  return frequency;
}

// ---- Physical memory ----

namespace {

ABSL_CONST_INIT std::mutex physical_memory_mutex;
bool physical_memory_known = false;
int64_t physical_memory_bytes = 0;
int physical_memory_queries = 0;

}  // namespace

int64_t PhysicalMemoryBytes() {
  // Held across the sysconf calls, so threads that arrive during the first query wait for its
  // result instead of making their own.
  std::lock_guard<std::mutex> lock(physical_memory_mutex);
  if (!physical_memory_known) {
    ++physical_memory_queries;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // sysconf answers -1 on failure, which becomes 0 here and is kept as the final answer. The
    // cast comes before the multiplication so that a 32-bit long cannot overflow: 4194304 pages of
    // 4096 bytes are 17179869184.
    physical_memory_bytes =
        pages > 0 && page_size > 0 ? static_cast<int64_t>(pages) * page_size : 0;
    physical_memory_known = true;
  }
  return physical_memory_bytes;
}

namespace sysinfo_internal {
// 0 before the first PhysicalMemoryBytes call and 1 afterwards, since the known flag is never
// cleared.
int PhysicalMemoryQueryCount() {
  std::lock_guard<std::mutex> lock(physical_memory_mutex);
  return physical_memory_queries;
}
}  // namespace sysinfo_internal

// ---- The process walk ----

namespace {

// Reads a small /proc file whole; false when it cannot be read.
bool ReadProcFile(const std::string& path, std::string* out) {
  // Close-on-exec keeps the descriptor out of a program that another thread starts meanwhile. If
  // the open fails, `*out` keeps its old content; after a failed read it holds the part read so
  // far.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[1024];
  // Reads until end of file rather than asking for a size first, as /proc files commonly report a
  // size of 0.
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
}

// The entry of process `pid` from /proc/<pid>/stat and /proc/<pid>/comm.
bool ReadProcessEntry(pid_t pid, ProcessEntry* entry) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string stat;
  if (!ReadProcFile(dir + "/stat", &stat)) return false;
  // "<pid> (<comm>) <state> <ppid> ...": the command may hold blanks and
  // parentheses, so the fields start after the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  const char* fields = stat.c_str() + close + 1;
  char state = 0;
  long ppid = 0;
  // For "42 (a) b) S 7 ..." the scan starts at " S 7" and yields state S and parent 7. Both fields
  // must convert.
  if (std::sscanf(fields, " %c %ld", &state, &ppid) != 2) return false;
  std::string comm;
  if (!ReadProcFile(dir + "/comm", &comm)) {
    // The process ended between the two reads: take the name from stat.
    const size_t open = stat.find('(');
    // From the first '(' to the last ')': "42 (a) b) S 7" gives "a) b".
    comm = open == std::string::npos || open > close ? std::string()
                                                      : stat.substr(open + 1, close - open - 1);
  }
  // The kernel ends comm with a newline that is not part of the name.
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  // `*entry` is written only from here on, so a failed read leaves it unchanged. The name stored
  // is the kernel's short command name, cut to 15 bytes for ordinary processes, not a path.
  entry->pid = pid;
  entry->parent_pid = static_cast<pid_t>(ppid);
  entry->exe_file = comm;
  return true;
}

// Walks the processes that /proc lists (threads of other processes are not
// listed) until one has id `pid`.
bool FindProcess(pid_t pid, ProcessEntry* entry) {
  if (pid <= 0) return false;
  DIR* const proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  // Opening /proc/<pid> directly would also succeed for a thread's id; matching against the
  // listing turns such ids down.
  while (const dirent* const dent = readdir(proc)) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would reject
    // a good entry.
    errno = 0;
    const long id = std::strtol(dent->d_name, &end, 10);
    // Skips names that are not wholly a number, such as "self". The comparison is made in long, so
    // a large id is not cut down to a matching pid.
    if (end == dent->d_name || *end != '\0' || errno != 0 || id != pid) continue;
    // Still false if the process ended after it was listed.
    found = ReadProcessEntry(pid, entry);
    break;
  }
  closedir(proc);
  return found;
}

}  // namespace

// `entry` may be null when only existence matters, and is written only on success.
bool ProcessExists(pid_t pid, ProcessEntry* entry) {
  ProcessEntry local;
  if (!FindProcess(pid, &local)) return false;
  if (entry != nullptr) *entry = local;
  return true;
}

pid_t ParentProcessId(pid_t pid) {
  ProcessEntry entry;
  // 0 is also the parent that Linux gives for process 1, so it does not by itself mean that the
  // lookup failed.
  return FindProcess(pid, &entry) ? entry.parent_pid : 0;
}

std::string ProcessNameForPid(pid_t pid) {
  ProcessEntry entry;
  return FindProcess(pid, &entry) ? entry.exe_file : std::string();
}

// ---- Start time ----
//
// The recorded time is one atomic word of nanoseconds since the Unix epoch,
// absl::Now's own resolution (it counts the clock's whole nanoseconds), so a
// read takes no lock and is always one whole record. Whether a time was
// recorded at all has a flag of its own, set after the first record.

namespace {

ABSL_CONST_INIT std::atomic<int64_t> start_time_nanos{0};
ABSL_CONST_INIT std::atomic<bool> start_time_recorded{false};

}  // namespace

void RecordStartTime() {
  start_time_nanos.store(absl::ToUnixNanos(absl::Now()), std::memory_order_relaxed);
  // The release store pairs with the acquire load in StartTime: a thread that sees true also sees
  // the time stored above. With the two stores swapped, a reader could pass the CHECK and get the
  // epoch.
  start_time_recorded.store(true, std::memory_order_release);
}

absl::Time StartTime() {
  CHECK(start_time_recorded.load(std::memory_order_acquire)) << "RecordStartTime() has not run";
  return absl::FromUnixNanos(start_time_nanos.load(std::memory_order_relaxed));
}

int64_t MillisecondsSinceStart() {
  // The start is a reading of an adjustable clock, so the difference may be negative after the
  // clock is set back. Fractions are dropped toward zero: 1999.6 ms gives 1999.
  return absl::ToInt64Milliseconds(base_logging::internal::WallTimeNow() - StartTime());
}
