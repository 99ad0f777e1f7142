#include "threading/execution_context.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

#include <boost/context/detail/fcontext.hpp>

#include "instrumentation/logger.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define CORVA_HAVE_VALGRIND 1
#endif
#endif

// How a switch works. Boost.Context's make_fcontext prepares a fresh stack
// so that the first jump_fcontext to it calls an entry function there;
// every jump_fcontext suspends the jumping side as an opaque fcontext_t and
// hands it, with one data pointer, to the side it lands in. A context keeps
// two of them:
//
//   caller_context_  the side that switched the context in (Start, Resume
//                    or the interrupting destructor); Yield and the end of
//                    the run jump there.
//   own_context_     the context itself while it is suspended; Resume and
//                    the destructor jump there. Null while it runs.
//
// Each is cleared before it is jumped to and refreshed from what the jump
// returns, so a stale one is never reused.

namespace corva {
namespace {

namespace fctx = boost::context::detail;

constexpr size_t kStackBytes = 128 * 1024;

// What Start hands to the new stack with the first jump.
struct StartRecord {
  std::function<void()>* body;
  ExecutionContext* context;
};

// Memory checkers that follow the program from stack to stack need to know
// where each coroutine stack lies; without one these cost nothing.
unsigned int RegisterStackWithChecker(const port::GuardedStack& stack) {
#ifdef CORVA_HAVE_VALGRIND
  return VALGRIND_STACK_REGISTER(static_cast<char*>(stack.base) + port::PageSize(),
                                 stack.top());
#else
  (void)stack;
  return 0;
#endif
}

void DeregisterStackWithChecker(unsigned int id) {
#ifdef CORVA_HAVE_VALGRIND
  VALGRIND_STACK_DEREGISTER(id);
#else
  (void)id;
#endif
}

}  // namespace

// ---- Stacks and bookkeeping ----

size_t ExecutionContext::StackSizeForPageSize(size_t page_size) {
  return kStackBytes / page_size * page_size;
}

size_t ExecutionContext::StackSize() { return StackSizeForPageSize(port::PageSize()); }

ExecutionContext::ExecutionContext(ExecutionContextPool* pool) : pool_(pool) {
  if (!port::AllocateGuardedStack(StackSize(), &stack_)) throw std::bad_alloc();
  checker_stack_id_ = RegisterStackWithChecker(stack_);
}

void ExecutionContext::SetOnFinished(std::function<void()> callback) {
  on_finished_ = std::move(callback);
}

void ExecutionContext::Reset() {
  caller_context_ = nullptr;
  own_context_ = nullptr;
  finished_ = false;
  started_ = false;
  on_finished_ = nullptr;
  on_left_ = nullptr;
  ++generation_;
  interrupted_ = false;
  outer_context_ = nullptr;
  name_.clear();
}

void ExecutionContext::AssertOnPoolThread(const Location& location) const {
  pool_->AssertOnPoolThread(location);
}

void ExecutionContext::DieOfMisuse(const char* what) const {
  CORVA_LOG(kError) << what << "; execution context creation/reuse location: "
                    << location_.ToString();
  std::abort();
}

// ---- ExecutionContextPool ----
//
// The pool keeps every context it made in `contexts_` (creation order) and
// the idle ones in `free_contexts_` (the order they became idle). A context
// appends itself to the free list from its left step, once its run has
// finished and it has been reset; Acquire takes from the front, so the
// context idle the longest is reused first.

ExecutionContextPool::ExecutionContextPool() = default;

ExecutionContextPool::~ExecutionContextPool() { Shutdown(); }

void ExecutionContextPool::AssertOnPoolThread(const Location& location) const {
  if (thread_checks_disabled_) return;
  thread_checker_.AssertCalledOnConstructionThread(location);
}

// Binds the run function to its context (a context's body takes no
// arguments); the hook, when set, runs first on the same stack.
void ExecutionContextPool::Run(const Location& location, RunFunction run) {
  AssertOnPoolThread(location);
  if (shut_down_) return;
  if (pre_run_hook_) {
    run = [hook = pre_run_hook_, run = std::move(run)](ExecutionContext* context) {
      hook();
      run(context);
    };
  }
  ExecutionContext* context = Acquire(location);
  context->Start([run = std::move(run), context] { run(context); });
}

// The idle context that became idle first, or a new one. A new one is
// listed only once its stack exists, so a failed allocation leaves the pool
// as it was.
ExecutionContext* ExecutionContextPool::Acquire(const Location& location) {
  ExecutionContext* context;
  if (!free_contexts_.empty()) {
    context = free_contexts_.front();
    free_contexts_.pop_front();
  } else {
    std::unique_ptr<ExecutionContext> created(new ExecutionContext(this));
    context = created.get();
    contexts_.push_back(std::move(created));
  }
  context->location_ = location;
  return context;
}

void ExecutionContextPool::Shutdown() {
  AssertOnPoolThread(CORVA_LOCATION);
  shut_down_ = true;
  free_contexts_.clear();
  // Destroyed one at a time, in creation order, from a list the pool no
  // longer holds: a run that unwinds during the shutdown finds the pool
  // shut down and its containers consistent.
  std::vector<std::unique_ptr<ExecutionContext>> contexts = std::move(contexts_);
  contexts_.clear();
  for (std::unique_ptr<ExecutionContext>& context : contexts) context.reset();
}

// ---- Switching ----
//
// Start and Resume switch a context in and, once it comes back (it yielded
// or its run finished), run its left step on the switching side's stack:
// the yield's callback, or the recycling into the pool and the on-finished
// callback. Callbacks therefore never run on the context's own stack, and
// an exception they throw reaches the caller of Start or Resume.

// A suspended context cannot simply be freed: objects live on its stack.
// It is switched in once more, interrupted, to let the code on it unwind:
// its Yield returns at once and the code is expected to see interrupted()
// and return, which ends the run and switches back here (without the left
// step: the context is not recycled and no callback runs). A context that
// runs while it is destroyed (the pool shut down from one of its own runs)
// cannot be unwound at all; neither case may release a stack still in
// use, so both end the process. An idle context (never started, or reset
// after its run) is simply released.
ExecutionContext::~ExecutionContext() {
  if (started_ && !finished_ && own_context_ != nullptr) {
    interrupted_ = true;
    SwitchIn();
  }
  if (started_ && !finished_) {
    CORVA_LOG(kError) << "Context did not unwind when interrupted. This is caused when "
                         "Status::INTERRUPTED is swallowed by code running on the "
                         "ExecutionContext stack.";
    CORVA_LOG(kError) << "Execution context creation/reuse location: " << location_.ToString();
    std::abort();
  }
  DeregisterStackWithChecker(checker_stack_id_);
  port::ReleaseGuardedStack(&stack_);
}

// Only a token's first Resume, for the context's current run, switches in.
void ExecutionContext::Resume(ResumeToken& token) {
  AssertOnPoolThread(CORVA_LOCATION);
  const bool resumed_before = std::exchange(token.resumed_, true);
  if (!token.valid_) return;
  if (!resumed_before && token.generation_ == generation_ && own_context_ != nullptr) {
    SwitchIn();
    OnContextLeft();
    return;
  }
  CORVA_LOG(kError) << "Trying to resume an invalid run function that has already completed. "
                       "Perhaps a callback containing the resume call is being invoked "
                       "multiple times.";
  CORVA_LOG(kError) << "Execution context creation/reuse location: " << location_.ToString();
  std::abort();
}

// Switches into the suspended context until it yields or finishes. The
// thread's current context is this one meanwhile and the previous one
// again afterwards, so contexts may be switched in from inside other
// contexts.
void ExecutionContext::SwitchIn() {
  outer_context_ = GetCurrentExecutionContext();
  SetCurrentExecutionContext(this);
  void* target = own_context_;
  own_context_ = nullptr;
  const fctx::transfer_t back = fctx::jump_fcontext(target, nullptr);
  own_context_ = back.fctx;
  SetCurrentExecutionContext(outer_context_);
  outer_context_ = nullptr;
}

// The left step. The context is back in the free list before its
// on-finished callback runs, so the callback may start a new run on it.
void ExecutionContext::OnContextLeft() {
  AssertOnPoolThread(CORVA_LOCATION);
  if (finished_) {
    std::function<void()> on_finished = std::exchange(on_finished_, nullptr);
    Reset();
    if (!pool_->shut_down_) pool_->free_contexts_.push_back(this);
    if (on_finished) on_finished();
  } else {
    std::function<void()> on_left = std::exchange(on_left_, nullptr);
    if (on_left) on_left();
  }
}

// Suspends by jumping back to the side that switched the context in; the
// jump returns when a Resume switches the context in again, and the
// resumer becomes the new caller.
void ExecutionContext::Yield(const Location& yield_location, ResumeToken& token,
                             std::function<void()> on_left) {
  AssertOnPoolThread(CORVA_LOCATION);
  if (interrupted_) {
    CORVA_LOG(kError) << "Trying to yield while interrupted, execution context creation/reuse "
                         "location: "
                      << location_.ToString();
    CORVA_LOG(kError) << "Yield location: " << yield_location.ToString();
    return;
  }
  if (GetCurrentExecutionContext() != this) {
    DieOfMisuse("Yield called from code that does not run on the execution context");
  }
  token.valid_ = true;
  if (token.resumed_) return;
  on_left_ = std::move(on_left);
  token.generation_ = generation_;
  void* caller = caller_context_;
  caller_context_ = nullptr;
  const fctx::transfer_t back = fctx::jump_fcontext(caller, nullptr);
  caller_context_ = back.fctx;
}

// Prepares the stack (a fresh fcontext at its top, for every run, so a
// recycled stack carries nothing over) and jumps to RunInternal with the
// body's address. The body argument outlives the first jump; RunInternal
// moves it onto the context's stack at once, and what is left here is
// destroyed after the left step.
void ExecutionContext::Start(std::function<void()> body) {
  started_ = true;
  own_context_ = fctx::make_fcontext(stack_.top(), stack_.size - port::PageSize(), &RunInternal);
  outer_context_ = GetCurrentExecutionContext();
  SetCurrentExecutionContext(this);
  StartRecord record{&body, this};
  void* target = own_context_;
  own_context_ = nullptr;
  const fctx::transfer_t back = fctx::jump_fcontext(target, &record);
  own_context_ = back.fctx;
  SetCurrentExecutionContext(outer_context_);
  outer_context_ = nullptr;
  OnContextLeft();
}

// Runs on the context's own stack. Nothing may unwind out of it (there is
// no frame above it to unwind into), and every local must be gone before
// the final jump, which never returns: the stack is abandoned as it is and
// reused by the next Start. An exception from the body is caught here and
// logged, because one that left the entry function would end the process;
// the run then finishes like any other.
void ExecutionContext::RunInternal(fctx::transfer_t transfer) {
  const StartRecord* record = static_cast<const StartRecord*>(transfer.data);
  ExecutionContext* const self = record->context;
  self->caller_context_ = transfer.fctx;
  {
    std::function<void()> body = std::move(*record->body);
    try {
      body();
    } catch (const std::exception& e) {
      CORVA_LOG(kError) << "Execution context run ended by an exception: " << e.what()
                        << "; creation/reuse location: " << self->location_.ToString();
    } catch (...) {
      CORVA_LOG(kError) << "Execution context run ended by an unknown exception; "
                           "creation/reuse location: "
                        << self->location_.ToString();
    }
    // The run ended on the stack it started on; check the thread it ended on.
    self->AssertOnPoolThread(CORVA_LOCATION);
  }
  self->finished_ = true;
  void* caller = self->caller_context_;
  self->caller_context_ = nullptr;
  fctx::jump_fcontext(caller, nullptr);
}

}  // namespace corva
