#include "base/testing/forked_child.h"

#include <sys/wait.h>

#include <cstdlib>
#include <memory>

#include "gtest/gtest.h"

namespace {

struct FreeBlock {
  void operator()(void* block) const { std::free(block); }
};

template <typename F>
int StatusOfChild(F in_child) {
  const int status = base_testing::WaitStatusOfForkedChild(10, [&in_child] {
    in_child();
    return 0;
  });
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The count that makes a sanitized fork test fail when its child
// allocates: a malloc or a free alone is enough, and the count starts
// anew in each child. (No other thread runs here, so the children may
// allocate safely.) The block a child frees is its copy of one the run
// allocated and frees itself, so the test may run again in one process.
TEST(ForkedChildTest, UnderAddressSanitizerAnAllocationInTheChildChangesItsStatus) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kAllocated = base_testing::kAllocatedInChild;
#else
  constexpr int kAllocated = 0;  // nothing counts
#endif
  const std::unique_ptr<void, FreeBlock> block(std::malloc(16));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(StatusOfChild([] {}), 0);
  EXPECT_EQ(StatusOfChild([] {
              void* volatile made = std::malloc(16);
              (void)made;
            }),
            kAllocated);
  EXPECT_EQ(StatusOfChild([&block] { std::free(block.get()); }), kAllocated);
  EXPECT_EQ(StatusOfChild([] {
              int* volatile made = new int(1);
              delete made;
            }),
            kAllocated);
  EXPECT_EQ(StatusOfChild([] {}), 0);
}

}  // namespace
