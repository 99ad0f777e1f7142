#include "base/testing/counting_new.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <cstdlib>
#include <new>

namespace {

// The calling thread's count. Plain integers in the program's own
// thread-local block: reading and writing them allocates nothing, at any
// point of a thread's life.
thread_local int64_t asked_bytes = 0;
thread_local int64_t chunk_bytes = 0;

// In front of each block: the size asked for, in a header as large as the
// alignment that operator new promises, so the block keeps it.
constexpr size_t kHeader = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(kHeader >= sizeof(size_t));

void* CountedAllocation(size_t size) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  auto* const block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(block) = size;
  asked_bytes += static_cast<int64_t>(size);
  chunk_bytes += base_testing::GlibcChunkFor(size);
  return block + kHeader;
}

}  // namespace

namespace base_testing {

NewCount ThisThreadsNewCount() { return {asked_bytes, chunk_bytes}; }

int64_t KeptHeapBytes() { return chunk_bytes; }

}  // namespace base_testing

void* operator new(size_t size) {
  for (;;) {
    if (void* const p = CountedAllocation(size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  unsigned char* const block = static_cast<unsigned char*>(p) - kHeader;
  const size_t size = *reinterpret_cast<size_t*>(block);
  asked_bytes -= static_cast<int64_t>(size);
  chunk_bytes -= base_testing::GlibcChunkFor(size);
  std::free(block);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

#else

// GCC 12 installs no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();

namespace base_testing {

NewCount ThisThreadsNewCount() { return {}; }

int64_t KeptHeapBytes() { return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes()); }

}  // namespace base_testing

#endif
