/*
 * Checks the reader, the sink and the flat view on cords whose chunk boundaries the tests choose
 * themselves, so that reads can start, end and cross at any of them. Contents are compared with
 * the plain string a cord was cut from; addresses then tell sharing from copying, since equal
 * bytes alone would pass for both. On the receiving side, a recording sink notes by which route
 * each piece arrives, and a counting deleter shows when storage is let go. One test changes a
 * process-wide flag and has to restore it, because other tests rely on the default of 512.
 */
#include "strings/cord_bytestream.h"

#include <cstring>
#include <string>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

ABSL_DECLARE_FLAG(int32_t, copy_sharing_threshold);

namespace {

using ::testing::HasSubstr;

// The text repeats every 26 bytes, so in longer strings a slip by a multiple of 26 doesn't show in
// the contents; the tests that must rule this out compare addresses as well.
std::string Counting(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// A Cord whose chunks are exactly `pieces` (empty pieces add nothing).
absl::Cord Chunked(const std::vector<std::string>& pieces) {
  // Dropping empty pieces lets AllChunkings hand over cuts such as {"", text, ""}, which become a
  // Cord of one chunk.
  std::vector<std::string> nonempty;
  for (const std::string& p : pieces) {
    if (!p.empty()) nonempty.push_back(p);
  }
  if (nonempty.size() == 1) return absl::Cord(nonempty[0]);
  return absl::MakeFragmentedCord(nonempty);
}

std::vector<size_t> ChunkSizes(const absl::Cord& cord) {
  std::vector<size_t> sizes;
  for (absl::string_view chunk : cord.Chunks()) sizes.push_back(chunk.size());
  return sizes;
}

// Every way to cut `text` into one, two or three chunks.
std::vector<std::vector<std::string>> AllChunkings(const std::string& text) {
  // With i <= j both cuts run over 0..n, which for 21 bytes gives 22 * 23 / 2 = 253 entries. Cuts
  // at the ends or on the same spot leave empty pieces, so some chunkings come up more than once:
  // the single chunk arises from (0, 0), (0, 21) and (21, 21).
  std::vector<std::vector<std::string>> out;
  const size_t n = text.size();
  for (size_t i = 0; i <= n; ++i) {
    for (size_t j = i; j <= n; ++j) {
      out.push_back({text.substr(0, i), text.substr(i, j - i), text.substr(j)});
    }
  }
  return out;
}

// Whether `p` lies inside one of the chunks of `cord`.
bool PointsIntoChunks(const absl::Cord& cord, const char* p) {
  for (absl::string_view chunk : cord.Chunks()) {
    // The end is exclusive: a pointer just past a chunk's last byte doesn't count as inside it.
    if (p >= chunk.data() && p < chunk.data() + chunk.size()) return true;
  }
  return false;
}

// The other tests depend on this: if the helper merged small pieces, reads meant to cross a chunk
// boundary would stay within one chunk and still pass.
TEST(CordTestHelper, ChunkingIsExact) {
  EXPECT_EQ(ChunkSizes(Chunked({"0123456789", "abcdefghij"})), (std::vector<size_t>{10, 10}));
  EXPECT_EQ(ChunkSizes(Chunked({"a", "b", "c"})), (std::vector<size_t>{1, 1, 1}));
}

// With nothing to read, a request for zero bytes still succeeds and gives an empty Cord, while the
// calls that need at least one byte report the end by returning false.
TEST(CordReader, EmptyCord) {
  absl::Cord cord;
  CordReader reader(cord);
  EXPECT_EQ(reader.Available(), 0u);
  EXPECT_TRUE(reader.Peek().empty());
  EXPECT_TRUE(reader.ReadCord(0).empty());
  uint32_t v32;
  uint64_t v64;
  EXPECT_FALSE(reader.ReadLittleEndian32(&v32));
  EXPECT_FALSE(reader.ReadLittleEndian64(&v64));
  std::string_view chunk;
  EXPECT_FALSE(reader.ReadChunk(&chunk));
}

// Every operation from every offset of every cut into up to three chunks
// gives the bytes of the flat text.
TEST(CordReader, EveryOperationAtEveryOffsetOfEveryChunking) {
  // These 21 letters are all different, so a slip of a single byte shows. The length is also above
  // 15, which takes ReadCord below through both its copying and its sharing ranges.
  const std::string text = Counting(21);
  for (const auto& pieces : AllChunkings(text)) {
    const absl::Cord cord = Chunked(pieces);
    ASSERT_EQ(std::string(cord), text);
    // The third size is left out of the message because it follows from the other two.
    const std::string where =
        "chunks " + std::to_string(pieces[0].size()) + "/" + std::to_string(pieces[1].size());
    for (size_t offset = 0; offset <= text.size(); ++offset) {
      const std::string rest = text.substr(offset);
      {
        CordReader reader(cord);
        reader.Skip(offset);
        ASSERT_EQ(reader.Available(), rest.size()) << where << " @" << offset;
        const std::string_view peek = reader.Peek();
        // Peek may show less than the rest, so its length isn't fixed here. It must be empty
        // exactly at the end, though, or a caller that loops until Peek is empty would stop too
        // early.
        ASSERT_EQ(peek.empty(), rest.empty());
        EXPECT_EQ(peek, rest.substr(0, peek.size())) << where << " @" << offset;
        std::string bytes(rest.size(), '\0');
        reader.ReadBytes(rest.size(), bytes.data());
        EXPECT_EQ(bytes, rest) << where << " @" << offset;
        EXPECT_EQ(reader.Available(), 0u);
      }
      {
        CordReader reader(cord);
        reader.Skip(offset);
        std::string chunks;
        std::string_view chunk;
        // The first view is what Skip left of its chunk. For chunks of 5, 5 and 11 bytes and
        // offset 7, the loop gets 3 bytes and then 11.
        while (reader.ReadChunk(&chunk)) {
          EXPECT_FALSE(chunk.empty());
          chunks.append(chunk.data(), chunk.size());
        }
        EXPECT_EQ(chunks, rest) << where << " @" << offset;
      }
      for (size_t length = 0; length <= rest.size(); ++length) {
        CordReader reader(cord);
        reader.Skip(offset);
        EXPECT_EQ(std::string(reader.ReadCord(length)), rest.substr(0, length))
            << where << " @" << offset << " +" << length;
        EXPECT_EQ(reader.Available(), rest.size() - length);
        // Reading on after the range checks the position too: ReadCord could return the right
        // bytes and still leave the reader in the wrong place.
        std::string after(reader.Available(), '\0');
        reader.ReadBytes(after.size(), after.data());
        EXPECT_EQ(after, rest.substr(length));
      }
      {
        CordReader reader(cord);
        reader.Skip(offset);
        uint32_t v32 = 0;
        const bool has32 = reader.ReadLittleEndian32(&v32);
        // A mismatch has to end the test here, because the memcpy below takes 4 bytes from rest
        // and relies on their being there.
        ASSERT_EQ(has32, rest.size() >= 4);
        if (has32) {
          uint32_t want;
          std::memcpy(&want, rest.data(), 4);  // the host is little-endian
          EXPECT_EQ(v32, want) << where << " @" << offset;
        } else {
          EXPECT_EQ(reader.Available(), rest.size());
        }
      }
      {
        CordReader reader(cord);
        reader.Skip(offset);
        uint64_t v64 = 0;
        const bool has64 = reader.ReadLittleEndian64(&v64);
        // As above, this guards the memcpy, here of 8 bytes. Offsets 14 to 21 leave fewer than 8
        // and must fail without moving the reader.
        ASSERT_EQ(has64, rest.size() >= 8);
        if (has64) {
          uint64_t want;
          std::memcpy(&want, rest.data(), 8);
          EXPECT_EQ(v64, want) << where << " @" << offset;
        } else {
          EXPECT_EQ(reader.Available(), rest.size());
        }
      }
    }
  }
}

TEST(CordReader, SkipWithinAndAcrossChunks) {
  const absl::Cord cord = Chunked({"0123456789", "abcdefghij"});
  {
    CordReader reader(cord);
    EXPECT_EQ(reader.Peek(), "0123456789");
    // 12 is the 10 bytes of the first chunk plus 2 of the second, so 8 remain and the view starts
    // at "c".
    reader.Skip(12);
    EXPECT_EQ(reader.Available(), 8u);
    EXPECT_EQ(reader.Peek(), "cdefghij");
  }
  {
    // Onto the boundary: the next read moves into the second chunk.
    CordReader reader(cord);
    reader.Skip(3);
    reader.Skip(7);
    EXPECT_EQ(reader.Available(), 10u);
    EXPECT_EQ(reader.Peek(), "abcdefghij");
  }
  {
    CordReader reader(cord);
    // Skipping exactly to the end is allowed; one byte more is the case for the death test below.
    reader.Skip(20);
    EXPECT_EQ(reader.Available(), 0u);
    EXPECT_TRUE(reader.Peek().empty());
  }
}

TEST(CordReader, LittleEndian64AcrossAChunkBoundary) {
  // The value takes 3 bytes from the first chunk and 5 from the second, which leaves 1 of the 9.
  // The first byte read, 0x01, becomes the lowest byte of the result.
  const absl::Cord cord = Chunked({std::string("\x01\x02\x03", 3), std::string("\x04\x05\x06\x07\x08\x09", 6)});
  CordReader reader(cord);
  uint64_t v = 0;
  ASSERT_TRUE(reader.ReadLittleEndian64(&v));
  EXPECT_EQ(v, 0x0807060504030201u);
  EXPECT_EQ(reader.Available(), 1u);
  uint32_t w = 0;
  EXPECT_FALSE(reader.ReadLittleEndian32(&w));
  EXPECT_EQ(reader.Available(), 1u);
}

TEST(CordReader, ReadCordOfTheWholeCordSharesAllStorage) {
  const absl::Cord cord = Chunked({Counting(100), Counting(200)});
  CordReader reader(cord);
  const absl::Cord whole = reader.ReadCord(cord.size());
  EXPECT_EQ(whole, cord);
  EXPECT_EQ(reader.Available(), 0u);
  // Comparing the start addresses in order shows that the result has the same number of chunks at
  // the same places; the equality check above would accept a copy.
  std::vector<const char*> source_chunks;
  for (absl::string_view c : cord.Chunks()) source_chunks.push_back(c.data());
  std::vector<const char*> result_chunks;
  for (absl::string_view c : whole.Chunks()) result_chunks.push_back(c.data());
  EXPECT_EQ(result_chunks, source_chunks);
}

TEST(CordReader, ReadCordOfLongRangesSharesShortRangesAreCopied) {
  const absl::Cord cord = Chunked({Counting(100), Counting(200)});
  {
    CordReader reader(cord);
    // From offset 50 the range takes the last 50 bytes of the first chunk and the first 100 of the
    // second.
    reader.Skip(50);
    const absl::Cord range = reader.ReadCord(150);  // spans both chunks
    EXPECT_EQ(std::string(range), std::string(cord).substr(50, 150));
    for (absl::string_view chunk : range.Chunks()) {
      EXPECT_TRUE(PointsIntoChunks(cord, chunk.data())) << "copied chunk of " << chunk.size();
    }
    // The exact address matters: lying somewhere in the source isn't enough, the range must begin
    // 50 bytes into its first chunk.
    EXPECT_EQ(range.Chunks().begin()->data(), cord.Chunks().begin()->data() + 50);
  }
  {
    CordReader reader(cord);
    // The range takes 5 bytes before the boundary and 10 after it, so it is copied although it
    // touches two chunks. The reader then stands at 95 + 15 = 110.
    reader.Skip(95);
    const absl::Cord range = reader.ReadCord(15);  // short: inline copy
    EXPECT_EQ(std::string(range), std::string(cord).substr(95, 15));
    EXPECT_FALSE(PointsIntoChunks(cord, range.Chunks().begin()->data()));
    EXPECT_EQ(reader.Available(), 300u - 110u);
  }
  {
    CordReader reader(cord);
    reader.Skip(95);
    // 16 is the first length above the limit of 15. From the same offset it takes 5 and 11 bytes,
    // and even these small pieces must point into the source.
    const absl::Cord range = reader.ReadCord(16);
    for (absl::string_view chunk : range.Chunks()) {
      EXPECT_TRUE(PointsIntoChunks(cord, chunk.data()));
    }
  }
}

TEST(CordReader, ReadCordPastTheEndLogsAndReturnsWhatWasLeft) {
  const absl::Cord cord = Chunked({"0123456789", "abcdefghij"});
  CordReader reader(cord);
  reader.Skip(17);
  ::testing::internal::CaptureStderr();
  // After skipping 17 of 20 bytes, 3 are left for a request of 5. Standard error is captured
  // around this call alone, so the log text must come from it.
  const absl::Cord rest = reader.ReadCord(5);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(rest), "hij");
  EXPECT_EQ(reader.Available(), 0u);
  EXPECT_THAT(log, HasSubstr("CordReader::ReadCord() overran input."));
}

TEST(CordReader, CopyToCordSinkSharesFromTheThresholdOnAndCopiesBelow) {
  const std::string text = Counting(1000);
  const absl::Cord cord = Chunked({text.substr(0, 300), text.substr(300)});
  {
    CordReader reader(cord);
    absl::Cord dest("head");
    CordByteSink sink(&dest);
    // 600 bytes from offset 100 are 200 of the first chunk and 400 of the second. The total is
    // above the flag's 512, which is what selects sharing, although neither part reaches 512 by
    // itself.
    reader.Skip(100);
    reader.CopyTo(&sink, 600);
    EXPECT_EQ(std::string(dest), "head" + text.substr(100, 600));
    EXPECT_EQ(reader.Available(), 300u);
    // Every byte came by reference to the source's chunks, none copied.
    bool head_seen = false;
    for (absl::string_view chunk : dest.Chunks()) {
      // dest held "head" before the copy, and those 4 bytes have no place in the source. One chunk
      // of exactly that text is passed over; each other chunk must have its last byte inside the
      // source.
      if (!head_seen && absl::string_view(chunk.data(), 4) == "head") {
        head_seen = true;
        if (chunk.size() == 4) continue;
      }
      EXPECT_TRUE(PointsIntoChunks(cord, chunk.data() + (chunk.size() - 1)));
    }
  }
  {
    CordReader reader(cord);
    absl::Cord dest;
    CordByteSink sink(&dest);
    // 100 is below the flag's 512, so the bytes must arrive as a copy even though the sink could
    // share them.
    reader.CopyTo(&sink, 100);
    EXPECT_EQ(std::string(dest), text.substr(0, 100));
    EXPECT_FALSE(PointsIntoChunks(cord, dest.Chunks().begin()->data()));
  }
}

// A sink that records how pieces arrive, keeping handed-over references
// until it is destroyed.
class RecordingSink : public strings::ByteSink {
 public:
  // The threshold is what this sink reports through OwnershipThreshold, so a test decides with it
  // which pieces may come by reference.
  explicit RecordingSink(size_t threshold) : threshold_(threshold) {}
  ~RecordingSink() override {
    for (const Owned& o : owned_) o.deleter(o.arg);
  }
  void Append(const char* bytes, size_t n) override {
    // Both routes add to bytes_ in order of arrival, so the contents can be checked whatever the
    // route; copied_ and owned_ then record how each piece came.
    bytes_.append(bytes, n);
    copied_.push_back(n);
  }
  void AppendAndTakeOwnership(char* bytes, size_t n, void* arg, void (*deleter)(void*)) override {
    bytes_.append(bytes, n);
    owned_.push_back({bytes, n, arg, deleter});
  }
  size_t OwnershipThreshold() override { return threshold_; }

