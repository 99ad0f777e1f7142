#include "util/coding/huffcoding.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "absl/base/optimization.h"
#include "base/logging.h"
#include "util/coding/bitcoding.h"
#include "util/coding/coder.h"
#include "util/hash/hasher.h"

namespace {

constexpr uint32_t kChecksumSeed = 314159265;

// ---- Tree building ----

// A subtree waiting in the heap: its weight, the symbol number that breaks
// ties (the symbol of the leaf that started it), and its node.
struct HeapEntry {
  uint64_t weight;
  int32_t symbol;
  int32_t node;
};

inline bool Lighter(const HeapEntry& x, const HeapEntry& y) {
  return x.weight < y.weight || (x.weight == y.weight && x.symbol < y.symbol);
}

// Puts `x` into the hole at `i` of the min-heap h[0..n) and moves it down
// to its place.
inline void SiftDown(HeapEntry* h, size_t n, size_t i, HeapEntry x) {
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && Lighter(h[child + 1], h[child])) ++child;
    if (!Lighter(h[child], x)) break;
    h[i] = h[child];
    i = child;
  }
  h[i] = x;
}

// Reused storage of one ComputeCodeLengths call.
struct BuildScratch {
  std::vector<HeapEntry> heap;
  std::vector<int32_t> parent;  // per node; leaves 0..N-1, then merged nodes
  std::vector<uint8_t> height;  // per node: depth of its deepest leaf below it
  std::vector<int32_t> depth;
};

// One Huffman build over the weights max(1, freq[j] >> shift). The two
// lightest subtrees a and b (ties to the smaller symbol) merge into one of
// weight a + b + 1 that keeps b's symbol. Fills `lengths` with the leaves'
// depths and returns true when none exceeds `max_length`; gives up as soon
// as a merged subtree is too deep.
bool BuildTree(const int32_t* freq, int n, int shift, int max_length, BuildScratch* s,
               int32_t* lengths) {
  s->heap.resize(n);
  HeapEntry* heap = s->heap.data();
  for (int j = 0; j < n; ++j) {
    const int32_t w = freq[j] >> shift;
    heap[j] = HeapEntry{static_cast<uint64_t>(w < 1 ? 1 : w), j, j};
  }
  size_t size = static_cast<size_t>(n);
  for (size_t i = size / 2; i-- > 0;) SiftDown(heap, size, i, heap[i]);

  const int nodes = 2 * n - 1;
  s->parent.resize(nodes);
  int32_t* parent = s->parent.data();
  s->height.assign(nodes, 0);
  uint8_t* height = s->height.data();
  int32_t next_node = n;
  while (size > 1) {
    const HeapEntry a = heap[0];
    --size;
    SiftDown(heap, size, 0, heap[size]);
    const HeapEntry b = heap[0];
    // Every leaf below a and b goes one deeper: too deep once the deeper
    // of the two was already at the limit.
    const int h = std::max(height[a.node], height[b.node]) + 1;
    if (h > max_length) return false;
    height[next_node] = static_cast<uint8_t>(h);
    parent[a.node] = next_node;
    parent[b.node] = next_node;
    SiftDown(heap, size, 0, HeapEntry{b.weight + a.weight + 1, b.symbol, next_node});
    ++next_node;
  }

  // Every node's parent was made after it: depths from the root down.
  s->depth.resize(nodes);
  int32_t* depth = s->depth.data();
  depth[nodes - 1] = 0;
  for (int i = nodes - 2; i >= 0; --i) depth[i] = depth[parent[i]] + 1;
  std::copy(depth, depth + n, lengths);
  return true;
}

void CheckLimits(int N, int max_length) {
  CHECK(N >= 0);
  const bool fits = max_length >= 0 && (max_length >= 32 ||
                                        static_cast<unsigned int>(N) <= (1u << max_length));
  if (ABSL_PREDICT_FALSE(!fits)) {
    LogMessageFatal(__FILE__, __LINE__, "(unsigned int)N <= (1u<<max_length)").stream();
  }
  CHECK(max_length <= 27);
}

void Fail(std::string* error, const char* test) {
  if (error != nullptr) *error = test;
}

}  // namespace

HuffmanCode::HuffmanCode(int32_t n) : num_symbols(n), len(n > 0 ? new int32_t[n]() : nullptr) {}

std::unique_ptr<HuffmanCode> ComputeCodeLengths(const int32_t* freq, int N, int max_length) {
  CheckLimits(N, max_length);
  auto code = std::make_unique<HuffmanCode>(N);
  if (N == 0) return code;
  if (N == 1) {
    code->len[0] = 1;
    return code;
  }
  BuildScratch scratch;
  int shift_amount = 0;
  for (; shift_amount < 32; ++shift_amount) {
    if (BuildTree(freq, N, shift_amount, max_length, &scratch, code->len.get())) break;
  }
  CHECK(shift_amount < 32);
  return code;
}

std::unique_ptr<HuffmanCode> ComputeCodeLengthsFromPairs(const HuffmanSymbolFrequency* pairs,
                                                         int count, int num_symbols,
                                                         int max_length) {
  CheckLimits(num_symbols, max_length);
  std::vector<int32_t> freq(num_symbols, 1);
  for (int i = 0; i < count; ++i) {
    const int32_t symbol = pairs[i].symbol;
    CHECK_GE(symbol, 0);
    CHECK_LT(symbol, num_symbols);
    freq[symbol] = std::max<int32_t>(1, pairs[i].frequency);
  }
  return ComputeCodeLengths(freq.data(), num_symbols, max_length);
}

