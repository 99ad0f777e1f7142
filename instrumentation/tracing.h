#ifndef CORVA_INSTRUMENTATION_TRACING_H_
#define CORVA_INSTRUMENTATION_TRACING_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "apps/varno/corva/proto/field_event.pb.h"
#include "instrumentation/instrumentation_provider.h"
#include "instrumentation/location.h"
#include "instrumentation/steady_clock.h"

// Tracing: spans of work ("traces") reported to a TraceRecorder as BEGIN and
// END TraceEvents and, for traces that stand for a field-timing event, as
// BeginFieldEvent / EndFieldEvent calls.
//
//   Trace trace = TraceScope(tracer, CORVA_LOCATION, "RunTask", {});
//   ...            // the trace ends when the last handle goes away
//
// A null or disabled tracer yields an empty handle at the cost of a pointer
// test or one atomic load, and allocates nothing.
namespace corva {

// (key, value) arguments of a trace, reported with its next event.
using TraceArgs = std::vector<std::pair<std::string, std::string>>;

class Trace;
class TraceImpl;

// The link to one recorder, the enable switches, and the time origin of
// all traces it creates.
//
// Thread-safe: any thread may create traces and announce threads at the
// same time. The recorder is held weakly and called without any lock of
// the tracer held, so it may call back into the tracer. The tracer must
// outlive every trace it created; `clock` (not owned) must outlive the
// tracer.
class Tracer {
 public:
  explicit Tracer(std::weak_ptr<TraceRecorder> recorder,
                  SteadyClock* clock = GetRealTimeSteadyClock());
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Trace events are produced from now on, if the recorder is alive.
  void EnableTraceEvents();
  void DisableTraceEvents();
  // Field-event calls are made from now on (`enabled` and the recorder
  // alive), or no longer.
  void SetFieldEventsEnabled(bool enabled);
  bool trace_events_enabled() const { return trace_events_enabled_.load(); }
  bool field_events_enabled() const { return field_events_enabled_.load(); }

  // Opens a trace; empty while trace events are disabled.
  Trace CreateTrace(Location location, std::string name, TraceArgs args);
  // Opens a trace named after `event`'s enumerator ("" for an unnamed
  // number); empty while both kinds of events are disabled.
  Trace CreateFieldEventTrace(Location location, FieldEvent event, TraceArgs args);

  // Announces the calling thread under `name`, now.
  void RecordNewThread(const std::string& name);
  // Announces thread `thread_id` (0: the tracer's own thread) under `name`
  // as of `when`. The first announcement of another thread first announces
  // the tracer's thread as "Corva", as of the tracer's start.
  void RecordNewThread(const std::string& name, uint64_t thread_id, TimePoint when);

 private:
  friend class TraceImpl;

  // A strong reference to the recorder for one operation; null when gone.
  std::shared_ptr<TraceRecorder> LockRecorder();

  const absl::Duration cpu_start_;
  Stopwatch stopwatch_;
  const uint64_t thread_id_;
  std::atomic<bool> trace_events_enabled_{false};
  std::atomic<bool> field_events_enabled_{false};
  std::mutex mu_;  // guards the two members below
  bool main_thread_recorded_ = false;
  std::weak_ptr<TraceRecorder> recorder_;
};

// One open trace: begins when constructed, ends when destroyed. Not
// synchronized; used through one Trace handle at a time, and ends on the
// thread that drops the last reference.
class TraceImpl {
 public:
  // Use Tracer::CreateTrace / CreateFieldEventTrace. Runs the begin: an
  // exception thrown by the recorder propagates (no trace is created).
  TraceImpl(Location location, std::string name, TraceArgs args, Tracer* tracer,
            FieldEvent field_event);
  TraceImpl(const TraceImpl&) = delete;
  TraceImpl& operator=(const TraceImpl&) = delete;
  // Runs the end. Lets no exception out.
  ~TraceImpl();

  // Arguments added after the begin are reported with the end.
  void AddArgs(TraceArgs args);
  void SetCancelled(bool cancelled) { cancelled_ = cancelled; }
  uint64_t id() const { return id_; }

 private:
  void Begin();
  void End();
  // Moves the pending arguments into `event`.
  void MoveArgsInto(TraceEvent* event);

  const Location location_;
  const int log_level_;
  const std::string name_;
  TraceArgs args_;
  const uint64_t id_;
  Tracer* const tracer_;
  const FieldEvent field_event_;
  const absl::Duration cpu_start_;
  Stopwatch stopwatch_;
  bool cancelled_ = false;
  bool begin_recorded_ = false;
};

// A handle to an open trace, or empty. Move-only: the trace ends when the
// handle is destroyed or reset. Every operation on an empty handle does
// nothing.
class Trace {
 public:
  Trace() = default;
  explicit Trace(std::shared_ptr<TraceImpl> impl) : impl_(std::move(impl)) {}
  Trace(Trace&&) = default;
  Trace& operator=(Trace&&) = default;

  explicit operator bool() const { return impl_ != nullptr; }
  // Ends the trace now.
  void Reset() { impl_.reset(); }
  void SetCancelled(bool cancelled) {
    if (impl_) impl_->SetCancelled(cancelled);
  }
  void AddArgs(TraceArgs args) {
    if (impl_) impl_->AddArgs(std::move(args));
  }
  // The trace's id; 0 for an empty handle.
  uint64_t id() const { return impl_ ? impl_->id() : 0; }

 private:
  std::shared_ptr<TraceImpl> impl_;
};

// Opens a trace on `tracer`; an empty handle when `tracer` is null.
Trace TraceScope(Tracer* tracer, Location location, std::string name, TraceArgs args);

}  // namespace corva

#endif  // CORVA_INSTRUMENTATION_TRACING_H_
