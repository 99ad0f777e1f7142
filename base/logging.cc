#include "base/logging.h"

#include <pthread.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <locale>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/sysinfo.h"
#include "absl/flags/flag.h"
#include "absl/flags/marshalling.h"
#include "absl/time/internal/cctz/include/cctz/time_zone.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/examine_stack.h"
#include "base/flag_registration.h"
#include "base/log_helpers.h"
#include "base/logging_flags.h"
#include "base/logging_internal.h"
#include "port/port.h"

namespace base_logging {
namespace internal {
namespace {
void OnLogToStderrUpdate();
void OnAlsoLogToStderrUpdate();
void OnStderrThresholdUpdate();
void OnSilentInitUpdate();
void OnLogBacktraceAtUpdate();
int StderrThresholdDefault();
}  // namespace
}  // namespace internal
}  // namespace base_logging

// ---- Flags ----

BASE_FLAG(bool, logtostderr, base_logging::internal::BoolFromEnv("ZENTOR_LOGTOSTDERR", true),
          "base/logging", "log messages go to stderr instead of logfiles")
    .OnUpdate(base_logging::internal::OnLogToStderrUpdate);
BASE_FLAG(bool, alsologtostderr,
          base_logging::internal::BoolFromEnv("ZENTOR_ALSOLOGTOSTDERR", false), "base/logging",
          "log messages go to stderr in addition to logfiles")
    .OnUpdate(base_logging::internal::OnAlsoLogToStderrUpdate);
BASE_FLAG(int32_t, stderrthreshold, base_logging::internal::StderrThresholdDefault(),
          "base/logging",
          "log messages at or above this level are copied to stderr in addition to logfiles. "
          "This flag obsoletes --alsologtostderr. ")
    .OnUpdate(base_logging::internal::OnStderrThresholdUpdate);
BASE_FLAG(int32_t, minloglevel, 0, "base/logging",
          "Messages logged at a lower level than this don't actually get logged anywhere");
BASE_FLAG(std::string, log_link, "", "base/logging",
          "Put additional links to the log files in this directory. Has limited applicability "
          "on non-prod platforms.");
BASE_FLAG(int32_t, logbuflevel, 0, "base/logging",
          "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means "
          "buffer INFO only; ...). Has limited applicability on non-prod platforms.");
BASE_FLAG(bool, threaded_logging, true, "base/logging",
          "Move logging into separate thread so that application threads do not get stuck on "
          "slow or busy disks. By default this does not enable threaded logging for severities "
          "above WARNING level. The flag -logbuflevel can be used to enable it for those levels "
          "as well. Has no effect unless the threading library has been linked into binary. Has "
          "limited applicability on non-prod platforms.");
BASE_FLAG(std::string, log_backtrace_at, "", "base/logging",
          "Emit a backtrace when logging at file:linenum.")
    .OnUpdate(base_logging::internal::OnLogBacktraceAtUpdate);
BASE_FLAG(bool, log_prefix, true, "base/logging",
          "Prepend the log prefix to the start of each log line");
BASE_FLAG(bool, silent_init, false, "base/logging", "No log message on initialization")
    .OnUpdate(base_logging::internal::OnSilentInitUpdate);

namespace base_logging {
namespace {

using internal::WriteToFd2;

// ---- Process-wide state ----

// Plain copies of the flags that the raw-log hook reads, kept by the flags'
// on-update callbacks: the hook may run in a signal handler, so it reads
// no flag object (whose first read takes the flag library's lock) and no
// thread_local (whose first use on a thread may allocate in a library
// loaded at run time).
std::atomic<bool> g_logtostderr_copy{false};
std::atomic<bool> g_alsologtostderr_copy{false};
std::atomic<int> g_stderrthreshold_copy{ERROR};
std::atomic<bool> g_silent_init_copy{false};
// SiteHash of the place named by `log_backtrace_at`; 0 for none.
std::atomic<uint32_t> g_backtrace_target{0};

std::atomic<bool> g_exit_on_fatal{true};
std::atomic<bool> g_first_fatal_claimed{false};
constexpr size_t kFirstFatalTextSize = 512;
char g_first_fatal_text[kFirstFatalTextSize];

std::atomic<bool> g_logging_configured{false};
std::atomic<bool> g_logging_initialized{false};

// Message statistics, counted without a lock: a message waits for no
// other thread's (a child forked while another thread counted, a signal
// handler that logs while its thread counts). Constant-initialized and
// never destroyed, so messages logged by other exit handlers still count.
std::atomic<int64_t> g_num_messages[NUM_SEVERITIES];
std::atomic<int64_t> g_num_bytes[NUM_SEVERITIES];

// A change of the global sink list that a global sink's Send asked for.
struct QueuedSinkChange {
  LogSink* sink;
  bool add;
};

// The process-wide sinks, made on first use and never freed. `count` lets a
// message skip the lock while there are none.
//
// The list's lock is a reader-writer lock that lets a waiting writer in
// before new readers: with a lock that lets readers overtake, AddLogSink
// could wait for ever while threads log. The system's lock, not Abseil's:
// Debian's Abseil does deadlock-detection bookkeeping on every lock, which
// costs more than the rest of a line to a sink, and the thread sanitizer
// sees this one.
//
// `queued` holds the changes asked for from a global sink's Send, in call
// order. It is filled only by threads that hold the lock shared (inside
// the sinks), under `queued_mu`, and emptied by whoever next holds the lock
// exclusively, before that holder's own change: so every change, queued or
// not, takes its place in one order.
struct GlobalSinks {
  pthread_rwlock_t lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  std::vector<LogSink*> sinks;
  std::atomic<size_t> count{0};
  std::mutex queued_mu;
  std::vector<QueuedSinkChange> queued;
};
GlobalSinks& Sinks() {
  static GlobalSinks* const sinks = new GlobalSinks;
  return *sinks;
}

// Holds the global sink list's lock, shared or exclusive, for one scope.
// A thread marks itself (t_logging_to_sink or t_changing_sinks, through a
// ThreadMark) before it asks for the lock, so a message that its thread
// writes meanwhile (a signal handler, an allocator hook) never asks again:
// the system counts a reader from the moment it starts to wait, and a
// writer waiting behind that reader would wait for the thread, which would
// wait for the writer. The marks also keep a thread that holds the lock
// from asking for it again; a shared lock the system still refuses (no
// room for another reader) makes the message skip the global sinks, a
// refused exclusive lock ends the process.
class SinkListLock {
 public:
  enum Mode { kShared, kExclusive };
  SinkListLock(GlobalSinks& global, Mode mode)
      : lock_(&global.lock),
        held_((mode == kShared ? pthread_rwlock_rdlock(lock_) : pthread_rwlock_wrlock(lock_)) ==
              0) {
    ABSL_RAW_CHECK(held_ || mode == kShared, "the log sink list cannot be locked");
  }
  ~SinkListLock() {
    if (held_) pthread_rwlock_unlock(lock_);
  }
  SinkListLock(const SinkListLock&) = delete;
  SinkListLock& operator=(const SinkListLock&) = delete;

  bool held() const { return held_; }

