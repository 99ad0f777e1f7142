// Speed of the coding utilities, each beside a reference in the same run:
// - varint encoding and decoding against protobuf's coder
//   (CodedOutputStream's array writers, CodedInputStream), target: no slower;
// - HashBytes32 / HashBytes64 against absl::Hash of the same bytes, for
//   information;
// - ComputeCodeLengths for 256, 4096 and 65536 symbols against a plain
//   Huffman build on std::priority_queue without a length limit, target:
//   within 2x (on counts that need no rebuild for the limit; very skewed
//   counts, which take several builds, are measured beside them);
// - CountBitsInBytes against a std::popcount loop over 64-bit words,
//   target: no slower.
// Values and frequencies are random with fixed seeds; varint values have
// bit lengths spread evenly over the width, so that every encoded length is
// well represented.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/io/coded_stream.h"
#include "util/coding/bits.h"
#include "util/coding/huffcoding.h"
#include "util/coding/varint.h"
#include "util/hash/hasher.h"

namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

constexpr int kValues = 4096;

template <typename T>
std::vector<T> SpreadValues() {
  std::mt19937_64 rng(1);
  constexpr int kBits = 8 * sizeof(T);
  std::vector<T> values(kValues);
  for (T& v : values) {
    const int bits = static_cast<int>(rng() % (kBits + 1));
    v = bits == 0 ? 0 : static_cast<T>(rng() >> (64 - bits));
  }
  return values;
}

template <typename T>
std::string Encoded(const std::vector<T>& values) {
  std::string s;
  for (T v : values) {
    if constexpr (sizeof(T) == 4) {
      AppendVarint32(&s, v);
    } else {
      AppendVarint64(&s, v);
    }
  }
  return s;
}

// ---- Varint encoding ----

