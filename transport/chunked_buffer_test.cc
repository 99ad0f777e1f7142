/*
 * Tests the chunk sequence by building it from strings and reading it back as strings, so chunk
 * boundaries are compared as well as bytes. Array pointers noted before a move are compared
 * afterwards to show that no bytes were copied. Several tests read a source after moving from it,
 * because being empty and reusable is part of the contract.
 */
#include "transport/chunked_buffer.h"

#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corva {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Buffer MakeBuffer(const std::string& bytes) {
  return Buffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

ChunkedBuffer MakeChunks(const std::vector<std::string>& chunks) {
  ChunkedBuffer sequence;
  for (const std::string& chunk : chunks) sequence.Append(MakeBuffer(chunk));
  return sequence;
}

std::vector<std::string> Chunks(const ChunkedBuffer& sequence) {
  std::vector<std::string> chunks;
  for (const Buffer& chunk : sequence) {
    // A chunk without an array has null data, so an empty literal stands in for it; the size is
    // then 0.
    chunks.emplace_back(chunk.data() != nullptr ? chunk.data() : "",
                        static_cast<size_t>(chunk.size()));
  }
  return chunks;
}

TEST(ChunkedBufferTest, EmptySequence) {
  ChunkedBuffer sequence;
  EXPECT_EQ(sequence.size(), 0u);
  EXPECT_TRUE(sequence.empty());
  EXPECT_EQ(sequence.begin(), sequence.end());
  sequence.pop_front();  // nothing to remove
  EXPECT_TRUE(sequence.empty());
}

TEST(ChunkedBufferTest, TakesOverABufferWithoutCopyingIt) {
  Buffer buffer = MakeBuffer("hello");
  const char* array = buffer.data();
  ChunkedBuffer sequence(std::move(buffer));
  EXPECT_EQ(buffer.size(), 0);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(sequence.size(), 5u);
  ASSERT_THAT(Chunks(sequence), ElementsAre("hello"));
  EXPECT_EQ(sequence.begin()->data(), array);
}

TEST(ChunkedBufferTest, AppendMovesChunksInOrderAndEmptiesTheSource) {
  ChunkedBuffer sequence = MakeChunks({"C"});
  ChunkedBuffer appended = MakeChunks({"AA", "B"});
  const char* first_array = appended.begin()->data();
  // The argument is taken by value, so the move empties the source before the chunks are
  // transferred.
  sequence.Append(std::move(appended));
  EXPECT_THAT(Chunks(sequence), ElementsAre("C", "AA", "B"));
  EXPECT_EQ(sequence.size(), 4u);
  // The sequence already held "C", so the first appended chunk is now second, still with its own
  // array.
  EXPECT_EQ(std::next(sequence.begin())->data(), first_array);
  EXPECT_TRUE(appended.empty());

  // Onto an empty sequence, and an empty one onto a full one.
  ChunkedBuffer empty;
  // Takes the swap path for an empty target; the next append takes the loop path with nothing to
  // move.
  empty.Append(std::move(sequence));
  EXPECT_THAT(Chunks(empty), ElementsAre("C", "AA", "B"));
  empty.Append(ChunkedBuffer());
  EXPECT_EQ(Chunks(empty).size(), 3u);

  empty.pop_front();
  EXPECT_THAT(Chunks(empty), ElementsAre("AA", "B"));
}

TEST(ChunkedBufferTest, SizeCountsWrittenBytesNotCapacity) {
  Buffer reserved = MakeBuffer("abc");
  // Capacity becomes 100 while 3 bytes are in use, so a sum of capacities would not give 3 below.
  reserved.Reserve(100);
  ChunkedBuffer sequence(std::move(reserved));
  sequence.Append(Buffer());  // a chunk of zero bytes still counts as a chunk
  EXPECT_EQ(sequence.size(), 3u);
  EXPECT_FALSE(sequence.empty());
  EXPECT_EQ(Chunks(sequence).size(), 2u);
}

TEST(ChunkedBufferTest, MoveLeavesTheSourceValidAndEmpty) {
  ChunkedBuffer source = MakeChunks({"x", "yz"});
  ChunkedBuffer target(std::move(source));
  EXPECT_THAT(Chunks(target), ElementsAre("x", "yz"));
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(source.size(), 0u);

  ChunkedBuffer assigned = MakeChunks({"old"});
  // The "old" chunk is replaced, not kept in front and not handed to the source.
  assigned = std::move(target);
  EXPECT_THAT(Chunks(assigned), ElementsAre("x", "yz"));
  EXPECT_TRUE(target.empty());
  source.Append(MakeBuffer("again"));
  EXPECT_THAT(Chunks(source), ElementsAre("again"));
}

TEST(ChunkedBufferTest, AppendToAddsEveryChunkAfterTheTargetsBytes) {
  ChunkedBuffer sequence = MakeChunks({"de", "f"});
  Buffer target = MakeBuffer("abc");
  // The target grows from 3 to 6 bytes for "de", since doubling beats the needed 5, and "f" then
  // fits exactly.
  sequence.AppendTo(&target);
  EXPECT_EQ(std::string(target.data(), static_cast<size_t>(target.size())), "abcdef");
  EXPECT_EQ(sequence.size(), 3u);  // the chunks stay

  Buffer from_empty;
  // Without chunks the target is never appended to and stays empty.
  ChunkedBuffer().AppendTo(&from_empty);
  EXPECT_EQ(from_empty.size(), 0);
}

}  // namespace
}  // namespace corva
