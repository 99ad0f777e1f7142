#ifndef CORVA_UTIL_CODING_CODER_H_
#define CORVA_UTIL_CODING_CODER_H_

// Byte cursors: Encoder writes into a byte buffer, Decoder reads from one.
// Fixed-width values go least significant byte first; varints are those of
// util/coding/varint.h.
//
// An Encoder either writes into a caller's fixed buffer (which it never
// grows and never frees), or owns a buffer that it allocates and grows on
// Ensure() and frees on destruction. The put* calls do not check room: the
// caller makes room first, with Ensure() or by sizing a fixed buffer. A
// write past the end of a fixed buffer is caught at the latest by the
// destructor, which stops the process when the write position is beyond
// the buffer.
//
// A Decoder reads a caller's byte range, which must outlive it. The get*
// calls do not check what is left either: test avail() first. The
// get_varint* calls are bounded and report failure instead.
//
// Misuse stops the process through CHECK. Both classes are plain objects
// for one thread at a time; there is no global state.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/coding/varint.h"

class Encoder {
 public:
  // An empty encoder that owns (and grows) its storage.
  Encoder() = default;
  // An encoder over the caller's `capacity` bytes at `buf`. It cannot grow.
  Encoder(void* buf, size_t capacity);

  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&& other) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Checks that the write position is within the buffer ("buf_ <= limit_"),
  // then frees the storage the encoder owns.
  ~Encoder();

  // Bytes written so far and room left.
  size_t length() const { return static_cast<size_t>(buf_ - base_); }
  size_t avail() const { return static_cast<size_t>(limit_ - buf_); }

  // Start of the written bytes and the write position.
  const unsigned char* base() const { return base_; }
  unsigned char* pos() const { return buf_; }

  // True when the encoder owns its storage and may grow it.
  bool ensure_allowed() const { return base_ == owned_buffer_; }

  // Makes room for `n` more bytes. When avail() < n, an owning encoder grows
  // to max(length() + n, 2 * length()) bytes, keeping what it holds; an
  // encoder over a caller's buffer stops the process ("ensure_allowed()").
  void Ensure(size_t n);

  // Sets the length to `n`, which must not exceed length().
  void Truncate(size_t n);

  // Fixed-width writes, least significant byte first, at the write position.
  void put8(uint8_t v) { *buf_++ = v; }
  void put16(uint16_t v) { Store(v); }
  void put32(uint32_t v) { Store(v); }
  void put64(uint64_t v) { Store(v); }
  // `n` raw bytes.
  void putn(const void* src, size_t n) {
    if (n > 0) std::memcpy(buf_, src, n);
    buf_ += n;
  }
  // Varints; need room for kMaxVarint32Bytes (kMaxVarint64Bytes).
  void put_varint32(uint32_t v) {
    buf_ = reinterpret_cast<unsigned char*>(EncodeVarint32(reinterpret_cast<char*>(buf_), v));
  }
  void put_varint64(uint64_t v) {
    buf_ = reinterpret_cast<unsigned char*>(EncodeVarint64(reinterpret_cast<char*>(buf_), v));
  }

  static int VarintLength32(uint32_t v) { return ::VarintLength32(v); }
  static int VarintLength64(uint64_t v) { return ::VarintLength64(v); }

 private:
  template <typename T>
  void Store(T v) {
    unsigned char bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    std::memcpy(buf_, bytes, sizeof(T));
    buf_ += sizeof(T);
  }

  unsigned char* buf_ = nullptr;           // next byte written goes here
  unsigned char* limit_ = nullptr;         // end of the writable capacity
  unsigned char* owned_buffer_ = nullptr;  // what this encoder allocated, or null
  unsigned char* base_ = nullptr;          // start of the encoded bytes
};

class Decoder {
 public:
  Decoder(const void* buf, size_t size)
      : buf_(static_cast<const unsigned char*>(buf)), limit_(buf_ + size) {}

  // Bytes left to read.
  size_t avail() const { return static_cast<size_t>(limit_ - buf_); }
  // The read position.
  const unsigned char* pos() const { return buf_; }

  // Fixed-width reads, least significant byte first. Unchecked.
  uint8_t get8() { return *buf_++; }
  uint16_t get16() { return Load<uint16_t>(); }
  uint32_t get32() { return Load<uint32_t>(); }
  uint64_t get64() { return Load<uint64_t>(); }
  // Copies `n` bytes out. Unchecked.
  void getn(void* dst, size_t n) {
    if (n > 0) std::memcpy(dst, buf_, n);
    buf_ += n;
  }
  // Moves the read position `n` bytes on. Unchecked.
  void skip(size_t n) { buf_ += n; }

  // Bounded varint reads: false, with the position and `*v` unchanged, when
  // no valid varint ends before the end of the range.
  bool get_varint32(uint32_t* v) {
    const char* next = ParseVarint32WithLimit(Pos(), End(), v);
    if (next == nullptr) return false;
    buf_ = reinterpret_cast<const unsigned char*>(next);
    return true;
  }
  bool get_varint64(uint64_t* v) {
    const char* next = ParseVarint64WithLimit(Pos(), End(), v);
    if (next == nullptr) return false;
    buf_ = reinterpret_cast<const unsigned char*>(next);
    return true;
  }

 private:
  template <typename T>
  T Load() {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, buf_, sizeof(T));
    buf_ += sizeof(T);
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(bytes[i]) << (8 * i);
    return v;
  }
  const char* Pos() const { return reinterpret_cast<const char*>(buf_); }
  const char* End() const { return reinterpret_cast<const char*>(limit_); }

  const unsigned char* buf_;
  const unsigned char* limit_;
};

#endif  // CORVA_UTIL_CODING_CODER_H_
