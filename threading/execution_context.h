#ifndef CORVA_THREADING_EXECUTION_CONTEXT_H_
#define CORVA_THREADING_EXECUTION_CONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "instrumentation/location.h"
#include "instrumentation/thread_identity.h"
#include "port/port.h"
#include "threading/thread_checker.h"

// Stackful coroutines ("execution contexts") and the pool that runs
// functions on them.
//
//   ExecutionContextPool pool;
//   ResumeToken token;
//   ExecutionContext* suspended = nullptr;
//   pool.Run(CORVA_LOCATION, [&](ExecutionContext* context) {
//     suspended = context;
//     context->Yield(CORVA_LOCATION, token, nullptr);
//     if (context->interrupted()) return;  // the pool is going away
//     ...                                  // continues after the Resume
//   });
//   // Run returned at the yield. Later, on the same thread:
//   suspended->Resume(token);
//
// A run function executes on the context's private stack until it yields
// or returns; control then goes back to whoever switched the context in
// (the pool's Run, or a Resume), which runs the context's "left" step: the
// callback given to the yield, or, once the run function has returned,
// recycling the context into the pool's free list and then its
// on-finished callback.
//
// Threads: single-threaded. The pool, its contexts, every yield and every
// resume belong to the thread that created the pool; calls from another
// thread are logged at kError (see ThreadChecker) and proceed. Contexts may
// be started or resumed from inside another context.
//
// Misuse that the caller's contract rules out (resuming with a token of a
// finished run or resuming twice, a context that cannot be unwound when it
// is destroyed, yielding outside the context) logs what went wrong and
// aborts the process.
namespace boost {
namespace context {
namespace detail {
struct transfer_t;
}  // namespace detail
}  // namespace context
}  // namespace boost

namespace corva {

class ExecutionContextPool;

// The link between one Yield and the Resume that continues it. Owned by
// the code that yields and resumes, and passed by reference to both; use a
// fresh token for every yield. Either call may come first: a Resume that
// arrives before its Yield makes that Yield return at once.
struct ResumeToken {
  bool valid_ = false;       // the Yield has happened
  bool resumed_ = false;     // the Resume has happened
  uint64_t generation_ = 0;  // the context's run at the Yield
};

// One stackful coroutine with a fixed stack (128 KiB rounded down to whole
// pages, the lowest page an inaccessible guard page so an overflow faults).
// Made and owned by an ExecutionContextPool and reused for many runs; see
// the file comment for the protocol and the thread rules.
class ExecutionContext : public ExecutionContextIdentity {
 public:
  // The stack size for `page_size`: 131072 bytes rounded down to a whole
  // number of pages.
  static size_t StackSizeForPageSize(size_t page_size);
  // The stack size on this machine.
  static size_t StackSize();

  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;
  // Destroying a suspended context interrupts it first: interrupted() turns
  // true and the context is switched in once more, returning from its
  // Yield; the code on it is expected to unwind and return, so that the run
  // finishes. A run that does not finish (or a context destroyed while it
  // runs) is fatal.
  ~ExecutionContext() override;

  // Runs `body` on this context's stack until it first yields or returns,
  // then runs the left step. Called by the pool on a fresh or recycled
  // context. An exception thrown by `body` (an empty `body` throws
  // std::bad_function_call) is caught on the context's stack and logged at
  // kError; the run then finishes normally.
  void Start(std::function<void()> body);

  // Called by code running on this context: suspends it until Resume(token)
  // and returns then. Right after the switch out, whoever switched the
  // context in runs `on_left` (that is the place to hand `token` to the
  // code that will resume). Returns at once, dropping `on_left`, when
  // Resume(token) already happened, and when the context is interrupted
  // (then it also logs two lines at kError: the code must unwind instead of
  // yielding).
  void Yield(const Location& yield_location, ResumeToken& token,
             std::function<void()> on_left);

  // Called from outside this context, on the pool's thread: continues the
  // run suspended in Yield(token), until it yields again or finishes, then
  // runs the left step. Before the Yield happened it only marks the token,
  // so the Yield will not suspend. Resuming with a token of a run that has
  // finished, or with a token that already resumed, is fatal.
  void Resume(ResumeToken& token);

  // Replaces the callback run after the current run finishes and the
  // context is back in the pool.
  void SetOnFinished(std::function<void()> callback);

