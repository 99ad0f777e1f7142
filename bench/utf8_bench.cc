// Speed of UTF-8 validation and repair, in bytes per second, beside the
// references in the same run:
//   IsWellFormedUtf8, WellFormedUtf8Length and IsValidForInterchange vs
//   protobuf's IsStructurallyValidUTF8 and simdjson's validate_utf8;
//   ReplaceInvalidWithFFFD vs ICU's u_strFromUTF8WithSub + u_strToUTF8;
//   ReplaceInvalidWithFFFD and CoerceToWellFormedUtf8 (new strings) on
//   valid text vs IsWellFormedUtf8 followed by one copy into a new string.
//   The same three checks on short texts (8, 48, 96 and 200 B) vs the byte
//   walk (the interchange state table for IsValidForInterchange) that the
//   vector paths took over from: the BM_Short* rows.
// Corpora: ASCII, Latin, CJK, emoji and mixed text at 64 B, 4 KiB and
// 1 MiB; the repair also runs on mixed text with one bad byte in 64.

#include <map>
#include <string>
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

// Short texts: each check beside the byte walk it replaced, which must
// not be faster at any of these lengths.
void ShortArgs(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 5; ++kind) {
    for (int size : {8, 48, 96, 200}) b->Args({kind, size});
  }
}
void BM_ShortIsWellFormedUtf8(benchmark::State& state) { BM_IsWellFormedUtf8(state); }
void BM_ShortIsWellFormedUtf8ByteWalk(benchmark::State& state) {
  Run(state, [](const std::string& s) {
    return IsWellFormedUtf8ByteWalk(s.data(), static_cast<int>(s.size()));
  });
}
void BM_ShortWellFormedUtf8Length(benchmark::State& state) { BM_WellFormedUtf8Length(state); }
void BM_ShortWellFormedUtf8LengthByteWalk(benchmark::State& state) {
  Run(state, [](const std::string& s) {
    return WellFormedUtf8LengthByteWalk(s.data(), static_cast<int>(s.size()));
  });
}
void BM_ShortIsValidForInterchange(benchmark::State& state) { BM_IsValidForInterchange(state); }
void BM_ShortIsValidForInterchangeByteWalk(benchmark::State& state) {
  Run(state, [](const std::string& s) {
    return IsValidForInterchangeByteWalk(s.data(), static_cast<int>(s.size()));
  });
}
BENCHMARK(BM_ShortIsWellFormedUtf8)->Apply(ShortArgs);
BENCHMARK(BM_ShortIsWellFormedUtf8ByteWalk)->Apply(ShortArgs);
BENCHMARK(BM_ShortWellFormedUtf8Length)->Apply(ShortArgs);
BENCHMARK(BM_ShortWellFormedUtf8LengthByteWalk)->Apply(ShortArgs);
BENCHMARK(BM_ShortIsValidForInterchange)->Apply(ShortArgs);
BENCHMARK(BM_ShortIsValidForInterchangeByteWalk)->Apply(ShortArgs);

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

BENCHMARK_MAIN();
