/*
 * Checks the byte buffer both as a growable array and as a protobuf output stream. Many tests
 * compare exact capacities, so they fix the growth rules as well as the contents. Others compare
 * array pointers to show that bytes stayed in place or moved without a copy. The failure tests
 * confirm that a refused or failed call leaves the contents and capacity as they were.
 */
#include "transport/buffer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "apps/varno/corva/proto/trace_event.pb.h"
#include "gtest/gtest.h"

namespace corva {
namespace {

std::string Bytes(const Buffer& buffer) {
  return std::string(buffer.data(), static_cast<size_t>(buffer.size()));
}

// Writes `text` through the zero-copy interface, as a serializer does.
void WriteThroughNext(Buffer& buffer, const std::string& text) {
  // Next counts the whole free tail as written, so each round gives back what it did not fill;
  // otherwise the size would include bytes that were never copied. When a piece is longer than the
  // tail, n equals size, BackUp(0) does nothing, and the next round starts with a growth.
  size_t written = 0;
  while (written < text.size()) {
    void* data = nullptr;
    int size = 0;
    ASSERT_TRUE(buffer.Next(&data, &size));
    const size_t n = std::min(text.size() - written, static_cast<size_t>(size));
    std::memcpy(data, text.data() + written, n);
    written += n;
    buffer.BackUp(size - static_cast<int>(n));
  }
}

// Nothing is backed up here, so each Next finds a full buffer and must grow: capacity goes 0, 16,
// 32, 64, and the size handed out is the added part, 16, 16, 32.
TEST(BufferTest, NextGrowsBySixteenThenDoublesKeepingWrittenBytes) {
  Buffer buffer;
  void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(buffer.Next(&data, &size));
  EXPECT_EQ(size, 16);
  EXPECT_EQ(buffer.capacity(), 16);
  EXPECT_EQ(buffer.ByteCount(), 16);
  std::memcpy(data, "0123456789abcdef", 16);

  ASSERT_TRUE(buffer.Next(&data, &size));
  EXPECT_EQ(size, 16);
  EXPECT_EQ(buffer.capacity(), 32);
  EXPECT_EQ(data, buffer.data() + 16);
  EXPECT_EQ(std::string(buffer.data(), 16), "0123456789abcdef");
  // The fresh tail is zero-filled.
  EXPECT_EQ(std::string(buffer.data() + 16, 16), std::string(16, '\0'));

  ASSERT_TRUE(buffer.Next(&data, &size));
  EXPECT_EQ(buffer.capacity(), 64);
  EXPECT_EQ(size, 32);
}

TEST(BufferTest, BufferFromBytesGrowsToTheLargerOfPlusSixteenAndDouble) {
  // The two rules meet at 16: from 1 byte, 1 + 16 = 17 beats 2; from 16 both give 32; from 40,
  // doubling to 80 beats 56.
  for (const auto& [initial, expected] : {std::pair{1, 17}, {16, 32}, {40, 80}}) {
    Buffer buffer(std::string(initial, 'x').data(), initial);
    void* data = nullptr;
    int size = 0;
    ASSERT_TRUE(buffer.Next(&data, &size));
    EXPECT_EQ(buffer.capacity(), expected) << initial;
    EXPECT_EQ(size, expected - initial) << initial;
  }
}

TEST(BufferTest, BackUpReturnsTheUnwrittenTailWhichNextHandsOutAgain) {
  Buffer buffer;
  void* first = nullptr;
  int size = 0;
  ASSERT_TRUE(buffer.Next(&first, &size));
  // Leaves 6 of 16 bytes in use. The buffer is no longer full, so the next call hands out the
  // remaining 10 from offset 6 without growing.
  buffer.BackUp(10);
  EXPECT_EQ(buffer.ByteCount(), 6);

  void* tail = nullptr;
  ASSERT_TRUE(buffer.Next(&tail, &size));
  EXPECT_EQ(size, 10);
  EXPECT_EQ(tail, static_cast<char*>(first) + 6);
  EXPECT_EQ(buffer.capacity(), 16);
}

TEST(BufferTest, BackUpIgnoresNegativeCountsAndClampsAtEmpty) {
  Buffer buffer("abcdef", 6);
  buffer.BackUp(-5);
  EXPECT_EQ(buffer.size(), 6);
  buffer.BackUp(0);
  EXPECT_EQ(buffer.size(), 6);
  buffer.BackUp(100);
  EXPECT_EQ(buffer.size(), 0);
  EXPECT_EQ(buffer.capacity(), 6);
}

TEST(BufferTest, AppendGrowsToTheLargerOfNeededAndDouble) {
  struct Case {
    int64_t size, capacity, appended, expected_capacity;
  };
  // In order: 10 + 5 = 15 exceeds 12, and doubling to 24 wins; 10 + 2 = 12 just fits; 4 + 20 = 24
  // beats doubling to 8; appending nothing to an empty buffer allocates nothing.
  for (const Case& c : {Case{10, 12, 5, 24}, Case{10, 12, 2, 12}, Case{4, 4, 20, 24},
                        Case{0, 0, 0, 0}}) {
    Buffer buffer;
    // Reserving first sets the exact starting capacity, since twice 0 never exceeds the request;
    // the resize then stays within it.
    buffer.Reserve(c.capacity);
    buffer.Resize(c.size);
    if (c.size > 0) std::memset(buffer.data(), 'o', static_cast<size_t>(c.size));
    const std::string appended(static_cast<size_t>(c.appended), 'n');
    buffer.Append(appended.data(), c.appended);
    EXPECT_EQ(buffer.capacity(), c.expected_capacity) << c.size << "+" << c.appended;
    EXPECT_EQ(Bytes(buffer), std::string(c.size, 'o') + appended);
  }
}

TEST(BufferTest, ResizeAndClearKeepTheArray) {
  Buffer buffer("0123456789", 10);
  const char* array = buffer.data();
  buffer.Resize(3);
  EXPECT_EQ(Bytes(buffer), "012");
  EXPECT_EQ(buffer.capacity(), 10);
  EXPECT_EQ(buffer.data(), array);
  buffer.Clear();
  EXPECT_EQ(buffer.size(), 0);
  EXPECT_EQ(buffer.data(), array);
  // Growing past the capacity reveals the old bytes up to the old size and
  // zeros beyond.
  buffer.Resize(12);
  // 12 exceeds the capacity of 10, so it doubles to 20. Clear had set the size to 0, so growth
  // copied nothing and the old digits are gone.
  EXPECT_EQ(buffer.capacity(), 20);
  EXPECT_EQ(Bytes(buffer), std::string(12, '\0'));
}

TEST(BufferTest, MoveLeavesTheSourceEmptyAndUsable) {
  Buffer source("hello", 5);
  const char* array = source.data();
  Buffer target(std::move(source));
  EXPECT_EQ(target.data(), array);
  EXPECT_EQ(Bytes(target), "hello");
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.size(), 0);
  EXPECT_EQ(source.capacity(), 0);

