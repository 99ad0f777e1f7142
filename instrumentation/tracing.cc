/*
 * Reports the begin and end of traces to a TraceRecorder and to the log. A Tracer returns an empty
 * Trace while the relevant events are off; otherwise it builds a TraceImpl, whose constructor
 * reports the begin and whose destructor reports the end. The recorder is held weakly and locked
 * for each report, so once it is gone a report becomes an error line. Each TraceImpl keeps a raw
 * Tracer pointer, so the tracer must outlive its traces.
 */
#include "instrumentation/tracing.h"

#include "absl/strings/str_format.h"
#include "apps/varno/corva/proto/trace_event.pb.h"
#include "instrumentation/logger.h"
#include "instrumentation/thread_identity.h"

namespace corva {
namespace {

// Shared by every tracer: ids are unique in the process and start at 1.
std::atomic<uint64_t> next_trace_id{1};

// Relaxed order is enough because the counter only has to give distinct values; it publishes no
// other data. Thread-name events draw from it too, so trace ids can have gaps.
uint64_t NextTraceId() { return next_trace_id.fetch_add(1, std::memory_order_relaxed); }

// CPU time is not measured: every reading is zero, and so is every CPU
// figure of the events and log lines.
absl::Duration CpuNow() { return absl::ZeroDuration(); }

// Fractions are cut toward zero: 2,999 ns gives 2. A negative value wraps, so -1 microsecond is
// stored as 2^64 - 1 and reads back as -1 when cast to int64_t.
uint64_t ToMicros(absl::Duration d) {
  // Signed microseconds stored in the unsigned event fields.
  return static_cast<uint64_t>(absl::ToInt64Microseconds(d));
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// A number the enum does not define has no descriptor and gives an empty name.
std::string FieldEventName(FieldEvent event) {
  const google::protobuf::EnumValueDescriptor* value =
      FieldEvent_descriptor()->FindValueByNumber(event);
  return value != nullptr ? value->name() : std::string();
}

}  // namespace

Tracer::Tracer(std::weak_ptr<TraceRecorder> recorder, SteadyClock* clock)
    : cpu_start_(CpuNow()),
      stopwatch_(clock),
      thread_id_(CurrentThreadId()),
      recorder_(std::move(recorder)) {}

// The returned reference keeps the recorder alive while the caller uses it, and mu_ is released
// first, so recorder calls run without the lock.
std::shared_ptr<TraceRecorder> Tracer::LockRecorder() {
  std::lock_guard<std::mutex> lock(mu_);
  return recorder_.lock();
}

void Tracer::EnableTraceEvents() {
  std::lock_guard<std::mutex> lock(mu_);
  // With the recorder already gone the flag stays false, so CreateTrace keeps returning empty
  // traces.
  trace_events_enabled_.store(recorder_.lock() != nullptr);
}

void Tracer::DisableTraceEvents() { trace_events_enabled_.store(false); }

void Tracer::SetFieldEventsEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mu_);
  field_events_enabled_.store(enabled && recorder_.lock() != nullptr);
}

Trace Tracer::CreateTrace(Location location, std::string name, TraceArgs args) {
  if (!trace_events_enabled_.load()) return Trace();
  return Trace(std::make_shared<TraceImpl>(location, std::move(name), std::move(args), this,
                                           UNKNOWN_FIELD_EVENT));
}

Trace Tracer::CreateFieldEventTrace(Location location, FieldEvent event, TraceArgs args) {
  // Either switch is enough. With only trace events on, the field event is recorded as an ordinary
  // trace under its enum name; Begin and End test the switches separately.
  if (!field_events_enabled_.load() && !trace_events_enabled_.load()) return Trace();
  return Trace(
      std::make_shared<TraceImpl>(location, FieldEventName(event), std::move(args), this, event));
}

void Tracer::RecordNewThread(const std::string& name) {
  RecordNewThread(name, CurrentThreadId(), stopwatch_.clock()->Now());
}

void Tracer::RecordNewThread(const std::string& name, uint64_t thread_id, TimePoint when) {
  std::shared_ptr<TraceRecorder> recorder = LockRecorder();
  if (recorder == nullptr) {
    CORVA_LOG(kError) << "Recording new thread beyond trace recorder's lifetime.";
    return;
  }
  bool main_thread_recorded;
  {
    // Test and set share one critical section, so of several threads arriving together just one
    // finds the flag false. The lock must end before the recursive call below, which takes the
    // same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mu_);
    main_thread_recorded = main_thread_recorded_;
    main_thread_recorded_ = true;
  }
  // Id 0 stands for the thread that constructed the tracer. If the first call is for thread 42, it
  // first calls itself with 0 to record "Corva" under thread_id_, then records 42. The inner call
  // takes this branch, so the recursion is one level deep.
  if (thread_id == 0) {
    thread_id = thread_id_;
  } else if (!main_thread_recorded) {
    RecordNewThread("Corva", 0, stopwatch_.start_time());
  }
  TraceEvent event;
  event.set_type(TraceEvent::THREAD_NAME);
  event.set_id(NextTraceId());
  event.set_name(name);
  event.set_thread_id(thread_id);
  event.set_wall_timestamp_usec(ToMicros(when - TimePoint()));
  recorder->RecordTraceEvent(event);
}

