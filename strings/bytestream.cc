/*
 * Moves bytes between producers and consumers through plain memory: sinks take them in with
 * Append, sources give them out through Peek and Skip. CopyTo joins the two sides by peeking at a
 * piece, appending it and skipping it. The array sinks lend their own next free position from
 * GetAppendBuffer, and a following Append at that address just advances the position. That works
 * only if the producer appends before it asks the sink for anything else, because the address is
 * compared with the current write position.
 */
#include "strings/bytestream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "absl/base/internal/raw_logging.h"

namespace strings {
namespace {

// The preconditions every GetAppendBuffer that may hand out the scratch
// shares.
void CheckAppendBufferArguments(size_t min_capacity, size_t scratch_capacity) {
  ABSL_RAW_CHECK(min_capacity >= 1, "");
  ABSL_RAW_CHECK(scratch_capacity >= min_capacity, "");
}

}  // namespace

// ---- ByteSink ----

void ByteSink::AppendAndTakeOwnership(char* bytes, size_t n, void* deleter_arg,
                                      void (*deleter)(void*)) {
  Append(bytes, n);
  // The deleter may free the memory behind bytes, so it has to wait until Append has returned. It
  // runs for n == 0 as well.
  deleter(deleter_arg);
}

size_t ByteSink::OwnershipThreshold() { return std::numeric_limits<size_t>::max(); }

char* ByteSink::GetAppendBuffer(size_t min_capacity, size_t /*desired_capacity_hint*/,
                                char* scratch, size_t scratch_capacity,
                                size_t* allocated_size) {
  CheckAppendBufferArguments(min_capacity, scratch_capacity);
  *allocated_size = scratch_capacity;
  return scratch;
}

void ByteSink::Flush() {}

SinkTypeToken ByteSink::SinkTypeId() const { return nullptr; }

// ---- ByteSource ----

void ByteSource::CopyTo(ByteSink* sink, size_t n) {
  while (n > 0) {
    const std::string_view piece = Peek();
    // An empty piece ends the loop. Without this exit k would be 0, n would stay the same and the
    // loop would not finish.
    if (piece.empty()) {
      ABSL_RAW_LOG(ERROR, "ByteSource::CopyTo() overran input.");
      return;
    }
    const size_t k = std::min(piece.size(), n);
    // Append comes before Skip because the piece is valid only until the next non-const call on
    // the source.
    sink->Append(piece.data(), k);
    Skip(k);
    n -= k;
  }
}

// ---- CheckedArrayByteSink ----

CheckedArrayByteSink::CheckedArrayByteSink(char* outbuf, size_t capacity)
    : outbuf_(outbuf), capacity_(capacity), size_(0), overflowed_(false) {}

void CheckedArrayByteSink::Append(const char* bytes, size_t n) {
  // size_ stays at or below capacity_, so the subtraction cannot wrap. With capacity 4, nothing
  // written and n = 6, room is 4: four bytes are copied and the flag is set.
  const size_t room = capacity_ - size_;
  if (n > room) {
    overflowed_ = true;
    n = room;
  }
  // Equal addresses mean that the producer already wrote into the memory lent by GetAppendBuffer.
  // The test for n also keeps a null pointer with zero length away from memcpy.
  if (n > 0 && bytes != outbuf_ + size_) std::memcpy(outbuf_ + size_, bytes, n);
  size_ += n;
}

char* CheckedArrayByteSink::GetAppendBuffer(size_t min_capacity,
                                            size_t /*desired_capacity_hint*/, char* scratch,
                                            size_t scratch_capacity, size_t* allocated_size) {
  CheckAppendBufferArguments(min_capacity, scratch_capacity);
  const size_t room = capacity_ - size_;
  // When the array is too full for min_capacity, the producer gets its scratch instead. The Append
  // that follows then copies what still fits and records the overflow.
  if (room >= min_capacity) {
    *allocated_size = room;
    return outbuf_ + size_;
  }
  *allocated_size = scratch_capacity;
  return scratch;
}

// ---- GrowingArrayByteSink ----

GrowingArrayByteSink::GrowingArrayByteSink(size_t estimated_size)
    : capacity_(estimated_size), buf_(new char[estimated_size]()), size_(0) {}

GrowingArrayByteSink::~GrowingArrayByteSink() { delete[] buf_; }

void GrowingArrayByteSink::Expand(size_t amount) {
  // A size beyond the address space is an allocation failure, not a
  // wrapped-around small array.
  if (amount > std::numeric_limits<size_t>::max() - capacity_) throw std::bad_alloc();
  // Half as much again, with the division first for huge capacities so that 3 * capacity_ cannot
  // wrap. A capacity of 10 gives 15, but 0 gives 0 and 1 gives 1, which is why the maximum with
  // the requested size below is needed.
  const size_t grown = capacity_ > std::numeric_limits<size_t>::max() / 3
                           ? capacity_ + capacity_ / 2
                           : (3 * capacity_) / 2;
  const size_t new_capacity = std::max(capacity_ + amount, grown);
  // The new array is allocated before the old one is released, so a throwing new leaves the sink
  // as it was. The parentheses zero the bytes.
  char* const bigger = new char[new_capacity]();
  if (size_ > 0) std::memcpy(bigger, buf_, size_);
  delete[] buf_;
  buf_ = bigger;
  capacity_ = new_capacity;
}

void GrowingArrayByteSink::Append(const char* bytes, size_t n) {
  const size_t room = capacity_ - size_;
  // Expand takes the shortfall, not n. Memory lent by GetAppendBuffer does not move here, since a
  // producer that respects *allocated_size writes no more than room.
  if (room < n) Expand(n - room);
  if (n > 0 && bytes != buf_ + size_) std::memcpy(buf_ + size_, bytes, n);
  size_ += n;
}

char* GrowingArrayByteSink::GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint,
                                            char* /*scratch*/, size_t scratch_capacity,
                                            size_t* allocated_size) {
  CheckAppendBufferArguments(min_capacity, scratch_capacity);
  const size_t room = capacity_ - size_;
  // The hint counts only when the array must grow anyway. With 3 of 10 bytes free, a minimum of 8
  // and a hint of 100, Expand(97) yields a capacity of 107, of which 100 are free.
  if (room < min_capacity) Expand(std::max(min_capacity, desired_capacity_hint) - room);
  *allocated_size = capacity_ - size_;
  return buf_ + size_;
}

