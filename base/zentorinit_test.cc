#include "base/zentorinit.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "base/logging_flags.h"
#include "base/testing/text_counts.h"
#include "gtest/gtest.h"

// Each test uses initializers of its own type, so that one test's runs do
// not touch another's registry.

// ---- Order and run-once (type zt_order) ----
namespace {
std::vector<std::string>* order_log = new std::vector<std::string>;
}  // namespace

REGISTER_INITIALIZER(zt_order, alpha, { order_log->push_back("alpha"); });
REGISTER_INITIALIZER(zt_order, beta, { order_log->push_back("beta"); });
REGISTER_INITIALIZER(zt_order, gamma, { order_log->push_back("gamma"); });
REGISTER_INITIALIZER(zt_order, delta, { order_log->push_back("delta"); });
// gamma before alpha, delta before gamma: delta, gamma, alpha, then beta.
REGISTER_INITIALIZER_SEQUENCE(zt_order, gamma, alpha);
REGISTER_INITIALIZER_SEQUENCE(zt_order, delta, gamma);

// ---- Cycles (types zt_self, zt_pair) ----
REGISTER_INITIALIZER(zt_self, loop, {});
REGISTER_INITIALIZER_SEQUENCE(zt_self, loop, loop);
REGISTER_INITIALIZER(zt_pair, ping, {});
REGISTER_INITIALIZER(zt_pair, pong, {});
REGISTER_INITIALIZER_SEQUENCE(zt_pair, ping, pong);
REGISTER_INITIALIZER_SEQUENCE(zt_pair, pong, ping);

// ---- A dependency whose object is never constructed (type zt_ghost) ----
// Declared (so the sequence can name its address) but defined nowhere as a
// registered initializer: a plain storage object stands in for it.
namespace {
alignas(ZentorInitializer) unsigned char ghost_storage[sizeof(ZentorInitializer)];
}  // namespace
REGISTER_INITIALIZER(zt_ghost, haunted, {});
namespace {
ZentorInitializer::DependencyRegisterer ghost_dependency(
    "zt_ghost", "haunted", &ZENTOR_INITIALIZER_OBJECT(zt_ghost, haunted),
    ZentorInitializer::Dependency("ghost", reinterpret_cast<ZentorInitializer*>(ghost_storage)));
}  // namespace

// ---- Nested Require (type zt_nest) ----
namespace {
std::vector<std::string>* nest_log = new std::vector<std::string>;
}  // namespace
REGISTER_INITIALIZER(zt_nest, inner, { nest_log->push_back("inner"); });
DECLARE_INITIALIZER(zt_nest, inner);
REGISTER_INITIALIZER(zt_nest, outer, {
  nest_log->push_back("outer start");
  ZENTOR_INITIALIZER_OBJECT(zt_nest, inner).Require();
  nest_log->push_back("outer end");
});

// ---- A function that registers another initializer (type zt_live) ----
namespace {
std::vector<std::string>* live_log = new std::vector<std::string>;
void LateFunction() { live_log->push_back("m_late"); }
}  // namespace
REGISTER_INITIALIZER(zt_live, a_first, {
  live_log->push_back("a_first");
  static ZentorInitializer late("zt_live", "m_late", &LateFunction);
});
REGISTER_INITIALIZER(zt_live, z_last, { live_log->push_back("z_last"); });

// ---- Running module initializers ----
namespace {
std::set<std::string>* seen_running = new std::set<std::string>;
}  // namespace
REGISTER_MODULE_INITIALIZER(zentorinit_test_running_probe,
                            { GetRunningModuleInitializers(seen_running); });

namespace {

using base_testing::CountOf;

// Raises --v for one scope.
class ScopedVerbosity {
 public:
  explicit ScopedVerbosity(int level) : saved_(absl::GetFlag(FLAGS_v)) {
    absl::SetFlag(&FLAGS_v, level);
  }
  ~ScopedVerbosity() { absl::SetFlag(&FLAGS_v, saved_); }

