// Fuzzes the errno-preserving 32-bit parsers of the base library
// (ParseInt32PreservingErrno, ParseUint32PreservingErrno).
//
// Input: byte 0 picks the base (0, 2, 8, 10, 16 or 36); the rest is the
// text (cut at its first zero byte, as a C string is).
//
// Required: the end pointer stays within the text; errno is ERANGE exactly
// when the result is the type's extreme because the number did not fit, and
// is otherwise the caller's value; without overflow the result equals what
// the 64-bit C library makes of the consumed text, taken modulo 2^32 for a
// negated unsigned number.

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/init_zentor.h"
#include "fuzz/fuzz_check.h"

namespace {

using corva::fuzz::Escape;

constexpr int kBases[] = {0, 2, 8, 10, 16, 36};
constexpr int kCallerErrno = 12345;

std::string Detail(const std::string& text, int base, const char* what) {
  return std::string(what) + " base " + std::to_string(base) + " text \"" + Escape(text) + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int base = kBases[data[0] % (sizeof(kBases) / sizeof(kBases[0]))];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* const start = text.c_str();
  const size_t length = std::strlen(start);

  // Signed.
  errno = kCallerErrno;
  char* end = nullptr;
  const int32_t value = ParseInt32PreservingErrno(start, &end, base);
  const int error = errno;
  CORVA_FUZZ_CHECK(end >= start && end <= start + length, Detail(text, base, "int32 end"));
  CORVA_FUZZ_CHECK(error == ERANGE || error == kCallerErrno, Detail(text, base, "int32 errno"));
  const std::string consumed(start, static_cast<size_t>(end - start));
  errno = 0;
  const long long wide = std::strtoll(consumed.c_str(), nullptr, base);
  const bool fits = errno == 0 && wide >= INT32_MIN && wide <= INT32_MAX;
  if (fits) {
    CORVA_FUZZ_CHECK(error == kCallerErrno && value == wide, Detail(text, base, "int32 value"));
  } else {
    CORVA_FUZZ_CHECK(error == ERANGE && (value == INT32_MAX || value == INT32_MIN),
                     Detail(text, base, "int32 overflow"));
  }

  // Unsigned.
  errno = kCallerErrno;
  end = nullptr;
  const uint32_t uvalue = ParseUint32PreservingErrno(start, &end, base);
  const int uerror = errno;
  CORVA_FUZZ_CHECK(end >= start && end <= start + length, Detail(text, base, "uint32 end"));
  CORVA_FUZZ_CHECK(uerror == ERANGE || uerror == kCallerErrno, Detail(text, base, "uint32 errno"));
  // strtoull negates a '-' number modulo 2^64: the magnitude is the
  // negation of its result then; the low 32 bits are the 32-bit result.
  const std::string uconsumed(start, static_cast<size_t>(end - start));
  errno = 0;
  const unsigned long long uwide = std::strtoull(uconsumed.c_str(), nullptr, base);
  const size_t sign_at = uconsumed.find_first_not_of(" \t\n\v\f\r");
  const bool negative = sign_at != std::string::npos && uconsumed[sign_at] == '-';
  const bool ufits = errno == 0 && (negative ? 0 - uwide : uwide) <= UINT32_MAX;
  if (ufits) {
    CORVA_FUZZ_CHECK(uerror == kCallerErrno && static_cast<uint32_t>(uwide) == uvalue,
                     Detail(text, base, "uint32 value"));
  } else {
    CORVA_FUZZ_CHECK(uerror == ERANGE && uvalue == UINT32_MAX,
                     Detail(text, base, "uint32 overflow"));
  }
  return 0;
}
