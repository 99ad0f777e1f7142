#ifndef CORVA_BASE_TRACER_H_
#define CORVA_BASE_TRACER_H_

// base::Tracer: the reference-counted object that a trace context
// (base/tracecontext.h) attaches to while a traced operation runs, and
// NoopTracer, its do-nothing implementation, of which one instance serves
// the whole process (GetNoopTracer).
//
// Reference counting: every TraceContext that attaches a tracer holds one
// reference (AddRef / Unref). When the last one is dropped, by a context
// letting go or by a direct Unref alike, the release step runs: a tracer
// whose release word is non-zero is deleted; otherwise it is finished and
// recycled (Finish, then Recycle) under a temporary reference, and the step
// repeats until the count stays above zero. An
// implementation's Recycle must therefore either keep the tracer (take a
// reference) or mark it for deletion (set the release word); one that does
// neither makes the step start over without end. A release that takes the
// count below zero (a reference dropped that nobody held) ends the process
// ("Releasing a Tracer reference that was never taken").
//
// Finish and Recycle run on the thread that dropped the last reference,
// inside the call that dropped it (a TraceContext operation or destructor,
// or a direct Unref; the same rules hold for each). They may log, read the
// tracer, take references (a pool hands the tracer to a context, on any
// thread) and set the release word. They must not drop references they did
// not take, delete the tracer (set the release word instead), or call the
// base Reset (it zeroes the count, the step's own reference included);
// an implementation that resets in Recycle resets everything but the count.
// Like destructors they must not throw: an exception from either ends the
// process (std::terminate), as release steps run in destructors.
//
// NoopTracer keeps that rule by never being released: every NoopTracer
// holds a reference of its own from its constructor to its destructor, so
// the last context to let go leaves its count at one. Whoever made it
// destroys it (delete, the end of its scope, a smart pointer) once no
// context holds it.
// Deleting a tracer that still has references ends the process ("Deleting
// a Tracer with a non-zero refcount").
//
// Thread-safety: the fields other threads may read (state, mask,
// end_cycles, the release word) and the reference count are atomics; the
// rest is written by the implementation that owns the tracer. Any number
// of threads may at once attach the tracer to contexts and detach it
// (set_tracer, copies, assignments, destruction) and read its values
// (state, mask, IsRecording, through a context or directly). Two calls need
// the tracer to themselves, with no other thread using it meanwhile: Reset,
// and TraceContext::PublishToTracer, which writes the identifiers and the
// mask (both with plain stores). So a tracer that serves several threads,
// the process-wide NoopTracer above all, is attached with set_tracer and
// never published to or reset.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace base {

class TraceContext;

class Tracer {
 public:
  // All fields zero.
  Tracer();
  // Copies the identifiers and the effective mask of `context`; when that
  // mask has bit 0, `state` becomes the state of the context's tracer, or
  // 1 when it has none.
  explicit Tracer(const TraceContext& context);
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;
  virtual ~Tracer();

  // The operations of a tracer implementation. NoopTracer makes every one
  // do nothing (text results empty, numbers 0).
  virtual void Annotate(std::string_view text) = 0;
  // Bit 0 of `mask`.
  virtual bool IsRecording() const;
  virtual void AnnotateKeyValue(std::string_view key, std::string_view value) = 0;
  virtual void SetOperationName(std::string_view name) = 0;
  virtual void SetPeer(std::string_view peer) = 0;
  virtual std::string OperationName() const = 0;
  // Default: nothing.
  virtual void SetTag(uint32_t tag);
  virtual void SetStatusCode(int code) = 0;
  virtual std::string Summary() const = 0;
  // Default: nothing.
  virtual void Flush();
  // Default: 0.
  virtual int64_t DroppedEventCount() const;
  virtual int64_t EventCount() const = 0;
  virtual void Start(uint64_t start_cycles) = 0;
  virtual void AddEvent(int kind, int64_t cycles, std::string_view text) = 0;
  // Called by the release step after Finish; an implementation that keeps
  // tracers for reuse takes a reference here, one that is done with the
  // tracer sets the release word.
  virtual void Recycle() = 0;
  virtual void AnnotateInt(std::string_view key, int64_t value) = 0;
  virtual void AddChild(uint64_t rpc_id, uint64_t start_cycles, uint64_t end_cycles) = 0;
  virtual void AddTiming(std::string_view name, double seconds) = 0;
  // Default: zero every field, the reference count included. Needs the
  // tracer to itself: no context attached, no other thread using it.
  virtual void Reset();
  // Called by the release step before Recycle.
  virtual void Finish() = 0;

