/*
 * Checks the log's rate limiters, error texts and directory search, then the encoders and the
 * decoder of binary log records. The limiter tests drive one state object through a run of calls,
 * since the answers depend on the calls before. The record tests encode into a small stack or
 * vector buffer through a span that shrinks from the front, compare the bytes as hex, and read
 * them back with ProtoField or protobuf's own parser. Several tests depend on real time, on the
 * environment or on /tmp, so they need a working clock and a writable /tmp.
 */
#include "base/log_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log_record_encoding.h"
#include "google/protobuf/unknown_field_set.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "port/port.h"

namespace {

using ::testing::ElementsAre;

// Collects the answers of `calls` calls in order. The lambdas passed in capture their limiter by
// reference, so its count carries on from one call to the next.
template <typename Ask>
std::vector<bool> Answers(int calls, Ask ask) {
  std::vector<bool> answers;
  for (int i = 0; i < calls; ++i) answers.push_back(ask());
  return answers;
}

TEST(RateLimiterTest, Sequences) {
  base_logging::LogEveryNState every3;
  // The calls see the counts 0 to 6, and those divisible by 3 (0, 3 and 6) answer true.
  EXPECT_THAT(Answers(7, [&] { return every3.ShouldLog(3); }),
              ElementsAre(true, false, false, true, false, false, true));
  base_logging::LogEveryNState every0;
  EXPECT_THAT(Answers(3, [&] { return every0.ShouldLog(0); }), ElementsAre(false, false, false));
  // n 0 does not count: a later n starts from the first call.
  EXPECT_TRUE(every0.ShouldLog(2));
  base_logging::LogEveryNState every1;
  EXPECT_THAT(Answers(3, [&] { return every1.ShouldLog(1); }), ElementsAre(true, true, true));

  base_logging::LogFirstNState first2;
  EXPECT_THAT(Answers(5, [&] { return first2.ShouldLog(2); }),
              ElementsAre(true, true, false, false, false));
  // The count starts at 0, which is not below -1, so the loop in ShouldLog is not entered and the
  // counter stays untouched.
  base_logging::LogFirstNState negative;
  EXPECT_FALSE(negative.ShouldLog(-1));

  base_logging::LogEveryPow2State pow2;
  const std::vector<bool> answers = Answers(17, [&] { return pow2.ShouldLog(); });
  for (int call = 1; call <= 17; ++call) {
    // Call number `call` sees the old count call - 1, so this is the limiter's own test, old &
    // (old + 1), written for numbers from 1: call 4 gives 4 & 3 = 0 (true), call 6 gives 6 & 5 = 4
    // (false).
    EXPECT_EQ(answers[call - 1], (call & (call - 1)) == 0) << call;
  }
}

TEST(RateLimiterTest, EveryNSeconds) {
  base_logging::LogEveryNSecState state;
  // The next permitted time starts at 0, which the monotonic clock has passed, so the first call
  // needs no setup to win.
  EXPECT_TRUE(state.ShouldLog(1.0));
  EXPECT_FALSE(state.ShouldLog(1.0));
  EXPECT_FALSE(state.ShouldLog(1.0));
  base_logging::LogEveryNSecState short_period;
  EXPECT_TRUE(short_period.ShouldLog(0.02));
  EXPECT_FALSE(short_period.ShouldLog(0.02));
  // Three times the period: the precise clock is then well past the permitted time, and the coarse
  // clock may lag by tens of milliseconds without holding the call back.
  usleep(60 * 1000);
  EXPECT_TRUE(short_period.ShouldLog(0.02));
  // A period past the clock's range never comes round again; one that is
  // not positive lets a call through whenever the clock has moved on.
  for (const double forever : {1e300, std::numeric_limits<double>::infinity()}) {
    // Both periods exceed what is left of the int64 range, so the next permitted time becomes
    // INT64_MAX instead of an overflowing sum.
    base_logging::LogEveryNSecState state_forever;
    EXPECT_TRUE(state_forever.ShouldLog(forever)) << forever;
    EXPECT_FALSE(state_forever.ShouldLog(forever)) << forever;
  }
  for (const double none : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    base_logging::LogEveryNSecState state_none;
    EXPECT_TRUE(state_none.ShouldLog(none)) << none;
    // With no period the next permitted time is the moment of the last line, and a call needs a
    // clock strictly later than that. The pause makes sure of it.
    usleep(1000);
    EXPECT_TRUE(state_none.ShouldLog(none)) << none;
  }
}

// Calls in a loop for 0.3 s, with a period of 30 ms: each line comes a
// whole period after the one before (never early, also where only the
// coarse clock is read), and no period is much overrun.
TEST(RateLimiterTest, EveryNSecondsLinesAreAPeriodApart) {
  const auto now = &corva::port::MonotonicNowNanos;
  constexpr int64_t kPeriod = 30 * 1000 * 1000;
  base_logging::LogEveryNSecState state;
  // The limiter reads its clock somewhere between these two times; the test can't see the exact
  // value.
  std::vector<std::pair<int64_t, int64_t>> lines;  // clock before and after the call
  const int64_t end = now() + 10 * kPeriod;
  for (int64_t before = now(); before < end; before = now()) {
    if (state.ShouldLog(kPeriod * 1e-9)) lines.emplace_back(before, now());
  }
  ASSERT_GE(lines.size(), 5u);
  // One line at the start and at most one for each of the 10 periods after it make 11. The lower
  // bound of 5 leaves room for lines that come late on a busy machine.
  EXPECT_LE(lines.size(), 11u);
  for (size_t i = 1; i < lines.size(); ++i) {
    // Measured from before the earlier call to after the later one, the widest gap the two pairs
    // allow. The narrower gap, from after the one to before the other, could fall short of a
    // period although the limiter kept it.
    EXPECT_GE(lines[i].second - lines[i - 1].first, kPeriod) << i;
  }
}

TEST(RateLimiterTest, ConcurrentCallsAreRaceFreeAndTheFirstNStayN) {
  base_logging::LogFirstNState first;
  base_logging::LogEveryNSecState seconds;
  base_logging::LogEveryNState every;
  // The threads share these tallies as well as the limiters, so they are atomic too.
  std::atomic<int> first_true{0}, seconds_true{0}, every_true{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (first.ShouldLog(10)) ++first_true;
        if (seconds.ShouldLog(100.0)) ++seconds_true;
        if (every.ShouldLog(100)) ++every_true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // A call returns true only when its compare-and-swap raises the count, which stops at 10, so the
  // total is exact under any interleaving.
  EXPECT_EQ(first_true.load(), 10);
  // Threads that find the first period over at once compete for one swap. The losers reload a
  // permitted time 100 s ahead, which ends their loop with false.
  EXPECT_EQ(seconds_true.load(), 1);
  // fetch_add hands the 4000 calls the distinct counts 0 to 3999, of which 40 are multiples of
  // 100, whichever thread gets them.
  EXPECT_EQ(every_true.load(), 40);
}

TEST(RateLimiterTest, LogMacrosKeepOneStatePerSite) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    LOG_EVERY_N(INFO, 2) << "every " << i;
    LOG_FIRST_N(INFO, 1) << "first " << i;
    LOG_EVERY_POW_2(INFO) << "pow " << i;
    LOG_EVERY_N_SEC(INFO, 100) << "sec " << i;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // The four sites count apart from one another: calls 1, 3 and 5 of the first log, call 1 of the
  // second, calls 1, 2 and 4 of the third and call 1 of the last. That is 3 + 1 + 3 + 1 = 8 lines,
  // the total checked below.
  for (const char* shown : {"every 0", "every 2", "every 4", "first 0", "pow 0", "pow 1", "pow 3",
                            "sec 0"}) {
    // The "] " that ends the line's prefix and the newline pin down the whole message, so a longer
    // text that merely contains it does not match.
    EXPECT_THAT(err, testing::HasSubstr(std::string("] ") + shown + "\n")) << shown;
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 8) << err;
}

TEST(StrErrorTest, Texts) {
  // A marker value, checked again after the calls, shows that neither the table path nor the
  // direct one leaves errno changed.
  errno = EXDEV;
  EXPECT_EQ(base_logging::StrError(0), "Success");
  EXPECT_EQ(base_logging::StrError(2), "No such file or directory");
  // 9999 and -3 lie outside the table of 0 to 134 and are computed on the call; 134 is the table's
  // last entry and has no text of its own.
  EXPECT_EQ(base_logging::StrError(9999), "Unknown error 9999");
  EXPECT_EQ(base_logging::StrError(-3), "Unknown error -3");
  EXPECT_EQ(base_logging::StrError(134), "Unknown error 134");
  EXPECT_EQ(errno, EXDEV);
  // The table and the direct computation agree.
  for (int e = 0; e < 135; ++e) {
    char buf[256];
    // The GNU strerror_r may return a static string and leave `buf` unwritten, so the comparison
    // uses the returned pointer.
    EXPECT_EQ(base_logging::StrError(e), strerror_r(e, buf, sizeof(buf))) << e;
  }
}

// TMPDIR, P_tmpdir and /tmp, each that exists, once.
TEST(LoggingDirectoriesTest, CandidatesThatExistInOrderOnce) {
  const char* old = std::getenv("TMPDIR");
  // Copied because the setenv calls below may invalidate the string `old` points to. Afterwards
  // `old` serves only to tell a variable that was set, even to nothing, from one that was not.
  const std::string saved = old == nullptr ? "" : old;
  // A writable array, since mkdtemp replaces the X's in place.
  char dir[] = "/tmp/base_logdirs_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/file";
  std::fclose(std::fopen(file.c_str(), "w"));
  const std::string fallback = std::string(P_tmpdir) + "/";
  ASSERT_EQ(access(fallback.c_str(), F_OK), 0) << "the test needs " << fallback;
  // What is expected when TMPDIR adds nothing. With a P_tmpdir of "/tmp" the two fallbacks are one
  // entry.
  std::vector<std::string> standard = {fallback};
  if (fallback != "/tmp/") standard.push_back("/tmp/");
  // Another spelling of /tmp, then the standard ones that are not /tmp.
  struct stat tmp;
  ASSERT_EQ(stat("/tmp", &tmp), 0);
  // The expected list when TMPDIR is another spelling of /tmp: that spelling comes first and keeps
  // "/tmp/" out, as both have the same device and inode. A P_tmpdir that is a different directory
  // still follows.
  const auto as_tmp = [&](const std::string& spelling) {
    std::vector<std::string> v = {spelling};
    for (const std::string& d : standard) {
      struct stat st;
      if (stat(d.c_str(), &st) == 0 && (st.st_dev != tmp.st_dev || st.st_ino != tmp.st_ino)) {
        v.push_back(d);
      }
    }
    return v;
  };
  // stat follows the link, so it has the identity of /tmp, while the result keeps the link's own
  // path.
  const std::string link = std::string(dir) + "/tmp_link";
  ASSERT_EQ(symlink("/tmp", link.c_str()), 0);

  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {dir, [&] {
         std::vector<std::string> v = {std::string(dir) + "/"};
         v.insert(v.end(), standard.begin(), standard.end());
         return v;
       }()},
      {"/no/such/base_logdirs", standard},  // a missing TMPDIR leaves the others
      {file.c_str(), standard},             // not a directory
      {nullptr, standard},
      {"", standard},
      {"/tmp", standard},  // no duplicates
      {"/tmp/", standard},
      // One directory, however it is spelled.
      {"/tmp//", as_tmp("/tmp//")},
      {"/tmp/.", as_tmp("/tmp/./")},
      {"/tmp/../tmp", as_tmp("/tmp/../tmp/")},
      {link.c_str(), as_tmp(link + "/")},
  };
  for (const Case& c : cases) {
    if (c.tmpdir == nullptr) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", c.tmpdir, 1);
    }
    // The old entry must be gone afterwards: the function replaces the list and does not append to
    // it.
    std::vector<std::string> dirs = {"stale"};
    base_logging::GetLoggingDirectories(&dirs);
    EXPECT_EQ(dirs, c.expected) << (c.tmpdir == nullptr ? "(unset)" : c.tmpdir);
  }
  // The file and the link go first, because rmdir removes only an empty directory.
  unlink(file.c_str());
  unlink(link.c_str());
  rmdir(dir);
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// ---- Record encoding ----