 private:
  pthread_rwlock_t* const lock_;
  const bool held_;
};

// Set while this thread is inside the global sinks: from before it asks
// for the list's lock shared until after it has let go of it. A message
// written meanwhile on the thread (a sink's, a signal handler's) goes to
// standard error as bare text; a change of the sinks is queued.
thread_local bool t_logging_to_sink = false;

// Set while this thread changes the global sinks: from before it asks for
// the list's lock exclusively until after it has let go of it. A message
// written meanwhile on the thread (a signal handler's, an allocator
// hook's) skips the global sinks.
thread_local bool t_changing_sinks = false;

// How deep this thread is in the default of an environment flag.
thread_local int t_flag_default_depth = 0;

int ClampSeverity(int severity) {
  if (severity < INFO) return INFO;
  if (severity > FATAL) return ERROR;
  return severity;
}

// What follows the last '/' or '\' of `path`, as log sites compiled with
// BASE_LOGGING_SOURCE_FILE have it.
std::string_view BaseName(std::string_view path) {
  return path.substr(internal::BaseNameOffset(path.data(), path.size()));
}

// ---- Records ----

// The number formatting of message streams: the classic "C" rules, with
// doubles in the default notation (no width, sign or point flags) written by
// std::to_chars, which gives the same text as printf's "%.<precision>g"
// without printf's cost.
class MessageNumPut : public std::num_put<char> {
 protected:
  iter_type do_put(iter_type out, std::ios_base& str, char fill, double v) const override {
    constexpr std::ios_base::fmtflags kSpecial = std::ios_base::floatfield |
                                                 std::ios_base::uppercase |
                                                 std::ios_base::showpos | std::ios_base::showpoint;
    const std::streamsize precision = str.precision();
    if ((str.flags() & kSpecial) == 0 && str.width() == 0 && precision >= 0 && precision <= 40) {
      char buf[128];
      const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v,
                                                   std::chars_format::general,
                                                   static_cast<int>(precision));
      if (r.ec == std::errc()) return std::copy(buf, r.ptr, out);
    }
    return std::num_put<char>::do_put(out, str, fill, v);
  }
};

const std::locale& MessageLocale() {
  static const std::locale* const locale =
      new std::locale(std::locale::classic(), new MessageNumPut);
  return *locale;
}

//
// Each thread keeps the record of its last message for its next one, so a
// message in a steady stream of them allocates nothing and does not build
// a new stream. A message made while another one is alive on the same
// thread (logging from a sink or from an operator<<) gets a record of its
// own.

thread_local LogMessageData* t_spare_record = nullptr;

// Whether this thread may keep a spare record, and who frees it.
enum class SpareRecords : uint8_t {
  kNoneKept,  // none kept yet: the release key is not armed
  kKept,      // the release key is armed for this thread
  kClosed,    // the thread is ending: every record goes with its message
};
thread_local SpareRecords t_spare_records = SpareRecords::kNoneKept;

// Frees the thread's spare record when the thread ends; records made after
// that (by other code that runs at thread end) go with their messages.
void ReleaseSpareRecordAtThreadEnd(void*) {
  t_spare_records = SpareRecords::kClosed;
  // Taken out of the slot before it goes, so that nothing its destruction
  // runs can find it there.
  LogMessageData* const spare = t_spare_record;
  t_spare_record = nullptr;
  delete spare;
}

// A pthread key, not a thread_local object with a destructor: the C++
// runtime runs the destructors of thread_local objects before the pthread
// keys' destructors, and forgets one first made after that (by a message
// that a slot destructor, a thread-exit callback or another library's key
// destructor writes), so a spare record kept then would never be freed. A
// key's value set during the system's destructor rounds is served by the
// next round, but for one set in the last round (PTHREAD_DESTRUCTOR_
// ITERATIONS, 4 here) by a key destructor that comes after this key's: a
// thread whose first message comes then keeps that record (15 KB) for
// good.
// Null when the process has no pthread key left: then no thread keeps a
// record.
const pthread_key_t* SpareRecordKey() {
  static const pthread_key_t* const key = [] {
    static pthread_key_t k;
    return pthread_key_create(&k, &ReleaseSpareRecordAtThreadEnd) == 0 ? &k : nullptr;
  }();
  return key;
}

LogMessageData* AcquireRecord() {
  LogMessageData* data = t_spare_record;
  if (data == nullptr) return new LogMessageData;
  t_spare_record = nullptr;
  data->Reset();
  return data;
}

// Whether the thread may keep its record: arms the release key on the
// thread's first try.
bool MayKeepRecord() {
  if (ABSL_PREDICT_TRUE(t_spare_records == SpareRecords::kKept)) return true;
  if (t_spare_records == SpareRecords::kClosed) return false;
  const pthread_key_t* const key = SpareRecordKey();
  if (key == nullptr || pthread_setspecific(*key, &t_spare_record) != 0) return false;
  t_spare_records = SpareRecords::kKept;
  return true;
}

// A record whose stream holds more than a new stream would (callbacks,
// iword/pword words, another locale, a tie or buffer) is not kept: it goes
// with its message, whose callbacks hear the erase event as the message
// ends, as they would from a stream of its own.
void ReleaseRecord(LogMessageData* data) {
  if (data->stream.HoldsNoOtherState(MessageLocale(), &data->streambuf) && MayKeepRecord()) {
    std::swap(data, t_spare_record);
  }
  delete data;
}

char SeverityLetter(int severity) { return LogSeverityName(severity)[0]; }

// ---- Time of the prefix ----

struct PrefixTime {
  int month, day, hour, minute, second, micros;
};

// The local time zone, which follows the environment variables TZ and
// LOCALTIME by Abseil's rule for its local zone. Abseil's lookup takes a
// lock of its own on every call, which a child forked while another thread
// held it would wait for for ever; so each zone is looked up once per pair
// of values of the two variables, and kept in a list that only grows (as
// Abseil keeps every zone it loaded). The first entry is made at load.
//
// The zone kept under a pair is loaded by the name that the rule makes of
// exactly those values, with the time-zone library's loader, which reads
// neither TZ nor LOCALTIME: Abseil's local zone reads the environment
// again, and another thread may change it in between. absl::LoadTimeZone
// hands the name "localtime" (LOCALTIME=localtime, say) to that local zone;
// the loader takes it, as Abseil's rule does, for the file "localtime" of
// the zone directory.
struct ZoneEntry {
  bool has_tz;
  std::string tz;
  bool has_localtime;
  std::string localtime;
  absl::TimeZone zone;
  const ZoneEntry* next;
};
std::atomic<const ZoneEntry*> g_zones{nullptr};  // newest first; never freed

bool SameValue(const char* value, bool has, const std::string& kept) {
  return value == nullptr ? !has : has && kept == value;
}

// The zone name of Abseil's rule: TZ without a leading ':'; no TZ, or
// "localtime", stands for LOCALTIME, else for /etc/localtime.
std::string LocalZoneName(const char* tz, const char* localtime) {
  std::string_view name = tz == nullptr ? "localtime" : tz;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name == "localtime") return localtime != nullptr ? localtime : "/etc/localtime";
  return std::string(name);
}

absl::TimeZone LocalZone() {
  const char* const tz = std::getenv("TZ");
  const char* const localtime = std::getenv("LOCALTIME");
  const ZoneEntry* head = g_zones.load(std::memory_order_acquire);
  for (const ZoneEntry* e = head; e != nullptr; e = e->next) {
    if (SameValue(tz, e->has_tz, e->tz) && SameValue(localtime, e->has_localtime, e->localtime)) {
      return e->zone;
    }
  }
  auto* entry = new ZoneEntry{tz != nullptr, tz == nullptr ? "" : tz, localtime != nullptr,
                              localtime == nullptr ? "" : localtime, absl::UTCTimeZone(), head};
  // A name that does not load gives UTC, as it does to Abseil's local zone.
  absl::time_internal::cctz::time_zone loaded;
  if (absl::time_internal::cctz::load_time_zone(LocalZoneName(tz, localtime), &loaded)) {
    entry->zone = absl::TimeZone(loaded);
  }
  // Two threads may add the same values at once: both entries are valid.
  while (!g_zones.compare_exchange_weak(entry->next, entry, std::memory_order_release,
                                        std::memory_order_acquire)) {
  }
  return entry->zone;
}

