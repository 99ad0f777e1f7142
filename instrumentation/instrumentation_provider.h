#ifndef CORVA_INSTRUMENTATION_INSTRUMENTATION_PROVIDER_H_
#define CORVA_INSTRUMENTATION_INSTRUMENTATION_PROVIDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "instrumentation/location.h"
#include "instrumentation/log_level.h"

namespace corva {

// Generated from apps/varno/corva/proto/trace_event.proto and
// field_event.proto.
class TraceEvent;
enum FieldEvent : int;

// Receives trace events and field-timing events from tracing.
//
// Called from any thread, never under a lock of the tracer, so an
// implementation may call back into the tracer. Operations called while a
// trace ends (the end event, EndFieldEvent) must not throw: they run in a
// destructor.
class TraceRecorder {
 public:
  virtual ~TraceRecorder() = default;

  // One finished trace event; the recorder copies what it keeps.
  virtual void RecordTraceEvent(const TraceEvent& event) = 0;
  // The field-timing span `id` of kind `event` starts.
  virtual void BeginFieldEvent(FieldEvent event, uint64_t id) = 0;
  // The span `id` ends; `cancelled` tells it did not complete.
  virtual void EndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) = 0;
};

// A piece of a raw log message that came from a registered sensitive
// memory region: a pointer into the message text and a length.
struct SensitiveSpan {
  const char* data;
  size_t size;
};

// An unformatted log message as LogRaw receives it. Valid only for the
// duration of the call.
struct RawLogMessage {
  const char* text;
  size_t size;
  std::vector<SensitiveSpan> spans;
};

// Everything the core reports about itself: log lines, trace events and
// field-timing events. The host implements it and installs it with
// Logger::Initialize, which keeps only a weak reference: the host keeps the
// provider alive for as long as it wants lines.
//
// Called from any thread, concurrently, with no lock of the logger held.
// Log must not throw (it runs in log-message destructors).
class InstrumentationProvider : public TraceRecorder {
 public:
  // How the logger hands messages to this provider.
  enum LogMode : int32_t {
    kFormattedLines = 0,  // prefixed, redacted lines through Log
    kRawMessages = 1,     // unformatted messages through LogRaw
  };

  InstrumentationProvider() = default;
  InstrumentationProvider(const InstrumentationProvider&) = delete;
  InstrumentationProvider& operator=(const InstrumentationProvider&) = delete;

  // One formatted, redacted, NUL-terminated log line (no newline); the
  // provider owns it from now on.
  virtual void Log(LogLevel log_level, std::unique_ptr<char[]> line) = 0;

  // One raw message, not prefixed and not redacted: whoever asks for raw
  // messages handles the sensitive spans itself. Does nothing by default.
  virtual void LogRaw(LogLevel log_level, const Location& location, const RawLogMessage& message);

  // kFormattedLines, kRawMessages, or another value: no messages at all.
  int32_t log_mode() const { return log_mode_; }

 protected:
  // Read by the logger for every message; set it before installing the
  // provider.
  int32_t log_mode_ = kFormattedLines;
};

}  // namespace corva

#endif  // CORVA_INSTRUMENTATION_INSTRUMENTATION_PROVIDER_H_
