#ifndef CORVA_UTIL_CODING_HUFFCODING_H_
#define CORVA_UTIL_CODING_HUFFCODING_H_

// Length-limited canonical Huffman codes over symbols 0..N-1.
//
// A code is its table of code lengths (HuffmanCode); the code words follow
// from the lengths (AssignCodes) in the bit order of util/coding/bitcoding:
// writing a symbol is BitEncoder::PutBits(length, word) with the word's low
// 27 bits. Lengths are computed with a heap-built Huffman tree; when the
// tree is deeper than the limit, the frequencies are scaled down (shifted
// right) and the tree rebuilt, never adjusted afterwards.
//
// Serialized table, little-endian, 12 + num bytes:
//   0       4    magic number 0x7AF663FB (FB 63 F6 7A)
//   4       4    num: number of symbols
//   8       num  code length of each symbol, one byte each
//   8+num   4    checksum: HashTo32 of the 8 + num bytes before it
//
// Tables are plain objects for one thread at a time; there is no shared
// state. A violated precondition of the caller stops the process (CHECK); a
// serialized table that fails a test is refused with a reason.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/cord.h"

// The code words of a code: entry s holds the code length L of symbol s in
// bits 27..31 and its code in bits 0..L-1, in stream order (bit 0 is
// written first). A symbol without a code (length 0) has the word 0.
struct HuffmanCodeWords {
  int32_t num_symbols = 0;
  std::unique_ptr<uint32_t[]> code;
};

// A (symbol, frequency) record for ComputeCodeLengthsFromPairs.
struct HuffmanSymbolFrequency {
  int32_t symbol;
  int32_t frequency;
};

class HuffmanCode {
 public:
  static constexpr uint32_t kMagicNumber = 0x7AF663FB;
  // Longest code length that a code may have.
  static constexpr int kMaxCodeLength = 27;

  HuffmanCode() = default;
  // A table of `num_symbols` lengths, all 0.
  explicit HuffmanCode(int32_t num_symbols);

  HuffmanCode(const HuffmanCode&) = delete;
  HuffmanCode& operator=(const HuffmanCode&) = delete;

  // Fills `table` with the canonical code words of these lengths, replacing
  // what it held. Within a length, the lowest-numbered symbol gets the
  // highest code. Lengths of 0 (possible in a deserialized table) get the
  // word 0 and take no code; lengths that over-fill the code space (also
  // only from a deserialized table) give words that are not a prefix code.
  void AssignCodes(HuffmanCodeWords* table) const;

  // Appends the serialized table to `out`.
  void Serialize(std::vector<uint8_t>* out) const;

  // Reads a serialized table from the start of the `size` bytes at `data`.
  // On success returns it and sets `*consumed` to 12 + num. Returns null
  // for bytes that are too short, have a wrong magic number, a count the
  // bytes cannot hold, a length above 27 or a wrong checksum; `*error` (when
  // not null) then names the failed test and `*consumed` is untouched.
  static std::unique_ptr<HuffmanCode> Deserialize(const void* data, size_t size,
                                                  size_t* consumed, std::string* error = nullptr);

  // Prints "Table <name>:" and one line per symbol with its length to
  // standard output.
  void Dump(const char* name) const;

  // Number of symbols.
  int32_t num_symbols = 0;
  // Code length of each symbol, in symbol order (num_symbols entries).
  std::unique_ptr<int32_t[]> len;
};

// Code lengths for `N` symbols with the frequencies `freq[0..N-1]`, none
// longer than `max_length`. A frequency below 1 counts as 1. Requires
// 0 <= N <= 2^max_length and max_length <= 27; N = 1 gives length 1.
std::unique_ptr<HuffmanCode> ComputeCodeLengths(const int32_t* freq, int N, int max_length);

// As ComputeCodeLengths over `num_symbols` symbols whose frequencies are
// given as `count` pairs: a symbol's frequency is that of its last pair;
// symbols without a pair count as 1. Every pair's symbol must lie in
// [0, num_symbols).
std::unique_ptr<HuffmanCode> ComputeCodeLengthsFromPairs(const HuffmanSymbolFrequency* pairs,
                                                         int count, int num_symbols,
                                                         int max_length);

// The checksum of serialized tables: HashBytes32 with seed 314159265, with
// 0xffffffff replaced by 0xfffffffe. The Cord form gives the value of the
// Cord's bytes.
uint32_t HashTo32(const void* data, size_t n);
uint32_t HashTo32(const absl::Cord& cord);

#endif  // CORVA_UTIL_CODING_HUFFCODING_H_