  void* data = nullptr;
  int size = 0;
  // The moved-from source has capacity 0, so it allocates a new 16-byte array like a fresh buffer.
  ASSERT_TRUE(source.Next(&data, &size));
  EXPECT_EQ(size, 16);

  Buffer other("xy", 2);
  other = std::move(target);
  EXPECT_EQ(Bytes(other), "hello");
  EXPECT_EQ(target.data(), nullptr);
}

TEST(BufferTest, SelfMoveAssignmentKeepsTheData) {
  Buffer buffer("keep", 4);
  Buffer& alias = buffer;
  // Both sides are the same object, so this reaches the self-assignment guard.
  buffer = std::move(alias);
  EXPECT_EQ(Bytes(buffer), "keep");
  EXPECT_EQ(buffer.capacity(), 4);
}

TEST(BufferTest, RefusesNegativeNullAndOverflowingSizes) {
  EXPECT_THROW(Buffer("abc", -1), std::length_error);
  EXPECT_THROW(Buffer(nullptr, 3), std::invalid_argument);
  EXPECT_EQ(Buffer(nullptr, 0).size(), 0);

  Buffer buffer("abc", 3);
  EXPECT_THROW(buffer.Append("x", -1), std::length_error);
  EXPECT_THROW(buffer.Append(nullptr, 2), std::invalid_argument);
  EXPECT_THROW(buffer.Resize(-1), std::length_error);
  // The limit check compares n with the maximum minus 3 and throws before any of the source is
  // read, so the one-byte literal is enough.
  EXPECT_THROW(buffer.Append("x", std::numeric_limits<int64_t>::max()), std::length_error);
  EXPECT_EQ(Bytes(buffer), "abc");
  EXPECT_EQ(buffer.capacity(), 3);
}

TEST(BufferTest, FailedGrowthLeavesTheBufferUnchanged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "The sanitizers' allocators end the process on an allocation this large "
                  "instead of throwing std::bad_alloc";
#endif
  Buffer buffer("abc", 3);
  const char* array = buffer.data();
  EXPECT_THROW(buffer.Reserve(std::numeric_limits<int64_t>::max()), std::bad_alloc);
  // Resize reserves before it sets the size, so the throw leaves the size at 3.
  EXPECT_THROW(buffer.Resize(std::numeric_limits<int64_t>::max() / 2), std::bad_alloc);
  EXPECT_EQ(buffer.data(), array);
  EXPECT_EQ(buffer.size(), 3);
  EXPECT_EQ(buffer.capacity(), 3);
  EXPECT_EQ(Bytes(buffer), "abc");
}

TEST(BufferTest, SerializingIntoABufferEqualsSerializeAsString) {
  TraceEventList list;
  for (int i = 0; i < 200; ++i) {
    TraceEvent* event = list.add_event();
    event->set_type(TraceEvent::BEGIN);
    event->set_id(1000 + i);
    event->set_name("request " + std::to_string(i));
    TraceEventArgument* arg = event->add_arg();
    arg->set_key("url");
    // Value lengths run from 0 to 36, so field boundaries fall at varying offsets in the array.
    arg->set_value(std::string(i % 37, 'u'));
  }
  // An array that starts at 16 bytes and doubles must reach at least 8192 to hold this.
  ASSERT_GT(list.ByteSizeLong(), 4096u);  // several growths

  Buffer buffer;
  ASSERT_TRUE(list.SerializeToZeroCopyStream(&buffer));
  EXPECT_EQ(buffer.ByteCount(), static_cast<int64_t>(list.ByteSizeLong()));
  EXPECT_EQ(Bytes(buffer), list.SerializeAsString());

  // A second message goes after the first.
  TraceEvent small;
  small.set_name("tail");
  // Works because the first serialization gave back its unused tail, so the size ends exactly at
  // the last byte written.
  ASSERT_TRUE(small.SerializeToZeroCopyStream(&buffer));
  EXPECT_EQ(Bytes(buffer), list.SerializeAsString() + small.SerializeAsString());
}

TEST(BufferTest, WritesThroughNextAndBackUpKeepEveryByte) {
  Buffer buffer;
  std::string expected;
  // Pieces are 1, 4, 7 and so on up to 148 bytes. The first three fill 12 of 16 bytes, so the
  // fourth, 10 long, is split: 4 bytes fill the array and 6 go in after it grows to 32.
  for (int i = 0; i < 50; ++i) {
    const std::string piece(static_cast<size_t>(i * 3 + 1), static_cast<char>('a' + i % 26));
    WriteThroughNext(buffer, piece);
    expected += piece;
  }
  EXPECT_EQ(Bytes(buffer), expected);
}

}  // namespace
}  // namespace corva
