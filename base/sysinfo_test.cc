/*
 * Checks the system queries and the user-name lookup by what a caller can observe: answers, lines
 * written to stderr and the exit status of child processes. Report counts and caches last as long
 * as the process, so the expected line counts hold only while no earlier test in that process has
 * made the same query. Many log prefixes searched for contain a source line number, which ties the
 * tests to the line each query reports. Bodies that may hang or end the process run in a child,
 * whose exit code and stderr carry the result back.
 */
#include "base/sysinfo.h"

#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "base/logging.h"
#include "base/testing/forked_child.h"
#include "base/testing/text_counts.h"
#include "base/timer.h"
#include "base/tracer.h"
#include "base/user_name.h"
#include "gtest/gtest.h"

namespace {

using base_testing::CountOf;

// Every unsupported query reports its message for its first three calls
// only, and answers its placeholder each time.
TEST(SysinfoTest, BootTimeIsSilentFromTheFourthCall) {
  ::testing::internal::CaptureStderr();
  // Uses up the three reports that BootTime has in this process. A second run of this test in the
  // same process would find none left and fail.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(BootTime(), 0);
  const std::string first_three = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(first_three, "BootTime(): OS not supported"), 3) << first_three;
  EXPECT_EQ(CountOf(first_three, "sysinfo.cc:829]"), 3) << first_three;
  // rfind with position 0 can match only at the very start, so this is a starts-with test: 0 when
  // the output begins with "E", npos otherwise.
  EXPECT_EQ(first_three.rfind("E", 0), 0u) << "ERROR lines: " << first_three;

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(BootTime(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SysinfoTest, CachedAndPlainVirtualProcessSizeShareOneCount) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(VirtualProcessSize(), 0);
  EXPECT_EQ(CachedVirtualProcessSize(), 0);  // first call: refreshes
  EXPECT_EQ(CachedVirtualProcessSize(), 0);  // within 300 s: cached
  EXPECT_EQ(VirtualProcessSize(), 0);
  // The fourth query in all: plain, refresh, plain, plain. The first three use up the shared
  // count, so this one must be silent and the total below stays 3, not 4.
  EXPECT_EQ(VirtualProcessSize(), 0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(out, "VirtualProcessSize(): OS not supported"), 3) << out;
  EXPECT_EQ(CountOf(out, ":634]"), 3) << out;
}

// The cached queries refresh with their lock released: the refresh logs,
// and a log sink may ask for a cached value (a sink that adds the
// process's memory use to each line). In a fresh child with a time limit:
// a sink that waited for the lock its own thread holds would never return.
[[noreturn]] void AskFromASinkWhileTheRefreshLogs() {
  // SIGALRM's default action kills the process, so a deadlock shows up as a wrong exit status
  // after 20 seconds instead of a test that hangs.
  alarm(20);
  struct AskingSink : LogSink {
    // Runs while a refresh is still inside its logging call, on the same thread. It prints with
    // fprintf because logging its own output would feed further lines back to the sinks.
    void Send(const LogMessageData& data) override {
      std::fprintf(stderr, "sink: %lld %lld %.*s\n",
                   static_cast<long long>(CachedVirtualProcessSize()),
                   static_cast<long long>(CachedMemoryUsage()),
                   static_cast<int>(data.text.size()), data.text.data());
    }
  };
  static AskingSink sink;
  base_logging::AddLogSink(&sink);
  CachedVirtualProcessSize();
  CachedMemoryUsage();
  // Reached only when both refreshes have returned, so exit code 0 is itself the proof that
  // neither blocked.
  std::exit(0);
}

TEST(SysinfoDeathTest, ASinkMayAskForACachedValueWhileTheRefreshLogs) {
  // The threadsafe style runs the test binary anew for the child, so its caches are empty and its
  // report counts are at zero whatever ran here before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AskFromASinkWhileTheRefreshLogs(), ::testing::ExitedWithCode(0),
              "sink: 0 -1 VirtualProcessSize\\(\\): OS not supported\n");
}

