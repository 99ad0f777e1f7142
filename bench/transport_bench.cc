// Costs of the transport buffers, each beside the library type it stands
// in for: serializing a message into a Buffer against protobuf's
// StringOutputStream, and joining a ChunkedBuffer body against absl::Cord.

#include <malloc.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/cord.h"
#include "apps/varno/corva/proto/trace_event.pb.h"
#include "benchmark/benchmark.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "transport/buffer.h"
#include "transport/chunked_buffer.h"

namespace corva {
namespace {

// Keeps large blocks in the heap. glibc otherwise maps the largest block of
// each iteration afresh (its dynamic mmap threshold trails the block sizes),
// so whichever benchmark runs first pays page faults the other does not.
const bool kPinnedAllocator = [] {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  return true;
}();

// A message of about 60 bytes per event.
TraceEventList MakeMessage(int64_t events) {
  TraceEventList list;
  for (int64_t i = 0; i < events; ++i) {
    TraceEvent* event = list.add_event();
    event->set_type(TraceEvent::BEGIN);
    event->set_id(static_cast<uint64_t>(i) * 7919);
    event->set_thread_id(42);
    event->set_wall_timestamp_usec(1700000000000000 + static_cast<uint64_t>(i));
    event->set_name("HttpRequest");
    TraceEventArgument* arg = event->add_arg();
    arg->set_key("url");
    arg->set_value("https://push.example.test/v1");
  }
  return list;
}

void BM_SerializeToBuffer(benchmark::State& state) {
  const TraceEventList message = MakeMessage(state.range(0));
  for (auto _ : state) {
    Buffer buffer;
    message.SerializeToZeroCopyStream(&buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.ByteSizeLong()));
}
BENCHMARK(BM_SerializeToBuffer)->Arg(1)->Arg(100)->Arg(10000);

void BM_SerializeToStringOutputStream(benchmark::State& state) {
  const TraceEventList message = MakeMessage(state.range(0));
  for (auto _ : state) {
    std::string bytes;
    {
      google::protobuf::io::StringOutputStream stream(&bytes);
      message.SerializeToZeroCopyStream(&stream);
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.ByteSizeLong()));
}
BENCHMARK(BM_SerializeToStringOutputStream)->Arg(1)->Arg(100)->Arg(10000);

// The received pieces of a body: range(0) chunks of range(1) bytes.
std::vector<std::string> MakePieces(const benchmark::State& state) {
  std::vector<std::string> pieces;
  for (int64_t i = 0; i < state.range(0); ++i) {
    pieces.emplace_back(static_cast<size_t>(state.range(1)), static_cast<char>('a' + i % 26));
  }
  return pieces;
}

// Receives every piece into a ChunkedBuffer (one copy, as the client makes
// each chunk), then joins the body once, reserving its size first.
void BM_ChunkedBufferJoin(benchmark::State& state) {
  const std::vector<std::string> pieces = MakePieces(state);
  for (auto _ : state) {
    ChunkedBuffer body;
    for (const std::string& piece : pieces) {
      body.Append(ChunkedBuffer(Buffer(piece.data(), static_cast<int64_t>(piece.size()))));
    }
    std::string joined;
    joined.reserve(body.size());
    for (const Buffer& chunk : body) joined.append(chunk.data(), static_cast<size_t>(chunk.size()));
    benchmark::DoNotOptimize(joined.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(BM_ChunkedBufferJoin)->Args({4, 16})->Args({64, 1024})->Args({16, 64 * 1024});

// The same with absl::Cord: each piece copied into the cord, then flattened.
void BM_CordJoin(benchmark::State& state) {
  const std::vector<std::string> pieces = MakePieces(state);
  for (auto _ : state) {
    absl::Cord body;
    for (const std::string& piece : pieces) body.Append(std::string(piece));
    std::string joined;
    absl::CopyCordToString(body, &joined);
    benchmark::DoNotOptimize(joined.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(BM_CordJoin)->Args({4, 16})->Args({64, 1024})->Args({16, 64 * 1024});

}  // namespace
}  // namespace corva

BENCHMARK_MAIN();
