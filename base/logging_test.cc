#include "base/logging.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <locale>
#include <random>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/sysinfo.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_split.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "base/examine_stack.h"
#include "base/logging_flags.h"
#include "base/logging_internal.h"
#include "base/per_thread.h"
#include "base/testing/counting_new.h"
#include "base/testing/forked_child.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Keeps copies of what it is sent.
class RecordingSink : public LogSink {
 public:
  struct Entry {
    std::string full_filename;
    std::string base_filename;
    int line;
    int severity;
    int verbosity;
    uint32_t tid;
    std::string text;
  };
  void Send(const LogMessageData& data) override {
    entries.push_back({std::string(data.full_filename), std::string(data.base_filename), data.line,
                       data.severity, data.verbosity, data.tid, std::string(data.text)});
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.text);
    return out;
  }
  std::vector<Entry> entries;
};

// Standard error while `body` runs.
template <typename Body>
std::string StderrOf(Body body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// ---- The prefix ----

LogMessageData& RecordFor(LogMessageData& data, int severity, uint32_t tid,
                          std::string_view base, int line) {
  data.severity = severity;
  data.tid = tid;
  data.base_filename = base;
  data.line = line;
  return data;
}

// Bytes the process has allocated and not freed.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Sets the environment variable `name` to `value`, or unsets it (null).
void SetOrUnset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

class PrefixTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  // 2024-02-14 13:04:05.123456 UTC plus `seconds`: a new second for every
  // test, so the per-second cache of the local time is looked up anew.
  static absl::Time When(int seconds) {
    return absl::FromCivil(absl::CivilSecond(2024, 2, 14, 13, 4, 5 + seconds), absl::UTCTimeZone()) +
           absl::Microseconds(123456);
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(PrefixTest, FieldsAndWidths) {
  struct Case {
    int severity;
    uint32_t tid;
    std::string_view base;
    int line;
    std::string expected;
  };
  const Case cases[] = {
      {0, 4711, "c.cc", 12, "I0214 13:04:05.123456    4711 c.cc:12] "},
      {1, 12345678, "c.cc", 12, "W0214 13:04:06.123456 12345678 c.cc:12] "},
      {2, 1, "", 0, "E0214 13:04:07.123456       1 :0] "},
      {3, 1234567, "x.h", -5, "F0214 13:04:08.123456 1234567 x.h:-5] "},
  };
  int second = 0;
  for (const Case& c : cases) {
    LogMessageData data;
    RecordFor(data, c.severity, c.tid, c.base, c.line).timestamp = When(second++);
    std::string prefix;
    base_logging::FormatLogPrefix(data, &prefix);
    EXPECT_EQ(prefix, c.expected);
    // The same fields through the printf-style line formatter.
    std::string line;
    base_logging::FormatLogLine(&line, c.severity,
                                absl::ToCivilSecond(data.timestamp, absl::UTCTimeZone()),
                                absl::Microseconds(123456), c.tid, c.base, c.line, "text");
    EXPECT_EQ(line, c.expected + "text");
    data.text = "text";
    EXPECT_EQ(data.ToString(), c.expected + "text");
  }
}

// The zone follows TZ: each value is looked up once and kept, so going
// back to an earlier value finds the zone it had.
TEST_F(PrefixTest, TheLocalTimeFollowsTZ) {
  const std::pair<const char*, const char*> cases[] = {
      {"UTC", "I0214 13:04:25"},
      {"America/Los_Angeles", "I0214 05:04:26"},
      {"Asia/Tokyo", "I0214 22:04:27"},
      {"UTC", "I0214 13:04:28"},
      {"America/Los_Angeles", "I0214 05:04:29"},
  };
  int second = 20;
  for (const auto& [tz, expected] : cases) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    LogMessageData data;
    RecordFor(data, 0, 1, "f.cc", 1).timestamp = When(second++);
    std::string prefix;
    base_logging::FormatLogPrefix(data, &prefix);
    EXPECT_EQ(prefix.substr(0, 14), expected);
  }
}

TEST_F(PrefixTest, MicrosecondsAreTruncatedAndZeroPadded) {
  LogMessageData data;
  RecordFor(data, 0, 7, "f.cc", 1).timestamp =
      absl::FromCivil(absl::CivilSecond(2024, 12, 31, 23, 59, 58), absl::UTCTimeZone()) +
      absl::Nanoseconds(1999);
  std::string prefix;
  base_logging::FormatLogPrefix(data, &prefix);
  EXPECT_EQ(prefix, "I1231 23:59:58.000001       7 f.cc:1] ");
}

TEST_F(PrefixTest, NoPrefixGivesNothing) {
  LogMessageData data;
  data.prefix = false;
  data.text = "text";
  std::string prefix;
  base_logging::FormatLogPrefix(data, &prefix);
  EXPECT_EQ(prefix, "");
  EXPECT_EQ(data.ToString(), "text");
}

// The zone of a pair of TZ and LOCALTIME values is the one Abseil's local
// zone gives for them: a leading ':' is dropped, no TZ and "localtime"
// stand for LOCALTIME (else /etc/localtime), a name that does not load
// gives UTC.
TEST_F(PrefixTest, TheZoneOfAValueIsAbseilsLocalZoneForIt) {
  struct Case {
    const char* tz;
    const char* localtime;
  };
  const Case cases[] = {
      {"Asia/Seoul", nullptr},       {":America/New_York", nullptr},
      {"localtime", "Europe/Paris"}, {":localtime", "Asia/Kathmandu"},
      {nullptr, "Pacific/Honolulu"}, {nullptr, nullptr},
      {"localtime", nullptr},        {"No/Such_Zone", nullptr},
      {"", nullptr},                 {":", "Europe/Paris"},
      {"localtime", "localtime"},    {nullptr, "localtime"},
      {":localtime", ":localtime"},  {"Asia/Tokyo", "localtime"},
  };
  const char* const old_localtime = std::getenv("LOCALTIME");
  const std::string saved_localtime = old_localtime == nullptr ? "" : old_localtime;
  int second = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TZ=") + (c.tz == nullptr ? "(unset)" : c.tz) +
                 " LOCALTIME=" + (c.localtime == nullptr ? "(unset)" : c.localtime));
    SetOrUnset("TZ", c.tz);
    SetOrUnset("LOCALTIME", c.localtime);
    LogMessageData data;
    RecordFor(data, 0, 1, "f.cc", 1).timestamp = When(second++);
    std::string prefix;
    base_logging::FormatLogPrefix(data, &prefix);
    const absl::CivilSecond civil = absl::ToCivilSecond(data.timestamp, absl::LocalTimeZone());
    char expected[32];
    std::snprintf(expected, sizeof(expected), "%02d%02d %02d:%02d:%02d", civil.month(),
                  civil.day(), civil.hour(), civil.minute(), civil.second());
    EXPECT_EQ(prefix.substr(1, 13), expected);
  }
  SetOrUnset("LOCALTIME", old_localtime == nullptr ? nullptr : saved_localtime.c_str());
}

// A thread keeps the civil time of the last second it wrote: after a
// change of TZ or LOCALTIME, its prefixes in that second keep the old
// zone, and those of its next second show the new one.
TEST_F(PrefixTest, AChangeOfTheZoneShowsFromTheThreadsNextSecond) {
  struct Case {
    const char* variable;
    const char* tz;  // TZ while LOCALTIME changes
    const char* before;
    const char* after;
    const char* expected_before;
    const char* expected_after;
  };
  const Case cases[] = {
      {"TZ", "UTC", "UTC", "Asia/Tokyo", "I0214 13:05:15", "I0214 22:05:16"},
      {"LOCALTIME", nullptr, "America/Los_Angeles", "Asia/Tokyo", "I0214 05:05:17",
       "I0214 22:05:18"},
  };
  const char* const old_localtime = std::getenv("LOCALTIME");
  const std::string saved_localtime = old_localtime == nullptr ? "" : old_localtime;
  int second = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    SetOrUnset("TZ", c.tz);
    setenv(c.variable, c.before, 1);
    const absl::Time start = When(second++);
    // The first second; the same second after the change; the next one.
    const absl::Time times[3] = {start, start + absl::Milliseconds(500), When(second++)};
    std::string written[3];
    for (int i = 0; i < 3; ++i) {
      if (i == 1) setenv(c.variable, c.after, 1);
      LogMessageData data;
      RecordFor(data, 0, 1, "f.cc", 1).timestamp = times[i];
      base_logging::FormatLogPrefix(data, &written[i]);
    }
    EXPECT_EQ(written[0].substr(0, 14), c.expected_before);
    EXPECT_EQ(written[1].substr(0, 14), c.expected_before);
    EXPECT_EQ(written[2].substr(0, 14), c.expected_after);
  }
  SetOrUnset("LOCALTIME", old_localtime == nullptr ? nullptr : saved_localtime.c_str());
}

// What the log keeps for a pair of TZ and LOCALTIME values it has not seen
// before: it asks for 96 bytes, 112 in glibc's chunks, plus a heap copy of
// each value longer than 15 characters (its length and one: 127 bytes, 160
// in chunks, with one value of 30). Counted from the requests this thread
// makes of operator new and keeps, so neither the allocator's free chunks
// nor other threads change the figures; under a sanitizer, the chunks'
// figure is the runtime's bytes in use. The C library's own copies of the
// values are made before counting; TZ=UTC loads no zone.
TEST_F(PrefixTest, TheLogKeeps112BytesAPairOfValues) {
  const char* const old_localtime = std::getenv("LOCALTIME");
  const std::string saved_localtime = old_localtime == nullptr ? "" : old_localtime;
  static int round = 0;  // new values on every run of the test
  ++round;
  int second = 1000;
  struct Case {
    size_t length;
    double asked;  // bytes asked for, a pair
    double chunks;
  };
  for (const Case& c : {Case{10, 96, 112}, Case{30, 127, 160}}) {
    SCOPED_TRACE(c.length);
    constexpr int kPairs = 1000;
    std::vector<std::string> values;
    for (int i = 0; i < kPairs; ++i) {
      std::string value = "p" + std::to_string(round) + "_" + std::to_string(i) + "_";
      value.resize(c.length, 'x');
      values.push_back(std::move(value));
    }
    for (const std::string& value : values) setenv("LOCALTIME", value.c_str(), 1);
    LogMessageData data;
    RecordFor(data, 0, 1, "f.cc", 1);
    std::string prefix;
    prefix.reserve(64);
    const int64_t before = base_testing::KeptHeapBytes();
    const int64_t asked_before = base_testing::ThisThreadsNewCount().asked;
    for (const std::string& value : values) {
      setenv("LOCALTIME", value.c_str(), 1);
      data.timestamp = When(second++);
      prefix.clear();
      base_logging::FormatLogPrefix(data, &prefix);
    }
    const double per_pair = static_cast<double>(base_testing::KeptHeapBytes() - before) / kPairs;
    const double asked =
        static_cast<double>(base_testing::ThisThreadsNewCount().asked - asked_before) / kPairs;
    EXPECT_GT(per_pair, 0.0);
    EXPECT_LE(per_pair, c.chunks);
    if (base_testing::kCountsNew) {
      EXPECT_LE(asked, c.asked);
    }
  }
  SetOrUnset("LOCALTIME", old_localtime == nullptr ? nullptr : saved_localtime.c_str());
}

// Fresh processes (children of a death test's child, which looks none of
// these values up) race for the zones of a few values of TZ or LOCALTIME:
// one thread switches the variable among them while another formats a
// prefix of a new second each time, so each value's zone is looked up
// while the variable changes. Then each value, set alone, must give the
// civil time of Abseil's local zone under the same values: the zone kept
// under a pair of values is that pair's, whatever the environment held
// meanwhile. The name "localtime" (TZ=localtime with LOCALTIME=localtime,
// or LOCALTIME=localtime without TZ) is the file of that name in the zone
// directory.
struct ZoneRace {
  const char* variable;  // switched among `values`
  std::vector<const char*> values;
  const char* other;        // the other variable,
  const char* other_value;  // set to this (null: unset)
};
const ZoneRace kZoneRaces[] = {
    {"TZ",
     {"Europe/Berlin", ":Asia/Kolkata", "America/Sao_Paulo", "Australia/Adelaide",
      ":America/Chicago", "Asia/Kathmandu", "Pacific/Auckland", "Atlantic/Azores"},
     "LOCALTIME",
     nullptr},
    {"TZ", {"localtime", "Asia/Tokyo", "America/New_York"}, "LOCALTIME", "localtime"},
    {"LOCALTIME", {"localtime", "Asia/Tokyo", "America/New_York"}, "TZ", nullptr},
};

