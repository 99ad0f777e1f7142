#ifndef CORVA_BASE_TRACECONTEXT_KTRACE_H_
#define CORVA_BASE_TRACECONTEXT_KTRACE_H_

// Kernel-trace annotations: operation names packed into 16-bit hashes, each
// new hash announced once on standard error and in the log, and a lossy
// 16-bit form of counts.
//
// Flags (base/tracecontext-ktrace):
//   --rpc_add_ktrace_annotations (false): extra system calls around message
//       activity; its value is cached by an on-update callback.
//   --rpc_add_ktrace_clear_once (true): the next PackNameTo16 forgets every
//       announced hash, then sets the flag false.
//   --rpc_add_ktrace_set_once (false): the next PackNameTo16 marks every
//       hash as announced, then sets the flag false.
//
// Thread-safety: all functions may be called from any thread. Two threads
// packing one new name at once may both announce it.

#include <cstddef>
#include <cstdint>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, rpc_add_ktrace_annotations);
ABSL_DECLARE_FLAG(bool, rpc_add_ktrace_clear_once);
ABSL_DECLARE_FLAG(bool, rpc_add_ktrace_set_once);

// The 16-bit hash of `name` (`length` bytes): starting from 0, for each
// byte, the hash rotated left by 5 within 16 bits, XOR the byte. The first
// time a hash is seen (since the last clear) it is announced: the line
// "PackNameTo16 <hash>;<name>" goes to standard error and to the log
// (INFO).
uint16_t PackNameTo16(const char* name, size_t length);

// A lossy 16-bit form of a count: values below 0x6000 stay; larger values
// keep their highest set bit's position, the three bits below it and their
// low 8 bits (results from 0x7000 up).
uint16_t PackTo16(uint32_t value);
// The count that PackTo16 packed, within its precision.
uint32_t UnpackFrom16(uint16_t packed);
// The low 16 bits.
inline uint16_t TruncateTo16(uint32_t value) { return static_cast<uint16_t>(value); }

// The cached value of --rpc_add_ktrace_annotations.
bool KtraceAnnotationsEnabled();

#endif  // CORVA_BASE_TRACECONTEXT_KTRACE_H_
