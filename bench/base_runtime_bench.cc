// Costs of the base library's runtime helpers, each beside a reference in
// the same run:
//
//   - StringPrintf against absl::StrFormat and against snprintf into a
//     std::string, for texts of 16 bytes to 64 KiB. Two
//     snprintf references: "measured" (snprintf(nullptr, 0) for the length,
//     then one snprintf into the sized string: what a caller does without a
//     helper) and "known size" (one snprintf into a string sized in
//     advance: the floor no helper can beat).
//   - the current thread context lookup against a plain thread_local read.

#include <cstdio>
#include <string>

#include "absl/strings/str_format.h"
#include "base/stringprintf.h"
#include "base/tracecontext.h"
#include "benchmark/benchmark.h"

namespace {

// The text is `length - 1` bytes of a string argument and one digit.
std::string Argument(int64_t length) { return std::string(static_cast<size_t>(length - 1), 'x'); }

// Text lengths: short, both sides of the stack buffer's 1024 bytes, long.
void TextLengths(benchmark::internal::Benchmark* b) {
  for (int64_t length : {16, 1000, 1024, 4096, 16384, 65536}) b->Arg(length);
}

void BM_StringPrintf(benchmark::State& state) {
  const std::string arg = Argument(state.range(0));
  for (auto _ : state) {
    std::string out = StringPrintf("%s%d", arg.c_str(), 7);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StringPrintf)->Apply(TextLengths);

void BM_AbslStrFormat(benchmark::State& state) {
  const std::string arg = Argument(state.range(0));
  for (auto _ : state) {
    std::string out = absl::StrFormat("%s%d", arg, 7);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AbslStrFormat)->Apply(TextLengths);

void BM_SnprintfMeasured(benchmark::State& state) {
  const std::string arg = Argument(state.range(0));
  for (auto _ : state) {
    const int length = std::snprintf(nullptr, 0, "%s%d", arg.c_str(), 7);
    std::string out(static_cast<size_t>(length), '\0');
    std::snprintf(&out[0], out.size() + 1, "%s%d", arg.c_str(), 7);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SnprintfMeasured)->Apply(TextLengths);

void BM_SnprintfKnownSize(benchmark::State& state) {
  const std::string arg = Argument(state.range(0));
  const size_t length = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::string out(length, '\0');
    std::snprintf(&out[0], length + 1, "%s%d", arg.c_str(), 7);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SnprintfKnownSize)->Apply(TextLengths);

// ---- Context lookup ----

thread_local base::ThreadContext* plain_slot = nullptr;

void BM_PlainThreadLocalRead(benchmark::State& state) {
  base::ThreadContext context;
  plain_slot = &context;
  for (auto _ : state) {
    base::ThreadContext* current = plain_slot;
    benchmark::DoNotOptimize(current);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainThreadLocalRead);

void BM_CurrentThreadContext(benchmark::State& state) {
  base::CurrentThreadContext();  // created once, outside the loop
  for (auto _ : state) {
    base::ThreadContext* current = base::CurrentThreadContext();
    benchmark::DoNotOptimize(current);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CurrentThreadContext);

void BM_CurrentUserValue(benchmark::State& state) {
  base::SetCurrentUserValue(3);
  for (auto _ : state) {
    uint32_t value = base::CurrentUserValue();
    benchmark::DoNotOptimize(value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CurrentUserValue);

}  // namespace

BENCHMARK_MAIN();