// In a fresh process: 0 when every value shows its own zone, 2 when one
// does not.
int RaceForZonesThenCheckThem(const ZoneRace& race) {
  alarm(30);
  SetOrUnset(race.other, race.other_value);
  // Every value is set once before the threads start: the C library keeps
  // the texts it made, so that during the race setenv only swaps the
  // variable's pointer (it neither grows the environment nor writes a new
  // text under getenv; the thread sanitizer would report that as a race of
  // the test).
  for (const char* value : race.values) setenv(race.variable, value, 1);
  std::atomic<bool> stop{false};
  std::thread switcher([&stop, &race] {
    for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      setenv(race.variable, race.values[i % race.values.size()], 1);
    }
  });
  std::thread formatter([&stop] {
    LogMessageData data;
    RecordFor(data, 0, 1, "z.cc", 1);
    const absl::Time start = absl::FromUnixSeconds(1700000000);
    std::string prefix;
    for (int64_t s = 0; !stop.load(std::memory_order_relaxed); ++s) {
      data.timestamp = start + absl::Seconds(s);  // a new second each time
      prefix.clear();
      base_logging::FormatLogPrefix(data, &prefix);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  switcher.join();
  formatter.join();
  const absl::Time check =
      absl::FromCivil(absl::CivilSecond(2024, 1, 15, 12, 0, 0), absl::UTCTimeZone());
  for (size_t i = 0; i < race.values.size(); ++i) {
    setenv(race.variable, race.values[i], 1);
    LogMessageData data;
    RecordFor(data, 0, 1, "z.cc", 1).timestamp = check + absl::Seconds(static_cast<int64_t>(i));
    std::string prefix;
    base_logging::FormatLogPrefix(data, &prefix);
    const absl::CivilSecond civil = absl::ToCivilSecond(data.timestamp, absl::LocalTimeZone());
    char expected[32];
    std::snprintf(expected, sizeof(expected), "%02d%02d %02d:%02d:%02d", civil.month(),
                  civil.day(), civil.hour(), civil.minute(), civil.second());
    if (prefix.compare(1, 13, expected) != 0) return 2;
  }
  return 0;
}

void RaceForZonesInFreshProcesses(const ZoneRace& race, int processes) {
  int wrong = 0, other = 0;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = fork();
    if (pid == 0) std::_Exit(RaceForZonesThenCheckThem(race));
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
      ++wrong;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++other;
    }
  }
  std::fprintf(stderr, "%d of %d processes kept another value's zone, %d ended otherwise\n",
               wrong, processes, other);
  std::_Exit(0);
}

TEST(PrefixDeathTest, AValuesZoneIsItsOwnWhileAnotherThreadChangesTZOrLocaltime) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kProcesses = 5;  // a fork costs about a second here
#else
  constexpr int kProcesses = 50;
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string n = std::to_string(kProcesses);
  for (const ZoneRace& race : kZoneRaces) {
    SCOPED_TRACE(std::string(race.variable) + " switching, " + race.other + "=" +
                 (race.other_value == nullptr ? "(unset)" : race.other_value));
    EXPECT_EXIT(RaceForZonesInFreshProcesses(race, kProcesses), testing::ExitedWithCode(0),
                "(^|\n)0 of " + n + " processes kept another value's zone, 0 ended otherwise\n$");
  }
}

TEST(LogMessageTest, SeverityIsClampedAndNamed) {
  struct Case {
    int given;
    int logged;
    char letter;
  };
  const Case cases[] = {{-2, 0, 'I'}, {0, 0, 'I'}, {1, 1, 'W'}, {2, 2, 'E'}, {7, 2, 'E'}};
  for (const Case& c : cases) {
    RecordingSink sink;
    LogMessage(__FILE__, __LINE__, c.given).ToSinkOnly(&sink).stream() << "x";
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0].severity, c.logged) << c.given;
    EXPECT_EQ(LogSeverityName(c.logged)[0], c.letter);
  }
  EXPECT_STREQ(LogSeverityName(3), "FATAL");
  EXPECT_STREQ(LogSeverityName(4), "UNKNOWN");
  EXPECT_STREQ(LogSeverityName(-1), "UNKNOWN");
}

TEST(LogMessageTest, OneWholeLineOnStandardError) {
  const std::string err = StderrOf([] { LogMessage("a\\b/dir\\c.cc", 12, 0).stream() << "text"; });
  EXPECT_THAT(err, MatchesRegex("I[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ c\\.cc:12\\] text\n"));
  const std::string tid = std::to_string(absl::base_internal::GetTID());
  EXPECT_THAT(err, HasSubstr(" " + tid + " c.cc:12] "));
}

TEST(LogMessageTest, BaseNameTakesTheLastSeparatorOfEitherKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b/c.cc", "c.cc"}, {"a/b\\c.cc", "c.cc"}, {"plain.cc", "plain.cc"}, {"dir/", ""}};
  for (const auto& [full, base] : cases) {
    RecordingSink sink;
    LogMessage(full, 1, 0).ToSinkOnly(&sink).stream() << "x";
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0].full_filename, full);
    EXPECT_EQ(sink.entries[0].base_filename, base);
  }
  RecordingSink sink;
  LogMessage(nullptr, 3, 0).ToSinkOnly(&sink).stream() << "x";
  EXPECT_EQ(sink.entries.at(0).base_filename, "");
}

TEST(LogMessageTest, WithoutPrefixTheLineIsTheTextAlone) {
  EXPECT_EQ(StderrOf([] { LogMessage("f.cc", 1, 0).NoPrefix().stream() << "bare"; }), "bare\n");
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_log_prefix, false);
  EXPECT_EQ(StderrOf([] { LOG(WARNING) << "bare too"; }), "bare too\n");
}

TEST(LogMessageTest, StreamFormatsWithBaseAndBoolNames) {
  RecordingSink sink;
  {
    LogMessage message("f.cc", 1, 0);
    message.ToSinkOnly(&sink);
    message.stream() << std::hex << 255 << ' ' << true << ' ' << std::oct << 8;
    message << ' ' << std::string("a\0b", 3) << std::string_view("|") << static_cast<const char*>(nullptr);
  }
  EXPECT_EQ(sink.entries.at(0).text, std::string("0xff true 010 a\0b|(null)", 24));
}

// What the message stream writes for `insert`, and what a plain
// std::ostream with the same flags and locale writes.
template <typename Insert>
std::pair<std::string, std::string> BothStreams(const Insert& insert) {
  RecordingSink sink;
  {
    LogMessage message("f.cc", 1, 0);
    message.ToSinkOnly(&sink);
    insert(message.stream());
  }
  std::ostringstream reference;
  reference.imbue(std::locale::classic());
  reference.setf(std::ios_base::showbase | std::ios_base::boolalpha);
  insert(reference);
  return {sink.entries.at(0).text, reference.str()};
}

enum Plain { kPlainValue = 3 };
enum Named { kNamedValue = 4 };
std::ostream& operator<<(std::ostream& os, Named) { return os << "named"; }
struct ConvertsToInt {
  operator int() const { return 5; }  // NOLINT: implicit on purpose
};
std::ostream& operator<<(std::ostream& os, ConvertsToInt) { return os << "own"; }
struct DerivedString : std::string {
  using std::string::string;
};

// Expects the message stream to write what a std::ostream writes for the
// insertions `...` on `os` (instantiated for both stream types).
#define EXPECT_SAME_TEXT(name, ...)                                  \
  do {                                                               \
    const auto [ours, reference] = BothStreams([](auto& os) { __VA_ARGS__; }); \
    EXPECT_EQ(ours, reference) << name;                              \
  } while (false)

TEST(LogMessageTest, StreamWritesWhatStdOstreamWrites) {
  EXPECT_SAME_TEXT("ints", os << 0 << ' ' << -17 << ' ' << INT32_MIN << ' ' << INT64_MAX);
  EXPECT_SAME_TEXT("unsigned", os << 7u << ' ' << UINT64_MAX << ' ' << static_cast<unsigned short>(65535));
  EXPECT_SAME_TEXT("short", os << static_cast<short>(-32768) << static_cast<long>(-5));
  EXPECT_SAME_TEXT("hex", os << std::hex << 255 << ' ' << -1 << ' ' << std::uppercase << 171ull);
  EXPECT_SAME_TEXT("oct", os << std::oct << 8 << std::dec << ' ' << 8);
  EXPECT_SAME_TEXT("showpos", os << std::showpos << 5 << ' ' << 2.5 << std::noshowpos << ' ' << 5);
  EXPECT_SAME_TEXT("width", os << std::setw(6) << 42 << '|' << std::setw(4) << "ab" << '|' << std::left
                               << std::setfill('*') << std::setw(5) << std::string("x") << '|' << 3);
  EXPECT_SAME_TEXT("doubles", os << 3.5 << ' ' << 0.1 << ' ' << 1e20 << ' ' << 1e-5 << ' '
                                 << 123456789.0 << ' ' << -0.0 << ' ' << 1.0 / 3);
  EXPECT_SAME_TEXT("specials", os << std::numeric_limits<double>::infinity() << ' '
                                  << -std::numeric_limits<double>::infinity() << ' '
                                  << std::numeric_limits<double>::quiet_NaN());
  EXPECT_SAME_TEXT("precision", os << std::setprecision(3) << 3.14159 << ' ' << std::setprecision(0)
                                   << 2.5 << ' ' << std::setprecision(17) << 0.1);
  EXPECT_SAME_TEXT("notation", os << std::fixed << 2.5 << ' ' << std::scientific << 2.5 << ' '
                                  << std::defaultfloat << std::showpoint << 2.0);
  EXPECT_SAME_TEXT("float", os << 0.1f << ' ' << 1e30f << ' ' << 16777217.0f);
  EXPECT_SAME_TEXT("bool", os << true << ' ' << std::noboolalpha << false << ' ' << true);
  EXPECT_SAME_TEXT("chars", os << 'a' << static_cast<signed char>('b') << static_cast<unsigned char>('c')
                               << std::setw(3) << 'd');
  EXPECT_SAME_TEXT("strings", os << "lit" << std::string("str") << std::string_view("view")
                                 << std::string("a\0b", 3));
  EXPECT_SAME_TEXT("char array", char buf[] = "buf"; os << buf << static_cast<char*>(buf));
  EXPECT_SAME_TEXT("pointer", os << static_cast<const void*>(nullptr) << ' ' << reinterpret_cast<void*>(0x1234));
  EXPECT_SAME_TEXT("enums and conversions", os << kPlainValue << ' ' << kNamedValue << ' '
                                               << ConvertsToInt() << ' ' << DerivedString("derived"));
  EXPECT_SAME_TEXT("manipulators", os << 1 << std::endl << std::flush << 2 << std::ends);
}

TEST(LogMessageTest, DoublesAsPrintfWritesThem) {
  // A sample of magnitudes, digit counts and precisions, against "%.*g".
  std::mt19937_64 random(20240214);
  std::vector<double> values = {0.0, -0.0, 1.0, 0.5, 1e-4, 9.99995e-5, 1e-5, 123456.0, 999999.5,
                                1e6, 1e15, 1e16, 1e17, 5e-324, 2.2250738585072014e-308,
                                1.7976931348623157e308, 0.1, 0.3, 2.0 / 3, 100, 1234567};
  for (int i = 0; i < 3000; ++i) {
    const double mantissa = std::uniform_real_distribution<double>(-10, 10)(random);
    const int exponent = std::uniform_int_distribution<int>(-30, 30)(random);
    double value = mantissa * std::pow(10.0, exponent);
    // Also values with few digits, which take the short path.
    if (i % 2 == 0) value = std::round(mantissa * 1000) * std::pow(10.0, exponent);
    values.push_back(value);
  }
  for (const int precision : {0, 1, 3, 6, 10, 17}) {
    int mismatches = 0;
    for (const double value : values) {
      RecordingSink sink;
      LogMessage("f.cc", 1, 0).ToSinkOnly(&sink).stream() << std::setprecision(precision) << value;
      char expected[64];
      std::snprintf(expected, sizeof(expected), "%.*g", precision, value);
      if (sink.entries.at(0).text != expected && ++mismatches < 5) {
        ADD_FAILURE() << "precision " << precision << ": " << sink.entries.at(0).text << " vs "
                      << expected;
      }
    }
    EXPECT_EQ(mismatches, 0) << precision;
  }
}