// One thread's civil time of the last second it broke down.
struct CivilCache {
  int64_t second;
  int month, day, hour, minute, sec;
};

// Fills `cache` for `seconds` since the epoch. Out of line: the common case,
// a second broken down before, is a compare and a copy.
ABSL_ATTRIBUTE_NOINLINE void FillCivilCache(int64_t seconds, CivilCache* cache) {
  const absl::CivilSecond civil = absl::ToCivilSecond(absl::FromUnixSeconds(seconds), LocalZone());
  *cache = {seconds, civil.month(), civil.day(), civil.hour(), civil.minute(), civil.second()};
}

// Breaks `t` down into local civil time. The zone is looked up once per
// second per thread; the rest is arithmetic.
void BreakDown(absl::Time t, PrefixTime* out) {
  thread_local CivilCache cache = {INT64_MIN, 0, 0, 0, 0, 0};
  const int64_t micros_since_epoch = absl::ToUnixMicros(t);
  int64_t seconds = micros_since_epoch / 1000000;
  int64_t micros = micros_since_epoch % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  CivilCache* const c = &cache;  // the thread's block is found once
  if (ABSL_PREDICT_FALSE(c->second != seconds)) FillCivilCache(seconds, c);
  *out = {c->month, c->day, c->hour, c->minute, c->sec, static_cast<int>(micros)};
}

// "00" ... "99".
constexpr char kTwoDigits[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* PutTwoDigits(char* p, int value) {
  const int v = value < 0 || value > 99 ? 0 : value;
  p[0] = kTwoDigits[2 * v];
  p[1] = kTwoDigits[2 * v + 1];
  return p + 2;
}

// ---- Fatal path ----

void SaveFirstFatalText(const LogMessageData& data) {
  if (!g_exit_on_fatal.load(std::memory_order_relaxed) || !data.first_fatal) return;
  const size_t n = std::min<size_t>(data.text.size(), kFirstFatalTextSize - 2);
  std::memcpy(g_first_fatal_text, data.text.data(), n);
  size_t end = n;
  if (n == 0 || g_first_fatal_text[n - 1] != '\n') g_first_fatal_text[end++] = '\n';
  g_first_fatal_text[end] = '\0';
}

// The last step of every written message: a FATAL one ends the process.
void FailIfFatal(const LogMessageData& data) {
  if (data.severity != FATAL || !g_exit_on_fatal.load(std::memory_order_relaxed)) return;
  if (data.fail_quietly) _exit(1);
  if (!data.extra_sinks_only) {
    static const char kBanner[] = "*** Check failure stack trace: ***\n";
    WriteToFd2(std::string_view(kBanner, sizeof(kBanner) - 1));
    DumpStackTrace(0, WriteToStderr, nullptr);
  }
  std::abort();
}

// Hands the record to one sink. What the sink throws goes no further: it
// is reported on standard error, and the message goes on to the other
// sinks and to its end (a FATAL one still ends the process).
void SendToSink(LogSink* sink, const LogMessageData& data) {
  try {
    sink->Send(data);
  } catch (...) {
    internal::ReportCallbackException("a log sink");
  }
}

// Sets a thread-local mark for one scope, whatever leaves it. Declared
// before the SinkListLock of the same scope, so that the mark is set
// before the lock is asked for and cleared after it is let go.
class ThreadMark {
 public:
  explicit ThreadMark(bool& mark) : mark_(mark) { mark_ = true; }
  ~ThreadMark() { mark_ = false; }
  ThreadMark(const ThreadMark&) = delete;
  ThreadMark& operator=(const ThreadMark&) = delete;

 private:
  bool& mark_;
};

// Set when this thread queued a sink change from a global sink's Send.
thread_local bool t_queued_sink_change = false;

// Both with the list's lock held exclusively.
void AddSinkLocked(GlobalSinks& global, LogSink* sink) {
  global.sinks.push_back(sink);
  global.count.store(global.sinks.size(), std::memory_order_release);
}

void RemoveSinkLocked(GlobalSinks& global, LogSink* sink) {
  auto it = std::find(global.sinks.begin(), global.sinks.end(), sink);
  if (it != global.sinks.end()) global.sinks.erase(it);
  global.count.store(global.sinks.size(), std::memory_order_release);
}

// From inside a global sink's Send (the thread holds the lock shared).
void QueueSinkChange(LogSink* sink, bool add) {
  GlobalSinks& global = Sinks();
  {
    std::lock_guard<std::mutex> lock(global.queued_mu);
    global.queued.push_back({sink, add});
  }
  t_queued_sink_change = true;
}

// Makes the queued changes, in the order they were asked for. With the
// list's lock held exclusively: no thread is inside the sinks, so none
// queues meanwhile.
void ApplyQueuedSinkChangesLocked(GlobalSinks& global) {
  std::vector<QueuedSinkChange> queued;
  {
    std::lock_guard<std::mutex> lock(global.queued_mu);
    // Room for every addition first: when that fails (std::bad_alloc) the
    // queue stays whole for the next holder, and once it is taken out no
    // change can fail halfway.
    global.sinks.reserve(global.sinks.size() + global.queued.size());
    queued.swap(global.queued);
  }
  for (const QueuedSinkChange& change : queued) {
    if (change.add) {
      AddSinkLocked(global, change.sink);
    } else {
      RemoveSinkLocked(global, change.sink);
    }
  }
}

// Adds (`add`) or removes `sink` after every change asked for before.
void ChangeSinks(LogSink* sink, bool add) {
  if (t_logging_to_sink) return QueueSinkChange(sink, add);
  ABSL_RAW_CHECK(!t_changing_sinks, "AddLogSink or RemoveLogSink within itself");
  GlobalSinks& global = Sinks();
  ThreadMark changing(t_changing_sinks);
  SinkListLock lock(global, SinkListLock::kExclusive);
  ApplyQueuedSinkChangesLocked(global);
  if (add) {
    AddSinkLocked(global, sink);
  } else {
    RemoveSinkLocked(global, sink);
  }
}

void LogToSinks(const LogMessageData& data, bool extra_sinks_only) {
  for (LogSink* sink : data.extra_sinks) SendToSink(sink, data);
  if (extra_sinks_only || t_logging_to_sink || t_changing_sinks) return;
  GlobalSinks& global = Sinks();
  if (global.count.load(std::memory_order_acquire) == 0) return;
  {
    ThreadMark inside(t_logging_to_sink);
    SinkListLock lock(global, SinkListLock::kShared);
    if (!lock.held()) return;
    for (LogSink* sink : global.sinks) SendToSink(sink, data);
  }
  if (ABSL_PREDICT_FALSE(t_queued_sink_change)) {
    // What this thread's sinks asked for is made before its next message
    // (unless another thread's change has made it already).
    t_queued_sink_change = false;
    ThreadMark changing(t_changing_sinks);
    SinkListLock lock(global, SinkListLock::kExclusive);
    try {
      ApplyQueuedSinkChangesLocked(global);
    } catch (...) {
      // No memory for the list: the changes stay queued for any thread's
      // next change, or this thread's next message. A message's end never
      // throws.
      t_queued_sink_change = true;
    }
  }
}

}  // namespace

