// Fuzzes CordReader: a sequence of reader operations over a Cord of some
// chunking must give exactly the bytes of the same text read flat, and the
// Cord's fingerprint must equal the flat one.
//
// Input: byte 0 gives the number of chunks (low three bits, plus one); then
// one byte per chunk, its length in units of 8 bytes (0..2040 bytes). The
// text is a fixed pattern of that total length. The rest are operations,
// three bytes each: an opcode and a 16-bit little-endian argument n.
//
// Required: Available() counts the bytes left; Peek shows a prefix of them
// (empty only at the end); Skip, ReadBytes, ReadChunk, ReadCord and
// ReadLittleEndian32/64 consume and return the next bytes; CopyTo into a
// CordByteSink, a string sink and a sink that takes pieces by reference
// appends exactly the next bytes; a request past the end (allowed only for
// ReadCord and CopyTo, which log the overrun) gives what was left.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "fuzz/fuzz_check.h"
#include "strings/bytestream.h"
#include "strings/cord_bytestream.h"
#include "util/hash/fingerprint.h"

namespace {

using corva::fuzz::Escape;

// Appends pieces of at least `threshold` bytes by reference, keeping the
// references until it dies; shorter ones are copied.
class ReferenceSink : public strings::ByteSink {
 public:
  explicit ReferenceSink(size_t threshold) : threshold_(threshold) {}
  ~ReferenceSink() override {
    for (const auto& r : references_) r.second(r.first);
  }
  void Append(const char* bytes, size_t n) override { bytes_.append(bytes, n); }
  void AppendAndTakeOwnership(char* bytes, size_t n, void* arg, void (*deleter)(void*)) override {
    pieces_.push_back({bytes_.size(), std::string_view(bytes, n)});
    bytes_.append(bytes, n);
    references_.emplace_back(arg, deleter);
  }
  size_t OwnershipThreshold() override { return threshold_; }

  std::string bytes_;
  // Handed-over pieces and their offsets in bytes_, checked again once the
  // source Cord is gone.
  struct Piece {
    size_t offset;
    std::string_view bytes;
  };
  std::vector<Piece> pieces_;

