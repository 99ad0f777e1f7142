/*
 * Tests the thread check by building a checker on the test thread and calling it there or from a
 * short-lived second thread. A capture object collects the log lines, which show whether a
 * mismatch was reported and how it was worded. Tests that flip process-wide switches run as death
 * tests, because those switches cannot be turned back and would otherwise affect later tests in
 * the same process.
 */
#include "threading/thread_checker.h"

#include <signal.h>

#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/logger.h"
#include "instrumentation/testing/capturing_provider.h"
#include "instrumentation/thread_identity.h"

namespace corva {
namespace {

using ::corva::testing::ScopedCapture;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class NamedThread : public ThreadIdentity {
 public:
  explicit NamedThread(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }

 private:
  std::string name_;
};

// Runs `check` on a new thread and returns that thread's id.
template <typename F>
uint64_t OnOtherThread(F check) {
  // The thread writes this through a reference. The join comes before the return, so the write is
  // finished and visible when the id is read, and the captured locals are still alive.
  uint64_t id = 0;
  std::thread([&] {
    id = CurrentThreadId();
    check();
  }).join();
  return id;
}

TEST(ThreadCheckerTest, SameThreadIsSilent) {
  ScopedCapture capture;
  ThreadChecker checker;
  checker.AssertCalledOnConstructionThread(CORVA_LOCATION);
  EXPECT_THAT(capture.texts(), IsEmpty());
}

TEST(ThreadCheckerTest, OtherThreadLogsBothThreadsAndGoesOn) {
  ScopedCapture capture;
  ThreadChecker checker;
  const Location where{"Start", "push_client.cc", 88};
  bool continued = false;
  const uint64_t other = OnOtherThread([&] {
    checker.AssertCalledOnConstructionThread(where);
    continued = true;
  });
  EXPECT_TRUE(continued);
  ASSERT_THAT(capture.provider().lines(), SizeIs(1));
  EXPECT_EQ(capture.provider().lines()[0].level, kError);
  // The expected prefix includes the source line of the log statement, 41, so moving that
  // statement in thread_checker.cc means updating this text. Neither thread has set an identity,
  // so both names are the default one and the ids alone tell them apart.
  EXPECT_EQ(capture.texts()[0],
            absl::StrCat("[", other, ":NonCorvaThread] thread_checker.cc:41:"
                         "AssertCalledOnConstructionThread Location: push_client.cc:88 - "
                         "Current thread: NonCorvaThread (ID: ",
                         other, ") vs specified thread: NonCorvaThread (ID: ", CurrentThreadId(),
                         ")"));
}

TEST(ThreadCheckerTest, NamesComeFromEachThreadsIdentity) {
  ScopedCapture capture;
  NamedThread main_thread("Main");
  // Must come before the checker is built, because the checker copies the name in its constructor.
  // The identity is cleared right after, yet the message still says Main.
  SetCurrentThread(&main_thread, "Main");
  ThreadChecker checker;
  SetCurrentThread(nullptr, "");
  OnOtherThread([&] {
    NamedThread worker("Worker");
    SetCurrentThread(&worker, "Worker");
    // A null file name is printed as an empty string, which gives "Location: :12".
    checker.AssertCalledOnConstructionThread(Location{"F", nullptr, 12});
    SetCurrentThread(nullptr, "");
  });
  ASSERT_THAT(capture.texts(), SizeIs(1));
  EXPECT_THAT(capture.texts()[0],
              ::testing::HasSubstr("Location: :12 - Current thread: Worker (ID: "));
  EXPECT_THAT(capture.texts()[0], ::testing::HasSubstr(") vs specified thread: Main (ID: "));
}

TEST(ThreadCheckerTest, DisabledCheckerNeverLogs) {
  ScopedCapture capture;
  ThreadChecker checker(/*disabled=*/true);
  OnOtherThread([&] { checker.AssertCalledOnConstructionThread(CORVA_LOCATION); });
  EXPECT_THAT(capture.texts(), IsEmpty());
}

TEST(ThreadCheckerDeathTest, FilteredMismatchStillBreaksWhenAsked) {
  // The log level drops the line, so the trap alone shows that the mismatch was noticed. SIGTRAP
  // raised on the second thread kills the whole child process; reaching _exit(0) would mean no
  // trap fired, and codes 2 and 3 mean a wrong previous value.
  EXPECT_EXIT(
      {
        ThreadChecker checker;
        Logger::SetGlobalLogLevel(kNone);
        if (ThreadChecker::EnableBreakOnFailure()) _exit(2);  // first call returns false
        if (!ThreadChecker::EnableBreakOnFailure()) _exit(3);
        checker.AssertCalledOnConstructionThread(CORVA_LOCATION);  // same thread: no trap
        OnOtherThread([&] { checker.AssertCalledOnConstructionThread(CORVA_LOCATION); });
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTRAP), "");
}

// Runs in a child process, where the switch is still false at the start. The exit code names the
// step that failed: 1 for the initial state, 2 for the first call, 3 for the second call or the
// final state.
TEST(ThreadCheckerDeathTest, DisableAllReportsThePreviousValue) {
  EXPECT_EXIT(
      {
        if (ThreadChecker::IsDisabled()) _exit(1);
        if (ThreadChecker::DisableAll()) _exit(2);
        if (!ThreadChecker::DisableAll() || !ThreadChecker::IsDisabled()) _exit(3);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corva