// ---- Flags: defaults and on-update callbacks ----

namespace internal {
namespace {

void OnLogToStderrUpdate() {
  g_logtostderr_copy.store(absl::GetFlag(FLAGS_logtostderr), std::memory_order_relaxed);
}

void OnAlsoLogToStderrUpdate() {
  g_alsologtostderr_copy.store(absl::GetFlag(FLAGS_alsologtostderr), std::memory_order_relaxed);
}

void OnStderrThresholdUpdate() {
  g_stderrthreshold_copy.store(absl::GetFlag(FLAGS_stderrthreshold), std::memory_order_relaxed);
}

void OnSilentInitUpdate() {
  g_silent_init_copy.store(absl::GetFlag(FLAGS_silent_init), std::memory_order_relaxed);
}

void OnLogBacktraceAtUpdate() {
  const std::string where = absl::GetFlag(FLAGS_log_backtrace_at);
  uint32_t target = 0;
  const size_t colon = where.rfind(':');
  int line = 0;
  if (colon != std::string::npos &&
      absl::SimpleAtoi(absl::string_view(where).substr(colon + 1), &line)) {
    target = SiteHash(std::string_view(where).substr(0, colon), line);
    if (target == 0) target = 1;
  }
  g_backtrace_target.store(target, std::memory_order_relaxed);
}

int StderrThresholdDefault() {
  FlagDefaultScope scope;
  return std::getenv("MARL_TASK_HANDLE") != nullptr ? FATAL : ERROR;
}

}  // namespace

absl::Time WallTimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return absl::TimeFromTimespec(ts);
}

void WriteToFd2(std::string_view text) {
  const int saved_errno = errno;
  while (!text.empty()) {
    const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
  errno = saved_errno;
}

void ReportCallbackException(const char* who) {
  char line[512];
  int n;
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    n = std::snprintf(line, sizeof(line), "ERROR: %s threw an exception: %s\n", who, e.what());
  } catch (...) {
    n = std::snprintf(line, sizeof(line), "ERROR: %s threw an exception\n", who);
  }
  if (n < 0) return;
  size_t length = static_cast<size_t>(n);
  if (length >= sizeof(line)) length = sizeof(line) - 1;
  // One line, whatever what() holds: its control characters (a line break
  // among them) become blanks.
  for (size_t i = 0; i + 1 < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) line[i] = ' ';
  }
  line[length - 1] = '\n';
  WriteToFd2(std::string_view(line, length));
}

FlagDefaultScope::FlagDefaultScope() { ++t_flag_default_depth; }
FlagDefaultScope::~FlagDefaultScope() { --t_flag_default_depth; }

bool BoolFromEnv(const char* name, bool default_value) {
  FlagDefaultScope scope;
  const char* text = std::getenv(name);
  if (text == nullptr) return default_value;
  bool value = default_value;
  std::string error;
  if (absl::ParseFlag(text, &value, &error)) return value;
  // Not a reason to end the process (a host application imports us): the
  // default stands. Written directly, not through the log, whose own flags
  // are being set up right now.
  const std::string line =
      absl::StrCat("ERROR: environment variable ", name, " has the value '", text,
                   "', which is not a boolean value; using the default ",
                   default_value ? "true" : "false", "\n");
  WriteToFd2(line);
  return default_value;
}

bool InFlagDefault() { return t_flag_default_depth > 0; }

uint32_t BacktraceTarget() { return g_backtrace_target.load(std::memory_order_relaxed); }

bool LogToStderrFlag() { return InFlagDefault() ? true : absl::GetFlag(FLAGS_logtostderr); }

bool AlsoLogToStderrFlag() {
  return InFlagDefault() ? false : absl::GetFlag(FLAGS_alsologtostderr);
}

int StderrThresholdFlag() {
  return InFlagDefault() ? ERROR : absl::GetFlag(FLAGS_stderrthreshold);
}

}  // namespace internal

// ---- Small public operations ----

int64_t num_messages(int severity) {
  return g_num_messages[ClampSeverity(severity)].load(std::memory_order_relaxed);
}

int64_t num_bytes(int severity) {
  return g_num_bytes[ClampSeverity(severity)].load(std::memory_order_relaxed);
}

void SetExitOnFatal(bool exit_on_fatal) {
  g_exit_on_fatal.store(exit_on_fatal, std::memory_order_relaxed);
}
bool ExitOnFatal() { return g_exit_on_fatal.load(std::memory_order_relaxed); }

bool IsLoggingConfigured() { return g_logging_configured.load(std::memory_order_relaxed); }
void SetLoggingConfigured(bool configured) {
  g_logging_configured.store(configured, std::memory_order_relaxed);
}

bool IsLoggingInitialized() { return g_logging_initialized.load(std::memory_order_acquire); }
void InitializeLogging() {
  internal::EnsureVLogRegistry();
  g_logging_initialized.store(true, std::memory_order_release);
}

std::string FirstFatalText() {
  if (!g_first_fatal_claimed.load(std::memory_order_acquire)) return std::string();
  return std::string(g_first_fatal_text, strnlen(g_first_fatal_text, kFirstFatalTextSize));
}

void WriteFatalMessage() {
  const std::string text = FirstFatalText();
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
}

void AddLogSink(LogSink* sink) { ChangeSinks(sink, true); }

void RemoveLogSink(LogSink* sink) { ChangeSinks(sink, false); }

uint32_t SiteHash(std::string_view base_filename, int line) {
  uint32_t h = 5381;
  for (const char c : base_filename) h = (h * 33) ^ static_cast<unsigned char>(c);
  h ^= static_cast<uint32_t>(line) + (h << 6) + (h >> 2) + 0x9E3779B9u;
  return h;
}

void FormatLogPrefix(const LogMessageData& data, std::string* out) {
  if (!data.prefix) return;
  PrefixTime t;
  BreakDown(data.timestamp, &t);
  char buf[48];
  char* p = buf;
  *p++ = SeverityLetter(data.severity);
  p = PutTwoDigits(p, t.month);
  p = PutTwoDigits(p, t.day);
  *p++ = ' ';
  p = PutTwoDigits(p, t.hour);
  *p++ = ':';
  p = PutTwoDigits(p, t.minute);
  *p++ = ':';
  p = PutTwoDigits(p, t.second);
  *p++ = '.';
  p = PutTwoDigits(p, t.micros / 10000);
  p = PutTwoDigits(p, (t.micros / 100) % 100);
  p = PutTwoDigits(p, t.micros % 100);
  *p++ = ' ';
  char digits[16];
  const size_t tid_len =
      static_cast<size_t>(absl::numbers_internal::FastIntToBuffer(data.tid, digits) - digits);
  for (size_t i = tid_len; i < 7; ++i) *p++ = ' ';
  std::memcpy(p, digits, tid_len);
  p += tid_len;
  *p++ = ' ';
  out->reserve(out->size() + data.base_filename.size() + 34);
  out->append(buf, static_cast<size_t>(p - buf));
  out->append(data.base_filename);
  p = digits;
  *p++ = ':';
  p = absl::numbers_internal::FastIntToBuffer(static_cast<int32_t>(data.line), p);
  *p++ = ']';
  *p++ = ' ';
  out->append(digits, static_cast<size_t>(p - digits));
}

