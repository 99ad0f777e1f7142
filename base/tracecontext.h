#ifndef CORVA_BASE_TRACECONTEXT_H_
#define CORVA_BASE_TRACECONTEXT_H_

// The trace context of the work in progress, and each thread's current
// context.
//
// TraceContext: identifiers (rpc, parent rpc, global), a user value, a
// mask, an optional base::Tracer and a 64-bit attachment word. While a
// tracer is attached the context holds one reference on it and the
// effective mask is the tracer's; detaching copies the tracer's mask back
// into the local mask, then drops the reference. The attachment word is
// opaque here (copied, exchanged, never dereferenced or freed) and is only
// touched with 64-bit atomic operations, so another thread may read it
// while it changes.
//
// ThreadContext: a TraceContext, shared data (a reference-counted
// SharedDataHolder) and a deadline. Every thread has a current
// ThreadContext, created empty on first use and destroyed when the thread
// ends (through a thread-exit callback, base/per_thread.h). The scoped
// helpers below change the current context for one scope and put the old
// state back.
//
// Thread-safety: a TraceContext or ThreadContext value belongs to one
// thread at a time (the attachment word excepted). The current context
// belongs to its thread. Tracer references and SharedDataHolder counts are
// atomic, so values that share them may live on different threads: any
// number of threads may attach one tracer (set_tracer, copies), detach it
// and read its values through their contexts at once. PublishToTracer
// writes into the tracer and needs it to itself (see base/tracer.h); a
// tracer shared between threads, the process-wide NoopTracer above all, is
// attached with set_tracer and never published to.
//
// Code of the caller's that these operations run: detaching a tracer may
// run its release step (Finish and Recycle, base/tracer.h), and dropping
// the last reference to a SharedDataHolder runs the shared object's
// destructor. Both run on the calling thread once the context already
// holds its new state, so they may read the current context (or make one,
// on a thread that is ending) and log; they must not throw.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "base/tracer.h"

namespace base {

// Mask bits.
constexpr uint32_t kTraceMaskRecording = 0x1;   // gates the tracer reads
constexpr uint32_t kTraceMaskTracing = 0x800;   // set by every positive level

class TraceContext {
 public:
  // Everything zero, no tracer.
  TraceContext() = default;
  TraceContext(uint64_t rpc_id, uint64_t parent_rpc_id, uint64_t global_id, uint32_t mask);
  // Copies identifiers, user value, local mask and attachment, and takes a
  // reference on the source's tracer.
  TraceContext(const TraceContext& other);
  // As the copy; the previous tracer of this context is detached.
  // Assigning a context to itself changes nothing.
  TraceContext& operator=(const TraceContext& other);
  // Detaches the tracer.
  ~TraceContext();

  // Zeroes identifiers, user value, mask and the tracer field without
  // touching any reference (for storage whose tracer was given up).
  void Clear();
  // Detaches the tracer, zeroes identifiers, user value and local mask and
  // exchanges the attachment with 0.
  void Reset();
  // Exchanges everything with `other`; the attachments by atomic swaps.
  void Swap(TraceContext* other);
  // Becomes a copy of the calling thread's current trace context (created
  // if needed).
  void CopyFromCurrent();

  uint64_t rpc_id() const { return rpc_id_; }
  uint64_t parent_rpc_id() const { return parent_rpc_id_; }
  uint64_t global_id() const { return global_id_; }
  // Each setter detaches the tracer first.
  void set_rpc_id(uint64_t id);
  void set_parent_rpc_id(uint64_t id);
  void set_global_id(uint64_t id);

  uint32_t user_value() const { return user_value_; }
  void set_user_value(uint32_t value) { user_value_ = value; }

  // The tracer's mask while one is attached, else the local mask.
  uint32_t mask() const;
  uint32_t local_mask() const { return mask_; }
  // The attached tracer's mask; 0 without a tracer.
  uint32_t tracer_mask() const;
  // local mask = (mask & ~selector) | bits; an attached tracer's mask gets
  // the same update.
  void UpdateMask(uint32_t bits, uint32_t selector);
  // On the local mask: level <= 0 clears kTraceMaskTracing and
  // kTraceMaskRecording, 2 sets both, any other positive level sets
  // kTraceMaskTracing and clears kTraceMaskRecording.
  void SetTracingLevel(int level);

