/*
 * Drives coroutine contexts and their pool through real stack switches, recording what happens in
 * event lists and captured log lines and comparing the order. Run functions usually save their
 * context and a token in locals of the test, suspend at a yield, and are continued from the test
 * body by a resume or unwound when the pool goes away. Those locals must therefore outlive any run
 * that can still touch them. Misuse that aborts, stack overflow and allocation failure are checked
 * in child processes, since they end the process or restrict it for good. Several expectations
 * contain source positions in execution_context.cc and must follow when the statements there move.
 */
#include "threading/execution_context.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/logger.h"
#include "instrumentation/testing/capturing_provider.h"
#include "instrumentation/thread_identity.h"

namespace corva {
namespace {

using ::corva::testing::ScopedCapture;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// A run function that yields once and records what it sees.
struct YieldingRun {
  // Pointers, so that a copy of this functor held in a std::function still writes to the test's
  // own objects.
  std::vector<std::string>* events;
  ResumeToken* token;
  ExecutionContext** context_out;

  void operator()(ExecutionContext* context) const {
    *context_out = context;
    events->push_back("start");
    // The callback holds its own copy of the pointer. It runs on the stack of whoever switched the
    // context in, after "start" is recorded and before Run or Resume returns.
    context->Yield(CORVA_LOCATION, *token, [e = events] { e->push_back("left"); });
    events->push_back(context->interrupted() ? "interrupted" : "resumed");
  }
};

TEST(ExecutionContextTest, StackIsWholePagesOf128KiB) {
  // 131072 / 4096 is exactly 32 pages and 131072 / 65536 exactly 2, so nothing is lost. With
  // 3000-byte pages 43 fit, giving 129000, and the remaining 2072 bytes are dropped.
  EXPECT_EQ(ExecutionContext::StackSizeForPageSize(4096), 131072u);
  EXPECT_EQ(ExecutionContext::StackSizeForPageSize(65536), 131072u);
  EXPECT_EQ(ExecutionContext::StackSizeForPageSize(3000), 129000u);
  EXPECT_EQ(ExecutionContext::StackSize(),
            ExecutionContext::StackSizeForPageSize(static_cast<size_t>(sysconf(_SC_PAGESIZE))));
}

TEST(ExecutionContextTest, RunThatNeverYieldsIsRecycledBeforeOnFinished) {
  ExecutionContextPool pool;
  std::vector<std::string> events;
  ExecutionContext* used = nullptr;
  pool.Run(CORVA_LOCATION, [&](ExecutionContext* context) {
    used = context;
    EXPECT_EQ(GetCurrentExecutionContext(), context);
    EXPECT_EQ(context->generation(), 1u);
    // By the time this callback runs, the run function has returned and its closure is destroyed,
    // so it may refer only to the test's locals, not to the parameter `context`.
    context->SetOnFinished([&] {
      events.push_back(absl::StrCat("finished gen ", used->generation(), " idle ",
                                    pool.idle_context_count()));
    });
    events.push_back("body");
  });
  events.push_back("returned");
  // The left step resets the context (generation 1 becomes 2) and puts it in the free list before
  // calling the callback, which therefore sees generation 2 and one idle context. All of that
  // happens before Run returns.
  EXPECT_THAT(events, ElementsAre("body", "finished gen 2 idle 1", "returned"));
  EXPECT_EQ(GetCurrentExecutionContext(), nullptr);

  // The next run gets the same context, one generation on.
  ExecutionContext* second = nullptr;
  pool.Run(CORVA_LOCATION, [&](ExecutionContext* context) { second = context; });
  EXPECT_EQ(second, used);
  // The second run executed as generation 2 and was recycled on finishing, which makes it 3.
  EXPECT_EQ(used->generation(), 3u);
  EXPECT_EQ(pool.context_count(), 1u);
}

TEST(ExecutionContextTest, YieldSuspendsAndResumeContinuesOnTheSameStack) {
  ExecutionContextPool pool;
  std::vector<std::string> events;
  ResumeToken token;
  ExecutionContext* context = nullptr;
  const int* local_before = nullptr;
  bool same_local = false;
  pool.Run(CORVA_LOCATION, [&](ExecutionContext* c) {
    context = c;
    int local = 7;
    // The address is taken before the switch and compared after it: the frame has to stay in place
    // on the private stack, with its value intact, while the test body runs on its own stack.
    local_before = &local;
    c->Yield(CORVA_LOCATION, token, [&] { events.push_back("left"); });
    same_local = (&local == local_before && local == 7);
    events.push_back("resumed");
  });
  events.push_back("run returned");
  EXPECT_TRUE(token.valid_);
  EXPECT_FALSE(context->finished());
  // A suspended context is neither finished nor idle, so another Run at this point would have to
  // create a second context.
  EXPECT_EQ(pool.idle_context_count(), 0u);

  context->Resume(token);
  events.push_back("resume returned");
  EXPECT_THAT(events, ElementsAre("left", "run returned", "resumed", "resume returned"));
  EXPECT_TRUE(same_local);
  EXPECT_EQ(pool.idle_context_count(), 1u);
}

TEST(ExecutionContextTest, ResumeBeforeYieldMakesTheYieldReturnAtOnce) {
  ExecutionContextPool pool;
  std::vector<std::string> events;
  ResumeToken first;
  ResumeToken early;
  ExecutionContext* context = nullptr;
  pool.Run(CORVA_LOCATION, [&](ExecutionContext* c) {
    context = c;
    c->Yield(CORVA_LOCATION, first, nullptr);
    // The token is already marked as resumed when this yield is reached, so Yield sets valid_ and
    // returns without switching out. The callback is dropped, which is why "left early" must not
    // appear.
    c->Yield(CORVA_LOCATION, early, [&] { events.push_back("left early"); });
    events.push_back("past second yield");
  });
  context->Resume(early);  // no yield yet: only marks the token
  EXPECT_TRUE(events.empty());
  // Continues the first yield; the run then passes the second one without suspending and finishes
  // within this single call.
  context->Resume(first);
  EXPECT_THAT(events, ElementsAre("past second yield"));
  EXPECT_TRUE(early.valid_ && early.resumed_);
}

TEST(ExecutionContextTest, IdleContextsAreReusedFirstInFirstOut) {
  // Declared before the pool: the runs still suspended when it goes away
  // unwind into them.
  std::vector<std::string> events;
  ResumeToken tokens[5];
  ExecutionContext* contexts[5] = {};
  ExecutionContextPool pool;
  for (int i = 0; i < 3; ++i) {
    pool.Run(CORVA_LOCATION, YieldingRun{&events, &tokens[i], &contexts[i]});
  }
  EXPECT_EQ(pool.context_count(), 3u);
  // Contexts 0 and 2 finish in this order while 1 stays suspended, so the free list holds 0, then
  // 2. The next two runs must take them in that order without creating a fourth context.
  contexts[0]->Resume(tokens[0]);
  contexts[2]->Resume(tokens[2]);
  EXPECT_EQ(pool.idle_context_count(), 2u);

  pool.Run(CORVA_LOCATION, YieldingRun{&events, &tokens[3], &contexts[3]});
  pool.Run(CORVA_LOCATION, YieldingRun{&events, &tokens[4], &contexts[4]});
  EXPECT_EQ(contexts[3], contexts[0]);
  EXPECT_EQ(contexts[4], contexts[2]);
  EXPECT_EQ(pool.context_count(), 3u);
  // The location is overwritten at each acquisition. TestBody is the function GoogleTest generates
  // around a test's code, and it is where the Run calls above were made.
  EXPECT_EQ(contexts[3]->location().function_name_, std::string("TestBody"));
}

TEST(ExecutionContextTest, ShutdownInterruptsSuspendedRunsWhichUnwind) {
  ScopedCapture capture;
  std::vector<std::string> events;
  ResumeToken tokens[2];
  ExecutionContext* contexts[2] = {};
  bool guard_destroyed = false;
  // Its destructor runs only if the interrupted run really returns through its frames; releasing
  // the stack without unwinding would leave the flag false.
  struct Guard {
    bool* destroyed;
    ~Guard() { *destroyed = true; }
  };
  {
    ExecutionContextPool pool;
    pool.Run(CORVA_LOCATION, YieldingRun{&events, &tokens[0], &contexts[0]});
    pool.Run(CORVA_LOCATION, [&](ExecutionContext* c) {
      Guard guard{&guard_destroyed};
      c->Yield(CORVA_LOCATION, tokens[1], nullptr);
      EXPECT_TRUE(c->interrupted());
    });
    // Contexts are destroyed in creation order, each being switched in once more with
    // interrupted() true. The left step is skipped on this path, so the events gain "interrupted"
    // but no second "left".
    pool.Shutdown();
    EXPECT_TRUE(guard_destroyed);  // unwound before Shutdown returned
    EXPECT_EQ(pool.context_count(), 0u);

    // A run after the shutdown is dropped before a context is acquired. The pool's destructor then
    // calls Shutdown again, which finds nothing left to destroy.
    bool ran = false;
    pool.Run(CORVA_LOCATION, [&](ExecutionContext*) { ran = true; });
    EXPECT_FALSE(ran);
  }
  EXPECT_THAT(events, ElementsAre("start", "left", "interrupted"));
  EXPECT_THAT(capture.texts(), IsEmpty());
}

TEST(ExecutionContextTest, YieldWhileInterruptedLogsAndDoesNotSuspend) {
  ScopedCapture capture;
  std::vector<std::string> events;
  {
    // Declared before the pool because its destructor is what resumes the run, and the run still
    // passes `again` to Yield at that point.
    ResumeToken token;
    ResumeToken again;
    ExecutionContextPool pool;
    pool.Run(Location{"Sync", "engine.cc", 12}, [&](ExecutionContext* c) {
      c->Yield(CORVA_LOCATION, token, nullptr);
      // Reached only during destruction. Yield logs its two lines and returns before touching the
      // token or storing the callback, so the run can go on to its end and the context can be
      // released.
      c->Yield(Location{"Retry", "engine.cc", 40}, again, [&] { events.push_back("left"); });
      events.push_back("went on");
    });
  }
  EXPECT_THAT(events, ElementsAre("went on"));
  const std::vector<std::string> texts = capture.texts();
  ASSERT_THAT(texts, SizeIs(2));
  // The context was given no name, so the prefix has only the thread part; a named context would
  // add a second bracket.
  EXPECT_THAT(texts[0], AllOf(HasSubstr("execution_context.cc:257:Yield Trying to yield while "
                                        "interrupted, execution context creation/reuse "
                                        "location: engine.cc:12:Sync"),
                              StartsWith(absl::StrCat("[", CurrentThreadId(),
                                                      ":NonCorvaThread] "))));
  EXPECT_THAT(texts[1], HasSubstr("execution_context.cc:260:Yield Yield location: "
                                  "engine.cc:40:Retry"));
}

TEST(ExecutionContextTest, ExceptionsOfTheBodyStayOnTheContext) {
  ScopedCapture capture;
  ExecutionContextPool pool;
  bool finished = false;
  pool.Run(Location{"Sync", "engine.cc", 12}, [&](ExecutionContext* c) {
    // Set before the throw: an exception caught on the context's stack still leads to a normal
    // finish, so this callback has to run.
    c->SetOnFinished([&] { finished = true; });
    throw std::runtime_error("disk full");
  });
  EXPECT_TRUE(finished);
  pool.Run(CORVA_LOCATION, ExecutionContextPool::RunFunction());  // empty: bad_function_call
  // The second run reused the context whose first run threw, so an exception does not cost the
  // pool a context.
  EXPECT_EQ(pool.context_count(), 1u);
  EXPECT_EQ(pool.idle_context_count(), 1u);

  const std::vector<testing::CapturingProvider::Line> lines = capture.provider().lines();
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_EQ(lines[0].level, kError);
  EXPECT_THAT(lines[0].text, HasSubstr("ended by an exception: disk full; creation/reuse "
                                       "location: engine.cc:12:Sync"));
  EXPECT_THAT(lines[1].text, HasSubstr("bad_function_call"));
}

TEST(ExecutionContextTest, LogLinesNameTheRunningContextAndNestingRestoresIt) {
  ScopedCapture capture;
  ExecutionContextPool pool;
  ResumeToken inner_token;
  ExecutionContext* inner = nullptr;
  pool.Run(CORVA_LOCATION, [&](ExecutionContext* outer) {
    SetCurrentExecutionContextName("outer");
    // Started from the outer context's stack, so the yield below returns control to the outer run,
    // not to the test body.
    pool.Run(CORVA_LOCATION, [&](ExecutionContext* c) {
      inner = c;
      c->set_name("inner");
      CORVA_LOG(kInfo) << "in inner";
      c->Yield(CORVA_LOCATION, inner_token, nullptr);
      CORVA_LOG(kInfo) << "inner resumed";
    });
    EXPECT_EQ(GetCurrentExecutionContext(), outer);
    CORVA_LOG(kInfo) << "back in outer";
  });
  CORVA_LOG(kInfo) << "outside";
  // The outer run has already finished, so the inner one is now switched in from the test body.
  // Yield takes this new side as its caller, and the end of the run returns here. The name set
  // before the yield survives the suspension and is cleared only by the recycling.
  inner->Resume(inner_token);
  EXPECT_EQ(inner->name(), "");  // recycled

  const std::string thread = absl::StrCat("[", CurrentThreadId(), ":NonCorvaThread]");
  const std::vector<std::string> texts = capture.texts();
  ASSERT_THAT(texts, SizeIs(4));
  EXPECT_THAT(texts[0], AllOf(StartsWith(thread + "[inner] "), HasSubstr("in inner")));
  EXPECT_THAT(texts[1], AllOf(StartsWith(thread + "[outer] "), HasSubstr("back in outer")));
  EXPECT_THAT(texts[2], AllOf(StartsWith(thread + " "), HasSubstr("outside")));
  EXPECT_THAT(texts[3], AllOf(StartsWith(thread + "[inner] "), HasSubstr("inner resumed")));
}

TEST(ExecutionContextTest, PreRunHookRunsOnTheContextBeforeEveryRun) {
  ExecutionContextPool pool;
  std::vector<std::string> events;
  pool.SetPreRunHook([&] {
    // The current context is already set when the hook runs, because the hook is wrapped together
    // with the run function and executes inside the context's body.
    events.push_back(GetCurrentExecutionContext() != nullptr ? "hook on context" : "hook");
  });
  pool.Run(CORVA_LOCATION, [&](ExecutionContext*) { events.push_back("run"); });
  pool.Run(CORVA_LOCATION, [&](ExecutionContext*) { events.push_back("run"); });
  EXPECT_THAT(events, ElementsAre("hook on context", "run", "hook on context", "run"));
}

TEST(ExecutionContextTest, UseFromAnotherThreadIsLoggedUnlessDisabled) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    ScopedCapture capture;
    ExecutionContextPool pool;
    if (disabled) pool.DisableThreadChecks();
    bool ran = false;
    // The pool was built on the test's thread, so this one is foreign to it. The checks only log,
    // and the run still executes. Joining before the results are read keeps the two threads from
    // overlapping.
    std::thread([&] {
      pool.Run(Location{"Sync", "engine.cc", 12}, [&](ExecutionContext*) { ran = true; });
    }).join();
    EXPECT_TRUE(ran);
    if (disabled) {
      EXPECT_THAT(capture.texts(), IsEmpty());
    } else {
      const std::vector<std::string> texts = capture.texts();
      // One line each from the check in Run, which reports the location passed to it, the check at
      // the end of the body, and the check in the left step.
      ASSERT_THAT(texts, SizeIs(3));
      EXPECT_THAT(texts[0], HasSubstr("Location: engine.cc:12 - "));
      EXPECT_THAT(texts[1], HasSubstr("Location: execution_context.cc:319 - "));
      EXPECT_THAT(texts[2], HasSubstr("Location: execution_context.cc:238 - "));
    }
    std::thread([&] { pool.Shutdown(); }).join();
    if (!disabled) {
      // Shutdown adds one line. The only context is idle, so it is released without being switched
      // in and no further check runs.
      ASSERT_THAT(capture.texts(), SizeIs(4));
      EXPECT_THAT(capture.texts()[3], HasSubstr("Location: execution_context.cc:159 - "));
    }
  }
}

