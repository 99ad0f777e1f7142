/*
 * Checks the platform layer against the real kernel: thread ids and names, both monotonic clocks,
 * and guarded stacks from allocation to release. The tests that change a thread name or provoke a
 * fault do so in a thread or child process of their own, which leaves the main thread as it was.
 */
#include "port/port.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "gtest/gtest.h"

namespace corva {
namespace port {
namespace {

TEST(PortTest, ThreadIdIsTheKernelsAndDiffersAcrossThreads) {
  const uint32_t main_id = CurrentOsThreadId();
  EXPECT_EQ(main_id, CurrentOsThreadId());
  // On Linux a process's main thread has a thread id equal to the process id.
  EXPECT_EQ(main_id, static_cast<uint32_t>(getpid()));  // gtest runs on the main thread
  uint32_t other_id = 0;
  std::thread([&] { other_id = CurrentOsThreadId(); }).join();
  EXPECT_NE(other_id, 0u);
  EXPECT_NE(other_id, main_id);
}

TEST(PortTest, ThreadNameIsCutToTheKernelLimit) {
  std::thread([] {
    SetOsThreadName("a-thread-name-longer-than-fifteen");
    char name[64] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof(name)), 0);
    EXPECT_STREQ(name, "a-thread-name-l");
    SetOsThreadName(nullptr);  // ignored
  }).join();
}

TEST(PortTest, MonotonicClockDoesNotGoBack) {
  const int64_t a = MonotonicNowNanos();
  const int64_t b = MonotonicNowNanos();
  EXPECT_GT(a, 0);
  EXPECT_LE(a, b);
}

// The coarse clock is the monotonic clock as of its last tick: never ahead
// of a precise reading after it, and not far behind one before it.
TEST(PortTest, TheCoarseMonotonicClockTrailsThePreciseOneByATick) {
  for (int i = 0; i < 1000; ++i) {
    const int64_t before = MonotonicNowNanos();
    const int64_t coarse = MonotonicCoarseNowNanos();
    const int64_t after = MonotonicNowNanos();
    ASSERT_LE(coarse, after);
    // The 100 ms allowance is far above a tick, so that a loaded machine does not fail the test.
    ASSERT_GT(coarse, before - 100 * 1000 * 1000);
  }
}

TEST(PortTest, GuardedStackRoundsDownToPagesAndIsWritableAboveTheGuard) {
  const size_t page = PageSize();
  GuardedStack stack;
  // With 4096-byte pages, 131172 bytes round down to 32 pages, 131072 bytes.
  ASSERT_TRUE(AllocateGuardedStack(128 * 1024 + 100, &stack));
  EXPECT_EQ(stack.size, 128u * 1024 / page * page);
  std::memset(static_cast<char*>(stack.base) + page, 0xAB, stack.size - page);
  ReleaseGuardedStack(&stack);
  EXPECT_EQ(stack.base, nullptr);
  ReleaseGuardedStack(&stack);  // a released stack is ignored

  // One byte rounds to zero pages and is raised to the minimum of two.
  ASSERT_TRUE(AllocateGuardedStack(1, &stack));
  EXPECT_EQ(stack.size, 2 * page);
  ReleaseGuardedStack(&stack);
}

TEST(PortDeathTest, TouchingTheGuardPageFaults) {
  GuardedStack stack;
  ASSERT_TRUE(AllocateGuardedStack(64 * 1024, &stack));
  // The last byte of the guard page; `volatile` keeps the store from being dropped.
  EXPECT_EXIT(static_cast<volatile char*>(stack.base)[PageSize() - 1] = 1,
              testing::KilledBySignal(SIGSEGV), "");
  ReleaseGuardedStack(&stack);
}

TEST(PortTest, RefusedAllocationLeavesTheStackUntouched) {
  GuardedStack stack;
  // Half the size_t range exceeds what a process can map, so mmap fails.
  EXPECT_FALSE(AllocateGuardedStack(~size_t{0} / 2, &stack));
  EXPECT_EQ(stack.base, nullptr);
  EXPECT_EQ(stack.size, 0u);
}

}  // namespace
}  // namespace port
}  // namespace corva
