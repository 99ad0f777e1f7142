#ifndef CORVA_BASE_CALLBACK_H_
#define CORVA_BASE_CALLBACK_H_

// Closures: heap objects that package a call without arguments or result,
// to be run later, typically once, and BarrierClosure, which runs a target
// closure once it has itself been run a given number of times.
//
// Every closure carries a base::ThreadContext (empty for the closures made
// here). A one-shot closure frees itself when it runs; a repeatable one
// (IsRepeatable) may run many times and is deleted by its owner.
//
// Thread-safety: a closure may be run on any thread. BarrierClosure::Run
// may be called from several threads at once: exactly one call (the last)
// frees the barrier and runs the target, on its own thread. The target runs
// after the barrier is gone and with no lock held, so it may log, make,
// run or free closures (barriers included) and run on any thread; what it
// throws leaves through that last Run (or through NewBarrierClosure, for a
// count of 0 or below), the barrier already freed.

#include <atomic>
#include <cstdint>

#include "base/tracecontext.h"

class Closure {
 public:
  Closure() = default;
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;
  virtual ~Closure() = default;

  // Whether Run may be called more than once. The base answers false.
  virtual bool IsRepeatable() const;
  // Ends the process for a closure that is not repeatable and says why;
  // the base does nothing.
  virtual void CheckIsRepeatable() const;
  virtual void Run() = 0;
  // A hook for closures that keep state between runs; the base does
  // nothing.
  virtual void Reset();

  const base::ThreadContext& context() const { return context_; }

 private:
  base::ThreadContext context_;
};

// Runs `target_` on its count-th Run, freeing itself first. One-shot: a
// Run after that is a caller error (the barrier is gone).
class BarrierClosure : public Closure {
 public:
  // `target` is not owned and must not be null.
  BarrierClosure(int32_t count, Closure* target) : target_(target), remaining_(count) {}

  // Ends the process: "BarrierClosure is not a repeatable callback!".
  void CheckIsRepeatable() const override;
  void Run() override;

 private:
  Closure* const target_;
  std::atomic<int32_t> remaining_;
};

// With `count` 0 or below runs `target` at once and returns null; otherwise
// a new barrier that runs `target` on its count-th Run.
BarrierClosure* NewBarrierClosure(int count, Closure* target);

// Ends the process with "A <kind> made with NewCallback() is not a
// repeatable callback!"; the CheckIsRepeatable failure of one-shot closure
// kinds.
[[noreturn]] void FailOneShotIsRepeatable(const char* kind);

#endif  // CORVA_BASE_CALLBACK_H_