// ---- Fatal misuse ----

constexpr char kStaleResume[] =
    "Trying to resume an invalid run function that has already completed. Perhaps a callback "
    "containing the resume call is being invoked multiple times.";

// Two separate guards are covered: the generation comparison for a token of an earlier run, and
// the resumed_ flag for a token used twice within one run.
TEST(ExecutionContextDeathTest, ResumingACompletedRunAborts) {
  // A copy of a token taken before the context was recycled.
  EXPECT_DEATH(
      {
        ExecutionContextPool pool;
        ResumeToken token;
        ExecutionContext* context = nullptr;
        pool.Run(CORVA_LOCATION, [&](ExecutionContext* c) {
          context = c;
          // The copy taken after this yield has valid_ true, resumed_ false and generation 1.
          // Resuming the original finishes the run and moves the context to generation 2, so the
          // copy no longer matches.
          c->Yield(CORVA_LOCATION, token, nullptr);
        });
        ResumeToken stale = token;
        context->Resume(token);
        context->Resume(stale);
      },
      absl::StrCat("execution_context.cc:213:Resume ", kStaleResume,
                   ".*execution_context.cc:216:Resume Execution context creation/reuse "
                   "location: execution_context_test.cc:"));
  // The same token resumed twice.
  EXPECT_DEATH(
      {
        ExecutionContextPool pool;
        ResumeToken token;
        ResumeToken second;
        ExecutionContext* context = nullptr;
        pool.Run(CORVA_LOCATION, [&](ExecutionContext* c) {
          context = c;
          c->Yield(CORVA_LOCATION, token, nullptr);
          // Keeps the run alive and suspended in the same generation, so the generation and the
          // suspended state would both accept the second Resume. Only the token's resumed_ flag
          // rejects it.
          c->Yield(CORVA_LOCATION, second, nullptr);
        });
        context->Resume(token);
        context->Resume(token);  // would continue the second yield
      },
      kStaleResume);
}