// Inserting one runs `change` on the stream, as a type's own operator<<
// may do.
struct StreamChange {
  std::function<void(std::ostream&)> change;
};
std::ostream& operator<<(std::ostream& os, const StreamChange& c) {
  c.change(os);
  return os;
}

struct ThousandsGrouping : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};

thread_local int t_stream_events = 0;
void CountStreamEvent(std::ios_base::event, std::ios_base&, int) { ++t_stream_events; }

// The record of a message is reused by the thread's next message: whatever
// the first did to its stream, the second formats as a new stream does.
TEST(LogMessageTest, EveryMessageStartsWithTheStateOfANewStream) {
  std::stringbuf elsewhere;
  const std::pair<const char*, std::function<void(std::ostream&)>> changes[] = {
      {"locale", [](std::ostream& os) { os.imbue(std::locale(os.getloc(), new ThousandsGrouping)); }},
      {"iword and pword", [](std::ostream& os) { os.iword(0) = 42; os.pword(1) = &os; }},
      {"words past the in-place ones", [](std::ostream& os) { os.iword(40) = 7; }},
      {"tie", [](std::ostream& os) { os.tie(&std::cout); }},
      {"callback", [](std::ostream& os) { os.register_callback(CountStreamEvent, 0); }},
      {"buffer", [&elsewhere](std::ostream& os) { os.rdbuf(&elsewhere); }},
      {"format state", [](std::ostream& os) {
         os << std::showpos << std::hex << std::uppercase << std::setfill('*') << std::setprecision(2)
            << std::left << std::setw(5);
         os.exceptions(std::ios_base::badbit);
       }},
  };
  const auto probe = [](std::ostream& os) {
    os << 1234567 << " " << std::setw(9) << 1234567 << " " << std::showpos << 1234567 << ' ' << 2.5
       << ' ' << true << ' ' << std::hex << 255;
  };
  std::ostringstream fresh;
  fresh.imbue(std::locale::classic());
  fresh.setf(std::ios_base::showbase | std::ios_base::boolalpha);
  probe(fresh);
  ASSERT_EQ(fresh.str(), "1234567   1234567 +1234567 +2.5 true 0xff");

  for (const auto& [name, change] : changes) {
    // A thread of its own: its spare record, when the first message leaves
    // one, serves the second.
    std::thread([&, name = name, change = change] {
      RecordingSink sink;
      t_stream_events = 0;
      LogMessage("f.cc", 1, 0).ToSinkOnly(&sink).stream() << "first" << StreamChange{change};
      int events_before_imbue = 0;
      {
        LogMessage message("f.cc", 2, 0);
        message.ToSinkOnly(&sink);
        std::ostream& os = message.stream();
        events_before_imbue = t_stream_events;
        EXPECT_EQ(os.iword(0), 0) << name;
        EXPECT_EQ(os.pword(1), nullptr) << name;
        EXPECT_EQ(os.tie(), nullptr) << name;
        EXPECT_EQ(os.exceptions(), std::ios_base::goodbit) << name;
        os.imbue(os.getloc());  // a callback still registered would hear this
        probe(os);
      }
      EXPECT_EQ(t_stream_events, events_before_imbue) << name;
      ASSERT_EQ(sink.entries.size(), 2u) << name;
      EXPECT_EQ(sink.entries[1].text, fresh.str()) << name;
    }).join();
  }
  EXPECT_EQ(elsewhere.str(), "") << "the first message wrote to the buffer it was given";
}

// A stream callback that logs when the stream goes, as its message ends:
// the callback's message must get a record of its own, not the one being
// destroyed.
RecordingSink* erase_sink = nullptr;
int erase_logs = 0;
void LogOnErase(std::ios_base::event event, std::ios_base&, int) {
  if (event != std::ios_base::erase_event) return;
  ++erase_logs;
  LogMessage("f.cc", 3, 0).ToSinkOnly(erase_sink).stream() << "erased";
}

TEST(LogMessageTest, AStreamCallbackMayLogWhenTheThreadsRecordGoes) {
  RecordingSink sink;
  erase_sink = &sink;
  std::thread([&sink] {
    LogMessage("f.cc", 1, 0).ToSinkOnly(&sink).stream()
        << "first" << StreamChange{[](std::ostream& os) { os.register_callback(LogOnErase, 0); }};
  }).join();
  EXPECT_EQ(erase_logs, 1);
  ASSERT_EQ(sink.entries.size(), 2u);
  EXPECT_EQ(sink.entries[0].text, "first");
  EXPECT_EQ(sink.entries[1].text, "erased");
}

// A manipulator's object, kept in pword by the caller and let go of by an
// erase callback, as a stream of the message's own would do when it goes.
struct CallerObject {
  bool let_go = false;
};
void LetGoOnErase(std::ios_base::event event, std::ios_base& stream, int index) {
  if (event != std::ios_base::erase_event) return;
  if (auto* object = static_cast<CallerObject*>(stream.pword(index))) object->let_go = true;
}

TEST(LogMessageTest, AMessagesStreamCallbacksRunWhenTheMessageEnds) {
  // Not when the thread's next message starts: by then the caller may have
  // freed what the callback uses.
  std::thread([] {
    RecordingSink sink;
    const int index = std::ios_base::xalloc();
    auto* object = new CallerObject;
    LogMessage("f.cc", 1, 0).ToSinkOnly(&sink).stream()
        << "first" << StreamChange{[&](std::ostream& os) {
             os.pword(index) = object;
             os.register_callback(LetGoOnErase, index);
           }};
    EXPECT_TRUE(object->let_go);
    delete object;
    LogMessage("f.cc", 2, 0).ToSinkOnly(&sink).stream() << "second";
    EXPECT_THAT(sink.texts(), ElementsAre("first", "second"));
  }).join();
}

TEST(LogMessageTest, TextIsCutAt15000Bytes) {
  RecordingSink sink;
  {
    LogMessage message("f.cc", 1, 0);
    message.ToSinkOnly(&sink);
    message.stream() << std::string(20000, 'a');
    EXPECT_TRUE(message.stream().bad());
    message.stream() << "more";
  }
  EXPECT_EQ(sink.entries.at(0).text, std::string(15000, 'a'));
  // One character at a time fills it exactly too.
  RecordingSink sink2;
  {
    LogMessage message("f.cc", 1, 0);
    message.ToSinkOnly(&sink2);
    for (int i = 0; i < 15010; ++i) message.stream() << 'b';
  }
  EXPECT_EQ(sink2.entries.at(0).text, std::string(15000, 'b'));
  // Pieces of every small length, each over the edge by 0 to 3 bytes or
  // short of it: what fits is copied whole, in order, and nothing past it.
  for (size_t length = 1; length <= 24; ++length) {
    for (size_t over = 0; over <= length + 1; ++over) {
      SCOPED_TRACE("length " + std::to_string(length) + ", over " + std::to_string(over));
      std::string piece;
      for (size_t i = 0; i < length; ++i) piece.push_back(static_cast<char>('A' + i));
      const size_t before = 15000 + over - length;
      RecordingSink sink3;
      {
        LogMessage message("f.cc", 1, 0);
        message.ToSinkOnly(&sink3);
        message.stream() << std::string(before, '.') << piece << "!";
      }
      EXPECT_EQ(sink3.entries.at(0).text,
                (std::string(before, '.') + piece + "!").substr(0, 15000));
    }
  }
}

TEST(LogMessageTest, BelowMinloglevelNothingIsWrittenOrCounted) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_minloglevel, 2);
  RecordingSink sink;
  const int64_t before = base_logging::num_messages(base_logging::WARNING);
  const std::string err = StderrOf([&] {
    LogMessage("f.cc", 1, base_logging::WARNING).ToSinkAlso(&sink).stream() << "dropped";
  });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(sink.entries.empty());
  EXPECT_EQ(base_logging::num_messages(base_logging::WARNING), before);
  // At the level it is written.
  StderrOf([&] { LogMessage("f.cc", 1, base_logging::ERROR).ToSinkAlso(&sink).stream() << "kept"; });
  EXPECT_THAT(sink.texts(), ElementsAre("kept"));
}

TEST(LogMessageTest, StatisticsCountWrittenMessagesAndTheirBytes) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_logtostderr, false);
  absl::SetFlag(&FLAGS_alsologtostderr, false);
  absl::SetFlag(&FLAGS_stderrthreshold, 2);
  RecordingSink sink;
  const int64_t messages = base_logging::num_messages(base_logging::INFO);
  const int64_t bytes = base_logging::num_bytes(base_logging::INFO);
  // Not for standard error, but for the sink, and counted.
  const std::string err = StderrOf(
      [&] { LogMessage("dir/name.cc", 1, base_logging::INFO).ToSinkAlso(&sink).stream() << "12345"; });
  EXPECT_EQ(err, "");
  EXPECT_THAT(sink.texts(), ElementsAre("12345"));
  EXPECT_EQ(base_logging::num_messages(base_logging::INFO), messages + 1);
  EXPECT_EQ(base_logging::num_bytes(base_logging::INFO), bytes + 7 + 5 + 34);
  // ERROR still reaches standard error at that threshold.
  EXPECT_THAT(StderrOf([] { LOG(ERROR) << "loud"; }), HasSubstr("] loud\n"));
  // Out-of-range severities are clamped like messages.
  EXPECT_EQ(base_logging::num_messages(-3), base_logging::num_messages(base_logging::INFO));
}

TEST(LogMessageTest, VerbosityAndPerror) {
  RecordingSink sink;
  LogMessage("f.cc", 1, 0).ToSinkOnly(&sink).WithVerbosity(-5).stream() << "a";
  LogMessage("f.cc", 1, 0).ToSinkOnly(&sink).WithVerbosity(-1).stream() << "b";
  LogMessage("f.cc", 1, 0).ToSinkOnly(&sink).WithVerbosity(3).stream() << "c";
  ASSERT_EQ(sink.entries.size(), 3u);
  EXPECT_EQ(sink.entries[0].verbosity, 0);
  EXPECT_EQ(sink.entries[1].verbosity, -1);
  EXPECT_EQ(sink.entries[2].verbosity, 3);

  sink.entries.clear();
  errno = ENOENT;
  LogMessage("f.cc", 1, 0).ToSinkOnly(&sink).WithPerror().stream() << "open";
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sink.entries.at(0).text, "open: No such file or directory [2]");
}

// The text after the prefix of the one line in `err`.
std::string TextOfLine(const std::string& err) {
  const size_t start = err.find("] ");
  if (start == std::string::npos || err.empty() || err.back() != '\n') return "(no line) " + err;
  return err.substr(start + 2, err.size() - start - 3);
}

// A caller's manipulator that sets the stream's exception mask.
struct ThrowOn {
  std::ios_base::iostate mask;
};
std::ostream& operator<<(std::ostream& os, ThrowOn manipulator) {
  os.exceptions(manipulator.mask);
  return os;
}

// A caller's manipulator may make the message stream throw, or leave it in
// any state or format: the message's end neither throws nor terminates,
// and writes what fits as it would for a stream left alone.
TEST(LogMessageTest, TheEndOfAMessageNeverThrows) {
  const std::string overlong(20000, 'z');
  const std::string errno_text = "xyz: No such file or directory [2]";
  const struct {
    const char* name;
    std::ios_base::iostate mask;
  } kMasks[] = {
      {"failbit", std::ios_base::failbit},
      {"badbit", std::ios_base::badbit},
      {"all", std::ios_base::failbit | std::ios_base::badbit | std::ios_base::eofbit},
  };
  for (const auto& m : kMasks) {
    SCOPED_TRACE(m.name);
    const ThrowOn throw_on{m.mask};
    // Overlong: the text is cut at the buffer's end, errno text and all.
    for (const bool perror : {false, true}) {
      SCOPED_TRACE(perror ? "PLOG" : "LOG");
      bool threw = false;
      const std::string err = StderrOf([&] {
        try {
          errno = ENOENT;
          if (perror) {
            PLOG(ERROR) << throw_on << overlong;
          } else {
            LOG(ERROR) << throw_on << overlong;
          }
        } catch (const std::ios_base::failure&) {
          threw = true;  // the caller's own insertion, as its mask asked
        }
      });
      EXPECT_EQ(threw, (m.mask & std::ios_base::badbit) != 0);
      EXPECT_EQ(TextOfLine(err), std::string(15000, 'z'));
    }
    // Short, with the stream failed by the caller: the errno text follows.
    const std::string err = StderrOf([&] {
      errno = ENOENT;
      PLOG(ERROR) << "xyz" << throw_on;
    });
    EXPECT_EQ(TextOfLine(err), errno_text);
  }
  // The caller's state and format flags do not reach the errno text.
  const std::string err = StderrOf([] {
    errno = ENOENT;
    PLOG(ERROR) << "xyz" << std::hex << std::showpos << std::setw(9);
  });
  EXPECT_EQ(TextOfLine(err), errno_text);
  const std::string failed = StderrOf([] {
    errno = ENOENT;
    LogMessage message("f.cc", 1, base_logging::ERROR);
    message.WithPerror().stream() << "xyz";
    message.stream().setstate(std::ios_base::failbit);
  });
  EXPECT_EQ(TextOfLine(failed), errno_text);
}

