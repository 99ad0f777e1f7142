#ifndef CORVA_INSTRUMENTATION_LOGGER_H_
#define CORVA_INSTRUMENTATION_LOGGER_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/optimization.h"
#include "absl/strings/string_view.h"
#include "instrumentation/instrumentation_provider.h"
#include "instrumentation/location.h"
#include "instrumentation/log_level.h"

// The core's logger.
//
// A log site is written as
//
//   CORVA_LOG(kError) << "Request failed with code " << code;
//
// Each site fetches, once, the level cell of its source file (see
// Logger::GetModuleLogLevel) and keeps a pointer to it; while the site is
// disabled it costs one load through that pointer and one comparison. An
// enabled site builds a LogStream; when the statement ends the stream hands
// the message to Logger::Log, which prefixes it with the thread, execution
// context and code location, redacts credentials, and gives the line to the
// installed InstrumentationProvider, or writes it to standard error when
// there is none.
//
// Every operation may be called from any thread.
namespace corva {

// A level cell. Cells never move or die, so sites keep pointers to them.
using LogLevelCell = std::atomic<LogLevel>;

// The logger's process-wide state (installed provider, level overrides).
class LoggerState;

// One per-module level override: modules whose name matches `pattern`
// (see MatchLogPattern) get `level`.
struct LogLevelOverride {
  std::string pattern;
  LogLevel level;
};

// Glob-style match of a module name: '?' matches one character, '*' any
// run of characters. An empty pattern matches only an empty name.
bool MatchLogPattern(std::string_view pattern, std::string_view name);

// Static operations only.
//
// The state (provider, overrides) lives in one LoggerState, made on first
// use and deleted by Cleanup. A log call holds a reference to the state it
// started with, so Initialize and Cleanup may run while other threads log:
// a concurrent call finishes with the old provider or drops its message.
// The level cells live apart from the state and survive Cleanup.
class Logger {
 public:
  Logger() = delete;

  // Installs `provider` (may be null: lines go to standard error). Only a
  // weak reference is kept: once the host drops the provider, lines go to
  // standard error. A later call replaces the provider. After Cleanup, warns
  // and makes a fresh state.
  static void Initialize(std::shared_ptr<InstrumentationProvider> provider);

  // Deletes the state. Until the next Initialize, every call that needs the
  // state warns on standard error ("WARNING: Corva Logger is used after
  // Cleanup!") and log messages are dropped. Harmless when repeated.
  static void Cleanup();

  // The level of every module without an override. Never creates the
  // state; survives Cleanup. No check of the value.
  static void SetGlobalLogLevel(LogLevel level);
  static LogLevel GetGlobalLogLevel();

  // Adds a per-module override, matched by module name (see
  // GetModuleLogLevel); the pattern "*" sets the global level instead.
  // Affects only sites that fetch their cell afterwards.
  static void SetLogLevel(const std::string& pattern, LogLevel level);
  // Removes every override with exactly this pattern; "*" resets the
  // global level to kInfo.
  static void ClearLogLevel(const std::string& pattern);

  // The level cell for sites of the source file with base name `file`:
  // the fixed cell of the last matching override's level, else the global
  // cell (also for a null `file`). The module name is `file` up to its
  // first '.'. After Cleanup, the fixed kFine cell. Valid forever.
  static const LogLevelCell* GetModuleLogLevel(const char* file);

  // Routes one finished message (see the class comment). `spans` point into
  // `text`.
  static void Log(LogLevel severity, const Location& location, const char* text, size_t size,
                  const std::vector<SensitiveSpan>& spans);

  // The state, made on first use; null (after a warning) after Cleanup.
  static std::shared_ptr<LoggerState> Instance();

  // "[<thread id>:<thread name>]<[context]> <file>:<line>:<function> "
  // (no ":<line>" for line 0), then the text, redacted; NUL-terminated.
  static std::unique_ptr<char[]> FormatLogLine(const Location& location, const char* text,
                                               size_t size);

