#ifndef CORVA_BASE_LOGGING_H_
#define CORVA_BASE_LOGGING_H_

// The base library's process-wide log: LOG(severity) lines with a fixed
// prefix on standard error and to log sinks, CHECKs that stay in release
// builds, and VLOG sites steered by the verbose-log flags.
//
//   LOG(INFO) << "text " << 42;        INFO, WARNING, ERROR, FATAL, DFATAL,
//                                      QFATAL (exit status 1, no trace)
//   LOG_IF(ERROR, cond) << ...;
//   LOG_EVERY_N(WARNING, 100) << ...;  also LOG_FIRST_N, LOG_EVERY_POW_2,
//                                      LOG_EVERY_N_SEC (per log site)
//   VLOG(1) << ...;  VLOG_IS_ON(1)
//   CHECK(cond) << ...;  CHECK_EQ/NE/LT/LE/GT/GE(a, b) << ...;
//   CHECK_STREQ/STRNE/STRCASEEQ/STRCASENE(a, b);  CHECK_NOTNULL(p)
//   PLOG(severity), PCHECK(cond): the text of errno is appended.
//   QCHECK(cond): a failure ends the process with exit status 1, no trace.
//   DCHECK* are CHECK* in debug builds and compile to nothing under NDEBUG.
//
// A line looks like
//   I0214 13:04:05.123456    4711 parser.cc:88] text
// (severity letter, month and day, local time with microseconds, thread
// id, base file name and line). With the default flags every message goes
// to standard error; the flags are declared in base/logging_flags.h.
//
// The local time is that of the zone that TZ and LOCALTIME name, by
// Abseil's rule for the local zone: TZ without a leading ':'; no TZ, or
// "localtime", stands for LOCALTIME, else for /etc/localtime; a name that
// does not load gives UTC. Each thread keeps the civil time of the last
// second it wrote and looks the zone up only when a message falls in
// another second: after a change of TZ or LOCALTIME, the thread's
// messages in the same second still show the old zone. The zone of each
// distinct pair of values is looked up once, under the time-zone library's
// lock, and kept for good. The log asks the heap for 96 bytes a pair, plus
// a copy of each value longer than 15 characters (its length and one): in
// the chunks that glibc's malloc makes for those requests, 112 bytes a
// pair, 160 with one value of 30 (malloc may hand over a somewhat larger
// free chunk instead of splitting it). The time-zone library
// keeps the zone of every name it loaded. A thread's first message in a
// new second walks the kept pairs, newest first (about 0.5 ms for the
// oldest of 30,000).
//
// Thread-safe: any thread may log; each line is written with one call.
// A failed CHECK or a FATAL line writes the line, then
// "*** Check failure stack trace: ***" and the stack, and aborts the
// process; it never returns.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "absl/base/log_severity.h"
#include "absl/base/optimization.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/log_helpers.h"
#include "base/log_severity.h"
#include "base/log_sink.h"
#include "base/vlog_is_on.h"

namespace base_logging {
namespace internal {

// Where the last '/' or '\' of `path` (`length` bytes) ends; 0 for none.
constexpr size_t BaseNameOffset(const char* path, size_t length) {
  size_t i = length;
  while (i > 0 && path[i - 1] != '/' && path[i - 1] != '\\') --i;
  return i;
}

// A source file name with its length and base name, worked out when the
// log site is compiled (see BASE_LOGGING_SOURCE_FILE).
struct SourceFile {
  const char* path;
  size_t length;
  size_t base_offset;
};

}  // namespace internal
}  // namespace base_logging

// The SourceFile of the current file, computed at compile time.
#define BASE_LOGGING_SOURCE_FILE                                                   \
  (::base_logging::internal::SourceFile{                                           \
      __FILE__, sizeof(__FILE__) - 1,                                              \
      std::integral_constant<size_t, ::base_logging::internal::BaseNameOffset(     \
                                         __FILE__, sizeof(__FILE__) - 1)>::value})