std::string Bytes(const char* begin, const char* end) { return std::string(begin, end); }

// Two lower-case digits per byte with a space between, such as "08 96 01". The cast to unsigned
// char matters where char is signed: a byte of 0x96 would otherwise be negative and b >> 4 would
// index before the table.
std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(RecordEncodingTest, FieldBytes) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    bool (*encode)(absl::Span<char>*);
    const char* hex;
  };
  // The first byte or bytes are the key, tag * 8 + wire type: field 3 as 64-bit gives 24 + 1 =
  // 0x19, and field 16 as varint gives 128, which needs two bytes, 80 01. The value 150 splits
  // into its low seven bits, 0x16 with the continuation bit (96), and then 01.
  const Case cases[] = {
      {"varint", [](absl::Span<char>* b) { return base_logging::EncodeVarint(1, 150, b); },
       "08 96 01"},
      {"varint 0", [](absl::Span<char>* b) { return base_logging::EncodeVarint(2, 0, b); }, "10 00"},
      {"varint max",
       [](absl::Span<char>* b) { return base_logging::EncodeVarint(1, ~uint64_t{0}, b); },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"64-bit",
       [](absl::Span<char>* b) { return base_logging::Encode64Bit(3, 0x0102030405060708, b); },
       "19 08 07 06 05 04 03 02 01"},
      {"32-bit", [](absl::Span<char>* b) { return base_logging::Encode32Bit(4, 0xA1B2C3D4, b); },
       "25 d4 c3 b2 a1"},
      {"bytes", [](absl::Span<char>* b) { return base_logging::EncodeBytes(5, "hi", b); },
       "2a 02 68 69"},
      {"large field", [](absl::Span<char>* b) { return base_logging::EncodeVarint(16, 1, b); },
       "80 01 01"},
  };
  for (const Case& c : cases) {
    char buf[32];
    absl::Span<char> span(buf, sizeof(buf));
    EXPECT_TRUE(c.encode(&span)) << c.what;
    // The encoder moves the start of the span past what it wrote, so the output lies between `buf`
    // and span.data().
    EXPECT_EQ(Hex(Bytes(buf, span.data())), c.hex) << c.what;
    EXPECT_EQ(span.size(), sizeof(buf) - (span.data() - buf)) << c.what;
  }
}

