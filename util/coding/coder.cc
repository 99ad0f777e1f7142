/*
 * Manages the encoder's storage. Ownership is the test base_ == owned_buffer_, so growth, freeing
 * and moves rely on those two pointers staying in step. A move nulls all four pointers of the
 * source, which leaves it an empty encoder that may grow again.
 */
#include "util/coding/coder.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

Encoder::Encoder(void* buf, size_t capacity)
    : buf_(static_cast<unsigned char*>(buf)),
      limit_(static_cast<unsigned char*>(buf) + capacity),
      owned_buffer_(nullptr),
      base_(static_cast<unsigned char*>(buf)) {}

Encoder::Encoder(Encoder&& other) noexcept
    : buf_(other.buf_),
      limit_(other.limit_),
      owned_buffer_(other.owned_buffer_),
      base_(other.base_) {
  other.buf_ = other.limit_ = other.owned_buffer_ = other.base_ = nullptr;
}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this == &other) return *this;
  if (ensure_allowed()) delete[] owned_buffer_;
  buf_ = other.buf_;
  limit_ = other.limit_;
  owned_buffer_ = other.owned_buffer_;
  base_ = other.base_;
  other.buf_ = other.limit_ = other.owned_buffer_ = other.base_ = nullptr;
  return *this;
}

Encoder::~Encoder() {
  CHECK(buf_ <= limit_);
  if (ensure_allowed()) delete[] owned_buffer_;
}

void Encoder::Ensure(size_t N) {
  if (avail() >= N) return;
  CHECK(ensure_allowed());
  const size_t len = length();
  // With 5 bytes held, asking for 1 more doubles to 10, while asking for 20 gives 25.
  const size_t capacity = std::max(len + N, 2 * len);
  auto* storage = new unsigned char[capacity];
  if (base_ != nullptr) {
    std::memcpy(storage, base_, len);
    delete[] base_;
  }
  owned_buffer_ = base_ = storage;
  limit_ = storage + capacity;
  // Growth relocates the bytes, so earlier results of base() and pos() no longer point into the
  // buffer.
  buf_ = storage + len;
  CHECK_GE(avail(), N);
}

void Encoder::Truncate(size_t N) {
  CHECK_GE(length(), N);
  buf_ = base_ + N;
}
