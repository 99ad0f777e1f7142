// Fuzzes the number readers of strings/numbers.h and the conversions under
// them (strings/strtol32.h) on any bytes.
//
// Oracles: the 64-bit integer conversions and the double conversion agree
// with the C library's strtoll, strtoull and strtod (the process runs in the
// C locale) in value, end and range error; the lenient readers agree with
// those conversions; ParseUint32WithBase agrees with strtoul on the digits it
// accepts; the hexadecimal readers agree with each other; NaturalCompare is
// antisymmetric, and texts equal with zeros first are equal without.

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "strings/numbers.h"
#include "strings/strtol32.h"

namespace {

bool SameDouble(double a, double b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0 || (std::isnan(a) && std::isnan(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* const text = input.c_str();  // NUL-terminated copy
  const std::string shown = corva::fuzz::Escape(input);

  for (const int base : {0, 8, 10, 16, 36}) {
    char* end1;
    char* end2;
    errno = 0;
    const int64_t a = StrToInt64(text, &end1, base);
    const bool range1 = errno == ERANGE;
    errno = 0;
    const int64_t b = std::strtoll(text, &end2, base);
    const bool range2 = errno == ERANGE;
    CORVA_FUZZ_CHECK(a == b && end1 == end2 && range1 == range2, "strtoll differs: " + shown);

    errno = 0;
    const uint64_t ua = StrToUInt64(text, &end1, base);
    const bool urange1 = errno == ERANGE;
    errno = 0;
    const uint64_t ub = std::strtoull(text, &end2, base);
    const bool urange2 = errno == ERANGE;
    CORVA_FUZZ_CHECK(ua == ub && end1 == end2 && urange1 == urange2, "strtoull differs: " + shown);
  }
  {
    char* end = nullptr;
    const int64_t v = StrToInt64(text, &end, 0);
    CORVA_FUZZ_CHECK(ReadInt64OrDefault(input.data(), size, 7) == (end == text ? 7 : v),
                     "ReadInt64OrDefault differs: " + shown);
  }
  {
    char* end = nullptr;
    const int32_t v = StrToLong32(text, &end, 0);
    CORVA_FUZZ_CHECK(ReadInt32OrDefault(input.data(), size, -7) == (end == text ? -7 : v),
                     "ReadInt32OrDefault differs: " + shown);
    const uint32_t u = StrToULong32(text, &end, 10);
    CORVA_FUZZ_CHECK(ReadDecUInt32OrDefault(input.data(), size, 7) == (end == text ? 7 : u),
                     "ReadDecUInt32OrDefault differs: " + shown);
  }

  {
    char* end1;
    char* end2;
    errno = 0;
    const double a = StrToDouble(text, &end1);
    const bool range1 = errno == ERANGE;
    errno = 0;
    const double b = std::strtod(text, &end2);
    const bool range2 = errno == ERANGE;
    CORVA_FUZZ_CHECK(SameDouble(a, b) && end1 == end2 && range1 == range2,
                     "strtod differs: " + shown);
    const double r = ReadDoubleOrDefault(text, 7.5);
    CORVA_FUZZ_CHECK(SameDouble(r, (end1 == text || range1) ? 7.5 : a),
                     "ReadDoubleOrDefault differs: " + shown);
    errno = 0;
    const float fa = StrToFloat(text, &end1);
    const bool frange1 = errno == ERANGE;
    errno = 0;
    const float fb = std::strtof(text, &end2);
    const bool frange2 = errno == ERANGE;
    CORVA_FUZZ_CHECK((std::memcmp(&fa, &fb, 4) == 0 || (std::isnan(fa) && std::isnan(fb))) &&
                         end1 == end2 && frange1 == frange2,
                     "strtof differs: " + shown);
  }

  (void)ReadBoolOrDefault(input.data(), size, true);
  (void)ParseUint64WithUnit(text);

  for (const int base : {0, 2, 10, 16, 36, 37}) {
    uint32_t out = 99;
    if (ParseUint32WithBase(input.data(), static_cast<int>(size), &out, base)) {
      // Accepted text is digits of the base, in whitespace, perhaps with "+".
      char* end;
      errno = 0;
      const unsigned long long v = std::strtoull(text, &end, base);
      CORVA_FUZZ_CHECK(errno != ERANGE && v == out, "ParseUint32WithBase differs: " + shown);
    }
  }

  uint64_t h16 = 0;
  absl::uint128 h128 = 0;
  const bool ok16 = ParseHex16ToUint64(input.data(), size, &h16);
  const bool ok128 = ParseHexToUint128(input.data(), size, &h128);
  if (size == 16) {
    CORVA_FUZZ_CHECK(ok16 == ok128 && (!ok16 || h128 == h16), "hex readers differ: " + shown);
  }
  CORVA_FUZZ_CHECK(ok128 == (size >= 1 && size <= 32 && IsAllHexDigits(input.data(),
                                                                        static_cast<int>(size))),
                   "ParseHexToUint128 and IsAllHexDigits differ: " + shown);

  const size_t half = size / 2;
  const char* const a = input.data();
  const char* const b = input.data() + half;
  const int ab = NaturalCompare(a, half, b, size - half, true);
  const int ba = NaturalCompare(b, size - half, a, half, true);
  CORVA_FUZZ_CHECK(ab == -ba, "NaturalCompare is not antisymmetric: " + shown);
  CORVA_FUZZ_CHECK(NaturalCompare(a, size, a, size, false) == 0, "not equal to itself: " + shown);
  if (ab == 0) {
    CORVA_FUZZ_CHECK(NaturalCompare(a, half, b, size - half, false) == 0,
                     "equal with zeros first only: " + shown);
  }
  return 0;
}
