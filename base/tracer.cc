#include "base/tracer.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

#include "absl/base/call_once.h"
#include "absl/base/internal/cycleclock.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/optimization.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/registry.h"
#include "absl/time/time.h"
#include "base/logging_internal.h"
#include "base/tracecontext.h"

namespace base {

Tracer::Tracer() = default;

Tracer::Tracer(const TraceContext& context)
    : rpc_id(context.rpc_id()),
      parent_rpc_id(context.parent_rpc_id()),
      global_id(context.global_id()) {
  const uint32_t mask = context.mask();
  mask_.store(mask, std::memory_order_relaxed);
  if ((mask & kTraceMaskRecording) != 0) {
    const Tracer* const source = context.tracer();
    state_.store(source != nullptr ? source->state() : 1, std::memory_order_relaxed);
  }
}

Tracer::~Tracer() {
  ABSL_RAW_CHECK(0 == ref_count_.load(std::memory_order_relaxed),
                 "Deleting a Tracer with a non-zero refcount");
}

bool Tracer::IsRecording() const { return (mask() & kTraceMaskRecording) != 0; }
void Tracer::SetTag(uint32_t) {}
void Tracer::Flush() {}
int64_t Tracer::DroppedEventCount() const { return 0; }

void Tracer::Reset() {
  ResetAllButReferenceCount();
  ref_count_.store(0, std::memory_order_relaxed);
}

void Tracer::ResetAllButReferenceCount() {
  rpc_id = parent_rpc_id = global_id = 0;
  state_.store(0, std::memory_order_relaxed);
  mask_.store(0, std::memory_order_relaxed);
  second_value_ = 0;
  start_cycles_ = 0;
  reserved_words_[0] = reserved_words_[1] = reserved_words_[2] = 0;
  end_cycles_.store(0, std::memory_order_relaxed);
  release_word_.store(0, std::memory_order_relaxed);
  flags_.store(0, std::memory_order_relaxed);
}

namespace {

// A release that takes the count below zero drops a reference nobody
// held: the caller's fault, like deleting a tracer that is still held.
// Going on would let the release step start over without end.
void CheckReleasedCount(int32_t count) {
  ABSL_RAW_CHECK(count >= 0, "Releasing a Tracer reference that was never taken");
}

}  // namespace

void Tracer::Unref() noexcept {
  const int32_t count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    RunReleaseStep();
  } else if (ABSL_PREDICT_FALSE(count < 0)) {
    CheckReleasedCount(count);
  }
}

void Tracer::RunReleaseStep() noexcept {
  for (;;) {
    if (release_word_.load(std::memory_order_acquire) != 0) {
      delete this;
      return;
    }
    // Finish and recycle under a reference of our own; an implementation
    // that keeps the tracer takes a reference in Recycle.
    AddRef();
    Finish();
    Recycle();
    const int32_t count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count > 0) return;
    CheckReleasedCount(count);
  }
}

void Tracer::StoreState(uint64_t value) {
  state_.store(value & ~(uint64_t{2} << 32), std::memory_order_release);
}

uint64_t Tracer::ExchangeStateWithOne() { return state_.exchange(1, std::memory_order_acq_rel); }

uint64_t Tracer::ExchangeStateWithFinished() {
  return state_.exchange(uint64_t{2} << 32, std::memory_order_acq_rel);
}

void Tracer::UpdateMask(uint32_t bits, uint32_t selector) {
  uint32_t old_mask = mask_.load(std::memory_order_relaxed);
  while (!mask_.compare_exchange_weak(old_mask, (old_mask & ~selector) | bits,
                                      std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

void Tracer::SetEndCycles(uint64_t cycles) {
  uint64_t expected = 0;
  end_cycles_.compare_exchange_strong(expected, cycles, std::memory_order_acq_rel);
}

double Tracer::ElapsedSeconds() const {
  uint64_t end = end_cycles();
  if (end == 0) end = CycleClockNow();
  return static_cast<double>(static_cast<int64_t>(end - start_cycles_)) * SecondsPerCycle();
}

namespace {

absl::once_flag noop_once;
std::atomic<Tracer*> noop_tracer{nullptr};

}  // namespace

Tracer* GetNoopTracer() {
  absl::call_once(noop_once, [] {
    noop_tracer.store(new NoopTracer, std::memory_order_release);
  });
  return noop_tracer.load(std::memory_order_acquire);
}

Tracer* NoopTracerInstance() { return GetNoopTracer(); }

NoopTracer::NoopTracer() { AddRef(); }

NoopTracer::NoopTracer(const TraceContext& context) : Tracer(context) { AddRef(); }

// A context still attached leaves a count that ends the process in
// ~Tracer.
NoopTracer::~NoopTracer() { DropReferenceWithoutRelease(); }

void NoopTracer::Recycle() {
  // The release step holds one reference while it runs. When that is the
  // only one, the tracer's own reference is missing: take it back. When a
  // context attached meanwhile, leave it: its last release runs the step
  // again, so the reference is taken back exactly once either way.
  AddRefIfCountIs(1);
}

void NoopTracer::Reset() { ResetAllButReferenceCount(); }

double CycleClockFrequency() { return absl::base_internal::CycleClock::Frequency(); }

double SecondsPerCycle() { return 1.0 / CycleClockFrequency(); }

uint64_t CycleClockNow() {
  return static_cast<uint64_t>(absl::base_internal::CycleClock::Now());
}

double ToWallSeconds(absl::Time time) {
  if (time == absl::InfiniteFuture()) return std::numeric_limits<double>::infinity();
  if (time == absl::InfinitePast()) return -std::numeric_limits<double>::infinity();
  return absl::ToDoubleSeconds(time - absl::UnixEpoch());
}

WallAndCycles TakeWallAndCycles() {
  WallAndCycles snapshot;
  snapshot.wall_seconds = ToWallSeconds(base_logging::internal::WallTimeNow());
  snapshot.cycles = CycleClockNow();
  return snapshot;
}

void AddTraceAnnotation(TraceAnnotationSink* sink, int kind, absl::Time time,
                        void (*writer)(std::string* out, const void* arg), const void* arg) {
  std::string text;
  writer(&text, arg);
  sink->AddAnnotation(kind, time, text);
}

namespace {

// The retired flag "tracer_debug_refcounts": accepted on command lines and
// ignored. Registered unless the name is taken in the process already
// (Abseil would end the process over a second registration).

bool RetireTracerDebugRefcounts() {
  static const char kName[] = "tracer_debug_refcounts";
  bool taken = false;
  absl::flags_internal::ForEachFlag([&taken](absl::CommandLineFlag& flag) {
    if (flag.Name() == kName) taken = true;
  });
  if (taken) {
    std::fprintf(stderr,
                 "ERROR: retired flag '%s' of base/tracer is not registered: the name is taken "
                 "in this process\n",
                 kName);
    return false;
  }
  static absl::flags_internal::RetiredFlag<bool> retired;
  retired.Retire(kName);
  return true;
}

const bool tracer_debug_refcounts_retired = RetireTracerDebugRefcounts();

}  // namespace

}  // namespace base