void GrowingArrayByteSink::ShrinkIfWorthwhile() {
  // For a capacity of 1000 the bound is 750: 749 written bytes lead to a shrink, 750 do not.
  if (capacity_ <= 256 || size_ >= (3 * capacity_) / 4) return;
  char* const exact = new char[size_]();
  if (size_ > 0) std::memcpy(exact, buf_, size_);
  delete[] buf_;
  buf_ = exact;
  capacity_ = size_;
}

void GrowingArrayByteSink::GetBuffer(char** buffer, size_t* nbytes) {
  ShrinkIfWorthwhile();
  *buffer = buf_;
  *nbytes = size_;
  // The caller owns the array now, so the sink must forget it or the destructor would free it
  // again. With capacity 0, the next non-empty Append allocates a new array through Expand.
  buf_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

void GrowingArrayByteSink::ShrinkToFit() { ShrinkIfWorthwhile(); }

// ---- StringByteSink ----

void StringByteSink::Append(const char* bytes, size_t n) { dest_->append(bytes, n); }

char* StringByteSink::GetAppendBuffer(size_t /*min_capacity*/, size_t /*desired_capacity_hint*/,
                                      char* scratch, size_t scratch_capacity,
                                      size_t* allocated_size) {
  *allocated_size = scratch_capacity;
  return scratch;
}

// ---- UncheckedArrayByteSink ----

void UncheckedArrayByteSink::Append(const char* bytes, size_t n) {
  if (n > 0 && bytes != dest_) std::memcpy(dest_, bytes, n);
  dest_ += n;
}

char* UncheckedArrayByteSink::GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint,
                                              char* /*scratch*/, size_t scratch_capacity,
                                              size_t* allocated_size) {
  // The scratch is checked but not used: the caller's array is assumed to have room for the larger
  // of minimum and hint.
  CheckAppendBufferArguments(min_capacity, scratch_capacity);
  *allocated_size = std::max(min_capacity, desired_capacity_hint);
  return dest_;
}

// ---- NullByteSink ----

void NullByteSink::Append(const char* /*bytes*/, size_t /*n*/) {}

// ---- ArrayByteSource ----

size_t ArrayByteSource::Available() const { return input_.size(); }

std::string_view ArrayByteSource::Peek() { return input_; }

void ArrayByteSource::Skip(size_t n) {
  // remove_prefix has undefined behaviour beyond the view's length, so the check must come first.
  ABSL_RAW_CHECK(n <= input_.size(), "skip past the end of the array");
  input_.remove_prefix(n);
}

// ---- LimitByteSource ----

LimitByteSource::LimitByteSource(ByteSource* source, size_t limit)
    : source_(source), limit_(limit) {}

size_t LimitByteSource::Available() const { return std::min(source_->Available(), limit_); }

std::string_view LimitByteSource::Peek() {
  std::string_view piece = source_->Peek();
  if (piece.size() > limit_) piece = piece.substr(0, limit_);
  return piece;
}

void LimitByteSource::Skip(size_t n) {
  ABSL_RAW_CHECK(n <= limit_, "skip past the limit");
  source_->Skip(n);
  limit_ -= n;
}

void LimitByteSource::CopyTo(ByteSink* sink, size_t n) {
  ABSL_RAW_CHECK(n <= limit_, "copy past the limit");
  // Forwarding, rather than looping over Peek here, lets a source with its own CopyTo use it. The
  // limit falls by n even when the source ran out early.
  source_->CopyTo(sink, n);
  limit_ -= n;
}

}  // namespace strings
