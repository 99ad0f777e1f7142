// FloatToString of every float: the text must be the reference text (see
// float_text_reference.h) and read back as the same float. Not part of the
// test run: it takes several CPU-minutes. Usage:
//   float_to_string_exhaustive [threads]
// Exit status 0 when all 2^32 bit patterns pass.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/testing/exhaustive.h"
#include "strings/float_text_reference.h"
#include "strings/numbers.h"

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1]))
                                    : std::thread::hardware_concurrency();
  const uint64_t failures = base_testing::CheckEvery32BitValue(threads, [](uint32_t bits) {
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
    if (ok) return std::string();
    char line[160];
    std::snprintf(line, sizeof line, "FAIL %08x: %s, expected %s", bits, text.c_str(),
                  float_text_reference::Text(f).c_str());
    return std::string(line);
  });
  std::printf("%llu of 2^32 floats failed\n", static_cast<unsigned long long>(failures));
  return failures == 0 ? 0 : 1;
}
