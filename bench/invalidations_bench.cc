// Cost of framing the push stream into envelopes. The framer runs on
// streams of equal entries cut into chunks of 1 byte, 1 KB and 16 KB, beside
// one complete parse of each envelope and a plain copy of the same bytes in
// the same chunks, so its overhead per byte reads off side by side; the
// byte-by-byte reader it replaces runs on the 1 KB chunking.

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "invalidations/stream_body_framer.h"
#include "invalidations/testing/reference_stream_body_framer.h"
#include "zentor/rpc/stream_body.pb.h"

namespace corva {
namespace invalidations {
namespace {

using zentor::rpc::StreamBody;

// About 160 KB of envelopes, each carrying one `messages` entry of
// `entry_size` bytes.
struct Stream {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> envelopes;  // offset, size

  explicit Stream(size_t entry_size) {
    const size_t count = std::max<size_t>(16, (160 * 1024) / entry_size);
    for (size_t i = 0; i < count; ++i) {
      StreamBody body;
      body.add_messages(std::string(entry_size, static_cast<char>('a' + i % 26)));
      const std::string envelope = body.SerializeAsString();
      envelopes.emplace_back(bytes.size(), envelope.size());
      bytes += envelope;
    }
  }

  std::vector<std::pair<const char*, size_t>> Chunks(size_t chunk_size) const {
    std::vector<std::pair<const char*, size_t>> chunks;
    for (size_t i = 0; i < bytes.size(); i += chunk_size) {
      chunks.emplace_back(bytes.data() + i, std::min(chunk_size, bytes.size() - i));
    }
    return chunks;
  }
};

void Framer(benchmark::State& state) {
  const Stream stream(static_cast<size_t>(state.range(0)));
  const auto chunks = stream.Chunks(static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    internal::StreamBodyFramer framer;
    size_t envelopes = 0;
    for (const auto& chunk : chunks) {
      framer.Feed(chunk.first, chunk.second, [&](const StreamBody& body) {
        envelopes += static_cast<size_t>(body.messages_size());
      });
    }
    if (envelopes != stream.envelopes.size()) state.SkipWithError("lost an envelope");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
}

// Reference: each envelope parsed once from its complete bytes.
void CompleteParse(benchmark::State& state) {
  const Stream stream(static_cast<size_t>(state.range(0)));
  StreamBody body;
  for (auto _ : state) {
    for (const auto& envelope : stream.envelopes) {
      if (!body.ParseFromArray(stream.bytes.data() + envelope.first,
                               static_cast<int>(envelope.second))) {
        state.SkipWithError("parse failed");
      }
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
}

// Reference: a plain copy of the same bytes, chunk by chunk.
void Memcpy(benchmark::State& state) {
  const Stream stream(static_cast<size_t>(state.range(0)));
  const auto chunks = stream.Chunks(static_cast<size_t>(state.range(1)));
  std::string target(stream.bytes.size(), '\0');
  for (auto _ : state) {
    char* out = target.data();
    for (const auto& chunk : chunks) {
      std::memcpy(out, chunk.first, chunk.second);
      out += chunk.second;
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
}

// The byte-by-byte reader: one parse attempt of everything held per byte.
void ByteByByteReader(benchmark::State& state) {
  const Stream stream(static_cast<size_t>(state.range(0)));
  const auto chunks = stream.Chunks(static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    testing::ReferenceStreamBodyFramer framer;
    size_t envelopes = 0;
    for (const auto& chunk : chunks) {
      framer.Feed(chunk.first, chunk.second, [&](const StreamBody&) { ++envelopes; });
    }
    if (envelopes != stream.envelopes.size()) state.SkipWithError("lost an envelope");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
}

constexpr int64_t kEntrySizes[] = {100, 1024, 4096, 9900};
constexpr int64_t kChunkSizes[] = {1, 1024, 16384};

void EntriesAndChunks(benchmark::internal::Benchmark* b) {
  b->ArgNames({"entry", "chunk"});
  for (int64_t entry : kEntrySizes) {
    for (int64_t chunk : kChunkSizes) b->Args({entry, chunk});
  }
}

void Entries(benchmark::internal::Benchmark* b) {
  b->ArgNames({"entry"});
  for (int64_t entry : kEntrySizes) b->Args({entry});
}

void EntriesIn1KChunks(benchmark::internal::Benchmark* b) {
  b->ArgNames({"entry", "chunk"});
  for (int64_t entry : kEntrySizes) b->Args({entry, 1024});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(Framer)->Apply(EntriesAndChunks);
BENCHMARK(CompleteParse)->Apply(Entries);
BENCHMARK(Memcpy)->Apply(EntriesAndChunks);
BENCHMARK(ByteByByteReader)->Apply(EntriesIn1KChunks);

}  // namespace
}  // namespace invalidations
}  // namespace corva

BENCHMARK_MAIN();