void HuffmanCode::AssignCodes(HuffmanCodeWords* table) const {
  const int32_t n = std::max<int32_t>(num_symbols, 0);
  table->num_symbols = n;
  table->code.reset(n > 0 ? new uint32_t[n]() : nullptr);
  if (n == 0) return;
  for (int32_t s = 0; s < n; ++s) {
    CHECK_GE(len[s], 0);
    CHECK_LE(len[s], kMaxCodeLength);
  }
  if (n == 1) {
    table->code[0] = static_cast<uint32_t>(len[0]) << 27;
    return;
  }

  // Symbols ordered by length, and by number within a length (counting
  // sort); symbols of length 0 get no code.
  struct Sym {
    int32_t symbol;
    int32_t length_;
  };
  int32_t count[kMaxCodeLength + 2] = {};
  for (int32_t s = 0; s < n; ++s) ++count[len[s]];
  int32_t start[kMaxCodeLength + 2] = {};
  for (int l = 2; l <= kMaxCodeLength + 1; ++l) start[l] = start[l - 1] + count[l - 1];
  std::vector<Sym> symbols(n);
  std::vector<const Sym*> sorted_sym(n - count[0]);
  for (int32_t s = 0; s < n; ++s) {
    symbols[s] = Sym{s, len[s]};
    if (len[s] > 0) sorted_sym[start[len[s]]++] = &symbols[s];
  }

  uint64_t next = 0;
  size_t index = 0;
  for (int L = 1; L <= kMaxCodeLength; ++L) {
    const int32_t count_l = count[L];
    if (count_l > 0) {
      // The codes 2 * next .. 2 * next + count_l - 1, highest first.
      const uint64_t highest = 2 * next + count_l - 1;
      for (int32_t i = 0; i < count_l; ++i) {
        CHECK(sorted_sym[index+i]->length_ == L);
        const uint32_t code = static_cast<uint32_t>(highest - i);
        table->code[sorted_sym[index + i]->symbol] =
            ReverseBits(L, code) | (static_cast<uint32_t>(L) << 27);
      }
      index += count_l;
    }
    next = 2 * next + count_l;
  }
}

void HuffmanCode::Serialize(std::vector<uint8_t>* out) const {
  const size_t num = static_cast<size_t>(std::max<int32_t>(num_symbols, 0));
  const size_t max_bytes = num + 12;
  const size_t old_size = out->size();
  out->resize(old_size + max_bytes);
  uint8_t* buffer = out->data() + old_size;
  Encoder e(buffer, max_bytes);
  e.put32(kMagicNumber);
  e.put32(static_cast<uint32_t>(num));
  for (size_t i = 0; i < num; ++i) e.put8(static_cast<uint8_t>(len[i]));
  e.put32(HashTo32(buffer, 8 + num));
  CHECK_EQ(e.length(), max_bytes);
}

std::unique_ptr<HuffmanCode> HuffmanCode::Deserialize(const void* data, size_t size,
                                                      size_t* consumed, std::string* error) {
  const auto* buffer = static_cast<const uint8_t*>(data);
  Decoder d(buffer, size);
  if (d.avail() < 12) {
    Fail(error, "d.avail() >= 12");
    return nullptr;
  }
  if (d.get32() != kMagicNumber) {
    Fail(error, "d.get32() == kMagicNumber");
    return nullptr;
  }
  // In 64 bits: a count near 2^32 must not wrap around the test.
  const uint64_t num = d.get32();
  if (d.avail() < num + 4) {
    Fail(error, "d.avail() >= num + 4");
    return nullptr;
  }
  if (num > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    Fail(error, "num <= INT32_MAX");
    return nullptr;
  }
  auto code = std::make_unique<HuffmanCode>(static_cast<int32_t>(num));
  for (uint64_t i = 0; i < num; ++i) {
    const uint8_t length = d.get8();
    if (length > kMaxCodeLength) {
      Fail(error, "len[i] <= 27");
      return nullptr;
    }
    code->len[i] = length;
  }
  const uint32_t checksum = d.get32();
  if (HashTo32(buffer, 8 + num) != checksum) {
    Fail(error, "HashTo32(buffer, 8 + num) == checksum");
    return nullptr;
  }
  *consumed = 12 + num;
  return code;
}

void HuffmanCode::Dump(const char* name) const {
  std::printf("Table %s:\n", name);
  for (int32_t s = 0; s < num_symbols; ++s) std::printf("  %3d: %2d bits\n", s, len[s]);
}

uint32_t HashTo32(const void* data, size_t n) {
  const uint32_t h = HashBytes32(static_cast<const char*>(data), n, kChecksumSeed);
  return h == 0xffffffffu ? 0xfffffffeu : h;
}

uint32_t HashTo32(const absl::Cord& cord) {
  if (absl::optional<absl::string_view> flat = cord.TryFlat()) {
    return HashTo32(flat->data(), flat->size());
  }
  Hasher32 hasher(kChecksumSeed);
  for (absl::string_view chunk : cord.Chunks()) hasher.AddString(chunk.data(), chunk.size());
  return hasher.Result();
}