TEST(LogMessageTest, ErrnoIsKept) {
  errno = EDOM;
  StderrOf([] { LOG(WARNING) << "text"; });
  EXPECT_EQ(errno, EDOM);
}

TEST(LogMessageTest, TimestampAndLocationModifiers) {
  RecordingSink sink;
  const absl::Time when = absl::FromUnixSeconds(1000);
  {
    LogMessage message("first.cc", 1, 0);
    message.ToSinkOnly(&sink).WithTimestamp(when).AtLocation("x/second.cc", 99);
    message.stream() << "moved";
  }
  ASSERT_EQ(sink.entries.size(), 1u);
  EXPECT_EQ(sink.entries[0].base_filename, "second.cc");
  EXPECT_EQ(sink.entries[0].line, 99);
  EXPECT_EQ(sink.entries[0].tid, static_cast<uint32_t>(absl::base_internal::GetTID()));
}

// ---- Threads that end ----

// A thread whose messages come from code that runs as it ends keeps
// nothing behind, whatever that code is: a thread_local object's
// destructor, a thread-exit callback, a per-thread slot destructor or
// another library's pthread-key destructor, each writing the thread's
// first two messages.
void LogTwiceAtThreadEnd(void*) {
  LogMessage("f.cc", 1, 0).ToSink(nullptr, false).stream() << "one";
  LogMessage("f.cc", 2, 0).ToSink(nullptr, false).stream() << "two";
}

TEST(LogMessageTest, AThreadThatLogsAsItEndsKeepsNothingBehind) {
  struct LogsInDestructor {
    ~LogsInDestructor() { LogTwiceAtThreadEnd(nullptr); }
  };
  static PerThreadKey slot_key = 0;
  AllocatePerThreadKey(&slot_key, &LogTwiceAtThreadEnd);
  static pthread_key_t own_key;
  ASSERT_EQ(pthread_key_create(&own_key, &LogTwiceAtThreadEnd), 0);
  const std::pair<const char*, std::function<void()>> kCases[] = {
      {"thread_local destructor", [] { thread_local LogsInDestructor object; (void)&object; }},
      {"thread-exit callback",
       [] {
         thread_local ThreadExitCallback record;
         record.argument = nullptr;
         AddThreadExitCallback(&record, &LogTwiceAtThreadEnd);
       }},
      {"per-thread slot destructor", [] { PerThread::Set(slot_key, 1); }},
      {"another library's pthread-key destructor",
       [] { pthread_setspecific(own_key, &own_key); }},
  };
  constexpr int kThreads = 200;
  for (const auto& [name, arm] : kCases) {
    SCOPED_TRACE(name);
    // A first thread settles what the first of its kind makes once.
    std::thread(arm).join();
    const size_t before = AllocatedBytes();
    for (int i = 0; i < kThreads; ++i) std::thread(arm).join();
    const size_t after = AllocatedBytes();
    // A record kept after its thread ended would be about 15 KB.
    EXPECT_LT(after, before + kThreads * 1024) << "grew by " << after - before << " bytes";
  }
  pthread_key_delete(own_key);
}

// A thread whose first message comes from a pthread-key destructor in the
// system's last round: the system serves the keys in order, and the log's
// key is made at load. After a key made before it (this file's
// initializers run before the library's) the log's key still comes in
// that round and frees the record; after a key the program makes later
// the thread keeps one record (15 KB) for good. The key's destructor sets
// its own value again until the last round, then logs.
struct LastRoundLogger {
  pthread_key_t key;
  int calls;
};

void LogInTheLastRound(void* value) {
  auto* logger = static_cast<LastRoundLogger*>(value);
  if (++logger->calls < PTHREAD_DESTRUCTOR_ITERATIONS) {
    pthread_setspecific(logger->key, logger);
    return;
  }
  delete logger;
  LogTwiceAtThreadEnd(nullptr);
}

pthread_key_t key_before_the_logs;
const bool key_before_the_logs_made =
    pthread_key_create(&key_before_the_logs, &LogInTheLastRound) == 0;

TEST(LogMessageTest, AFirstMessageInTheLastKeyRoundKeepsARecordOnlyAfterALaterKey) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's own key destructor ends its record of the
  // thread before the system's last round, where instrumented code crashes.
  GTEST_SKIP() << "the thread sanitizer ends a thread before the last key-destructor round";
#endif
  ASSERT_TRUE(key_before_the_logs_made);
  pthread_key_t later_key;
  ASSERT_EQ(pthread_key_create(&later_key, &LogInTheLastRound), 0);
  constexpr int kThreads = 100;
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "a key made before the log's" : "a key made later");
    const pthread_key_t key = before ? key_before_the_logs : later_key;
    const auto run = [key] {
      std::thread([key] { pthread_setspecific(key, new LastRoundLogger{key, 0}); }).join();
    };
    run();  // a first thread settles what the first of its kind makes once
    const auto start = static_cast<int64_t>(AllocatedBytes());
    for (int i = 0; i < kThreads; ++i) run();
    const int64_t grown = static_cast<int64_t>(AllocatedBytes()) - start;
    constexpr auto kRecord = static_cast<int64_t>(sizeof(LogMessageData));
    if (before) {
      EXPECT_LT(grown, kThreads * 1024);
    } else {
      EXPECT_GE(grown, kThreads * kRecord);
      EXPECT_LT(grown, kThreads * (kRecord + 1024));
    }
  }
  pthread_key_delete(later_key);
}

TEST(LogMessageTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string err = StderrOf([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string payload(100 + 37 * t, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) LOG(INFO) << "thread " << t << " line " << i << " " << payload;
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  const std::vector<std::string> lines = absl::StrSplit(err, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    const size_t at = line.find("] thread ");
    ASSERT_NE(at, std::string::npos) << line;
    int t = -1, i = -1, consumed = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "] thread %d line %d %n", &t, &i, &consumed), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line.substr(at + static_cast<size_t>(consumed)),
              std::string(100 + 37 * t, static_cast<char>('a' + t)));
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
  }
}

// ---- Sinks ----

TEST(LogSinkTest, ExtraSinksInOrderThenGlobalSinks) {
  std::vector<std::string> order;
  struct Named : LogSink {
    Named(std::vector<std::string>* order, std::string name) : order(order), name(std::move(name)) {}
    void Send(const LogMessageData&) override { order->push_back(name); }
    std::vector<std::string>* order;
    std::string name;
  };
  Named extra1(&order, "extra1"), extra2(&order, "extra2"), global1(&order, "global1"),
      global2(&order, "global2");
  base_logging::AddLogSink(&global1);
  base_logging::AddLogSink(&global2);
  StderrOf([&] { LogMessage("f.cc", 1, 0).ToSinkAlso(&extra1).ToSinkAlso(&extra2).stream() << "x"; });
  EXPECT_THAT(order, ElementsAre("extra1", "extra2", "global1", "global2"));

  // To one sink only: no standard error, no global sink.
  order.clear();
  EXPECT_EQ(StderrOf([&] { LogMessage("f.cc", 1, 0).ToSinkAlso(&extra1).ToSinkOnly(&extra2).stream() << "x"; }),
            "");
  EXPECT_THAT(order, ElementsAre("extra2"));

  // A null sink with `also` false silences the message.
  order.clear();
  EXPECT_EQ(StderrOf([&] { LogMessage("f.cc", 1, 0).ToSinkAlso(&extra1).ToSink(nullptr, false).stream() << "x"; }),
            "");
  EXPECT_TRUE(order.empty());

  // Removal takes the first registration only; removing what is not there
  // does nothing.
  base_logging::AddLogSink(&global1);
  base_logging::RemoveLogSink(&global1);
  base_logging::RemoveLogSink(&extra1);
  order.clear();
  StderrOf([] { LOG(INFO) << "x"; });
  EXPECT_THAT(order, ElementsAre("global2", "global1"));
  base_logging::RemoveLogSink(&global1);
  base_logging::RemoveLogSink(&global2);
  order.clear();
  StderrOf([] { LOG(INFO) << "x"; });
  EXPECT_TRUE(order.empty());
}

TEST(LogSinkTest, ManySinksMoveToTheHeap) {
  std::vector<RecordingSink> sinks(40);
  {
    LogMessage message("f.cc", 1, 0);
    for (RecordingSink& sink : sinks) message.ToSinkAlso(&sink);
    message.ToSinkOnly(&sinks[0]);
    for (RecordingSink& sink : sinks) message.ToSinkAlso(&sink);
    message.stream() << "x";
  }
  EXPECT_EQ(sinks[0].entries.size(), 2u);
  EXPECT_EQ(sinks[39].entries.size(), 1u);
}

TEST(LogSinkTest, ASinkThatLogsWritesBareTextAndIsNotEnteredAgain) {
  // Also a message it names an extra sink for: that sink is not called.
  struct LoggingSink : LogSink {
    void Send(const LogMessageData& data) override {
      ++calls;
      LOG(WARNING) << "from the sink:" << data.text;
      LogMessage("f.cc", 2, 1).ToSinkAlso(&extra).stream() << ";also";
    }
    int calls = 0;
    RecordingSink extra;
  };
  LoggingSink sink;
  base_logging::AddLogSink(&sink);
  const std::string err = StderrOf([] { LogMessage("f.cc", 1, 0).NoPrefix().stream() << "outer"; });
  base_logging::RemoveLogSink(&sink);
  EXPECT_EQ(err, "outer\nfrom the sink:outer;also");
  EXPECT_EQ(sink.calls, 1);
  EXPECT_TRUE(sink.extra.entries.empty());
}

// A sink that throws ends nothing and loses no later message: each case
// throws from a global sink registered first of two, or from an extra
// sink, once or every time, under LOG, PLOG, and an explicit Flush whose
// caller would catch what it throws (then the message's end).
class ThrowingSink : public LogSink {
 public:
  explicit ThrowingSink(bool always) : always_(always) {}
  void Send(const LogMessageData& data) override {
    if (always_) throw 42;
    if (!thrown_) {
      thrown_ = true;
      throw std::runtime_error("sink down once");
    }
    texts.emplace_back(data.text);
  }
  std::vector<std::string> texts;

 private:
  const bool always_;
  bool thrown_ = false;
};

TEST(LogSinkTest, ASinkThatThrowsEndsNothingAndLosesNoMessage) {
  enum Statement { kLog, kPlog, kFlushThenEnd };
  const char* const kStatementNames[] = {"LOG", "PLOG", "Flush, then the end"};
  const std::string errno_text = ": No such file or directory [2]";
  for (const bool always : {false, true}) {
    for (const bool extra : {false, true}) {
      for (const Statement statement : {kLog, kPlog, kFlushThenEnd}) {
        SCOPED_TRACE(std::string(always ? "always throws" : "throws once") +
                     (extra ? ", extra sink, " : ", first global sink, ") +
                     kStatementNames[statement]);
        ThrowingSink thrower(always);
        RecordingSink other;
        if (!extra) base_logging::AddLogSink(&thrower);
        base_logging::AddLogSink(&other);
        LogSink* const extra_sink = extra ? &thrower : nullptr;
        bool escaped = false;
        const std::string err = StderrOf([&] {
          errno = ENOENT;
          try {
            if (statement == kLog) {
              LogMessage("f.cc", 1, 0).NoPrefix().ToSink(extra_sink, true).stream() << "message";
            } else if (statement == kPlog) {
              LogMessage("f.cc", 1, 0).NoPrefix().ToSink(extra_sink, true).WithPerror().stream()
                  << "message";
            } else {
              LogMessage message("f.cc", 1, 0);
              message.NoPrefix().ToSink(extra_sink, true).WithPerror().stream() << "message";
              try {
                message.Flush();
              } catch (...) {
                escaped = true;
              }
            }
          } catch (...) {
            escaped = true;
          }
        });
        EXPECT_FALSE(escaped);
        const std::string text = statement == kLog ? "message" : "message" + errno_text;
        EXPECT_THAT(other.texts(), ElementsAre(text));
        const std::string failure = always ? "ERROR: a log sink threw an exception\n"
                                           : "ERROR: a log sink threw an exception: sink down once\n";
        EXPECT_EQ(err, text + "\n" + failure);

        // The thread's next message reaches every sink, with its prefix on
        // standard error.
        const std::string next = StderrOf(
            [&] { LogMessage("f.cc", 2, 0).ToSink(extra_sink, true).stream() << "next"; });
        EXPECT_THAT(next, MatchesRegex("I[0-9]{4} [0-9:.]+ +[0-9]+ f\\.cc:2\\] next\n" +
                                       std::string(always ? failure : "")));
        EXPECT_THAT(other.texts(), ElementsAre(text, "next"));
        EXPECT_THAT(thrower.texts, always ? std::vector<std::string>{}
                                          : std::vector<std::string>{"next"});
        base_logging::RemoveLogSink(&other);
        base_logging::RemoveLogSink(&thrower);
      }
    }
  }
}