void FormatLogLine(std::string* out, int severity, absl::CivilSecond civil_time,
                   absl::Duration subsecond, uint32_t tid, std::string_view base_filename,
                   int line, std::string_view text) {
  absl::StrAppendFormat(out, "%c%02d%02d %02d:%02d:%02d.%06d %7d %s:%d] %s",
                        SeverityLetter(severity), civil_time.month(), civil_time.day(),
                        civil_time.hour(), civil_time.minute(), civil_time.second(),
                        absl::ToInt64Microseconds(subsecond), tid,
                        absl::string_view(base_filename.data(), base_filename.size()), line,
                        absl::string_view(text.data(), text.size()));
}

void InitFailureHooks(int /*flags*/) {}
void NoteFatalErrorText(const char* /*text*/, int /*length*/) {}

void LogInternalMessage(absl::LogSeverity severity, const char* file, int line,
                        const std::string& message) {
  {
    LogMessage log("base/logging", 1660, static_cast<int>(severity));
    log.AtLocation(file == nullptr ? std::string_view() : std::string_view(file), line);
    log.stream() << message;
  }
  // Abseil does not return from a FATAL internal message.
  if (severity == absl::LogSeverity::kFatal) std::abort();
}

}  // namespace base_logging

// ---- The record ----

namespace base_logging {
namespace internal {

SpanStreambuf::~SpanStreambuf() = default;

void SpanStreambuf::Reset() { setp(pbase(), epptr()); }

std::streamsize SpanStreambuf::xsputn(const char* s, std::streamsize n) {
  const std::streamsize room = epptr() - pptr();
  const std::streamsize copied = n < room ? n : room;
  if (copied > 0) {
    std::memcpy(pptr(), s, static_cast<size_t>(copied));
    pbump(static_cast<int>(copied));
  }
  return copied < 0 ? 0 : copied;
}

}  // namespace internal

bool LogStream::HoldsNoOtherState(const std::locale& locale, const std::streambuf* buf) const {
  if (tie() != nullptr || rdbuf() != buf) return false;
#if defined(__GLIBCXX__)
  // libstdc++ keeps the callbacks and the iword/pword array in protected
  // members of std::ios_base: a stream that never had them has no callback
  // list and its eight in-place words all zero. Reading them is far cheaper
  // than building a new stream for every message.
  if (_M_callbacks != nullptr || _M_word != _M_local_word ||
      _M_word_size != _S_local_word_size || _M_word_zero._M_pword != nullptr ||
      _M_word_zero._M_iword != 0) {
    return false;
  }
  for (const _Words& word : _M_local_word) {
    if (word._M_pword != nullptr || word._M_iword != 0) return false;
  }
  return _M_getloc() == locale;
#else
  (void)locale;
  return false;
#endif
}

void LogStream::Write(const char* s, size_t n) {
  if (buf_->Append(s, n) != n) setstate(std::ios_base::badbit);
}

void LogStream::Insert(const std::string& s) {
  if (Plain()) {
    Write(s.data(), s.size());
  } else {
    static_cast<std::ostream&>(*this) << s;
  }
}

void LogStream::Insert(std::string_view s) {
  if (Plain()) {
    Write(s.data(), s.size());
  } else {
    static_cast<std::ostream&>(*this) << s;
  }
}

void LogStream::Insert(const char* s) {
  if (s == nullptr) s = "(null)";
  if (Plain()) {
    Write(s, std::strlen(s));
  } else {
    static_cast<std::ostream&>(*this) << s;
  }
}

void LogStream::Insert(char c) {
  if (Plain()) {
    Write(&c, 1);
  } else {
    static_cast<std::ostream&>(*this) << c;
  }
}

void LogStream::Insert(bool v) {
  if (!Plain()) {
    std::ostream::operator<<(v);
  } else if ((flags() & boolalpha) != 0) {
    v ? Write("true", 4) : Write("false", 5);
  } else {
    Write(v ? "1" : "0", 1);
  }
}

void LogStream::WriteSigned(long long v) {
  char digits[24];
  const char* end = absl::numbers_internal::FastIntToBuffer(static_cast<int64_t>(v), digits);
  Write(digits, static_cast<size_t>(end - digits));
}

void LogStream::WriteUnsigned(unsigned long long v) {
  char digits[24];
  const char* end = absl::numbers_internal::FastIntToBuffer(static_cast<uint64_t>(v), digits);
  Write(digits, static_cast<size_t>(end - digits));
}

namespace {

// Writes `v` as printf's "%.<precision>g" does, into `out` (at least 40
// bytes), for the common case of a value that a short decimal in plain
// (not exponent) notation reads back as: the first such decimal with at
// most `precision` significant digits, found by scaling with powers of ten,
// is then the one printf rounds to (for up to 15 digits, decimals of that
// length lie much further apart than doubles). Returns the end of the text,
// or null when printf's exact conversion is needed.
char* FormatShortDoubleG(double v, int precision, char* out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10,
                                      1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
  if (precision == 0) precision = 1;
  if (precision > 15) return nullptr;
  char* o = out;
  if (std::signbit(v)) *o++ = '-';
  const double a = std::fabs(v);
  if (a == 0) {
    *o++ = '0';
    return o;
  }
  if (!(a >= 1e-4 && a < 1e15)) return nullptr;  // also nan, inf
  for (int decimals = 0; decimals <= precision + 4; ++decimals) {
    const double scaled = a * kPow10[decimals];
    if (scaled >= 1e15) return nullptr;
    const auto r = static_cast<int64_t>(scaled + 0.5);
    if (static_cast<double>(r) / kPow10[decimals] != a) continue;
    char digits[24];
    const int count = static_cast<int>(std::to_chars(digits, digits + sizeof(digits), r).ptr - digits);
    const int integer_digits = count - decimals;  // may be 0 or less
    int significant = count;
    if (integer_digits <= 0) {
      // 0.000ddd: the exponent is the position of the first digit.
      if (integer_digits - 1 < -4) return nullptr;
    } else if (integer_digits > precision) {
      return nullptr;  // printf switches to exponent notation
    }
    if (significant > precision) return nullptr;
    if (integer_digits > 0) {
      std::memcpy(o, digits, static_cast<size_t>(integer_digits));
      o += integer_digits;
    } else {
      *o++ = '0';
    }
    if (decimals > 0) {
      *o++ = '.';
      for (int i = integer_digits; i < 0; ++i) *o++ = '0';
      const int from = integer_digits > 0 ? integer_digits : 0;
      std::memcpy(o, digits + from, static_cast<size_t>(count - from));
      o += count - from;
    }
    return o;
  }
  return nullptr;
}

}  // namespace

void LogStream::WriteDouble(double v) {
  char buf[128];
  const int digits = static_cast<int>(precision());
  if (const char* end = FormatShortDoubleG(v, digits, buf)) {
    Write(buf, static_cast<size_t>(end - buf));
    return;
  }
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, digits);
  if (r.ec != std::errc()) {
    std::ostream::operator<<(v);
  } else {
    Write(buf, static_cast<size_t>(r.ptr - buf));
  }
}

#define BASE_LOGGING_STREAM_INTEGER(T, Writer) \
  void LogStream::Insert(T v) {                \
    if (PlainDecimal()) {                      \
      Writer(v);                               \
    } else {                                   \
      std::ostream::operator<<(v);             \
    }                                          \
  }
