#include "base/logging.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include "absl/base/internal/sysinfo.h"
#include "absl/time/clock.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"

namespace {

constexpr size_t kTextBufferSize = 15000;

// A stream buffer over a fixed array: bytes beyond its end are dropped and
// the stream goes bad, so a long message is cut without allocating.
class SpanStreambuf : public std::streambuf {
 public:
  SpanStreambuf(char* begin, size_t size) { setp(begin, begin + size); }
  size_t used() const { return static_cast<size_t>(pptr() - pbase()); }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::streamsize room = epptr() - pptr();
    const std::streamsize copied = n < room ? n : room;
    std::memcpy(pptr(), s, static_cast<size_t>(copied));
    pbump(static_cast<int>(copied));
    return copied;
  }
};

std::string_view BaseName(std::string_view path) {
  const size_t pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace

struct LogMessageData {
  LogMessageData() : streambuf(text_buffer, kTextBufferSize), stream(&streambuf) {}

  std::string_view full_filename;
  std::string_view base_filename;
  int line = 0;
  bool prefix = true;
  int severity = 0;
  int verbosity = -1;
  absl::Time timestamp;
  uint32_t tid = 0;
  std::string_view text;
  bool flushed = false;
  bool fail_quietly = false;
  bool is_perror = false;
  std::vector<LogSink*> extra_sinks;
  bool extra_sinks_only = false;
  char text_buffer[kTextBufferSize];
  SpanStreambuf streambuf;
  std::ostream stream;
};

const char* LogSeverityName(LogSeverity severity) {
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  return severity >= 0 && severity < base_logging::NUM_SEVERITIES ? kNames[severity] : "UNKNOWN";
}

LogMessage::LogMessage(const char* file, int line, int severity)
    : saved_errno_(errno), data_(new LogMessageData) {
  data_->timestamp = absl::Now();
  data_->full_filename = file == nullptr ? std::string_view() : std::string_view(file);
  data_->base_filename = BaseName(data_->full_filename);
  data_->line = line;
  data_->severity = severity < 0 ? base_logging::INFO
                    : severity > base_logging::FATAL ? base_logging::ERROR
                                                     : severity;
  data_->tid = static_cast<uint32_t>(absl::base_internal::GetTID());
  data_->stream.setf(std::ios_base::showbase | std::ios_base::boolalpha);
}

LogMessage::~LogMessage() {
  Flush();
  delete data_;
  errno = saved_errno_;
}

std::ostream& LogMessage::stream() { return data_->stream; }

LogMessage& LogMessage::AtLocation(std::string_view file, int line) {
  data_->full_filename = file;
  data_->base_filename = BaseName(file);
  data_->line = line;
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
LogMessage& LogMessage::ToSinkAlso(LogSink* sink) {
  if (sink != nullptr) data_->extra_sinks.push_back(sink);
  return *this;
}
LogMessage& LogMessage::ToSinkOnly(LogSink* sink) { return ToSink(sink, false); }
LogMessage& LogMessage::ToSink(LogSink* sink, bool also) {
  if (!also) {
    data_->extra_sinks.clear();
    data_->extra_sinks_only = true;
  }
  if (sink != nullptr) data_->extra_sinks.push_back(sink);
  return *this;
}
LogMessage& LogMessage::SetFailQuietly() {
  data_->fail_quietly = true;
  return *this;
}

#define BASE_LOGGING_INSERT(T)                \
  LogMessage& LogMessage::operator<<(T v) { \
    data_->stream << v;                       \
    return *this;                             \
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
BASE_LOGGING_INSERT(const char*)
BASE_LOGGING_INSERT(const std::string&)
BASE_LOGGING_INSERT(std::string_view)
#undef BASE_LOGGING_INSERT

void LogMessage::Flush() {
  LogMessageData& d = *data_;
  if (d.flushed) return;
  d.flushed = true;
  if (d.is_perror) {
    char buf[256];
    const char* text = strerror_r(saved_errno_, buf, sizeof(buf));
    d.stream << ": " << text << " [" << saved_errno_ << "]";
  }
  d.text = std::string_view(d.text_buffer, d.streambuf.used());
  std::string line;
  if (d.prefix) {
    const absl::Duration since_epoch = d.timestamp - absl::UnixEpoch();
    const time_t seconds = static_cast<time_t>(absl::ToInt64Seconds(since_epoch));
    const int micros =
        static_cast<int>(absl::ToInt64Microseconds(since_epoch - absl::Seconds(seconds)));
    struct tm tm_time;
    localtime_r(&seconds, &tm_time);
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "%c%02d%02d %02d:%02d:%02d.%06d %7u ",
                  LogSeverityName(d.severity)[0], tm_time.tm_mon + 1, tm_time.tm_mday,
                  tm_time.tm_hour, tm_time.tm_min, tm_time.tm_sec, micros, d.tid);
    line += prefix;
    line += d.base_filename;
    line += ':';
    line += std::to_string(d.line);
    line += "] ";
  }
  line += d.text;
  line += '\n';
  if (!d.extra_sinks_only) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (d.severity > base_logging::INFO) std::fflush(stderr);
  }
  if (d.severity == base_logging::FATAL) {
    if (d.fail_quietly) _exit(1);
    static const char kBanner[] = "*** Check failure stack trace: ***\n";
    ssize_t ignored = write(STDERR_FILENO, kBanner, sizeof(kBanner) - 1);
    (void)ignored;
    void* pcs[64];
    const int depth = absl::GetStackTrace(pcs, 64, 1);
    for (int i = 0; i < depth; ++i) {
      char symbol[1024];
      if (!absl::Symbolize(static_cast<char*>(pcs[i]) - 1, symbol, sizeof(symbol))) {
        std::strcpy(symbol, "(unknown)");
      }
      char frame[1100];
      const int n = std::snprintf(frame, sizeof(frame), "    @ %*p  %s\n", 10, pcs[i], symbol);
      if (n > 0) ignored = write(STDERR_FILENO, frame, static_cast<size_t>(n));
    }
    std::abort();
  }
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, base_logging::FATAL) {}
LogMessageFatal::LogMessageFatal(const char* file, int line, std::string_view failure)
    : LogMessage(file, line, base_logging::FATAL) {
  stream() << "Check failed: " << failure << " ";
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
  stream() << "Check failed: " << failure << " ";
}
LogMessageQuietlyFatal::~LogMessageQuietlyFatal() {
  Flush();
  _exit(1);
}

namespace {

template <typename T>
std::string* BuildCheckOpString(const T& v1, const T& v2, const char* exprtext) {
  std::ostringstream out;
  out << exprtext << " (" << v1 << " vs. " << v2 << ")";
  return new std::string(out.str());
}

std::string CharValue(int c, const char* kind) {
  if (c >= 32 && c <= 126) return std::string("'") + static_cast<char>(c) + "'";
  return std::string(kind) + " value " + std::to_string(c);
}

}  // namespace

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
  return BuildCheckOpString(static_cast<int>(v1), static_cast<int>(v2), exprtext);
}
std::string* MakeCheckOpString(char v1, char v2, const char* exprtext) {
  return BuildCheckOpString(CharValue(static_cast<unsigned char>(v1), "char"),
                            CharValue(static_cast<unsigned char>(v2), "char"), exprtext);
}
std::string* MakeCheckOpString(unsigned char v1, unsigned char v2, const char* exprtext) {
  return BuildCheckOpString(CharValue(v1, "unsigned char"), CharValue(v2, "unsigned char"),
                            exprtext);
}
std::string* MakeCheckOpString(const std::string& v1, const std::string& v2,
                               const char* exprtext) {
  return BuildCheckOpString(v1, v2, exprtext);
}
std::string* MakeCheckOpString(std::string_view v1, std::string_view v2, const char* exprtext) {
  return BuildCheckOpString(v1, v2, exprtext);
}
std::string* MakeCheckOpString(const char* v1, const char* v2, const char* exprtext) {
  return BuildCheckOpString(std::string_view(v1 == nullptr ? "(null)" : v1),
                            std::string_view(v2 == nullptr ? "(null)" : v2), exprtext);
}
std::string* MakeCheckOpString(const void* v1, const void* v2, const char* exprtext) {
  std::ostringstream out;
  out << exprtext << " (";
  if (v1 == nullptr) out << "(null)"; else out << v1;
  out << " vs. ";
  if (v2 == nullptr) out << "(null)"; else out << v2;
  out << ")";
  return new std::string(out.str());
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
  LogMessageFatal(file, line).stream()
      << "Check failed: '" << exprtext << "' Must be non-null ";
  std::abort();
}

namespace base_logging {
namespace internal {
bool VLogIsOn(const char* /*file*/, int verbose_level) { return verbose_level <= 0; }
}  // namespace internal
}  // namespace base_logging