 private:
  int32_t saved_;
};

TEST(ZentorInitTest, DependenciesFirstThenNameOrderEachOnce) {
  order_log->clear();
  ZentorInitializer::RunInitializers("zt_order");
  EXPECT_EQ(*order_log, (std::vector<std::string>{"delta", "gamma", "alpha", "beta"}));
  EXPECT_TRUE(ZENTOR_INITIALIZER_OBJECT(zt_order, beta).done());
  ZentorInitializer::RunInitializers("zt_order");
  ZENTOR_INITIALIZER_OBJECT(zt_order, alpha).Require();
  EXPECT_EQ(order_log->size(), 4u) << "a second pass runs nothing";
}

TEST(ZentorInitTest, UnknownTypeDoesNothing) {
  ScopedVerbosity verbose(10);
  ::testing::internal::CaptureStderr();
  ZentorInitializer::RunInitializers("zt_nothing_registered");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ZentorInitTest, LogLinesOfARunAndOfNestedRequires) {
  ScopedVerbosity verbose(4);
  ::testing::internal::CaptureStderr();
  ZentorInitializer::RunInitializers("zt_nest");
  const std::string out = ::testing::internal::GetCapturedStderr();
  // inner sorts first and runs first; outer's Require finds it done.
  EXPECT_EQ(*nest_log, (std::vector<std::string>{"inner", "outer start", "outer end"}));
  EXPECT_EQ(CountOf(out, "] Initializing  zt_nest:inner\n"), 1) << out;
  EXPECT_EQ(CountOf(out, "] Initializing  zt_nest:outer\n"), 1) << out;
  EXPECT_EQ(CountOf(out, "] Requiring     zt_nest:inner from zt_nest:outer\n"), 1) << out;
  EXPECT_EQ(CountOf(out, "] Finished      zt_nest:inner in "), 1) << out;
}

TEST(ZentorInitTest, NestedRequireRunsAtOnceAndSaysFromWhom) {
  // A fresh type whose outer initializer requires one that has not run.
  static std::vector<std::string> log;
  static ZentorInitializer inner("zt_nest2", "zz_inner", [] { log.push_back("inner"); });
  static ZentorInitializer outer("zt_nest2", "aa_outer", [] {
    log.push_back("outer start");
    inner.Require();
    log.push_back("outer end");
  });
  ScopedVerbosity verbose(4);
  ::testing::internal::CaptureStderr();
  ZentorInitializer::RunInitializers("zt_nest2");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, (std::vector<std::string>{"outer start", "inner", "outer end"}));
  EXPECT_EQ(CountOf(out, "] Requiring     zt_nest2:zz_inner from zt_nest2:aa_outer\n"), 1) << out;
  EXPECT_EQ(CountOf(out, "] Initializing  zt_nest2:aa_outer\n"), 1) << out;
  EXPECT_EQ(CountOf(out, "] Initializing  zt_nest2:zz_inner\n"), 1) << out;
  EXPECT_EQ(CountOf(out, "] Finished      zt_nest2:zz_inner in "), 1) << out;
  EXPECT_EQ(CountOf(out, "] Finished      zt_nest2:aa_outer in "), 1) << out;

  // A Require from outside any initializer has no "from" part.
  static ZentorInitializer lone("zt_nest2", "lone", [] {});
  ::testing::internal::CaptureStderr();
  lone.Require();
  const std::string lone_out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(lone_out, "] Requiring     zt_nest2:lone\n"), 1) << lone_out;
}

TEST(ZentorInitTest, DependencyLinesAndQuietAtDefaultVerbosity) {
  static ZentorInitializer base_init("zt_deplog", "base", [] {});
  static ZentorInitializer top_init("zt_deplog", "top", [] {});
  static ZentorInitializer::DependencyRegisterer dependency(
      "zt_deplog", "top", &top_init, ZentorInitializer::Dependency("base", &base_init));
  static ZentorInitializer quiet_init("zt_quiet", "quiet", [] {});
  {
    ScopedVerbosity verbose(4);
    ::testing::internal::CaptureStderr();
    top_init.Require();
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(out, "] Dependency on zt_deplog:base from zt_deplog:top\n"), 1) << out;
  }
  ::testing::internal::CaptureStderr();
  ZentorInitializer::RunInitializers("zt_quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "")
      << "fast initializers log at verbose level 4 only";
}

TEST(ZentorInitTest, RepeatedDependencyLogsOneErrorAndKeepsOneEntry) {
  static std::vector<std::string> log;
  static ZentorInitializer first("zt_dup", "first", [] { log.push_back("first"); });
  static ZentorInitializer second("zt_dup", "second", [] { log.push_back("second"); });
  ::testing::internal::CaptureStderr();
  // "second" sorts after "first" anyway; make first depend on second.
  ZentorInitializer::DependencyRegisterer once("zt_dup", "first", &first,
                                               ZentorInitializer::Dependency("second", &second));
  ZentorInitializer::DependencyRegisterer twice("zt_dup", "first", &first,
                                                ZentorInitializer::Dependency("second", &second));
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(out, "Repeated dependency declaration to run 'second' before 'first'"), 1)
      << out;
  EXPECT_EQ(out.rfind("E", 0), 0u) << "an ERROR line: " << out;
  ZentorInitializer::RunInitializers("zt_dup");
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
}

