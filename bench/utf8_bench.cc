// Speed of UTF-8 validation and repair, in bytes per second, beside the
// references in the same run:
//   IsWellFormedUtf8, WellFormedUtf8Length and IsValidForInterchange vs
//   protobuf's IsStructurallyValidUTF8 and simdjson's validate_utf8;
//   ReplaceInvalidWithFFFD vs ICU's u_strFromUTF8WithSub + u_strToUTF8;
//   ReplaceInvalidWithFFFD and CoerceToWellFormedUtf8 (new strings) on
//   valid text vs IsWellFormedUtf8 followed by one copy into a new string.
//   The same three checks on short texts (4 to 200 B) vs the byte walk
//   (the interchange state table for IsValidForInterchange) and the widest
//   vector path called directly: the BM_Short* rows, also shown side by
//   side in a table after the run.
// Corpora: ASCII, Latin, CJK, emoji and mixed text at 64 B, 4 KiB and
// 1 MiB; the repair also runs on mixed text with one bad byte in 64.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "google/protobuf/stubs/common.h"
#include "simdjson.h"
#include "unicode/ustring.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/unilib_internal.h"

namespace {

const char* const kSamples[] = {
    // ASCII
    "The quick brown fox jumps over the lazy dog; 0123456789 (and more)!\n",
    // Latin
    "Größere Übungen für Café-Besitzer: élan, façade, naïve, déjà vu, señor.\n",
    // CJK
    "東京都の天気は晴れです。日本語のテキストと中文文本，还有한국어 문장。\n",
    // Emoji
    "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x9A\x80\xF0\x9F\x8C\x8D"
    "\xF0\x9F\x8D\x95\xF0\x9F\x92\xA1\xF0\x9F\x93\x9A\xF0\x9F\x94\xA5\xF0\x9F\x98\x8E",
    // Mixed
    "Mixed: ASCII words, Ünïcödé, 中文, Ελληνικά, русский, \xF0\x9F\x98\x80 and more.\n",
};
const char* const kNames[] = {"ascii", "latin", "cjk", "emoji", "mixed", "broken"};

// Corpus `kind` (the sixth is mixed text with a bad byte every 64 bytes),
// `size` bytes, cut on a character boundary.
const std::string& Corpus(int kind, size_t size) {
  static auto* cache = new std::map<std::pair<int, size_t>, std::string>();
  std::string& text = (*cache)[{kind, size}];
  if (!text.empty()) return text;
  const std::string sample = kSamples[kind == 5 ? 4 : kind];
  while (text.size() < size) text += sample;
  text.resize(TruncateToCharBoundary(text.data(), static_cast<int64_t>(size)));
  if (kind == 5) {
    for (size_t i = 32; i < text.size(); i += 64) text[i] = '\xFF';
  }
  return text;
}

void Args(benchmark::internal::Benchmark* b, int kinds) {
  for (int kind = 0; kind < kinds; ++kind) {
    for (int size : {64, 4096, 1 << 20}) b->Args({kind, size});
  }
}
void ValidArgs(benchmark::internal::Benchmark* b) { Args(b, 5); }
void AllArgs(benchmark::internal::Benchmark* b) { Args(b, 6); }

template <typename F>
void Run(benchmark::State& state, F f) {
  const std::string& text = Corpus(static_cast<int>(state.range(0)), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(f(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
  state.SetLabel(kNames[state.range(0)]);
}

void BM_IsWellFormedUtf8(benchmark::State& state) {
  Run(state, [](const std::string& s) { return IsWellFormedUtf8(s.data(), static_cast<int>(s.size())); });
}
void BM_ProtobufIsStructurallyValidUTF8(benchmark::State& state) {
  Run(state, [](const std::string& s) {
    return google::protobuf::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(s.size()));
  });
}
void BM_SimdjsonValidateUtf8(benchmark::State& state) {
  Run(state, [](const std::string& s) { return simdjson::validate_utf8(s.data(), s.size()); });
}
void BM_WellFormedUtf8Length(benchmark::State& state) {
  Run(state, [](const std::string& s) {
    return WellFormedUtf8Length(s.data(), static_cast<int>(s.size()));
  });
}
void BM_IsValidForInterchange(benchmark::State& state) {
  Run(state, [](const std::string& s) {
    return IsValidForInterchange(s.data(), static_cast<int>(s.size()));
  });
}
BENCHMARK(BM_IsWellFormedUtf8)->Apply(ValidArgs);
BENCHMARK(BM_WellFormedUtf8Length)->Apply(ValidArgs);
BENCHMARK(BM_IsValidForInterchange)->Apply(ValidArgs);
BENCHMARK(BM_ProtobufIsStructurallyValidUTF8)->Apply(ValidArgs);
BENCHMARK(BM_SimdjsonValidateUtf8)->Apply(ValidArgs);

// Short texts: each check beside the two ways it could be done otherwise,
// the byte walk (the interchange state table for IsValidForInterchange)
// and the widest vector path called directly, the BM_Short* rows (the
// vector path's name ends in Vector); the check should be no slower than
// the faster of the two at any length, and is held to 1.20 times it. After
// the run a table gives the three side by side and the check's time over
// the faster one's, and counts the cells over 1.10 and over 1.20. With
// CORVA_UTF8_BENCH_SWEEP=1 in the environment the rows cover every length
// from 1 to 32 bytes and ten more up to 256.
std::vector<int> ShortSizes() {
  if (std::getenv("CORVA_UTF8_BENCH_SWEEP") == nullptr) return {4, 8, 16, 24, 32, 48, 96, 200};
  std::vector<int> sizes;
  for (int size = 1; size <= 32; ++size) sizes.push_back(size);
  for (int size : {40, 48, 64, 80, 96, 128, 160, 192, 224, 256}) sizes.push_back(size);
  return sizes;
}
void ShortArgs(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 5; ++kind) {
    for (int size : ShortSizes()) b->Args({kind, size});
  }
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}
const Utf8Path kWidest = WidestUtf8Path();

void BM_ShortIsWellFormedUtf8(benchmark::State& state) { BM_IsWellFormedUtf8(state); }
void BM_ShortIsWellFormedUtf8ByteWalk(benchmark::State& state) {
  Run(state, [](const std::string& s) {
    return IsWellFormedUtf8ByteWalk(s.data(), static_cast<int>(s.size()));
  });
}
void BM_ShortIsWellFormedUtf8Vector(benchmark::State& state) {
  Run(state, [](const std::string& s) { return WellFormedUtf8LengthOn(kWidest, s) == s.size(); });
}
void BM_ShortWellFormedUtf8Length(benchmark::State& state) { BM_WellFormedUtf8Length(state); }
void BM_ShortWellFormedUtf8LengthByteWalk(benchmark::State& state) {
  Run(state, [](const std::string& s) {
    return WellFormedUtf8LengthByteWalk(s.data(), static_cast<int>(s.size()));
  });
}
void BM_ShortWellFormedUtf8LengthVector(benchmark::State& state) {
  Run(state, [](const std::string& s) { return WellFormedUtf8LengthOn(kWidest, s); });
}
void BM_ShortIsValidForInterchange(benchmark::State& state) { BM_IsValidForInterchange(state); }
void BM_ShortIsValidForInterchangeByteWalk(benchmark::State& state) {
  Run(state, [](const std::string& s) {
    return IsValidForInterchangeByteWalk(s.data(), static_cast<int>(s.size()));
  });
}
void BM_ShortIsValidForInterchangeVector(benchmark::State& state) {
  Run(state, [](const std::string& s) { return ValidForInterchangeLengthOn(kWidest, s) == s.size(); });
}
BENCHMARK(BM_ShortIsWellFormedUtf8)->Apply(ShortArgs);
BENCHMARK(BM_ShortIsWellFormedUtf8ByteWalk)->Apply(ShortArgs);
BENCHMARK(BM_ShortIsWellFormedUtf8Vector)->Apply(ShortArgs);
BENCHMARK(BM_ShortWellFormedUtf8Length)->Apply(ShortArgs);
BENCHMARK(BM_ShortWellFormedUtf8LengthByteWalk)->Apply(ShortArgs);
BENCHMARK(BM_ShortWellFormedUtf8LengthVector)->Apply(ShortArgs);
BENCHMARK(BM_ShortIsValidForInterchange)->Apply(ShortArgs);
BENCHMARK(BM_ShortIsValidForInterchangeByteWalk)->Apply(ShortArgs);
BENCHMARK(BM_ShortIsValidForInterchangeVector)->Apply(ShortArgs);

// The console's rows, then the BM_Short* rows as a table: for each check,
// text and length the real time per call of the check, the byte walk and
// the vector path (the least over repetitions), and the check's over the
// faster of the other two.
class ShortTableReporter : public benchmark::ConsoleReporter {
 public:
  explicit ShortTableReporter(bool color)
      : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      std::string check = run.run_name.function_name;
      if (check.rfind("BM_Short", 0) != 0 || run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min") continue;
      check.erase(0, 8);
      int way = 0;
      for (const auto& [suffix, index] : {std::pair<std::string, int>{"ByteWalk", 1}, {"Vector", 2}}) {
        if (check.size() > suffix.size() &&
            check.compare(check.size() - suffix.size(), suffix.size(), suffix) == 0) {
          check.resize(check.size() - suffix.size());
          way = index;
        }
      }
      int kind = 0, size = 0;
      std::sscanf(run.run_name.args.c_str(), "%d/%d", &kind, &size);
      const double ns = 1e9 * run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      double& cell = cells_[{check, kind, size}][way];
      cell = cell == 0 ? ns : std::min(cell, ns);
    }
  }
  void Finalize() override {
    if (cells_.empty()) return;
    std::ostream& out = GetOutputStream();
    out << "\nShort texts, ns per call; ratio: the check's time over the faster of the walk's and "
           "the vector path's\n";
    char line[160];
    std::snprintf(line, sizeof line, "%-22s %-6s %5s %8s %8s %8s %6s\n", "check", "text", "bytes",
                  "check", "walk", "vector", "ratio");
    out << line;
    int cells = 0, over = 0, over_target = 0;
    double worst = 0;
    std::string worst_cell;
    for (const auto& [key, ns] : cells_) {
      const auto& [check, kind, size] = key;
      if (ns[0] == 0 || ns[1] == 0 || ns[2] == 0) continue;
      const double ratio = ns[0] / std::min(ns[1], ns[2]);
      const size_t bytes = Corpus(kind, size).size();
      std::snprintf(line, sizeof line, "%-22s %-6s %5zu %8.2f %8.2f %8.2f %6.2f\n", check.c_str(),
                    kNames[kind], bytes, ns[0], ns[1], ns[2], ratio);
      out << line;
      ++cells;
      over += ratio > 1.10;
      over_target += ratio > 1.20;
      if (ratio > worst) {
        worst = ratio;
        worst_cell = check + " " + kNames[kind] + " " + std::to_string(bytes) + " B";
      }
    }
    std::snprintf(line, sizeof line, "%d of %d over 1.10, %d over 1.20; worst %.2f (%s)\n", over,
                  cells, over_target, worst, worst_cell.c_str());
    out << line;
  }

 private:
  std::map<std::tuple<std::string, int, int>, std::array<double, 3>> cells_;
};

void BM_ReplaceInvalidWithFFFD(benchmark::State& state) {
  Run(state, [](const std::string& s) { return ReplaceInvalidWithFFFD(std::string_view(s)); });
}
void BM_IcuConvertAndBack(benchmark::State& state) {
  std::vector<UChar> utf16;
  Run(state, [&utf16](const std::string& s) {
    utf16.resize(s.size() + 1);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, s.data(),
                         static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
    std::string out(s.size() * 3 + 4, '\0');
    int32_t out_length = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, utf16.data(), length,
                &status);
    out.resize(out_length);
    return out;
  });
}
BENCHMARK(BM_ReplaceInvalidWithFFFD)->Apply(AllArgs);
BENCHMARK(BM_IcuConvertAndBack)->Apply(AllArgs);

// On valid text a repair should cost no more than the check and one copy.
void BM_CoerceToWellFormedUtf8(benchmark::State& state) {
  Run(state, [](const std::string& s) { return CoerceToWellFormedUtf8(std::string_view(s), '?'); });
}
void BM_IsWellFormedUtf8AndCopy(benchmark::State& state) {
  Run(state, [](const std::string& s) {
    benchmark::DoNotOptimize(IsWellFormedUtf8(s.data(), static_cast<int>(s.size())));
    return std::string(s);
  });
}
BENCHMARK(BM_CoerceToWellFormedUtf8)->Apply(ValidArgs);
BENCHMARK(BM_IsWellFormedUtf8AndCopy)->Apply(ValidArgs);

}  // namespace

// The table follows the console's rows only; in another format
// (--benchmark_format) the rows are as the library writes them.
int main(int argc, char** argv) {
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--benchmark_format=", 0) == 0) console = arg == "--benchmark_format=console";
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (console) {
    ShortTableReporter reporter(isatty(STDOUT_FILENO) != 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
