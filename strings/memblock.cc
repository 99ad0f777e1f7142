#include "strings/memblock.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "base/logging.h"

namespace strings {

namespace {

uint32_t CheckedSize(size_t size) {
  CHECK_LE(size, std::numeric_limits<uint32_t>::max()) << " (a block holds at most 4 GiB - 1)";
  return static_cast<uint32_t>(size);
}

}  // namespace

MemBlock::MemBlock(char* data, size_t size)
    : data_(data), length_(CheckedSize(size)), orig_data_(data), orig_length_(length_) {}

void MemBlock::DropPrefix(size_t n) {
  CHECK_LE(n, length());
  data_ += n;
  length_ -= static_cast<uint32_t>(n);
}

void MemBlock::DropSuffix(size_t n) {
  CHECK_LE(n, length());
  length_ -= static_cast<uint32_t>(n);
}

MemBlock::Usage MemBlock::MemoryUsage() const {
  return Usage{-1, uint64_t{orig_length_} + sizeof(MemBlock)};
}

// ---- malloc ----

MallocedMemBlock::MallocedMemBlock(size_t size)
    : MemBlock(static_cast<char*>(std::malloc(CheckedSize(size))), size) {
  // malloc(0) may give null: that is no failure.
  if (size > 0) CHECK(orig_data() != nullptr) << "out of memory";
}

MallocedMemBlock::~MallocedMemBlock() { std::free(orig_data()); }

// ---- array new ----

NewedMemBlock::NewedMemBlock(size_t size) : MemBlock(new char[CheckedSize(size)], size) {}

NewedMemBlock::~NewedMemBlock() { delete[] orig_data(); }

// ---- string ----

StringDataMemBlock::StringDataMemBlock(std::string* s)
    : MemBlock(s == nullptr ? nullptr : &(*s)[0], s == nullptr ? 0 : s->size()), string_(s) {}

StringDataMemBlock::~StringDataMemBlock() { delete string_; }

// ---- aligned ----

namespace {

bool IsPowerOfTwo(size_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

char* AllocateAligned(size_t size, size_t alignment) {
  // A bad alignment is refused below, before anything is allocated with it.
  if (size == 0 || !IsPowerOfTwo(alignment)) return nullptr;
  void* p = nullptr;
  // posix_memalign wants a multiple of the pointer size.
  const size_t a = std::max(alignment, sizeof(void*));
  if (posix_memalign(&p, a, CheckedSize(size)) != 0) return nullptr;
  return static_cast<char*>(p);
}

}  // namespace

AlignedMemBlock::AlignedMemBlock(size_t size, size_t alignment)
    : MemBlock(AllocateAligned(size, alignment), size) {
  CHECK_NE(alignment, 0u) << " alignment (0) is not a power of 2.";
  CHECK_EQ(0u, alignment & (alignment - 1))
      << " alignment (" << alignment << ") is not a power of 2.";
  if (size > 0) {
    CHECK(orig_data() != nullptr) << "out of memory";
    CHECK_EQ(0u, reinterpret_cast<uintptr_t>(data()) & (alignment - 1));
  } else {
    CHECK(orig_data() == nullptr);
  }
}

AlignedMemBlock::~AlignedMemBlock() { std::free(orig_data()); }

// ---- one allocation for the object and its bytes ----

namespace {

// Lives at the start of its own allocation, followed by the bytes.
class SwissMemblock final : public MemBlock {
 public:
  static SwissMemblock* Create(size_t size) {
    void* memory = ::operator new(AllocationSize(size));
    return new (memory) SwissMemblock(static_cast<char*>(memory) + sizeof(SwissMemblock), size);
  }

  static size_t AllocationSize(size_t size) {
    return (sizeof(SwissMemblock) + std::max<size_t>(CheckedSize(size), 4) + 7) & ~size_t{7};
  }

  // Releases the whole allocation, the object with its bytes.
  static void operator delete(void* p) { ::operator delete(p); }

 private:
  SwissMemblock(char* data, size_t size) : MemBlock(data, size) {}
};

}  // namespace

std::unique_ptr<MemBlock> AllocateMemBlock(size_t size) {
  if (size == 0) return std::make_unique<NoCleanupMemBlock>();
  const size_t rest = size % 1024;
  if (rest >= 1 && rest <= 1000) return std::unique_ptr<MemBlock>(SwissMemblock::Create(size));
  // If the array cannot be had, the new-expression frees the object.
  return std::make_unique<NewedMemBlock>(size);
}

absl::Cord MemBlockToCord(std::unique_ptr<MemBlock> block) {
  if (block->length() == 0) return absl::Cord();
  const absl::string_view bytes(block->data(), block->length());
  // The releaser owns the block: if the cord cannot be made, the releaser
  // is destroyed unused and the block with it.
  return absl::MakeCordFromExternal(bytes, [owned = std::move(block)]() mutable { owned.reset(); });
}

namespace memblock_internal {

size_t SharedAllocationSize(size_t size) { return SwissMemblock::AllocationSize(size); }
size_t SharedObjectSize() { return sizeof(SwissMemblock); }
bool IsSharedBlock(const MemBlock* block) {
  return dynamic_cast<const SwissMemblock*>(block) != nullptr;
}

}  // namespace memblock_internal

}  // namespace strings