// The stopwatch runs on the tracer's clock, which lets Begin and End subtract the tracer's start
// time from the trace's.
TraceImpl::TraceImpl(Location location, std::string name, TraceArgs args, Tracer* tracer,
                     FieldEvent field_event)
    : location_(location),
      log_level_(Logger::GetModuleLogLevel(location.file_name_)->load()),
      name_(std::move(name)),
      args_(std::move(args)),
      id_(NextTraceId()),
      tracer_(tracer),
      field_event_(field_event),
      cpu_start_(CpuNow()),
      stopwatch_(tracer->stopwatch_.clock()) {
  Begin();
}

TraceImpl::~TraceImpl() {
  try {
    End();
  } catch (...) {
    // A recorder must not throw while a trace ends; if one does anyway the
    // end is abandoned rather than taking the process down.
  }
}

void TraceImpl::AddArgs(TraceArgs args) {
  if (args_.empty()) {
    args_ = std::move(args);
    return;
  }
  args_.reserve(args_.size() + args.size());
  for (auto& arg : args) args_.push_back(std::move(arg));
}

void TraceImpl::MoveArgsInto(TraceEvent* event) {
  for (auto& [key, value] : args_) {
    TraceEventArgument* arg = event->add_arg();
    arg->set_key(std::move(key));
    arg->set_value(std::move(value));
  }
  // The moved-from strings would otherwise stay in the list. Emptying it means the END event
  // carries only arguments added after BEGIN was recorded.
  TraceArgs().swap(args_);
}

void TraceImpl::Begin() {
  std::shared_ptr<TraceRecorder> recorder = tracer_->LockRecorder();
  if (recorder == nullptr) {
    CORVA_LOG(kError) << "Beginning trace events beyond trace recorder's lifetime.";
    return;
  }
  if (log_level_ <= kFine) {
    if (Logger::GetModuleLogLevel(location_.file_name_)->load() <= kFine) {
      LogStream(kFine, location_) << "> " << name_ << "[" << id_ << "]";
    }
    // Must run before MoveArgsInto below, which empties args_. The level is read again for each
    // line, so raising it midway stops the output.
    for (const auto& [key, value] : args_) {
      if (Logger::GetModuleLogLevel(location_.file_name_)->load() <= kFine) {
        LogStream(kFine, location_) << ": " << key << " = " << value;
      }
    }
  }
  if (tracer_->field_events_enabled_.load() && field_event_ != UNKNOWN_FIELD_EVENT) {
    recorder->BeginFieldEvent(field_event_, id_);
  }
  if (tracer_->trace_events_enabled_.load()) {
    TraceEvent event;
    event.set_type(TraceEvent::BEGIN);
    event.set_id(id_);
    event.set_name(name_);
    event.set_thread_id(CurrentThreadId());
    event.set_wall_timestamp_usec(
        ToMicros(stopwatch_.start_time() - tracer_->stopwatch_.start_time()));
    event.set_cpu_timestamp_usec(ToMicros(cpu_start_ - tracer_->cpu_start_));
    TraceLocation* location = event.mutable_location();
    location->set_file(OrEmpty(location_.file_name_));
    location->set_identifier(OrEmpty(location_.function_name_));
    location->set_line(location_.line_number_);
    MoveArgsInto(&event);
    // Makes End send the matching END event even if trace events are disabled in the meantime. A
    // trace begun while they were off never sends an unpaired END.
    begin_recorded_ = true;
    recorder->RecordTraceEvent(event);
  }
}

void TraceImpl::End() {
  std::shared_ptr<TraceRecorder> recorder = tracer_->LockRecorder();
  if (recorder == nullptr) {
    CORVA_LOG(kError) << "Ending trace events beyond trace recorder's lifetime.";
    return;
  }
  // Read once, so the log line and the END event show the same duration.
  const absl::Duration wall = stopwatch_.Elapsed();
  const absl::Duration cpu = CpuNow() - cpu_start_;
  // log_level_ dates from construction: a trace created while fine logging was off logs no end
  // line, even if the level is lowered later.
  if (log_level_ <= kFine && Logger::GetModuleLogLevel("")->load() <= kFine) {
    LogStream(kFine, Location{"trace_end", "", 0})
        << "< " << name_ << "[" << id_ << "] "
        << absl::StrFormat("%.01f(wall) %.01f(cpu)", absl::ToDoubleMilliseconds(wall),
                           absl::ToDoubleMilliseconds(cpu));
  }
  if (tracer_->field_events_enabled_.load() && field_event_ != UNKNOWN_FIELD_EVENT) {
    recorder->EndFieldEvent(field_event_, cancelled_, id_);
  }
  if (begin_recorded_) {
    const absl::Duration start = stopwatch_.start_time() - tracer_->stopwatch_.start_time();
    TraceEvent event;
    event.set_type(TraceEvent::END);
    event.set_id(id_);
    // Read afresh, since the trace may end on another thread than the one that began it.
    event.set_thread_id(CurrentThreadId());
    // A trace that starts 2 ms after the tracer and lasts 5 ms ends at 7000 microseconds.
    event.set_wall_timestamp_usec(ToMicros(start + wall));
    event.set_cpu_timestamp_usec(ToMicros(cpu_start_ - tracer_->cpu_start_ + cpu));
    MoveArgsInto(&event);
    recorder->RecordTraceEvent(event);
  }
}

Trace TraceScope(Tracer* tracer, Location location, std::string name, TraceArgs args) {
  // Lets callers without a tracer use the same code path; they get an empty Trace.
  if (tracer == nullptr) return Trace();
  return tracer->CreateTrace(location, std::move(name), std::move(args));
}

}  // namespace corva