// A running context has a null own_context_, so its destructor cannot switch it in to unwind. It
// finds the run started but not finished and aborts instead of releasing the stack it is executing
// on.
TEST(ExecutionContextDeathTest, DestroyingARunningContextAborts) {
  EXPECT_DEATH(
      {
        ExecutionContextPool pool;
        pool.Run(CORVA_LOCATION, [&](ExecutionContext*) { pool.Shutdown(); });
      },
      "execution_context.cc:193:~ExecutionContext Context did not unwind when interrupted. "
      "This is caused when Status::INTERRUPTED is swallowed by code running on the "
      "ExecutionContext stack.*execution_context.cc:196:~ExecutionContext Execution context "
      "creation/reuse location: execution_context_test.cc:");
}

// The run has finished, so the context is idle and its caller_context_ is null. Yield compares the
// thread's current context with itself first and aborts; without that check it would jump to a
// null target.
TEST(ExecutionContextDeathTest, YieldOutsideTheContextAborts) {
  EXPECT_DEATH(
      {
        ExecutionContextPool pool;
        ResumeToken token;
        ExecutionContext* context = nullptr;
        pool.Run(CORVA_LOCATION, [&](ExecutionContext* c) { context = c; });
        context->Yield(CORVA_LOCATION, token, nullptr);
      },
      "Yield called from code that does not run on the execution context");
}

