/*
 * Implements the values that carry trace identifiers, a mask, shared data and a deadline, and the
 * per-thread slot holding the current one. Copies add references, while swaps and moves only hand
 * them over. Operations that let go of a tracer take it out of its field, store the new state and
 * drop the reference last. The thread's context is created on first use and registered for
 * destruction at thread end. The scoped helpers put their value in and the old one back, so they
 * must nest and stay on one thread.
 */
#include "base/tracecontext.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "absl/base/call_once.h"
#include "base/per_thread.h"

namespace base {

// ---- TraceContext ----

TraceContext::TraceContext(uint64_t rpc_id, uint64_t parent_rpc_id, uint64_t global_id,
                           uint32_t mask)
    : rpc_id_(rpc_id), parent_rpc_id_(parent_rpc_id), global_id_(global_id), mask_(mask) {}

TraceContext::TraceContext(const TraceContext& other)
    : rpc_id_(other.rpc_id_),
      parent_rpc_id_(other.parent_rpc_id_),
      global_id_(other.global_id_),
      user_value_(other.user_value_),
      mask_(other.mask_),
      tracer_(other.tracer_),
      attachment_(other.attachment()) {
  if (tracer_ != nullptr) tracer_->AddRef();
}

TraceContext& TraceContext::operator=(const TraceContext& other) {
  // Taking the tracer out below would copy its mask into the local one.
  if (&other == this) return *this;
  // The new reference first: `other` may share this context's tracer. The
  // old one is dropped last, once this context holds the new state: its
  // release step may run the caller's code.
  Tracer* const tracer = other.tracer_;
  if (tracer != nullptr) tracer->AddRef();
  Tracer* const old = TakeTracer();
  rpc_id_ = other.rpc_id_;
  parent_rpc_id_ = other.parent_rpc_id_;
  global_id_ = other.global_id_;
  user_value_ = other.user_value_;
  mask_ = other.mask_;
  tracer_ = tracer;
  set_attachment(other.attachment());
  if (old != nullptr) old->Unref();
  return *this;
}

TraceContext::~TraceContext() { DetachTracer(); }

Tracer* TraceContext::TakeTracer() {
  Tracer* const tracer = tracer_;
  if (tracer != nullptr) {
    // From here the local mask is the effective one, so mask() returns the same value before and
    // after the detach: local 0x10 under a tracer mask of 0x801 becomes 0x801.
    mask_ = tracer->mask();
    tracer_ = nullptr;
  }
  return tracer;
}

void TraceContext::DetachTracer() {
  if (Tracer* const tracer = TakeTracer()) tracer->Unref();
}

// Unlike Reset, this runs no release code, leaves the attachment word as it is and does not save
// the tracer's mask. A reference still held here would be lost, so the caller must already have
// moved it elsewhere.
void TraceContext::Clear() {
  rpc_id_ = parent_rpc_id_ = global_id_ = 0;
  user_value_ = 0;
  mask_ = 0;
  tracer_ = nullptr;
}

void TraceContext::Reset() {
  Tracer* const old = TakeTracer();
  rpc_id_ = parent_rpc_id_ = global_id_ = 0;
  user_value_ = 0;
  // TakeTracer wrote the old tracer's mask into mask_, so the zeroing has to come after it.
  mask_ = 0;
  ExchangeAttachment(0);
  if (old != nullptr) old->Unref();
}

void TraceContext::Swap(TraceContext* other) {
  if (other == this) return;
  std::swap(rpc_id_, other->rpc_id_);
  std::swap(parent_rpc_id_, other->parent_rpc_id_);
  std::swap(global_id_, other->global_id_);
  std::swap(user_value_, other->user_value_);
  std::swap(mask_, other->mask_);
  std::swap(tracer_, other->tracer_);
  // The two exchanges are each atomic but not as a pair: between them both contexts hold the word
  // that came from `other`, which a reader on another thread can see.
  const uint64_t mine = ExchangeAttachment(other->attachment());
  other->ExchangeAttachment(mine);
}

void TraceContext::CopyFromCurrent() { *this = CurrentThreadContext()->trace(); }

void TraceContext::DetachAndSet(uint64_t* field, uint64_t value) {
  Tracer* const old = TakeTracer();
  *field = value;
  if (old != nullptr) old->Unref();
}

void TraceContext::set_rpc_id(uint64_t id) { DetachAndSet(&rpc_id_, id); }
void TraceContext::set_parent_rpc_id(uint64_t id) { DetachAndSet(&parent_rpc_id_, id); }
void TraceContext::set_global_id(uint64_t id) { DetachAndSet(&global_id_, id); }

uint32_t TraceContext::mask() const { return tracer_ != nullptr ? tracer_->mask() : mask_; }

uint32_t TraceContext::tracer_mask() const { return tracer_ != nullptr ? tracer_->mask() : 0; }

void TraceContext::UpdateMask(uint32_t bits, uint32_t selector) {
  // `bits` is not cut to `selector`, so a bit outside it is set as well: 0x00 with bits 0x10 and
  // selector 0x01 gives 0x10.
  mask_ = (mask_ & ~selector) | bits;
  if (tracer_ != nullptr) tracer_->UpdateMask(bits, selector);
}

void TraceContext::SetTracingLevel(int level) {
  if (level <= 0) {
    mask_ &= ~(kTraceMaskTracing | kTraceMaskRecording);
  } else if (level == 2) {
    mask_ |= kTraceMaskTracing | kTraceMaskRecording;
  } else {
    mask_ = (mask_ | kTraceMaskTracing) & ~kTraceMaskRecording;
  }
}

void TraceContext::set_tracer(Tracer* tracer) {
  // Taken before the old reference is dropped, so attaching the tracer that is already attached
  // moves its count up and back down and never to zero.
  if (tracer != nullptr) tracer->AddRef();
  Tracer* const old = TakeTracer();
  tracer_ = tracer;
  if (old != nullptr) old->Unref();
}

// `tracer` must not be null here, unlike in set_tracer. mask() is read before the attach, so when
// another tracer is still attached its mask carries over, and the effective mask is the same
// before and after the call.
void TraceContext::PublishToTracer(Tracer* tracer) {
  tracer->rpc_id = rpc_id_;
  tracer->parent_rpc_id = parent_rpc_id_;
  tracer->global_id = global_id_;
  tracer->set_mask(mask());
  set_tracer(tracer);
}

std::optional<uint64_t> TraceContext::TracerState() const {
  // With a tracer attached mask() is the tracer's mask, so a recording bit that is set only
  // locally does not open the read.
  if (tracer_ == nullptr || (mask() & kTraceMaskRecording) == 0) return std::nullopt;
  const uint64_t state = tracer_->state();
  if (state <= 1) return std::nullopt;
  return state;
}

std::optional<uint64_t> TraceContext::TracerSecondValue() const {
  if (tracer_ == nullptr || (mask() & kTraceMaskRecording) == 0) return std::nullopt;
  return tracer_->second_value();
}

int TraceContext::DebugString(char* buffer, size_t size) const {
  return std::snprintf(buffer, size,
                       "[rpc_id: 0x%016" PRIx64 ", parent_rpc_id: 0x%016" PRIx64
                       ", global_id: 0x%016" PRIx64 ", mask: 0x%08" PRIx32 "]",
                       rpc_id_, parent_rpc_id_, global_id_, mask());
}

std::string TraceContext::DebugString() const {
  // The text is 112 characters long, as its fields have fixed widths, so with its terminator it
  // fits in 128 bytes and the returned length is the number of characters written.
  char buffer[128];
  const int length = DebugString(buffer, sizeof(buffer));
  return std::string(buffer, length < 0 ? 0 : static_cast<size_t>(length));
}

// ---- SharedDataHolder ----

void SharedDataHolder::Unref() {
  // fetch_sub returns the count before the decrement, so 1 marks the last reference. The
  // acquire-release order makes what other threads wrote before their own Unref visible to the
  // thread that deletes.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// ---- ThreadContext ----

ThreadContext::ThreadContext(const TraceContext& trace, SharedDataHolder* holder,
                             absl::Time deadline)
    : trace_(trace), shared_data_(holder), deadline_(deadline) {}

ThreadContext::ThreadContext(const ThreadContext& other)
    : trace_(other.trace_), shared_data_(other.shared_data_), deadline_(other.deadline_) {
  if (shared_data_ != nullptr) shared_data_->AddRef();
}

ThreadContext& ThreadContext::operator=(const ThreadContext& other) {
  // Copy and swap: the old shared object and tracer are let go of (which
  // may run the caller's code) once this context holds the new state.
  ThreadContext copy(other);
  Swap(&copy);
  return *this;
}

// No count changes. trace_ starts empty and is swapped, which leaves `other` with an empty trace
// and no holder, but still with its deadline.
ThreadContext::ThreadContext(ThreadContext&& other) noexcept
    : shared_data_(std::exchange(other.shared_data_, nullptr)), deadline_(other.deadline_) {
  trace_.Swap(&other.trace_);
}

ThreadContext& ThreadContext::operator=(ThreadContext&& other) noexcept {
  if (this != &other) {
    ThreadContext moved(std::move(other));
    Swap(&moved);
  }
  return *this;
}

ThreadContext::~ThreadContext() {
  if (shared_data_ != nullptr) shared_data_->Unref();
}

ThreadContext ThreadContext::CopyOfCurrent() { return *CurrentThreadContext(); }

void ThreadContext::Swap(ThreadContext* other) {
  trace_.Swap(&other->trace_);
  std::swap(shared_data_, other->shared_data_);
  std::swap(deadline_, other->deadline_);
}

SharedData* ThreadContext::shared_data() const {
  return shared_data_ != nullptr ? shared_data_->object() : nullptr;
}

void ThreadContext::SwapSharedDataHolder(SharedDataHolder** holder) {
  std::swap(shared_data_, *holder);
}

void ThreadContext::SwapDeadline(absl::Time* deadline) { std::swap(deadline_, *deadline); }

// ---- The current context ----

namespace tracecontext_internal {

__thread ThreadContext* current_context = nullptr;

namespace {

// The exit record that destroys the thread's current context. Plain data:
// nothing for the C++ runtime to destroy at thread end.
__thread ThreadExitCallback current_context_exit_record;

void DestroyCurrentContext(void* argument) {
  ThreadContext* const context = static_cast<ThreadContext*>(argument);
  // Cleared before the delete, because the destructors it runs may ask for the current context:
  // they then get a new one rather than the one being torn down.
  if (current_context == context) current_context = nullptr;
  delete context;
}

}  // namespace

ThreadContext* CreateCurrentContext() {
  ThreadContext* const context = new ThreadContext;
  current_context = context;
  current_context_exit_record.argument = context;
  AddThreadExitCallback(&current_context_exit_record, &DestroyCurrentContext);
  return context;
}

}  // namespace tracecontext_internal

void SetCurrentUserValue(uint32_t value) { CurrentThreadContext()->trace().set_user_value(value); }

void SwapCurrentSharedData(SharedDataHolder** holder) {
  CurrentThreadContext()->SwapSharedDataHolder(holder);
}

void SwapCurrentContext(ThreadContext* context) { CurrentThreadContext()->Swap(context); }

void SwapCurrentTraceContext(TraceContext* trace) { CurrentThreadContext()->trace().Swap(trace); }

void AssignCurrentTraceContext(const TraceContext& trace) {
  CurrentThreadContext()->trace() = trace;
}

const ThreadContext& DefaultThreadContext() {
  static absl::once_flag once;
  static ThreadContext* context = nullptr;
  absl::call_once(once, [] { context = new ThreadContext; });
  return *context;
}

// ---- Scoped helpers ----

ScopedUserValue::ScopedUserValue(uint32_t value) : saved_(CurrentUserValue()) {
  SetCurrentUserValue(value);
}

ScopedUserValue::~ScopedUserValue() { SetCurrentUserValue(saved_); }

ScopedThreadContext::ScopedThreadContext(const ThreadContext& context) : saved_(context) {
  SwapCurrentContext(&saved_);
}

ScopedThreadContext::ScopedThreadContext(ThreadContext&& context) : saved_(std::move(context)) {
  SwapCurrentContext(&saved_);
}

ScopedThreadContext::~ScopedThreadContext() {
  // The scope's context ends up in `saved_` and is destroyed with it.
  SwapCurrentContext(&saved_);
}

ScopedDeadline::ScopedDeadline(absl::Time deadline) : deadline_(deadline) {
  ThreadContext* const current = CurrentThreadContext();
  // After the swap deadline_ holds the replaced deadline for the destructor. An equal deadline
  // fails the strict comparison and leaves active_ false, so the destructor then touches nothing.
  if (deadline_ < current->deadline()) {
    current->SwapDeadline(&deadline_);
    active_ = true;
  }
}

ScopedDeadline::~ScopedDeadline() {
  if (active_) CurrentThreadContext()->SwapDeadline(&deadline_);
}

ScopedAttachment::ScopedAttachment(uint64_t word)
    : saved_(CurrentThreadContext()->trace().ExchangeAttachment(word)) {}

ScopedAttachment::~ScopedAttachment() {
  CurrentThreadContext()->trace().ExchangeAttachment(saved_);
}

// ---- ContextBuilder ----

ContextBuilder::ContextBuilder(const ThreadContext& base) : base_(base), deadline_() {}

ContextBuilder::~ContextBuilder() { delete pending_; }

void ContextBuilder::SetSharedData(SharedData* object) {
  // Passing the object that is already pending must not delete it. A null `object` is a choice
  // too: take_pending_ makes the built context carry no shared data instead of sharing the base's.
  if (pending_ != object) delete pending_;
  pending_ = object;
  take_pending_ = true;
}

void ContextBuilder::SetTraceSource(const TraceContext* trace) { trace_source_ = trace; }

void ContextBuilder::SetDeadline(absl::Time deadline) {
  deadline_ = deadline;
  has_deadline_ = true;
}

ThreadContext ContextBuilder::Make() {
  SharedDataHolder* holder = nullptr;
  if (take_pending_) {
    // The exchange clears pending_, so the holder is the object's only owner and the builder's
    // destructor does not delete it.
    if (pending_ != nullptr) holder = new SharedDataHolder(std::exchange(pending_, nullptr));
  } else if (base_.shared_data_ != nullptr) {
    holder = base_.shared_data_;
    // The ThreadContext constructor takes over a reference without adding one, so the share for
    // the new context is added here.
    holder->AddRef();
  }
  return ThreadContext(trace_source_ != nullptr ? *trace_source_ : base_.trace(), holder,
                       has_deadline_ ? deadline_ : base_.deadline());
}

ThreadContext* ContextBuilder::Build() { return new ThreadContext(Make()); }

void ContextBuilder::BuildInto(ThreadContext* target) { *target = Make(); }

}  // namespace base