  Tracer* tracer() const { return tracer_; }
  // Takes a reference on `tracer` (may be null), detaches the old one and
  // attaches the new one.
  void set_tracer(Tracer* tracer);
  // Writes the identifiers and the effective mask into `tracer`, then
  // attaches it as set_tracer does. The writes are plain stores: `tracer`
  // must not be in use by another thread meanwhile (not the process-wide
  // NoopTracer, which is attached with set_tracer).
  void PublishToTracer(Tracer* tracer);

  // With the recording bit in the effective mask and a tracer attached:
  // the tracer's state when it is greater than 1. Else nothing.
  std::optional<uint64_t> TracerState() const;
  // With the recording bit and a tracer: the tracer's second value.
  std::optional<uint64_t> TracerSecondValue() const;

  uint64_t attachment() const { return attachment_.load(std::memory_order_acquire); }
  void set_attachment(uint64_t word) { attachment_.store(word, std::memory_order_release); }
  // Stores `word` and returns the previous word, atomically.
  uint64_t ExchangeAttachment(uint64_t word) {
    return attachment_.exchange(word, std::memory_order_acq_rel);
  }

  // "[rpc_id: 0x<16 hex>, parent_rpc_id: 0x<16 hex>, global_id: 0x<16 hex>,
  // mask: 0x<8 hex>]" with the effective mask.
  std::string DebugString() const;
  // The same into `buffer` (cut to `size` - 1 bytes, zero-terminated when
  // `size` > 0); returns the length of the whole text.
  int DebugString(char* buffer, size_t size) const;

 private:
  // Copies the tracer's mask into the local mask and clears the tracer
  // field; returns the tracer, whose reference the caller now drops.
  Tracer* TakeTracer();
  // TakeTracer, then drops the reference.
  void DetachTracer();
  // Detaches the tracer and stores `value` in `*field` (an identifier),
  // dropping the reference last.
  void DetachAndSet(uint64_t* field, uint64_t value);

  uint64_t rpc_id_ = 0;
  uint64_t parent_rpc_id_ = 0;
  uint64_t global_id_ = 0;
  uint32_t user_value_ = 0;
  uint32_t mask_ = 0;
  Tracer* tracer_ = nullptr;
  std::atomic<uint64_t> attachment_{0};
};

// The base of objects shared through a ThreadContext.
class SharedData {
 public:
  virtual ~SharedData() = default;
};

// A SharedData object with an atomic count (1 at creation); the last Unref
// deletes the object and the holder.
class SharedDataHolder {
 public:
  explicit SharedDataHolder(SharedData* object) : object_(object) {}
  SharedDataHolder(const SharedDataHolder&) = delete;
  SharedDataHolder& operator=(const SharedDataHolder&) = delete;

  SharedData* object() const { return object_; }
  void AddRef() { count_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();
  int32_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  ~SharedDataHolder() { delete object_; }

  SharedData* const object_;
  std::atomic<int32_t> count_{1};
};

class ThreadContext {
 public:
  // Empty: empty trace, no shared data, the infinite-future deadline.
  ThreadContext() = default;
  // Takes over `holder` (may be null).
  ThreadContext(const TraceContext& trace, SharedDataHolder* holder, absl::Time deadline);
  // Shares the holder.
  ThreadContext(const ThreadContext& other);
  ThreadContext& operator=(const ThreadContext& other);
  ThreadContext(ThreadContext&& other) noexcept;
  ThreadContext& operator=(ThreadContext&& other) noexcept;
  // Drops the holder; the trace detaches its tracer.
  ~ThreadContext();

  // A copy of the calling thread's current context (created if needed).
  static ThreadContext CopyOfCurrent();

  void Swap(ThreadContext* other);

  TraceContext& trace() { return trace_; }
  const TraceContext& trace() const { return trace_; }
  absl::Time deadline() const { return deadline_; }
  SharedDataHolder* shared_data_holder() const { return shared_data_; }
  // The holder's object; null without a holder.
  SharedData* shared_data() const;

  // Exchange the holder or the deadline with the caller's value.
  void SwapSharedDataHolder(SharedDataHolder** holder);
  void SwapDeadline(absl::Time* deadline);

 private:
  friend class ContextBuilder;
  friend class ScopedDeadline;