void BM_EncodeVarint32(benchmark::State& state) {
  const std::vector<uint32_t> values = SpreadValues<uint32_t>();
  std::vector<char> buf(kValues * kMaxVarint32Bytes);
  for (auto _ : state) {
    char* p = buf.data();
    for (uint32_t v : values) p = EncodeVarint32(p, v);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_EncodeVarint32);

void BM_EncodeVarint32_Protobuf(benchmark::State& state) {
  const std::vector<uint32_t> values = SpreadValues<uint32_t>();
  std::vector<uint8_t> buf(kValues * kMaxVarint32Bytes);
  for (auto _ : state) {
    uint8_t* p = buf.data();
    for (uint32_t v : values) p = CodedOutputStream::WriteVarint32ToArray(v, p);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_EncodeVarint32_Protobuf);

void BM_EncodeVarint64(benchmark::State& state) {
  const std::vector<uint64_t> values = SpreadValues<uint64_t>();
  std::vector<char> buf(kValues * kMaxVarint64Bytes);
  for (auto _ : state) {
    char* p = buf.data();
    for (uint64_t v : values) p = EncodeVarint64(p, v);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_EncodeVarint64);

void BM_EncodeVarint64_Protobuf(benchmark::State& state) {
  const std::vector<uint64_t> values = SpreadValues<uint64_t>();
  std::vector<uint8_t> buf(kValues * kMaxVarint64Bytes);
  for (auto _ : state) {
    uint8_t* p = buf.data();
    for (uint64_t v : values) p = CodedOutputStream::WriteVarint64ToArray(v, p);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_EncodeVarint64_Protobuf);

// ---- Varint decoding, bounded by the end of the buffer ----

void BM_DecodeVarint32(benchmark::State& state) {
  const std::string bytes = Encoded(SpreadValues<uint32_t>());
  for (auto _ : state) {
    const char* p = bytes.data();
    const char* limit = p + bytes.size();
    uint32_t sum = 0;
    for (int i = 0; i < kValues; ++i) {
      uint32_t v;
      p = ParseVarint32WithLimit(p, limit, &v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_DecodeVarint32);

void BM_DecodeVarint32_Protobuf(benchmark::State& state) {
  const std::string bytes = Encoded(SpreadValues<uint32_t>());
  for (auto _ : state) {
    CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<int>(bytes.size()));
    uint32_t sum = 0;
    for (int i = 0; i < kValues; ++i) {
      uint32_t v;
      in.ReadVarint32(&v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_DecodeVarint32_Protobuf);

void BM_DecodeVarint64(benchmark::State& state) {
  const std::string bytes = Encoded(SpreadValues<uint64_t>());
  for (auto _ : state) {
    const char* p = bytes.data();
    const char* limit = p + bytes.size();
    uint64_t sum = 0;
    for (int i = 0; i < kValues; ++i) {
      uint64_t v;
      p = ParseVarint64WithLimit(p, limit, &v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_DecodeVarint64);

void BM_DecodeVarint64_Protobuf(benchmark::State& state) {
  const std::string bytes = Encoded(SpreadValues<uint64_t>());
  for (auto _ : state) {
    CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<int>(bytes.size()));
    uint64_t sum = 0;
    for (int i = 0; i < kValues; ++i) {
      uint64_t v;
      in.ReadVarint64(&v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_DecodeVarint64_Protobuf);

// ---- Block hashes ----

std::string RandomBytes(size_t n) {
  std::mt19937 rng(2);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_HashBytes32(benchmark::State& state) {
  const std::string data = RandomBytes(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(HashBytes32(data.data(), data.size(), 1));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashBytes32)->Arg(8)->Arg(64)->Arg(1024)->Arg(65536);

void BM_HashBytes64(benchmark::State& state) {
  const std::string data = RandomBytes(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(HashBytes64(data.data(), data.size(), 1));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashBytes64)->Arg(8)->Arg(64)->Arg(1024)->Arg(65536);

void BM_HashBytes_AbslHash(benchmark::State& state) {
  const std::string data = RandomBytes(state.range(0));
  const absl::Hash<absl::string_view> hash;
  for (auto _ : state) benchmark::DoNotOptimize(hash(absl::string_view(data)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashBytes_AbslHash)->Arg(8)->Arg(64)->Arg(1024)->Arg(65536);

// ---- Huffman code lengths ----

// Counts like those of words or tokens: Zipf's law over the symbols (in a
// random order). No build needs shifting at these sizes.
std::vector<int32_t> ZipfFrequencies(int n) {
  std::vector<int32_t> freq(n);
  for (int i = 0; i < n; ++i) freq[i] = 1 + static_cast<int32_t>(1000000.0 / (i + 1));
  std::mt19937 rng(3);
  std::shuffle(freq.begin(), freq.end(), rng);
  return freq;
}

// Very skewed counts (u^4 scaled to a million): an unlimited code would be
// 29 bits deep at 4096 symbols and 33 at 65536, so the limit of 27 takes 3
// and 7 builds.
std::vector<int32_t> SkewedFrequencies(int n) {
  std::mt19937 rng(3);
  std::vector<int32_t> freq(n);
  for (int32_t& f : freq) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    f = 1 + static_cast<int32_t>(1000000.0 * u * u * u * u);
  }
  return freq;
}

template <std::vector<int32_t> (*kFrequencies)(int)>
void BM_ComputeCodeLengths(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<int32_t> freq = kFrequencies(n);
  for (auto _ : state) {
    std::unique_ptr<HuffmanCode> code = ComputeCodeLengths(freq.data(), n, 27);
    benchmark::DoNotOptimize(code->len.get());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_TEMPLATE(BM_ComputeCodeLengths, ZipfFrequencies)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK_TEMPLATE(BM_ComputeCodeLengths, SkewedFrequencies)->Arg(256)->Arg(4096)->Arg(65536);

// The textbook build: a priority queue of (weight, node), the two lightest
// merged until one is left, then each leaf's depth from the parent links.
std::vector<int32_t> PlainHuffmanLengths(const std::vector<int32_t>& freq) {
  const int n = static_cast<int>(freq.size());
  using Entry = std::pair<uint64_t, int32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  for (int i = 0; i < n; ++i) queue.emplace(static_cast<uint64_t>(freq[i]), i);
  std::vector<int32_t> parent(2 * n - 1);
  int32_t next = n;
  while (queue.size() > 1) {
    const Entry a = queue.top();
    queue.pop();
    const Entry b = queue.top();
    queue.pop();
    parent[a.second] = next;
    parent[b.second] = next;
    queue.emplace(a.first + b.first, next++);
  }
  std::vector<int32_t> depth(2 * n - 1);
  depth[2 * n - 2] = 0;
  for (int i = 2 * n - 3; i >= 0; --i) depth[i] = depth[parent[i]] + 1;
  depth.resize(n);
  return depth;
}

template <std::vector<int32_t> (*kFrequencies)(int)>
void BM_ComputeCodeLengths_PriorityQueue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<int32_t> freq = kFrequencies(n);
  for (auto _ : state) {
    std::vector<int32_t> lengths = PlainHuffmanLengths(freq);
    benchmark::DoNotOptimize(lengths.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_TEMPLATE(BM_ComputeCodeLengths_PriorityQueue, ZipfFrequencies)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(65536);
BENCHMARK_TEMPLATE(BM_ComputeCodeLengths_PriorityQueue, SkewedFrequencies)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(65536);

// ---- Bit counting ----

void BM_CountBitsInBytes(benchmark::State& state) {
  const std::string data = RandomBytes(state.range(0));
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const int n = static_cast<int>(data.size());
  for (auto _ : state) benchmark::DoNotOptimize(CountBitsInBytes(bytes, n));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CountBitsInBytes)->Arg(15)->Arg(64)->Arg(4096)->Arg(65536);

int PopcountWords(const uint8_t* bytes, int n) {
  int total = 0;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    total += std::popcount(w);
  }
  for (; i < n; ++i) total += std::popcount(bytes[i]);
  return total;
}

void BM_CountBitsInBytes_StdPopcount(benchmark::State& state) {
  const std::string data = RandomBytes(state.range(0));
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const int n = static_cast<int>(data.size());
  for (auto _ : state) benchmark::DoNotOptimize(PopcountWords(bytes, n));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CountBitsInBytes_StdPopcount)->Arg(15)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
