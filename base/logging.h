#ifndef CORVA_BASE_LOGGING_H_
#define CORVA_BASE_LOGGING_H_

// The base library's process-wide log: LOG(severity) lines with a fixed
// prefix on standard error, CHECKs that stay in release builds, and VLOG
// sites steered by the verbose-log flags.
//
//   LOG(INFO) << "text " << 42;        INFO, WARNING, ERROR, FATAL, DFATAL,
//                                      QFATAL (exit status 1, no trace)
//   LOG_IF(ERROR, cond) << ...;
//   VLOG(1) << ...;  VLOG_IS_ON(1)
//   CHECK(cond) << ...;  CHECK_EQ/NE/LT/LE/GT/GE(a, b) << ...;
//   CHECK_STREQ/STRNE/STRCASEEQ/STRCASENE(a, b);  CHECK_NOTNULL(p)
//   PLOG(severity), PCHECK(cond): the text of errno is appended.
//   DCHECK* are CHECK* in debug builds and compile to nothing under NDEBUG.
//
// Thread-safe: any thread may log; each line is written with one call.
// A failed CHECK or a FATAL line writes the line and a stack trace and
// ends the process; it never returns.

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "absl/base/optimization.h"
#include "absl/time/time.h"
#include "base/log_severity.h"
#include "base/vlog_is_on.h"

class LogSink;
struct LogMessageData;

// One log line under construction; lives for one statement. Its
// destructor writes the line (Flush) unless the severity is below the flag
// `minloglevel`. errno is left unchanged.
class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream();

  LogMessage& AtLocation(std::string_view file, int line);
  LogMessage& NoPrefix();
  LogMessage& WithTimestamp(absl::Time timestamp);
  LogMessage& WithVerbosity(int verbose_level);
  LogMessage& WithPerror();
  LogMessage& ToSinkAlso(LogSink* sink);
  LogMessage& ToSinkOnly(LogSink* sink);
  LogMessage& ToSink(LogSink* sink, bool also);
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
  LogMessage& operator<<(const std::string& v);
  LogMessage& operator<<(std::string_view v);

  // Writes the line now (the destructor does it otherwise); only once.
  void Flush();

 protected:
  LogMessageData* data() { return data_; }

 private:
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

// The texts of failed comparison CHECKs: "<text> (<v1> vs. <v2>)". Each
// returns a new heap string that the fatal path never frees.
std::string* MakeCheckOpString(long long v1, long long v2, const char* exprtext);
std::string* MakeCheckOpString(unsigned long long v1, unsigned long long v2,
                               const char* exprtext);
std::string* MakeCheckOpString(float v1, float v2, const char* exprtext);
std::string* MakeCheckOpString(double v1, double v2, const char* exprtext);
std::string* MakeCheckOpString(bool v1, bool v2, const char* exprtext);
std::string* MakeCheckOpString(char v1, char v2, const char* exprtext);
std::string* MakeCheckOpString(unsigned char v1, unsigned char v2, const char* exprtext);
std::string* MakeCheckOpString(const std::string& v1, const std::string& v2,
                               const char* exprtext);
std::string* MakeCheckOpString(std::string_view v1, std::string_view v2, const char* exprtext);
std::string* MakeCheckOpString(const char* v1, const char* v2, const char* exprtext);
std::string* MakeCheckOpString(const void* v1, const void* v2, const char* exprtext);