TEST(ZentorInitTest, LateRegistrationIsAcceptedWithAnErrorAndRunByTheNextPass) {
  static std::vector<std::string> log;
  static ZentorInitializer early("zt_late", "early", [] { log.push_back("early"); });
  ZentorInitializer::RunInitializers("zt_late");
  ::testing::internal::CaptureStderr();
  static ZentorInitializer late("zt_late", "late", [] { log.push_back("late"); });
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(out, "Registering initializer 'late' too late: some initializers of type "
                         "'zt_late' have executed"),
            1)
      << out;
  ZentorInitializer::RunInitializers("zt_late");
  EXPECT_EQ(log, (std::vector<std::string>{"early", "late"}));
}

TEST(ZentorInitTest, RecordsRegisteredDuringAPassAreRunInItWhenTheySortLater) {
  ZentorInitializer::RunInitializers("zt_live");
  EXPECT_EQ(*live_log, (std::vector<std::string>{"a_first", "m_late", "z_last"}));
}

TEST(ZentorInitTest, RunningModuleInitializersAreVisibleWhileTheyRun) {
  std::set<std::string> names = {"stale"};
  GetRunningModuleInitializers(&names);
  EXPECT_TRUE(names.empty());
  ZENTOR_INITIALIZER_OBJECT(module, zentorinit_test_running_probe).Require();
  EXPECT_EQ(*seen_running, (std::set<std::string>{"zentorinit_test_running_probe"}));
  GetRunningModuleInitializers(&names);
  EXPECT_TRUE(names.empty());
}

// A second thread that asks for initializers of a type waits until the
// thread that owns the running pass has finished it.
TEST(ZentorInitTest, SecondThreadWaitsForTheOwnersPass) {
  static absl::Notification entered;
  static absl::Notification release;
  static std::atomic<bool> other_done{false};
  static std::atomic<bool> other_done_seen_by_owner{false};
  static ZentorInitializer slow("zt_threads", "a_slow", [] {
    entered.Notify();
    release.WaitForNotification();
    // The other thread is still waiting for this pass.
    absl::SleepFor(absl::Milliseconds(20));
    other_done_seen_by_owner = other_done.load();
  });
  static ZentorInitializer other("zt_threads", "b_other", [] {});

  std::thread owner([] { ZentorInitializer::RunInitializers("zt_threads"); });
  entered.WaitForNotification();
  std::thread waiter([] {
    other.Require();
    other_done = true;
  });
  absl::SleepFor(absl::Milliseconds(20));
  EXPECT_FALSE(other_done.load());
  release.Notify();
  owner.join();
  waiter.join();
  EXPECT_FALSE(other_done_seen_by_owner.load());
  EXPECT_TRUE(other_done.load());
  EXPECT_TRUE(other.done());
}

