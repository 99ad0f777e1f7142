#ifndef CORVA_TRANSPORT_BUFFER_H_
#define CORVA_TRANSPORT_BUFFER_H_

#include <cstdint>

#include "google/protobuf/io/zero_copy_stream.h"

namespace corva {

// A growable array of bytes that owns its storage: the bytes of one HTTP
// body, or of one piece of it.
//
// Move-only. A moved-from buffer is empty (no array, size and capacity 0)
// and fully usable. Every array is zero-filled when allocated, so bytes past
// size() that were never written read as zero.
//
// It is also a protobuf zero-copy output stream, so a message serializes
// straight into it:
//
//   Buffer buffer;
//   message.SerializeToZeroCopyStream(&buffer);   // bytes in [data(), data() + size())
//
// Sizes are signed 64-bit. A negative size, or a size past the signed 64-bit
// range, throws std::length_error; null source bytes with a positive size
// throw std::invalid_argument; a failed allocation (including one too large
// to address) throws std::bad_alloc. Next() returns false instead of
// throwing.
// In every failure the buffer keeps its array, size and capacity unchanged.
//
// Not synchronized: a buffer belongs to one owner at a time.
class Buffer : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  // Empty, without an array.
  Buffer();
  // A copy of the `size` bytes at `data` (which may be null only when
  // `size` is 0); size and capacity become `size`.
  Buffer(const char* data, int64_t size);

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // Takes the array, size and capacity of `other`, which is left empty.
  Buffer(Buffer&& other) noexcept;
  // Frees this buffer's array and takes `other`'s; `other` is left empty.
  // Assigning a buffer to itself changes nothing.
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer() override;

  // The start of the array; null when there is none.
  const char* data() const { return data_; }
  char* data() { return data_; }
  // The bytes in use, counted from data().
  int64_t size() const { return size_; }
  // The length of the array.
  int64_t capacity() const { return capacity_; }

  // Sets the size to 0; the array stays.
  void Clear() { size_ = 0; }
  // Grows the array to max(n, 2 * capacity()) bytes when the capacity is
  // below n; otherwise does nothing.
  void Reserve(int64_t n);
  // Reserve(n), then sets the size to n (bytes past the old size are those
  // already in the array, zero if never written). n must not be negative.
  void Resize(int64_t n);
  // Appends `n` bytes from `data` (null only when n is 0), growing the array
  // to max(size() + n, 2 * capacity()) when it is too small. n must not be
  // negative.
  void Append(const char* data, int64_t n);

  // google::protobuf::io::ZeroCopyOutputStream:
  //
  // Hands out the whole free tail of the array (at most INT_MAX bytes),
  // which then counts as written. A full buffer first grows to
  // max(size() + 16, 2 * size()) bytes. Returns false, leaving the buffer
  // unchanged, only when that growth cannot be allocated.
  bool Next(void** data, int* size) override;
  // Takes back the last `count` bytes written; a negative count does
  // nothing and a count beyond the size empties the buffer.
  void BackUp(int count) override;
  // The bytes written so far: size().
  int64_t ByteCount() const override { return size_; }

 private:
  // Replaces the array by a zero-filled one of `capacity` bytes holding the
  // bytes in use. Strong guarantee: throws std::bad_alloc or
  // std::length_error and changes nothing on failure.
  void Grow(int64_t capacity);

  int64_t size_;
  int64_t capacity_;
  char* data_;
};

}  // namespace corva

#endif  // CORVA_TRANSPORT_BUFFER_H_