// One log line under construction; lives on its caller's stack for one
// statement. The destructor writes the line (Flush) unless its severity is
// below the flag `minloglevel`. errno is the same after the message as
// before it. Not thread-safe itself: one thread builds one message.
//
// Any thread may log, also from code that runs as it ends (thread_local
// destructors, pthread-key destructors, per-thread slot destructors and
// thread-exit callbacks). Each thread keeps the record of its last message
// for its next one and frees it when it ends, whatever logged last; a
// message written after that goes with its own record. One exception: in
// each of its rounds of pthread-key destructors the system serves the keys
// in the order of their numbers (a new key gets the lowest free number),
// and the log's key is made at load, so a key the program makes later
// comes after it (unless it takes the number of a key deleted meanwhile).
// A thread whose first message comes from the destructor of such a key in
// the system's last round (PTHREAD_DESTRUCTOR_ITERATIONS, 4 here) keeps
// one record (15 KB) for good: that round has gone by the log's key, and
// the system runs no further one.
//
// Signal handlers: LOG, PLOG, VLOG, CHECK, the message classes and the
// other calls of this file are not async-signal-safe, and a signal handler
// must not use them (base/log_sink.h says what a handler's message may
// wait for). A handler may write with the raw log (below).
//
// fork(): a child forked while other threads log can log, under its own
// thread id. The one-time set-ups of a message are made at load (the sink
// list, the stream locale, the spare records' key, the zone of the TZ
// value at load, the errno texts of PLOG, the first read of every flag a
// message or a FATAL message's stack dump reads), and LOG_EVERY_N_SEC
// reads the monotonic clock, which needs no measurement; so neither a
// first message nor a child's waits for a thread that was making one.
// What a child's message may still wait for, when another thread of the
// parent held it at the fork:
// - the global sinks' list (base/log_sink.h says when);
// - the time-zone library's lock, for the zone of a TZ value not kept
//   before the fork (above);
// - a FATAL message's stack dump: the C++ runtime's unwinder and Abseil's
//   symbolizer take locks of their own, so a FATAL message may block there
//   instead of ending the process;
// - the C++ library's locale lock, which a new record (a thread's first
//   message, or one written while another is alive on its thread) and a
//   CHECK's comparison text take when the program has set a global C++
//   locale (std::locale::global).
class LogMessage {
 public:
  // `severity` below INFO is logged as INFO, above FATAL as ERROR. A null
  // `file` stands for an empty name. A LogMessage of severity FATAL ends the
  // process when written (unless base_logging::SetExitOnFatal(false)).
  LogMessage(const char* file, int line, int severity);
  // The same, for a file name whose base name is known already (the LOG
  // macros pass BASE_LOGGING_SOURCE_FILE).
  LogMessage(base_logging::internal::SourceFile file, int line, int severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  // The message stream (showbase and boolalpha set; see LogStream in
  // base/log_sink.h). Text beyond 15000 bytes is dropped.
  //
  // Code of the caller's that the stream runs: an operator<< may log (its
  // message is one of its own) or throw (the exception leaves the
  // statement, and this message is written with the text collected so
  // far). A callback registered with register_callback hears erase_event
  // when the message ends, after it was written; it may log, and what it
  // throws the standard library drops.
  base_logging::LogStream& stream();

  // Moves the message to another file and line (prefix, sinks and the
  // flag `log_backtrace_at` see the new place).
  LogMessage& AtLocation(std::string_view file, int line);
  // The line is written without prefix.
  LogMessage& NoPrefix();
  LogMessage& WithTimestamp(absl::Time timestamp);
  // -1 means no verbosity; any other value below 0 becomes 0.
  LogMessage& WithVerbosity(int verbose_level);
  // Appends ": <text of errno> [<errno>]" when written.
  LogMessage& WithPerror();
  // Also hands the record to `sink` (not owned; must outlive the message).
  LogMessage& ToSinkAlso(LogSink* sink);
  // Hands the record to `sink` only: no standard error, no global sinks.
  LogMessage& ToSinkOnly(LogSink* sink);
  // `also`: ToSinkAlso for a non-null sink. Otherwise the message goes to
  // `sink` only (to nothing at all when `sink` is null).
  LogMessage& ToSink(LogSink* sink, bool also);
  // A FATAL message then ends the process with _exit(1), without a trace.
  LogMessage& SetFailQuietly();

  LogMessage& operator<<(char v);
  LogMessage& operator<<(signed char v);
  LogMessage& operator<<(unsigned char v);
  LogMessage& operator<<(short v);
  LogMessage& operator<<(int v);
  LogMessage& operator<<(long v);
  LogMessage& operator<<(long long v);
  LogMessage& operator<<(unsigned short v);
  LogMessage& operator<<(unsigned int v);
  LogMessage& operator<<(unsigned long v);
  LogMessage& operator<<(unsigned long long v);
  LogMessage& operator<<(void* v);
  LogMessage& operator<<(const void* v);
  LogMessage& operator<<(float v);
  LogMessage& operator<<(double v);
  LogMessage& operator<<(bool v);
  LogMessage& operator<<(const char* v);
  // The bytes as they are, embedded zero bytes included.
  LogMessage& operator<<(const std::string& v);
  LogMessage& operator<<(std::string_view v);

  // Writes the message now (the destructor does it otherwise); a second
  // call does nothing. A message below `minloglevel` is dropped uncounted.
  void Flush();

 protected:
  LogMessageData* data() { return data_; }

 private:
  void Init(std::string_view full_filename, std::string_view base_filename, int line,
            int severity);
  void AddBacktraceIfRequested();
  void SendToLog();

  int saved_errno_;
  LogMessageData* data_;
};

// A FATAL line. With `failure` the text starts "Check failed: " followed
// by it and a blank. The destructor writes the line, dumps the stack and
// aborts: it never returns.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  LogMessageFatal(const char* file, int line, std::string_view failure);
  [[noreturn]] ~LogMessageFatal();
};

