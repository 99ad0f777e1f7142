/*
 * Implements the do-nothing defaults of Closure and the count-down that lets the last Run of a
 * barrier free it and run its target.
 */
#include "base/callback.h"

#include "base/logging.h"

bool Closure::IsRepeatable() const { return false; }
void Closure::CheckIsRepeatable() const {}
void Closure::Reset() {}

void BarrierClosure::CheckIsRepeatable() const {
  LOG(FATAL) << "BarrierClosure is not a repeatable callback!";
}

void BarrierClosure::Run() {
  // fetch_sub returns the old count, so the last of 3 runs sees 1 and goes on. acq_rel makes the
  // writes of the earlier runs visible to it.
  if (remaining_.fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) return;
  // The last expected run: only this caller touches the barrier now.
  Closure* const target = target_;
  delete this;
  target->Run();
}

BarrierClosure* NewBarrierClosure(int count, Closure* target) {
  if (count <= 0) {
    target->Run();
    return nullptr;
  }
  return new BarrierClosure(count, target);
}

void FailOneShotIsRepeatable(const char* kind) {
  LOG(FATAL) << "A " << kind << " made with NewCallback() is not a repeatable callback!";
}
