#ifndef CORVA_THREADING_PROMISE_H_
#define CORVA_THREADING_PROMISE_H_

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "instrumentation/location.h"
#include "instrumentation/logger.h"
#include "threading/thread_checker.h"

namespace corva {
namespace internal {

// Joins several asynchronous results of type T into one continuation.
//
//   auto all = std::make_shared<PromiseAllInvoker<bool>>();
//   StartA(all->GetNext());        // input 0
//   StartB(all->GetNext());        // input 1
//   all->Then([](std::vector<bool> results) { ... });
//
// The continuation runs exactly once, with the results in the order the
// inputs were handed out, as soon as every input has been called and Then
// has been given the continuation: inside the last input call, or inside
// Then when the inputs came first (at once, with an empty vector, when no
// input was handed out).
//
// Ownership: always held by a std::shared_ptr (GetNext throws
// std::bad_weak_ptr otherwise). Every input holds a reference, so the
// combinator lives until its creator and every input let go; a combinator
// whose inputs are never all called never runs its continuation.
//
// Threads: single-threaded. Every operation, the input calls included,
// belongs to the constructing thread; a call from another thread is logged
// at kError and proceeds.
//
// Misuse: Then twice, GetNext after the continuation ran, or an empty
// continuation logs what went wrong and aborts the process. An input
// called a second time is logged at kError and ignored (it neither counts
// nor overwrites the first value), so a callback that fires twice cannot
// complete the join early with a missing result.
//
// Example of arrival order: with inputs 0, 1 and 2 handed out, the calls
//
//   input2(true); input0(false); input1(true); all->Then(k);
//
// run k inside Then with {false, true, true}.
//
// Instantiated for bool by the token bucket, which joins the token grants
// of one request. T must be default-constructible (slots of results that
// have not arrived yet hold T()) and movable.
template <typename T>
class PromiseAllInvoker : public std::enable_shared_from_this<PromiseAllInvoker<T>> {
 public:
  // Delivers the result of one input.
  using Input = std::function<void(T)>;
  // Receives every result, in input order.
  using Continuation = std::function<void(std::vector<T>)>;

  PromiseAllInvoker() : thread_checker_(ThreadChecker::IsDisabled()) {}
  PromiseAllInvoker(const PromiseAllInvoker&) = delete;
  PromiseAllInvoker& operator=(const PromiseAllInvoker&) = delete;

  // A new input: calling it with a value delivers the result of the next
  // index (0 for the first input, then 1, ...). Call every input exactly
  // once, before or after Then. Aborts once the continuation has run: the
  // new input could never be waited for.
  Input GetNext() {
    thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
    if (then_called_ && !continuation_) Fatal("GetNext called after the continuation ran");
    const uint32_t index = expected_count_++;
    received_.push_back(false);
    return InputFunc(this->shared_from_this(), index);
  }

  // Sets the continuation; call once, after the last GetNext. Runs it at
  // once when every input has already been called. Aborts when called a
  // second time, and when `continuation` is empty (nothing could receive
  // the results).
  void Then(Continuation continuation) {
    thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
    if (then_called_) Fatal("Then called a second time");
    then_called_ = true;
    continuation_ = std::move(continuation);
    if (results_.size() < expected_count_) results_.resize(expected_count_);
    MaybeInvoke();
  }

  // What GetNext hands out: delivers one value to the index it was made
  // for, keeping the combinator alive until it is destroyed. Copies
  // deliver to the same index (and so count as the same input), so only
  // one call among all copies counts.
  class InputFunc {
   public:
    InputFunc(std::shared_ptr<PromiseAllInvoker> invoker, uint32_t index)
        : invoker_(std::move(invoker)), index_(index) {}
    void operator()(T value) const { invoker_->DoInputFunc(index_, std::move(value)); }

   private:
    std::shared_ptr<PromiseAllInvoker> invoker_;
    uint32_t index_;
  };

  // The receiving end of the input of `index`. Not called directly: the
  // inputs call it. Stores the value in its slot and runs the continuation
  // when this was the last missing input and Then has been called. A
  // second delivery for the same index is logged and dropped.
  void DoInputFunc(uint32_t index, T value) {
    thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
    if (index < received_.size() && received_[index]) {
      CORVA_LOG(kError) << "Promise input " << index << " delivered more than once; ignored";
      return;
    }
    if (received_.size() < index + 1) received_.resize(index + 1, false);
    received_[index] = true;
    ++received_count_;
    if (results_.size() < index + 1) results_.resize(index + 1);
    results_[index] = std::move(value);
    MaybeInvoke();
  }

 private:
  void MaybeInvoke() {
    if (then_called_ && !continuation_) Fatal("the continuation is empty or already ran");
    if (received_count_ != expected_count_ || !continuation_) return;
    Continuation continuation = std::exchange(continuation_, nullptr);
    std::vector<T> results = std::exchange(results_, {});
    continuation(std::move(results));
  }

  [[noreturn]] static void Fatal(const char* what) {
    CORVA_LOG(kError) << "Promise misuse: " << what;
    std::abort();
  }

  bool then_called_ = false;
  uint32_t expected_count_ = 0;
  uint32_t received_count_ = 0;
  std::vector<T> results_;
  // Which inputs have delivered; never emptied, so that a late second call
  // of an input is recognised.
  std::vector<bool> received_;
  Continuation continuation_;
  ThreadChecker thread_checker_;
};

}  // namespace internal
}  // namespace corva

#endif  // CORVA_THREADING_PROMISE_H_
