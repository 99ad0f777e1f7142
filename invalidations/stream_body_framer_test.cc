/*
 * Feeds hand-built and random protobuf byte streams to StreamBodyFramer and checks which envelopes
 * come out, in which call, and how many bytes stay pending. Varint, Tag and LengthDelimited encode
 * the input, FeedAll drives a framer chunk by chunk and keeps one FeedRecord per call, and the
 * tests compare those records. The earlier tests spell out what they expect; the last two run
 * ReferenceStreamBodyFramer on the same chunks and take its records as the expected ones.
 * StreamGenerator draws its streams and chunkings from one seeded generator, so they depend on the
 * order of the draws.
 */
#include "invalidations/stream_body_framer.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/stubs/logging.h"
#include "gtest/gtest.h"
#include "invalidations/testing/reference_stream_body_framer.h"
#include "zentor/rpc/status.pb.h"
#include "zentor/rpc/stream_body.pb.h"

namespace corva {
namespace invalidations {
namespace internal {
namespace {

using FeedResult = StreamBodyFramer::FeedResult;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zentor::rpc::StreamBody;

// The largest pending size at which a call can still report kConsumedAll. The limit tests size
// their payloads from it to land exactly on either side.
constexpr size_t kLimit = StreamBodyFramer::kMaxPendingBytes;

// Emits seven bits per byte, lowest group first, with the high bit set on each byte but the last.
// 300 gives AC 02: 300 & 0x7F is 0x2C, plus the high bit, then 300 >> 7 is 2.
std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  // Outside the loop, so that zero still yields one byte, 00.
  out.push_back(static_cast<char>(value));
  return out;
}

// Tag(1, 2) is the single byte 0A; Tag(20, 3) is 163 and takes two bytes, A3 01. Numbers above
// 2^29 - 1 would lose their top bits in the shift.
std::string Tag(uint32_t number, uint32_t wire_type) { return Varint(number << 3 | wire_type); }

// The length counts the payload only: field 1 with "one" becomes 0A 03 followed by the three
// letters.
std::string LengthDelimited(uint32_t number, const std::string& payload) {
  return Tag(number, 2) + Varint(payload.size()) + payload;
}

// One `messages` element, encoded as a field.
std::string MessagesField(const std::string& payload) { return LengthDelimited(1, payload); }

// What a framer delivered in one Feed call.
struct FeedRecord {
  std::vector<std::string> envelopes;  // serialized
  FeedResult result;
  // Read after the call returns, so it shows what the framer carries over to the next chunk.
  size_t pending_size;

