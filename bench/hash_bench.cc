// Speed of the string hashes and fingerprints, and of moving bytes between
// cords, each beside a reference in the same run:
//
//   - Hash32, Hash64 and Fingerprint against XXH3 (64-bit) and absl::Hash on
//     the same inputs of 16 B, 256 B, 4 KiB and 64 KiB (bytes per second);
//   - Fingerprint of a 1 MiB Cord in 64 chunks against the same bytes flat;
//   - CordReader::CopyTo into a CordByteSink against copying the bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/hash/hash.h"
#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "absl/strings/string_view.h"
#include "benchmark/benchmark.h"
#include "strings/cord_bytestream.h"
#include "util/hash/fingerprint.h"
#include "util/hash/string_hash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

template <typename Hash>
void RunHash(benchmark::State& state, Hash hash) {
  const std::string input = Bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(input.data());
    benchmark::DoNotOptimize(hash(input.data(), input.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Xxh3(benchmark::State& state) {
  RunHash(state, [](const char* s, size_t n) { return XXH3_64bits(s, n); });
}
void BM_AbslHash(benchmark::State& state) {
  RunHash(state, [](const char* s, size_t n) {
    return absl::Hash<absl::string_view>{}(absl::string_view(s, n));
  });
}
void BM_Hash32(benchmark::State& state) {
  RunHash(state, [](const char* s, size_t n) { return Hash32(s, n); });
}
void BM_Hash64(benchmark::State& state) {
  RunHash(state, [](const char* s, size_t n) { return Hash64(s, n); });
}
void BM_Fingerprint(benchmark::State& state) {
  RunHash(state, [](const char* s, size_t n) { return Fingerprint(s, n); });
}

#define HASH_SIZES ->Arg(16)->Arg(256)->Arg(4096)->Arg(65536)
BENCHMARK(BM_Xxh3) HASH_SIZES;
BENCHMARK(BM_AbslHash) HASH_SIZES;
BENCHMARK(BM_Hash32) HASH_SIZES;
BENCHMARK(BM_Hash64) HASH_SIZES;
BENCHMARK(BM_Fingerprint) HASH_SIZES;

constexpr size_t kMiB = 1 << 20;

absl::Cord InChunks(const std::string& text, size_t chunks) {
  std::vector<std::string> pieces;
  const size_t piece = text.size() / chunks;
  for (size_t i = 0; i < chunks; ++i) pieces.push_back(text.substr(i * piece, piece));
  return absl::MakeFragmentedCord(pieces);
}

// Reference: the same bytes flat.
void BM_FingerprintFlat1MiB(benchmark::State& state) {
  const std::string text = Bytes(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(Fingerprint(text.data(), text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}
BENCHMARK(BM_FingerprintFlat1MiB);

// 64 chunks of 16 KiB (an odd split also puts blocks across boundaries).
void BM_FingerprintCord1MiB64Chunks(benchmark::State& state) {
  const std::string text = Bytes(kMiB);
  const absl::Cord cord = state.range(0) == 0 ? InChunks(text, 64)
                                              : InChunks(text.substr(0, kMiB - 64 * 37), 64);
  for (auto _ : state) benchmark::DoNotOptimize(Fingerprint(cord));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * cord.size());
}
BENCHMARK(BM_FingerprintCord1MiB64Chunks)->Arg(0)->Arg(1);

// Reference: copying the bytes of a range into new storage.
void BM_CopyBytes(benchmark::State& state) {
  const std::string text = Bytes(kMiB);
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::string copy(text.data() + 1000, n);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CopyBytes)->Arg(4096)->Arg(65536)->Arg(512 * 1024);

void BM_CordReaderCopyToCordSink(benchmark::State& state) {
  const absl::Cord cord = InChunks(Bytes(kMiB), 64);
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    CordReader reader(cord);
    reader.Skip(1000);
    absl::Cord dest;
    CordByteSink sink(&dest);
    reader.CopyTo(&sink, n);
    benchmark::DoNotOptimize(dest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CordReaderCopyToCordSink)->Arg(4096)->Arg(65536)->Arg(512 * 1024);

}  // namespace
BENCHMARK_MAIN();