// A FATAL line that ends the process with _exit(1): no stack trace, no
// exit handlers.
class LogMessageQuietlyFatal : public LogMessage {
 public:
  LogMessageQuietlyFatal(const char* file, int line);
  LogMessageQuietlyFatal(const char* file, int line, std::string_view failure);
  [[noreturn]] ~LogMessageQuietlyFatal();
};

// Makes a streamed expression a statement of type void, for the ternary
// forms of the macros below.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

namespace base_logging {

// ---- Process-wide state ----

// Messages written (not dropped by `minloglevel`) of `severity`, and their
// approximate bytes (base file name + text + 34 each), since the process
// started. The severity is clamped as in the LogMessage constructor.
// Thread-safe.
int64_t num_messages(int severity);
int64_t num_bytes(int severity);

// While false (it starts true), a FATAL message neither ends the process
// when written nor counts as the first fatal message; LogMessageFatal and
// CHECK failures still abort in their destructors.
void SetExitOnFatal(bool exit_on_fatal);
bool ExitOnFatal();

// Set by the process start-up routine once logging is set up; the raw
// log then drops INFO and WARNING lines that standard error is not meant
// to get. Starts false.
bool IsLoggingConfigured();
void SetLoggingConfigured(bool configured);

// InitializeLogging creates the verbose-log registry when it does not
// exist yet and marks logging initialized, which turns on the flag
// `log_backtrace_at`. Called by the process start-up routine.
bool IsLoggingInitialized();
void InitializeLogging();

// The text of the first FATAL message of the process (at most 510 bytes
// and a newline); empty when there was none. WriteFatalMessage writes it
// to standard error.
std::string FirstFatalText();
void WriteFatalMessage();

// The function installed as Abseil's internal log function: logs
// `message` at `severity` (clamped) from `file`:`line`. A FATAL message
// ends the process.
void LogInternalMessage(absl::LogSeverity severity, const char* file, int line,
                        const std::string& message);

// ---- Formatting ----

// The log-site hash that the flag `log_backtrace_at` is matched with: a
// 32-bit hash of the base file name combined with the line.
uint32_t SiteHash(std::string_view base_filename, int line);

// Appends the prefix of `data` ("%c%02d%02d %02d:%02d:%02d.%06d %7d %s:%d] ",
// built by hand) to `*out`; nothing when data.prefix is clear.
void FormatLogPrefix(const LogMessageData& data, std::string* out);

// Appends one whole line, prefix and text, to `*out` with the same format.
void FormatLogLine(std::string* out, int severity, absl::CivilSecond civil_time,
                   absl::Duration subsecond, uint32_t tid, std::string_view base_filename,
                   int line, std::string_view text);

// ---- Fatal path ----

// Do nothing on this platform; kept for callers of the start-up and flag
// layers.
void InitFailureHooks(int flags);
void NoteFatalErrorText(const char* text, int length);

// ---- Raw log ----
//
// Abseil's raw log, ABSL_RAW_LOG(severity, format, ...) of
// absl/base/internal/raw_logging.h, is what a signal handler may write
// with. Abseil formats the line into a buffer on the stack and writes it
// with one write(2) to standard error; the text goes through the C
// library's vsnprintf, which takes no lock and allocates nothing for plain
// conversions (%d, %u, %x, %s, %c, %p, with widths and precisions below
// 1000; not floating point, positional arguments or conversions a program
// registered with register_printf_function). The prefix comes from
// RawLogPrefix below, which reads atomic copies of the flags only, takes
// no lock and allocates nothing. A FATAL raw line ends the process through
// RawLogAbort, whose stack dump is not async-signal-safe (see fork() above
// for the locks it takes): a handler ends the process with _exit or abort
// instead.

// Installs RawLogPrefix and RawLogAbort as Abseil's raw-log hooks; done at
// load. A hook that another part of the process installed first stays.
void InitRawLogging();
// From now on raw lines show local civil time instead of seconds since
// the epoch. Called by the process start-up routine.
void InitRawLogTimeZone();
// Abseil's prefix hook: vetoes lines the flags do not want on standard
// error, else writes "%c%02d%02d %02d:%02d:%02d.%06d %7u %s:%d] RAW: " at
// *buf and advances it. Returns whether the line is written.
bool RawLogPrefix(absl::LogSeverity severity, const char* file, int line, char** buf,
                  int* buf_size);
// Abseil's abort hook, called after a FATAL raw line: dumps the stack to
// standard error and aborts.
[[noreturn]] void RawLogAbort(const char* file, int line, const char* buf_start,
                              const char* prefix_end, const char* buf_end);

}  // namespace base_logging