TEST(RecordEncodingTest, AFieldThatDoesNotFitEndsTheRecord) {
  char buf[8];
  // The field needs three bytes, one for the key and two for 150.
  absl::Span<char> span(buf, 2);
  EXPECT_FALSE(base_logging::EncodeVarint(1, 150, &span));
  EXPECT_EQ(span.size(), 0u);
  // Later fields fail too, even small ones.
  EXPECT_FALSE(base_logging::EncodeVarint(1, 1, &span));

  // "abcd" needs six bytes with its key and length: five are refused, and exactly six are filled
  // to the end.
  absl::Span<char> room(buf, 5);
  EXPECT_FALSE(base_logging::EncodeBytes(1, "abcd", &room));
  EXPECT_EQ(room.size(), 0u);
  absl::Span<char> exact(buf, 6);
  EXPECT_TRUE(base_logging::EncodeBytes(1, "abcd", &exact));
  EXPECT_EQ(exact.size(), 0u);
  absl::Span<char> fixed(buf, 4);
  EXPECT_FALSE(base_logging::Encode32Bit(1, 7, &fixed));
  EXPECT_EQ(fixed.size(), 0u);
}

TEST(RecordEncodingTest, BytesAreTruncatedToWhatFits) {
  const std::string value(200, 'x');
  std::vector<char> buf(100);
  // Of the 100 bytes the key takes one and the length two, which leaves 97 for the value.
  absl::Span<char> span(buf.data(), buf.size());
  EXPECT_TRUE(base_logging::EncodeBytesTruncate(1, value, &span));
  EXPECT_EQ(span.size(), 0u);
  // One-byte key, the length 97 stretched to the two bytes 200 needs.
  EXPECT_EQ(Hex(std::string(buf.data(), 3)), "0a e1 00");
  EXPECT_EQ(std::string(buf.data() + 3, 97), std::string(97, 'x'));

  absl::Span<char> decode(buf.data(), buf.size());
  base_logging::ProtoField field;
  absl::Span<const char> input(decode.data(), decode.size());
  // The padded length e1 00 decodes as 0x61 + 0 = 97, so a reader needs no special case for it.
  ASSERT_TRUE(field.DecodeFrom(&input));
  EXPECT_EQ(field.tag, 1u);
  EXPECT_EQ(field.type, 2);
  EXPECT_EQ(field.data, std::string(97, 'x'));
  EXPECT_TRUE(input.empty());

  // Fits whole: same as EncodeBytes.
  char small[8];
  absl::Span<char> whole(small, sizeof(small));
  EXPECT_TRUE(base_logging::EncodeBytesTruncate(1, "abc", &whole));
  EXPECT_EQ(Hex(Bytes(small, whole.data())), "0a 03 61 62 63");
  // Key and length do not fit: nothing written.
  absl::Span<char> tiny(small, 2);
  EXPECT_FALSE(base_logging::EncodeBytesTruncate(1, value, &tiny));
  EXPECT_EQ(tiny.size(), 0u);
}