// Many threads requiring initializers of one type: each runs once.
TEST(ZentorInitTest, ConcurrentRequiresRunEachInitializerOnce) {
  static std::atomic<int> runs[8];
  static ZentorInitializer* inits[8];
  static const char* const kNames[8] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"};
  static void (*const kFunctions[8])() = {
      [] { runs[0]++; }, [] { runs[1]++; }, [] { runs[2]++; }, [] { runs[3]++; },
      [] { runs[4]++; }, [] { runs[5]++; }, [] { runs[6]++; }, [] { runs[7]++; }};
  for (int i = 0; i < 8; ++i) {
    inits[i] = new ZentorInitializer("zt_concurrent", kNames[i], kFunctions[i]);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 8; ++i) inits[(i + t) % 8]->Require();
      ZentorInitializer::RunInitializers("zt_concurrent");
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

// An exception from an initializer's function leaves through the call that
// ran it. That initializer and the one that waited for it are not done, no
// module initializer is left running, and the pass is closed: another
// thread's run goes on, and runs them again.
bool EndsWithin(absl::Duration limit, std::function<void()> body) {
  auto finished = std::make_shared<absl::Notification>();
  std::thread([finished, body] {
    body();
    finished->Notify();
  }).detach();
  return finished->WaitForNotificationWithTimeout(limit);
}

TEST(ZentorInitTest, AnInitializerThatThrowsLeavesTheRegistryUsable) {
  static int attempts = 0;
  static std::set<std::string> running_when_thrown;
  static ZentorInitializer thrower("module", "zentorinit_test_thrower", [] {
    if (++attempts > 1) return;
    GetRunningModuleInitializers(&running_when_thrown);
    throw std::runtime_error("not yet");
  });
  static ZentorInitializer waiter("module", "zentorinit_test_waiter", [] {});
  static ZentorInitializer::DependencyRegisterer order(
      "module", "zentorinit_test_waiter", &waiter,
      ZentorInitializer::Dependency("zentorinit_test_thrower", &thrower));

  EXPECT_THROW(waiter.Require(), std::runtime_error);
  EXPECT_EQ(running_when_thrown, (std::set<std::string>{"zentorinit_test_thrower"}));
  std::set<std::string> running = {"stale"};
  GetRunningModuleInitializers(&running);
  EXPECT_TRUE(running.empty());
  EXPECT_FALSE(thrower.done());
  EXPECT_FALSE(waiter.done());
  ASSERT_TRUE(EndsWithin(absl::Seconds(10), [] { waiter.Require(); }))
      << "the thrower's pass was left open";
  EXPECT_TRUE(thrower.done());
  EXPECT_TRUE(waiter.done());
  EXPECT_EQ(attempts, 2);

  // The same through RunInitializers.
  static int run_attempts = 0;
  static ZentorInitializer run_thrower("zt_throw", "once", [] {
    if (++run_attempts == 1) throw 3;
  });
  EXPECT_THROW(ZentorInitializer::RunInitializers("zt_throw"), int);
  EXPECT_FALSE(run_thrower.done());
  ASSERT_TRUE(EndsWithin(absl::Seconds(10), [] { ZentorInitializer::RunInitializers("zt_throw"); }));
  EXPECT_TRUE(run_thrower.done());

  // Required from inside another initializer, which catches the exception
  // and goes on: the outer one is done, the inner one is not.
  static int inner_attempts = 0;
  static ZentorInitializer inner("zt_throw_nested", "inner", [] {
    if (++inner_attempts == 1) throw std::runtime_error("inner");
  });
  static ZentorInitializer outer("zt_throw_nested", "outer", [] {
    try {
      inner.Require();
    } catch (const std::runtime_error&) {
    }
  });
  outer.Require();
  EXPECT_TRUE(outer.done());
  EXPECT_FALSE(inner.done());
  ASSERT_TRUE(EndsWithin(absl::Seconds(10), [] {
    ZentorInitializer::RunInitializers("zt_throw_nested");
  }));
  EXPECT_TRUE(inner.done());
  EXPECT_EQ(inner_attempts, 2);
}

// The registry logs with its mutex released, so a log sink may call into
// the registry, as the start-up watchdog does for a sink that writes a
// file. Each case runs in a child with a time limit: a sink that waited
// for the mutex its own thread holds would never return.
class RegistrySink : public LogSink {
 public:
  void Send(const LogMessageData& data) override {
    std::set<std::string> running;
    GetRunningModuleInitializers(&running);
    std::fprintf(stderr, "sink: %.*s\n", static_cast<int>(data.text.size()), data.text.data());
  }
};

[[noreturn]] void RunWithARegistrySink() {
  alarm(20);
  absl::SetFlag(&FLAGS_logtostderr, false);
  absl::SetFlag(&FLAGS_v, 4);
  static RegistrySink sink;
  base_logging::AddLogSink(&sink);
  static ZentorInitializer first("zt_sink", "first", [] {});
  first.Require();
  static ZentorInitializer late("zt_sink", "late", [] {});
  std::exit(0);
}

TEST(ZentorInitDeathTest, ASinkMayCallIntoTheRegistryWhileItLogs) {
  EXPECT_EXIT(RunWithARegistrySink(), ::testing::ExitedWithCode(0),
              "sink: Requiring     zt_sink:first\n"
              "sink: Initializing  zt_sink:first\n"
              "sink: Finished      zt_sink:first in [0-9]+ ms\n"
              ".*\\] Registering initializer 'late' too late.*\n"
              "sink: Registering initializer 'late' too late: some initializers of type "
              "'zt_sink' have executed\n");
}

TEST(ZentorInitDeathTest, AFailedCheckEndsTheProcessWhenASinkCallsIntoTheRegistry) {
  EXPECT_EXIT(
      {
        alarm(20);
        static RegistrySink sink;
        base_logging::AddLogSink(&sink);
        ZentorInitializer::RunInitializers("zt_self");
      },
      ::testing::KilledBySignal(SIGABRT), "sink: Check failed: !init->is_active_ : Cycle");
}

// A sink that requires an initializer while the registry writes a line
// about it. The initializers of a case are made in its child, of the
// case's own type:
//   a_caller  its function requires b_base;
//   b_base    the one the lines are about;
//   c_user    runs after b_base.
// Whatever the sink requires, no function runs twice: either what it
// requires was not running on its thread and runs there once (or is done
// already), or it was, and the process ends with the cycle failure.
namespace requiring_sink {
ZentorInitializer* base_init = nullptr;
int caller_runs = 0;
int base_runs = 0;
int user_runs = 0;

struct Case {
  const char* type;
  const char* line;    // the start of the line at which the sink requires
  const char* entry;   // the initializer required first; null: RunInitializers
  const char* target;  // what the sink requires
  // Either the run counts the child prints at its end, or the name that
  // the cycle failure reports.
  const char* runs;
  const char* cycle_on;
};

const Case kCases[] = {
    // Active before its first line: requiring it, or what depends on it,
    // is the cycle failure, not a second run.
    {"zt_rs_init_req", "Initializing  zt_rs_init_req:b_base", "b_base", "b_base", nullptr,
     "b_base"},
    {"zt_rs_init_dep", "Initializing  zt_rs_init_dep:b_base", "b_base", "c_user", nullptr,
     "b_base"},
    {"zt_rs_init_run", "Initializing  zt_rs_init_run:a_caller", nullptr, "a_caller", nullptr,
     "a_caller"},
    // Done before its last line: what depends on it runs, it does not.
    {"zt_rs_fin_req", "Finished      zt_rs_fin_req:b_base", "b_base", "c_user",
     "a_caller=0 b_base=1 c_user=1", nullptr},
    {"zt_rs_fin_run", "Finished      zt_rs_fin_run:b_base", nullptr, "c_user",
     "a_caller=1 b_base=1 c_user=1", nullptr},
    // Required before the run looks at it: the sink runs it, the run
    // finds it done.
    {"zt_rs_req_req", "Requiring     zt_rs_req_req:b_base", "b_base", "b_base",
     "a_caller=0 b_base=1 c_user=0", nullptr},
    {"zt_rs_req_run", "Requiring     zt_rs_req_run:b_base from zt_rs_req_run:a_caller", nullptr,
     "b_base", "a_caller=1 b_base=1 c_user=1", nullptr},
    {"zt_rs_req_own", "Requiring     zt_rs_req_own:b_base from zt_rs_req_own:a_caller", nullptr,
     "a_caller", nullptr, "a_caller"},
    // A dependency required by the sink is run once; its dependent is
    // running.
    {"zt_rs_dep_req", "Dependency on zt_rs_dep_req:b_base from zt_rs_dep_req:c_user", "c_user",
     "b_base", "a_caller=0 b_base=1 c_user=1", nullptr},
    {"zt_rs_dep_own", "Dependency on zt_rs_dep_own:b_base from zt_rs_dep_own:c_user", "c_user",
     "c_user", nullptr, "c_user"},
};

class Sink : public LogSink {
 public:
  Sink(std::string_view line, ZentorInitializer* target) : line_(line), target_(target) {}
  void Send(const LogMessageData& data) override {
    // Lines that the sink's own Require writes reach no sink.
    if (data.text.substr(0, line_.size()) == line_) target_->Require();
  }

 private:
  const std::string_view line_;
  ZentorInitializer* const target_;
};

[[noreturn]] void Run(const Case& c) {
  alarm(20);
  absl::SetFlag(&FLAGS_v, 4);
  ZentorInitializer* const caller = new ZentorInitializer(c.type, "a_caller", [] {
    ++caller_runs;
    base_init->Require();
  });
  base_init = new ZentorInitializer(c.type, "b_base", [] { ++base_runs; });
  ZentorInitializer* const user = new ZentorInitializer(c.type, "c_user", [] { ++user_runs; });
  ZentorInitializer::DependencyRegisterer user_after_base(
      c.type, "c_user", user, ZentorInitializer::Dependency("b_base", base_init));
  const auto by_name = [&](std::string_view name) {
    return name == "a_caller" ? caller : name == "b_base" ? base_init : user;
  };
  base_logging::AddLogSink(new Sink(c.line, by_name(c.target)));
  if (c.entry != nullptr) {
    by_name(c.entry)->Require();
  } else {
    ZentorInitializer::RunInitializers(c.type);
  }
  std::fprintf(stderr, "runs a_caller=%d b_base=%d c_user=%d\n", caller_runs, base_runs,
               user_runs);
  std::exit(0);
}
}  // namespace requiring_sink

TEST(ZentorInitDeathTest, ASinkThatRequiresWhileALineIsWrittenNeverRunsAFunctionTwice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const requiring_sink::Case& c : requiring_sink::kCases) {
    SCOPED_TRACE(c.type);
    if (c.cycle_on != nullptr) {
      EXPECT_EXIT(requiring_sink::Run(c), ::testing::KilledBySignal(SIGABRT),
                  absl::StrCat("Check failed: !init->is_active_ : Cycle involving initializer '",
                               c.cycle_on, "' of type ", c.type));
    } else {
      EXPECT_EXIT(requiring_sink::Run(c), ::testing::ExitedWithCode(0),
                  absl::StrCat("runs ", c.runs, "\n"));
    }
  }
}

