/*
 * Checks how the strings::MemBlock family obtains, trims, reports and releases its memory, and how
 * a block becomes an absl::Cord. Allocation tests pin down when the bytes share the object's own
 * allocation and when a separate NewedMemBlock is used. Each test builds its own blocks, so order
 * does not matter; TrackedMemBlock writes to a flag in the test to show when a block dies. Misuse
 * runs in death tests, whose patterns depend on the exact text of the failed checks.
 */
#include "strings/memblock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/cord.h"
#include "gtest/gtest.h"

namespace {

using strings::AlignedMemBlock;
using strings::AllocateMemBlock;
using strings::MallocedMemBlock;
using strings::MemBlock;
using strings::MemBlockToCord;
using strings::NewedMemBlock;
using strings::NoCleanupMemBlock;
using strings::StringDataMemBlock;
namespace internal = strings::memblock_internal;

TEST(AllocateMemBlockTest, SizeClasses) {
  struct Case {
    size_t size;
    bool shared;
  };
  // The choice is not one threshold: 1000 shares, 1001 to 1024 do not, 1025 shares again, and 2025
  // and 2048 do not. The sizes sit on both sides of each switch.
  const Case kCases[] = {
      {1, true},     {4, true},      {1000, true},  {1001, false}, {1023, false},
      {1024, false}, {1025, true},   {2024, true},  {2025, false}, {2048, false},
      {3000, true},  {65536, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    std::unique_ptr<MemBlock> block = AllocateMemBlock(c.size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->length(), c.size);
    EXPECT_EQ(block->data(), block->orig_data());
    EXPECT_EQ(internal::IsSharedBlock(block.get()), c.shared);
    EXPECT_EQ(dynamic_cast<NewedMemBlock*>(block.get()) != nullptr, !c.shared);
    if (c.shared) {
      // The bytes follow the object in the same allocation.
      EXPECT_EQ(block->data(), reinterpret_cast<char*>(block.get()) + internal::SharedObjectSize());
    }
    std::memset(block->data(), 0x5a, c.size);  // every byte is writable
  }
  // Size zero still yields an object, so callers need no null check on the block itself, only on
  // its data.
  std::unique_ptr<MemBlock> empty = AllocateMemBlock(0);
  EXPECT_NE(dynamic_cast<NoCleanupMemBlock*>(empty.get()), nullptr);
  EXPECT_EQ(empty->data(), nullptr);
  EXPECT_EQ(empty->length(), 0u);
}

TEST(AllocateMemBlockTest, SharedAllocationSize) {
  const size_t object = internal::SharedObjectSize();
  auto round8 = [](size_t n) { return (n + 7) / 8 * 8; };
  // Sizes 1 and 4 expect the same result because the payload counts as at least 4 bytes; the sum
  // is then rounded up to a multiple of 8.
  EXPECT_EQ(internal::SharedAllocationSize(1), round8(object + 4));
  EXPECT_EQ(internal::SharedAllocationSize(4), round8(object + 4));
  EXPECT_EQ(internal::SharedAllocationSize(5), round8(object + 5));
  EXPECT_EQ(internal::SharedAllocationSize(1000), round8(object + 1000));
  EXPECT_EQ(internal::SharedAllocationSize(1) % 8, 0u);
}

TEST(MemBlockTest, DropPrefixAndSuffix) {
  MallocedMemBlock block(10);
  char* const start = block.data();
  block.DropPrefix(3);
  EXPECT_EQ(block.data(), start + 3);
  EXPECT_EQ(block.length(), 7u);
  EXPECT_EQ(block.orig_data(), start);
  // Seven is exactly what remains after 10 - 3, the largest drop allowed. Zero drops on the
  // emptied block must still pass.
  block.DropSuffix(7);
  EXPECT_EQ(block.length(), 0u);
  block.DropSuffix(0);
  block.DropPrefix(0);
  EXPECT_EQ(block.length(), 0u);
}

TEST(MemBlockTest, MemoryUsage) {
  NewedMemBlock block(100);
  const MemBlock::Usage before = block.MemoryUsage();
  EXPECT_EQ(before.tag, -1);
  EXPECT_EQ(before.bytes, 100 + sizeof(MemBlock));
  block.DropPrefix(40);
  // Trimming leaves 60 visible bytes, but the full 100 stay allocated and stay counted.
  EXPECT_EQ(block.MemoryUsage().bytes, before.bytes);
  EXPECT_EQ(AllocateMemBlock(100)->MemoryUsage().bytes, before.bytes);
}

TEST(MemBlockTest, EveryKindReleasesItsMemory) {
  // Run under the address sanitizer, a wrong release or a leak fails here.
  std::unique_ptr<MemBlock> blocks[] = {
      std::make_unique<MallocedMemBlock>(33),
      std::make_unique<MallocedMemBlock>(static_cast<char*>(std::malloc(7)), 7),
      std::make_unique<MallocedMemBlock>(0),
      std::make_unique<NewedMemBlock>(33),
      std::make_unique<NewedMemBlock>(new char[9], 9),
      std::make_unique<StringDataMemBlock>(new std::string("held string")),
      std::make_unique<StringDataMemBlock>(nullptr),
      std::make_unique<AlignedMemBlock>(64, 16),
      std::make_unique<AlignedMemBlock>(0, 16),
      std::make_unique<NoCleanupMemBlock>(),
      AllocateMemBlock(17),
      AllocateMemBlock(4096),
  };
  // These indexes are positions in the array above, so inserting a block earlier means renumbering
  // them.
  EXPECT_EQ(std::string(blocks[5]->data(), blocks[5]->length()), "held string");
  EXPECT_EQ(blocks[6]->length(), 0u);
  EXPECT_EQ(blocks[8]->orig_data(), nullptr);
}

TEST(AlignedMemBlockTest, Alignments) {
  for (size_t alignment : {1, 2, 8, 16, 64, 4096}) {
    AlignedMemBlock block(64, alignment);
    // Needed before the modulo check, which a null pointer would pass for each alignment.
    ASSERT_NE(block.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % alignment, 0u) << alignment;
    EXPECT_EQ(block.length(), 64u);
  }
  AlignedMemBlock none(0, 16);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.length(), 0u);
}

// A block that reports its deletion.
class TrackedMemBlock : public MallocedMemBlock {
 public:
  TrackedMemBlock(size_t size, bool* deleted) : MallocedMemBlock(size), deleted_(deleted) {}
  ~TrackedMemBlock() override { *deleted_ = true; }