TEST(SysinfoTest, CachedMemoryUsageRefreshesOnceAndAnswersMinusOne) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CachedMemoryUsage(), -1);
  EXPECT_EQ(CachedMemoryUsage(), -1);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(out, "MemoryUsage(): OS not supported"), 1) << out;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MemoryUsage(getpid()), -1);
  int64_t peak = 5;
  EXPECT_EQ(MemoryUsage(getpid(), &peak), -1);
  EXPECT_EQ(MemoryUsage(getpid()), -1);
  // Both forms of MemoryUsage share one count with the cached query. The refresh above took the
  // first report, the next two calls take the remaining two, and the last call is silent: 2 lines
  // from 3 calls.
  EXPECT_EQ(CountOf(::testing::internal::GetCapturedStderr(), ":887]"), 2);
}

TEST(SysinfoTest, PlaceholderAnswers) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Nice(getpid()), -2147483647);
  EXPECT_EQ(GetProcessThreadCount(), -1);
  EXPECT_EQ(SystemLoadAverageForTimeRange(1), 0.0);
  EXPECT_EQ(SystemLoadAverageForTimeRange(5, true), 0.0);
  EXPECT_EQ(FreeMem(), -1);
  EXPECT_EQ(VirtualMemorySize(getpid()), -1);
  // A non-empty vector makes "left alone" visible: a query that cleared or filled it would change
  // the size from 1.
  std::vector<std::string> args = {"kept"};
  EXPECT_FALSE(CommandLine(getpid(), &args));
  EXPECT_EQ(args.size(), 1u);
  std::vector<pid_t> pids;
  EXPECT_FALSE(ProcessList(&pids));
  EXPECT_EQ(ProcessGroup(getpid()), 0);
  EXPECT_EQ(ProcessExePath(getpid()), "");
  EXPECT_EQ(ThreadGroup(getpid()), 0);
  EXPECT_EQ(ProcessPageFaults(), 0);
  EXPECT_EQ(NumOpenFDs(), -1);
  EXPECT_EQ(NominalCpuFrequency(), -1.0);
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The texts must match exactly: "ProcessList" and "NumOpenFDs" are reported without the
  // parentheses that the others have.
  for (const char* message :
       {"Nice(): OS not supported", "GetProcessThreadCount(): OS not supported",
        "FreeMem(): OS not supported", "VirtualMemorySize(): OS not supported",
        "CommandLine(): OS not supported", "ProcessList: OS not supported",
        "ProcessGroup(): OS not supported", "ProcessExePath(): OS not supported",
        "ThreadGroup(): OS not supported", "ProcessPageFaults(): OS not supported",
        "NumOpenFDs: OS not supported"}) {
    EXPECT_EQ(CountOf(out, message), 1) << message;
  }
  // The two forms share one message, so one call of each gives two lines.
  EXPECT_EQ(CountOf(out, "SystemLoadAverageForTimeRange(): OS not supported"), 2);
}

TEST(SysinfoTest, MemoryStatsAreClearedWhileTheGivenTimeLies) {
  MemoryStats stats;
  // Fills the struct with non-zero bytes, so the zeros checked below can only come from the call.
  std::memset(&stats, 0x5a, sizeof(stats));
  EXPECT_EQ(sizeof(stats), 40u);
  ::testing::internal::CaptureStderr();
  // An hour ahead of now satisfies "now is below valid_until", which selects the clearing branch
  // and must log nothing.
  EXPECT_TRUE(GetMemoryStats(&stats, static_cast<int64_t>(time(nullptr)) + 3600));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The first and last fields stand at the two ends of the 40 bytes, so a clear that stopped short
  // would show.
  EXPECT_EQ(stats.total_bytes, 0);
  EXPECT_EQ(stats.swap_free_bytes, 0);

  stats.free_bytes = 99;
  ::testing::internal::CaptureStderr();
  // Time 0 is long past, so this form falls through to the unsupported answer. Together with the
  // next call it makes two reports of one shared message.
  EXPECT_FALSE(GetMemoryStats(&stats, 0));
  EXPECT_FALSE(GetMemoryStats(&stats));
  EXPECT_EQ(CountOf(::testing::internal::GetCapturedStderr(), "GetMemoryStats(): OS not supported"),
            2);
  EXPECT_EQ(stats.free_bytes, 99) << "left alone";
}

