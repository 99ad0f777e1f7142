/*
 * Manages one heap array with a used size and a capacity, where 0 <= size <= capacity. Reserve,
 * Append and Next choose a new capacity and leave the reallocation to Grow, which allocates before
 * it touches any field, so a throw leaves the buffer as it was. Arguments are checked before any
 * growth for the same reason.
 */
#include "transport/buffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace corva {
namespace {

constexpr int64_t kMaxSize = std::numeric_limits<int64_t>::max();

// 2 * n, saturated at kMaxSize (an allocation that large fails anyway).
int64_t Doubled(int64_t n) { return n > kMaxSize / 2 ? kMaxSize : 2 * n; }

void CheckSize(int64_t n) {
  if (n < 0) throw std::length_error("corva::Buffer: negative size");
}

void CheckSource(const char* data, int64_t n) {
  if (data == nullptr && n > 0) throw std::invalid_argument("corva::Buffer: null source bytes");
}

}  // namespace

Buffer::Buffer() : size_(0), capacity_(0), data_(nullptr) {}

// Delegating first makes the object complete, so if a check or the allocation throws, the
// destructor still runs, on a null array.
Buffer::Buffer(const char* data, int64_t size) : Buffer() {
  CheckSize(size);
  CheckSource(data, size);
  Grow(size);
  if (size > 0) std::memcpy(data_, data, static_cast<size_t>(size));
  size_ = size;
}

Buffer::Buffer(Buffer&& other) noexcept : Buffer() { *this = std::move(other); }

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  // Without this test a self-move would free the array it is about to keep.
  if (this == &other) return *this;
  delete[] data_;
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  data_ = std::exchange(other.data_, nullptr);
  return *this;
}

Buffer::~Buffer() { delete[] data_; }

void Buffer::Grow(int64_t capacity) {
  if (capacity < 0) throw std::length_error("corva::Buffer: negative size");
  // Value-initialised: zero-filled. Throws std::bad_alloc before anything
  // changes.
  char* grown = new char[static_cast<size_t>(capacity)]();
  if (size_ > 0) std::memcpy(grown, data_, static_cast<size_t>(size_));
  delete[] data_;
  data_ = grown;
  capacity_ = capacity;
}

void Buffer::Reserve(int64_t n) {
  if (capacity_ < n) Grow(std::max(n, Doubled(capacity_)));
}

void Buffer::Resize(int64_t n) {
  CheckSize(n);
  Reserve(n);
  size_ = n;
}

void Buffer::Append(const char* data, int64_t n) {
  CheckSize(n);
  CheckSource(data, n);
  // Written as a subtraction because size_ + n could overflow, which is undefined for signed
  // integers.
  if (n > kMaxSize - size_) {
    throw std::length_error("corva::Buffer: size beyond what one allocation can address");
  }
  const int64_t new_size = size_ + n;
  if (capacity_ < new_size) Grow(std::max(new_size, Doubled(capacity_)));
  if (n > 0) std::memcpy(data_ + size_, data, static_cast<size_t>(n));
  size_ = new_size;
}

bool Buffer::Next(void** data, int* size) {
  if (size_ == capacity_) {
    // The first branch keeps size_ + 16 from overflowing. Otherwise size 0 gives 16, size 1 gives
    // 17 and size 40 gives 80.
    const int64_t grown = size_ > kMaxSize - 16 ? kMaxSize : std::max(size_ + 16, Doubled(size_));
    try {
      Grow(grown);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
  }
  // The interface reports sizes as int, so a longer tail is handed out over several calls.
  const int64_t handed_out = std::min<int64_t>(capacity_ - size_, INT_MAX);
  *data = data_ + size_;
  *size = static_cast<int>(handed_out);
  size_ += handed_out;
  return true;
}

void Buffer::BackUp(int count) {
  if (count <= 0) return;
  size_ -= std::min<int64_t>(count, size_);
}

}  // namespace corva