// The failure line is one write of at most 511 bytes, cut where a long
// what() would run past it, and still ends with a newline.
TEST(LogSinkTest, ALongExceptionTextIsCutToOneLine) {
  struct LongThrower : LogSink {
    void Send(const LogMessageData&) override {
      throw std::runtime_error(std::string(2000, '\xE9'));
    }
  };
  LongThrower thrower;
  const std::string err = StderrOf(
      [&] { LogMessage("f.cc", 1, 0).NoPrefix().ToSinkOnly(&thrower).stream() << "x"; });
  const std::string prefix = "ERROR: a log sink threw an exception: ";
  ASSERT_EQ(err.size(), 511u) << err.substr(0, 80);
  EXPECT_EQ(err.substr(0, prefix.size()), prefix);
  EXPECT_EQ(err.substr(prefix.size(), 510 - prefix.size()),
            std::string(510 - prefix.size(), '\xE9'));
  EXPECT_EQ(err.back(), '\n');
}

// The report is one line whatever what() holds: its control characters
// are written as blanks.
TEST(LogSinkTest, AnExceptionTextWithLineBreaksStaysOneLine) {
  struct Thrower : LogSink {
    void Send(const LogMessageData&) override {
      throw std::runtime_error("line one\nline two\r\x1b[2J\ttab\x7f\xC3\xA9");
    }
  };
  Thrower thrower;
  const std::string err = StderrOf(
      [&] { LogMessage("f.cc", 1, 0).NoPrefix().ToSinkOnly(&thrower).stream() << "x"; });
  EXPECT_EQ(err,
            "ERROR: a log sink threw an exception: line one line two  [2J tab \xC3\xA9\n");
}

TEST(LogSinkDeathTest, AFatalMessageEndsTheProcessAfterASinkThatThrows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static ThrowingSink thrower(false);
        static RecordingSink after;
        base_logging::AddLogSink(&thrower);
        base_logging::AddLogSink(&after);
        LOG(FATAL) << "the end";
      },
      "\\] the end\nERROR: a log sink threw an exception: sink down once\n"
      "\\*\\*\\* Check failure stack trace: \\*\\*\\*");
}

// A global sink may add and remove global sinks from its Send, itself
// included: the change is made once the message has been through every
// global sink. Run in a child with a time limit: a sink that waited for the
// list's lock its own thread holds would never return.
TEST(LogSinkDeathTest, ASinkMayAddAndRemoveSinksFromSend) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        struct Named : LogSink {
          explicit Named(std::string name) : name(std::move(name)) {}
          void Send(const LogMessageData& data) override {
            std::fprintf(stderr, "%s got %.*s\n", name.c_str(), static_cast<int>(data.text.size()),
                         data.text.data());
          }
          std::string name;
        };
        static Named added("added");
        struct OneShot : Named {
          OneShot() : Named("one-shot") {}
          void Send(const LogMessageData& data) override {
            Named::Send(data);
            base_logging::RemoveLogSink(this);
            base_logging::AddLogSink(&added);
          }
        };
        static OneShot one_shot;
        static Named last("last");
        base_logging::AddLogSink(&one_shot);
        base_logging::AddLogSink(&last);
        absl::SetFlag(&FLAGS_logtostderr, false);
        LOG(INFO) << "first";
        std::thread([] { LOG(INFO) << "second"; }).join();
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "one-shot got first\nlast got first\nlast got second\nadded got second\n$");
}

// A change that a global sink's Send asks for is queued, and made before
// any change that another thread starts after that call returned: a second
// thread that waits for the message to leave the sinks and then changes
// the list is never overtaken by the queued change. Each trial widens the
// window with a sleep in Send after the call; the queued change and the
// other thread's change then race for the list.
TEST(LogSinkTest, ChangesFromSendKeepTheirPlaceAmongOtherThreadsChanges) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_logtostderr, false);
  absl::SetFlag(&FLAGS_alsologtostderr, false);
  absl::SetFlag(&FLAGS_stderrthreshold, base_logging::FATAL);
  constexpr int kTrials = 4000;

  struct Counting : LogSink {
    void Send(const LogMessageData&) override { calls.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> calls{0};
  };
  // On the trial's message: asks for its change, lets the other thread go,
  // and stays in Send a little longer.
  struct Changer : LogSink {
    void Send(const LogMessageData& data) override {
      if (data.text != "trial") return;
      change();
      asked.store(true, std::memory_order_release);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    std::function<void()> change;
    std::atomic<bool> asked{false};
  };
  // Whether `sink` is registered now: it hears the next message.
  const auto registered = [](Counting& sink) {
    const int before = sink.calls.load();
    LOG(INFO) << "probe";
    return sink.calls.load() != before;
  };
  const auto run_trial = [](Changer& changer, const std::function<void()>& other_thread) {
    changer.asked = false;
    std::thread logger([] { LOG(INFO) << "trial"; });
    std::thread other([&] {
      while (!changer.asked.load(std::memory_order_acquire)) std::this_thread::yield();
      other_thread();
    });
    logger.join();
    other.join();
  };

  {
    SCOPED_TRACE("a sink adds T from Send, then another thread removes T");
    Counting t;
    Changer adder;
    adder.change = [&] { base_logging::AddLogSink(&t); };
    base_logging::AddLogSink(&adder);
    int still_registered = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      run_trial(adder, [&] { base_logging::RemoveLogSink(&t); });
      if (registered(t)) {
        ++still_registered;
        base_logging::RemoveLogSink(&t);
      }
    }
    base_logging::RemoveLogSink(&adder);
    EXPECT_EQ(still_registered, 0) << "of " << kTrials << " trials";
  }
  {
    SCOPED_TRACE("S removes itself from Send, then another thread removes and adds S");
    struct SelfRemover : Counting {
      void Send(const LogMessageData& data) override {
        Counting::Send(data);
        changer.Send(data);
      }
      Changer changer;
    };
    SelfRemover s;
    s.changer.change = [&] { base_logging::RemoveLogSink(&s); };
    int unregistered = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      base_logging::AddLogSink(&s);
      run_trial(s.changer, [&] {
        base_logging::RemoveLogSink(&s);
        base_logging::AddLogSink(&s);
      });
      if (!registered(s)) ++unregistered;
      base_logging::RemoveLogSink(&s);
    }
    EXPECT_EQ(unregistered, 0) << "of " << kTrials << " trials";
  }
}

// The thread marks around the sink list: a message that a thread writes
// while it is inside the global sinks or changing them, from before it
// asks for the list's lock (a nested message, an allocator hook's), never
// asks for the list again, where the list's lock, which lets a waiting
// writer in before new readers, would make the thread wait for itself.
// A signal handler's message is the one way to write such a message at
// any point of a thread's way through the list, so this test uses one
// (what a handler may use is the raw log: see the test after this one).
// One thread logs to a global sink in a loop, another adds and removes a
// second sink in a loop (so the first one's request for the list often
// waits behind a waiting writer), and a signal every 20 us makes the
// logging thread's handler log: its message goes to standard error as
// bare text whenever the thread is inside the global sinks. Run in a child
// process, with the allocator set up so that the handler's record never
// waits for the interrupted thread, watched for a stall.
std::atomic<int64_t> signal_messages{0};
void LogFromSignalHandler(int) {
  LOG(INFO) << "from the handler";
  signal_messages.fetch_add(1, std::memory_order_relaxed);
}

// In a child: installs `handler` for SIGUSR1; one thread runs `log_once`
// in a loop, another adds and removes a global sink in a loop, and the
// logging thread gets the signal after every `pause_us()` microseconds for
// 2 s, with standard error going to the void. Ends the child with status 1
// and "stalled: ..." when the messages, the changes or the handler's runs
// (which it counts in `handled`) made no progress for 2 s, else with 0 and
// "no stall: ...".
[[noreturn]] void SignalALoggingThreadWhileSinksChange(void (*handler)(int), void (*log_once)(),
                                                      const std::atomic<int64_t>& handled,
                                                      const std::function<int()>& pause_us) {
  alarm(30);
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
  struct Counting : LogSink {
    void Send(const LogMessageData&) override { sent.fetch_add(1); }
    std::atomic<int64_t> sent{0};
  };
  static Counting changing;
  // Lines go to the void; the verdict to the saved standard error.
  const int saved_stderr = dup(2);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 2);
  static std::atomic<bool> stop{false};
  static std::atomic<int64_t> logged{0};
  static std::atomic<int64_t> changes{0};
  std::thread logger([log_once] {
    while (!stop) {
      log_once();
      logged.fetch_add(1);
    }
  });
  std::thread changer([] {
    while (!stop) {
      base_logging::AddLogSink(&changing);
      base_logging::RemoveLogSink(&changing);
      changes.fetch_add(1);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto last_progress = start;
  int64_t last_logged = 0, last_changes = 0, last_handled = 0;
  bool stalled = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    pthread_kill(logger.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us()));
    const auto now = std::chrono::steady_clock::now();
    if (logged != last_logged && changes != last_changes && handled != last_handled) {
      last_logged = logged;
      last_changes = changes;
      last_handled = handled;
      last_progress = now;
    } else if (now - last_progress > std::chrono::seconds(2)) {
      stalled = true;
      break;
    }
  }
  dup2(saved_stderr, 2);
  if (stalled) {
    std::fprintf(stderr, "stalled: %lld messages, %lld changes, %lld from the handler\n",
                 static_cast<long long>(logged.load()), static_cast<long long>(changes.load()),
                 static_cast<long long>(handled.load()));
    std::_Exit(1);
  }
  stop = true;
  logger.join();
  changer.join();
  std::fprintf(stderr, "no stall: %s\n",
               handled > 0 && logged > 0 && changes > 0 ? "all went on" : "idle");
  std::_Exit(0);
}

void LogWhileSignalHandlersLog() {
  // A message's record (15 KB) is then mapped and unmapped on its own:
  // freeing it takes no lock of the allocator's that the handler's own
  // allocation would wait for.
  mallopt(M_MMAP_THRESHOLD, 4096);
  absl::SetFlag(&FLAGS_logtostderr, false);
  absl::SetFlag(&FLAGS_alsologtostderr, false);
  absl::SetFlag(&FLAGS_stderrthreshold, base_logging::FATAL);
  static struct : LogSink {
    void Send(const LogMessageData&) override {}
  } registered;
  base_logging::AddLogSink(&registered);
  SignalALoggingThreadWhileSinksChange(
      &LogFromSignalHandler, [] { LOG(INFO) << "from the thread"; }, signal_messages,
      [] { return 20; });
}

TEST(LogSinkDeathTest, AMessageOnAThreadAtTheSinkListNeverAsksForItAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The handler's message may allocate its record while the interrupted
  // thread is inside AddressSanitizer's allocator, which is not reentrant.
  GTEST_SKIP() << "AddressSanitizer's allocator cannot be entered from a signal handler";
#endif
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer holds a signal back until its thread enters the
  // sanitizer's runtime (never inside the wait for a lock), and reports the
  // handler's allocation of a record as a signal-unsafe call.
  GTEST_SKIP() << "the thread sanitizer never runs a handler inside a lock's wait";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LogWhileSignalHandlersLog(), testing::ExitedWithCode(0),
              "no stall: all went on\n$");
}

