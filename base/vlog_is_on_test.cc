#include "base/vlog_is_on.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "base/logging_flags.h"
#include "base/testing/forked_child.h"
#include "base/zentorinit.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(FNMatchTest, Table) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool match;
  };
  const Case cases[] = {
      {"", "", true},          {"", "a", false},          {"*", "", true},
      {"**", "", true},        {"*", "any/thing", true},  {"a*", "a", true},
      {"a*", "abc", true},     {"a*", "ba", false},       {"?", "", false},
      {"?", "x", true},        {"a?c", "abc", true},      {"a?c", "ac", false},
      {"*b*", "abc", true},    {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"*a", "ba", true},      {"*a", "ab", false},       {"A", "a", false},
      {"a/b*", "a/bc/d", true}, {"*.cc", "x.h", false},   {"x", "xx", false},
      {"*x*", "", false},      {"a**b", "ab", true},      {"*?", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base_logging::FNMatch(c.pattern, c.subject), c.match)
        << "'" << c.pattern << "' vs '" << c.subject << "'";
  }
}

TEST(FNMatchTest, ManyStarsStayFast) {
  // Backtracking over every star would take exponential time here.
  const std::string subject(300, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(base_logging::FNMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", subject));
  EXPECT_TRUE(base_logging::FNMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*", subject));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Puts `vmodule` in force for one test and restores the flags afterwards.
class VModuleTest : public testing::Test {
 protected:
  void SetVModule(const std::string& value) { absl::SetFlag(&FLAGS_vmodule, value); }

 private:
  absl::FlagSaver saver_;
};

TEST_F(VModuleTest, Parsing) {
  struct Case {
    const char* vmodule;
    std::vector<std::string> overrides;
  };
  const Case cases[] = {
      {"foo=2,bar", {"foo=2"}},
      {"x=1,x=3", {"x=1"}},
      {"x*=1,xy=3,y=2", {"x*=1", "y=2"}},
      {"a/b*=4", {"a/b*=4"}},
      {"=5", {"=5"}},
      {"a=1x,b=,c= 7,d==2,e=-3", {"c=7", "d==2", "e=-3"}},
      {"", {}},
      {",,,", {}},
  };
  for (const Case& c : cases) {
    SetVModule(c.vmodule);
    EXPECT_THAT(base_logging::internal::VModuleOverrides(), ElementsAreArray(c.overrides))
        << c.vmodule;
  }
}

TEST_F(VModuleTest, LevelsOfFiles) {
  absl::SetFlag(&FLAGS_v, 1);
  struct Case {
    const char* vmodule;
    const char* file;
    int level;
  };
  const Case cases[] = {
      {"foo=2", "dir/foo-inl.src", 2},
      {"foo=2", "dir/foobar.src", 1},
      {"foo=2", "foo.h", 2},
      {"foo=2", "dir\\foo.cc", 2},
      {"foo=2", "foo", 2},
      {"fo?=1", "x/foo.src", 1},
      {"fo?=3", "x/fooo.src", 1},
      {"a/b*=4", "a/bcd.cc", 4},
      {"a/b*=4", "a/b-inl.h", 4},
      {"a/b*=4", "z/a/bcd.cc", 1},
      {"a/b*=4", "bcd.cc", 1},
      {"*/b*=4", "/src/a/bcd.cc", 4},
      {"x.y=3", "dir/x.y.cc", 1},
      {"=5", "dir/.hidden", 5},
      {"bar=0,*=7", "dir/bar.cc", 0},
      {"bar=0,*=7", "dir/baz.cc", 7},
      {"ba*=-32768", "dir/baz.cc", 1},
  };
  for (const Case& c : cases) {
    SetVModule(c.vmodule);
    EXPECT_EQ(base_logging::VLogLevel(c.file), c.level) << c.vmodule << " " << c.file;
  }
}

TEST_F(VModuleTest, SetVLOGLevelReturnsTheLevelThePatternHad) {
  SetVModule("foo=1");
  EXPECT_EQ(base_logging::SetVLOGLevel("foo", 3), 1);
  EXPECT_THAT(base_logging::internal::VModuleOverrides(), ElementsAre("foo=3"));

  SetVModule("foo=1");
  EXPECT_EQ(base_logging::SetVLOGLevel("foo*", 3), 0);
  EXPECT_THAT(base_logging::internal::VModuleOverrides(), ElementsAre("foo*=3", "foo=1"));
  EXPECT_EQ(base_logging::VLogLevel("x/foo.cc"), 3);

  absl::SetFlag(&FLAGS_v, 2);
  SetVModule("f*=-32768");
  EXPECT_EQ(base_logging::SetVLOGLevel("foo", 5), 2);

  // -32768 stands for the global level, also when SetVLOGLevel sets it.
  SetVModule("foo=1");
  auto* const site = new base_logging::VLogSite("x/foo.cc");  // stays linked
  EXPECT_EQ(base_logging::SetVLOGLevel("foo", -32768), 1);
  EXPECT_EQ(base_logging::VLogLevel("x/foo.cc"), 2);
  EXPECT_TRUE(site->IsEnabled(2));
  EXPECT_FALSE(site->IsEnabled(3));
  absl::SetFlag(&FLAGS_v, 6);
  EXPECT_EQ(base_logging::VLogLevel("x/foo.cc"), 6);
  EXPECT_TRUE(site->IsEnabled(6));
  EXPECT_FALSE(site->IsEnabled(7));
}

TEST_F(VModuleTest, SitesFollowUpdates) {
  EXPECT_TRUE(VLOG_IS_ON(0));
  EXPECT_FALSE(VLOG_IS_ON(1));
  SetVModule("vlog_is_on_test=3");
  EXPECT_TRUE(VLOG_IS_ON(3));
  EXPECT_FALSE(VLOG_IS_ON(4));
  absl::SetFlag(&FLAGS_v, 9);  // the override still wins
  EXPECT_FALSE(VLOG_IS_ON(4));
  SetVModule("");
  EXPECT_TRUE(VLOG_IS_ON(9));
  base_logging::SetGlobalVLogLevel(-1);
  EXPECT_FALSE(VLOG_IS_ON(0));
  base_logging::SetGlobalVLogLevel(0);
}

// Every int level, the extremes included, set through each setter: a site
// linked before the change and a site first tested after it answer for
// every requested level as the level says.
TEST_F(VModuleTest, SitesShowEveryLevelAsSet) {
  enum class Setter { kGlobal, kFlagV, kVModule, kSetVLOGLevel };
  const int levels[] = {INT_MIN, -1, 0, 1, 5, INT_MAX - 1, INT_MAX};
  const int asked[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, 5, 6, INT_MAX - 1, INT_MAX};
  for (const Setter setter : {Setter::kGlobal, Setter::kFlagV, Setter::kVModule,
                              Setter::kSetVLOGLevel}) {
    for (const int level : levels) {
      SCOPED_TRACE(absl::StrCat("setter ", static_cast<int>(setter), ", level ", level));
      // Sites stay linked, so each case needs sites that live on.
      auto* const linked = new base_logging::VLogSite("dir/every_level.cc");
      (void)linked->IsEnabled(1);
      switch (setter) {
        case Setter::kGlobal:
          base_logging::SetGlobalVLogLevel(level);
          break;
        case Setter::kFlagV:
          absl::SetFlag(&FLAGS_v, level);
          break;
        case Setter::kVModule:
          SetVModule(absl::StrCat("every_level=", level));
          break;
        case Setter::kSetVLOGLevel:
          base_logging::SetVLOGLevel("every_level", level);
          break;
      }
      EXPECT_EQ(base_logging::VLogLevel("dir/every_level.cc"), level);
      auto* const fresh = new base_logging::VLogSite("dir/every_level.cc");
      for (const int n : asked) {
        EXPECT_EQ(fresh->IsEnabled(n), level >= n) << n;
        EXPECT_EQ(linked->IsEnabled(n), level >= n) << n;
      }
      base_logging::SetGlobalVLogLevel(0);
      absl::SetFlag(&FLAGS_v, 0);
      SetVModule("");
    }
  }
}

TEST_F(VModuleTest, PatternsWithADirectoryMatchTheSitesPathBelowTheRoot) {
  SetVModule("base/vlog_is_on_t*=2");
  EXPECT_TRUE(VLOG_IS_ON(2));
  EXPECT_FALSE(VLOG_IS_ON(3));
  SetVModule("strings/vlog_is_on_test=2");
  EXPECT_FALSE(VLOG_IS_ON(1));
  SetVModule("");
}

TEST_F(VModuleTest, VlogLinesCarryTheirVerbosity) {
  struct Sink : LogSink {
    void Send(const LogMessageData& data) override { verbosity.push_back(data.verbosity); }
    std::vector<int> verbosity;
  } sink;
  base_logging::AddLogSink(&sink);
  testing::internal::CaptureStderr();
  VLOG(0) << "shown";
  VLOG(1) << "hidden";
  VLOG(-1) << "shown";
  VLOG(-5) << "shown";
  SetVModule("vlog_is_on_test=2");
  VLOG(2) << "shown";
  SetVModule(absl::StrCat("vlog_is_on_test=", INT_MAX));
  VLOG(INT_MAX) << "shown";
  const std::string err = testing::internal::GetCapturedStderr();
  base_logging::RemoveLogSink(&sink);
  EXPECT_THAT(sink.verbosity, ElementsAre(0, -1, 0, 2, INT_MAX));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;
}

TEST_F(VModuleTest, UpdateCallbacksRunOnEveryUpdate) {
  static std::atomic<int> calls{0};
  base_logging::OnVLogVerbosityUpdate([] { ++calls; });
  const int before = calls.load();
  SetVModule("a=1");
  base_logging::SetVLOGLevel("b", 2);
  absl::SetFlag(&FLAGS_v, 4);
  EXPECT_EQ(calls.load(), before + 3);
}

TEST_F(VModuleTest, ACallbackMayAddCallbacks) {
  // The one added runs from the next update on, after the ones before it.
  static std::vector<std::string> calls;
  static bool added = false;
  calls.clear();
  base_logging::OnVLogVerbosityUpdate([] {
    calls.push_back("adder");
    if (added) return;
    added = true;
    base_logging::OnVLogVerbosityUpdate([] { calls.push_back("added"); });
  });
  absl::SetFlag(&FLAGS_v, 1);
  EXPECT_THAT(calls, ElementsAre("adder"));
  absl::SetFlag(&FLAGS_v, 2);
  EXPECT_THAT(calls, ElementsAre("adder", "adder", "added"));
}

// Updates run their callbacks one at a time, so callbacks of different
// threads' updates may share plain data (the thread sanitizer must see
// that lock too).
TEST_F(VModuleTest, CallbacksOfDifferentThreadsUpdatesMayShareData) {
  static int plain_count = 0;  // no atomic: the update lock guards it
  base_logging::OnVLogVerbosityUpdate([] { ++plain_count; });
  const int before = plain_count;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) base_logging::SetVLOGLevel(t == 0 ? "a" : "b", i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(plain_count - before, 400);
}

// The registry is the one the flags, the free functions and the sites use.
TEST_F(VModuleTest, TheRegistryIsTheProcesssVerboseLogState) {
  base_logging::VLogRegistry* const registry = base_logging::GetVLogRegistry();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(base_logging::GetVLogRegistry(), registry);

  absl::SetFlag(&FLAGS_v, 3);
  EXPECT_EQ(registry->GlobalLevel(), 3);
  SetVModule("a=1,b*=2");
  EXPECT_THAT(registry->Overrides(), ElementsAre("a=1", "b*=2"));
  EXPECT_EQ(registry->VLogLevel("dir/bc.cc"), 2);

  registry->UpdateVModule("vlog_is_on_test=5");
  EXPECT_THAT(base_logging::internal::VModuleOverrides(), ElementsAre("vlog_is_on_test=5"));
  EXPECT_TRUE(VLOG_IS_ON(5));
  EXPECT_EQ(registry->SetVLOGLevel("vlog_is_on_test", 1), 5);
  EXPECT_FALSE(VLOG_IS_ON(2));
  registry->SetGlobalLevel(7);
  EXPECT_EQ(base_logging::VLogLevel("elsewhere.cc"), 7);

  static std::atomic<int> calls{0};
  registry->AddUpdateCallback([] { ++calls; });
  const int before = calls.load();
  base_logging::SetGlobalVLogLevel(8);
  EXPECT_EQ(calls.load(), before + 1);

  const std::vector<const base_logging::VLogSite*> sites = registry->Sites();
  EXPECT_EQ(sites, base_logging::internal::LinkedVLogSites());
  EXPECT_FALSE(sites.empty());
  registry->SetGlobalLevel(0);
}

// A setter that finds its level in force already still returns only when
// every site shows it: here the level was set by another thread whose update
// waits behind a slow one. Each case makes the same change through another
// setter, while the slow update's callback sleeps.
TEST_F(VModuleTest, ASetterReturnsOnlyWhenEverySiteShowsItsLevel) {
  // Sleeps once, in the update that arms it; inert in every other test.
  static std::atomic<bool> armed{false};
  static std::atomic<bool> sleeping{false};
  base_logging::OnVLogVerbosityUpdate([] {
    if (!armed.exchange(false)) return;
    sleeping = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sleeping = false;
  });
  auto* site = new base_logging::VLogSite("slow_update_site.cc");
  site->IsEnabled(1);  // links it

  struct Case {
    const char* name;
    void (*set_level_2)();
  };
  const Case cases[] = {
      {"SetGlobalVLogLevel", [] { base_logging::SetGlobalVLogLevel(2); }},
      {"the flag v", [] { absl::SetFlag(&FLAGS_v, 2); }},
      {"SetVLOGLevel", [] { base_logging::SetVLOGLevel("slow_update_site", 2); }},
      {"the flag vmodule", [] { absl::SetFlag(&FLAGS_vmodule, "slow_update_site=2"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base_logging::SetGlobalVLogLevel(0);
    SetVModule("");
    armed = true;
    std::thread slow([] { base_logging::SetGlobalVLogLevel(1); });
    while (!sleeping) std::this_thread::yield();
    // Its change made, this update waits for the slow one.
    std::thread waiting([] { base_logging::SetGlobalVLogLevel(2); });
    while (base_logging::GetVLogRegistry()->GlobalLevel() != 2) std::this_thread::yield();
    c.set_level_2();
    EXPECT_TRUE(site->IsEnabled(2));
    EXPECT_FALSE(site->IsEnabled(3));
    slow.join();
    waiting.join();
  }
  base_logging::SetGlobalVLogLevel(0);
  SetVModule("");
}

// What a callback may do while another thread's update waits for its turn:
// each action runs from the callback of a first update while a second
// update, started from that callback on another thread, is waiting. Each
// case runs in a child process with a time limit: an action that waits for
// the waiting update never returns.
class VLogUpdateDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

using CallbackAction = void (*)();

// Set up in the child; the callback runs `action` once, during the first
// update, while the second one waits.
CallbackAction callback_action = nullptr;

// The changes are of the global level (`global`), or of two files' own
// levels, which leave the global level at 0.
void RunWhileAnotherChangeWaits(CallbackAction action, bool global) {
  alarm(20);
  callback_action = action;
  // A site of the second change's file. It shows level 5 once the second
  // change has walked the sites; that change then waits only for the run
  // lock, which the first change holds while its callback runs.
  static base_logging::VLogSite* const second_site = new base_logging::VLogSite("second_change.cc");
  second_site->IsEnabled(0);  // links it
  static std::atomic<std::thread*> second{nullptr};
  const auto change = [global](const char* file, int level) {
    if (global) {
      base_logging::SetGlobalVLogLevel(level);
    } else {
      base_logging::SetVLOGLevel(file, level);
    }
  };
  base_logging::OnVLogVerbosityUpdate([change] {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    second = new std::thread([change] { change("second_change", 5); });
    while (!second_site->IsEnabled(5)) std::this_thread::yield();
    callback_action();
  });
  change("first_change", 3);
  second.load()->join();
  std::fprintf(stderr, "levels %d %d %d\n", base_logging::VLogLevel("first_change.cc"),
               base_logging::VLogLevel("second_change.cc"),
               base_logging::GetVLogRegistry()->GlobalLevel());
  std::exit(0);
}

TEST_F(VLogUpdateDeathTest, ACallbackMayReadLevelsAndLogWhileAnotherUpdateWaits) {
  struct Case {
    const char* name;
    CallbackAction action;
    const char* output;  // what the child writes before the final levels
  };
  const Case cases[] = {
      {"VLogLevel", [] { std::fprintf(stderr, "read %d\n", base_logging::VLogLevel("dir/x.cc")); },
       "read 5\n"},
      {"the global level",
       [] { std::fprintf(stderr, "read %d\n", base_logging::GetVLogRegistry()->GlobalLevel()); },
       "read 5\n"},
      {"the overrides",
       [] {
         std::fprintf(stderr, "read %zu\n", base_logging::internal::VModuleOverrides().size());
       },
       "read 0\n"},
      {"a new site's first test",
       [] { std::fprintf(stderr, "read %d\n", VLOG_IS_ON(3) ? 1 : 0); }, "read 1\n"},
      {"VLOG from a site of its own",
       [] { VLOG(2) << "from the callback"; }, "vlog_is_on_test.cc:[0-9]+\\] from the callback\n"},
      {"adding a callback", [] { base_logging::OnVLogVerbosityUpdate([] {}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(RunWhileAnotherChangeWaits(c.action, true), testing::ExitedWithCode(0),
                std::string(c.output) + "levels 5 5 5\n$");
  }
}

// What a callback throws is reported and goes no further: the other
// callbacks run, and later updates are not held up.
TEST_F(VLogUpdateDeathTest, ACallbackThatThrowsStopsNothing) {
  EXPECT_EXIT(
      {
        alarm(20);
        static int calls = 0;
        base_logging::OnVLogVerbosityUpdate([] { throw std::runtime_error("level trouble"); });
        base_logging::OnVLogVerbosityUpdate([] { throw 7; });
        base_logging::OnVLogVerbosityUpdate([] { ++calls; });
        base_logging::SetGlobalVLogLevel(1);
        // Another thread's update after it, then this thread's again.
        std::thread([] { base_logging::SetVLOGLevel("x", 2); }).join();
        base_logging::SetGlobalVLogLevel(2);
        std::fprintf(stderr, "calls %d level %d\n", calls, base_logging::VLogLevel("x.cc"));
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "(ERROR: a verbose-level update callback threw an exception: level trouble\n"
      "ERROR: a verbose-level update callback threw an exception\n){3}"
      "calls 3 level 2\n$");
}

// A setter that changes nothing waits for no callback, also where a
// running callback's run reaches it while another thread's change waits
// behind that run: the callback itself, a global sink's Send (reached from
// the callback's message, or on another thread while the callback waits
// for that Send), an initializer's function that the callback runs. The
// headers forbid every setter there, since no caller can know a level to
// be in force while other threads may change it; here nothing else
// changes the global level (the changes come from SetVLOGLevel), so
// SetGlobalVLogLevel(0) and the flag `v` set to 0 never turn into a
// change, and the cases show what the code keeps: such a setter waits at
// most for walks of the sites. Each case runs in a child process with a
// time limit: a setter that waited for the running callback would never
// return.
void SetTheGlobalLevelInForce() { base_logging::SetGlobalVLogLevel(0); }
void WriteTheFlagVInForce() { absl::SetFlag(&FLAGS_v, 0); }
void (*set_in_force)() = nullptr;

// A global sink that sets the level in force on every message; with
// `wait_in_send`, it first tells that it is inside Send and stays there a
// while, so that the callback meets it there.
struct InForceSink : LogSink {
  void Send(const LogMessageData&) override {
    if (wait_in_send) {
      inside.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    set_in_force();
    sent.fetch_add(1);
  }
  bool wait_in_send = false;
  std::atomic<bool> inside{false};
  std::atomic<int> sent{0};
};
InForceSink in_force_sink;

void QuietStandardError() {
  absl::SetFlag(&FLAGS_logtostderr, false);
  absl::SetFlag(&FLAGS_alsologtostderr, false);
  absl::SetFlag(&FLAGS_stderrthreshold, base_logging::FATAL);
}

// Registers the sink, which stays in Send a while, and returns a thread
// that is inside it then.
std::thread LogOnAnotherThreadIntoTheSink() {
  QuietStandardError();
  in_force_sink.wait_in_send = true;
  base_logging::AddLogSink(&in_force_sink);
  std::thread logger([] { LOG(INFO) << "from another thread"; });
  while (!in_force_sink.inside) std::this_thread::yield();
  return logger;
}

int initializer_runs = 0;

}  // namespace

REGISTER_INITIALIZER(vlog_test, sets_the_level_in_force, {
  ++initializer_runs;
  set_in_force();
});

namespace {

TEST_F(VLogUpdateDeathTest, ASetterThatChangesNothingNeverWaitsForACallback) {
  struct Case {
    const char* name;
    CallbackAction action;
  };
  const Case cases[] = {
      {"the callback sets it", [] { set_in_force(); }},
      {"a global sink sets it for the callback's message",
       [] {
         QuietStandardError();
         base_logging::AddLogSink(&in_force_sink);
         LOG(INFO) << "from the callback";
         if (in_force_sink.sent != 1) std::_Exit(3);
       }},
      {"a sink on another thread sets it while the callback removes the sink",
       [] {
         std::thread logger = LogOnAnotherThreadIntoTheSink();
         base_logging::RemoveLogSink(&in_force_sink);  // waits for that Send
         logger.join();
       }},
      {"the same while a third thread adds a sink and the callback logs",
       [] {
         std::thread logger = LogOnAnotherThreadIntoTheSink();
         static struct : LogSink {
           void Send(const LogMessageData&) override {}
         } other;
         // Waits for that Send, and holds the callback's message back.
         std::thread adder([] { base_logging::AddLogSink(&other); });
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         LOG(INFO) << "from the callback";
         adder.join();
         logger.join();
       }},
      {"an initializer's function that the callback runs sets it",
       [] {
         ZentorInitializer::RunInitializers("vlog_test");
         if (initializer_runs != 1) std::_Exit(3);
       }},
  };
  for (void (*setter)() : {&SetTheGlobalLevelInForce, &WriteTheFlagVInForce}) {
    SCOPED_TRACE(setter == &SetTheGlobalLevelInForce ? "SetGlobalVLogLevel" : "the flag v");
    set_in_force = setter;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EXIT(RunWhileAnotherChangeWaits(c.action, false), testing::ExitedWithCode(0),
                  "levels 3 5 0\n$");
    }
  }
}

// The same without sleeps: three threads change a file's level while the
// one callback logs and a global sink sets the global level in force on
// every message, also while another thread's change is pending (a sink
// the headers forbid, shown here because nothing changes the global
// level).
TEST_F(VLogUpdateDeathTest, SettersInForceFromASinkRacingChangesNeverHang) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kChanges = 300;
#else
  constexpr int kChanges = 3000;
#endif
  const std::string calls = std::to_string(3 * kChanges);
  EXPECT_EXIT(
      {
        alarm(30);
        QuietStandardError();
        set_in_force = &SetTheGlobalLevelInForce;
        base_logging::AddLogSink(&in_force_sink);
        static std::atomic<int> callbacks{0};
        base_logging::OnVLogVerbosityUpdate([] {
          callbacks.fetch_add(1);
          LOG(INFO) << "levels changed";
        });
        std::vector<std::thread> changers;
        for (int t = 0; t < 3; ++t) {
          changers.emplace_back([t] {
            for (int i = 0; i < kChanges; ++i) base_logging::SetVLOGLevel("racing_file", t + i % 4);
          });
        }
        for (std::thread& t : changers) t.join();
        std::fprintf(stderr, "callbacks %d sent %d global %d\n", callbacks.load(),
                     in_force_sink.sent.load(), base_logging::VLogLevel("other.cc"));
        std::exit(0);
      },
      testing::ExitedWithCode(0), "callbacks " + calls + " sent " + calls + " global 0\n$");
}

size_t CountLinked(const base_logging::VLogSite* site) {
  const std::vector<const base_logging::VLogSite*> sites = base_logging::internal::LinkedVLogSites();
  return static_cast<size_t>(std::count(sites.begin(), sites.end(), site));
}

TEST(VLogSiteTest, ConcurrentFirstUseLinksTheSiteOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    // Sites are never unlinked, so each round needs a site that lives on.
    auto* site = new base_logging::VLogSite("concurrent_site.cc");
    std::atomic<int> ready{0};
    std::atomic<int> enabled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        if (site->IsEnabled(0)) enabled.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(enabled.load(), kThreads);
    EXPECT_EQ(CountLinked(site), 1u);
  }
}

TEST(VLogSiteTest, RegistrationRacingUpdatesEndsConsistent) {
  absl::FlagSaver saver;
  constexpr int kSites = 64;
  std::vector<base_logging::VLogSite*> sites;
  for (int i = 0; i < kSites; ++i) {
    sites.push_back(new base_logging::VLogSite(i % 2 == 0 ? "racing_even.cc" : "racing_odd.cc"));
  }
  std::atomic<bool> done{false};
  std::thread updater([&] {
    const int levels[] = {1, INT_MAX, 3, 0};
    for (int i = 0; !done.load(); i = (i + 1) % 4) {
      base_logging::SetGlobalVLogLevel(levels[i]);
      absl::SetFlag(&FLAGS_vmodule, i % 2 == 1 ? "racing_even=9" : "");
    }
  });
  std::vector<std::thread> testers;
  for (int t = 0; t < 4; ++t) {
    testers.emplace_back([&, t] {
      for (int i = t; i < kSites; i += 2) sites[i]->IsEnabled(1);
    });
  }
  for (std::thread& t : testers) t.join();
  done = true;
  updater.join();
  base_logging::SetGlobalVLogLevel(2);
  absl::SetFlag(&FLAGS_vmodule, "racing_even=7");
  for (int i = 0; i < kSites; ++i) {
    EXPECT_EQ(CountLinked(sites[i]), 1u) << i;
    const int expected = i % 2 == 0 ? 7 : 2;
    EXPECT_TRUE(sites[i]->IsEnabled(expected)) << i;
    EXPECT_FALSE(sites[i]->IsEnabled(expected + 1)) << i;
  }
  base_logging::SetGlobalVLogLevel(0);
}

// A site of `file`, linked before `others` new sites: the last one a walk
// of the sites reaches. Never freed, as linked sites stay linked.
base_logging::VLogSite* SiteBehindOthers(const char* file, int others) {
  auto* site = new base_logging::VLogSite(file);
  site->IsEnabled(1);
  for (int i = 0; i < others; ++i) (new base_logging::VLogSite("walked_site.cc"))->IsEnabled(1);
  return site;
}

// Two threads set the same new level at once, through SetGlobalVLogLevel
// and the flag `v`: the one that finds it in force already must still
// return only after the other's update has reached every site.
TEST(VLogSiteTest, SettersOfTheSameLevelReturnWhenEverySiteShowsIt) {
  absl::FlagSaver saver;
#if defined(__SANITIZE_THREAD__)
  constexpr int kTrials = 100;
#else
  constexpr int kTrials = 500;
#endif
  constexpr int kSites = 5000;
  base_logging::SetGlobalVLogLevel(0);
  base_logging::VLogSite* const subject = SiteBehindOthers("same_level_site.cc", kSites);

  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> stale{0};
  auto setter = [&](int which) {
    for (int trial = 1; trial <= kTrials; ++trial) {
      while (started.load(std::memory_order_acquire) != trial) {
      }
      const int level = 1 + trial % 2;  // differs from the last trial's
      if (which == 0) {
        base_logging::SetGlobalVLogLevel(level);
      } else {
        absl::SetFlag(&FLAGS_v, level);
      }
      if (!subject->IsEnabled(level) || subject->IsEnabled(level + 1)) ++stale;
      finished.fetch_add(1, std::memory_order_acq_rel);
    }
  };
  std::thread first(setter, 0);
  std::thread second(setter, 1);
  for (int trial = 1; trial <= kTrials; ++trial) {
    started.store(trial, std::memory_order_release);
    while (finished.load(std::memory_order_acquire) != 2 * trial) std::this_thread::yield();
  }
  first.join();
  second.join();
  EXPECT_EQ(stale.load(), 0) << "of " << 2 * kTrials << " setters returned before the sites";
  base_logging::SetGlobalVLogLevel(0);
}

// A subscriber adds its callback and then reads its site while another
// thread's update runs: it reads the new level or that update calls it.
TEST(VLogSiteTest, ASubscriberThatReadsItsSiteMissesNoUpdate) {
  absl::FlagSaver saver;
#if defined(__SANITIZE_THREAD__)
  constexpr int kTrials = 300;
#else
  constexpr int kTrials = 3000;
#endif
  constexpr int kSites = 20000;
  base_logging::SetGlobalVLogLevel(0);
  base_logging::VLogSite* const subject = SiteBehindOthers("subscriber_site.cc", kSites);

  std::atomic<int> started{0};
  std::atomic<int> updated{0};
  std::thread updater([&] {
    for (int trial = 1; trial <= kTrials; ++trial) {
      while (started.load(std::memory_order_acquire) != trial) std::this_thread::yield();
      base_logging::SetGlobalVLogLevel(trial % 2);
      updated.store(trial, std::memory_order_release);
    }
  });
  int stale = 0;
  for (int trial = 1; trial <= kTrials; ++trial) {
    auto heard = std::make_shared<std::atomic<bool>>(false);
    started.store(trial, std::memory_order_release);
    // Subscribe at a different moment of the update in each trial.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(10 * (trial % 32));
    while (std::chrono::steady_clock::now() < until) {
    }
    base_logging::OnVLogVerbosityUpdate([heard] { heard->store(true); });
    const bool on = subject->IsEnabled(1);
    while (updated.load(std::memory_order_acquire) != trial) std::this_thread::yield();
    if (on != (trial % 2 == 1) && !heard->load()) ++stale;
  }
  updater.join();
  EXPECT_EQ(stale, 0) << "of " << kTrials << " subscribers read a stale level and were not called";
  base_logging::SetGlobalVLogLevel(0);
}

using FirstTestStep = base_logging::internal::FirstTestStep;

// Holds the first test of one site at one of its steps (the registry's
// test hook: between its claim and its link, or between its read of the
// level and its store) until released; other sites go on at once.
class HeldFirstTest {
 public:
  explicit HeldFirstTest(const base_logging::VLogSite* site,
                         FirstTestStep step = FirstTestStep::kClaimed) {
    site_.store(site);
    step_.store(step);
    held_.store(false);
    release_.store(false);
    base_logging::internal::SetVLogSiteFirstTestHookForTesting(&Hold);
  }
  ~HeldFirstTest() {
    Release();
    base_logging::internal::SetVLogSiteFirstTestHookForTesting(nullptr);
  }
  void WaitUntilHeld() {
    while (!held_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Release() { release_.store(true); }

 private:
  static void Hold(const base_logging::VLogSite* site, FirstTestStep step) {
    if (site != site_.load() || step != step_.load()) return;
    held_.store(true);
    while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static std::atomic<const base_logging::VLogSite*> site_;
  static std::atomic<FirstTestStep> step_;
  static std::atomic<bool> held_;
  static std::atomic<bool> release_;
};
std::atomic<const base_logging::VLogSite*> HeldFirstTest::site_{nullptr};
std::atomic<FirstTestStep> HeldFirstTest::step_{FirstTestStep::kClaimed};
std::atomic<bool> HeldFirstTest::held_{false};
std::atomic<bool> HeldFirstTest::release_{false};

// A first test claims a site and is held before it links it; meanwhile
// another thread's first test of the site answers, and the level changes
// (the change's walk cannot see the unlinked site). Once the held test
// has linked the site, the site shows the change.
TEST(VLogSiteTest, AFirstTestHeldBeforeItsLinkShowsAChangeMadeMeanwhile) {
  base_logging::SetGlobalVLogLevel(0);
  auto* const site = new base_logging::VLogSite("held_site.cc");  // stays linked
  HeldFirstTest held(site);
  std::thread first([site] { (void)site->IsEnabled(1); });
  held.WaitUntilHeld();
  EXPECT_FALSE(site->IsEnabled(1));  // a second first test, at level 0
  EXPECT_EQ(CountLinked(site), 0u);
  base_logging::SetGlobalVLogLevel(1);
  held.Release();
  first.join();
  EXPECT_EQ(CountLinked(site), 1u);
  EXPECT_TRUE(site->IsEnabled(1));
  EXPECT_FALSE(site->IsEnabled(2));
  base_logging::SetGlobalVLogLevel(0);
  EXPECT_FALSE(site->IsEnabled(1));
}

// A first test has linked its site and read the level, and is held before
// its store; meanwhile the level changes, and the change's walk stores the
// new level into the site. Once released, the first test answers with the
// level it finds stored, and the site keeps showing the change: INT_MAX is
// a level like any other, never taken for a site that has none yet.
TEST(VLogSiteTest, AFirstTestHeldBeforeItsStoreKeepsAChangeMadeMeanwhile) {
  for (const int changed_to : {3, INT_MAX}) {
    SCOPED_TRACE(changed_to);
    base_logging::SetGlobalVLogLevel(0);
    auto* const site = new base_logging::VLogSite("held_store_site.cc");  // stays linked
    HeldFirstTest held(site, FirstTestStep::kLevelRead);
    std::atomic<bool> answered_on{false};
    std::thread first([site, &answered_on] { answered_on = site->IsEnabled(1); });
    held.WaitUntilHeld();
    EXPECT_EQ(CountLinked(site), 1u);
    base_logging::SetGlobalVLogLevel(changed_to);
    held.Release();
    first.join();
    EXPECT_TRUE(answered_on.load());
    EXPECT_TRUE(site->IsEnabled(changed_to));
    EXPECT_TRUE(site->IsEnabled(1));
    if (changed_to < INT_MAX) {
      EXPECT_FALSE(site->IsEnabled(changed_to + 1));
    }
    base_logging::SetGlobalVLogLevel(0);
    EXPECT_FALSE(site->IsEnabled(1));
    EXPECT_TRUE(site->IsEnabled(0));
  }
}

// ---- fork() ----
//
// The registry installs no fork handler, so a fork waits for none of its
// locks, whatever the program's own fork handlers do and wherever fork()
// is called. This file's initializers run before the library's (the
// library is linked after it), so the handler below is registered before
// anything the library registers: its prepare step runs after theirs.
// Each case runs in a child process with a time limit.
enum class PrepareStep { kNothing, kReadALevel, kTestANewSite, kTakeTheProgramsMutex };
std::atomic<PrepareStep> prepare_step{PrepareStep::kNothing};
std::mutex program_mutex;

void PrepareFork() {
  switch (prepare_step.load()) {
    case PrepareStep::kNothing:
      break;
    case PrepareStep::kReadALevel:
      (void)base_logging::VLogLevel("prepare.cc");
      break;
    case PrepareStep::kTestANewSite:
      // A new site each time (sites stay linked, so it lives on).
      (void)(new base_logging::VLogSite("prepare_site.cc"))->IsEnabled(1);
      break;
    case PrepareStep::kTakeTheProgramsMutex:
      program_mutex.lock();
      break;
  }
}

void AfterFork() {
  if (prepare_step.load() == PrepareStep::kTakeTheProgramsMutex) program_mutex.unlock();
}

const bool fork_handler_registered = pthread_atfork(&PrepareFork, &AfterFork, &AfterFork) == 0;

// Forks a child that runs `in_child` (if any) under a time limit and ends;
// whether it ended with status 0 (`in_child` returned true). A child that
// allocated ends otherwise under AddressSanitizer (base/testing/forked_child.h).
bool ForkAndReap(bool (*in_child)() = nullptr) {
  const int status = base_testing::WaitStatusOfForkedChild(
      10, [in_child] { return in_child == nullptr || in_child() ? 0 : 3; });
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class VLogForkDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A prepare step of the program's that reads a level or tests a new site.
TEST_F(VLogForkDeathTest, AForkHandlerOfTheProgramMayUseTheRegistry) {
  ASSERT_TRUE(fork_handler_registered);
  for (const PrepareStep step : {PrepareStep::kReadALevel, PrepareStep::kTestANewSite}) {
    SCOPED_TRACE(step == PrepareStep::kReadALevel ? "reads a level" : "tests a new site");
    EXPECT_EXIT(
        {
          alarm(60);
          prepare_step = step;
          int forked = 0;
          for (int i = 0; i < 3; ++i) forked += ForkAndReap() ? 1 : 0;
          std::fprintf(stderr, "%d forks\n", forked);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "(^|\n)3 forks\n$");
  }
}

// A prepare step that takes the program's own mutex, while another thread
// reads levels under that mutex.
TEST_F(VLogForkDeathTest, AForkHandlerMayTakeAMutexThatLevelsAreReadUnder) {
  ASSERT_TRUE(fork_handler_registered);
  EXPECT_EXIT(
      {
        alarm(60);
        prepare_step = PrepareStep::kTakeTheProgramsMutex;
        std::atomic<bool> stop{false};
        std::thread reader([&stop] {
          while (!stop.load()) {
            std::lock_guard<std::mutex> lock(program_mutex);
            (void)base_logging::VLogLevel("reader.cc");
          }
        });
        int forked = 0;
        for (int i = 0; i < 20; ++i) forked += ForkAndReap() ? 1 : 0;
        stop = true;
        reader.join();
        std::fprintf(stderr, "%d forks\n", forked);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "(^|\n)20 forks\n$");
}

// A child forked while a thread of the parent holds a site claimed by its
// first test and not linked: the site is never linked in the child, and
// each of its tests there answers with the levels in force.
TEST_F(VLogForkDeathTest, AChildForkedDuringAFirstTestSeesItsChangesAtTheSite) {
  EXPECT_EXIT(
      {
        alarm(60);
        base_logging::SetGlobalVLogLevel(0);
        auto* const site = new base_logging::VLogSite("held_in_parent.cc");
        HeldFirstTest held(site);
        std::thread first([site] { (void)site->IsEnabled(1); });
        held.WaitUntilHeld();
        const int status = base_testing::WaitStatusOfForkedChild(20, [site] {
          const bool before = site->IsEnabled(1);
          base_logging::SetGlobalVLogLevel(1);
          const bool raised = site->IsEnabled(1) && !site->IsEnabled(2);
          base_logging::SetGlobalVLogLevel(0);
          const bool lowered = !site->IsEnabled(1) && site->IsEnabled(0);
          return !before && raised && lowered ? 0 : 3;
        });
        held.Release();
        first.join();
        std::fprintf(stderr, "child: %s %d\n", WIFEXITED(status) ? "exit" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "(^|\n)child: exit 0\n$");
}

// A site whose level was stored before the fork, and its test in a child:
// it answers at once, whatever lock the parent's threads held, at any
// level (INT_MAX included).
base_logging::VLogSite kept_site("dir/kept_site.cc");
std::atomic<int> kept_level{0};
// The child also makes the calls that take no lock and allocate nothing
// (it runs in the signal handler): FNMatch and the test hook's setter.
bool KeptSiteShowsItsLevel() {
  const int level = kept_level.load();
  base_logging::internal::SetVLogSiteFirstTestHookForTesting(nullptr);
  return kept_site.IsEnabled(level) && kept_site.IsEnabled(0) &&
         (level == INT_MAX || !kept_site.IsEnabled(level + 1)) &&
         base_logging::FNMatch("dir/*", "dir/kept_site");
}

// fork() from a signal handler whose thread was reading a level: the
// reader holds the registry's spin lock most of the time (its file is
// matched against 50 overrides), and each signal waits for the handler's
// fork before the next one is sent. Each child tests a site whose level
// was stored before. The signals start once the reader runs its loop:
// AddressSanitizer's runtime sets a thread up only when the thread starts,
// and a child forked from a handler that ran earlier would allocate on its
// way out (the runtime asks the C library for the thread's stack).
std::atomic<int> handler_runs{0};
std::atomic<int> handler_forks{0};
void ForkFromSignalHandler(int) {
  if (ForkAndReap(&KeptSiteShowsItsLevel)) handler_forks.fetch_add(1);
  handler_runs.fetch_add(1);
}

TEST_F(VLogForkDeathTest, AForkFromASignalHandlerWhoseThreadReadsALevel) {
  for (const int level : {0, INT_MAX}) {
    SCOPED_TRACE(level);
    EXPECT_EXIT(
        {
          alarm(60);
          kept_level = level;
          base_logging::SetGlobalVLogLevel(level);
          (void)kept_site.IsEnabled(1);
          for (int i = 0; i < 50; ++i) {
            base_logging::SetVLOGLevel(absl::StrCat("dir/no_such_module_", i, "*"), 1);
          }
          struct sigaction action = {};
          action.sa_handler = &ForkFromSignalHandler;
          action.sa_flags = SA_RESTART;
          sigaction(SIGUSR1, &action, nullptr);
          std::atomic<bool> started{false};
          std::atomic<bool> stop{false};
          std::thread reader([&started, &stop] {
            started = true;
            while (!stop.load()) (void)base_logging::VLogLevel("dir/reader_file.cc");
          });
          while (!started.load()) std::this_thread::yield();
          constexpr int kSignals = 100;
          for (int i = 0; i < kSignals; ++i) {
            pthread_kill(reader.native_handle(), SIGUSR1);
            while (handler_runs.load() <= i) std::this_thread::yield();
          }
          stop = true;
          reader.join();
          std::fprintf(stderr, "%d forks from the handler\n", handler_forks.load());
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "(^|\n)100 forks from the handler\n$");
  }
}

// Children forked (outside a signal handler) while another thread reads
// levels in a loop, holding the registry's spin lock most of the time:
// each lists the linked sites, adds an update callback (which takes only
// the callback lock) and tests a site at INT_MAX, at once. The list and
// the callback allocate: the plain build only.
bool ListsAddsAndTests() {
  return !base_logging::internal::LinkedVLogSites().empty() &&
         (base_logging::OnVLogVerbosityUpdate([] {}), true) && kept_site.IsEnabled(INT_MAX);
}

TEST_F(VLogForkDeathTest, AChildForkedWhileLevelsAreReadListsSitesAndAddsCallbacks) {
  if (!base_testing::kChildOfThreadsMayAllocate) {
    GTEST_SKIP() << base_testing::kChildOfThreadsAllocates;
  }
  EXPECT_EXIT(
      {
        alarm(60);
        base_logging::SetGlobalVLogLevel(INT_MAX);
        (void)kept_site.IsEnabled(1);
        for (int i = 0; i < 50; ++i) {
          base_logging::SetVLOGLevel(absl::StrCat("dir/no_such_module_", i, "*"), 1);
        }
        std::atomic<bool> stop{false};
        std::thread reader([&stop] {
          while (!stop.load()) (void)base_logging::VLogLevel("dir/reader_file.cc");
        });
        int forked = 0;
        for (int i = 0; i < 50; ++i) forked += ForkAndReap(&ListsAddsAndTests) ? 1 : 0;
        stop = true;
        reader.join();
        std::fprintf(stderr, "%d forks\n", forked);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "(^|\n)50 forks\n$");
}

// A child forked while another thread of the parent walks the sites (the
// level going back and forth over 2,000 linked sites) tests every site
// at once, whatever level the walk had reached at the fork.
std::vector<base_logging::VLogSite*>* walked_sites = nullptr;
bool TestEveryWalkedSite() {
  for (base_logging::VLogSite* site : *walked_sites) (void)site->IsEnabled(1);
  return true;
}

TEST_F(VLogForkDeathTest, AChildForkedDuringAWalkTestsItsSitesWithoutWaiting) {
  EXPECT_EXIT(
      {
        alarm(60);
        walked_sites = new std::vector<base_logging::VLogSite*>;
        for (int i = 0; i < 2000; ++i) {
          walked_sites->push_back(new base_logging::VLogSite("walked.cc"));
          (void)walked_sites->back()->IsEnabled(1);
        }
        std::atomic<bool> stop{false};
        std::thread setter([&stop] {
          for (int level = 1; !stop.load(); level ^= 1) base_logging::SetGlobalVLogLevel(level);
        });
        int forked = 0;
        for (int i = 0; i < 50; ++i) forked += ForkAndReap(&TestEveryWalkedSite) ? 1 : 0;
        stop = true;
        setter.join();
        std::fprintf(stderr, "%d forks\n", forked);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "(^|\n)50 forks\n$");
}

}  // namespace
