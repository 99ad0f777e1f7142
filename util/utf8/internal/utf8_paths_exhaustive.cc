// The vector paths of the UTF-8 checks against the byte walk for every
// string of four bytes (2^32, and so every shorter string followed by
// ASCII), placed in 80 bytes of ASCII text across a 16-byte edge (of an
// AVX2 lane and an SSSE3 block) and a 32-byte edge (of both blocks), in
// each of the three ways a 4-byte string crosses an edge: the well-formed
// span and the interchange span of every path this processor has must be
// the byte walk's (so the verdict on every byte, which depends on it and
// the three before, is right wherever those four lie). Not part of the
// test run: it takes about 50 CPU-minutes. Usage:
//   utf8_paths_exhaustive [threads]
// Exit status 0 when every string passes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/exhaustive.h"
#include "util/utf8/internal/unilib_internal.h"

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1]))
                                    : std::thread::hardware_concurrency();
  std::vector<Utf8Path> paths;
  for (const Utf8Path path : {Utf8Path::kSsse3, Utf8Path::kAvx2}) {
    if (Utf8PathAvailable(path)) paths.push_back(path);
  }
  std::printf("%zu vector path(s) on this processor\n", paths.size());
  std::fflush(stdout);
  if (paths.empty()) return 0;
  const uint64_t failures = base_testing::CheckEvery32BitValue(threads, [&paths](uint32_t v) {
    char bytes[80];
    for (const size_t at : {13, 14, 15, 29, 30, 31}) {
      std::memset(bytes, 'a', sizeof bytes);
      for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(v >> (8 * k));
      const std::string_view text(bytes, sizeof bytes);
      const size_t well_formed = WellFormedUtf8LengthOn(Utf8Path::kScalar, text);
      const size_t interchange = ValidForInterchangeLengthOn(Utf8Path::kScalar, text);
      for (const Utf8Path path : paths) {
        if (WellFormedUtf8LengthOn(path, text) != well_formed ||
            ValidForInterchangeLengthOn(path, text) != interchange) {
          char line[80];
          std::snprintf(line, sizeof line, "FAIL path %d: bytes %08x (little-endian) at %zu",
                        static_cast<int>(path), v, at);
          return std::string(line);
        }
      }
    }
    return std::string();
  });
  std::printf("%llu of 2^32 strings failed\n", static_cast<unsigned long long>(failures));
  return failures == 0 ? 0 : 1;
}
