// Speed of the case conversions, in bytes per second, beside the
// references in the same run:
//   ToLower vs ICU's ucasemap_utf8ToLower (and, on ASCII, vs
//   absl::AsciiStrToLower);
//   ToCaseFolded vs ICU's ucasemap_utf8FoldCase.
// Corpora: ASCII, Latin, Cyrillic, CJK and mixed text at 64 B, 4 KiB and
// 1 MiB. Every function returns a new string, as a caller would use it.

#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "benchmark/benchmark.h"
#include "unicode/ucasemap.h"
#include "util/utf8/internal/unilib.h"

namespace {

const char* const kSamples[] = {
    // ASCII
    "The Quick Brown Fox Jumps Over The Lazy Dog; HTTP/1.1 GET /Index.HTML 0123456789!\n",
    // Latin
    "Größere Übungen für Café-Besitzer: ÉLAN, Façade, naïve, DÉJÀ VU, Señor, Ærø.\n",
    // Cyrillic
    "Съешь же ещё этих мягких французских булок, да выпей чаю. МОСКВА, Россия.\n",
    // CJK
    "東京都の天気は晴れです。日本語のテキストと中文文本，还有한국어 문장입니다。\n",
    // Mixed
    "Mixed: ASCII Words, Ünïcödé, 中文, Ελληνικά, Русский, \xF0\x9F\x98\x80 AND More.\n",
};
const char* const kNames[] = {"ascii", "latin", "cyrillic", "cjk", "mixed"};

// Corpus `kind`, `size` bytes, cut on a character boundary.
const std::string& Corpus(int kind, size_t size) {
  static std::vector<std::string>* cache = new std::vector<std::string>(5 * 3);
  const int slot = kind * 3 + (size == 64 ? 0 : size == 4096 ? 1 : 2);
  std::string& text = (*cache)[slot];
  if (!text.empty()) return text;
  while (text.size() < size) text += kSamples[kind];
  text.resize(TruncateToCharBoundary(text.data(), static_cast<int64_t>(size)));
  return text;
}

void Args(benchmark::internal::Benchmark* b, int first, int last) {
  for (int kind = first; kind <= last; ++kind) {
    for (int size : {64, 4096, 1 << 20}) b->Args({kind, size});
  }
}
void AllArgs(benchmark::internal::Benchmark* b) { Args(b, 0, 4); }
void AsciiArgs(benchmark::internal::Benchmark* b) { Args(b, 0, 0); }

template <typename F>
void Run(benchmark::State& state, F f) {
  const std::string& text = Corpus(static_cast<int>(state.range(0)), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(f(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
  state.SetLabel(kNames[state.range(0)]);
}

UCaseMap* IcuCaseMap() {
  static UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  }();
  return map;
}

template <typename IcuFunction>
std::string IcuMap(IcuFunction icu, const std::string& s) {
  std::string out(s.size() * 3 + 4, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = icu(IcuCaseMap(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                        static_cast<int32_t>(s.size()), &status);
  out.resize(U_SUCCESS(status) ? n : 0);
  return out;
}

void BM_ToLower(benchmark::State& state) {
  Run(state, [](const std::string& s) { return ToLower(std::string_view(s)); });
}
void BM_IcuToLower(benchmark::State& state) {
  Run(state, [](const std::string& s) { return IcuMap(ucasemap_utf8ToLower, s); });
}
void BM_AbslAsciiStrToLower(benchmark::State& state) {
  Run(state, [](const std::string& s) { return absl::AsciiStrToLower(s); });
}
BENCHMARK(BM_ToLower)->Apply(AllArgs);
BENCHMARK(BM_IcuToLower)->Apply(AllArgs);
BENCHMARK(BM_AbslAsciiStrToLower)->Apply(AsciiArgs);

void BM_ToCaseFolded(benchmark::State& state) {
  Run(state, [](const std::string& s) { return ToCaseFolded(std::string_view(s)); });
}
void BM_IcuFoldCase(benchmark::State& state) {
  Run(state, [](const std::string& s) { return IcuMap(ucasemap_utf8FoldCase, s); });
}
BENCHMARK(BM_ToCaseFolded)->Apply(AllArgs);
BENCHMARK(BM_IcuFoldCase)->Apply(AllArgs);

}  // namespace

BENCHMARK_MAIN();
