#ifndef CORVA_FUZZ_FUZZ_CHECK_H_
#define CORVA_FUZZ_FUZZ_CHECK_H_

// What every fuzz target shares. A target is one source file that defines
// LLVMFuzzerTestOneInput; it is linked either with libFuzzer (the fuzzing
// build) or with fuzz/replay_main.cc (the normal build, which feeds it the
// committed corpus). Targets check their invariants with CORVA_FUZZ_CHECK,
// which prints what went wrong and aborts: libFuzzer then saves the input,
// and the replay test fails.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace corva {
namespace fuzz {

// `bytes` printable: printable ASCII as is, a backslash doubled, every other
// byte as \xHH.
inline std::string Escape(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

[[noreturn]] inline void Fail(const char* file, int line, const char* condition,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n%s\n", file, line, condition,
               detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
}  // namespace corva

// Aborts with `detail` (a std::string expression, evaluated only on failure)
// when `condition` is false.
#define CORVA_FUZZ_CHECK(condition, detail)                           \
  do {                                                                \
    if (!(condition)) {                                               \
      ::corva::fuzz::Fail(__FILE__, __LINE__, #condition, (detail)); \
    }                                                                 \
  } while (false)

#endif  // CORVA_FUZZ_FUZZ_CHECK_H_