BASE_LOGGING_STREAM_INTEGER(short, WriteSigned)
BASE_LOGGING_STREAM_INTEGER(int, WriteSigned)
BASE_LOGGING_STREAM_INTEGER(long, WriteSigned)
BASE_LOGGING_STREAM_INTEGER(long long, WriteSigned)
BASE_LOGGING_STREAM_INTEGER(unsigned short, WriteUnsigned)
BASE_LOGGING_STREAM_INTEGER(unsigned int, WriteUnsigned)
BASE_LOGGING_STREAM_INTEGER(unsigned long, WriteUnsigned)
BASE_LOGGING_STREAM_INTEGER(unsigned long long, WriteUnsigned)
#undef BASE_LOGGING_STREAM_INTEGER

void LogStream::Insert(float v) {
  if (PlainDouble()) {
    WriteDouble(static_cast<double>(v));
  } else {
    std::ostream::operator<<(v);
  }
}

void LogStream::Insert(double v) {
  if (PlainDouble()) {
    WriteDouble(v);
  } else {
    std::ostream::operator<<(v);
  }
}

}  // namespace base_logging

LogMessageData::LogMessageData()
    : streambuf(text_buffer, base_logging::kLogMessageBufferSize), stream(&streambuf) {
  SetUpStream();
}

void LogMessageData::SetUpStream() {
  // Numbers are written the same way whatever the process's global locale.
  stream.imbue(base_logging::MessageLocale());
  stream.setf(std::ios_base::showbase | std::ios_base::boolalpha);
}

void LogMessageData::Reset() {
  full_filename = std::string_view();
  base_filename = std::string_view();
  line = 0;
  prefix = true;
  severity = 0;
  verbosity = -1;
  timestamp = absl::Time();
  tid = 0;
  text = std::string_view();
  flushed = false;
  first_fatal = false;
  fail_quietly = false;
  is_perror = false;
  if (extra_sinks.capacity() > 16) {
    absl::InlinedVector<LogSink*, 16>().swap(extra_sinks);
  } else {
    extra_sinks.clear();
  }
  extra_sinks_only = false;
  streambuf.Reset();
  // A kept record's stream holds nothing a new stream would not (see
  // ReleaseRecord): what the last message changed is set back in place.
  if (stream.exceptions() != std::ios_base::goodbit) stream.exceptions(std::ios_base::goodbit);
  if (stream.rdstate() != std::ios_base::goodbit) stream.clear();
  stream.flags(std::ios_base::skipws | std::ios_base::dec | std::ios_base::showbase |
               std::ios_base::boolalpha);
  stream.precision(6);
  stream.width(0);
  stream.fill(' ');
}

std::string LogMessageData::ToString() const {
  std::string out;
  base_logging::FormatLogPrefix(*this, &out);
  out.append(text);
  return out;
}

LogSink::~LogSink() = default;
void LogSink::WaitTillSent() {}

const char* LogSeverityName(LogSeverity severity) {
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  return severity >= 0 && severity < base_logging::NUM_SEVERITIES ? kNames[severity] : "UNKNOWN";
}

// ---- LogMessage ----

LogMessage::LogMessage(const char* file, int line, int severity) : saved_errno_(errno) {
  const std::string_view full = file == nullptr ? std::string_view() : std::string_view(file);
  Init(full, base_logging::BaseName(full), line, severity);
}

LogMessage::LogMessage(base_logging::internal::SourceFile file, int line, int severity)
    : saved_errno_(errno) {
  Init(std::string_view(file.path, file.length),
       std::string_view(file.path + file.base_offset, file.length - file.base_offset), line,
       severity);
}

void LogMessage::Init(std::string_view full_filename, std::string_view base_filename, int line,
                      int severity) {
  // Not absl::Now: besides its lock, Abseil's clock is cheaper only while
  // it is called often (it extrapolates from its last reading for about two
  // seconds), and several times dearer in a process that logs a line now
  // and then, or in its first second.
  const absl::Time now = base_logging::internal::WallTimeNow();
  data_ = base_logging::AcquireRecord();
  LogMessageData& d = *data_;
  d.full_filename = full_filename;
  d.base_filename = base_filename;
  d.line = line;
  d.prefix = absl::GetFlag(FLAGS_log_prefix);
  d.severity = base_logging::ClampSeverity(severity);
  d.timestamp = now;
  d.tid = corva::port::CurrentOsThreadId();
  if (severity == base_logging::FATAL &&
      base_logging::g_exit_on_fatal.load(std::memory_order_relaxed)) {
    d.first_fatal = !base_logging::g_first_fatal_claimed.exchange(true, std::memory_order_acq_rel);
  }
  AddBacktraceIfRequested();
}

LogMessage::~LogMessage() {
  Flush();
  base_logging::ReleaseRecord(data_);
  errno = saved_errno_;
}

base_logging::LogStream& LogMessage::stream() { return data_->stream; }

void LogMessage::AddBacktraceIfRequested() {
  if (!base_logging::g_logging_initialized.load(std::memory_order_acquire)) return;
  const uint32_t target = base_logging::g_backtrace_target.load(std::memory_order_relaxed);
  if (target == 0) return;
  uint32_t hash = base_logging::SiteHash(data_->base_filename, data_->line);
  if (hash == 0) hash = 1;
  if (hash != target) return;
  data_->stream << " (stacktrace:\n";
  base_logging::DumpStackTrace(1, base_logging::WriteToStream, &data_->stream);
  data_->stream << ") ";
}

LogMessage& LogMessage::AtLocation(std::string_view file, int line) {
  data_->full_filename = file;
  data_->base_filename = base_logging::BaseName(file);
  data_->line = line;
  AddBacktraceIfRequested();
  return *this;
}

LogMessage& LogMessage::NoPrefix() {
  data_->prefix = false;
  return *this;
}

LogMessage& LogMessage::WithTimestamp(absl::Time timestamp) {
  data_->timestamp = timestamp;
  return *this;
}

LogMessage& LogMessage::WithVerbosity(int verbose_level) {
  data_->verbosity = verbose_level == -1 ? -1 : verbose_level < -1 ? 0 : verbose_level;
  return *this;
}

LogMessage& LogMessage::WithPerror() {
  data_->is_perror = true;
  return *this;
}

namespace {
constexpr size_t kInlineSinks = 16;
}  // namespace

LogMessage& LogMessage::ToSinkAlso(LogSink* sink) { return ToSink(sink, true); }

LogMessage& LogMessage::ToSinkOnly(LogSink* sink) { return ToSink(sink, false); }

LogMessage& LogMessage::ToSink(LogSink* sink, bool also) {
  if (!also) {
    if (data_->extra_sinks.capacity() > kInlineSinks) {
      // Gives the heap storage back as well.
      absl::InlinedVector<LogSink*, kInlineSinks>().swap(data_->extra_sinks);
    } else {
      data_->extra_sinks.clear();
    }
    data_->extra_sinks_only = true;
  }
  if (sink != nullptr) data_->extra_sinks.push_back(sink);
  return *this;
}

LogMessage& LogMessage::SetFailQuietly() {
  data_->fail_quietly = true;
  return *this;
}

#define BASE_LOGGING_INSERT(T)              \
  LogMessage& LogMessage::operator<<(T v) { \
    data_->stream << v;                     \
    return *this;                           \
  }
