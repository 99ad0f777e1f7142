#ifndef CORVA_STRINGS_BYTESTREAM_H_
#define CORVA_STRINGS_BYTESTREAM_H_

// Byte sinks and byte sources: two small interfaces through which a producer
// and a consumer of bytes meet without knowing each other's storage, and the
// ready-made implementations over plain memory.
//
//   ByteSink:   something bytes are appended to.
//     CheckedArrayByteSink    a fixed caller array; excess bytes are dropped
//                             and remembered as overflow
//     GrowingArrayByteSink    an array the sink owns and grows
//     StringByteSink          appends to a caller's std::string
//     UncheckedArrayByteSink  a caller array without any bound
//     NullByteSink            discards
//   ByteSource: something bytes are read from in contiguous pieces.
//     ArrayByteSource         a caller's bytes
//     LimitByteSource         at most a limit of another source
//
// The append-buffer protocol: a producer asks GetAppendBuffer for room,
// writes up to *allocated_size bytes into the memory returned, then calls
// Append(that pointer, bytes written). Every sink here that hands out its
// own memory recognises the pointer and only advances, without copying.
//
// Thread-safety: none. Every object belongs to one thread at a time; the
// caller keeps the memory it lends (arrays, strings, sources) alive and
// unchanged while a sink or source uses it.

#include <cstddef>
#include <string>
#include <string_view>

namespace strings {

// Identifies a sink class for producers that take a faster path into one
// particular kind of sink: the address of a static object of that class, or
// null for "no particular kind".
using SinkTypeToken = const void*;

class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  virtual ~ByteSink() = default;

  // Appends the n bytes at `bytes`. When `bytes` is the memory that the last
  // GetAppendBuffer returned, sinks that hand out their own memory do not
  // copy.
  virtual void Append(const char* bytes, size_t n) = 0;

  // Appends the n bytes and takes over the memory that holds them:
  // deleter(deleter_arg) runs exactly once, when the sink no longer needs the
  // bytes. The default appends a copy and then runs the deleter.
  virtual void AppendAndTakeOwnership(char* bytes, size_t n, void* deleter_arg,
                                      void (*deleter)(void*));

  // The smallest piece length for which this sink would rather receive
  // reference-counted storage through AppendAndTakeOwnership than a copy
  // through Append. The default (all bits set) never prefers a transfer.
  virtual size_t OwnershipThreshold();

  // Returns room for at least `min_capacity` bytes and its size in
  // *allocated_size; a producer writes at most that many bytes there and then
  // appends them. `scratch` (of `scratch_capacity` bytes) is the producer's
  // own memory, which a sink may hand back. The default returns the scratch.
  // min_capacity must be at least 1 and scratch_capacity at least
  // min_capacity: otherwise the process stops.
  virtual char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                                size_t scratch_capacity, size_t* allocated_size);

  // Pushes buffered bytes on; the default has nothing to do.
  virtual void Flush();

  // The token of this sink's class (see SinkTypeToken); null by default.
  virtual SinkTypeToken SinkTypeId() const;
};

class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  // Bytes left to read.
  virtual size_t Available() const = 0;

  // The next contiguous bytes, not consumed; empty only when nothing is left.
  // Valid until the next non-const call.
  virtual std::string_view Peek() = 0;

  // Consumes n bytes; n must not exceed Available().
  virtual void Skip(size_t n) = 0;

  // Appends the next n bytes to `sink` and consumes them. The default moves
  // the pieces of Peek() one by one; when the source runs out first it logs
  // "ByteSource::CopyTo() overran input." and returns, the bytes copied so
  // far staying in the sink.
  virtual void CopyTo(ByteSink* sink, size_t n);
};

// A sink into a caller's array of fixed capacity. Bytes beyond the capacity
// are dropped and Overflowed() turns true for good.
class CheckedArrayByteSink : public ByteSink {
 public:
  CheckedArrayByteSink(char* outbuf, size_t capacity);

  void Append(const char* bytes, size_t n) override;
  char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                        size_t scratch_capacity, size_t* allocated_size) override;

  // Bytes written so far (at most the capacity).
  size_t NumberOfBytesWritten() const { return size_; }
  // Whether some appended bytes did not fit.
  bool Overflowed() const { return overflowed_; }

 private:
  char* outbuf_;
  size_t capacity_;
  size_t size_;
  bool overflowed_;
};

// A sink into an array that it owns and grows by at least half its capacity
// at a time. Unwritten bytes of the array are zero.
class GrowingArrayByteSink : public ByteSink {
 public:
  explicit GrowingArrayByteSink(size_t estimated_size);
  ~GrowingArrayByteSink() override;

  void Append(const char* bytes, size_t n) override;
  char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                        size_t scratch_capacity, size_t* allocated_size) override;

  // Hands the array (shrunk when more than 256 bytes and less than three
  // quarters used) and the bytes written to the caller, who frees it with
  // delete[]; *buffer is null when the sink holds no array. The sink is then
  // empty, without an array, and stays usable.
  void GetBuffer(char** buffer, size_t* nbytes);

  // Reallocates the array to exactly the bytes written when that is worth it
  // (more than 256 bytes and less than three quarters used).
  void ShrinkToFit();

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // The bytes written; valid until the next non-const call.
  const char* data() const { return buf_; }

 private:
  // Makes room for `amount` more bytes than are free now.
  void Expand(size_t amount);
  void ShrinkIfWorthwhile();

  size_t capacity_;
  char* buf_;
  size_t size_;
};

// A sink that appends to a caller's string, which must outlive the sink.
class StringByteSink : public ByteSink {
 public:
  explicit StringByteSink(std::string* dest) : dest_(dest) {}

  void Append(const char* bytes, size_t n) override;
  // Returns the scratch, without the checks of the other sinks.
  char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                        size_t scratch_capacity, size_t* allocated_size) override;

 private:
  std::string* dest_;
};

// A sink into a caller's array that the caller guarantees is large enough
// for everything appended; nothing is checked.
class UncheckedArrayByteSink : public ByteSink {
 public:
  explicit UncheckedArrayByteSink(char* dest) : dest_(dest) {}

  void Append(const char* bytes, size_t n) override;
  char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                        size_t scratch_capacity, size_t* allocated_size) override;

  // Where the next byte goes.
  char* CurrentDestination() const { return dest_; }

 private:
  char* dest_;
};

// A sink that discards everything.
class NullByteSink : public ByteSink {
 public:
  void Append(const char* bytes, size_t n) override;
};

// A source over a caller's bytes, which must outlive it.
class ArrayByteSource : public ByteSource {
 public:
  explicit ArrayByteSource(std::string_view input) : input_(input) {}

  size_t Available() const override;
  std::string_view Peek() override;
  // n must not exceed Available(): a larger n stops the process.
  void Skip(size_t n) override;

 private:
  std::string_view input_;
};

// A source that reads at most `limit` bytes of another source, which the
// caller keeps alive.
class LimitByteSource : public ByteSource {
 public:
  LimitByteSource(ByteSource* source, size_t limit);

  size_t Available() const override;
  std::string_view Peek() override;
  // Skip and CopyTo stop the process when n exceeds the limit left.
  void Skip(size_t n) override;
  void CopyTo(ByteSink* sink, size_t n) override;

 private:
  ByteSource* source_;
  size_t limit_;
};

}  // namespace strings

#endif  // CORVA_STRINGS_BYTESTREAM_H_