  // Whether the context is being unwound because it is destroyed; code
  // that yields checks it after Yield returns. Cleared for the next run.
  bool interrupted() const { return interrupted_; }
  bool started() const { return started_; }
  bool finished() const { return finished_; }
  // Counts the runs: 1 for the first, one more after each recycling.
  uint64_t generation() const { return generation_; }
  // Where the context was last acquired from the pool.
  const Location& location() const { return location_; }
  ExecutionContextPool* pool() const { return pool_; }

  // ExecutionContextIdentity: the name log lines show while the context
  // runs; emptied when the context is recycled.
  const std::string& name() const override { return name_; }
  void set_name(const std::string& name) override { name_ = name; }

 private:
  friend class ExecutionContextPool;

  // Allocates the stack; throws std::bad_alloc when it cannot, before
  // anything else happens.
  explicit ExecutionContext(ExecutionContextPool* pool);

  // The entry of the context's stack (see Start).
  static void RunInternal(boost::context::detail::transfer_t transfer);
  // Switches into the suspended context and back; without the left step.
  void SwitchIn();
  void OnContextLeft();
  // Prepares a finished context for its next run.
  void Reset();
  void AssertOnPoolThread(const Location& location) const;
  [[noreturn]] void DieOfMisuse(const char* what) const;

  std::string name_;
  port::GuardedStack stack_;
  ExecutionContextPool* const pool_;
  Location location_ = {"", CORVA_FILE_BASENAME, __LINE__};
  void* caller_context_ = nullptr;  // where Yield and the end of the run return to
  void* own_context_ = nullptr;     // where a resume continues; null while running
  std::function<void()> on_finished_;
  std::function<void()> on_left_;
  uint64_t generation_ = 1;
  ExecutionContextIdentity* outer_context_ = nullptr;
  bool finished_ = false;
  bool started_ = false;
  bool interrupted_ = false;
  // The stack's id with memory checkers that track stack switches.
  unsigned int checker_stack_id_ = 0;
};

// Owns execution contexts and runs functions on them, reusing idle
// contexts (those whose run finished) first in, first out, and creating a
// new one (with its own stack) only when none is idle. The number of
// contexts grows to the largest number of runs suspended at once and stays
// there until Shutdown.
//
// Single-threaded: every operation, and every yield and resume on its
// contexts, belongs to the constructing thread (checked and logged, not
// enforced). Destroying the pool shuts it down.
class ExecutionContextPool {
 public:
  using RunFunction = std::function<void(ExecutionContext*)>;

  ExecutionContextPool();
  ExecutionContextPool(const ExecutionContextPool&) = delete;
  ExecutionContextPool& operator=(const ExecutionContextPool&) = delete;
  ~ExecutionContextPool();

  // Runs `run` with an idle or new context, on that context's stack, until
  // it first yields or returns. `location` becomes the context's
  // creation/reuse location. After Shutdown, `run` is dropped unrun.
  // Throws std::bad_alloc, with nothing changed, when a new context's stack
  // cannot be allocated.
  void Run(const Location& location, RunFunction run);

  // Stops the pool: later runs are dropped, and every context is destroyed
  // (suspended runs are interrupted and must unwind before this returns).
  // Must not be called from a run function of this pool.
  void Shutdown();

  // Silences the thread checks of the pool and all its contexts.
  void DisableThreadChecks() { thread_checks_disabled_ = true; }

  // Runs on the context's stack before every run function; an empty hook
  // (the default) runs nothing.
  void SetPreRunHook(std::function<void()> hook) { pre_run_hook_ = std::move(hook); }

  bool shut_down() const { return shut_down_; }
  // Contexts the pool has made, and those of them idle now.
  size_t context_count() const { return contexts_.size(); }
  size_t idle_context_count() const { return free_contexts_.size(); }

 private:
  friend class ExecutionContext;

  ExecutionContext* Acquire(const Location& location);
  void AssertOnPoolThread(const Location& location) const;

  std::deque<ExecutionContext*> free_contexts_;
  std::vector<std::unique_ptr<ExecutionContext>> contexts_;
  bool shut_down_ = false;
  ThreadChecker thread_checker_;
  bool thread_checks_disabled_ = false;
  std::function<void()> pre_run_hook_;
};

}  // namespace corva

#endif  // CORVA_THREADING_EXECUTION_CONTEXT_H_
