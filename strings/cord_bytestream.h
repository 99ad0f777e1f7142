#ifndef CORVA_STRINGS_CORD_BYTESTREAM_H_
#define CORVA_STRINGS_CORD_BYTESTREAM_H_

// Byte sinks and sources over absl::Cord, whose point is moving bytes
// between cords without copying them:
//
//   CordByteSink  appends to a Cord; storage handed over through
//                 AppendAndTakeOwnership becomes an external chunk.
//   CordReader    reads a Cord front to back; pieces of it go to sinks that
//                 can adopt them by reference, and ranges come out as new
//                 Cords that share the source's chunks.
//   CordFlatView  the bytes of a Cord as one contiguous range, pointing into
//                 the Cord when it is flat and copying otherwise.
//
// Thread-safety: none; a sink, reader or view belongs to one thread at a
// time. The Cord read by a CordReader or a CordFlatView must stay alive and
// unchanged while they use it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "absl/strings/cord.h"
#include "strings/bytestream.h"

// The process-wide threshold below which CordReader::CopyTo copies bytes
// instead of sharing the source's chunks: the flag copy_sharing_threshold
// (int32, default 512), registered with the process's flags by this library.
int32_t CordCopySharingThreshold();

// A sink that appends to a Cord, which must outlive the sink.
class CordByteSink : public strings::ByteSink {
 public:
  explicit CordByteSink(absl::Cord* dest) : dest_(dest) {}

  // Appends a copy.
  void Append(const char* bytes, size_t n) override;
  // Appends the bytes as one chunk that refers to the caller's memory;
  // deleter(deleter_arg) runs once, when the Cord lets go of the chunk (at
  // once for n = 0). The Cord library copies pieces below 512 bytes into
  // its own storage, in which case the deleter runs before this returns.
  void AppendAndTakeOwnership(char* bytes, size_t n, void* deleter_arg,
                              void (*deleter)(void*)) override;
  // 512: shorter pieces are cheaper to copy than to refer to.
  size_t OwnershipThreshold() override;
  strings::SinkTypeToken SinkTypeId() const override;

  // The token that SinkTypeId returns: unique to this class.
  static strings::SinkTypeToken TypeToken();

  absl::Cord* dest() const { return dest_; }

 private:
  absl::Cord* dest_;
};

// Reads a Cord front to back. Skip passes over whole chunks (and whole
// subtrees) by their lengths without touching their bytes.
class CordReader : public strings::ByteSource {
 public:
  // Positioned at offset 0 of `cord`, which the caller keeps alive and
  // unchanged while the reader lives.
  explicit CordReader(const absl::Cord& cord);
  ~CordReader() override;

  size_t Available() const override;
  std::string_view Peek() override;
  // n must not exceed Available(): a larger n stops the process.
  void Skip(size_t n) override;
  // From n of CordCopySharingThreshold() on, a CordByteSink receives the
  // range as a Cord that shares the source's chunks, and other sinks receive
  // each chunk piece of at least their OwnershipThreshold() by reference.
  // Running out of bytes logs "CordReader::CopyTo() overran input." and
  // returns; what was appended stays.
  void CopyTo(strings::ByteSink* sink, size_t n) override;

  // The next n bytes as a Cord, consumed. The whole Cord read from its start
  // is a copy of the source; ranges of more than 15 bytes share the source's
  // chunks; shorter ones are copied. An n beyond Available() logs
  // "CordReader::ReadCord() overran input." and returns what was left.
  absl::Cord ReadCord(size_t n);

  // The whole unread part of the current chunk (moving on to the next
  // chunk first when the current one is used up), consumed; false when
  // nothing is left. The view stays valid while the Cord is unchanged.
  bool ReadChunk(std::string_view* chunk);

  // Copies the next n bytes to `dest`, crossing chunks; n must not exceed
  // Available(): a larger n stops the process.
  void ReadBytes(size_t n, char* dest);

  // Reads the next 4 (8) bytes as a little-endian value; when fewer are
  // left, consumes nothing and returns false.
  bool ReadLittleEndian32(uint32_t* value);
  bool ReadLittleEndian64(uint64_t* value);

 private:
  // Makes the chunk after the current one current; false at the end.
  bool NextChunk();
  // Offset in the Cord of the next unread byte.
  size_t Position() const { return chunk_end_offset_ - static_cast<size_t>(end_ - pos_); }
  // Whether the current chunk is the inline storage of the Cord object.
  bool CurrentChunkIsInline() const;

  const absl::Cord* cord_;
  size_t size_;
  size_t chunk_end_offset_;
  const char* pos_;
  const char* end_;
  // At offset chunk_end_offset_: the start of the chunk after the current
  // one (or the end).
  absl::Cord::CharIterator next_;
};

// The bytes of a Cord as one contiguous range. A flat Cord is viewed in
// place; any other is copied into a buffer that the view owns and reuses
// (it only grows). Valid while the Cord is unchanged and the view lives.
class CordFlatView {
 public:
  CordFlatView() = default;
  CordFlatView(const CordFlatView&) = delete;
  CordFlatView& operator=(const CordFlatView&) = delete;
  ~CordFlatView();

  void Set(const absl::Cord& cord);

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return std::string_view(data_, size_); }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  // Capacity of the owned buffer (which is then data_); 0 when data_ points
  // into a Cord.
  size_t capacity_ = 0;
};

#endif  // CORVA_STRINGS_CORD_BYTESTREAM_H_