// ---- CHECK texts ----

// The texts of failed comparison CHECKs: "<exprtext> (<v1> vs. <v2>)". Each
// returns a new heap string that the fatal path never frees.
std::string* MakeCheckOpString(long long v1, long long v2, const char* exprtext);
std::string* MakeCheckOpString(unsigned long long v1, unsigned long long v2,
                               const char* exprtext);
std::string* MakeCheckOpString(float v1, float v2, const char* exprtext);
std::string* MakeCheckOpString(double v1, double v2, const char* exprtext);
// 1 or 0.
std::string* MakeCheckOpString(bool v1, bool v2, const char* exprtext);
// 'c' for printable characters (32..126), else "char value <0..255>".
std::string* MakeCheckOpString(char v1, char v2, const char* exprtext);
// As char, with "unsigned char value <n>".
std::string* MakeCheckOpString(unsigned char v1, unsigned char v2, const char* exprtext);
std::string* MakeCheckOpString(const std::string& v1, const std::string& v2,
                               const char* exprtext);
std::string* MakeCheckOpString(std::string_view v1, std::string_view v2, const char* exprtext);
// The strings; "(null)" for a null pointer.
std::string* MakeCheckOpString(const char* v1, const char* v2, const char* exprtext);
// "(null)" for null, else as a stream prints a const void*.
std::string* MakeCheckOpString(const void* v1, const void* v2, const char* exprtext);

