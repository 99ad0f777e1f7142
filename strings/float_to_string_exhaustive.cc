// FloatToString of every float: the text must be the reference text (see
// float_text_reference.h) and read back as the same float. Not part of the
// test run: it takes several CPU-minutes. Usage:
//   float_to_string_exhaustive [threads]
// Exit status 0 when all 2^32 bit patterns pass.

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "strings/float_text_reference.h"
#include "strings/numbers.h"

int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1]))
                              : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  constexpr uint64_t kTotal = uint64_t{1} << 32;
  constexpr uint64_t kChunk = uint64_t{1} << 20;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> done{0};
  std::mutex print_mutex;
  auto work = [&] {
    for (;;) {
      const uint64_t start = next.fetch_add(kChunk);
      if (start >= kTotal) return;
      for (uint64_t b = start; b < start + kChunk; ++b) {
        const auto bits = static_cast<uint32_t>(b);
        float f;
        std::memcpy(&f, &bits, 4);
        const std::string text = FloatToString(f);
        bool ok = text == float_text_reference::Text(f);
        if (ok && !std::isnan(f)) {
          float back = 0;
          const std::from_chars_result r =
              std::from_chars(text.data(), text.data() + text.size(), back);
          ok = r.ec == std::errc() && std::memcmp(&back, &f, 4) == 0;
        }
        if (!ok && failures.fetch_add(1) < 20) {
          std::lock_guard<std::mutex> lock(print_mutex);
          std::printf("FAIL %08x: %s, expected %s\n", bits, text.c_str(),
                      float_text_reference::Text(f).c_str());
        }
      }
      const uint64_t chunks = done.fetch_add(1) + 1;
      if (chunks % 256 == 0) {
        std::lock_guard<std::mutex> lock(print_mutex);
        std::printf("%3.0f%%\n", 100.0 * static_cast<double>(chunks * kChunk) / kTotal);
        std::fflush(stdout);
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  std::printf("%llu of 2^32 floats failed\n", static_cast<unsigned long long>(failures.load()));
  return failures.load() == 0 ? 0 : 1;
}