  TraceContext trace_;
  SharedDataHolder* shared_data_ = nullptr;
  absl::Time deadline_ = absl::InfiniteFuture();
};

// ---- The calling thread's current context ----

namespace tracecontext_internal {
// The thread's current context (null until first use). Internal: read it
// through the functions below. A plain __thread pointer, so that the read
// needs no TLS wrapper call.
extern __thread ThreadContext* current_context;
ThreadContext* CreateCurrentContext();
}  // namespace tracecontext_internal

// The current context, created empty on first use.
inline ThreadContext* CurrentThreadContext() {
  ThreadContext* const context = tracecontext_internal::current_context;
  if (__builtin_expect(context != nullptr, 1)) return context;
  return tracecontext_internal::CreateCurrentContext();
}
// The current context when the thread has one, else null; creates nothing.
inline ThreadContext* CurrentThreadContextIfPresent() {
  return tracecontext_internal::current_context;
}
// The current user value; 0 on a thread without a current context (and
// creates none).
inline uint32_t CurrentUserValue() {
  const ThreadContext* const context = tracecontext_internal::current_context;
  return context == nullptr ? 0 : context->trace().user_value();
}
void SetCurrentUserValue(uint32_t value);
// Exchange parts of the current context with the caller's values.
void SwapCurrentSharedData(SharedDataHolder** holder);
void SwapCurrentContext(ThreadContext* context);
void SwapCurrentTraceContext(TraceContext* trace);
void AssignCurrentTraceContext(const TraceContext& trace);

// The process-wide empty context, created on first request.
const ThreadContext& DefaultThreadContext();

// Sets the current user value for one scope.
class ScopedUserValue {
 public:
  explicit ScopedUserValue(uint32_t value);
  ScopedUserValue(const ScopedUserValue&) = delete;
  ScopedUserValue& operator=(const ScopedUserValue&) = delete;
  ~ScopedUserValue();

 private:
  uint32_t saved_;
};

// Makes a given context the current one for one scope.
class ScopedThreadContext {
 public:
  explicit ScopedThreadContext(const ThreadContext& context);
  explicit ScopedThreadContext(ThreadContext&& context);
  ScopedThreadContext(const ScopedThreadContext&) = delete;
  ScopedThreadContext& operator=(const ScopedThreadContext&) = delete;
  ~ScopedThreadContext();

 private:
  ThreadContext saved_;
};

// Shortens the current deadline for one scope: a deadline that is not
// earlier than the current one changes nothing, now or at the end of the
// scope.
class ScopedDeadline {
 public:
  explicit ScopedDeadline(absl::Time deadline);
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;
  ~ScopedDeadline();

 private:
  absl::Time deadline_;
  bool active_ = false;
};

// Installs an attachment word in the current trace context for one scope.
class ScopedAttachment {
 public:
  explicit ScopedAttachment(uint64_t word);
  ScopedAttachment(const ScopedAttachment&) = delete;
  ScopedAttachment& operator=(const ScopedAttachment&) = delete;
  ~ScopedAttachment();

 private:
  uint64_t saved_;
};

// Builds a ThreadContext from a base context with parts replaced.
class ContextBuilder {
 public:
  explicit ContextBuilder(const ThreadContext& base);
  ContextBuilder(const ContextBuilder&) = delete;
  ContextBuilder& operator=(const ContextBuilder&) = delete;
  // Deletes a pending object that no context took.
  ~ContextBuilder();

  // The built context gets a new holder around `object` (owned by the
  // builder until then; a pending object it replaces is deleted).
  void SetSharedData(SharedData* object);
  // The built context copies this trace (not owned; must outlive Build).
  void SetTraceSource(const TraceContext* trace);
  void SetDeadline(absl::Time deadline);

  // A new heap context, owned by the caller.
  ThreadContext* Build();
  // Replaces `*target` with the built context.
  void BuildInto(ThreadContext* target);

 private:
  ThreadContext Make();

  const ThreadContext& base_;
  SharedData* pending_ = nullptr;
  bool take_pending_ = false;
  bool has_deadline_ = false;
  const TraceContext* trace_source_ = nullptr;
  absl::Time deadline_;
};

}  // namespace base

#endif  // CORVA_BASE_TRACECONTEXT_H_