  // Compares the pending size too, so two framers that deliver the same envelopes but hold
  // different leftovers count as different.
  bool operator==(const FeedRecord& other) const {
    return envelopes == other.envelopes && result == other.result &&
           pending_size == other.pending_size;
  }
};

// Feeds `chunks` in order; like the stream's delegate, drops the rest of a
// chunk after kLimitExceeded and goes on with the next one.
template <typename Framer>
std::vector<FeedRecord> FeedAll(Framer& framer, const std::vector<std::string>& chunks) {
  // Only Feed and pending_size are used, which lets the framer and the reference reader share this
  // driver. The framer is the caller's, so its state carries over from one FeedAll call to the
  // next.
  std::vector<FeedRecord> records;
  for (const std::string& chunk : chunks) {
    FeedRecord record;
    // The envelope is turned into a string inside the handler, so the record does not depend on
    // the envelope object after the call.
    record.result = framer.Feed(chunk.data(), chunk.size(), [&](const StreamBody& envelope) {
      record.envelopes.push_back(envelope.SerializeAsString());
    });
    record.pending_size = framer.pending_size();
    records.push_back(std::move(record));
  }
  return records;
}

// Joins the envelopes in order of delivery and drops the chunk boundaries, for tests where only
// the sequence matters.
std::vector<std::string> Envelopes(const std::vector<FeedRecord>& records) {
  std::vector<std::string> all;
  for (const FeedRecord& record : records) {
    all.insert(all.end(), record.envelopes.begin(), record.envelopes.end());
  }
  return all;
}

// The last chunk may be shorter: 7 bytes split by 3 give 3, 3 and 1. `size` must not be zero, or
// the loop would not advance; empty input gives no chunks.
std::vector<std::string> SplitEvery(const std::string& bytes, size_t size) {
  std::vector<std::string> chunks;
  for (size_t i = 0; i < bytes.size(); i += size) chunks.push_back(bytes.substr(i, size));
  return chunks;
}

// Built with the generated message class and not with the encoders above, so an error in those
// would show up as a mismatch.
std::string SerializedEnvelopeWithMessage(const std::string& payload) {
  StreamBody body;
  body.add_messages(payload);
  return body.SerializeAsString();
}

TEST(StreamBodyFramerTest, AnEnvelopeIsTakenAtItsLastByteHoweverItIsSplit) {
  const std::string stream = MessagesField("first push message");
  const std::string expected = SerializedEnvelopeWithMessage("first push message");

  // The stream is 20 bytes: tag, length and 18 bytes of text. The cut at 7 leaves 5 text bytes in
  // the first chunk.
  const std::vector<std::vector<std::string>> chunkings = {
      {stream},
      {stream.substr(0, 7), stream.substr(7)},
      SplitEvery(stream, 1),
  };
  for (const std::vector<std::string>& chunks : chunkings) {
    StreamBodyFramer framer;
    const std::vector<FeedRecord> records = FeedAll(framer, chunks);
    EXPECT_THAT(Envelopes(records), ElementsAre(expected)) << chunks.size() << " chunks";
    // Nothing before the chunk that holds the last byte.
    for (size_t i = 0; i + 1 < records.size(); ++i) EXPECT_THAT(records[i].envelopes, IsEmpty());
    // Nothing may be left over once the field is complete, whatever the chunking.
    EXPECT_EQ(framer.pending_size(), 0u);
  }
}

TEST(StreamBodyFramerTest, EveryFieldIsAnEnvelopeOfItsOwn) {
  // Two envelopes in one chunk, then one envelope carrying three elements:
  // each element completes a valid message on its own and is taken alone.
  StreamBody three;
  three.add_messages("a");
  three.add_messages("b");
  three.add_messages("c");
  // A repeated string is encoded as one tagged field per element, so `three` contributes three
  // fields to the stream, not one.
  const std::string stream =
      MessagesField("one") + MessagesField("two") + three.SerializeAsString();

  StreamBodyFramer framer;
  const std::vector<FeedRecord> records = FeedAll(framer, {stream});
  EXPECT_THAT(records[0].envelopes,
              ElementsAre(SerializedEnvelopeWithMessage("one"), SerializedEnvelopeWithMessage("two"),
                          SerializedEnvelopeWithMessage("a"), SerializedEnvelopeWithMessage("b"),
                          SerializedEnvelopeWithMessage("c")));
  EXPECT_EQ(records[0].result, FeedResult::kConsumedAll);
}

TEST(StreamBodyFramerTest, StatusNoopUnknownAndGroupFieldsAreEnvelopesToo) {
  zentor::rpc::Status status;
  status.set_code(7);
  status.set_message("draining");
  // Group 20 holds a varint field and an empty group 21. The inner end tag must not complete the
  // envelope; only the end tag of group 20 does.
  const std::string group = Tag(20, 3) + Tag(1, 0) + Varint(5) + Tag(21, 3) + Tag(21, 4) + Tag(20, 4);
  const std::string stream = LengthDelimited(2, status.SerializeAsString()) +
                             LengthDelimited(15, "") + Tag(9, 5) + "abcd" + group +
                             MessagesField("after");

  StreamBodyFramer framer;
  const std::vector<std::string> envelopes = Envelopes(FeedAll(framer, SplitEvery(stream, 1)));
  // An ASSERT, because the lines below index into the vector. The five are the status, field 15,
  // the fixed 4-byte field 9, the group and the final message.
  ASSERT_EQ(envelopes.size(), 5u);
  StreamBody first;
  ASSERT_TRUE(first.ParseFromString(envelopes[0]));
  EXPECT_EQ(first.status().message(), "draining");
  EXPECT_EQ(envelopes[4], SerializedEnvelopeWithMessage("after"));
}

TEST(StreamBodyFramerTest, TheLimitStopsAtTheByteAfterTenThousand) {
  // A field announcing 20000 bytes: 10000 bytes are held, the 10001st
  // ends the call and the bytes after it in that call are not looked at.
  const std::string header = MessagesField(std::string(20000, 'x')).substr(0, 4);
  // One tag byte and three length bytes, since 20000 does not fit in the 14 bits that two varint
  // bytes carry.
  ASSERT_EQ(header.size(), 4u);
  // Brings the held bytes to exactly kLimit, the last size that does not end the call early.
  std::string first_part = header + std::string(kLimit - header.size(), 'x');

  StreamBodyFramer framer;
  std::vector<FeedRecord> records = FeedAll(framer, {first_part});
  EXPECT_EQ(records[0].result, FeedResult::kConsumedAll);
  EXPECT_EQ(framer.pending_size(), kLimit);

  // The first of the 50 bytes is held as byte kLimit + 1; the other 49 are dropped by FeedAll.
  records = FeedAll(framer, {std::string(50, 'x')});
  EXPECT_EQ(records[0].result, FeedResult::kLimitExceeded);
  EXPECT_EQ(framer.pending_size(), kLimit + 1);

  // Past the limit, each call takes one byte and stops again.
  records = FeedAll(framer, {std::string(50, 'x'), std::string(3, 'x')});
  EXPECT_EQ(records[0].result, FeedResult::kLimitExceeded);
  EXPECT_EQ(records[1].result, FeedResult::kLimitExceeded);
  // One byte from each of the two calls on top of kLimit + 1.
  EXPECT_EQ(framer.pending_size(), kLimit + 3);
}

TEST(StreamBodyFramerTest, AFieldEndingAtTheLimitByteIsStillTaken) {
  // 1 tag byte + 2 length bytes + payload; total kLimit + 1 is still taken,
  // kLimit + 2 never is.
  const std::string taken = MessagesField(std::string(kLimit + 1 - 3, 'y'));
  // Guards the arithmetic above: a payload of 9998 bytes needs two length bytes, so the total is 1
  // + 2 + 9998.
  ASSERT_EQ(taken.size(), kLimit + 1);
  StreamBodyFramer framer;
  // The second field in the same chunk shows that the framer starts afresh after a field that
  // reached the limit byte.
  std::vector<FeedRecord> records = FeedAll(framer, {taken + MessagesField("next")});
  EXPECT_EQ(records[0].envelopes.size(), 2u);
  EXPECT_EQ(records[0].result, FeedResult::kConsumedAll);

  const std::string too_long = MessagesField(std::string(kLimit + 2 - 3, 'y'));
  // One byte longer than `taken`, so the limit byte is no longer the last byte of the field.
  ASSERT_EQ(too_long.size(), kLimit + 2);
  StreamBodyFramer other;
  records = FeedAll(other, {too_long});
  EXPECT_THAT(records[0].envelopes, IsEmpty());
  EXPECT_EQ(records[0].result, FeedResult::kLimitExceeded);
  // The field's last byte arrives in the next call and completes it there.
  records = FeedAll(other, {too_long.substr(kLimit + 1) + MessagesField("z")});
  // substr(kLimit + 1) is the single missing byte. It completes the long field, and "z" follows as
  // the second envelope.
  EXPECT_EQ(records[0].envelopes.size(), 2u);
  EXPECT_EQ(records[0].result, FeedResult::kConsumedAll);
}

TEST(StreamBodyFramerTest, BytesThatCanNeverParseStayPendingUntilTheLimit) {
  // Parsing a string field that is not valid UTF-8 makes protobuf log an error; this keeps the log
  // quiet while the object lives.
  google::protobuf::LogSilencer silence_utf8_complaints;
  const std::vector<std::string> poisons = {
      std::string(1, '\0'),                                   // tag 0
      Tag(3, 4),                                              // end of a group never opened
      Tag(3, 6),                                              // no such wire type
      Tag(3, 3) + Tag(4, 4),                                  // group closed with another number
      Tag(4, 0) + std::string(9, '\x80') + "\x80",            // varint of more than 10 bytes
      LengthDelimited(2, std::string(1, '\x12') + "\x01\xFF"),  // status text not UTF-8
  };
  for (const std::string& poison : poisons) {
    // A new framer for each case, as a stream that went bad leaves its bytes pending.
    StreamBodyFramer framer;
    std::string stream = poison + MessagesField("never seen");
    // Pads to kLimit + 5 bytes, so that the limit is hit with a few bytes left over. The stream
    // must be shorter than that before padding, or the unsigned subtraction would wrap.
    stream += std::string(kLimit + 5 - stream.size(), 'q');
    const std::vector<FeedRecord> records = FeedAll(framer, {stream});
    EXPECT_THAT(records[0].envelopes, IsEmpty());
    EXPECT_EQ(records[0].result, FeedResult::kLimitExceeded);
    EXPECT_EQ(framer.pending_size(), kLimit + 1);
    // The valid field behind the poison did not bring the framer back into step.
    EXPECT_TRUE(framer.poisoned());
  }
}

TEST(StreamBodyFramerTest, TheFramerIsReadyBeforeItsHandlerRuns) {
  StreamBodyFramer framer;
  const std::string stream = MessagesField("one") + MessagesField("two");
  // The exception passes through Feed to the caller. If the framer still held "one" while its
  // handler ran, the next field would be appended to stale bytes.
  EXPECT_THROW(framer.Feed(stream.data(), stream.size(),
                           [](const StreamBody&) { throw std::runtime_error("host failed"); }),
               std::runtime_error);
  // The bytes after the first envelope were not taken; feeding them again
  // frames them normally.
  const std::vector<FeedRecord> records = FeedAll(framer, {MessagesField("two")});
  EXPECT_THAT(records[0].envelopes, ElementsAre(SerializedEnvelopeWithMessage("two")));
}

// Random streams built from the pieces that matter to framing: valid
// fields of every wire type, groups, non-minimal and overlong varints,
// malformed sub-messages and plain noise.
class StreamGenerator {
 public:
  // A seed repeats its streams only with the same standard library, because the algorithm of
  // uniform_int_distribution is left to the implementation.
  explicit StreamGenerator(uint32_t seed) : rng_(seed) {}