TEST(SysinfoTest, TimeQueriesWriteARawLineEveryCall) {
  ::testing::internal::CaptureStderr();
  // Four calls, one more than the limited queries would report, so a count of 4 below shows that
  // no limit applies here.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ProcessUserCpuTime(), absl::ZeroDuration());
  EXPECT_EQ(ProcessSystemCpuTime(), absl::ZeroDuration());
  EXPECT_EQ(ThreadUserCpuTime(), absl::ZeroDuration());
  EXPECT_EQ(ThreadSystemCpuTime(), absl::ZeroDuration());
  EXPECT_EQ(ProcessCreationTime(), absl::InfinitePast());
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(out, "1337] RAW: OS not supported"), 4) << out;
  for (const char* line : {":1348]", ":1359]", ":1382]", ":1410]"}) {
    EXPECT_EQ(CountOf(out, line), 1) << line;
  }
}

TEST(SysinfoTest, PhysicalMemoryIsAskedOnce) {
  const int64_t bytes = PhysicalMemoryBytes();
  // The cast comes before the multiplication, so the product is formed in 64 bits even where long
  // has 32.
  EXPECT_EQ(bytes, static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE));
  EXPECT_GT(bytes, int64_t{1} << 20);
  EXPECT_EQ(PhysicalMemoryBytes(), bytes);
  // Stays 1 even if something earlier in the process asked for the memory size, because the cache
  // outlives a single test.
  EXPECT_EQ(sysinfo_internal::PhysicalMemoryQueryCount(), 1);
}

TEST(SysinfoTest, ProcessLookups) {
  EXPECT_EQ(ParentProcessId(getpid()), getppid());
  ProcessEntry entry;
  ASSERT_TRUE(ProcessExists(getpid(), &entry));
  EXPECT_EQ(entry.pid, getpid());
  EXPECT_EQ(entry.parent_pid, getppid());
  std::ifstream comm("/proc/self/comm");
  std::string name;
  // getline drops the newline that ends the comm file, leaving the bare name for the comparison.
  std::getline(comm, name);
  EXPECT_EQ(entry.exe_file, name);
  EXPECT_EQ(ProcessNameForPid(getpid()), name);
  EXPECT_TRUE(ProcessExists(getppid(), nullptr));

  // Ids that name no process: beyond the kernel's limit, zero, negative.
  for (pid_t unknown : {pid_t{0x7ffffff0}, pid_t{0}, pid_t{-4}}) {
    EXPECT_FALSE(ProcessExists(unknown, &entry)) << unknown;
    EXPECT_EQ(ParentProcessId(unknown), 0) << unknown;
    EXPECT_EQ(ProcessNameForPid(unknown), "") << unknown;
  }
  // A thread of this process is no process of its own.
  std::thread([&] {
    // Linux lets /proc/<tid> be opened although a listing of /proc does not show it, so a lookup
    // that merely tried the path would wrongly find this thread.
    const pid_t own = static_cast<pid_t>(syscall(SYS_gettid));
    EXPECT_FALSE(ProcessExists(own, nullptr));
  }).join();
}

TEST(SysinfoTest, StartTimeIsRecordedAndReplaced) {
  RecordStartTime();
  const absl::Time first = StartTime();
  EXPECT_LE(first, absl::Now());
  EXPECT_GE(MillisecondsSinceStart(), 0);
  // The pause makes the second record strictly later, which the EXPECT_GT below needs; without it
  // two close clock readings could be equal.
  absl::SleepFor(absl::Milliseconds(2));
  RecordStartTime();
  EXPECT_GT(StartTime(), first);
}

TEST(SysinfoDeathTest, StartTimeBeforeRecordingEndsTheProcess) {
  // Death tests run first, before any test recorded the start time.
  EXPECT_DEATH(StartTime(), "RecordStartTime\\(\\) has not run");
  // Each death statement runs in its own child, so the first one ending does not stop the second.
  EXPECT_DEATH(MillisecondsSinceStart(), "RecordStartTime\\(\\) has not run");
}

