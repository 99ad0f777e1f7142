#include "base/testing/counting_new.h"

#include <pthread.h>

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace {

using base_testing::GlibcChunkFor;
using base_testing::NewCount;
using base_testing::ThisThreadsNewCount;

TEST(GlibcChunkForTest, SizeFieldRoundedTo16AtLeast32) {
  const std::pair<size_t, int64_t> cases[] = {{0, 32},   {1, 32},    {24, 32},   {25, 48},
                                              {31, 48},  {40, 48},   {41, 64},   {96, 112},
                                              {104, 112}, {105, 128}, {120, 128}};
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

TEST(CountingNewTest, EveryFormCountsWhatItAsksForUntilItIsDeleted) {
  if (!base_testing::kCountsNew) GTEST_SKIP() << "a sanitizer's own operator new is in place";
  const NewCount start = ThisThreadsNewCount();
  auto* const one = Escape(new std::array<char, 96>);
  auto* const many = Escape(new char[31]);
  auto* const quiet = Escape(new (std::nothrow) std::array<char, 24>);
  auto* const text = Escape(new std::string(40, 'x'));  // 32 bytes, and 41 for the text
  const NewCount all = Since(start);
  delete one;
  delete[] many;
  delete quiet;
  const NewCount text_only = Since(start);
  delete text;
  const NewCount none = Since(start);
  EXPECT_EQ(all.asked, 96 + 31 + 24 + 32 + 41);
  EXPECT_EQ(all.chunks, 112 + 48 + 32 + 48 + 64);
  EXPECT_EQ(text_only.asked, 32 + 41);
  EXPECT_EQ(text_only.chunks, 48 + 64);
  EXPECT_EQ(none.asked, 0);
  EXPECT_EQ(none.chunks, 0);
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

}  // namespace
