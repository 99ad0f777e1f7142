#ifndef CORVA_BASE_TESTING_FORKED_CHILD_H_
#define CORVA_BASE_TESTING_FORKED_CHILD_H_

// For tests that fork while other threads of the process are alive.
//
// Such a child may find taken, for good, any lock that another thread held
// at the fork. The C library resets its allocator's locks in the child;
// the sanitizers' runtimes (GCC 12) do not. Under a sanitizer, a child of a
// threaded process that allocates, frees or runs static destructors
// (exit()) may block inside the runtime whatever this project's code does:
// the thread sanitizer's allocator and its metadata's spin locks are taken
// by threads that only lock mutexes or touch atomics, and it still uses
// them in a child where it has disabled itself. So under a sanitizer such
// a child allocates nothing, frees nothing and ends with EndForkedChild;
// a test whose child must do more forks that way only where
// kChildOfThreadsMayAllocate holds (the plain build).
//
// Under AddressSanitizer every fork starts a count of the allocator's
// calls in the child (the runtime's malloc and free hooks, armed by a
// fork handler), which counts the runtime's own calls for the child too
// (its stack bookkeeping before a call that does not return asks the C
// library for the thread's stack bounds when it does not know the thread
// yet, and that allocates). EndForkedChild ends a child that made any with
// kAllocatedInChild. The thread sanitizer calls no hook in a child of a
// threaded process; the same children run under AddressSanitizer, where
// the count holds.
//
// Header-only; include it in the tests' sources only.

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

namespace base_testing {

// Whether a child forked while other threads are alive may allocate, free
// and call exit() in this build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kChildOfThreadsMayAllocate = false;
#else
inline constexpr bool kChildOfThreadsMayAllocate = true;
#endif

// The skip message of a test whose child, forked while other threads are
// alive, must allocate.
inline constexpr char kChildOfThreadsAllocates[] =
    "its child, forked while other threads are alive, allocates: under a sanitizer it may block "
    "in the runtime's allocator, whose locks the fork does not reset";

// The status of a child that called the allocator after the fork.
inline constexpr int kAllocatedInChild = 86;

namespace forked_child_internal {

#if defined(__SANITIZE_ADDRESS__)
inline std::atomic<bool> counting{false};
inline std::atomic<int64_t> allocator_calls{0};

inline void CountMalloc(const volatile void*, size_t) {
  if (counting.load(std::memory_order_relaxed)) {
    allocator_calls.fetch_add(1, std::memory_order_relaxed);
  }
}
inline void CountFree(const volatile void*) {
  if (counting.load(std::memory_order_relaxed)) {
    allocator_calls.fetch_add(1, std::memory_order_relaxed);
  }
}
// The fork handler, in the child.
inline void StartCounting() {
  allocator_calls.store(0, std::memory_order_relaxed);
  counting.store(true, std::memory_order_relaxed);
}
inline bool InstallCount() {
  if (__sanitizer_install_malloc_and_free_hooks(&CountMalloc, &CountFree) == 0 ||
      pthread_atfork(nullptr, nullptr, &StartCounting) != 0) {
    std::fputs("base_testing: cannot count a forked child's allocations\n", stderr);
    std::abort();
  }
  return true;
}
inline const bool count_installed = InstallCount();
#endif

}  // namespace forked_child_internal

// Ends a forked child at once with `status` (the exit_group system call
// that _exit makes: no exit handlers, no static destructors, no runtime
// code), or, under AddressSanitizer, with kAllocatedInChild when the child
// called the allocator after the fork.
[[noreturn]] inline void EndForkedChild(int status) {
#if defined(__SANITIZE_ADDRESS__)
  (void)forked_child_internal::count_installed;
  if (forked_child_internal::allocator_calls.load(std::memory_order_relaxed) != 0) {
    status = kAllocatedInChild;
  }
#endif
  for (;;) syscall(SYS_exit_group, status);
}

// Forks a child that sets an alarm of `seconds`, runs `in_child` (which
// returns the child's exit status) and ends with EndForkedChild; returns
// the child's wait status, -1 when the fork failed. waitpid and the child's
// part are async-signal-safe when `in_child` is, so a signal handler may
// call it.
template <typename F>
int WaitStatusOfForkedChild(unsigned seconds, F&& in_child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    EndForkedChild(in_child());
  }
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

}  // namespace base_testing

#endif  // CORVA_BASE_TESTING_FORKED_CHILD_H_
