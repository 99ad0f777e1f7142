// Fuzzes the varint parsers on any bytes: forward (bounded and, where the
// longest varint fits, unbounded), backward, and pair varints of both
// widths. The input is copied to a buffer of its exact size, so a read past
// it is caught by the address sanitizer.
//
// Required at every position of the input:
// - the bounded and unbounded forward parses agree with a plain reference
//   decoder on success, value and end, and never pass the limit;
// - a value read is written back by the encoders in at most as many bytes,
//   and in exactly the bytes read when they were the shortest form;
// - a pair read unpacks the same wide value that the plain parse reads, and
//   its encoding reads back as the same pair;
// - where the input splits into valid varints from the start, the backward
//   parse finds the same varints from the end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "util/coding/varint.h"

namespace {

using corva::fuzz::Escape;

struct Reference {
  bool ok = false;
  unsigned __int128 value = 0;
  size_t length = 0;
};

// A varint of at most `max_bytes` bytes whose last byte holds at most
// `last_bits` bits, read from the `size` bytes at `p`.
Reference Decode(const unsigned char* p, size_t size, size_t max_bytes, int last_bits) {
  Reference r;
  for (size_t i = 0; i < max_bytes && i < size; ++i) {
    const unsigned b = p[i];
    if (i == max_bytes - 1) {
      if (b >= (1u << last_bits)) return r;
    }
    r.value |= static_cast<unsigned __int128>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      r.ok = true;
      r.length = i + 1;
      return r;
    }
  }
  return r;
}

std::string Context(const char* what, const unsigned char* data, size_t size, size_t at) {
  return std::string(what) + " at " + std::to_string(at) + " of " +
         Escape(std::string(reinterpret_cast<const char*>(data), size));
}

void CheckForward(const unsigned char* data, size_t size, size_t at) {
  const char* base = reinterpret_cast<const char*>(data);
  const char* p = base + at;
  const char* limit = base + size;
  const size_t left = size - at;

  const Reference r32 = Decode(data + at, left, 5, 4);
  uint32_t v32 = 0x5a5a5a5a;
  const char* end32 = ParseVarint32WithLimit(p, limit, &v32);
  CORVA_FUZZ_CHECK((end32 != nullptr) == r32.ok, Context("ParseVarint32WithLimit", data, size, at));
  if (r32.ok) {
    CORVA_FUZZ_CHECK(v32 == r32.value && static_cast<size_t>(end32 - p) == r32.length,
                     Context("ParseVarint32WithLimit value", data, size, at));
    std::string again;
    AppendVarint32(&again, v32);
    CORVA_FUZZ_CHECK(again.size() <= r32.length, Context("re-encoded 32", data, size, at));
    if (again.size() == r32.length) {
      CORVA_FUZZ_CHECK(std::memcmp(again.data(), p, r32.length) == 0,
                       Context("shortest form 32", data, size, at));
    }
  } else {
    CORVA_FUZZ_CHECK(v32 == 0x5a5a5a5a, Context("stored on failure 32", data, size, at));
  }
  if (left >= kMaxVarint32Bytes) {
    uint32_t u = 0;
    const char* e = ParseVarint32(p, &u);
    CORVA_FUZZ_CHECK(e == end32 && (e == nullptr || u == v32),
                     Context("ParseVarint32", data, size, at));
  }

  const Reference r64 = Decode(data + at, left, 10, 1);
  uint64_t v64 = 0x5a5a5a5a;
  const char* end64 = ParseVarint64WithLimit(p, limit, &v64);
  CORVA_FUZZ_CHECK((end64 != nullptr) == r64.ok, Context("ParseVarint64WithLimit", data, size, at));
  if (r64.ok) {
    CORVA_FUZZ_CHECK(v64 == r64.value && static_cast<size_t>(end64 - p) == r64.length,
                     Context("ParseVarint64WithLimit value", data, size, at));
    std::string again;
    AppendVarint64(&again, v64);
    CORVA_FUZZ_CHECK(again.size() <= r64.length, Context("re-encoded 64", data, size, at));
    if (again.size() == r64.length) {
      CORVA_FUZZ_CHECK(std::memcmp(again.data(), p, r64.length) == 0,
                       Context("shortest form 64", data, size, at));
    }
  }
  if (left >= kMaxVarint64Bytes) {
    uint64_t u = 0;
    const char* e = ParseVarint64(p, &u);
    CORVA_FUZZ_CHECK(e == end64 && (e == nullptr || u == v64),
                     Context("ParseVarint64", data, size, at));
  }

  // Pairs of 32-bit values: the same varint as a 64-bit parse.
  uint32_t a32 = 0, b32 = 0;
  const char* pair32 = DecodeVarintPair32WithLimit(p, limit, &a32, &b32);
  CORVA_FUZZ_CHECK(pair32 == end64, Context("DecodeVarintPair32WithLimit", data, size, at));
  if (pair32 != nullptr) {
    std::string again;
    AppendVarintPair32(&again, a32, b32);
    uint32_t a = 0, b = 0;
    const char* e = DecodeVarintPair32WithLimit(again.data(), again.data() + again.size(), &a, &b);
    CORVA_FUZZ_CHECK(e == again.data() + again.size() && a == a32 && b == b32,
                     Context("pair 32 round trip", data, size, at));
    CORVA_FUZZ_CHECK(again.size() <= static_cast<size_t>(pair32 - p),
                     Context("pair 32 length", data, size, at));
  }
  if (left >= kMaxVarint64Bytes) {
    uint32_t a = 0, b = 0;
    const char* e = DecodeVarintPair32(p, &a, &b);
    CORVA_FUZZ_CHECK(e == pair32 && (e == nullptr || (a == a32 && b == b32)),
                     Context("DecodeVarintPair32", data, size, at));
  }

  // Pairs of 64-bit values: a varint of up to 19 bytes.
  const Reference r128 = Decode(data + at, left, 19, 2);
  uint64_t a64 = 0, b64 = 0;
  const char* pair64 = DecodeVarintPair64WithLimit(p, limit, &a64, &b64);
  CORVA_FUZZ_CHECK((pair64 != nullptr) == r128.ok, Context("DecodeVarintPair64WithLimit", data, size, at));
  if (pair64 != nullptr) {
    CORVA_FUZZ_CHECK(static_cast<size_t>(pair64 - p) == r128.length,
                     Context("pair 64 end", data, size, at));
    std::string again;
    AppendVarintPair64(&again, a64, b64);
    CORVA_FUZZ_CHECK(again.size() <= r128.length, Context("pair 64 length", data, size, at));
    uint64_t a = 0, b = 0;
    const char* e = DecodeVarintPair64WithLimit(again.data(), again.data() + again.size(), &a, &b);
    CORVA_FUZZ_CHECK(e == again.data() + again.size() && a == a64 && b == b64,
                     Context("pair 64 round trip", data, size, at));
    if (r128.length <= 10 && r64.ok) {
      // Both halves below 2^32: the same bits as the 32-bit pair.
      CORVA_FUZZ_CHECK((a64 >> 32) == 0 && (b64 >> 32) == 0 && a64 == a32 && b64 == b32,
                       Context("pair 64 against pair 32", data, size, at));
    }
  }
  if (left >= kMaxVarint128Bytes) {
    uint64_t a = 0, b = 0;
    const char* e = DecodeVarintPair64(p, &a, &b);
    CORVA_FUZZ_CHECK(e == pair64 && (e == nullptr || (a == a64 && b == b64)),
                     Context("DecodeVarintPair64", data, size, at));
  }
}