 private:
  // Not owned; the flag must outlive the block, including any cord that holds it.
  bool* deleted_;
};

TEST(MemBlockToCordTest, EmptyBlockIsDeletedAtOnce) {
  bool deleted = false;
  auto block = std::make_unique<TrackedMemBlock>(8, &deleted);
  block->DropSuffix(8);
  const absl::Cord cord = MemBlockToCord(std::move(block));
  EXPECT_TRUE(cord.empty());
  // The cord is still alive here, so the deletion came from the conversion and not from the cord's
  // destruction.
  EXPECT_TRUE(deleted);
}

TEST(MemBlockToCordTest, TheLastCopyDeletesTheBlock) {
  bool deleted = false;
  auto block = std::make_unique<TrackedMemBlock>(2000, &deleted);
  std::memset(block->data(), 'x', 2000);
  block->DropPrefix(1000);
  // Read before the move, which leaves the unique_ptr null.
  const char* bytes = block->data();
  absl::Cord cord = MemBlockToCord(std::move(block));
  EXPECT_EQ(cord.size(), 1000u);
  // Not copied: the cord's bytes are the block's.
  ASSERT_TRUE(cord.TryFlat().has_value());
  EXPECT_EQ(cord.TryFlat()->data(), bytes);
  {
    absl::Cord copy = cord;
    // Drops one of two references; the block must survive until `copy` leaves the scope.
    cord = absl::Cord();
    EXPECT_FALSE(deleted);
    EXPECT_EQ(copy, std::string(1000, 'x'));
  }
  EXPECT_TRUE(deleted);
}

using MemBlockDeathTest = ::testing::Test;

TEST(MemBlockDeathTest, Misuse) {
  EXPECT_DEATH(
      {
        MallocedMemBlock block(10);
        block.DropPrefix(3);
        block.DropSuffix(7);
        block.DropSuffix(1);
      },
      "Check failed: n <= length\\(\\) \\(1 vs\\. 0\\)");
  EXPECT_DEATH({ NewedMemBlock block(4); block.DropPrefix(5); },
               "Check failed: n <= length\\(\\) \\(5 vs\\. 4\\)");
  // 24 & 23 is 16, hence the "0 vs. 16" in the message.
  EXPECT_DEATH({ AlignedMemBlock block(64, 24); },
               "Check failed: 0u == alignment & \\(alignment - 1\\) \\(0 vs\\. 16\\) +"
               "alignment \\(24\\) is not a power of 2\\.");
  // The alignment is checked even when there is nothing to allocate.
  EXPECT_DEATH({ AlignedMemBlock block(0, 24); }, "alignment \\(24\\) is not a power of 2\\.");
  // 0 & (0 - 1) is 0, so the bit test alone would accept zero; it has to be refused separately.
  EXPECT_DEATH({ AlignedMemBlock block(64, 0); }, "alignment \\(0\\) is not a power of 2\\.");
}

TEST(MemBlockDeathTest, SizesBeyond32BitsAreRefused) {
  // The low 32 bits of both sizes are zero, so a truncated length would pass for an empty block.
  EXPECT_DEATH({ MallocedMemBlock block(size_t{1} << 33); }, "Check failed: size <= ");
  EXPECT_DEATH({ AllocateMemBlock(size_t{1} << 32); }, "Check failed: size <= ");
}

TEST(MemBlockDeathTest, FailedMallocIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators report a failed allocation themselves";
#else
  // Address space for nothing more than small allocations.
  const struct rlimit limit = {rlim_t{1} << 30, rlim_t{1} << 30};
  // The limit is set inside the statement, so it binds only the child process. 3 GiB fits in 32
  // bits and passes the size check, but exceeds the 1 GiB address space, so malloc itself fails.
  EXPECT_DEATH(
      {
        setrlimit(RLIMIT_AS, &limit);
        MallocedMemBlock block(size_t{3} << 30);
      },
      "Check failed: orig_data\\(\\) != nullptr out of memory");
#endif
}

}  // namespace