  // Each piece has at least one byte, so the stream is not empty.
  std::string Stream() {
    std::string stream;
    const int pieces = Uniform(1, 40);
    for (int i = 0; i < pieces; ++i) stream += Piece();
    return stream;
  }

  std::vector<std::string> Chunking(const std::string& stream) {
    switch (Uniform(0, 3)) {
      case 0:
        return {stream};
      case 1:
        return SplitEvery(stream, 1);
      default: {
        std::vector<std::string> chunks;
        const int max_chunk = Uniform(0, 1) == 0 ? 16 : 4096;
        // A draw of 0 adds an empty chunk and leaves `i` in place. The last draw may run past the
        // end, where substr cuts it short, so the chunks still join up to the stream.
        for (size_t i = 0; i < stream.size();) {
          const size_t n = static_cast<size_t>(Uniform(0, max_chunk));  // empty chunks too
          chunks.push_back(stream.substr(i, n));
          i += n;
        }
        return chunks;
      }
    }
  }

 private:
  // Both ends are included: Uniform(0, 3) == 0 holds for one draw in four.
  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  std::string Bytes(int size) {
    std::string bytes;
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(Uniform(0, 255)));
    return bytes;
  }

  // A varint of `value`, sometimes padded with continuation bytes.
  std::string LooseVarint(uint64_t value) {
    std::string v = Varint(value);
    if (Uniform(0, 5) == 0) {
      const int padding = Uniform(1, 6);
      // Adds `padding` bytes without changing the value, as the added groups are zero. 5 with a
      // padding of 2 becomes 85 80 00.
      v.back() = static_cast<char>(v.back() | 0x80);
      for (int i = 1; i < padding; ++i) v.push_back('\x80');
      v.push_back('\0');
    }
    return v;
  }

