#ifndef CORVA_BASE_TESTING_EXHAUSTIVE_H_
#define CORVA_BASE_TESTING_EXHAUSTIVE_H_

// The frame of the exhaustive checks that are not part of the test run: a
// check of every 32-bit value, spread over threads, with the progress and
// the first failures on standard output.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base_testing {

// Calls check(v) for every v of [0, 2^32) on `threads` threads (at least
// one). `check` must be safe to call from several threads at once; it
// returns an empty string when v passes, else a line that says why (the
// first 20 are printed). Prints the share done every sixteenth. Returns
// the number of values that failed.
template <typename Check>
uint64_t CheckEvery32BitValue(unsigned threads, const Check& check) {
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
      for (uint64_t v = start; v < start + kChunk; ++v) {
        const std::string failure = check(static_cast<uint32_t>(v));
        if (!failure.empty() && failures.fetch_add(1) < 20) {
          std::lock_guard<std::mutex> lock(print_mutex);
          std::printf("%s\n", failure.c_str());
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
  for (unsigned i = 0; i < (threads > 0 ? threads : 1); ++i) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  return failures.load();
}

}  // namespace base_testing

#endif  // CORVA_BASE_TESTING_EXHAUSTIVE_H_