// ---- Fatal paths ----

TEST(ZentorInitDeathTest, SelfDependencyIsACycle) {
  EXPECT_DEATH(ZentorInitializer::RunInitializers("zt_self"),
               "Check failed: !init->is_active_ : Cycle involving initializer 'loop' of type "
               "zt_self");
}

TEST(ZentorInitDeathTest, MutualDependencyIsACycle) {
  EXPECT_DEATH(ZentorInitializer::RunInitializers("zt_pair"),
               "Cycle involving initializer 'ping' of type zt_pair");
}

TEST(ZentorInitDeathTest, RunningANameWhoseObjectWasNeverConstructed) {
  EXPECT_DEATH(ZentorInitializer::RunInitializers("zt_ghost"),
               "Check failed: it != initializer_by_name_.end\\(\\) && "
               "it->second.initializer_obj_constructed : Wow! We've managed to attempt to run "
               "initializer 'ghost' of type zt_ghost before it has been registered via its "
               "global ZentorInitializer object constructor execution\\.");
}

TEST(ZentorInitDeathTest, TwoObjectsWithOneName) {
  EXPECT_DEATH(
      {
        static ZentorInitializer one("zt_twice", "same", [] {});
        static ZentorInitializer two("zt_twice", "same", [] {});
      },
      "Check failed: idata->initializer_obj == init \\(0x[0-9a-f]+ vs\\. 0x[0-9a-f]+\\) There is "
      "more than one initializer with name 'same'");
}