  // Favours the numbers 1, 2 and 15, which the tests above also use. The range from 0 brings in
  // the invalid number 0, and the last one reaches 2^29 - 1, the highest that protobuf allows.
  uint32_t FieldNumber() {
    switch (Uniform(0, 5)) {
      case 0:
        return 1;
      case 1:
        return 2;
      case 2:
        return 15;
      case 3:
        return static_cast<uint32_t>(Uniform(0, 40));
      default:
        return static_cast<uint32_t>(Uniform(1, (1 << 29) - 1));
    }
  }

  std::string Field(int depth) {
    const uint32_t number = FieldNumber();
    switch (Uniform(0, 9)) {
      case 0:
        return LooseVarint(number << 3 | 0) + LooseVarint(static_cast<uint64_t>(Uniform(0, 1 << 30)));
      case 1:
        return LooseVarint(number << 3 | 1) + Bytes(8);
      case 2:
        return LooseVarint(number << 3 | 5) + Bytes(4);
      case 3: {
        // Ends the recursion: groups open at depths 0 to 3, and deeper down a random byte takes
        // their place.
        if (depth > 3) return Bytes(1);
        std::string group = LooseVarint(number << 3 | 3);
        const int fields = Uniform(0, 3);
        for (int i = 0; i < fields; ++i) group += Field(depth + 1);
        // Closes with the number it opened with, but start and end tag are padded independently,
        // so their bytes may differ.
        return group + LooseVarint(number << 3 | 4);
      }
      case 4: {
        // A status, valid or with text that is not UTF-8.
        zentor::rpc::Status status;
        status.set_code(Uniform(-5, 5));
        status.set_message(Uniform(0, 3) == 0 ? "\xC3\x28" : "ok");
        return LooseVarint(2 << 3 | 2) + LooseVarint(status.ByteSizeLong()) +
               status.SerializeAsString();
      }
      default: {
        int size = Uniform(0, 64);
        // Sizes around the limit, so that some fields just fit and others just do not.
        if (Uniform(0, 40) == 0) size = Uniform(9900, 10100);
        return LooseVarint(number << 3 | 2) + LooseVarint(static_cast<uint64_t>(size)) + Bytes(size);
      }
    }
  }