TEST(RecordEncodingTest, NestedMessagesAndRoundTrip) {
  char buf[64];
  absl::Span<char> span(buf, sizeof(buf));
  ASSERT_TRUE(base_logging::EncodeVarint(1, 150, &span));
  absl::Span<char> nested = base_logging::EncodeMessageStart(2, 200, &span);
  ASSERT_EQ(nested.size(), 1u);  // min(200, 61 free) needs one byte
  ASSERT_TRUE(base_logging::EncodeBytes(1, "abc", &span));
  ASSERT_TRUE(base_logging::Encode32Bit(2, 5, &span));
  // Closes the nested message before field 3 is written. The length counts everything up to the
  // current start of the span, so a later call would take field 3 into the message.
  ASSERT_TRUE(base_logging::EncodeMessageLength(nested, &span));
  ASSERT_TRUE(base_logging::Encode64Bit(3, 9, &span));

  absl::Span<const char> input(buf, static_cast<size_t>(span.data() - buf));
  base_logging::ProtoField field;
  ASSERT_TRUE(field.DecodeFrom(&input));
  EXPECT_EQ(field.tag, 1u);
  EXPECT_EQ(field.type, 0);
  EXPECT_EQ(field.value, 150u);
  ASSERT_TRUE(field.DecodeFrom(&input));
  EXPECT_EQ(field.tag, 2u);
  EXPECT_EQ(field.type, 2);
  // Five bytes for "abc" with its key and length, and five for the 32-bit field with its key.
  EXPECT_EQ(field.data.size(), 10u);
  absl::Span<const char> inner(field.data.data(), field.data.size());
  base_logging::ProtoField f;
  ASSERT_TRUE(f.DecodeFrom(&inner));
  EXPECT_EQ(f.data, "abc");
  ASSERT_TRUE(f.DecodeFrom(&inner));
  EXPECT_EQ(f.type, 5);
  EXPECT_EQ(f.value, 5u);
  EXPECT_FALSE(f.DecodeFrom(&inner));
  ASSERT_TRUE(field.DecodeFrom(&input));
  EXPECT_EQ(field.tag, 3u);
  EXPECT_EQ(field.type, 1);
  EXPECT_EQ(field.value, 9u);
  EXPECT_FALSE(field.DecodeFrom(&input));
}

