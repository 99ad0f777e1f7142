/*
 * Packs names and counts into 16 bits. PackNameTo16 hashes a name, carries out a clear or set
 * requested by flag, then announces the name if its hash's bit in a shared bitmap was still clear.
 * PackTo16 and UnpackFrom16 are a separate pair that touches no shared state.
 */
#include "base/tracecontext-ktrace.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "absl/flags/flag.h"
#include "base/flag_registration.h"

namespace {

std::atomic<bool> ktrace_annotations{false};

void OnKtraceAnnotationsUpdate() {
  ktrace_annotations.store(absl::GetFlag(FLAGS_rpc_add_ktrace_annotations),
                           std::memory_order_relaxed);
}

}  // namespace

BASE_FLAG(bool, rpc_add_ktrace_annotations, false, "base/tracecontext-ktrace",
          "Make extra system calls when sending and receiving messages so that ktrace can "
          "easily get timestamps for message activity. Put each new hash/name into stderr once.")
    .OnUpdate(OnKtraceAnnotationsUpdate);
BASE_FLAG(bool, rpc_add_ktrace_clear_once, true, "base/tracecontext-ktrace",
          "Clear all new hash/name bits.");
BASE_FLAG(bool, rpc_add_ktrace_set_once, false, "base/tracecontext-ktrace",
          "Set all new hash/name bits.");

namespace {

constexpr char kKtraceFile[] = "base/tracecontext-ktrace.cc";

// One bit per 16-bit hash, set once the hash has been announced. Atomic
// bytes: threads may announce concurrently without a data race.
constexpr size_t kBitmapBytes = 65536 / 8;
std::atomic<uint8_t> announced[kBitmapBytes];

void Announce(int line, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  absl::raw_logging_internal::internal_log_function(absl::LogSeverity::kInfo, kKtraceFile, line,
                                                    text);
}

void FillBitmap(uint8_t value) {
  for (std::atomic<uint8_t>& byte : announced) byte.store(value, std::memory_order_relaxed);
}

}  // namespace

bool KtraceAnnotationsEnabled() { return ktrace_annotations.load(std::memory_order_relaxed); }

uint16_t PackNameTo16(const char* name, size_t length) {
  uint16_t hash = 0;
  for (size_t i = 0; i < length; ++i) {
    // The unsigned cast keeps bytes above 0x7F from sign-extending into the hash's high bits. "ab"
    // gives 0x61, then 0xC20 ^ 0x62 = 0xC42.
    hash = static_cast<uint16_t>(((hash << 5) | (hash >> 11)) ^ static_cast<unsigned char>(name[i]));
  }
  if (absl::GetFlag(FLAGS_rpc_add_ktrace_clear_once)) {
    Announce(__LINE__, "PackNameTo16=clear once");
    FillBitmap(0);
    absl::SetFlag(&FLAGS_rpc_add_ktrace_clear_once, false);
  }
  // Comes after the clear, so with both flags on the bitmap ends full and this name is not
  // announced.
  if (absl::GetFlag(FLAGS_rpc_add_ktrace_set_once)) {
    Announce(__LINE__, "PackNameTo16=set once");
    FillBitmap(0xFF);
    absl::SetFlag(&FLAGS_rpc_add_ktrace_set_once, false);
  }
  const uint8_t bit = static_cast<uint8_t>(1u << (hash & 7));
  // fetch_or tests and sets in one step; hash 0xC42 is bit 2 of byte 0x188. Names with equal
  // hashes share a bit, so the second goes unannounced.
  if ((announced[hash >> 3].fetch_or(bit, std::memory_order_relaxed) & bit) != 0) return hash;
  const int shown = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  std::fprintf(stderr, "PackNameTo16 %u;%.*s\n", static_cast<unsigned>(hash), shown, name);
  absl::raw_logging_internal::internal_log_function(
      absl::LogSeverity::kInfo, kKtraceFile, __LINE__,
      "PackNameTo16 " + std::to_string(hash) + ";" + std::string(name, length));
  return hash;
}

uint16_t PackTo16(uint32_t value) {
  if (value < 0x6000) return static_cast<uint16_t>(value);
  const int e = 31 - __builtin_clz(value);
  // Here e is at least 14, so results start at 0x7000, clear of the unpacked range. 100000
  // (0x186A0) has e = 16, next three bits 4 and low byte 0xA0: 0x84A0.
  return static_cast<uint16_t>((e << 11) | (((value >> (e - 3)) & 7) << 8) | (value & 0xFF));
}

uint32_t UnpackFrom16(uint16_t packed) {
  if (packed < 0x6000) return packed;
  // Restores the implied top bit. The dropped middle bits come back as 0, so the result is low by
  // less than an eighth: 0x84A0 gives (12 << 13) | 0xA0 = 98464 for 100000.
  const uint32_t mantissa = ((packed >> 8) & 7u) | 8u;
  return (packed & 0xFFu) | (mantissa << ((packed >> 11) - 3));
}
