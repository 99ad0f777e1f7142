#ifndef CORVA_BASE_TESTING_COUNTING_NEW_H_
#define CORVA_BASE_TESTING_COUNTING_NEW_H_

// What a thread has asked of the global operator new, for tests that
// measure what code keeps on the heap.
//
// A figure read off the allocator itself (mallinfo2's bytes in use) counts
// the chunks the allocator handed over, and those depend on the free
// chunks it happens to have: glibc's malloc hands over a whole free chunk
// when what is left of it would be smaller than its smallest chunk (32
// bytes), so a request may get a chunk up to 16 bytes larger than its own
// size, depending on what earlier code freed. The count here depends only
// on the requests.
//
// A test binary that links counting_new.cc replaces the global operator
// new and operator delete, which the array, nothrow and sized forms call,
// with ones that allocate with malloc, keep the size asked for in a 16-byte
// header in front of the block, and add to or take from the calling
// thread's count. The forms that take an alignment (types declared with an
// alignment above 16) are left alone, and their blocks are not counted. A
// block freed by another thread than the one that made it is taken from
// the freeing thread's count, so a count spans only what one thread both
// makes and frees or keeps. A constructor that throws has its block freed
// again, so it counts nothing.
//
// Under AddressSanitizer or ThreadSanitizer nothing is replaced, so that
// the runtime's own operators keep checking every new and delete:
// kCountsNew is false and the counts stay zero; KeptHeapBytes reads the
// runtime's own count of bytes in use instead.
//
// Thread-safe: each thread changes and reads only its own count.

#include <cstddef>
#include <cstdint>

namespace base_testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kCountsNew = false;
#else
inline constexpr bool kCountsNew = true;
#endif

// The bytes that the calling thread asked for with operator new and has
// not given back with operator delete: as asked for, and in the chunks
// that glibc's malloc makes for such requests (GlibcChunkFor), without the
// chance of a larger free chunk handed over whole.
struct NewCount {
  int64_t asked = 0;
  int64_t chunks = 0;
};
NewCount ThisThreadsNewCount();

// The figure for a test of what code keeps on the heap: in the plain build
// this thread's count in chunks (ThisThreadsNewCount().chunks); under a
// sanitizer the runtime's bytes in use for the whole process
// (__sanitizer_get_current_allocated_bytes), so other threads must not
// allocate meanwhile. Neither depends on the free chunks the allocator has.
int64_t KeptHeapBytes();

// The chunk that glibc's malloc makes for a request of `size` bytes (below
// 2^62): an 8-byte size field, the whole rounded up to a multiple of 16, at
// least 32 bytes; 96 bytes asked for make a 112-byte chunk.
constexpr int64_t GlibcChunkFor(size_t size) {
  const size_t chunk = (size + 8 + 15) & ~size_t{15};
  return static_cast<int64_t>(chunk < 32 ? 32 : chunk);
}

}  // namespace base_testing

#endif  // CORVA_BASE_TESTING_COUNTING_NEW_H_