  // The deleter is called with arg, not with data, so both have to be kept until the sink is
  // destroyed.
  struct Owned {
    const char* data;
    size_t size;
    void* arg;
    void (*deleter)(void*);
  };
  std::string bytes_;
  std::vector<size_t> copied_;
  std::vector<Owned> owned_;

 private:
  size_t threshold_;
};

TEST(CordReader, CopyToOtherSinksHandsOverChunksFromTheirThresholdOn) {
  const std::string text = Counting(2000);
  std::vector<const char*> piece_starts;
  // Declared outside the block so that it outlives the Cord and the reader; the addresses in
  // piece_starts are saved for the same reason.
  RecordingSink sink(600);
  {
    const absl::Cord cord = Chunked({text.substr(0, 1000), text.substr(1000, 500), text.substr(1500)});
    for (absl::string_view c : cord.Chunks()) piece_starts.push_back(c.data());
    CordReader reader(cord);
    reader.Skip(200);
    // From offset 200 the range splits into pieces of 800, 500 and 300 bytes. The sink's threshold
    // of 600 lets just the first come by reference; the other two go through Append.
    reader.CopyTo(&sink, 1600);
    EXPECT_EQ(reader.Available(), 200u);
    // The source Cord dies here; the handed-over pieces stay valid.
  }
  EXPECT_EQ(sink.bytes_, text.substr(200, 1600));
  ASSERT_EQ(sink.owned_.size(), 1u);  // the 800 bytes left of the first chunk
  EXPECT_EQ(sink.owned_[0].size, 800u);
  EXPECT_EQ(sink.owned_[0].data, piece_starts[0] + 200);
  EXPECT_EQ(std::string(sink.owned_[0].data, 800), text.substr(200, 800));
  EXPECT_EQ(sink.copied_, (std::vector<size_t>{500, 300}));
}

TEST(CordReader, CopyToPastTheEndLogsTheOverrun) {
  const std::string text = Counting(700);
  const absl::Cord cord = Chunked({text.substr(0, 350), text.substr(350)});
  CordReader reader(cord);
  std::string out;
  strings::StringByteSink sink(&out);
  ::testing::internal::CaptureStderr();
  // The request is 100 bytes more than the Cord holds. The 700 that exist must still reach the
  // sink, along with the log line.
  reader.CopyTo(&sink, 800);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, text);
  EXPECT_THAT(log, HasSubstr("CordReader::CopyTo() overran input."));
}