// The value printers of CheckOpMessageBuilder: characters as above
// ("signed char value <-128..127>" for signed char), null pointers as
// "(null)", other pointers as a stream prints a const void*.
void MakeCheckOpValueString(std::ostream* os, char v);
void MakeCheckOpValueString(std::ostream* os, signed char v);
void MakeCheckOpValueString(std::ostream* os, unsigned char v);
void MakeCheckOpValueString(std::ostream* os, std::nullptr_t v);
void MakeCheckOpValueString(std::ostream* os, const void* v);
void MakeCheckOpValueString(std::ostream* os, const char* v);

// Builds "<exprtext> (<v1> vs. <v2>)" for operand types without a
// MakeCheckOpString of their own. The stream has default flags.
class CheckOpMessageBuilder {
 public:
  explicit CheckOpMessageBuilder(const char* exprtext);
  CheckOpMessageBuilder(const CheckOpMessageBuilder&) = delete;
  CheckOpMessageBuilder& operator=(const CheckOpMessageBuilder&) = delete;
  ~CheckOpMessageBuilder();
  std::ostream* ForVar1();
  // Writes " vs. " first.
  std::ostream* ForVar2();
  // Writes ")" and returns the text as a new heap string.
  std::string* NewString();

 private:
  std::ostream* stream_;
};

namespace base_logging {
namespace internal {

template <typename T>
inline constexpr bool kIsCharType = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                                    std::is_same_v<T, unsigned char>;
template <typename T>
inline constexpr bool kIsCString =
    std::is_same_v<std::decay_t<T>, char*> || std::is_same_v<std::decay_t<T>, const char*>;

// The MakeCheckOpString instance an operand type prints with: signed
// integers widen to long long, unsigned ones to unsigned long long, enums
// to their widened underlying type, char pointers and arrays are C
// strings, other pointers const void*. Types without an instance (void).
template <typename T>
auto CheckOpValue(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, char> ||
                std::is_same_v<T, unsigned char> || std::is_same_v<T, float> ||
                std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, std::string_view>) {
    return v;
  } else if constexpr (std::is_integral_v<T> && !kIsCharType<T>) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<long long>(v);
    } else {
      return static_cast<unsigned long long>(v);
    }
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>) {
      return static_cast<long long>(v);
    } else {
      return static_cast<unsigned long long>(v);
    }
  } else if constexpr (kIsCString<T>) {
    return static_cast<const char*>(v);
  } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return static_cast<const void*>(v);
  } else {
    struct NoInstance {};
    return NoInstance{};
  }
}

// Prints one operand of the generic builder: characters and pointers as
// MakeCheckOpValueString does, integers and enums widened, others with
// their stream operator.
template <typename T>
void PrintCheckOpValue(std::ostream* os, const T& v) {
  if constexpr (kIsCharType<T> || kIsCString<T> || std::is_null_pointer_v<T>) {
    ::MakeCheckOpValueString(os, v);
  } else if constexpr (std::is_pointer_v<T>) {
    ::MakeCheckOpValueString(os, static_cast<const void*>(v));
  } else if constexpr ((std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                       std::is_enum_v<T>) {
    (*os) << CheckOpValue(v);
  } else {
    (*os) << v;
  }
}

template <typename T1, typename T2>
std::string* MakeCheckOpStringFor(const T1& v1, const T2& v2, const char* exprtext) {
  using V1 = decltype(CheckOpValue(v1));
  using V2 = decltype(CheckOpValue(v2));
  // Class types (other than the two string types) have no instance.
  constexpr bool kSameInstance =
      std::is_same_v<V1, V2> && (!std::is_class_v<V1> || std::is_same_v<V1, std::string> ||
                                 std::is_same_v<V1, std::string_view>);
  if constexpr (kSameInstance) {
    return ::MakeCheckOpString(CheckOpValue(v1), CheckOpValue(v2), exprtext);
  } else {
    // Mixed types: each value prints as its own type would.
    CheckOpMessageBuilder builder(exprtext);
    PrintCheckOpValue(builder.ForVar1(), v1);
    PrintCheckOpValue(builder.ForVar2(), v2);
    return builder.NewString();
  }
}

// The comparisons keep C++'s own conversions (as `v1 op v2` would).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#define BASE_LOGGING_DEFINE_CHECK_OP_IMPL(name, op)                                   \
  template <typename T1, typename T2>                                                 \
  inline std::string* name##Impl(const T1& v1, const T2& v2, const char* exprtext) { \
    if (ABSL_PREDICT_TRUE(v1 op v2)) return nullptr;                                  \
    return MakeCheckOpStringFor(v1, v2, exprtext);                                    \
  }
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_EQ, ==)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_NE, !=)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_LE, <=)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_LT, <)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_GE, >=)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_GT, >)
#undef BASE_LOGGING_DEFINE_CHECK_OP_IMPL
#pragma GCC diagnostic pop

}  // namespace internal
}  // namespace base_logging

