#include "base/testing/forked_child.h"

#include <sys/wait.h>

#include <cstdlib>

#include "gtest/gtest.h"

namespace {

int StatusOfChild(void (*in_child)()) {
  const int status = base_testing::WaitStatusOfForkedChild(10, [in_child] {
    in_child();
    return 0;
  });
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The count that makes a sanitized fork test fail when its child
// allocates: a malloc or a free alone is enough, and the count starts
// anew in each child. (No other thread runs here, so the children may
// allocate safely.)
TEST(ForkedChildTest, UnderAddressSanitizerAnAllocationInTheChildChangesItsStatus) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kAllocated = base_testing::kAllocatedInChild;
#else
  constexpr int kAllocated = 0;  // nothing counts
#endif
  static void* kept = std::malloc(16);
  EXPECT_EQ(StatusOfChild([] {}), 0);
  EXPECT_EQ(StatusOfChild([] { kept = std::malloc(16); }), kAllocated);
  EXPECT_EQ(StatusOfChild([] { std::free(kept); }), kAllocated);
  EXPECT_EQ(StatusOfChild([] {
              int* volatile made = new int(1);
              delete made;
            }),
            kAllocated);
  EXPECT_EQ(StatusOfChild([] {}), 0);
  std::free(kept);
}

}  // namespace