TEST(CordReader, TheSharingThresholdIsAProcessFlag) {
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag("copy_sharing_threshold");
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->IsOfType<int32_t>());
  // The flag interface gives the default as text, hence "512" here and the number from the
  // accessor below.
  EXPECT_EQ(flag->DefaultValue(), "512");
  EXPECT_EQ(flag->Filename(), "strings/cord_bytestream");
  EXPECT_EQ(flag->Help(),
            "DEPRECATED flag for diagnosing memory problems. When copying from a databuffer/cord "
            "to another databuffer/cord blindly copy if the size is less than this flag. "
            "Otherwise, try to share blocks between the source and destination.");
  EXPECT_EQ(CordCopySharingThreshold(), 512);

  const std::string text = Counting(1000);
  const absl::Cord cord(text);
  const auto handed_over = [&cord](size_t n) {
    // The sink's threshold of 100 is lower than each n used below, so the flag alone decides the
    // outcome: 300 is copied while the flag is 512 and handed over once it is 200, and 150 stays
    // below both settings.
    RecordingSink sink(100);
    CordReader reader(cord);
    reader.CopyTo(&sink, n);
    return sink.owned_.size();
  };
  EXPECT_EQ(handed_over(300), 0u);  // below 512: plain copies
  EXPECT_EQ(handed_over(600), 1u);
  absl::SetFlag(&FLAGS_copy_sharing_threshold, 200);
  EXPECT_EQ(CordCopySharingThreshold(), 200);
  EXPECT_EQ(handed_over(300), 1u);
  EXPECT_EQ(handed_over(150), 0u);
  // Flags belong to the whole process, so the default must come back for the other tests. The
  // EXPECTs above don't return on failure, which means this line is still reached.
  absl::SetFlag(&FLAGS_copy_sharing_threshold, 512);
}

using CordReaderDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so the alias name has a
// purpose although it adds no fixture. Each statement runs in a child process, and the message is
// a regular expression, hence the escaped parentheses.
TEST_F(CordReaderDeathTest, SkipOrReadBeyondAvailableStopsTheProcess) {
  const absl::Cord cord = Chunked({"0123456789", "abcdefghij"});
  EXPECT_DEATH(
      {
        CordReader reader(cord);
        reader.Skip(21);
      },
      "Check n <= Available\\(\\) failed: Requested skip \\(21\\) is larger than available "
      "\\(20\\)");
  // The limit is what remains, not the size of the Cord: after skipping 5 of 20 bytes, 16 is one
  // too many. The buffer has room for 32, so the destination isn't what sets the limit.
  EXPECT_DEATH(
      {
        CordReader reader(cord);
        reader.Skip(5);
        char buf[32];
        reader.ReadBytes(16, buf);
      },
      "Check n <= Available\\(\\) failed: Requested read \\(16\\) is larger than available "
      "\\(15\\)");
}

// Serves as the deleter's argument. The deleter frees nothing, since the storage belongs to the
// test, so a second call would show as a count of 2.
struct ReleaseCount {
  int calls = 0;
};
void CountRelease(void* arg) { ++static_cast<ReleaseCount*>(arg)->calls; }