// String comparisons for CHECK_STREQ and friends: null when the check
// holds, else the failure text "<exprtext> (<s1> vs. <s2>)" in which a null
// operand prints as nothing. Two null pointers are equal; a null pointer
// differs from every string.
std::string* Check_STREQImpl(const char* s1, const char* s2, const char* exprtext);
std::string* Check_STRNEImpl(const char* s1, const char* s2, const char* exprtext);
std::string* Check_STRCASEEQImpl(const char* s1, const char* s2, const char* exprtext);
std::string* Check_STRCASENEImpl(const char* s1, const char* s2, const char* exprtext);

// Ends the process with "Check failed: '<exprtext>' Must be non-null ".
[[noreturn]] void CheckNotNull(const char* file, int line, const char* exprtext);

namespace base_logging {
namespace internal {
template <typename T>
T CheckNotNullImpl(const char* file, int line, const char* exprtext, T&& t) {
  if (ABSL_PREDICT_FALSE(t == nullptr)) ::CheckNotNull(file, line, exprtext);
  return std::forward<T>(t);
}
}  // namespace internal
}  // namespace base_logging

// ---- Macros ----

#define BASE_LOG_INFO LogMessage(BASE_LOGGING_SOURCE_FILE, __LINE__, ::base_logging::INFO)
#define BASE_LOG_WARNING LogMessage(BASE_LOGGING_SOURCE_FILE, __LINE__, ::base_logging::WARNING)
#define BASE_LOG_ERROR LogMessage(BASE_LOGGING_SOURCE_FILE, __LINE__, ::base_logging::ERROR)
#define BASE_LOG_FATAL LogMessageFatal(__FILE__, __LINE__)
#define BASE_LOG_QFATAL LogMessageQuietlyFatal(__FILE__, __LINE__)
#ifdef NDEBUG
#define BASE_LOG_DFATAL BASE_LOG_ERROR
#else
#define BASE_LOG_DFATAL BASE_LOG_FATAL
#endif

#define LOG(severity) BASE_LOG_##severity.stream()
#define PLOG(severity) BASE_LOG_##severity.WithPerror().stream()
#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : LogMessageVoidify() & LOG(severity)
#define PLOG_IF(severity, condition) \
  !(condition) ? (void)0 : LogMessageVoidify() & PLOG(severity)

// Rate-limited log sites: each expansion keeps its own state.
#define BASE_LOG_LIMITED(severity, state_type, ...)                            \
  !([](auto... args) {                                                         \
    static ::base_logging::state_type base_logging_limiter_state;              \
    return base_logging_limiter_state.ShouldLog(args...);                      \
  }(__VA_ARGS__))                                                              \
      ? (void)0                                                                \
      : LogMessageVoidify() & LOG(severity)
// The 1st, (n+1)th, (2n+1)th ... time.
#define LOG_EVERY_N(severity, n) BASE_LOG_LIMITED(severity, LogEveryNState, (n))
// The first n times.
#define LOG_FIRST_N(severity, n) BASE_LOG_LIMITED(severity, LogFirstNState, (n))
// The 1st, 2nd, 4th, 8th ... time.
#define LOG_EVERY_POW_2(severity) BASE_LOG_LIMITED(severity, LogEveryPow2State)
// At most once every `seconds` (a double).
#define LOG_EVERY_N_SEC(severity, seconds) \
  BASE_LOG_LIMITED(severity, LogEveryNSecState, static_cast<double>(seconds))

