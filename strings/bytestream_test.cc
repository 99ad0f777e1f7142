/*
 * Checks the sinks and sources over plain memory, mostly by comparing addresses and capacities as
 * well as contents, because the append-buffer protocol is about which memory is handed out and
 * when it is copied. Sinks are driven through Append and GetAppendBuffer in the order a producer
 * would use, and sources through Peek, Skip and CopyTo into a string sink. Broken preconditions
 * end the process, so they are exercised in death tests, whose statements run in a child process.
 */
#include "strings/bytestream.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace strings {
namespace {

using ::testing::HasSubstr;

TEST(CheckedArrayByteSink, OverflowIsStickyAndNothingIsWrittenPastTheCapacity) {
  // The array is longer than the capacity given to the sink. The two '!' bytes act as guards that
  // would reveal a write past the fourth byte.
  char buf[6] = {'-', '-', '-', '-', '!', '!'};
  CheckedArrayByteSink sink(buf, 4);
  sink.Append("abcdef", 6);
  EXPECT_EQ(std::string(buf, 6), "abcd!!");
  EXPECT_EQ(sink.NumberOfBytesWritten(), 4u);
  EXPECT_TRUE(sink.Overflowed());
  sink.Append("x", 1);
  EXPECT_EQ(std::string(buf, 6), "abcd!!");
  EXPECT_EQ(sink.NumberOfBytesWritten(), 4u);
  EXPECT_TRUE(sink.Overflowed());
  // An append that fits, here an empty one, must not clear the flag.
  sink.Append("", 0);
  EXPECT_TRUE(sink.Overflowed());
}

TEST(CheckedArrayByteSink, FillingExactlyIsNoOverflow) {
  char buf[4];
  CheckedArrayByteSink sink(buf, 4);
  sink.Append("ab", 2);
  // The second append meets a room of exactly 2. Overflow needs n > room, so filling the last byte
  // does not count.
  sink.Append("cd", 2);
  EXPECT_FALSE(sink.Overflowed());
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(CheckedArrayByteSink, AppendBufferIsTheArrayWhileItHasRoomElseTheScratch) {
  char buf[10];
  char scratch[8];
  CheckedArrayByteSink sink(buf, 10);
  sink.Append("ab", 2);
  size_t allocated = 0;
  // The sink ignores the hint of 100 and reports the 8 bytes that remain of its 10, which is
  // enough for the minimum of 3.
  char* room = sink.GetAppendBuffer(3, 100, scratch, sizeof(scratch), &allocated);
  EXPECT_EQ(room, buf + 2);
  EXPECT_EQ(allocated, 8u);
  std::memcpy(room, "cdefgh", 6);
  sink.Append(room, 6);  // the handed-out memory: advances only
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  EXPECT_EQ(sink.NumberOfBytesWritten(), 8u);
  // Two bytes are left, fewer than the minimum of 3, so the producer is sent to its scratch.
  room = sink.GetAppendBuffer(3, 3, scratch, sizeof(scratch), &allocated);
  EXPECT_EQ(room, scratch);
  EXPECT_EQ(allocated, sizeof(scratch));
}

TEST(GrowingArrayByteSink, GrowsToTheNeedOrByHalf) {
  // From capacity 0, growth by half is still 0, so the first append gets exactly the 10 bytes it
  // needs. The eleventh byte needs 11, but half as much again is 15, and the larger value wins.
  GrowingArrayByteSink sink(0);
  sink.Append("0123456789", 10);
  EXPECT_EQ(sink.capacity(), 10u);
  sink.Append("a", 1);
  EXPECT_EQ(sink.capacity(), 15u);
  EXPECT_EQ(std::string(sink.data(), sink.size()), "0123456789a");
  // Bytes not written yet are zero.
  for (size_t i = sink.size(); i < sink.capacity(); ++i) EXPECT_EQ(sink.data()[i], 0) << i;
}

TEST(GrowingArrayByteSink, AppendBufferGrowsByTheHintAndReportsAllFreeBytes) {
  GrowingArrayByteSink sink(10);
  sink.Append("1234567", 7);  // 3 bytes free
  char scratch[16];
  size_t allocated = 0;
  // The minimum of 8 exceeds the 3 free bytes, so the array grows by 100 - 3 = 97, from 10 to 107.
  // The 100 free bytes are all reported, not just the 8 asked for.
  char* room = sink.GetAppendBuffer(8, 100, scratch, sizeof(scratch), &allocated);
  EXPECT_NE(room, scratch);
  EXPECT_GE(sink.capacity(), 7u + 100u);
  EXPECT_EQ(allocated, sink.capacity() - 7);
  EXPECT_EQ(room, sink.data() + 7);
  std::memcpy(room, "89", 2);
  // Writing fewer bytes than were offered is allowed: the size advances by the 2 appended and the
  // rest stays free.
  sink.Append(room, 2);
  EXPECT_EQ(std::string(sink.data(), sink.size()), "123456789");

  // With enough room the array is handed out as it is.
  const size_t capacity = sink.capacity();
  // The earlier growth left 98 free bytes behind the 9 written, so this request must neither move
  // nor enlarge the array.
  room = sink.GetAppendBuffer(1, 1, scratch, sizeof(scratch), &allocated);
  EXPECT_EQ(room, sink.data() + 9);
  EXPECT_EQ(allocated, capacity - 9);
  EXPECT_EQ(sink.capacity(), capacity);
}

// One row for the shrink rule. handed_capacity is compared with capacity to tell whether the array
// is expected to be replaced.
struct ShrinkCase {
  size_t capacity;
  size_t written;
  size_t handed_capacity;  // size of the array handed over
};

TEST(GrowingArrayByteSink, GetBufferShrinksOnlyLargeAndLessThanThreeQuartersFull) {
  const ShrinkCase cases[] = {
      {1000, 700, 700},    // 700 < 750: shrunk to the bytes written
      {1000, 749, 749},
      {1000, 750, 1000},   // three quarters full: handed over as is
      {1000, 1000, 1000},
      {256, 10, 256},      // 256 bytes or less: never shrunk
      {257, 10, 10},
      {300, 0, 0},
  };
  for (const ShrinkCase& c : cases) {
    GrowingArrayByteSink sink(c.capacity);
    const std::string bytes(c.written, 'x');
    sink.Append(bytes.data(), bytes.size());
    // The address shows whether a shrink took place: the smaller array is allocated while the old
    // one still exists, so it must have another address. An array handed over as it is keeps its
    // address.
    const char* before = sink.data();
    ASSERT_EQ(sink.capacity(), c.capacity);
    char* buffer = nullptr;
    size_t nbytes = 0;
    sink.GetBuffer(&buffer, &nbytes);
    // The array comes from new[], and unique_ptr<char[]> releases it with delete[], even if a
    // later assertion leaves the test.
    std::unique_ptr<char[]> owned(buffer);
    EXPECT_EQ(nbytes, c.written) << c.capacity << "/" << c.written;
    EXPECT_EQ(std::string(buffer, nbytes), bytes);
    EXPECT_EQ(buffer == before, c.handed_capacity == c.capacity) << c.capacity << "/" << c.written;
    // The sink is empty and usable again.
    EXPECT_EQ(sink.size(), 0u);
    EXPECT_EQ(sink.capacity(), 0u);
    // The sink holds no array at this point, so this append also covers growth from a null buffer.
    sink.Append("ab", 2);
    EXPECT_EQ(std::string(sink.data(), sink.size()), "ab");
  }
}

TEST(GrowingArrayByteSink, GetBufferWithoutAnArrayHandsOverNull) {
  GrowingArrayByteSink sink(16);
  char* buffer = nullptr;
  // Starting from 1 makes it visible that GetBuffer really stores the zero.
  size_t nbytes = 1;
  sink.GetBuffer(&buffer, &nbytes);
  delete[] buffer;
  // The first call gave the 16-byte array away, and this one finds no array. A capacity of 0 is
  // within the 256-byte bound, so no empty array is allocated and null comes back.
  sink.GetBuffer(&buffer, &nbytes);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(nbytes, 0u);
}

TEST(GrowingArrayByteSink, ShrinkToFit) {
  GrowingArrayByteSink sink(1000);
  sink.Append("abc", 3);
  sink.ShrinkToFit();
  EXPECT_EQ(sink.capacity(), 3u);
  EXPECT_EQ(std::string(sink.data(), sink.size()), "abc");
  // 200 bytes are at or below the 256-byte bound, so the array keeps its size although just 3
  // bytes are used.
  GrowingArrayByteSink small(200);
  small.Append("abc", 3);
  small.ShrinkToFit();
  EXPECT_EQ(small.capacity(), 200u);
}

TEST(StringByteSink, AppendsAndHandsOutTheScratchWithoutChecks) {
  std::string dest = "x";
  StringByteSink sink(&dest);
  sink.Append("abc", 3);
  EXPECT_EQ(dest, "xabc");
  char scratch[4];
  size_t allocated = 0;
  // A minimum of 0 would stop the process in the sinks that check their arguments.
  EXPECT_EQ(sink.GetAppendBuffer(0, 0, scratch, 4, &allocated), scratch);
  EXPECT_EQ(allocated, 4u);
  // The minimum of 8 exceeds the scratch of 4, and the scratch still comes back. The producer has
  // to respect *allocated_size here, not the minimum it asked for.
  EXPECT_EQ(sink.GetAppendBuffer(8, 0, scratch, 4, &allocated), scratch);
}

TEST(UncheckedArrayByteSink, WritesOnAndHandsOutItsPosition) {
  // Zeroing the array lets std::string(buf) below find its terminator right after the last byte
  // written.
  char buf[32] = {};
  UncheckedArrayByteSink sink(buf);
  sink.Append("abc", 3);
  EXPECT_EQ(sink.CurrentDestination(), buf + 3);
  char scratch[8];
  size_t allocated = 0;
  // The reported size is the larger of 2 and 20. It is taken from the request, not measured from
  // the array.
  char* room = sink.GetAppendBuffer(2, 20, scratch, sizeof(scratch), &allocated);
  EXPECT_EQ(room, buf + 3);
  EXPECT_EQ(allocated, 20u);
  std::memcpy(room, "de", 2);
  sink.Append(room, 2);
  EXPECT_EQ(std::string(buf), "abcde");
  EXPECT_EQ(sink.CurrentDestination(), buf + 5);
}

TEST(ByteSink, DefaultsOfTheInterface) {
  NullByteSink sink;
  sink.Append("abc", 3);
  sink.Flush();
  EXPECT_EQ(sink.OwnershipThreshold(), std::numeric_limits<size_t>::max());
  EXPECT_EQ(sink.SinkTypeId(), nullptr);
  char scratch[4];
  size_t allocated = 0;
  // The default ignores the hint of 100 and reports the 4 bytes of the scratch.
  EXPECT_EQ(sink.GetAppendBuffer(1, 100, scratch, 4, &allocated), scratch);
  EXPECT_EQ(allocated, 4u);
}

// Records the sink's bytes when the deleter runs.
struct DeleterProbe {
  std::string* dest;
  int calls = 0;
  std::string seen_at_delete;
};

// Takes a snapshot of the destination at the moment of the call, which lets the test tell whether
// the append came before the deleter.
void ProbeDeleter(void* arg) {
  auto* probe = static_cast<DeleterProbe*>(arg);
  ++probe->calls;
  probe->seen_at_delete = *probe->dest;
}

TEST(ByteSink, DefaultTakeOwnershipAppendsThenRunsTheDeleterOnce) {
  // Length 0 is included because the deleter must run even when there is nothing to append.
  for (size_t n : {size_t{0}, size_t{5}}) {
    std::string dest;
    StringByteSink sink(&dest);
    DeleterProbe probe{&dest, 0, ""};
    char bytes[] = "hello";
    sink.AppendAndTakeOwnership(bytes, n, &probe, &ProbeDeleter);
    EXPECT_EQ(probe.calls, 1) << n;
    // Equality proves the order: had the deleter run first, the snapshot would be empty for n = 5.
    EXPECT_EQ(probe.seen_at_delete, std::string(bytes, n));
  }
}

using ByteSinkDeathTest = ::testing::Test;

TEST_F(ByteSinkDeathTest, AppendBufferPreconditionsStopTheProcess) {
  char scratch[8];
  char array[16];
  size_t allocated;
  NullByteSink null_sink;
  CheckedArrayByteSink checked(array, sizeof(array));
  GrowingArrayByteSink growing(16);
  UncheckedArrayByteSink unchecked(array);
  // StringByteSink is left out because it accepts these arguments without a check.
  ByteSink* sinks[] = {&null_sink, &checked, &growing, &unchecked};
  for (ByteSink* sink : sinks) {
    // The child process dies, not this one, so the same sink can be used again for the second
    // check. There 9 passes the minimum test and fails against the scratch of 8.
    EXPECT_DEATH(sink->GetAppendBuffer(0, 0, scratch, 8, &allocated),
                 "bytestream.cc.*Check min_capacity >= 1 failed: ");
    EXPECT_DEATH(sink->GetAppendBuffer(9, 9, scratch, 8, &allocated),
                 "bytestream.cc.*Check scratch_capacity >= min_capacity failed: ");
  }
}

TEST(ArrayByteSource, PeekSkipAvailable) {
  ArrayByteSource source("abcdef");
  EXPECT_EQ(source.Available(), 6u);
  EXPECT_EQ(source.Peek(), "abcdef");
  source.Skip(2);
  EXPECT_EQ(source.Peek(), "cdef");
  source.Skip(4);
  EXPECT_EQ(source.Available(), 0u);
  EXPECT_TRUE(source.Peek().empty());
}

TEST(LimitByteSource, ReadsAtMostTheLimit) {
  ArrayByteSource source("0123456789");
  LimitByteSource limited(&source, 4);
  EXPECT_EQ(limited.Available(), 4u);
  EXPECT_EQ(limited.Peek(), "0123");
  // Skipping 3 of the limit of 4 leaves 1, so the next Peek is cut to one byte although the source
  // has seven left.
  limited.Skip(3);
  EXPECT_EQ(limited.Available(), 1u);
  EXPECT_EQ(limited.Peek(), "3");
  std::string out;
  StringByteSink sink(&out);
  limited.CopyTo(&sink, 1);
  EXPECT_EQ(out, "3");
  EXPECT_EQ(limited.Available(), 0u);
  EXPECT_TRUE(limited.Peek().empty());
  // The limited reader consumes from the source itself: 3 skipped and 1 copied leave 6 of 10.
  EXPECT_EQ(source.Available(), 6u);

  // A limit beyond the source: the source's length counts.
  ArrayByteSource short_source("ab");
  LimitByteSource loose(&short_source, 10);
  EXPECT_EQ(loose.Available(), 2u);
}

TEST(ByteSource, CopyToCrossesPiecesOfTheSource) {
  ArrayByteSource source("0123456789");
  LimitByteSource limited(&source, 7);
  std::string out;
  StringByteSink sink(&out);
  // The request ends inside the piece: the smaller of 10 and 5 is copied, and the source goes on
  // from '5'.
  limited.CopyTo(&sink, 5);
  EXPECT_EQ(out, "01234");
  EXPECT_EQ(source.Peek(), "56789");
}

TEST(ByteSource, CopyToPastTheEndLogsTheOverrunAndKeepsWhatWasCopied) {
  ArrayByteSource source("abc");
  std::string out;
  StringByteSink sink(&out);
  ::testing::internal::CaptureStderr();
  // The qualified name selects the base class loop. Its first pass copies 3 bytes and leaves n at
  // 2, then the empty Peek logs the overrun and returns.
  source.ByteSource::CopyTo(&sink, 5);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "abc");
  EXPECT_THAT(log, HasSubstr("bytestream.cc"));
  EXPECT_THAT(log, HasSubstr("ByteSource::CopyTo() overran input."));
}

using ByteSourceDeathTest = ::testing::Test;

TEST_F(ByteSourceDeathTest, SkippingOrCopyingPastTheViewStopsTheProcess) {
  EXPECT_DEATH(
      {
        ArrayByteSource source("abc");
        source.Skip(4);
      },
      "Check n <= input_.size\\(\\) failed");
  // The source has ten bytes and could skip five itself, so it is the limit of 4 that stops the
  // process here and in the copy below.
  EXPECT_DEATH(
      {
        ArrayByteSource source("0123456789");
        LimitByteSource limited(&source, 4);
        limited.Skip(5);
      },
      "Check n <= limit_ failed");
  EXPECT_DEATH(
      {
        ArrayByteSource source("0123456789");
        LimitByteSource limited(&source, 4);
        std::string out;
        StringByteSink sink(&out);
        limited.CopyTo(&sink, 5);
      },
      "Check n <= limit_ failed");
}

}  // namespace
}  // namespace strings