  // Replaces the values of credentials (tokens, secrets, bearer
  // authorization) in `text` by "<Redacted>".
  static void RedactSensitiveData(std::string* text);

  // "FINE", "INFO", "ERROR", "NONE", "UNASSIGNED"; "" for other values.
  static const char* LogLevelToString(LogLevel level);
};

// Registry of memory regions whose contents must not be logged in the
// clear. Text appended to a LogStream from inside a region is recorded as a
// sensitive span, which raw-mode providers receive. Thread-safe; checking
// costs one atomic load while no region is registered.
void RegisterSensitiveRegion(const void* address, size_t size);
void UnregisterSensitiveRegion(const void* address);
bool IsSensitiveAddress(const void* p);

// One message being built at a log site; logs it when destroyed. Lives on
// the site's stack frame; not thread-safe.
class LogStream {
 public:
  LogStream(LogLevel severity, const Location& location);
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;
  ~LogStream();

  // Appends `size` bytes of text.
  LogStream& Append(const char* data, size_t size);

  // A null pointer prints as "(null)".
  LogStream& operator<<(const char* text);
  LogStream& operator<<(char* text) { return *this << static_cast<const char*>(text); }
  LogStream& operator<<(std::string_view text) { return Append(text.data(), text.size()); }
  LogStream& operator<<(absl::string_view text) { return Append(text.data(), text.size()); }
  LogStream& operator<<(const std::string& text) { return Append(text.data(), text.size()); }
  // Anything else goes through the standard inserters; bools print as
  // "true" and "false".
  template <typename T>
  LogStream& operator<<(const T& value) {
    *stream_ << value;
    return *this;
  }

 private:
  Location location_;
  LogLevel severity_;
  std::unique_ptr<std::ostringstream> stream_;
  // {start, length} of appended text that came from a sensitive region.
  std::vector<std::pair<size_t, size_t>> sensitive_spans_;
};

namespace internal {

// The cell a site points at until it fetched its own; it holds kFine so
// that the first execution always takes the slow path.
extern const LogLevelCell kUnresolvedLogLevelCell;

// The per-site cache of a log site's level cell. Constant-initialized, so a
// site's static needs no guard.
class LogSite {
 public:
  constexpr LogSite() : cell_(&kUnresolvedLogLevelCell) {}

  // Whether a message of `severity` is wanted; `file` is the site's base
  // file name, used once to fetch the cell.
  bool Enabled(LogLevel severity, const char* file) {
    const LogLevelCell* cell = cell_.load(std::memory_order_relaxed);
    if (ABSL_PREDICT_TRUE(cell->load(std::memory_order_relaxed) > severity)) return false;
    if (ABSL_PREDICT_FALSE(cell == &kUnresolvedLogLevelCell)) cell = Resolve(file);
    return cell->load(std::memory_order_relaxed) <= severity;
  }

 private:
  const LogLevelCell* Resolve(const char* file);

  std::atomic<const LogLevelCell*> cell_;
};

// Turns the stream expression of CORVA_LOG into void.
struct LogVoidify {
  void operator&(const LogStream&) {}
};

}  // namespace internal
}  // namespace corva

// A log site of `severity` (kFine, kInfo or kError); stream the message
// into it.
#define CORVA_LOG(severity)                                                                 \
  !([]() -> ::corva::internal::LogSite& {                                                   \
    static ::corva::internal::LogSite corva_log_site;                                       \
    return corva_log_site;                                                                  \
  }().Enabled(::corva::LogLevel::severity, CORVA_FILE_BASENAME))                            \
      ? (void)0                                                                             \
      : ::corva::internal::LogVoidify() &                                                   \
            ::corva::LogStream(::corva::LogLevel::severity, CORVA_LOCATION)

#endif  // CORVA_INSTRUMENTATION_LOGGER_H_