// What a signal handler may write with: the raw log. Its thread logs with
// the default flags (standard error, through stdio) in a loop while
// another thread adds and removes a global sink, and a signal every 5 to
// 50 us makes the handler write a raw line. The raw line takes no lock and
// allocates nothing, so the handler never waits for its own thread,
// wherever the signal finds it: inside the allocator, the stdio lock of
// standard error, the formatting of a line or the sink list. Run in a
// child process for 2 s, watched for a stall.
std::atomic<int64_t> raw_handler_lines{0};
void WriteRawLineFromSignalHandler(int) {
  ABSL_RAW_LOG(INFO, "from the handler, line %d of %s", 7, "the test");
  raw_handler_lines.fetch_add(1, std::memory_order_relaxed);
}

void LogWhileSignalHandlersWriteRawLines() {
  static std::mt19937 random(12345);
  static std::uniform_int_distribution<int> pause_us(5, 50);
  SignalALoggingThreadWhileSinksChange(
      &WriteRawLineFromSignalHandler,
      [] {
        static int i = 0;
        LOG(INFO) << "from the thread, message " << i << " at " << 0.25 * i;
        ++i;
      },
      raw_handler_lines, [] { return pause_us(random); });
}

TEST(RawLogDeathTest, ASignalHandlersRawLineNeverWaitsForItsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LogWhileSignalHandlersWriteRawLines(), testing::ExitedWithCode(0),
              "no stall: all went on\n$");
}

// ---- Fork ----

// Children forked while three threads log, writing to standard error or to
// nowhere: a child's message waits for nothing that another thread of the
// parent may have held at the fork, and carries the child's own thread id.
// Each child checks its messages in four ways (its first message; on a
// thread it made; in a grandchild; forked from a thread other than the
// main one) and ends with a status: 0 when every record and prefix showed
// gettid(), 2 when one did not; a child that blocks is ended by its alarm.

// Writes one message with an extra sink that compares the record's id and
// the prefix with the calling thread's id.
bool LogUnderOwnId() {
  struct IdSink : LogSink {
    void Send(const LogMessageData& data) override {
      tid = data.tid;
      line = data.ToString();
    }
    uint32_t tid = 0;
    std::string line;
  } sink;
  LogMessage(BASE_LOGGING_SOURCE_FILE, __LINE__, base_logging::INFO).ToSinkAlso(&sink).stream()
      << "from the child";
  const auto own = static_cast<uint32_t>(syscall(SYS_gettid));
  return sink.tid == own && sink.line.find(" " + std::to_string(own) + " ") != std::string::npos;
}

// Forks a child that runs `check` with a time limit; returns its wait
// status.
int StatusOfChild(bool (*check)()) {
  return base_testing::WaitStatusOfForkedChild(5, [check] { return check() ? 0 : 2; });
}

TEST(LogForkTest, AChildForkedWhileThreadsLogLogsUnderItsOwnId) {
  // A message allocates its record and text.
  if (!base_testing::kChildOfThreadsMayAllocate) {
    GTEST_SKIP() << base_testing::kChildOfThreadsAllocates;
  }
  constexpr int kForksPerCase = 25;
  struct Case {
    const char* name;
    bool (*check)();
  };
  const Case cases[] = {
      {"the child's first message", [] { return LogUnderOwnId() && LogUnderOwnId(); }},
      {"a thread the child made",
       [] {
         bool on_thread = false;
         std::thread([&on_thread] { on_thread = LogUnderOwnId(); }).join();
         return on_thread && LogUnderOwnId();
       }},
      {"a grandchild",
       [] {
         const bool own = LogUnderOwnId();
         const int status = StatusOfChild([] { return LogUnderOwnId(); });
         return own && WIFEXITED(status) && WEXITSTATUS(status) == 0 && LogUnderOwnId();
       }},
  };
  const auto saved_stderr = dup(2);
  const int null_fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  for (const bool to_stderr : {true, false}) {
    SCOPED_TRACE(to_stderr ? "threads log to standard error" : "threads log to nowhere");
    absl::FlagSaver saver;
    absl::SetFlag(&FLAGS_logtostderr, to_stderr);
    absl::SetFlag(&FLAGS_alsologtostderr, false);
    absl::SetFlag(&FLAGS_stderrthreshold, base_logging::FATAL);
    dup2(null_fd, 2);
    LOG(INFO) << "before the forks";  // the forking thread knows its own id
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
      loggers.emplace_back([&stop] {
        while (!stop.load(std::memory_order_relaxed)) LOG(INFO) << "busy";
      });
    }
    struct Outcome {
      std::string name;
      int blocked = 0, wrong_id = 0, other = 0;
    };
    std::vector<Outcome> outcomes;
    const auto tally = [](Outcome& outcome, int status) {
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        ++outcome.blocked;
      } else if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        ++outcome.wrong_id;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++outcome.other;
      }
    };
    for (const Case& c : cases) {
      outcomes.push_back({c.name});
      for (int i = 0; i < kForksPerCase; ++i) {
        tally(outcomes.back(), StatusOfChild(c.check));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    outcomes.push_back({"forked from a thread other than the main one"});
    for (int i = 0; i < kForksPerCase; ++i) {
      int status = -1;
      std::thread([&status] {
        LOG(INFO) << "before the fork";  // the thread knows its own id
        status = StatusOfChild([] { return LogUnderOwnId() && LogUnderOwnId(); });
      }).join();
      tally(outcomes.back(), status);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (std::thread& t : loggers) t.join();
    dup2(saved_stderr, 2);
    for (const Outcome& o : outcomes) {
      EXPECT_EQ(o.blocked + o.wrong_id + o.other, 0)
          << o.name << ": of " << kForksPerCase << " children " << o.blocked << " blocked, "
          << o.wrong_id << " showed another thread id, " << o.other << " ended otherwise";
    }
  }
  close(null_fd);
  close(saved_stderr);
}

// Adding and removing sinks stays prompt while 8 threads log through a
// slow global sink: a waiting change holds new messages back instead of
// waiting for the sinks to fall quiet.
TEST(LogSinkTest, ChangesStayPromptWhileThreadsLogThroughASlowSink) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_logtostderr, false);
  absl::SetFlag(&FLAGS_alsologtostderr, false);
  absl::SetFlag(&FLAGS_stderrthreshold, base_logging::FATAL);
  struct Slow : LogSink {
    void Send(const LogMessageData&) override {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };
  struct Quiet : LogSink {
    void Send(const LogMessageData&) override {}
  };
  Slow slow;
  Quiet other;
  base_logging::AddLogSink(&slow);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 8; ++i) {
    loggers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) LOG(INFO) << "busy";
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Each change waits for the messages in the sinks (about 50 us); 200
  // pairs in 5 s leaves room for a loaded machine. A lock that let the
  // loggers overtake the changes would starve them until the loggers stop.
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < 200; ++i) {
      base_logging::AddLogSink(&other);
      base_logging::RemoveLogSink(&other);
    }
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(done) << "200 add/remove pairs did not finish in 5 s";
  stop = true;
  for (std::thread& t : loggers) t.join();
  changer.join();
  base_logging::RemoveLogSink(&slow);
}

// A callback registered on the message stream may throw when the message
// ends: the standard library drops it, and logging goes on.
void ThrowOnErase(std::ios_base::event event, std::ios_base&, int) {
  if (event == std::ios_base::erase_event) throw std::runtime_error("erase");
}

TEST(LogMessageTest, WhatAStreamCallbackThrowsIsDropped) {
  RecordingSink sink;
  EXPECT_NO_THROW({
    LogMessage("f.cc", 1, 0).ToSinkOnly(&sink).stream()
        << "first" << StreamChange{[](std::ostream& os) { os.register_callback(ThrowOnErase, 0); }};
  });
  LogMessage("f.cc", 2, 0).ToSinkOnly(&sink).stream() << "second";
  EXPECT_THAT(sink.texts(), ElementsAre("first", "second"));
}

// ---- Standard error ----

