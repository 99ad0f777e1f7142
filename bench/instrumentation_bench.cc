// Costs of the logger and of the per-thread identity and clock reads that
// every log line and trace makes. Each measured operation runs beside the
// bare operation it is built on, so the overhead reads off side by side.

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "instrumentation/instrumentation_provider.h"
#include "instrumentation/logger.h"
#include "instrumentation/steady_clock.h"
#include "instrumentation/thread_identity.h"
#include "re2/re2.h"

namespace corva {
namespace {

// Takes every line and drops it.
class NullProvider : public InstrumentationProvider {
 public:
  void Log(LogLevel, std::unique_ptr<char[]> line) override { benchmark::DoNotOptimize(line.get()); }
  void RecordTraceEvent(const TraceEvent&) override {}
  void BeginFieldEvent(FieldEvent, uint64_t) override {}
  void EndFieldEvent(FieldEvent, bool, uint64_t) override {}
};

// Reference for a disabled site: one relaxed load of a level and one
// comparison.
void BM_BareRelaxedLoadAndCompare(benchmark::State& state) {
  static std::atomic<LogLevel> level{kInfo};
  int64_t logged = 0;
  for (auto _ : state) {
    if (level.load(std::memory_order_relaxed) <= kFine) ++logged;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(logged);
}
BENCHMARK(BM_BareRelaxedLoadAndCompare);

void BM_DisabledLogSite(benchmark::State& state) {
  Logger::SetGlobalLogLevel(kInfo);
  int64_t i = 0;
  for (auto _ : state) {
    CORVA_LOG(kFine) << "never built " << ++i;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledLogSite);

void EnabledLine(benchmark::State& state, const std::string& text) {
  auto provider = std::make_shared<NullProvider>();
  Logger::Initialize(provider);
  Logger::SetGlobalLogLevel(kInfo);
  for (auto _ : state) {
    CORVA_LOG(kInfo) << text << 200;
  }
  Logger::Initialize(nullptr);
}

void BM_EnabledLineWithoutSecret(benchmark::State& state) {
  EnabledLine(state, "Topic subscription finished with status ");
}
BENCHMARK(BM_EnabledLineWithoutSecret);

void BM_EnabledLineWithoutSecretButKeyLikeText(benchmark::State& state) {
  EnabledLine(state, "Request /v1/topics?alt=json&key=none finished with status ");
}
BENCHMARK(BM_EnabledLineWithoutSecretButKeyLikeText);

void BM_EnabledLineWithSecret(benchmark::State& state) {
  EnabledLine(state, "Request /v1/topics?access_token=ya29.secret&alt=json finished with status ");
}
BENCHMARK(BM_EnabledLineWithSecret);

// The redaction step alone, with its pre-filter, beside the regular
// expression that it skips when no key can match.
const char kLineWithoutKey[] =
    "[4711:NonCorvaThread] push_client.cc:120:OnResponse Topic subscription finished with status 1";

void BM_RedactLineWithoutKey(benchmark::State& state) {
  for (auto _ : state) {
    std::string line = kLineWithoutKey;
    Logger::RedactSensitiveData(&line);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_RedactLineWithoutKey);

void BM_RegexPassOnLineWithoutKey(benchmark::State& state) {
  const RE2 pattern(
      "(access_token=|refresh_token=|client_secret=|client_id=|resourcekey=|code_challenge=|"
      "code_verifier=|state=|[Aa]uthorization:\\s*[Bb]earer)(\\s*)(.*?)([&\\s]|$)");
  for (auto _ : state) {
    std::string line = kLineWithoutKey;
    RE2::GlobalReplace(&line, pattern, "\\1\\2<Redacted>\\4");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_RegexPassOnLineWithoutKey);

void BM_CurrentThreadId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CurrentThreadId());
}
BENCHMARK(BM_CurrentThreadId);

// Reference: asking the kernel every time.
void BM_GettidSyscall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(::syscall(SYS_gettid));
}
BENCHMARK(BM_GettidSyscall);

void BM_SteadyClockNow(benchmark::State& state) {
  SteadyClock* clock = GetRealTimeSteadyClock();
  for (auto _ : state) benchmark::DoNotOptimize(clock->Now());
}
BENCHMARK(BM_SteadyClockNow);

// Reference: the bare monotonic clock read.
void BM_ClockGettimeMonotonic(benchmark::State& state) {
  timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeMonotonic);

}  // namespace
}  // namespace corva

BENCHMARK_MAIN();
