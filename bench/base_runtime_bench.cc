// Costs of the base library's runtime helpers, each beside a reference in
// the same run:
//
//   - StringPrintf against absl::StrFormat and against snprintf into a
//     std::string, for texts of 16 bytes to 64 KiB. Two
//     snprintf references: "measured" (snprintf(nullptr, 0) for the length,
//     then one snprintf into the sized string: what a caller does without a
//     helper) and "known size" (one snprintf into a string sized in
//     advance: the floor no helper can beat).
//   - StringPrintf of texts made of many conversions (64 x "%.17g ",
//     256 and 4096 x "%016llx"), against snprintf into a string of known
//     size.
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

// ---- Texts of many conversions ----
//
// One argument repeated: the format is built at run time, so each call
// passes the argument as many times as the format has conversions.

#define CORVA_R4(x) x, x, x, x
#define CORVA_R16(x) CORVA_R4(x), CORVA_R4(x), CORVA_R4(x), CORVA_R4(x)
#define CORVA_R64(x) CORVA_R16(x), CORVA_R16(x), CORVA_R16(x), CORVA_R16(x)
#define CORVA_R256(x) CORVA_R64(x), CORVA_R64(x), CORVA_R64(x), CORVA_R64(x)
#define CORVA_R1024(x) CORVA_R256(x), CORVA_R256(x), CORVA_R256(x), CORVA_R256(x)
#define CORVA_R4096(x) CORVA_R1024(x), CORVA_R1024(x), CORVA_R1024(x), CORVA_R1024(x)

std::string Repeated(const char* conversion, int count) {
  std::string format;
  for (int i = 0; i < count; ++i) format += conversion;
  return format;
}

// 64 x "%.17g " of 0.1: 1280 bytes.
const std::string& DoublesFormat() {
  static const std::string* const format = new std::string(Repeated("%.17g ", 64));
  return *format;
}
// `count` x "%016llx": 16 bytes each.
const std::string& HexFormat(int count) {
  static const std::string* const f256 = new std::string(Repeated("%016llx", 256));
  static const std::string* const f4096 = new std::string(Repeated("%016llx", 4096));
  return count == 256 ? *f256 : *f4096;
}

// The formats are not literals: the compiler cannot check them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

void BM_StringPrintfDoubles(benchmark::State& state) {
  const char* const format = DoublesFormat().c_str();
  const double d = 0.1;
  for (auto _ : state) {
    std::string out = StringPrintf(format, CORVA_R64(d));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StringPrintfDoubles);

void BM_SnprintfKnownSizeDoubles(benchmark::State& state) {
  const char* const format = DoublesFormat().c_str();
  const double d = 0.1;
  const size_t length = static_cast<size_t>(std::snprintf(nullptr, 0, format, CORVA_R64(d)));
  for (auto _ : state) {
    std::string out(length, '\0');
    std::snprintf(&out[0], length + 1, format, CORVA_R64(d));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SnprintfKnownSizeDoubles);

std::string PrintHex(int count, unsigned long long v) {
  const char* const format = HexFormat(count).c_str();
  return count == 256 ? StringPrintf(format, CORVA_R256(v)) : StringPrintf(format, CORVA_R4096(v));
}

int SnprintfHex(int count, char* out, size_t size, unsigned long long v) {
  const char* const format = HexFormat(count).c_str();
  return count == 256 ? std::snprintf(out, size, format, CORVA_R256(v))
                      : std::snprintf(out, size, format, CORVA_R4096(v));
}

#pragma GCC diagnostic pop

void HexCounts(benchmark::internal::Benchmark* b) { b->Arg(256)->Arg(4096); }

void BM_StringPrintfHex(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const unsigned long long v = 0x0123456789abcdefULL;
  for (auto _ : state) {
    std::string out = PrintHex(count, v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StringPrintfHex)->Apply(HexCounts);

void BM_SnprintfKnownSizeHex(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const unsigned long long v = 0x0123456789abcdefULL;
  const size_t length = static_cast<size_t>(count) * 16;
  for (auto _ : state) {
    std::string out(length, '\0');
    SnprintfHex(count, &out[0], length + 1, v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SnprintfKnownSizeHex)->Apply(HexCounts);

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