TEST(LogMessageDeathTest, WarningFlushesStandardErrorAndInfoDoesNot) {
  // A child with a fully buffered standard error shows the flushes.
  EXPECT_EXIT(
      {
        char path[] = "/tmp/base_logging_flush_XXXXXX";
        const int fd = mkstemp(path);
        unlink(path);
        dup2(fd, 2);
        static char buffer[8192];
        setvbuf(stderr, buffer, _IOFBF, sizeof(buffer));
        struct stat st;
        LOG(INFO) << "info";
        fstat(fd, &st);
        const bool info_held = st.st_size == 0;
        LOG(WARNING) << "warning";
        fstat(fd, &st);
        const bool both_out = st.st_size > 0;
        _exit(info_held && both_out ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LogMessageTest, StderrFlagsDecideWhatStandardErrorGets) {
  struct Case {
    bool logtostderr;
    bool alsologtostderr;
    int threshold;
    int severity;
    bool written;
  };
  const Case cases[] = {
      {true, false, 2, 0, true},   {false, false, 2, 0, false}, {false, true, 2, 0, true},
      {false, false, 2, 1, false}, {false, false, 2, 2, true},  {false, false, 1, 1, true},
      {false, false, 3, 2, false},
  };
  for (const Case& c : cases) {
    absl::FlagSaver saver;
    absl::SetFlag(&FLAGS_logtostderr, c.logtostderr);
    absl::SetFlag(&FLAGS_alsologtostderr, c.alsologtostderr);
    absl::SetFlag(&FLAGS_stderrthreshold, c.threshold);
    const std::string err = StderrOf([&] { LogMessage("f.cc", 1, c.severity).stream() << "x"; });
    EXPECT_EQ(!err.empty(), c.written) << c.logtostderr << c.alsologtostderr << c.threshold
                                       << c.severity;
  }
}

// ---- CHECK texts ----

enum class Color { kRed = 1, kBlue = 7 };

struct Streamable {
  int v;
  bool operator==(const Streamable& o) const { return v == o.v; }
};
std::ostream& operator<<(std::ostream& os, const Streamable& s) { return os << "S" << s.v; }

std::string Text(std::string* s) {
  if (s == nullptr) return "(holds)";
  std::string out = *s;
  delete s;
  return out;
}

TEST(CheckOpTest, FailureTexts) {
  using namespace base_logging::internal;  // NOLINT
  const int minus_one = -1;
  const char* const null_text = nullptr;
  int object = 0;
  const std::string str = "abc";
  EXPECT_EQ(Text(Check_GEImpl(minus_one, 0, "depth >= 0")), "depth >= 0 (-1 vs. 0)");
  EXPECT_EQ(Text(Check_GEImpl(1, 0, "1 >= 0")), "(holds)");
  EXPECT_EQ(Text(Check_EQImpl('a', char{10}, "a == b")), "a == b ('a' vs. char value 10)");
  EXPECT_EQ(Text(Check_EQImpl(char{-56}, 'b', "a == b")), "a == b (char value 200 vs. 'b')");
  EXPECT_EQ(Text(Check_EQImpl(static_cast<unsigned char>(200), static_cast<unsigned char>('z'), "u")),
            "u (unsigned char value 200 vs. 'z')");
  EXPECT_EQ(Text(Check_EQImpl(static_cast<signed char>(-5), static_cast<signed char>('q'), "s")),
            "s (signed char value -5 vs. 'q')");
  EXPECT_EQ(Text(Check_EQImpl(true, false, "b")), "b (1 vs. 0)");
  EXPECT_EQ(Text(Check_LTImpl(2.5, 1.25, "d")), "d (2.5 vs. 1.25)");
  EXPECT_EQ(Text(Check_EQImpl(uint64_t{18446744073709551615u}, uint64_t{0}, "u64")),
            "u64 (18446744073709551615 vs. 0)");
  // C++ compares -1 and 4294967295u as equal; unequal mixed values print
  // as they are.
  EXPECT_EQ(Text(Check_EQImpl(-1, 4294967295u, "mixed")), "(holds)");
  EXPECT_EQ(Text(Check_EQImpl(-1, 4294967294u, "mixed")), "mixed (-1 vs. 4294967294)");
  EXPECT_EQ(Text(Check_EQImpl(int64_t{3}, 2.5, "mixed")), "mixed (3 vs. 2.5)");
  EXPECT_EQ(Text(Check_EQImpl(short{-3}, 'a', "mixed")), "mixed (-3 vs. 'a')");
  EXPECT_EQ(Text(Check_EQImpl(str, std::string("abd"), "s")), "s (abc vs. abd)");
  EXPECT_EQ(Text(Check_EQImpl(std::string_view("x"), std::string_view("y"), "v")), "v (x vs. y)");
  EXPECT_EQ(Text(Check_EQImpl(str, "abd", "mixed strings")), "mixed strings (abc vs. abd)");
  EXPECT_EQ(Text(Check_EQImpl(null_text, "t", "c")), "c ((null) vs. t)");
  EXPECT_EQ(Text(Check_EQImpl(static_cast<int*>(nullptr), &object, "p")).substr(0, 14),
            "p ((null) vs. ");
  EXPECT_EQ(Text(Check_NEImpl(static_cast<int*>(nullptr), nullptr, "p")), "p ((null) vs. (null))");
  EXPECT_EQ(Text(Check_EQImpl(Color::kRed, Color::kBlue, "e")), "e (1 vs. 7)");
  EXPECT_EQ(Text(Check_EQImpl(Streamable{1}, Streamable{2}, "o")), "o (S1 vs. S2)");
}

TEST(CheckOpTest, StringComparisons) {
  struct Case {
    std::string* (*check)(const char*, const char*, const char*);
    const char* s1;
    const char* s2;
    const char* expected;
  };
  const Case cases[] = {
      {Check_STREQImpl, nullptr, nullptr, "(holds)"},
      {Check_STREQImpl, nullptr, "a", "t ( vs. a)"},
      {Check_STREQImpl, "a", "a", "(holds)"},
      {Check_STREQImpl, "a", "A", "t (a vs. A)"},
      {Check_STRNEImpl, nullptr, nullptr, "t ( vs. )"},
      {Check_STRNEImpl, nullptr, "a", "(holds)"},
      {Check_STRNEImpl, "a", "a", "t (a vs. a)"},
      {Check_STRCASEEQImpl, "abc", "ABC", "(holds)"},
      {Check_STRCASEEQImpl, "abc", nullptr, "t (abc vs. )"},
      {Check_STRCASENEImpl, "abc", "ABC", "t (abc vs. ABC)"},
      {Check_STRCASENEImpl, "abc", "abd", "(holds)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.check(c.s1, c.s2, "t")), c.expected)
        << (c.s1 ? c.s1 : "null") << " / " << (c.s2 ? c.s2 : "null");
  }
}

TEST(CheckOpTest, BuilderAndValuePrinters) {
  CheckOpMessageBuilder builder("x == y");
  MakeCheckOpValueString(builder.ForVar1(), static_cast<const void*>(nullptr));
  MakeCheckOpValueString(builder.ForVar2(), '\t');
  EXPECT_EQ(Text(builder.NewString()), "x == y ((null) vs. char value 9)");
}

TEST(CheckTest, PassingChecksDoNotEvaluateTheMessage) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  CHECK(true) << count();
  CHECK_EQ(1, 1) << count();
  CHECK_STREQ("a", "a") << count();
  int value = 3;
  EXPECT_EQ(CHECK_NOTNULL(&value), &value);
  EXPECT_EQ(evaluated, 0);
}

// ---- The fatal path ----

TEST(CheckDeathTest, ComparisonTextThenTheTrace) {
  const int depth = -1;
  EXPECT_DEATH(CHECK_GE(depth, 0) << "more",
               "F[0-9]{4} .* logging_test\\.cc:[0-9]+\\] Check failed: depth >= 0 \\(-1 vs\\. 0\\) more\n"
               "\\*\\*\\* Check failure stack trace: \\*\\*\\*\n    @ ");
}

TEST(CheckDeathTest, Texts) {
  int* p = nullptr;
  EXPECT_DEATH(CHECK_NOTNULL(p), "logging_test\\.cc:[0-9]+\\] Check failed: 'p' Must be non-null \n");
  const char* null_text = nullptr;
  EXPECT_DEATH(CHECK_STREQ(null_text, "x"), "Check failed: null_text == \"x\" \\( vs\\. x\\)");
  EXPECT_DEATH(CHECK(1 + 1 == 3) << "math", "Check failed: 1 \\+ 1 == 3 math");
  errno = EACCES;
  EXPECT_DEATH(PCHECK(false) << "p", "Check failed: false p: Permission denied \\[13\\]");
}

TEST(CheckDeathTest, EveryFatalMessageGetsTheBannerAndTrace) {
  EXPECT_DEATH(LOG(FATAL) << "plain fatal",
               "plain fatal\n\\*\\*\\* Check failure stack trace: \\*\\*\\*\n");
}

TEST(CheckDeathTest, QuietFatalExitsWithStatusOneWithoutTrace) {
  EXPECT_EXIT(QCHECK(false) << "quiet", testing::ExitedWithCode(1),
              testing::AllOf(HasSubstr("Check failed: false quiet"),
                             Not(HasSubstr("stack trace"))));
  EXPECT_EXIT(LOG(QFATAL) << "quiet too", testing::ExitedWithCode(1),
              testing::AllOf(HasSubstr("quiet too"), Not(HasSubstr("stack trace"))));
}

TEST(CheckDeathTest, FatalToSinksOnlyAbortsWithoutBanner) {
  struct PrintingSink : LogSink {
    void Send(const LogMessageData& data) override {
      std::fprintf(stderr, "sink got [%.*s] first=[%s]", static_cast<int>(data.text.size()),
                   data.text.data(), base_logging::FirstFatalText().c_str());
    }
  };
  EXPECT_DEATH(
      {
        PrintingSink sink;
        LogMessage("f.cc", 1, base_logging::FATAL).ToSinkOnly(&sink).stream() << "to sink";
      },
      testing::AllOf(HasSubstr("sink got [to sink] first=[to sink\n]"),
                     Not(HasSubstr("stack trace"))));
}

TEST(FatalTest, WithoutExitOnFatalAFatalMessageReturns) {
  base_logging::SetExitOnFatal(false);
  const std::string err = StderrOf([] { LogMessage("f.cc", 1, base_logging::FATAL).stream() << "survived"; });
  base_logging::SetExitOnFatal(true);
  EXPECT_TRUE(base_logging::ExitOnFatal());
  EXPECT_THAT(err, MatchesRegex("F.* f\\.cc:1\\] survived\n"));
  EXPECT_EQ(base_logging::FirstFatalText(), "");
  // The fatal class aborts regardless.
  EXPECT_DEATH(
      {
        base_logging::SetExitOnFatal(false);
        LOG(FATAL) << "still dies";
      },
      "still dies");
}

TEST(FatalTest, ACheckInAFlagDefaultStillReachesStandardError) {
  // While a default of the environment flags is computed, the fatal path
  // must not read those flags (Abseil would wait for this very thread).
  EXPECT_DEATH(
      {
        base_logging::internal::FlagDefaultScope scope;
        CHECK(false) << "inside a flag default";
      },
      "inside a flag default\n\\*\\*\\* Check failure stack trace");
}

TEST(FatalTest, NoOpHooksOfThisPlatform) {
  base_logging::InitFailureHooks(0);
  base_logging::NoteFatalErrorText("text", 4);
  EXPECT_EQ(StderrOf([] { base_logging::WriteFatalMessage(); }), "");
}

// ---- Stack dumps ----

ABSL_ATTRIBUTE_NOINLINE int Recurse(int n, std::string* out, void (*dump)(std::string*)) {
  if (n == 0) {
    dump(out);
    return 0;
  }
  const int r = Recurse(n - 1, out, dump) + 1;
  asm volatile("" ::: "memory");  // no tail call
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = absl::StrSplit(text, '\n', absl::SkipEmpty());
  return lines;
}

TEST(StackTraceTest, DepthFollowsTheLimitUpTo64) {
  auto dump = [](std::string* out) { base_logging::DumpStackTrace(0, base_logging::WriteToString, out); };
  struct Case {
    int limit;
    size_t lines;
  };
  for (const Case c : {Case{3, 3}, Case{1000, 64}, Case{64, 64}, Case{0, 0}, Case{-4, 0}}) {
    absl::FlagSaver saver;
    absl::SetFlag(&FLAGS_dump_stack_frames_limit, c.limit);
    std::string out;
    Recurse(80, &out, dump);
    EXPECT_EQ(Lines(out).size(), c.lines) << c.limit;
  }
}

TEST(StackTraceTest, FrameLinesWithAndWithoutSymbols) {
  auto dump = [](std::string* out) { base_logging::DumpStackTrace(0, base_logging::WriteToString, out); };
  std::string out;
  Recurse(2, &out, dump);
  std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_THAT(line, MatchesRegex("    @ +0x[0-9a-f]+  .+"));
  EXPECT_THAT(out, HasSubstr("Recurse"));

  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  out.clear();
  Recurse(2, &out, dump);
  for (const std::string& line : Lines(out)) EXPECT_THAT(line, MatchesRegex("    @ +0x[0-9a-f]+"));
  EXPECT_THAT(out, Not(HasSubstr("Recurse")));
}

TEST(StackTraceTest, OtherDumps) {
  const std::string trace = base_logging::CurrentStackTrace();
  EXPECT_THAT(trace, StartsWith("Stack trace:\n    @ "));
  EXPECT_THAT(trace, HasSubstr("StackTraceTest_OtherDumps"));

  void* stack[2] = {reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0x5678)};
  std::string out;
  base_logging::DumpPCAndStackTrace(reinterpret_cast<void*>(0x1000), stack, 2,
                                    base_logging::WriteToString, &out);
  EXPECT_THAT(Lines(out), ElementsAre(MatchesRegex("PC: @ +0x1000  .*"),
                                      MatchesRegex("    @ +0x1234  .*"),
                                      MatchesRegex("    @ +0x5678  .*")));

  auto with_context = [](std::string* s) {
    base_logging::DumpStackFramesWithContext(nullptr, base_logging::WriteToString, s);
  };
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 5);
  out.clear();
  Recurse(20, &out, with_context);
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_THAT(lines[i], MatchesRegex("    @ +0x[0-9a-f]+  ( +[0-9]+|\\(unknown\\))  .+"));
  EXPECT_THAT(lines[4], MatchesRegex("    @ \\.\\.\\. and at least [0-9]+ more frames"));

  out.clear();
  base_logging::DumpRegisters(nullptr, base_logging::WriteToString, &out);
  EXPECT_EQ(out, "Register dump on this platform in not yet supported\n");
  EXPECT_EQ(base_logging::GetProgramCounter(nullptr), nullptr);
}

int g_hook_count = -1;
void CountingHook(void* const[], int count, base_logging::DebugWriter* writer, void* arg) {
  g_hook_count = count;
  writer("hook line\n", arg);
}

TEST(StackTraceTest, HookAndSnapshot) {
  EXPECT_EQ(base_logging::GetStackTraceDumpHook(), nullptr);
  base_logging::SetStackTraceDumpHook(CountingHook);
  std::string out;
  base_logging::DumpStackTrace(0, base_logging::WriteToString, &out);
  base_logging::SetStackTraceDumpHook(nullptr);
  EXPECT_EQ(static_cast<size_t>(g_hook_count) + 1, Lines(out).size());
  EXPECT_THAT(out, testing::EndsWith("hook line\n"));

  base_logging::StackTraceSnapshot snapshot;
  snapshot.Capture(0);
  EXPECT_GT(snapshot.depth(), 0);
  EXPECT_LE(snapshot.depth(), base_logging::StackTraceSnapshot::kMaxDepth);
}

TEST(LogBacktraceAtTest, TheNamedLineCarriesAStackTrace) {
  base_logging::InitializeLogging();
  EXPECT_TRUE(base_logging::IsLoggingInitialized());
  absl::FlagSaver saver;
  RecordingSink sink;
  const int line = __LINE__ + 3;
  absl::SetFlag(&FLAGS_log_backtrace_at, "logging_test.cc:" + std::to_string(line));
  for (int i = 0; i < 2; ++i) {
    LogMessage(__FILE__, __LINE__, 0).ToSinkOnly(&sink).stream() << "at the line";
    LogMessage(__FILE__, __LINE__, 0).ToSinkOnly(&sink).stream() << "elsewhere";
  }
  ASSERT_EQ(sink.entries.size(), 4u);
  EXPECT_THAT(sink.entries[0].text, MatchesRegex(" \\(stacktrace:\n    @ (.|\n)*\\) at the line"));
  EXPECT_EQ(sink.entries[1].text, "elsewhere");
  // Values without a valid line turn it off.
  for (const char* value : {"logging_test.cc", "logging_test.cc:x", ""}) {
    absl::SetFlag(&FLAGS_log_backtrace_at, value);
    sink.entries.clear();
    LogMessage(__FILE__, line, 0).ToSinkOnly(&sink).stream() << "t";
    EXPECT_EQ(sink.entries.at(0).text, "t") << value;
  }
}

// ---- Raw log and Abseil's internal messages ----

TEST(RawLogTest, PrefixAndSilentInit) {
  const std::string err = StderrOf([] { ABSL_RAW_LOG(WARNING, "raw %d", 7); });
  EXPECT_THAT(err, MatchesRegex("W0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ logging_test\\.cc:[0-9]+\\] RAW: raw 7\n"));

  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_silent_init, true);
  EXPECT_EQ(StderrOf([] { ABSL_RAW_LOG(INFO, "hidden"); }), "");
  EXPECT_THAT(StderrOf([] { ABSL_RAW_LOG(WARNING, "shown"); }), HasSubstr("RAW: shown"));
}