TEST(CordByteSink, AppendsCopiesAndIdentifiesItsClass) {
  absl::Cord dest;
  CordByteSink sink(&dest);
  sink.Append("abc", 3);
  EXPECT_EQ(std::string(dest), "abc");
  EXPECT_EQ(sink.OwnershipThreshold(), 512u);
  EXPECT_NE(sink.SinkTypeId(), nullptr);
  EXPECT_EQ(sink.SinkTypeId(), CordByteSink::TypeToken());
  // A second sink class shows that the token tells classes apart and isn't one value shared by
  // them.
  strings::NullByteSink other;
  EXPECT_NE(other.SinkTypeId(), sink.SinkTypeId());
}

TEST(CordByteSink, TakeOwnershipRunsTheDeleterOnceWhenTheCordLetsGo) {
  {
    ReleaseCount count;
    absl::Cord dest;
    CordByteSink sink(&dest);
    char byte = 'x';
    // With no bytes there is no chunk for the Cord to hold, so the deleter is due at once, while
    // dest is still alive.
    sink.AppendAndTakeOwnership(&byte, 0, &count, &CountRelease);
    EXPECT_EQ(count.calls, 1);
    EXPECT_TRUE(dest.empty());
  }
  {
    ReleaseCount count;
    // The storage and the counter are declared ahead of the Cord's block because the Cord refers
    // to them until it is destroyed. 4096 bytes is well above the 512 below which pieces are
    // copied.
    std::string storage = Counting(4096);
    {
      absl::Cord dest("head");
      {
        CordByteSink sink(&dest);
        sink.AppendAndTakeOwnership(storage.data(), storage.size(), &count, &CountRelease);
      }
      // The sink is gone by now, yet nothing was released: the chunk belongs to the Cord, not to
      // the sink.
      EXPECT_EQ(count.calls, 0);
      EXPECT_EQ(std::string(dest), "head" + storage);
      EXPECT_TRUE(PointsIntoChunks(dest, storage.data()));  // not copied
      absl::Cord copy = dest;
      dest.Clear();
      EXPECT_EQ(count.calls, 0);  // the copy still holds the chunk
    }
    EXPECT_EQ(count.calls, 1);
  }
  {
    // A short piece may be copied by the Cord; the deleter still runs once.
    ReleaseCount count;
    std::string storage = "short";
    {
      absl::Cord dest("x");
      CordByteSink sink(&dest);
      sink.AppendAndTakeOwnership(storage.data(), storage.size(), &count, &CountRelease);
      EXPECT_EQ(std::string(dest), "xshort");
    }
    // Checked after dest is destroyed, so a count of 1 is right whether the piece was copied or
    // referred to.
    EXPECT_EQ(count.calls, 1);
  }
}

