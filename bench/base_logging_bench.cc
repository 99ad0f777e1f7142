// Costs of the base library's log, each beside a reference in the same run:
// a verbose-log site that is off beside a bare relaxed load and compare, a
// site that is on at the highest level beside one at an ordinary level, one
// INFO line handed to a sink that drops it (or sent nowhere) beside spdlog
// writing the same text to its null sink, a rate-limited statement that
// does not log beside spdlog's statement below its level, and the
// hand-built prefix beside snprintf with the same format.

#include <time.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "base/logging_flags.h"
#include "benchmark/benchmark.h"
#include "spdlog/logger.h"
#include "spdlog/sinks/null_sink.h"

namespace {

// ---- A verbose-log site that is off ----

void BM_BareRelaxedLoadAndCompare(benchmark::State& state) {
  static std::atomic<int> level{0};
  int64_t on = 0;
  for (auto _ : state) {
    if (1 <= level.load(std::memory_order_relaxed)) ++on;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(on);
}
BENCHMARK(BM_BareRelaxedLoadAndCompare);

void BM_DisabledVlogSite(benchmark::State& state) {
  int64_t on = 0;
  for (auto _ : state) {
    if (VLOG_IS_ON(1)) ++on;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(on);
}
BENCHMARK(BM_DisabledVlogSite);

void BM_DisabledVlogStatement(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    VLOG(1) << "never built " << ++i;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledVlogStatement);

// ---- A verbose-log site that is on ----
//
// The same test at a site whose level is on, at an ordinary level and at
// the highest one, with 200 `vmodule` entries that match neither (they
// make any read of the levels in force cost what a site must not pay).

// While it lives, the global level is `level` and 200 entries are in force.
class VerboseLevelInForce {
 public:
  explicit VerboseLevelInForce(int level)
      : saved_v_(absl::GetFlag(FLAGS_v)), saved_vmodule_(absl::GetFlag(FLAGS_vmodule)) {
    std::string vmodule;
    for (int i = 0; i < 200; ++i) {
      vmodule += (i == 0 ? "" : ",") + std::string("no_such_module_") + std::to_string(i) + "=1";
    }
    absl::SetFlag(&FLAGS_vmodule, vmodule);
    absl::SetFlag(&FLAGS_v, level);
  }
  ~VerboseLevelInForce() {
    absl::SetFlag(&FLAGS_v, saved_v_);
    absl::SetFlag(&FLAGS_vmodule, saved_vmodule_);
  }

 private:
  const int32_t saved_v_;
  const std::string saved_vmodule_;
};

// One site and one loop for both levels, so that the rows differ only in
// the level the site holds: 5 (the reference) and INT_MAX.
void BM_VlogSiteOn(benchmark::State& state) {
  const VerboseLevelInForce in_force(static_cast<int>(state.range(0)));
  int64_t on = 0;
  for (auto _ : state) {
    if (VLOG_IS_ON(1)) ++on;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(on);
}
BENCHMARK(BM_VlogSiteOn)->ArgName("level")->Arg(5)->Arg(INT_MAX);

// ---- One INFO line to a null sink ----

class NullSink : public LogSink {
 public:
  void Send(const LogMessageData& data) override { benchmark::DoNotOptimize(data.text.data()); }
};

void BM_SpdlogInfoToNullSink(benchmark::State& state) {
  auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  spdlog::logger logger("bench", sink);
  logger.set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) logger.info("request {} done in {} ms", ++i, 3.5);
}
BENCHMARK(BM_SpdlogInfoToNullSink);

// While it lives, LOG lines go to no standard error (only to global sinks).
struct NothingToStandardError {
  NothingToStandardError() {
    absl::SetFlag(&FLAGS_logtostderr, false);
    absl::SetFlag(&FLAGS_alsologtostderr, false);
    absl::SetFlag(&FLAGS_stderrthreshold, base_logging::FATAL);
  }
  absl::FlagSaver saver;  // made first, so it restores the flags
};

// The message goes to the sink only (no standard error, no global sinks).
void BM_InfoLineToNullSink(benchmark::State& state) {
  NullSink sink;
  int i = 0;
  for (auto _ : state) {
    LogMessage(BASE_LOGGING_SOURCE_FILE, __LINE__, base_logging::INFO).ToSinkOnly(&sink).stream()
        << "request " << ++i << " done in " << 3.5 << " ms";
  }
}
BENCHMARK(BM_InfoLineToNullSink);

// The same line sent nowhere: ToSink(nullptr, false) silences it.
void BM_InfoLineToNothing(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    LogMessage(BASE_LOGGING_SOURCE_FILE, __LINE__, base_logging::INFO).ToSink(nullptr, false).stream()
        << "request " << ++i << " done in " << 3.5 << " ms";
  }
}
BENCHMARK(BM_InfoLineToNothing);

// LOG(INFO) with standard error turned off and one global sink.
void BM_LogInfoToGlobalNullSink(benchmark::State& state) {
  const NothingToStandardError quiet;
  NullSink sink;
  base_logging::AddLogSink(&sink);
  int i = 0;
  for (auto _ : state) LOG(INFO) << "request " << ++i << " done in " << 3.5 << " ms";
  base_logging::RemoveLogSink(&sink);
}
BENCHMARK(BM_LogInfoToGlobalNullSink);

// ---- A rate-limited statement that does not log ----
//
// LOG_EVERY_N_SEC inside its period (a counter and a clock read) and with
// a period of a millisecond (where every call reads the precise clock)
// beside LOG_EVERY_N between its lines (a counter only) and spdlog's
// statement below its logger's level. The first call of each site logs;
// the flags send that line nowhere (and so the millisecond's lines).

void BM_LogEveryNSecInsideItsPeriod(benchmark::State& state) {
  const NothingToStandardError quiet;
  int i = 0;
  for (auto _ : state) LOG_EVERY_N_SEC(INFO, 1e6) << "request " << ++i << " done";
}
BENCHMARK(BM_LogEveryNSecInsideItsPeriod);

// A period of a millisecond: every call is near the end of its period.
void BM_LogEveryNSecOfAMillisecond(benchmark::State& state) {
  const NothingToStandardError quiet;
  int i = 0;
  for (auto _ : state) LOG_EVERY_N_SEC(INFO, 1e-3) << "request " << ++i << " done";
}
BENCHMARK(BM_LogEveryNSecOfAMillisecond);

void BM_LogEveryNBetweenItsLines(benchmark::State& state) {
  const NothingToStandardError quiet;
  int i = 0;
  for (auto _ : state) LOG_EVERY_N(INFO, 1000000000) << "request " << ++i << " done";
}
BENCHMARK(BM_LogEveryNBetweenItsLines);

void BM_SpdlogBelowItsLevel(benchmark::State& state) {
  auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  spdlog::logger logger("bench", sink);
  logger.set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) logger.debug("request {} done", ++i);
}
BENCHMARK(BM_SpdlogBelowItsLevel);

// ---- The prefix ----

// A record as a message has it when it is written.
struct PrefixRecord {
  PrefixRecord() {
    data.severity = base_logging::INFO;
    data.tid = 4711;
    data.base_filename = "push_notification_manager.cc";
    data.line = 1234;
    data.timestamp = absl::Now();
  }
  LogMessageData data;
};

void BM_FormatLogPrefix(benchmark::State& state) {
  PrefixRecord record;
  std::string out;
  for (auto _ : state) {
    out.clear();
    base_logging::FormatLogPrefix(record.data, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatLogPrefix);

// Every line in a new second: the local time is looked up each time.
void BM_FormatLogPrefixNewSecond(benchmark::State& state) {
  PrefixRecord record;
  std::string out;
  for (auto _ : state) {
    record.data.timestamp += absl::Seconds(1);
    out.clear();
    base_logging::FormatLogPrefix(record.data, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatLogPrefixNewSecond);

// The same format with snprintf, from fields already broken down.
void BM_SnprintfPrefix(benchmark::State& state) {
  PrefixRecord record;
  const absl::CivilSecond civil = absl::ToCivilSecond(record.data.timestamp, absl::LocalTimeZone());
  const int micros = static_cast<int>(absl::ToInt64Microseconds(
      record.data.timestamp - absl::FromCivil(civil, absl::LocalTimeZone())));
  char buffer[128];
  std::string out;
  for (auto _ : state) {
    const int n = std::snprintf(buffer, sizeof(buffer), "%c%02d%02d %02d:%02d:%02d.%06d %7d %s:%d] ",
                                'I', civil.month(), civil.day(), civil.hour(), civil.minute(),
                                civil.second(), micros, static_cast<int>(record.data.tid),
                                "push_notification_manager.cc", record.data.line);
    out.assign(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SnprintfPrefix);

// snprintf with the time broken down by localtime_r for every line, as a
// printf-based prefix has to.
void BM_LocaltimeAndSnprintfPrefix(benchmark::State& state) {
  PrefixRecord record;
  const int64_t micros_since_epoch = absl::ToUnixMicros(record.data.timestamp);
  char buffer[128];
  std::string out;
  for (auto _ : state) {
    const time_t seconds = static_cast<time_t>(micros_since_epoch / 1000000);
    struct tm tm;
    localtime_r(&seconds, &tm);
    const int n = std::snprintf(buffer, sizeof(buffer), "%c%02d%02d %02d:%02d:%02d.%06d %7d %s:%d] ",
                                'I', tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                static_cast<int>(micros_since_epoch % 1000000),
                                static_cast<int>(record.data.tid), "push_notification_manager.cc",
                                record.data.line);
    out.assign(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LocaltimeAndSnprintfPrefix);

}  // namespace

BENCHMARK_MAIN();
