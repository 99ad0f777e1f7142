#ifndef CORVA_TRANSPORT_CHUNKED_BUFFER_H_
#define CORVA_TRANSPORT_CHUNKED_BUFFER_H_

#include <cstdint>
#include <deque>

#include "transport/buffer.h"

namespace corva {

// An ordered sequence of Buffer chunks: the bytes of an HTTP response body
// as the client received them, first chunk first. A chunk holds its
// Buffer's size() bytes (not its capacity) and may hold none.
//
// Move-only; chunks move in and out without their bytes being copied. A
// moved-from sequence is valid and empty. The sequence owns its chunks.
//
// Not synchronized: a sequence belongs to one owner at a time.
class ChunkedBuffer {
 public:
  using const_iterator = std::deque<Buffer>::const_iterator;

  // No chunks.
  ChunkedBuffer();
  // `buffer` as the only chunk.
  explicit ChunkedBuffer(Buffer buffer);

  ChunkedBuffer(const ChunkedBuffer&) = delete;
  ChunkedBuffer& operator=(const ChunkedBuffer&) = delete;
  // Takes every chunk of `other`, which is left with none.
  ChunkedBuffer(ChunkedBuffer&& other);
  ChunkedBuffer& operator=(ChunkedBuffer&& other);
  ~ChunkedBuffer();

  // Moves `buffer` in as the new last chunk.
  void Append(Buffer buffer);
  // Moves every chunk of `other`, in order, to the end.
  void Append(ChunkedBuffer other);

  // The sum of the chunks' sizes; 0 without chunks.
  uint64_t size() const;
  // True when there is no chunk (a chunk of zero bytes still counts).
  bool empty() const { return chunks_.empty(); }
  // Removes the first chunk; does nothing without chunks.
  void pop_front();

  // Read-only iteration over the chunks, first to last.
  const_iterator begin() const { return chunks_.begin(); }
  const_iterator end() const { return chunks_.end(); }

  // Appends the bytes of every chunk, first to last, to `target`.
  void AppendTo(Buffer* target) const;

 private:
  std::deque<Buffer> chunks_;
};

}  // namespace corva

#endif  // CORVA_TRANSPORT_CHUNKED_BUFFER_H_