 private:
  size_t threshold_;
  std::vector<std::pair<void*, void (*)(void*)>> references_;
};

std::string Detail(const std::string& what, size_t position, size_t n) {
  return what + " at " + std::to_string(position) + " n=" + std::to_string(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk_count = (data[0] & 7) + 1;
  size_t pos = 1;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < chunk_count && pos < size; ++i) lengths.push_back(data[pos++] * size_t{8});

  std::string text;
  std::vector<std::string> pieces;
  for (size_t length : lengths) {
    std::string piece(length, '\0');
    for (size_t i = 0; i < length; ++i) {
      piece[i] = static_cast<char>((text.size() + i) * 131 + (text.size() + i) / 251);
    }
    text += piece;
    if (length > 0) pieces.push_back(std::move(piece));
  }
  absl::Cord dest_of_copies;
  ReferenceSink reference_sink(1 + (data[0] >> 3) * 64);
  size_t reference_start = 0;  // where in `text` the reference sink's bytes start
  bool reference_started = false;
  {
    const absl::Cord cord = pieces.size() > 1   ? absl::MakeFragmentedCord(pieces)
                            : pieces.size() == 1 ? absl::Cord(pieces[0])
                                                 : absl::Cord();
    CORVA_FUZZ_CHECK(std::string(cord) == text, "cord differs from its text");
    CORVA_FUZZ_CHECK(Fingerprint(cord) == Fingerprint(text), "fingerprint of the cord");

    CordReader reader(cord);
    size_t at = 0;  // the model: offset of the next byte
    std::string via_cord_sink;
    for (; pos + 3 <= size; pos += 3) {
      const uint8_t op = data[pos];
      const size_t arg = data[pos + 1] | size_t{data[pos + 2]} << 8;
      const size_t left = text.size() - at;
      CORVA_FUZZ_CHECK(reader.Available() == left, Detail("Available", at, 0));
      const size_t n = left == 0 ? 0 : arg % (left + 1);  // within what is left
      switch (op % 10) {
        case 0: {
          const std::string_view peek = reader.Peek();
          CORVA_FUZZ_CHECK(peek.empty() == (left == 0), Detail("Peek empty", at, 0));
          CORVA_FUZZ_CHECK(peek == std::string_view(text).substr(at, peek.size()),
                           Detail("Peek", at, peek.size()));
          break;
        }
        case 1:
          reader.Skip(n);
          at += n;
          break;
        case 2: {
          std::string bytes(n, '\0');
          reader.ReadBytes(n, bytes.data());
          CORVA_FUZZ_CHECK(bytes == text.substr(at, n), Detail("ReadBytes", at, n));
          at += n;
          break;
        }
        case 3: {
          std::string_view chunk;
          const bool got = reader.ReadChunk(&chunk);
          CORVA_FUZZ_CHECK(got == (left > 0), Detail("ReadChunk result", at, 0));
          CORVA_FUZZ_CHECK(chunk == std::string_view(text).substr(at, chunk.size()),
                           Detail("ReadChunk", at, chunk.size()) + ": " + Escape(chunk));
          if (got) CORVA_FUZZ_CHECK(!chunk.empty(), Detail("ReadChunk empty", at, 0));
          at += chunk.size();
          break;
        }
        case 4:
        case 5: {
          // ReadCord, past the end when the opcode's high bit says so.
          const size_t want = (op & 0x80) != 0 ? arg : n;
          const absl::Cord range = reader.ReadCord(want);
          const size_t got = want < left ? want : left;
          CORVA_FUZZ_CHECK(std::string(range) == text.substr(at, got), Detail("ReadCord", at, want));
          at += got;
          break;
        }
        case 6: {
          uint32_t v = 0;
          const bool got = reader.ReadLittleEndian32(&v);
          CORVA_FUZZ_CHECK(got == (left >= 4), Detail("ReadLittleEndian32 result", at, 4));
          if (got) {
            uint32_t want;
            std::memcpy(&want, text.data() + at, 4);
            CORVA_FUZZ_CHECK(v == want, Detail("ReadLittleEndian32", at, 4));
            at += 4;
          }
          break;
        }
        case 7: {
          uint64_t v = 0;
          const bool got = reader.ReadLittleEndian64(&v);
          CORVA_FUZZ_CHECK(got == (left >= 8), Detail("ReadLittleEndian64 result", at, 8));
          if (got) {
            uint64_t want;
            std::memcpy(&want, text.data() + at, 8);
            CORVA_FUZZ_CHECK(v == want, Detail("ReadLittleEndian64", at, 8));
            at += 8;
          }
          break;
        }
        case 8: {
          const size_t want = (op & 0x80) != 0 ? arg : n;
          const size_t got = want < left ? want : left;
          if ((op & 0x40) != 0) {
            CordByteSink sink(&dest_of_copies);
            reader.CopyTo(&sink, want);
          } else {
            std::string out;
            strings::StringByteSink sink(&out);
            reader.CopyTo(&sink, want);
            CORVA_FUZZ_CHECK(out == text.substr(at, got), Detail("CopyTo string", at, want));
          }
          if ((op & 0x40) != 0) via_cord_sink += text.substr(at, got);
          at += got;
          break;
        }
        case 9: {
          if (!reference_started) {
            reference_start = at;
            reference_started = true;
          } else if (reference_start + reference_sink.bytes_.size() != at) {
            break;  // the reference sink holds one contiguous range
          }
          reader.CopyTo(&reference_sink, n);
          at += n;
          break;
        }
      }
    }
    CORVA_FUZZ_CHECK(std::string(dest_of_copies) == via_cord_sink, "CopyTo into a CordByteSink");
  }
  // The source Cord is gone: what the sinks hold by reference stays valid.
  CORVA_FUZZ_CHECK(
      reference_sink.bytes_ == text.substr(reference_start, reference_sink.bytes_.size()),
      "CopyTo into a reference sink");
  for (const ReferenceSink::Piece& piece : reference_sink.pieces_) {
    CORVA_FUZZ_CHECK(
        piece.bytes == std::string_view(text).substr(reference_start + piece.offset,
                                                     piece.bytes.size()),
        Detail("piece held by reference", reference_start + piece.offset, piece.bytes.size()));
  }
  return 0;
}