TEST(RawLogTest, ConfiguredLoggingVetoesQuietSeverities) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_logtostderr, false);
  base_logging::SetLoggingConfigured(true);
  const std::string warning = StderrOf([] { ABSL_RAW_LOG(WARNING, "vetoed"); });
  const std::string error = StderrOf([] { ABSL_RAW_LOG(ERROR, "kept"); });
  absl::SetFlag(&FLAGS_alsologtostderr, true);
  const std::string also = StderrOf([] { ABSL_RAW_LOG(INFO, "also"); });
  base_logging::SetLoggingConfigured(false);
  EXPECT_EQ(warning, "");
  EXPECT_THAT(error, HasSubstr("RAW: kept"));
  EXPECT_THAT(also, HasSubstr("RAW: also"));
}

TEST(RawLogTest, APrefixThatDoesNotFitVetoesTheLine) {
  char buffer[20];
  char* p = buffer;
  int size = sizeof(buffer);
  EXPECT_FALSE(base_logging::RawLogPrefix(absl::LogSeverity::kError, "f.cc", 1, &p, &size));
  EXPECT_EQ(p, buffer);
  char big[200];
  p = big;
  size = sizeof(big);
  ASSERT_TRUE(base_logging::RawLogPrefix(absl::LogSeverity::kError, "dir\\f.cc", 1, &p, &size));
  EXPECT_EQ(size, static_cast<int>(sizeof(big) - (p - big)));
  EXPECT_THAT(std::string(big, p), MatchesRegex("E0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ f\\.cc:1\\] RAW: "));
}

TEST(RawLogDeathTest, TimeZoneAndFatal) {
  EXPECT_DEATH(
      {
        setenv("TZ", "UTC", 1);
        base_logging::InitRawLogTimeZone();
        ABSL_RAW_LOG(FATAL, "raw fatal");
      },
      "F[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ logging_test\\.cc:[0-9]+\\] RAW: raw "
      "fatal\n    @ ");
}

TEST(InternalLogTest, AbseilMessagesBecomeLogLines) {
  EXPECT_EQ(absl::raw_logging_internal::internal_log_function.Load(), &base_logging::LogInternalMessage);
  const std::string err = StderrOf([] {
    absl::raw_logging_internal::internal_log_function(absl::LogSeverity::kWarning, "absl/x/y.cc", 17,
                                                      "internal text");
  });
  EXPECT_THAT(err, MatchesRegex("W[0-9]{4} .* y\\.cc:17\\] internal text\n"));
  EXPECT_DEATH(base_logging::LogInternalMessage(absl::LogSeverity::kFatal, "z.cc", 3, "internal fatal"),
               "z\\.cc:3\\] internal fatal\n\\*\\*\\* Check failure stack trace");
}

// ---- Flags ----

TEST(LoggingFlagsTest, RegisteredWithTheirFilesHelpAndDefaults) {
  struct Case {
    const char* name;
    const char* file;
    const char* default_value;
    const char* help_start;
  };
  const Case cases[] = {
      {"logtostderr", "base/logging", nullptr, "log messages go to stderr instead of logfiles"},
      {"alsologtostderr", "base/logging", nullptr, "log messages go to stderr in addition to logfiles"},
      {"stderrthreshold", "base/logging", nullptr,
       "log messages at or above this level are copied to stderr in addition to logfiles. This flag "
       "obsoletes --alsologtostderr. "},
      {"minloglevel", "base/logging", "0",
       "Messages logged at a lower level than this don't actually get logged anywhere"},
      {"log_link", "base/logging", "",
       "Put additional links to the log files in this directory. Has limited applicability on "
       "non-prod platforms."},
      {"logbuflevel", "base/logging", "0",
       "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means buffer "
       "INFO only; ...). Has limited applicability on non-prod platforms."},
      {"threaded_logging", "base/logging", "true",
       "Move logging into separate thread so that application threads do not get stuck on slow or "
       "busy disks. By default this does not enable threaded logging for severities above WARNING "
       "level. The flag -logbuflevel can be used to enable it for those levels as well. Has no "
       "effect unless the threading library has been linked into binary. Has limited applicability "
       "on non-prod platforms."},
      {"log_backtrace_at", "base/logging", "", "Emit a backtrace when logging at file:linenum."},
      {"log_prefix", "base/logging", "true", "Prepend the log prefix to the start of each log line"},
      {"silent_init", "base/logging", "false", "No log message on initialization"},
      {"dump_all_maps_on_failure", "base/examine_stack", "false",
       "Include all mappings (rather than just code files) from/proc/self/maps in a failure dump"},
      {"symbolize_stacktrace", "base/examine_stack", "true",
       "Symbolize the stack trace in the tombstone (and any stack trace dumped with various "
       "Dump*StackTrace() functions)"},
      {"skip_address_map", "base/examine_stack", "false", "Skip the address map in the tombstone"},
      {"dump_stack_frames_limit", "base/examine_stack", "64",
       "Maximum number of stack frames to print. Caution: increasing the default may cause timeout "
       "during stack printing. You may need to adjust --stacktrace_timeout and/or set "
       "--alarm_on_failure=no."},
      {"procfs_prefix", "base/proc_maps", "",
       "string to prepend to /proc filenames opened via OpenProcFile"},
      {"v", "base/vlog_is_on", "0", "Show all VLOG(m) messages for m <= this. Overridable by --vmodule."},
      {"vmodule", "base/vlog_is_on", "",
       "per-module verbose level. Argument is a comma-separated list of <module name>=<log level>. "
       "<module name> is a glob pattern, matched against the filename base (that is, name ignoring "},
  };
  for (const Case& c : cases) {
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(c.name);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_EQ(flag->Filename(), c.file) << c.name;
    EXPECT_THAT(flag->Help(), StartsWith(c.help_start)) << c.name;
    if (std::strcmp(c.name, "vmodule") != 0) {
      EXPECT_EQ(flag->Help(), c.help_start) << c.name;
    }
    if (c.default_value != nullptr) {
      EXPECT_EQ(flag->DefaultValue(), c.default_value) << c.name;
    }
  }
  EXPECT_THAT(absl::FindCommandLineFlag("vmodule")->Help(),
              testing::EndsWith("<log level> overrides any value given by --v."));
}

// Runs the probe program with exactly `env` as its environment.
struct ProbeResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

ProbeResult RunProbe(const char* mode, std::vector<std::string> env) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = BASE_LOGGING_PROBE;
  std::string mode_arg = mode;
  char* argv[] = {program.data(), mode_arg.data(), nullptr};
  pid_t pid = -1;
  ProbeResult result;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) return result;
  result.out = ReadAll(out_pipe[0]);
  result.err = ReadAll(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TEST(LoggingFlagsTest, EnvironmentDefaults) {
  struct Case {
    std::vector<std::string> env;
    const char* flags;
    const char* error;  // text of the "ERROR: " line, or null for none
  };
  const Case cases[] = {
      {{}, "logtostderr=1 alsologtostderr=0 stderrthreshold=2", nullptr},
      {{"ZENTOR_LOGTOSTDERR= No "}, "logtostderr=0 alsologtostderr=0 stderrthreshold=2", nullptr},
      {{"ZENTOR_LOGTOSTDERR=0", "ZENTOR_ALSOLOGTOSTDERR=YES"},
       "logtostderr=0 alsologtostderr=1 stderrthreshold=2", nullptr},
      {{"ZENTOR_LOGTOSTDERR=maybe"}, "logtostderr=1 alsologtostderr=0 stderrthreshold=2",
       "ERROR: environment variable ZENTOR_LOGTOSTDERR has the value 'maybe'"},
      {{"ZENTOR_ALSOLOGTOSTDERR=maybe"}, "logtostderr=1 alsologtostderr=0 stderrthreshold=2",
       "ERROR: environment variable ZENTOR_ALSOLOGTOSTDERR has the value 'maybe'"},
      {{"MARL_TASK_HANDLE="}, "logtostderr=1 alsologtostderr=0 stderrthreshold=3", nullptr},
      {{"MARL_TASK_HANDLE=0"}, "logtostderr=1 alsologtostderr=0 stderrthreshold=3", nullptr},
  };
  for (const Case& c : cases) {
    const ProbeResult r = RunProbe("flags", c.env);
    const std::string where = c.env.empty() ? "(no environment)" : c.env[0];
    EXPECT_EQ(r.status, 0) << where;
    EXPECT_EQ(r.out, std::string(c.flags) + "\n") << where;
    if (c.error == nullptr) {
      EXPECT_EQ(r.err, "") << where;
    } else {
      EXPECT_THAT(r.err, StartsWith(c.error)) << where;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

TEST(LoggingFlagsTest, EnvironmentSteersStandardError) {
  EXPECT_EQ(Lines(RunProbe("lines", {}).err).size(), 3u);
  const std::vector<std::string> quiet = Lines(RunProbe("lines", {"ZENTOR_LOGTOSTDERR=false"}).err);
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_THAT(quiet[0], HasSubstr("] error line"));
  EXPECT_EQ(RunProbe("lines", {"ZENTOR_LOGTOSTDERR=n", "MARL_TASK_HANDLE=1"}).err, "");
  EXPECT_EQ(Lines(RunProbe("lines", {"ZENTOR_LOGTOSTDERR=n", "ZENTOR_ALSOLOGTOSTDERR=t"}).err).size(),
            3u);
}

// Children forked while another thread makes the process's first message
// of a kind (a probe mode): each child writes one at once, with 5 s to do
// it. In fresh processes (the probe), each forking a child after another
// until that first message is done. On a busy machine that message often
// ends before the forking thread gets a core again, and a process forks no
// child: then more processes run, until enough children were forked or
// ten times the planned processes ran.
//
// A child's message allocates its record and text: the plain build only.
void ExpectNoChildForkedDuringAFirstMessageBlocks(const char* mode) {
  if (!base_testing::kChildOfThreadsMayAllocate) {
    GTEST_SKIP() << base_testing::kChildOfThreadsAllocates;
  }
  constexpr int kRounds = 30;
  constexpr int kEnoughForks = 30;
  const std::string max_forks = "PROBE_MAX_FORKS=64";
  int rounds = 0, forks = 0, blocked = 0, other = 0;
  for (; rounds < kRounds || (forks < kEnoughForks && rounds < 10 * kRounds); ++rounds) {
    const ProbeResult r = RunProbe(mode, {max_forks});
    ASSERT_EQ(r.status, 0) << r.err;
    int f = 0, b = 0, o = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "forks=%d blocked=%d other=%d", &f, &b, &o), 3) << r.out;
    forks += f;
    blocked += b;
    other += o;
  }
  EXPECT_EQ(blocked, 0) << "of " << forks << " children in " << rounds << " processes";
  EXPECT_EQ(other, 0) << "of " << forks << " children in " << rounds << " processes";
  if (forks == 0) {
    GTEST_SKIP() << "no process forked a child during its first message, in " << rounds
                 << " processes: the machine is too busy for this test";
  }
}

// PLOG's table of errno texts is made at load, so no child waits for the
// thread that was making it.
TEST(LogForkTest, AChildForkedDuringTheFirstPlogCanPlog) {
  ExpectNoChildForkedDuringAFirstMessageBlocks("first-plog-fork");
}

// LOG_EVERY_N_SEC reads the monotonic clock: no child waits for a
// one-time measurement of a clock's frequency that another thread made.
TEST(LogForkTest, AChildForkedDuringTheFirstLogEveryNSecCanWriteOne) {
  ExpectNoChildForkedDuringAFirstMessageBlocks("first-every-n-sec-fork");
}

TEST(VLogSiteTest, BeforeTheRegistryExistsOnlyLevelZeroIsOnAndNothingIsLinked) {
  const ProbeResult r = RunProbe("early-vlog", {});
  EXPECT_EQ(r.out, "on0=1 on1=0 linked=0 on1_now=0 linked_now=1\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
