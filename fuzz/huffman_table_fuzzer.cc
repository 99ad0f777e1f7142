// Fuzzes the reading of saved Huffman tables, and the building of code
// lengths from frequencies.
//
// Input: byte 0 chooses the mode, the rest is the payload.
// - mode % 3 == 0: the payload is a saved table as is.
// - mode % 3 == 1: the payload's bytes are code lengths, sealed into a
//   saved table with a correct header and checksum, so that the tests
//   behind the checksum and AssignCodes are reached.
// - mode % 3 == 2: the payload is 16-bit frequencies; mode / 3 (capped to
//   27, at least what the symbol count needs) is the length limit.
//
// Required:
// - a table read uses 12 + num bytes, no more than were given, holds
//   lengths of at most 27, and saves to exactly the bytes it was read from;
//   a refused table names its failed test; AssignCodes on a table read
//   gives the word 0 to length 0 and its own length to every other symbol;
// - lengths built from frequencies lie in 1..limit and fill the code space
//   exactly (their Kraft sum is 1), and the codes assigned to them differ.
// The payload is copied to a buffer of its exact size, so a read past it is
// caught by the address sanitizer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "util/coding/huffcoding.h"

namespace {

using corva::fuzz::Escape;

std::string Shown(const uint8_t* data, size_t size) {
  return Escape(std::string(reinterpret_cast<const char*>(data), size));
}

void CheckRead(const uint8_t* data, size_t size) {
  size_t consumed = 12345;
  std::string error;
  const std::unique_ptr<HuffmanCode> code =
      HuffmanCode::Deserialize(data, size, &consumed, &error);
  if (code == nullptr) {
    CORVA_FUZZ_CHECK(!error.empty() && consumed == 12345, "refused without a reason: " + Shown(data, size));
    return;
  }
  CORVA_FUZZ_CHECK(code->num_symbols >= 0 &&
                       consumed == 12 + static_cast<size_t>(code->num_symbols) && consumed <= size,
                   "consumed " + std::to_string(consumed) + " of " + Shown(data, size));
  std::vector<uint8_t> saved;
  code->Serialize(&saved);
  CORVA_FUZZ_CHECK(saved.size() == consumed && std::memcmp(saved.data(), data, consumed) == 0,
                   "saved differently: " + Shown(data, size));
  HuffmanCodeWords words;
  code->AssignCodes(&words);
  CORVA_FUZZ_CHECK(words.num_symbols == code->num_symbols, "word count: " + Shown(data, size));
  for (int32_t s = 0; s < code->num_symbols; ++s) {
    CORVA_FUZZ_CHECK(code->len[s] >= 0 && code->len[s] <= 27, "length: " + Shown(data, size));
    CORVA_FUZZ_CHECK(static_cast<int32_t>(words.code[s] >> 27) == code->len[s] &&
                         (code->len[s] > 0 || words.code[s] == 0) &&
                         (words.code[s] & 0x7ffffff) >> code->len[s] == 0,
                     "word of symbol " + std::to_string(s) + ": " + Shown(data, size));
  }
}

std::vector<uint8_t> Seal(const uint8_t* lengths, size_t n) {
  std::vector<uint8_t> b = {0xFB, 0x63, 0xF6, 0x7A};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
  b.insert(b.end(), lengths, lengths + n);
  const uint32_t sum = HashTo32(b.data(), b.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(sum >> (8 * i)));
  return b;
}

void CheckBuild(const uint8_t* data, size_t size, int limit) {
  const int n = static_cast<int>(size / 2);
  std::vector<int32_t> freq(n);
  for (int i = 0; i < n; ++i) freq[i] = data[2 * i] | (data[2 * i + 1] << 8);
  int needed = 0;
  while ((1 << needed) < n) ++needed;
  const int max_length = std::max(std::min(limit, 27), needed);
  const std::unique_ptr<HuffmanCode> code = ComputeCodeLengths(freq.data(), n, max_length);
  CORVA_FUZZ_CHECK(code->num_symbols == n, "symbol count: " + Shown(data, size));
  uint64_t kraft = 0;
  for (int i = 0; i < n; ++i) {
    CORVA_FUZZ_CHECK(code->len[i] >= 1 && code->len[i] <= std::max(max_length, 1),
                     "length " + std::to_string(code->len[i]) + " of " + Shown(data, size));
    kraft += uint64_t{1} << (27 - code->len[i]);
  }
  CORVA_FUZZ_CHECK(n < 2 || kraft == uint64_t{1} << 27, "Kraft sum: " + Shown(data, size));
  HuffmanCodeWords words;
  code->AssignCodes(&words);
  std::set<uint32_t> distinct(words.code.get(), words.code.get() + n);
  CORVA_FUZZ_CHECK(distinct.size() == static_cast<size_t>(n), "codes repeat: " + Shown(data, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  const uint8_t mode = data[0];
  const size_t n = size - 1;
  std::unique_ptr<uint8_t[]> payload(new uint8_t[n == 0 ? 1 : n]);
  if (n > 0) std::memcpy(payload.get(), data + 1, n);
  switch (mode % 3) {
    case 0:
      CheckRead(payload.get(), n);
      break;
    case 1: {
      const std::vector<uint8_t> sealed = Seal(payload.get(), n);
      std::unique_ptr<uint8_t[]> exact(new uint8_t[sealed.size()]);
      std::memcpy(exact.get(), sealed.data(), sealed.size());
      CheckRead(exact.get(), sealed.size());
      break;
    }
    default:
      CheckBuild(payload.get(), n, mode / 3);
      break;
  }
  return 0;
}