BASE_LOGGING_INSERT(char)
BASE_LOGGING_INSERT(signed char)
BASE_LOGGING_INSERT(unsigned char)
BASE_LOGGING_INSERT(short)
BASE_LOGGING_INSERT(int)
BASE_LOGGING_INSERT(long)
BASE_LOGGING_INSERT(long long)
BASE_LOGGING_INSERT(unsigned short)
BASE_LOGGING_INSERT(unsigned int)
BASE_LOGGING_INSERT(unsigned long)
BASE_LOGGING_INSERT(unsigned long long)
BASE_LOGGING_INSERT(void*)
BASE_LOGGING_INSERT(const void*)
BASE_LOGGING_INSERT(float)
BASE_LOGGING_INSERT(double)
BASE_LOGGING_INSERT(bool)
#undef BASE_LOGGING_INSERT

LogMessage& LogMessage::operator<<(const char* v) {
  data_->stream << v;
  return *this;
}

LogMessage& LogMessage::operator<<(const std::string& v) {
  data_->stream << v;
  return *this;
}

LogMessage& LogMessage::operator<<(std::string_view v) {
  data_->stream << v;
  return *this;
}

void LogMessage::Flush() {
  LogMessageData& d = *data_;
  if (d.flushed) return;
  if (d.severity < absl::GetFlag(FLAGS_minloglevel)) return;
  // The end of a message never goes through the stream: its caller may have
  // set an exception mask (nothing may throw from here) or a state or
  // format flags of its own. The errno text goes straight into the buffer,
  // as much of it as fits.
  if (d.is_perror) {
    const std::string suffix =
        absl::StrCat(": ", base_logging::StrError(saved_errno_), " [", saved_errno_, "]");
    d.streambuf.Append(suffix.data(), suffix.size());
  }
  d.text = std::string_view(d.text_buffer, d.streambuf.used());
  // Marked first: whatever happens on the way out, the message is sent
  // once, with its errno text once.
  d.flushed = true;
  SendToLog();
  base_logging::g_num_messages[d.severity].fetch_add(1, std::memory_order_relaxed);
  base_logging::g_num_bytes[d.severity].fetch_add(
      static_cast<int64_t>(d.base_filename.size() + d.text.size() + 34),
      std::memory_order_relaxed);
}

void LogMessage::SendToLog() {
  using base_logging::FATAL;
  const LogMessageData& d = *data_;
  if (d.extra_sinks_only) {
    if (d.severity == FATAL) base_logging::SaveFirstFatalText(d);
    base_logging::LogToSinks(d, true);
    base_logging::FailIfFatal(d);
    return;
  }
  if (base_logging::t_logging_to_sink) {
    // A sink that logs: its message goes to standard error as it is and to
    // no sink, so that the sink is not entered again.
    if (d.severity == FATAL) base_logging::SaveFirstFatalText(d);
    base_logging::internal::WriteToFd2(d.text);
    base_logging::FailIfFatal(d);
    return;
  }
  if (base_logging::internal::LogToStderrFlag() || base_logging::internal::AlsoLogToStderrFlag() ||
      d.severity >= base_logging::internal::StderrThresholdFlag()) {
    std::string line;
    base_logging::FormatLogPrefix(d, &line);
    line.reserve(line.size() + d.text.size() + 1);
    line.append(d.text);
    line.push_back('\n');
    // One call: lines of different threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (d.severity > base_logging::INFO) std::fflush(stderr);
  }
  if (d.severity == FATAL) base_logging::SaveFirstFatalText(d);
  base_logging::LogToSinks(d, false);
  base_logging::FailIfFatal(d);
}

// ---- Fatal messages ----

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, base_logging::FATAL) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, std::string_view failure)
    : LogMessage(file, line, base_logging::FATAL) {
  stream() << "Check failed: ";
  stream().write(failure.data(), static_cast<std::streamsize>(failure.size()));
  stream() << " ";
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  std::abort();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line)
    : LogMessage(file, line, base_logging::FATAL) {
  SetFailQuietly();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line,
                                               std::string_view failure)
    : LogMessage(file, line, base_logging::FATAL) {
  SetFailQuietly();
  stream() << "Check failed: ";
  stream().write(failure.data(), static_cast<std::streamsize>(failure.size()));
  stream() << " ";
}

LogMessageQuietlyFatal::~LogMessageQuietlyFatal() {
  Flush();
  _exit(1);
}

// ---- CHECK texts ----

namespace {

void PrintCharValue(std::ostream* os, int code, const char* kind) {
  if (code >= 32 && code <= 126) {
    (*os) << '\'' << static_cast<char>(code) << '\'';
  } else {
    (*os) << kind << " value " << code;
  }
}

template <typename T>
std::string* BuildCheckOpString(const T& v1, const T& v2, const char* exprtext) {
  CheckOpMessageBuilder builder(exprtext);
  *builder.ForVar1() << v1;
  *builder.ForVar2() << v2;
  return builder.NewString();
}

template <typename T>
std::string* BuildCheckOpStringWith(const T& v1, const T& v2, const char* exprtext) {
  CheckOpMessageBuilder builder(exprtext);
  MakeCheckOpValueString(builder.ForVar1(), v1);
  MakeCheckOpValueString(builder.ForVar2(), v2);
  return builder.NewString();
}

}  // namespace

void MakeCheckOpValueString(std::ostream* os, char v) {
  PrintCharValue(os, static_cast<unsigned char>(v), "char");
}
void MakeCheckOpValueString(std::ostream* os, signed char v) {
  PrintCharValue(os, v, "signed char");
}
void MakeCheckOpValueString(std::ostream* os, unsigned char v) {
  PrintCharValue(os, v, "unsigned char");
}
void MakeCheckOpValueString(std::ostream* os, std::nullptr_t) { (*os) << "(null)"; }
void MakeCheckOpValueString(std::ostream* os, const void* v) {
  if (v == nullptr) {
    (*os) << "(null)";
  } else {
    (*os) << v;
  }
}
void MakeCheckOpValueString(std::ostream* os, const char* v) {
  (*os) << (v == nullptr ? "(null)" : v);
}

CheckOpMessageBuilder::CheckOpMessageBuilder(const char* exprtext)
    : stream_(new std::ostringstream) {
  *stream_ << exprtext << " (";
}

CheckOpMessageBuilder::~CheckOpMessageBuilder() { delete stream_; }

std::ostream* CheckOpMessageBuilder::ForVar1() { return stream_; }

std::ostream* CheckOpMessageBuilder::ForVar2() {
  *stream_ << " vs. ";
  return stream_;
}

std::string* CheckOpMessageBuilder::NewString() {
  *stream_ << ")";
  return new std::string(static_cast<std::ostringstream*>(stream_)->str());
}

std::string* MakeCheckOpString(long long v1, long long v2, const char* exprtext) {
  return BuildCheckOpString(v1, v2, exprtext);
}
std::string* MakeCheckOpString(unsigned long long v1, unsigned long long v2,
                               const char* exprtext) {
  return BuildCheckOpString(v1, v2, exprtext);
}
std::string* MakeCheckOpString(float v1, float v2, const char* exprtext) {
  return BuildCheckOpString(v1, v2, exprtext);
}
std::string* MakeCheckOpString(double v1, double v2, const char* exprtext) {
  return BuildCheckOpString(v1, v2, exprtext);
}
std::string* MakeCheckOpString(bool v1, bool v2, const char* exprtext) {
  return BuildCheckOpString(v1, v2, exprtext);
}
std::string* MakeCheckOpString(char v1, char v2, const char* exprtext) {
  return BuildCheckOpStringWith(v1, v2, exprtext);
}
std::string* MakeCheckOpString(unsigned char v1, unsigned char v2, const char* exprtext) {
  return BuildCheckOpStringWith(v1, v2, exprtext);
}
std::string* MakeCheckOpString(const std::string& v1, const std::string& v2,
                               const char* exprtext) {
  return BuildCheckOpString(v1, v2, exprtext);
}
std::string* MakeCheckOpString(std::string_view v1, std::string_view v2, const char* exprtext) {
  return BuildCheckOpString(v1, v2, exprtext);
}
std::string* MakeCheckOpString(const char* v1, const char* v2, const char* exprtext) {
  return BuildCheckOpStringWith(v1, v2, exprtext);
}
std::string* MakeCheckOpString(const void* v1, const void* v2, const char* exprtext) {
  return BuildCheckOpStringWith(v1, v2, exprtext);
}