  // ---- Reference counting (used by TraceContext) ----
  void AddRef() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one runs the release step (Finish and
  // Recycle on the calling thread, before Unref returns; see above).
  // Dropping one that was never taken (the count falls below zero) ends
  // the process.
  void Unref() noexcept;
  int32_t ref_count() const { return ref_count_.load(std::memory_order_acquire); }

  // ---- State ----
  uint64_t state() const { return state_.load(std::memory_order_acquire); }
  // Stores `value` with bit 1 of its high word cleared.
  void StoreState(uint64_t value);
  // Exchanges the state with 1; returns the old state.
  uint64_t ExchangeStateWithOne();
  // Exchanges the state with 2 in the high word and 0 in the low word;
  // returns the old state.
  uint64_t ExchangeStateWithFinished();

  uint32_t mask() const { return mask_.load(std::memory_order_acquire); }
  void set_mask(uint32_t mask) { mask_.store(mask, std::memory_order_release); }
  // Applies (mask & ~selector) | bits by compare-exchange.
  void UpdateMask(uint32_t bits, uint32_t selector);

  // ---- Cycles ----
  uint64_t start_cycles() const { return start_cycles_; }
  void set_start_cycles(uint64_t cycles) { start_cycles_ = cycles; }
  uint64_t end_cycles() const { return end_cycles_.load(std::memory_order_acquire); }
  // Stores `cycles` only while no end is recorded: a second stop changes
  // nothing.
  void SetEndCycles(uint64_t cycles);
  // (end_cycles, or now while the operation runs, minus start_cycles) in
  // seconds. The process's first use of the cycle clock's frequency (here,
  // SecondsPerCycle or CycleClockFrequency) measures it once, for a few
  // milliseconds, under Abseil's one-time guard; a child forked meanwhile
  // may block for ever at its own first use (see base/timer.h).
  double ElapsedSeconds() const;

  uint64_t second_value() const { return second_value_; }
  void set_second_value(uint64_t value) { second_value_ = value; }

  // Non-zero: the release step deletes the tracer instead of recycling it.
  uint64_t release_word() const { return release_word_.load(std::memory_order_acquire); }
  void set_release_word(uint64_t word) { release_word_.store(word, std::memory_order_release); }

  // Copies of the identifiers of the context the tracer serves.
  uint64_t rpc_id = 0;
  uint64_t parent_rpc_id = 0;
  uint64_t global_id = 0;

 protected:
  // Reset without touching the reference count.
  void ResetAllButReferenceCount();
  // Drops one reference without running the release step.
  void DropReferenceWithoutRelease() { ref_count_.fetch_sub(1, std::memory_order_acq_rel); }
  // Takes a reference only while the count is `count`; false otherwise.
  bool AddRefIfCountIs(int32_t count) {
    return ref_count_.compare_exchange_strong(count, count + 1, std::memory_order_acq_rel);
  }

 private:
  friend class TraceContext;

  void RunReleaseStep() noexcept;

  std::atomic<uint64_t> state_{0};
  std::atomic<uint32_t> mask_{0};
  uint64_t second_value_ = 0;
  uint64_t start_cycles_ = 0;
  uint32_t reserved_words_[3] = {0, 0, 0};
  std::atomic<uint64_t> end_cycles_{0};
  std::atomic<uint64_t> release_word_{0};
  std::atomic<int32_t> ref_count_{0};
  std::atomic<uint32_t> flags_{0};
};

// A tracer that records nothing.
//
// Ownership: a NoopTracer holds a reference of its own from its
// constructor to its destructor, so the release step never frees it,
// whatever made it (a new-expression, make_unique or make_shared, the
// stack, a member, an array or vector element, placement new). Its maker
// destroys it once no context holds it; destroying it while a context
// does ends the process. A caller that drops a reference it never held
// makes the count fall to zero: the release step then takes the tracer's
// own reference back, once. Two such releases at once may take the count
// below zero instead, which ends the process as above.
class NoopTracer : public Tracer {
 public:
  // Takes the tracer's own reference.
  NoopTracer();
  explicit NoopTracer(const TraceContext& context);
  // Gives up the tracer's own reference.
  ~NoopTracer() override;

  void Annotate(std::string_view) override {}
  void AnnotateKeyValue(std::string_view, std::string_view) override {}
  void SetOperationName(std::string_view) override {}
  void SetPeer(std::string_view) override {}
  std::string OperationName() const override { return std::string(); }
  void SetStatusCode(int) override {}
  std::string Summary() const override { return std::string(); }
  int64_t EventCount() const override { return 0; }
  void Start(uint64_t) override {}
  void AddEvent(int, int64_t, std::string_view) override {}
  // Reached only when the count fell to zero: takes the tracer's own
  // reference back, unless a context attached meanwhile (the release step
  // that its last release starts takes it back then).
  void Recycle() override;
  void AnnotateInt(std::string_view, int64_t) override {}
  void AddChild(uint64_t, uint64_t, uint64_t) override {}
  void AddTiming(std::string_view, double) override {}
  // Tracer::Reset, except that the reference count is kept (the tracer's
  // own reference and those of the contexts attached to it).
  void Reset() override;
  void Finish() override {}
};

// The process-wide NoopTracer, created on first call (thread-safe); never
// destroyed, so its own reference is permanent.
Tracer* GetNoopTracer();
// The same tracer.
Tracer* NoopTracerInstance();

// ---- Cycle clock helpers ----

// Cycles per second of the cycle clock; measured on the process's first
// use (see ElapsedSeconds).
double CycleClockFrequency();
// 1 / CycleClockFrequency().
double SecondsPerCycle();
// The current cycle count.
uint64_t CycleClockNow();

// The wall time and the cycle count taken together.
struct WallAndCycles {
  double wall_seconds;  // since the Unix epoch; infinite times give +-inf
  uint64_t cycles;
};
// Reads the real-time clock directly (not absl::Now, whose resampling takes
// a spin lock that a forked child may find taken) and the cycle count;
// measures no frequency.
WallAndCycles TakeWallAndCycles();
// `time` as seconds since the Unix epoch; an infinite time gives an
// infinity of its sign.
double ToWallSeconds(absl::Time time);

// Receives rendered annotations.
class TraceAnnotationSink {
 public:
  virtual ~TraceAnnotationSink() = default;
  virtual void AddAnnotation(int kind, absl::Time time, const std::string& text) = 0;
};

// Renders a text with `writer` (which appends to the string it is given)
// and hands `kind`, `time` and the text to `sink`. Both run on the calling
// thread with nothing held; what they throw leaves through this call.
void AddTraceAnnotation(TraceAnnotationSink* sink, int kind, absl::Time time,
                        void (*writer)(std::string* out, const void* arg), const void* arg);

}  // namespace base

#endif  // CORVA_BASE_TRACER_H_
