#include "base/testing/counting_new.h"

#include <pthread.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

using base_testing::GlibcChunkFor;
using base_testing::KeptHeapBytes;
using base_testing::NewCount;
using base_testing::ThisThreadsNewCount;

TEST(GlibcChunkForTest, SizeFieldRoundedTo16AtLeast32) {
  const std::pair<size_t, int64_t> cases[] = {
      {0, 32},
      {1, 32},
      {24, 32},
      {25, 48},
      {31, 48},
      {40, 48},
      {41, 64},
      {96, 112},
      {104, 112},
      {105, 128},
      {120, 128},
      {size_t{INT32_MAX}, int64_t{INT32_MAX} + 17},  // past what 32 bits hold
      {size_t{1} << 40, (int64_t{1} << 40) + 16},
  };
  for (const auto& [size, chunk] : cases) EXPECT_EQ(GlibcChunkFor(size), chunk) << size;
}

// Makes `p` escape, so that the compiler keeps its allocation.
template <typename T>
T* Escape(T* p) {
  asm volatile("" : : "g"(p) : "memory");
  return p;
}

NewCount Since(const NewCount& start) {
  const NewCount now = ThisThreadsNewCount();
  return {now.asked - start.asked, now.chunks - start.chunks};
}

struct alignas(64) Wide {
  char bytes[100];
};

NewCount seen_in_constructor;
struct ThrowsWhenMade {
  ThrowsWhenMade() {
    seen_in_constructor = ThisThreadsNewCount();
    throw 1;
  }
  char bytes[40];
};

// Under a sanitizer nothing is counted: the runtime's operators are in place.
TEST(CountingNewTest, EveryFormCountsWhatItAsksForUntilItIsDeleted) {
  const NewCount start = ThisThreadsNewCount();
  auto* const one = Escape(new std::array<char, 96>);
  auto* const many = Escape(new char[31]);
  auto* const quiet = Escape(new (std::nothrow) std::array<char, 24>);
  auto* const text = Escape(new std::string(40, 'x'));  // 32 bytes, and 41 for the text
  auto* const wide = Escape(new Wide);                  // the aligned form: not counted
  const NewCount all = Since(start);
  delete one;
  delete[] many;
  delete quiet;
  delete wide;
  const NewCount text_only = Since(start);
  delete text;
  const NewCount none = Since(start);
  bool thrown = false;
  try {
    Escape(new ThrowsWhenMade);
  } catch (int) {
    thrown = true;
  }
  const NewCount after_throw = Since(start);
  ASSERT_TRUE(thrown);
  if (!base_testing::kCountsNew) {
    EXPECT_EQ(all.asked, 0);
    EXPECT_EQ(all.chunks, 0);
    return;
  }
  EXPECT_EQ(all.asked, 96 + 31 + 24 + 32 + 41);
  EXPECT_EQ(all.chunks, 112 + 48 + 32 + 48 + 64);
  EXPECT_EQ(text_only.asked, 32 + 41);
  EXPECT_EQ(text_only.chunks, 48 + 64);
  EXPECT_EQ(none.asked, 0);
  EXPECT_EQ(none.chunks, 0);
  // Counted while the constructor ran, given back when it threw.
  EXPECT_EQ(seen_in_constructor.asked - start.asked, 40);
  EXPECT_EQ(after_throw.asked, 0);
  EXPECT_EQ(after_throw.chunks, 0);
}

TEST(CountingNewTest, ABlockPast32BitsIsCountedWhole) {
  if (!base_testing::kCountsNew) GTEST_SKIP() << "a sanitizer's own operator new is in place";
  constexpr size_t kSize = size_t{3} << 30;  // reserved, never touched
  const NewCount start = ThisThreadsNewCount();
  void* block;
  try {
    block = ::operator new(kSize);
  } catch (const std::bad_alloc&) {
    GTEST_SKIP() << "no room for a 3 GiB reservation";
  }
  const NewCount kept = Since(start);
  ::operator delete(block);
  EXPECT_EQ(kept.asked, static_cast<int64_t>(kSize));
  EXPECT_EQ(kept.chunks, GlibcChunkFor(kSize));
  EXPECT_EQ(Since(start).asked, 0);
}

// Another thread's requests are counted for that thread only.
TEST(CountingNewTest, AThreadCountsOnlyItsOwnRequests) {
  if (!base_testing::kCountsNew) GTEST_SKIP() << "a sanitizer's own operator new is in place";
  struct Other {
    NewCount kept;
    char* blocks[10];
  } other{};
  const NewCount start = ThisThreadsNewCount();
  pthread_t thread;  // started without operator new
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* arg) -> void* {
                  auto* const o = static_cast<Other*>(arg);
                  const NewCount other_start = ThisThreadsNewCount();
                  for (char*& block : o->blocks) block = Escape(new char[100]);
                  o->kept = Since(other_start);
                  return nullptr;
                },
                &other),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  const NewCount mine = Since(start);
  for (char* block : other.blocks) delete[] block;  // taken from this thread's count
  const NewCount after_freeing = Since(start);
  EXPECT_EQ(other.kept.asked, 10 * 100);
  EXPECT_EQ(other.kept.chunks, 10 * 112);
  EXPECT_EQ(mine.asked, 0);
  EXPECT_EQ(mine.chunks, 0);
  EXPECT_EQ(after_freeing.asked, -10 * 100);
}

TEST(CountingNewTest, ARequestTooLargeFailsAndCountsNothing) {
  if (!base_testing::kCountsNew) GTEST_SKIP() << "a sanitizer's own operator new is in place";
  const NewCount start = ThisThreadsNewCount();
  volatile size_t huge = SIZE_MAX - 4;
  EXPECT_THROW((void)::operator new(huge), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(Since(start).asked, 0);
}

// What KeptHeapBytes shows for 1,000 blocks of 120 bytes kept.
int64_t FigureFor1000Blocks() {
  static std::array<char, 120>* blocks[1000];
  const int64_t before = KeptHeapBytes();
  for (auto*& block : blocks) block = Escape(new std::array<char, 120>);
  const int64_t figure = KeptHeapBytes() - before;
  for (auto* block : blocks) delete block;
  return figure;
}

// Free chunks that glibc's malloc hands over whole to such a block (144
// bytes where it makes 128), each between two blocks in use so that they
// do not merge, change mallinfo2's bytes in use but not this figure.
TEST(KeptHeapBytesTest, FreeChunksLeftByEarlierCodeDoNotChangeIt) {
  const int64_t on_the_heap_as_it_was = FigureFor1000Blocks();
  constexpr int kHoles = 3000;
  std::vector<void*> holes(kHoles), kept(kHoles);
  for (int i = 0; i < kHoles; ++i) {
    holes[i] = Escape(std::malloc(136));
    kept[i] = Escape(std::malloc(24));
  }
  for (void* hole : holes) std::free(hole);
  const int64_t among_holes = FigureFor1000Blocks();
  for (void* block : kept) std::free(block);
  EXPECT_EQ(among_holes, on_the_heap_as_it_was);
  if (base_testing::kCountsNew) {
    EXPECT_EQ(among_holes, 1000 * 128);
  }
}

}  // namespace