  // 17 draws in 20 give a field; the rest give bytes that can throw the framing off.
  std::string Piece() {
    switch (Uniform(0, 19)) {
      case 0:
        return Bytes(Uniform(1, 4));  // noise
      case 1:
        // Up to 12 bytes, to fall on both sides of the 10 bytes a varint may have.
        return std::string(Uniform(1, 12), '\x80');  // endless varint
      case 2:
        // 'n' is 0x6E; read as a tag it means field 13 with wire type 6, which does not exist.
        return Bytes(Uniform(1, 3)) + std::string(Uniform(0, 300), 'n');
      default:
        return Field(0);
    }
  }

  std::mt19937 rng_;
};

// Compares the framer with the byte-by-byte reader on `stream` fed in
// 1-byte chunks, which pins down the byte at which each envelope is taken.
void ExpectSameAsReference(const std::string& stream, const std::string& name) {
  const std::vector<std::string> chunks = SplitEvery(stream, 1);
  StreamBodyFramer framer;
  testing::ReferenceStreamBodyFramer reference;
  const std::vector<FeedRecord> got = FeedAll(framer, chunks);
  const std::vector<FeedRecord> want = FeedAll(reference, chunks);
  // Both lists have one record per chunk, so one index serves both.
  for (size_t i = 0; i < got.size(); ++i) {
    // A failed ASSERT leaves this function only; the caller goes on with its next case.
    ASSERT_TRUE(got[i] == want[i]) << name << ": differs at byte " << i << ": got "
                                   << got[i].envelopes.size() << " envelopes, pending "
                                   << got[i].pending_size << "; want " << want[i].envelopes.size()
                                   << ", pending " << want[i].pending_size;
  }
}

// Numbers start at 17, clear of fields 1, 2 and 15. Each end tag is put in front of the earlier
// ones, so depth 2 reads open 17, open 18, a varint, close 18, close 17.
std::string NestedGroups(int depth) {
  std::string open;
  std::string close;
  for (int i = 1; i <= depth; ++i) {
    open += Tag(static_cast<uint32_t>(i + 16), 3);
    close = Tag(static_cast<uint32_t>(i + 16), 4) + close;
  }
  return open + Tag(1, 0) + Varint(1) + close;
}

TEST(StreamBodyFramerTest, BehavesLikeTheByteByByteReaderAtTheParserLimits) {
  google::protobuf::LogSilencer silence_utf8_complaints;
  const std::string next = MessagesField("next");
  // Names no expected outcome; the reference reader decides it. Explicit lengths keep the NUL
  // bytes inside the strings, and `next` shows whether framing goes on after the case. Protobuf's
  // default recursion limit is 100, hence the groups nested 99, 100 and 101 deep.
  const struct {
    std::string name;
    std::string stream;
  } cases[] = {
      {"5-byte tag", std::string("\x8A\x80\x80\x80\x00\x01x", 7) + next},
      {"6-byte tag", std::string("\x8A\x80\x80\x80\x80\x00\x01x", 8) + next},
      {"5-byte tag beyond 32 bits", std::string("\x8A\x80\x80\x80\x70\x01x", 7) + next},
      {"10-byte varint", Tag(3, 0) + std::string(9, '\x81') + std::string(1, '\x01') + next},
      {"11-byte varint", Tag(3, 0) + std::string(10, '\x81') + std::string(1, '\x01') + next},
      {"5-byte length", Tag(1, 2) + std::string("\x82\x80\x80\x80\x00xy", 7) + next},
      {"6-byte length", Tag(1, 2) + std::string("\x82\x80\x80\x80\x80\x00xy", 8) + next},
      {"empty fields", LengthDelimited(1, "") + LengthDelimited(2, "") + LengthDelimited(99, "") + next},
      {"fixed sizes", Tag(5, 1) + std::string(8, 'f') + Tag(6, 5) + std::string(4, 'f') + next},
      {"known fields with other wire types", Tag(1, 0) + Varint(3) + Tag(15, 5) + "abcd" + next},
      {"3 nested groups", NestedGroups(3) + next},
      {"99 nested groups", NestedGroups(99) + next},
      {"100 nested groups", NestedGroups(100) + next},
      {"101 nested groups", NestedGroups(101) + next},
      {"field number 0", Tag(0, 2) + Varint(1) + "x" + next},
      {"status holding a group", LengthDelimited(2, Tag(7, 3) + Tag(7, 4)) + next},
      {"status cut short inside", LengthDelimited(2, Tag(2, 2) + Varint(5) + "ab") + next},
  };
  for (const auto& c : cases) ExpectSameAsReference(c.stream, c.name);
}

TEST(StreamBodyFramerTest, BehavesLikeTheByteByByteReaderOnRandomStreams) {
  google::protobuf::LogSilencer silence_utf8_complaints;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    StreamGenerator generator(seed);
    const std::string stream = generator.Stream();
    // The generator is not reseeded, so each round cuts the same stream in a newly drawn way.
    for (int round = 0; round < 3; ++round) {
      const std::vector<std::string> chunks = generator.Chunking(stream);
      StreamBodyFramer framer;
      testing::ReferenceStreamBodyFramer reference;
      const std::vector<FeedRecord> got = FeedAll(framer, chunks);
      const std::vector<FeedRecord> want = FeedAll(reference, chunks);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        // Stops the whole test at the first difference; seed, round and chunk index tell how to
        // reach it again.
        ASSERT_TRUE(got[i] == want[i])
            << "seed " << seed << " round " << round << " chunk " << i << " of " << chunks.size()
            << ": got " << got[i].envelopes.size() << " envelopes, result "
            << static_cast<int>(got[i].result) << ", pending " << got[i].pending_size
            << "; want " << want[i].envelopes.size() << ", " << static_cast<int>(want[i].result)
            << ", " << want[i].pending_size;
      }
    }
  }
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace corva