// Readers racing a thread that records the start time again and again:
// every time read is one of the records, and a reader never sees an older
// record after a newer one.
TEST(SysinfoTest, ReadersRacingNewRecordsReadWholeRecords) {
  // Must precede the reader threads, since StartTime ends the process when nothing is recorded.
  // The value also becomes the first entry of `records`, because readers may see it before the
  // loop replaces it.
  RecordStartTime();
  constexpr int kRecords = 2000;
  std::vector<absl::Time> records = {StartTime()};
  std::atomic<bool> stop{false};
  // Sized before the threads start and not resized afterwards, so the reference each reader holds
  // stays valid and no two threads write to the same vector.
  std::vector<std::vector<absl::Time>> reads(3);
  std::vector<std::thread> readers;
  for (std::vector<absl::Time>& own : reads) {
    readers.emplace_back([&stop, &own] {
      while (!stop.load() && own.size() < 20000) {
        own.push_back(StartTime());
        (void)MillisecondsSinceStart();
      }
    });
  }
  for (int i = 0; i < kRecords; ++i) {
    RecordStartTime();
    records.push_back(StartTime());  // this thread alone records
  }
  stop = true;
  // The vectors are read only after the joins, which make the readers' writes visible to this
  // thread.
  for (std::thread& reader : readers) reader.join();
  for (size_t r = 0; r < reads.size(); ++r) {
    size_t at = 0;  // reads follow the records' order
    // `at` is not reset between reads, so it can only move forward. With records A, B, C and reads
    // A, C, B it goes 0, 2, then runs to 3, the size, and fails. A mixed value matches no record
    // and ends the same way.
    for (const absl::Time read : reads[r]) {
      while (at < records.size() && records[at] != read) ++at;
      ASSERT_LT(at, records.size()) << "reader " << r << " read " << read
                                    << ", which is no record at or after its previous read";
    }
  }
}

// Children forked while another thread of the parent reads Abseil's clock,
// which takes a spin lock of Abseil's whenever it resamples the time (often
// in a young process): each child times a scope, takes a wall-and-cycles
// snapshot and reads the milliseconds since the start, none of which waits
// for that lock. Each round is a fresh process, whose clock is young.
TEST(ClockForkDeathTest, AChildForkedWhileAbslNowRunsReadsTheTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kRounds = 5;
  constexpr int kChildren = 5;
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EXIT(
        {
          alarm(60);
          RecordStartTime();
          std::atomic<bool> started{false};
          std::atomic<bool> stop{false};
          std::thread reader([&] {
            started = true;
            while (!stop.load()) (void)absl::Now();
          });
          while (!started.load()) {
          }
          int fine = 0;
          for (int i = 0; i < kChildren; ++i) {
            // A forked child holds only the thread that forked. If the reader held the clock's
            // lock at that moment, nothing in the child would release it, so waiting for it would
            // not end.
            const int status = base_testing::WaitStatusOfForkedChild(2, [] {
              double seconds = 0;
              { const ScopedElapsedSeconds scope(&seconds); }
              const base::WallAndCycles snapshot = base::TakeWallAndCycles();
              const bool read = seconds >= 0 && seconds < 1 && snapshot.wall_seconds > 0 &&
                                MillisecondsSinceStart() >= 0;
              return read ? 0 : 3;
            });
            // WEXITSTATUS means something only after a normal exit, hence the order. A child
            // killed by a signal or returning 3 is not counted.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++fine;
          }
          stop = true;
          reader.join();
          std::fprintf(stderr, "%d children read the time\n", fine);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "(^|\n)5 children read the time\n$");
  }
}

// Children forked while another thread of the parent reads the start time
// in a loop: each reads it too, at once, under a time limit.
TEST(ClockForkDeathTest, AChildForkedWhileTheStartTimeIsReadReadsItToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(120);
        RecordStartTime();
        const absl::Time recorded = StartTime();
        std::atomic<bool> started{false};
        std::atomic<bool> stop{false};
        std::thread reader([&] {
          started = true;
          while (!stop.load()) {
            (void)MillisecondsSinceStart();
            (void)StartTime();
          }
        });
        while (!started.load()) {
        }
        constexpr int kChildren = 100;
        int fine = 0;
        int blocked = 0;
        for (int i = 0; i < kChildren; ++i) {
          // Nothing records again after `recorded` was taken, so a child that reads another value
          // has read a wrong record and returns 3.
          const int status = base_testing::WaitStatusOfForkedChild(2, [recorded] {
            return StartTime() == recorded && MillisecondsSinceStart() >= 0 ? 0 : 3;
          });
          if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++fine;
          // Tells a hang from a wrong answer in the printed line: one child stopped by its alarm
          // gives "99 of 100 ... 1 blocked", one returning 3 gives "99 of 100 ... 0 blocked".
          if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++blocked;
        }
        stop = true;
        reader.join();
        std::fprintf(stderr, "%d of %d children read the start time, %d blocked\n", fine,
                     kChildren, blocked);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "(^|\n)100 of 100 children read the start time, 0 blocked\n$");
}