TEST(CordFlatView, ViewsFlatCordsInPlaceAndCopiesOthersIntoAReusedBuffer) {
  CordFlatView view;
  const absl::Cord flat(Counting(100));
  view.Set(flat);
  // Equal addresses prove that the flat Cord is viewed in place.
  EXPECT_EQ(view.data(), flat.TryFlat()->data());
  EXPECT_EQ(view.view(), Counting(100));

  const absl::Cord small("tiny");  // inline
  view.Set(small);
  EXPECT_EQ(view.view(), "tiny");

  const absl::Cord pieces = Chunked({Counting(40), Counting(60)});
  view.Set(pieces);
  EXPECT_EQ(view.view(), std::string(pieces));
  EXPECT_FALSE(PointsIntoChunks(pieces, view.data()));
  // This buffer already holds 100 bytes, so the 8 bytes set next fit without a new allocation and
  // the address must stay the same.
  const char* buffer = view.data();

  const absl::Cord fewer = Chunked({"abc", "defgh"});
  view.Set(fewer);  // smaller: the buffer is reused, not shrunk
  EXPECT_EQ(view.data(), buffer);
  EXPECT_EQ(view.view(), "abcdefgh");

  // The temporary Cord is gone after this statement, so just the size is looked at.
  view.Set(absl::Cord());
  EXPECT_EQ(view.size(), 0u);
}

}  // namespace
