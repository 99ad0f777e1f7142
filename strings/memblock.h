#ifndef CORVA_STRINGS_MEMBLOCK_H_
#define CORVA_STRINGS_MEMBLOCK_H_

// strings::MemBlock owns one contiguous block of bytes and offers a view
// into it that can only shrink (DropPrefix, DropSuffix). Each subclass
// obtains and releases the memory in its own way; deleting a block through
// a MemBlock pointer releases it correctly. Blocks are at most 2^32 - 1
// bytes: a larger size stops the process instead of being cut.
//
// AllocateMemBlock picks a block for a size (small sizes share one
// allocation with the block object); MemBlockToCord hands a block to an
// absl::Cord without copying its bytes.
//
// A block has one owner at a time and is not thread-safe; after
// MemBlockToCord the cord owns it, and the block is deleted on whichever
// thread drops the cord's last reference to the bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/cord.h"

namespace strings {

class MemBlock {
 public:
  // What a block costs: a tag (always -1) and the block's size plus the
  // size of the block object.
  struct Usage {
    int32_t tag;
    uint64_t bytes;
  };

  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;
  virtual ~MemBlock() = default;

  // The current view.
  char* data() const { return data_; }
  uint32_t length() const { return length_; }
  // Start of the block as obtained; what gets released.
  char* orig_data() const { return orig_data_; }

  // Shrinks the view by `n` <= length() bytes at the front / at the back.
  void DropPrefix(size_t n);
  void DropSuffix(size_t n);

  // The same for every kind of block; not changed by dropping bytes.
  virtual Usage MemoryUsage() const;

 protected:
  // Sets the view and the block to the `size` bytes at `data`.
  MemBlock(char* data, size_t size);

 private:
  char* data_;
  uint32_t length_;
  char* orig_data_;
  uint32_t orig_length_;
  int32_t reserved_ = 0;
};

// Memory from malloc, released with free.
class MallocedMemBlock : public MemBlock {
 public:
  // Allocates `size` bytes (uninitialized). A failed allocation stops the
  // process ("out of memory").
  explicit MallocedMemBlock(size_t size);
  // Adopts the `size` bytes at `data`, which malloc returned.
  MallocedMemBlock(char* data, size_t size) : MemBlock(data, size) {}
  ~MallocedMemBlock() override;
};

// Memory from array new, released with array delete.
class NewedMemBlock : public MemBlock {
 public:
  // Allocates `size` bytes (uninitialized); a failure throws std::bad_alloc.
  explicit NewedMemBlock(size_t size);
  // Adopts the `size` bytes at `data`, which new char[] returned.
  NewedMemBlock(char* data, size_t size) : MemBlock(data, size) {}
  ~NewedMemBlock() override;
};

// The bytes of a string object, which the block owns and deletes.
class StringDataMemBlock : public MemBlock {
 public:
  // Takes `s` (allocated with new; may be null for an empty block). The
  // string must not change while the block lives.
  explicit StringDataMemBlock(std::string* s);
  ~StringDataMemBlock() override;

 private:
  std::string* string_;
};

// Memory aligned to a power of two, released with free.
class AlignedMemBlock : public MemBlock {
 public:
  // Allocates `size` bytes at `alignment` (a power of two); nothing for
  // size 0. A bad alignment or a failed allocation stops the process.
  AlignedMemBlock(size_t size, size_t alignment);
  ~AlignedMemBlock() override;
};

// An empty block that releases nothing.
class NoCleanupMemBlock : public MemBlock {
 public:
  NoCleanupMemBlock() : MemBlock(nullptr, 0) {}
};

// A new block of `size` bytes (uninitialized): for 0 an empty
// NoCleanupMemBlock; when size mod 1024 is 1 to 1000 a block that shares
// one allocation with its object; otherwise a NewedMemBlock.
std::unique_ptr<MemBlock> AllocateMemBlock(size_t size);

// A cord over the block's view, without copying; the cord deletes the block
// when it no longer needs the bytes. An empty view gives an empty cord and
// deletes the block at once.
absl::Cord MemBlockToCord(std::unique_ptr<MemBlock> block);

namespace memblock_internal {
// The size of the single allocation of a shared block of `size` bytes, and
// of the object at its start (for tests).
size_t SharedAllocationSize(size_t size);
size_t SharedObjectSize();
// True when `block` is a shared-allocation block.
bool IsSharedBlock(const MemBlock* block);
}  // namespace memblock_internal

}  // namespace strings

#endif  // CORVA_STRINGS_MEMBLOCK_H_
