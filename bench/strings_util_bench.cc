// Costs of the string utilities, each beside the library routine a caller
// would otherwise use, on the same data in the same run:
// - FastStringMatcher::FindAll against std::boyer_moore_horspool_searcher
//   and glibc's memmem, all occurrences of patterns of 4, 16 and 64 bytes
//   in 1 MiB of text;
// - SplitWithEscapes and SplitCsvLine against absl::StrSplit on the same
//   text without escapes or quotes;
// - CountOccurrences against a loop of string_view::find.

#include <string.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "benchmark/benchmark.h"
#include "strings/faststringmatcher.h"
#include "strings/split.h"
#include "strings/util.h"

namespace {

constexpr size_t kTextSize = 1 << 20;

// Lower-case letters and blanks in a fixed pseudo-random order: many
// partial matches, few whole ones.
const std::string& Text() {
  static const std::string text = [] {
    std::string t(kTextSize, ' ');
    uint32_t seed = 2463534242u;
    for (char& c : t) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      const uint32_t r = seed % 32;
      c = r < 26 ? static_cast<char>('a' + r) : ' ';
    }
    return t;
  }();
  return text;
}

// A pattern of `length` bytes taken from the middle of the text, so it
// occurs at least once.
std::string Pattern(int64_t length) {
  return Text().substr(kTextSize / 2 + 12345, static_cast<size_t>(length));
}

void BM_FastStringMatcherFindAll(benchmark::State& state) {
  const std::string& text = Text();
  const std::string pattern = Pattern(state.range(0));
  const FastStringMatcher matcher(pattern.data(), pattern.size());
  for (auto _ : state) {
    std::vector<const char*> found = matcher.FindAll(text.data(), text.size());
    benchmark::DoNotOptimize(found.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FastStringMatcherFindAll)->Arg(4)->Arg(16)->Arg(64);

void BM_HorspoolFindAll(benchmark::State& state) {
  const std::string& text = Text();
  const std::string pattern = Pattern(state.range(0));
  const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
  for (auto _ : state) {
    std::vector<const char*> found;
    const char* from = text.data();
    const char* const end = text.data() + text.size();
    while (true) {
      const char* hit = std::search(from, end, searcher);
      if (hit == end) break;
      found.push_back(hit);
      from = hit + 1;
    }
    benchmark::DoNotOptimize(found.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_HorspoolFindAll)->Arg(4)->Arg(16)->Arg(64);

void BM_MemmemFindAll(benchmark::State& state) {
  const std::string& text = Text();
  const std::string pattern = Pattern(state.range(0));
  for (auto _ : state) {
    std::vector<const char*> found;
    const char* from = text.data();
    const char* const end = text.data() + text.size();
    while (const void* hit = memmem(from, static_cast<size_t>(end - from), pattern.data(),
                                    pattern.size())) {
      found.push_back(static_cast<const char*>(hit));
      from = static_cast<const char*>(hit) + 1;
    }
    benchmark::DoNotOptimize(found.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MemmemFindAll)->Arg(4)->Arg(16)->Arg(64);

// Comma-separated fields of 1 to 12 letters: range(0) bytes, no escapes,
// no quotes, no blanks.
std::string Fields(int64_t size) {
  std::string line;
  uint32_t seed = 88172645u;
  while (line.size() < static_cast<size_t>(size)) {
    seed = seed * 1664525u + 1013904223u;
    const size_t length = 1 + (seed >> 24) % 12;
    for (size_t i = 0; i < length; ++i) line.push_back(static_cast<char>('a' + (seed >> i) % 26));
    line.push_back(',');
  }
  line.back() = 'z';
  return line;
}

void BM_SplitWithEscapes(benchmark::State& state) {
  const std::string text = Fields(state.range(0));
  std::vector<std::string> tokens;
  for (auto _ : state) {
    tokens.clear();
    SplitWithEscapes(text, ',', &tokens);
    benchmark::DoNotOptimize(tokens.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SplitWithEscapes)->Arg(256)->Arg(64 << 10);

void BM_StrSplitToStrings(benchmark::State& state) {
  const std::string text = Fields(state.range(0));
  std::vector<std::string> tokens;
  for (auto _ : state) {
    tokens.clear();
    for (const absl::string_view piece : absl::StrSplit(text, ',', absl::SkipEmpty())) {
      tokens.emplace_back(piece);
    }
    benchmark::DoNotOptimize(tokens.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StrSplitToStrings)->Arg(256)->Arg(64 << 10);

void BM_SplitCsvLineToStrings(benchmark::State& state) {
  const std::string text = Fields(state.range(0));
  std::vector<std::string> fields;
  for (auto _ : state) {
    fields.clear();
    SplitCsvLine(text, ',', &fields);
    benchmark::DoNotOptimize(fields.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SplitCsvLineToStrings)->Arg(256)->Arg(64 << 10);

// In place: each round splits a fresh copy of the line (the copy is part
// of the cost of an in-place splitter that is handed a const line).
void BM_SplitCsvLineInPlace(benchmark::State& state) {
  const std::string text = Fields(state.range(0));
  std::vector<char> buffer(text.size() + 1);
  std::vector<char*> fields;
  for (auto _ : state) {
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    fields.clear();
    SplitCsvLine(buffer.data(), ',', &fields);
    benchmark::DoNotOptimize(fields.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SplitCsvLineInPlace)->Arg(256)->Arg(64 << 10);

void BM_StrSplitToViews(benchmark::State& state) {
  const std::string text = Fields(state.range(0));
  std::vector<absl::string_view> fields;
  for (auto _ : state) {
    fields.clear();
    for (const absl::string_view piece : absl::StrSplit(text, ',')) fields.push_back(piece);
    benchmark::DoNotOptimize(fields.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StrSplitToViews)->Arg(256)->Arg(64 << 10);

const char* const kCountPatterns[] = {"e", "ab", "the q"};

void BM_CountOccurrences(benchmark::State& state) {
  const std::string& text = Text();
  const absl::string_view pattern = kCountPatterns[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(CountOccurrences(text, pattern));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CountOccurrences)->DenseRange(0, 2);

void BM_StringViewFindLoop(benchmark::State& state) {
  const std::string_view text = Text();
  const std::string_view pattern = kCountPatterns[state.range(0)];
  for (auto _ : state) {
    size_t count = 0;
    for (size_t pos = text.find(pattern); pos != std::string_view::npos;
         pos = text.find(pattern, pos + 1)) {
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StringViewFindLoop)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
