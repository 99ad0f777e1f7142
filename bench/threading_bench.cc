// Costs of posting work and of switching execution contexts, each beside
// the bare mechanism it is built on:
//
//   - post + run through TaskExecutor (bound closure, RunTask bookkeeping)
//     against the same closure through a bare queue of std::function;
//   - a yield/resume round trip of an ExecutionContext (Boost.Context
//     switches plus the token protocol) against a swapcontext(3) round trip.

#include <ucontext.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "instrumentation/location.h"
#include "threading/execution_context.h"
#include "threading/task_executor.h"

namespace corva {
namespace {

// Queues closures and runs them when told; the cheapest real executor.
class QueueExecutor : public TaskExecutor {
 public:
  void ScheduleWork(absl::Duration, const Location&, std::function<void()> closure) override {
    queue_.push_back(std::move(closure));
  }
  void RunAll() {
    while (!queue_.empty()) {
      std::function<void()> closure = std::move(queue_.front());
      queue_.pop_front();
      closure();
    }
  }

 private:
  std::deque<std::function<void()>> queue_;
};

// Reference: the same closure through a bare queue of std::function.
void BM_QueueAndRunStdFunction(benchmark::State& state) {
  std::deque<std::function<void()>> queue;
  int64_t counter = 0;
  for (auto _ : state) {
    queue.push_back([&counter] { ++counter; });
    benchmark::DoNotOptimize(queue.back());
    std::function<void()> closure = std::move(queue.front());
    queue.pop_front();
    closure();
  }
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_QueueAndRunStdFunction);

void BM_PostAndRunTask(benchmark::State& state) {
  QueueExecutor executor;
  int64_t counter = 0;
  for (auto _ : state) {
    executor.PostTask(CORVA_LOCATION, [&counter] { ++counter; });
    executor.RunAll();
  }
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_PostAndRunTask);

// ---- Context switches ----

ucontext_t bench_main_context;
ucontext_t bench_coroutine_context;

void SwapcontextLoop() {
  for (;;) swapcontext(&bench_coroutine_context, &bench_main_context);
}

void BM_SwapcontextRoundTrip(benchmark::State& state) {
  std::vector<char> stack(ExecutionContext::StackSize());
  getcontext(&bench_coroutine_context);
  bench_coroutine_context.uc_stack.ss_sp = stack.data();
  bench_coroutine_context.uc_stack.ss_size = stack.size();
  bench_coroutine_context.uc_link = nullptr;
  makecontext(&bench_coroutine_context, &SwapcontextLoop, 0);
  for (auto _ : state) swapcontext(&bench_main_context, &bench_coroutine_context);
  // The coroutine is left suspended in its loop; its stack holds nothing
  // that needs destroying.
}
BENCHMARK(BM_SwapcontextRoundTrip);

void BM_ExecutionContextYieldResume(benchmark::State& state) {
  ExecutionContextPool pool;
  ExecutionContext* context = nullptr;
  ResumeToken* pending = nullptr;
  bool stop = false;
  pool.Run(CORVA_LOCATION, [&](ExecutionContext* c) {
    context = c;
    while (!stop && !c->interrupted()) {
      ResumeToken token;
      pending = &token;
      c->Yield(CORVA_LOCATION, token, nullptr);
    }
  });
  for (auto _ : state) context->Resume(*pending);
  stop = true;
  context->Resume(*pending);
}
BENCHMARK(BM_ExecutionContextYieldResume);

}  // namespace
}  // namespace corva

BENCHMARK_MAIN();
