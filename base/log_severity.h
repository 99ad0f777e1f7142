#ifndef CORVA_BASE_LOG_SEVERITY_H_
#define CORVA_BASE_LOG_SEVERITY_H_

// Severities of the base library's log: INFO 0, WARNING 1, ERROR 2,
// FATAL 3. Any other value is named "UNKNOWN".

typedef int LogSeverity;

namespace base_logging {

constexpr LogSeverity INFO = 0;
constexpr LogSeverity WARNING = 1;
constexpr LogSeverity ERROR = 2;
constexpr LogSeverity FATAL = 3;
constexpr int NUM_SEVERITIES = 4;

#ifdef NDEBUG
constexpr LogSeverity DFATAL = ERROR;
#else
constexpr LogSeverity DFATAL = FATAL;
#endif

}  // namespace base_logging

// "INFO", "WARNING", "ERROR", "FATAL"; "UNKNOWN" for any other value.
const char* LogSeverityName(LogSeverity severity);

#endif  // CORVA_BASE_LOG_SEVERITY_H_