// Recurses until the stack runs out (the depth it could stop at is never
// reached).
volatile int unreachable_depth = -1;
// The volatile reads and writes keep the compiler from proving the recursion endless or removing
// the frame, and using frame[0] after the call keeps it from becoming a loop. Each level takes at
// least 512 bytes, so a 131072-byte stack runs out in fewer than 256 levels.
int Recurse(int depth) {
  if (depth == unreachable_depth) return 0;
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return depth + Recurse(depth + 1) + frame[0];
}

TEST(ExecutionContextDeathTest, StackOverflowHitsTheGuardPage) {
  // Checks for the signal itself, as an abort would also count as a death but would not show that
  // the guard page was hit.
  EXPECT_EXIT(
      {
        ExecutionContextPool pool;
        pool.Run(CORVA_LOCATION, [](ExecutionContext*) { std::printf("%d", Recurse(0)); });
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

// In a child process: caps the address space at what the process already
// uses, so that no stack can be mapped, and checks that Run throws
// std::bad_alloc and leaves the pool as it was. Exits 0 when it does.
void RunWithoutRoomForAStack() {
  ExecutionContextPool pool;
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    // The first field of statm is the total program size in pages. Zero stands for a failed read
    // and leads to exit code 2 below.
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  // The 16 KiB of slack is far less than the 128 KiB a stack needs, so mapping one must exceed the
  // limit.
  const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                     16 * 1024;
  rlimit limit;
  limit.rlim_cur = cap;
  limit.rlim_max = cap;
  // Distinct exit codes tell the failures apart: 2 when the limit could not be set up, 3 when Run
  // returned without throwing, 4 when the body ran or the pool changed. _exit skips destructors
  // and exit handlers, which would otherwise run under the limit.
  if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
  bool ran = false;
  try {
    pool.Run(CORVA_LOCATION, [&](ExecutionContext*) { ran = true; });
    _exit(3);
  } catch (const std::bad_alloc&) {
  }
  // Both counts stay 0 because a new context is added to the pool only after its constructor,
  // which allocates the stack, has succeeded.
  _exit(!ran && pool.context_count() == 0 && pool.idle_context_count() == 0 ? 0 : 4);
}

TEST(ExecutionContextDeathTest, StackAllocationFailureThrowsAndChangesNothing) {
  // The limit cannot be allowed to reach the other tests, so it is applied in the child process
  // that EXPECT_EXIT creates.
  EXPECT_EXIT(RunWithoutRoomForAStack(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corva
