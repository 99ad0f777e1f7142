#include "port/port.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace corva {
namespace port {

namespace {

// The calling thread's id once known; 0 before.
thread_local uint32_t t_os_thread_id = 0;

// In the child of fork(), the forking thread (the child's only thread) has
// an id of its own.
void ForgetThreadIdInChild() { t_os_thread_id = 0; }

// Installed at load, so that no thread's first call makes it: a child
// forked meanwhile would wait for that thread's set-up for ever. Without
// room for the handler a child keeps the parent's id.
const bool g_fork_handler_installed =
    pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild) == 0;

}  // namespace

uint32_t CurrentOsThreadId() {
  uint32_t id = t_os_thread_id;
  if (__builtin_expect(id == 0, 0)) {
    id = static_cast<uint32_t>(::syscall(SYS_gettid));
    t_os_thread_id = id;
  }
  return id;
}

void SetOsThreadName(const char* name) {
  if (name == nullptr) return;
  char truncated[16];  // 15 bytes and the terminator, the kernel's limit
  std::strncpy(truncated, name, sizeof(truncated) - 1);
  truncated[sizeof(truncated) - 1] = '\0';
  (void)pthread_setname_np(pthread_self(), truncated);
}

namespace {
int64_t NanosOn(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

int64_t MonotonicNowNanos() { return NanosOn(CLOCK_MONOTONIC); }

int64_t MonotonicCoarseNowNanos() { return NanosOn(CLOCK_MONOTONIC_COARSE); }

size_t PageSize() {
  static const size_t page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page_size;
}

bool AllocateGuardedStack(size_t size, GuardedStack* stack) {
  const size_t page = PageSize();
  size_t rounded = size / page * page;
  if (rounded < 2 * page) rounded = 2 * page;
  void* base = mmap(nullptr, rounded, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return false;
  if (mprotect(base, page, PROT_NONE) != 0) {
    munmap(base, rounded);
    return false;
  }
  stack->base = base;
  stack->size = rounded;
  return true;
}

void ReleaseGuardedStack(GuardedStack* stack) {
  if (stack->base == nullptr) return;
  munmap(stack->base, stack->size);
  stack->base = nullptr;
  stack->size = 0;
}

void DebugBreak() { raise(SIGTRAP); }

}  // namespace port
}  // namespace corva