TEST(ZentorInitDeathTest, OneObjectConstructedTwice) {
  EXPECT_DEATH(
      {
        alignas(ZentorInitializer) static unsigned char storage[sizeof(ZentorInitializer)];
        new (storage) ZentorInitializer("zt_again", "again", [] {});
        new (storage) ZentorInitializer("zt_again", "again", [] {});
      },
      "Check failed: !idata->initializer_obj_constructed : Multiple occurrences of initializer "
      "'again'");
}

// An initializer that takes more than 100 ms is reported at level 0 once
// logging is configured; before that only at level 4. The sleep of 110 ms
// may overrun by any amount on a busy machine: the line shows whatever it
// took, 110 ms or more.
TEST(ZentorInitDeathTest, SlowInitializerIsReportedOnceLoggingIsConfigured) {
  static ZentorInitializer slow_before("zt_slow_before", "slow",
                                       [] { absl::SleepFor(absl::Milliseconds(110)); });
  static ZentorInitializer slow_after("zt_slow_after", "slow",
                                      [] { absl::SleepFor(absl::Milliseconds(110)); });
  EXPECT_EXIT(
      {
        ZentorInitializer::RunInitializers("zt_slow_before");
        fprintf(stderr, "--- configured ---\n");
        base_logging::SetLoggingConfigured(true);
        ZentorInitializer::RunInitializers("zt_slow_after");
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "--- configured ---\n.*Finished      zt_slow_after:slow in [1-9][0-9]{2,} ms");
}

}  // namespace