namespace base_logging {
namespace internal {

// Picks the MakeCheckOpString instance of an operand type: every signed
// integer widens to long long, every unsigned one to unsigned long long.
template <typename T, typename = void>
struct CheckOpValue {
  using type = const T&;
};
template <typename T>
inline constexpr bool kIsSignedInt =
    std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, signed char>;
template <typename T>
inline constexpr bool kIsUnsignedInt = std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                       !std::is_same_v<T, bool> &&
                                       !std::is_same_v<T, unsigned char>;

template <typename T>
auto ForCheckOp(const T& v) {
  if constexpr (kIsSignedInt<T> || std::is_same_v<T, signed char>) {
    return static_cast<long long>(v);
  } else if constexpr (kIsUnsignedInt<T>) {
    return static_cast<unsigned long long>(v);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<long long>(v);
  } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return static_cast<const void*>(v);
  } else {
    return v;
  }
}

template <typename T1, typename T2>
std::string* MakeCheckOpStringFor(const T1& v1, const T2& v2, const char* exprtext) {
  using V1 = decltype(ForCheckOp(v1));
  using V2 = decltype(ForCheckOp(v2));
  if constexpr (std::is_same_v<V1, V2>) {
    return ::MakeCheckOpString(ForCheckOp(v1), ForCheckOp(v2), exprtext);
  } else if constexpr (std::is_arithmetic_v<V1> && std::is_arithmetic_v<V2>) {
    // Mixed signedness or int against floating point: print both as the
    // wider common type.
    using C = std::common_type_t<V1, V2>;
    return ::MakeCheckOpString(static_cast<C>(v1), static_cast<C>(v2), exprtext);
  } else {
    return ::MakeCheckOpString(std::string_view(v1), std::string_view(v2), exprtext);
  }
}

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

}  // namespace internal
}  // namespace base_logging

// String comparisons for CHECK_STREQ and friends: null when the check
// holds, else the failure text (a null operand prints as nothing).
std::string* Check_STREQImpl(const char* s1, const char* s2, const char* exprtext);
std::string* Check_STRNEImpl(const char* s1, const char* s2, const char* exprtext);
std::string* Check_STRCASEEQImpl(const char* s1, const char* s2, const char* exprtext);
std::string* Check_STRCASENEImpl(const char* s1, const char* s2, const char* exprtext);

// Ends the process with "Check failed: '<exprtext>' Must be non-null".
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

#define BASE_LOG_INFO LogMessage(__FILE__, __LINE__, ::base_logging::INFO)
#define BASE_LOG_WARNING LogMessage(__FILE__, __LINE__, ::base_logging::WARNING)
#define BASE_LOG_ERROR LogMessage(__FILE__, __LINE__, ::base_logging::ERROR)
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

#define VLOG(verboselevel)                                                     \
  !(VLOG_IS_ON(verboselevel))                                                  \
      ? (void)0                                                                \
      : LogMessageVoidify() &                                                  \
            LogMessage(__FILE__, __LINE__, ::base_logging::INFO)               \
                .WithVerbosity(verboselevel)                                   \
                .stream()

#define CHECK(condition)                     \
  while (ABSL_PREDICT_FALSE(!(condition))) \
  LogMessageFatal(__FILE__, __LINE__, #condition).stream()

#define PCHECK(condition)                    \
  while (ABSL_PREDICT_FALSE(!(condition))) \
  LogMessageFatal(__FILE__, __LINE__, #condition).WithPerror().stream()

#define QCHECK(condition)                    \
  while (ABSL_PREDICT_FALSE(!(condition))) \
  LogMessageQuietlyFatal(__FILE__, __LINE__, #condition).stream()

#define BASE_CHECK_OP(name, op, val1, val2)                                                  \
  while (std::string* base_check_op_result =                                                 \
             ::base_logging::internal::Check_##name##Impl((val1), (val2),                   \
                                                           #val1 " " #op " " #val2))       \
  LogMessageFatal(__FILE__, __LINE__, *base_check_op_result).stream()

#define CHECK_EQ(val1, val2) BASE_CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) BASE_CHECK_OP(NE, !=, val1, val2)
#define CHECK_LE(val1, val2) BASE_CHECK_OP(LE, <=, val1, val2)
#define CHECK_LT(val1, val2) BASE_CHECK_OP(LT, <, val1, val2)
#define CHECK_GE(val1, val2) BASE_CHECK_OP(GE, >=, val1, val2)
#define CHECK_GT(val1, val2) BASE_CHECK_OP(GT, >, val1, val2)

#define BASE_CHECK_STROP(func, op, s1, s2)                                       \
  while (std::string* base_check_strop_result =                                  \
             ::Check_##func##Impl((s1), (s2), #s1 " " #op " " #s2))              \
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
