/*
 * Keeps a deque of buffers and changes it by swapping the deque or moving single buffers, so the
 * bytes stay in their arrays. AppendTo is the one operation here that copies them.
 */
#include "transport/chunked_buffer.h"

#include <utility>

namespace corva {

ChunkedBuffer::ChunkedBuffer() = default;

ChunkedBuffer::ChunkedBuffer(Buffer buffer) { chunks_.push_back(std::move(buffer)); }

ChunkedBuffer::ChunkedBuffer(ChunkedBuffer&& other) { chunks_.swap(other.chunks_); }

ChunkedBuffer& ChunkedBuffer::operator=(ChunkedBuffer&& other) {
  if (this != &other) {
    std::deque<Buffer> taken;
    // Going through a local leaves the source empty instead of holding this object's old chunks,
    // which are freed when the local goes out of scope.
    taken.swap(other.chunks_);
    chunks_.swap(taken);
  }
  return *this;
}

ChunkedBuffer::~ChunkedBuffer() {
  // Last chunk first.
  while (!chunks_.empty()) chunks_.pop_back();
}

void ChunkedBuffer::Append(Buffer buffer) { chunks_.push_back(std::move(buffer)); }

void ChunkedBuffer::Append(ChunkedBuffer other) {
  // An empty sequence can take the whole deque in one swap.
  if (chunks_.empty()) {
    chunks_.swap(other.chunks_);
    return;
  }
  for (Buffer& chunk : other.chunks_) chunks_.push_back(std::move(chunk));
  other.chunks_.clear();
}

uint64_t ChunkedBuffer::size() const {
  uint64_t total = 0;
  for (const Buffer& chunk : chunks_) total += static_cast<uint64_t>(chunk.size());
  return total;
}

void ChunkedBuffer::pop_front() {
  if (!chunks_.empty()) chunks_.pop_front();
}

void ChunkedBuffer::AppendTo(Buffer* target) const {
  for (const Buffer& chunk : chunks_) target->Append(chunk.data(), chunk.size());
}

}  // namespace corva