TEST(RecordEncodingTest, MessageStartThatDoesNotFit) {
  char buf[4];
  absl::Span<char> span(buf, 1);
  EXPECT_TRUE(base_logging::EncodeMessageStart(1, 10, &span).empty());
  EXPECT_EQ(span.size(), 0u);
  EXPECT_FALSE(base_logging::EncodeMessageLength(absl::Span<char>(), &span));  // nothing done
  // A length field padded to its reserved size.
  char big[300];
  absl::Span<char> room(big, sizeof(big));
  // The smaller of 1000 and the 300 bytes free sets the size of the length field: 300 needs two
  // bytes. They hold a padded zero until the body's length of 2 turns 80 00 into 82 00.
  absl::Span<char> nested = base_logging::EncodeMessageStart(1, 1000, &room);
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(Hex(std::string(big, 3)), "0a 80 00");
  ASSERT_TRUE(base_logging::EncodeVarint(1, 1, &room));
  ASSERT_TRUE(base_logging::EncodeMessageLength(nested, &room));
  EXPECT_EQ(Hex(std::string(big, 3)), "0a 82 00");
}

// A nested message longer than its reserved length field can say: no
// wrong length is written; the record ends in the bare key of the nested
// field. protobuf's parser refuses the record as cut short; ProtoField
// reads the key as an empty field. Neither finds a shorter message.
TEST(RecordEncodingTest, NestedMessageThatOutgrowsItsLengthField) {
  struct Case {
    uint64_t max_size;
    size_t body;  // bytes of one bytes field inside the nested message
    size_t reserved;
    bool fits;
  };
  const Case cases[] = {
      {100, 200, 1, false},    // 203 bytes in a one-byte field
      {100, 125, 1, true},     // 127 bytes: the most one byte holds
      {100, 126, 1, false},    // 128
      {1000, 16380, 2, true},  // 16383 in two bytes
      {1000, 16381, 2, false},
  };
  for (const Case& c : cases) {
    // The 64 spare bytes keep the buffer from running out, so a failure can come only from the
    // length field.
    std::vector<char> buf(c.body + 64);
    absl::Span<char> span(buf.data(), buf.size());
    ASSERT_TRUE(base_logging::EncodeVarint(1, 7, &span));
    const char* const nested_key = span.data();
    absl::Span<char> nested = base_logging::EncodeMessageStart(5, c.max_size, &span);
    ASSERT_EQ(nested.size(), c.reserved) << c.body;
    ASSERT_TRUE(base_logging::EncodeBytes(1, std::string(c.body, 'x'), &span));
    EXPECT_EQ(base_logging::EncodeMessageLength(nested, &span), c.fits) << c.body;

    absl::Span<const char> input(buf.data(), static_cast<size_t>(span.data() - buf.data()));
    google::protobuf::UnknownFieldSet parsed;
    EXPECT_EQ(parsed.ParseFromArray(input.data(), static_cast<int>(input.size())), c.fits)
        << c.body;
    base_logging::ProtoField field;
    ASSERT_TRUE(field.DecodeFrom(&input));
    EXPECT_EQ(field.value, 7u);
    if (c.fits) {
      ASSERT_TRUE(field.DecodeFrom(&input));
      EXPECT_EQ(field.tag, 5u);
      // The body's bytes plus its own key (one byte) and its length, which takes one byte below
      // 128 and two for the larger case here.
      EXPECT_EQ(field.data.size(), c.body + (c.body < 128 ? 2 : 3)) << c.body;
      EXPECT_TRUE(base_logging::Encode32Bit(2, 1, &span)) << "room is left";
      continue;
    }
    EXPECT_EQ(span.data(), nested.data()) << "the record ends after the nested key";
    EXPECT_EQ(span.size(), 0u);
    EXPECT_EQ(static_cast<size_t>(span.data() - nested_key), 1u);
    EXPECT_FALSE(base_logging::Encode32Bit(2, 1, &span)) << "later encoders fail too";
    ASSERT_TRUE(field.DecodeFrom(&input));
    EXPECT_EQ(field.tag, 5u);
    EXPECT_EQ(field.data.size(), 0u) << "a key without its length";
    EXPECT_FALSE(field.DecodeFrom(&input));
  }
}