// An INFO line when VLOG_IS_ON(verboselevel), carrying the level as its
// verbosity (WithVerbosity: a VLOG(-1) line carries -1, "no verbosity",
// as a LOG line does; levels below -1 are carried as 0).
#define VLOG(verboselevel)                                       \
  !(VLOG_IS_ON(verboselevel))                                    \
      ? (void)0                                                  \
      : LogMessageVoidify() &                                    \
            LogMessage(BASE_LOGGING_SOURCE_FILE, __LINE__, ::base_logging::INFO) \
                .WithVerbosity(verboselevel)                     \
                .stream()

#define CHECK(condition)                   \
  while (ABSL_PREDICT_FALSE(!(condition))) \
  LogMessageFatal(__FILE__, __LINE__, #condition).stream()

#define PCHECK(condition)                  \
  while (ABSL_PREDICT_FALSE(!(condition))) \
  LogMessageFatal(__FILE__, __LINE__, #condition).WithPerror().stream()

#define QCHECK(condition)                  \
  while (ABSL_PREDICT_FALSE(!(condition))) \
  LogMessageQuietlyFatal(__FILE__, __LINE__, #condition).stream()

#define BASE_CHECK_OP(name, op, val1, val2)                                               \
  while (std::string* base_check_op_result = ::base_logging::internal::Check_##name##Impl( \
             (val1), (val2), #val1 " " #op " " #val2))                                    \
  LogMessageFatal(__FILE__, __LINE__, *base_check_op_result).stream()

#define CHECK_EQ(val1, val2) BASE_CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) BASE_CHECK_OP(NE, !=, val1, val2)
#define CHECK_LE(val1, val2) BASE_CHECK_OP(LE, <=, val1, val2)
#define CHECK_LT(val1, val2) BASE_CHECK_OP(LT, <, val1, val2)
#define CHECK_GE(val1, val2) BASE_CHECK_OP(GE, >=, val1, val2)
#define CHECK_GT(val1, val2) BASE_CHECK_OP(GT, >, val1, val2)

#define BASE_CHECK_STROP(func, op, s1, s2)                                \
  while (std::string* base_check_strop_result =                           \
             ::Check_##func##Impl((s1), (s2), #s1 " " #op " " #s2))       \
  LogMessageFatal(__FILE__, __LINE__, *base_check_strop_result).stream()

#define CHECK_STREQ(s1, s2) BASE_CHECK_STROP(STREQ, ==, s1, s2)
#define CHECK_STRNE(s1, s2) BASE_CHECK_STROP(STRNE, !=, s1, s2)
#define CHECK_STRCASEEQ(s1, s2) BASE_CHECK_STROP(STRCASEEQ, ==, s1, s2)
#define CHECK_STRCASENE(s1, s2) BASE_CHECK_STROP(STRCASENE, !=, s1, s2)

#define CHECK_NOTNULL(val) \
  ::base_logging::internal::CheckNotNullImpl(__FILE__, __LINE__, #val, (val))

#ifdef NDEBUG
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(val1, val2) \
  while (false) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) \
  while (false) CHECK_NE(val1, val2)
#define DCHECK_LE(val1, val2) \
  while (false) CHECK_LE(val1, val2)
#define DCHECK_LT(val1, val2) \
  while (false) CHECK_LT(val1, val2)
#define DCHECK_GE(val1, val2) \
  while (false) CHECK_GE(val1, val2)
#define DCHECK_GT(val1, val2) \
  while (false) CHECK_GT(val1, val2)
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(val1, val2) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) CHECK_NE(val1, val2)
#define DCHECK_LE(val1, val2) CHECK_LE(val1, val2)
#define DCHECK_LT(val1, val2) CHECK_LT(val1, val2)
#define DCHECK_GE(val1, val2) CHECK_GE(val1, val2)
#define DCHECK_GT(val1, val2) CHECK_GT(val1, val2)
#endif

#endif  // CORVA_BASE_LOGGING_H_
