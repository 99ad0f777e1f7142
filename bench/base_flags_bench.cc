// Costs of the legacy flag layer, each beside Abseil's own flags of the
// same type in the same run:
//
//   - reading a legacy flag (its plain variable) against absl::GetFlag;
//   - reading its value text by name (GetFlagValueText) against Abseil's
//     registry lookup and CurrentValue;
//   - setting it by name from text (SetFlagValue) against absl::SetFlag,
//     and against Abseil's own by-name set (FindCommandLineFlag + ParseFrom).

#include <cstdint>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/commandlineflags.h"
#include "benchmark/benchmark.h"

// Four process-wide flags, a legacy and an Abseil one for each of two types, are the only state
// the benchmarks share. Each timed loop reads or writes one of them, and compiler barriers keep
// the work from being dropped. Nothing restores a flag after a set, so the reads, registered
// first, see 3 and "abc" in the default run order, while a later read would see what a set left
// behind.
BASE_LEGACY_FLAG(int32, bench_legacy_int32, 3, "bench/base_flags_bench", "a legacy int32");
BASE_LEGACY_FLAG(string, bench_legacy_string, "abc", "bench/base_flags_bench", "a legacy string");
ABSL_FLAG(int32_t, bench_absl_int32, 3, "an Abseil int32");
ABSL_FLAG(std::string, bench_absl_string, "abc", "an Abseil string");

namespace {

void BM_ReadLegacyInt32(benchmark::State& state) {
  for (auto _ : state) {
    int32_t value = FLAGS_bench_legacy_int32;
    benchmark::DoNotOptimize(value);
    // Makes the compiler assume memory has changed; otherwise it could load the plain variable
    // once, before the loop, and time nothing.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReadLegacyInt32);

void BM_AbslGetFlagInt32(benchmark::State& state) {
  for (auto _ : state) {
    int32_t value = absl::GetFlag(FLAGS_bench_absl_int32);
    benchmark::DoNotOptimize(value);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AbslGetFlagInt32);

void BM_ReadLegacyString(benchmark::State& state) {
  for (auto _ : state) {
    std::string value = FLAGS_bench_legacy_string;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReadLegacyString);

void BM_AbslGetFlagString(benchmark::State& state) {
  for (auto _ : state) {
    std::string value = absl::GetFlag(FLAGS_bench_absl_string);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_AbslGetFlagString);

void BM_GetFlagValueTextLegacy(benchmark::State& state) {
  // Declared outside the loop so that its storage can be reused from one iteration to the next.
  std::string value;
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetFlagValueText("bench_legacy_int32", &value));
  }
}
BENCHMARK(BM_GetFlagValueTextLegacy);

void BM_AbslCurrentValueByName(benchmark::State& state) {
  for (auto _ : state) {
    // The lookup is part of the timed work. It returns null for an unknown name and the result is
    // used unchecked, so the name must match the ABSL_FLAG definition above.
    std::string value = absl::FindCommandLineFlag("bench_absl_int32")->CurrentValue();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_AbslCurrentValueByName);

void BM_SetFlagValueLegacyInt32(benchmark::State& state) {
  const char* values[] = {"12", "13"};
  int i = 0;
  for (auto _ : state) {
    // The index flips before use: from 0 it gives 1, 0, 1, so the texts go "13", "12", "13" and
    // successive sets in a run store different values.
    std::string message = SetFlagValue("bench_legacy_int32", values[i ^= 1]);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_SetFlagValueLegacyInt32);

void BM_AbslSetFlagInt32(benchmark::State& state) {
  int32_t values[] = {12, 13};
  int i = 0;
  for (auto _ : state) {
    // Takes a typed value, so no text is parsed here, unlike in the two by-name sets.
    absl::SetFlag(&FLAGS_bench_absl_int32, values[i ^= 1]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AbslSetFlagInt32);

void BM_AbslParseFromByNameInt32(benchmark::State& state) {
  const char* values[] = {"12", "13"};
  int i = 0;
  std::string error;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        absl::FindCommandLineFlag("bench_absl_int32")->ParseFrom(values[i ^= 1], &error));
  }
}
BENCHMARK(BM_AbslParseFromByNameInt32);

void BM_SetFlagValueLegacyString(benchmark::State& state) {
  const char* values[] = {"twelve", "thirteen"};
  int i = 0;
  for (auto _ : state) {
    std::string message = SetFlagValue("bench_legacy_string", values[i ^= 1]);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_SetFlagValueLegacyString);

void BM_AbslSetFlagString(benchmark::State& state) {
  // Built as strings before the loop, so converting the literals is not timed.
  const std::string values[] = {"twelve", "thirteen"};
  int i = 0;
  for (auto _ : state) {
    absl::SetFlag(&FLAGS_bench_absl_string, values[i ^= 1]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AbslSetFlagString);

}  // namespace

BENCHMARK_MAIN();