namespace {

std::string* StrOpFailure(const char* s1, const char* s2, const char* exprtext) {
  return BuildCheckOpString(std::string_view(s1 == nullptr ? "" : s1),
                            std::string_view(s2 == nullptr ? "" : s2), exprtext);
}

bool StrEqual(const char* s1, const char* s2, bool ignore_case) {
  if (s1 == s2) return true;
  if (s1 == nullptr || s2 == nullptr) return false;
  return (ignore_case ? strcasecmp(s1, s2) : std::strcmp(s1, s2)) == 0;
}

}  // namespace

std::string* Check_STREQImpl(const char* s1, const char* s2, const char* exprtext) {
  return StrEqual(s1, s2, false) ? nullptr : StrOpFailure(s1, s2, exprtext);
}
std::string* Check_STRNEImpl(const char* s1, const char* s2, const char* exprtext) {
  return !StrEqual(s1, s2, false) ? nullptr : StrOpFailure(s1, s2, exprtext);
}
std::string* Check_STRCASEEQImpl(const char* s1, const char* s2, const char* exprtext) {
  return StrEqual(s1, s2, true) ? nullptr : StrOpFailure(s1, s2, exprtext);
}
std::string* Check_STRCASENEImpl(const char* s1, const char* s2, const char* exprtext) {
  return !StrEqual(s1, s2, true) ? nullptr : StrOpFailure(s1, s2, exprtext);
}

void CheckNotNull(const char* file, int line, const char* exprtext) {
  LogMessageFatal fatal("base/logging", 1323);
  fatal.AtLocation(file == nullptr ? std::string_view() : std::string_view(file), line);
  fatal.stream() << "Check failed: '" << exprtext << "' Must be non-null"
                 << " ";
}

// ---- Raw log hooks ----

namespace base_logging {
namespace {

std::atomic<absl::TimeZone*> g_raw_log_time_zone{nullptr};

// Whether another part of the process installed its own internal log
// function into Abseil already. Abseil's hooks accept one function each
// and abort the process on a second, different one, so this library then
// installs none of its hooks. The default function is the second word of
// the hook object (after the current one); Abseil's public API has no way
// to ask for it.
bool AbseilHooksTakenByOthers() {
  using Hook = absl::base_internal::AtomicHook<absl::raw_logging_internal::InternalLogFunction>;
  using Fn = absl::raw_logging_internal::InternalLogFunction;
  static_assert(sizeof(Hook) == 2 * sizeof(Fn), "unexpected layout of Abseil's hook");
  Fn words[2];
  std::memcpy(words, &absl::raw_logging_internal::internal_log_function, sizeof(words));
  const Fn current = absl::raw_logging_internal::internal_log_function.Load();
  return current != nullptr && current != words[1] && current != &LogInternalMessage;
}

}  // namespace

bool RawLogPrefix(absl::LogSeverity severity, const char* file, int line, char** buf,
                  int* buf_size) {
  // Atomic loads, the clock, a system call and formatting into the caller's
  // buffer: no lock, no allocation (the raw log may run in a signal
  // handler).
  const int sev = static_cast<int>(severity);
  if (!g_logtostderr_copy.load(std::memory_order_relaxed) &&
      sev < g_stderrthreshold_copy.load(std::memory_order_relaxed) &&
      !g_alsologtostderr_copy.load(std::memory_order_relaxed) && sev <= WARNING &&
      IsLoggingConfigured()) {
    return false;
  }
  if (sev <= INFO && g_silent_init_copy.load(std::memory_order_relaxed)) {
    return false;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t seconds = static_cast<int64_t>(now.tv_sec);
  const int micros = static_cast<int>(now.tv_nsec / 1000);
  int month = 0, day = 0, hour = 0, minute = 0;
  int64_t second = seconds;
  if (absl::TimeZone* zone = g_raw_log_time_zone.load(std::memory_order_acquire)) {
    const absl::CivilSecond civil = absl::ToCivilSecond(absl::FromUnixSeconds(seconds), *zone);
    month = civil.month();
    day = civil.day();
    hour = civil.hour();
    minute = civil.minute();
    second = civil.second();
  }
  const char* base = file == nullptr ? "" : file;
  for (const char* p = base; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  const int n = absl::SNPrintF(*buf, static_cast<size_t>(*buf_size),
                               "%c%02d%02d %02d:%02d:%02d.%06d %7u %s:%d] RAW: ",
                               SeverityLetter(sev), month, day, hour, minute, second, micros,
                               static_cast<uint32_t>(absl::base_internal::GetTID()), base, line);
  if (n < 0 || n >= *buf_size) return false;
  *buf += n;
  *buf_size -= n;
  return true;
}

void RawLogAbort(const char* /*file*/, int /*line*/, const char* /*buf_start*/,
                 const char* /*prefix_end*/, const char* /*buf_end*/) {
  DumpStackTrace(1, WriteToStderr, nullptr);
  std::abort();
}

void InitRawLogging() {
  absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(RawLogPrefix);
  absl::raw_logging_internal::RegisterAbortHook(RawLogAbort);
}

void InitRawLogTimeZone() {
  auto* zone = new absl::TimeZone(absl::LocalTimeZone());
  absl::TimeZone* expected = nullptr;
  if (!g_raw_log_time_zone.compare_exchange_strong(expected, zone, std::memory_order_acq_rel)) {
    delete zone;
  }
}

namespace {

// At load: route Abseil's internal messages into this log and put this
// log's prefix and abort on its raw lines.
const bool g_hooks_installed = [] {
  if (AbseilHooksTakenByOthers()) {
    WriteToFd2(
        "ERROR: Abseil's log hooks are already installed in this process; the base library "
        "leaves them alone\n");
    return false;
  }
  absl::raw_logging_internal::RegisterInternalLogFunction(LogInternalMessage);
  InitRawLogging();
  return true;
}();

// The one-time set-ups of a message, made at load rather than by a first
// message: the sink list, the stream's locale, the spare records' key, the
// local time zone, and the values of the flags that a message and a FATAL
// message's stack dump read (the flag library sets a value up on its first
// read, under a lock). PLOG's errno texts are made at load by
// log_helpers.cc. A message then waits for none of them: a child forked
// while another thread was making one would otherwise wait for that thread
// for ever.
const bool g_set_up_at_load = [] {
  Sinks();
  MessageLocale();
  SpareRecordKey();
  LocalZone();
  (void)absl::GetFlag(FLAGS_log_prefix);
  (void)absl::GetFlag(FLAGS_minloglevel);
  (void)absl::GetFlag(FLAGS_logtostderr);
  (void)absl::GetFlag(FLAGS_alsologtostderr);
  (void)absl::GetFlag(FLAGS_stderrthreshold);
  (void)absl::GetFlag(FLAGS_dump_stack_frames_limit);
  return true;
}();

}  // namespace
}  // namespace base_logging
