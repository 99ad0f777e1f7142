#ifndef CORVA_UTIL_HASH_FINGERPRINT_H_
#define CORVA_UTIL_HASH_FINGERPRINT_H_

// 64-bit fingerprints of byte strings: values depend only on the bytes (no
// per-process seed), so they may be stored and compared across processes.
// Fingerprint never returns 0 or 1, which callers may use as markers.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "absl/strings/cord.h"

// The fingerprint of the n bytes at `data`; never 0 or 1.
uint64_t Fingerprint(const char* data, size_t n);

inline uint64_t Fingerprint(std::string_view bytes) {
  return Fingerprint(bytes.data(), bytes.size());
}

// The fingerprint of the Cord's bytes, equal to the flat form's. A Cord of
// more than 64 bytes is read in place: only 64-byte blocks that straddle
// chunk boundaries are copied (into a fixed buffer), nothing is allocated.
uint64_t Fingerprint(const absl::Cord& cord);

namespace fingerprint_internal {
// The last step of every fingerprint: the reserved values 0 and 1 become
// 0xfffffffffffffffe and 0xffffffffffffffff.
inline uint64_t AvoidReserved(uint64_t r) { return r < 2 ? r - 2 : r; }
}  // namespace fingerprint_internal

// An order-dependent combination of two fingerprints; never below 0x1ffff.
uint64_t CombineFingerprints(uint64_t fp1, uint64_t fp2);

#endif  // CORVA_UTIL_HASH_FINGERPRINT_H_