TEST(RecordEncodingTest, DecodingCutInput) {
  struct Case {
    std::string bytes;
    uint64_t tag;
    int type;
    uint64_t value;
    std::string data;
  };
  // DecodeFrom returns true for any input that is not empty and reports what it could read. In the
  // "bytes cut" case `value` keeps the stated length 5 while `data` has the two bytes present; its
  // literal is split because "\x05ab" would be read as one escape. In the last case the bits
  // beyond 64 are dropped, so the key is all ones: type 7, and a tag of 61 one bits.
  const Case cases[] = {
      {"\x08", 1, 0, 0, ""},                      // varint value missing
      {"\x08\x96", 1, 0, 0x16, ""},               // varint cut
      {"\x09\x01\x02", 1, 1, 0x0201, ""},         // 64-bit cut
      {"\x0d\x01", 1, 5, 1, ""},                  // 32-bit cut
      {"\x0a\x05" "ab", 1, 2, 5, "ab"},           // bytes cut
      {"\x0b\x01", 1, 3, 0, ""},                  // group start: no value read
      {"\x80", 0, 0, 0, ""},                      // key cut
      {std::string(12, '\xff'), 0x1fffffffffffffff, 7, 0, ""},  // over-long key
  };
  for (const Case& c : cases) {
    absl::Span<const char> input(c.bytes.data(), c.bytes.size());
    base_logging::ProtoField field;
    ASSERT_TRUE(field.DecodeFrom(&input)) << Hex(c.bytes);
    EXPECT_EQ(field.tag, c.tag) << Hex(c.bytes);
    EXPECT_EQ(field.type, c.type) << Hex(c.bytes);
    EXPECT_EQ(field.value, c.value) << Hex(c.bytes);
    EXPECT_EQ(field.data, c.data) << Hex(c.bytes);
  }
}

}  // namespace
