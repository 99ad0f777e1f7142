#ifndef CORVA_THREADING_TASK_EXECUTOR_H_
#define CORVA_THREADING_TASK_EXECUTOR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "absl/time/time.h"
#include "instrumentation/location.h"
#include "instrumentation/tracing.h"

namespace corva {

// The executor to which the core hands all of its deferred work. The core
// has no thread of its own: the host implements ScheduleWork (in Python,
// through the bindings) and decides on which thread and when each closure
// runs.
//
// Core code posts through PostDelayedTask / PostTask, never through
// ScheduleWork directly: the posted closure is bound together with the
// executor's shared State, the posting Location and the tracer into a call
// of RunTask, which honours the State, opens a "RunTask" trace and counts
// the task.
//
// Ownership and lifetime: the host owns the executor; core objects keep a
// plain pointer to it, so the executor must outlive every object built on
// it. The State is shared with every bound closure and outlives the
// executor while one of them is alive; a bound closure run after its
// executor is gone still runs. The tracer is not owned and must outlive
// every posted closure.
//
// Threads: PostDelayedTask may be called on any thread the implementation
// of ScheduleWork accepts. Bound closures may run on any thread, several at
// once; the State's counters are atomic. Each closure keeps its own thread
// rules.
class TaskExecutor {
 public:
  // Shared between the executor and every closure posted through it.
  // Observation state only: nothing in the core reads `running_` or
  // `executed_count_`.
  struct State {
    // Once set, RunTask drops closures without running them.
    std::atomic<bool> shut_down_{false};
    // True while RunTask is inside a closure of this executor. With
    // overlapping tasks on several threads it reflects the latest store.
    std::atomic<bool> running_{false};
    // Tasks that RunTask has started (counted before the closure runs).
    std::atomic<int64_t> executed_count_{0};
  };

  // `tracer` (may be null: posted tasks open no trace) is not owned.
  explicit TaskExecutor(Tracer* tracer = nullptr)
      : tracer_(tracer), state_(std::make_shared<State>()) {}
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;
  virtual ~TaskExecutor() = default;

  // Runs `closure` after about `delay` (may be zero, negative or infinite),
  // on a thread of the implementation's choice. May throw; the exception
  // reaches the posting site and nothing is posted.
  virtual void ScheduleWork(absl::Duration delay, const Location& location,
                            std::function<void()> closure) = 0;

  // Hooks for executors that keep their own queue; the core calls neither.
  // Flush asks the executor to run what is already due; the default does
  // nothing.
  virtual void Flush() {}
  // Whether the calling thread is one on which this executor runs tasks;
  // the default does not know and answers false.
  virtual bool RunsTasksOnCurrentThread() const { return false; }

  // Posts `closure` (any copyable callable without arguments) to run after
  // `delay` inside RunTask. Each run of the bound closure runs a fresh copy
  // of `closure`, so a host that runs the bound closure twice runs (and
  // counts) the task twice.
  template <typename F>
  void PostDelayedTask(absl::Duration delay, const Location& location, F closure) {
    ScheduleWork(delay, location, BoundTask<F>{state_, location, std::move(closure), tracer_});
  }

  template <typename F>
  void PostTask(const Location& location, F closure) {
    PostDelayedTask(absl::ZeroDuration(), location, std::move(closure));
  }

  // The body of every posted task: drops `closure` when the state is shut
  // down; otherwise opens a "RunTask" trace on `tracer`, counts the task,
  // marks the executor running and runs `closure`. `running_` is cleared
  // again even when `closure` throws; the exception propagates to whoever
  // ran the bound closure. An empty std::function throws
  // std::bad_function_call.
  template <typename F>
  static void RunTask(const std::shared_ptr<State>& state, const Location& location, F closure,
                      Tracer* tracer) {
    if (state->shut_down_.load()) return;
    Trace trace = tracer != nullptr ? TraceScope(tracer, location, "RunTask", {}) : Trace();
    state->executed_count_.fetch_add(1);
    RunningScope running(state.get());
    closure();
  }

  const std::shared_ptr<State>& state() const { return state_; }
  Tracer* tracer() const { return tracer_; }

 private:
  // What ScheduleWork receives: a call of RunTask with copies of the
  // posting context.
  template <typename F>
  struct BoundTask {
    std::shared_ptr<State> state;
    Location location;
    F closure;
    Tracer* tracer;

    void operator()() const { RunTask(state, location, closure, tracer); }
  };

  // Marks the state running for its scope.
  class RunningScope {
   public:
    explicit RunningScope(State* state) : state_(state) { state_->running_.store(true); }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;
    ~RunningScope() { state_->running_.store(false); }

   private:
    State* state_;
  };

  Tracer* const tracer_;
  const std::shared_ptr<State> state_;
};

}  // namespace corva

#endif  // CORVA_THREADING_TASK_EXECUTOR_H_