void CheckBackward(const unsigned char* data, size_t size) {
  const char* base = reinterpret_cast<const char*>(data);
  // Split from the start while the varints are valid.
  std::vector<size_t> starts;
  std::vector<uint64_t> values;
  size_t at = 0;
  while (at < size) {
    uint64_t v;
    const char* e = ParseVarint64WithLimit(base + at, base + size, &v);
    if (e == nullptr) break;
    starts.push_back(at);
    values.push_back(v);
    at = static_cast<size_t>(e - base);
  }
  // Backward from the end of that run: the same varints in reverse.
  const char* end = base + at;
  for (size_t i = starts.size(); i-- > 0;) {
    uint64_t v = 0;
    const char* start = ParseVarint64Backward(end, base, &v);
    CORVA_FUZZ_CHECK(start == base + starts[i] && v == values[i],
                     Context("ParseVarint64Backward", data, size, starts[i]));
    end = start;
  }
  // From any end: a start found is where a forward parse ends at that end.
  for (size_t e = 0; e <= size; ++e) {
    uint32_t v32 = 0;
    const char* s32 = ParseVarint32Backward(base + e, base, &v32);
    if (s32 != nullptr) {
      uint32_t u = 0;
      CORVA_FUZZ_CHECK(s32 >= base && s32 < base + e &&
                           ParseVarint32WithLimit(s32, base + e, &u) == base + e && u == v32,
                       Context("ParseVarint32Backward", data, size, e));
    }
    uint64_t v64 = 0;
    const char* s64 = ParseVarint64Backward(base + e, base, &v64);
    if (s64 != nullptr) {
      uint64_t u = 0;
      CORVA_FUZZ_CHECK(s64 >= base && s64 < base + e &&
                           ParseVarint64WithLimit(s64, base + e, &u) == base + e && u == v64,
                       Context("ParseVarint64Backward", data, size, e));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // An exact-size copy: nothing after it may be read.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  for (size_t at = 0; at < size; ++at) CheckForward(copy.get(), size, at);
  CheckBackward(copy.get(), size);
  return 0;
}
