#ifndef CORVA_PORT_PORT_H_
#define CORVA_PORT_PORT_H_

// The platform boundary: the few operating-system services the core needs,
// on Linux. Everything above this layer is platform-neutral.

#include <cstddef>
#include <cstdint>

namespace corva {
namespace port {

// ---- Threads ----

// The kernel's id of the calling thread (gettid). Cached per thread after
// the first call; the value is what log lines and thread checks show. In
// the child of fork() it is the child's own id (a handler installed at load
// forgets the forking thread's cached id). A child that a raw clone system
// call makes with a copy of the parent's memory runs no fork() handler: it
// keeps the parent thread's id when that thread had asked for it before.
// A child that shares the parent's memory (vfork, clone with CLONE_VM)
// must not call it, nor log: when the thread had not asked before, the
// child would store its own id in the parent thread's cache, and that
// thread would show the child's id for good.
uint32_t CurrentOsThreadId();

// Gives the calling thread a name that debuggers and /proc show. The kernel
// keeps at most 15 bytes; longer names are cut. Failures are ignored: the
// name is a developer aid only.
void SetOsThreadName(const char* name);

// ---- Time ----

// Nanoseconds on the monotonic clock (CLOCK_MONOTONIC), which never jumps
// with the wall clock. Thread-safe.
int64_t MonotonicNowNanos();

// Nanoseconds on the coarse monotonic clock (CLOCK_MONOTONIC_COARSE): the
// monotonic clock as of the kernel's last tick, never ahead of
// MonotonicNowNanos; a quarter of its cost. On a quiet machine it is
// behind by up to a tick or two (4 to 8 ms at 250 Hz; some kernels move it
// two ticks at a time): medians of 2 to 6 ms and 99th percentiles of 4 to
// 8 ms measured on different machines and cores. Under load the kernel
// may miss ticks, and the clock then lags by several and steps by several
// at once (lags of 10 to 22 ms measured). Thread-safe.
int64_t MonotonicCoarseNowNanos();

// ---- Memory ----

// The size of a virtual-memory page (sysconf(_SC_PAGESIZE)).
size_t PageSize();

// A stack for a coroutine: private anonymous memory whose lowest page is
// made inaccessible, so an overflow faults instead of corrupting memory.
struct GuardedStack {
  void* base = nullptr;  // lowest address of the mapping (the guard page)
  size_t size = 0;       // whole mapping, guard page included
  // One past the highest usable byte: where a downward-growing stack starts.
  void* top() const { return static_cast<char*>(base) + size; }
};

// Maps `size` bytes rounded down to whole pages (at least two pages: the
// guard and one usable page) and protects the lowest page. Returns false
// and leaves `stack` untouched when the memory cannot be had.
bool AllocateGuardedStack(size_t size, GuardedStack* stack);

// Unmaps a stack from AllocateGuardedStack; a default stack is ignored.
void ReleaseGuardedStack(GuardedStack* stack);

// ---- Debugging ----

// Stops in an attached debugger (SIGTRAP). Without a debugger the default
// action of the signal ends the process, so callers only trap on request.
void DebugBreak();

}  // namespace port
}  // namespace corva

#endif  // CORVA_PORT_PORT_H_