TEST(SysinfoTest, TimeZoneTableCarriesTheSystemZoneFile) {
  ASSERT_EQ(BuiltinTimeZoneCount(), 1);
  const TimeZoneEntry& zone = BuiltinTimeZones()[0];
  EXPECT_STREQ(zone.name, "America/Los_Angeles");
  // A TZif header takes 44 bytes. This is an ASSERT because the checks below read from the data.
  ASSERT_GE(zone.size, 44u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(zone.data), 4), "TZif");
  // The version byte follows the four magic bytes; from '2' on the file also carries 64-bit
  // transition times.
  EXPECT_GE(zone.data[4], '2');

  // The digest is that of the embedded bytes: ask md5sum.
  char path[] = "/tmp/zone_XXXXXX";
  // mkstemp writes the chosen name over the X characters, so `path` has to be a writable array.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, zone.data, zone.size), static_cast<ssize_t>(zone.size));
  close(fd);
  FILE* pipe = popen((std::string("md5sum ") + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
  pclose(pipe);
  unlink(path);
  std::string hex;
  for (unsigned char byte : zone.md5) {
    char digits[3];
    // The zero padding matters: byte 0x0a must give "0a", since a lone "a" would shift every later
    // digit against md5sum's 32. The third char of `digits` holds the terminator.
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    hex += digits;
  }
  EXPECT_EQ(std::string(line, 32), hex);
}

// ---- User name ----

int lookups = 0;
// Has the signature of getpwuid_r and fails by its error number.
int FailingLookup(uid_t, struct passwd*, char*, size_t, struct passwd** result) {
  ++lookups;
  *result = nullptr;
  return EIO;
}
// Returns 0 with a null result, which is how getpwuid_r says that no entry exists.
int MissingLookup(uid_t, struct passwd*, char*, size_t, struct passwd** result) {
  ++lookups;
  *result = nullptr;
  return 0;
}
// Succeeds with a valid entry, so only the name's length can make the caller fail. It writes 257
// bytes, 256 letters and the terminator, and the caller's buffer must hold them.
int LongNameLookup(uid_t, struct passwd* pwd, char* buffer, size_t size, struct passwd** result) {
  ++lookups;
  std::memset(buffer, 'u', 256);
  buffer[256] = '\0';
  (void)size;
  pwd->pw_name = buffer;
  *result = pwd;
  return 0;
}

TEST(UserNameTest, NameOfTheEffectiveUser) {
  const struct passwd* pwd = getpwuid(geteuid());
  ASSERT_NE(pwd, nullptr);
  EXPECT_EQ(UserName(), pwd->pw_name);
}

TEST(UserNameTest, EveryFailureAnswersEmptyWithARawWarningAndTheNextCallTriesAgain) {
  for (auto lookup : {&FailingLookup, &MissingLookup, &LongNameLookup}) {
    user_name_internal::SetPasswordLookupForTesting(lookup);
    lookups = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(UserName(), "");
    EXPECT_EQ(UserName(), "");
    const std::string out = ::testing::internal::GetCapturedStderr();
    // The three kinds of failure share one warning text, so "name too long" is expected for a
    // lookup error and a missing user too.
    EXPECT_EQ(CountOf(out, "135] RAW: UserName(), name too long"), 2) << out;
    EXPECT_EQ(out.rfind("W", 0), 0u) << out;
    // Two lookups for two calls show that an empty answer is not cached.
    EXPECT_EQ(lookups, 2);
  }
  // The replaced lookup applies beyond this test, so it is undone here; the non-empty name below
  // then shows that the failures left nothing behind.
  user_name_internal::SetPasswordLookupForTesting(nullptr);
  EXPECT_FALSE(UserName().empty());
}

}  // namespace
