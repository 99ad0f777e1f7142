#include "base/tracer.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/internal/registry.h"
#include "absl/time/clock.h"
#include "base/logging_flags.h"
#include "base/testing/released_tracer.h"
#include "base/tracecontext.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(TracerTest, NoopTracerIsOneRecordingNothingInstance) {
  Tracer* tracer = GetNoopTracer();
  EXPECT_EQ(tracer, GetNoopTracer());
  EXPECT_EQ(tracer, NoopTracerInstance());
  EXPECT_FALSE(tracer->IsRecording());
  EXPECT_EQ(tracer->OperationName(), "");
  EXPECT_EQ(tracer->Summary(), "");
  EXPECT_EQ(tracer->EventCount(), 0);
  EXPECT_EQ(tracer->DroppedEventCount(), 0);
}

// Runs `body` in a child process that is killed after `seconds`: a release
// step that never ends fails the test instead of hanging the suite. The
// child exits 0 when `body` returns true.
template <typename Body>
void ExpectEndsWithin(unsigned seconds, Body body) {
  EXPECT_EXIT(
      {
        alarm(seconds);
        std::_Exit(body() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A lockstep of threads through many rounds. A waiter spins for a moment,
// while the other threads are about to get there, then sleeps in the kernel
// until the value changes: where fewer cores are free than threads run, a
// waiter that kept spinning would keep the core from the thread it waits
// for, and one that yielded would hand it to another process for a whole
// time slice, so the rounds would take minutes (on 2 cores, beside other
// tests). 20 us is far longer than a round takes on free cores.
void WaitFor(std::atomic<int>& value, int wanted) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word");
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
  for (;;) {
    const int seen = value.load(std::memory_order_acquire);
    if (seen == wanted) return;
    if (std::chrono::steady_clock::now() >= spin_until) {
      syscall(SYS_futex, reinterpret_cast<int*>(&value), FUTEX_WAIT_PRIVATE, seen, nullptr,
              nullptr, 0);
    }
  }
}

// Wakes the threads waiting for `value` to change; called after changing it.
void Wake(std::atomic<int>& value) {
  syscall(SYS_futex, reinterpret_cast<int*>(&value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

// Attaches `tracer` to contexts and their copies, two rounds, then checks
// that only the tracer's own reference is left.
void AttachThroughCopies(Tracer* tracer) {
  for (int round = 0; round < 2; ++round) {
    TraceContext context(1, 2, 3, 0);
    context.set_tracer(tracer);
    TraceContext copy(context);
    TraceContext assigned;
    assigned = copy;
    EXPECT_EQ(tracer->ref_count(), 4);
  }
  EXPECT_EQ(tracer->ref_count(), 1) << "the tracer's own reference";
}

struct OtherBase {
  virtual ~OtherBase() = default;
  int64_t value = 7;
};
struct NoopFirst : NoopTracer, OtherBase {};
struct NoopNotFirst : OtherBase, NoopTracer {};
struct WithItsOwnNew : NoopTracer {
  static void* operator new(size_t size) { return ::operator new(size); }
  static void operator delete(void* p) { ::operator delete(p); }
};
struct Holder {
  NoopTracer tracer;
};

TraceContext ContextAttachedTo(Tracer* tracer) {
  TraceContext context(4, 5, 6, 0);
  context.set_tracer(tracer);
  return context;
}

// However a NoopTracer is made, contexts attach and let go of it as often
// as they like and its maker destroys it: nothing is freed twice, nothing
// leaks (the sanitized build checks both).
TEST(TracerTest, EveryNoopTracerIsDestroyedByItsMaker) {
  const struct {
    const char* form;
    void (*run)();
  } kForms[] = {
      {"new and delete",
       [] {
         NoopTracer* tracer = new NoopTracer;
         AttachThroughCopies(tracer);
         delete tracer;
       }},
      {"derived, NoopTracer first",
       [] {
         NoopFirst* tracer = new NoopFirst;
         AttachThroughCopies(tracer);
         delete static_cast<Tracer*>(tracer);
       }},
      {"derived, NoopTracer not first",
       [] {
         NoopNotFirst* tracer = new NoopNotFirst;
         AttachThroughCopies(tracer);
         delete static_cast<OtherBase*>(tracer);
       }},
      {"a class with its own operator new",
       [] {
         WithItsOwnNew* tracer = new WithItsOwnNew;
         AttachThroughCopies(tracer);
         delete tracer;
       }},
      {"::new",
       [] {
         NoopTracer* tracer = ::new NoopTracer;
         AttachThroughCopies(tracer);
         ::delete tracer;
       }},
      {"made inside another's constructor arguments",
       [] {
         NoopTracer* inner = nullptr;
         NoopTracer* outer = new NoopTracer(ContextAttachedTo(inner = new NoopTracer));
         AttachThroughCopies(inner);
         AttachThroughCopies(outer);
         delete outer;
         delete inner;
       }},
      {"make_unique",
       [] {
         auto tracer = std::make_unique<NoopTracer>();
         AttachThroughCopies(tracer.get());
       }},
      {"make_shared",
       [] {
         auto tracer = std::make_shared<NoopTracer>();
         AttachThroughCopies(tracer.get());
       }},
      {"stack",
       [] {
         NoopTracer tracer;
         AttachThroughCopies(&tracer);
       }},
      {"member",
       [] {
         auto holder = std::make_unique<Holder>();
         AttachThroughCopies(&holder->tracer);
       }},
      {"array",
       [] {
         NoopTracer tracers[3];
         for (NoopTracer& tracer : tracers) AttachThroughCopies(&tracer);
       }},
      {"vector",
       [] {
         std::vector<NoopTracer> tracers(3);
         for (NoopTracer& tracer : tracers) AttachThroughCopies(&tracer);
       }},
      {"placement new",
       [] {
         alignas(NoopTracer) unsigned char storage[sizeof(NoopTracer)];
         NoopTracer* tracer = new (storage) NoopTracer;
         AttachThroughCopies(tracer);
         tracer->~NoopTracer();
       }},
  };
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.form);
    form.run();
  }
}

struct ThrowsWhenMade {
  ThrowsWhenMade() { throw 1; }
};
struct ThrowingBaseFirst : ThrowsWhenMade, NoopTracer {};
struct ThrowingBaseAfter : NoopTracer, ThrowsWhenMade {};

TraceContext ContextOrThrow() { throw 2; }

// A new-expression that throws before or after its tracer is made leaves
// nothing behind: the tracers made next at the same address are their
// owners' as any other.
TEST(TracerTest, ANewExpressionThatThrowsLeavesNoMark) {
  const struct {
    const char* form;
    void (*make)();
  } kThrowing[] = {
      {"constructor argument", [] { (void)new NoopTracer(ContextOrThrow()); }},
      {"a base before NoopTracer", [] { (void)new ThrowingBaseFirst; }},
      {"a base after NoopTracer", [] { (void)new ThrowingBaseAfter; }},
  };
  for (const auto& throwing : kThrowing) {
    SCOPED_TRACE(throwing.form);
    for (int i = 0; i < 2; ++i) {
      EXPECT_ANY_THROW(throwing.make());
      auto holder = std::make_unique<Holder>();
      AttachThroughCopies(&holder->tracer);
      holder.reset();
      EXPECT_ANY_THROW(throwing.make());
      std::vector<NoopTracer> tracers(1);
      AttachThroughCopies(&tracers[0]);
    }
  }
}

// Two threads attach and let go of one owner's tracer at the same moment,
// each round on a fresh tracer; the owner then destroys it.
TEST(TracerTest, TwoThreadsLettingGoOfAnOwnersTracer) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 3000;
#else
  constexpr int kRounds = 100000;
#endif
  std::atomic<NoopTracer*> current{nullptr};
  std::atomic<int> round_number{0};
  std::atomic<int> finished{0};
  auto worker = [&] {
    for (int round = 1; round <= kRounds; ++round) {
      WaitFor(round_number, round);
      Tracer* const tracer = current.load(std::memory_order_acquire);
      for (int i = 0; i < 2; ++i) {
        TraceContext context;
        context.set_tracer(tracer);
        TraceContext copy(context);
      }
      finished.fetch_add(1, std::memory_order_acq_rel);
      Wake(finished);
    }
  };
  std::thread first(worker);
  std::thread second(worker);
  int wrong_counts = 0;
  for (int round = 1; round <= kRounds; ++round) {
    auto holder = std::make_unique<Holder>();
    current.store(&holder->tracer, std::memory_order_release);
    round_number.store(round, std::memory_order_release);
    Wake(round_number);
    WaitFor(finished, 2 * round);
    if (holder->tracer.ref_count() != 1) {
      ++wrong_counts;
      (void)holder.release();  // destroying it would end the process
    }
  }
  first.join();
  second.join();
  EXPECT_EQ(wrong_counts, 0);
}

// A caller that drops a reference it never held makes the count fall to
// zero; the release step takes the tracer's own reference back once, even
// while other threads attach and let go of it.
TEST(TracerTest, AReferenceDroppedThatWasNeverHeldIsTakenBackOnce) {
  {
    NoopTracer tracer;
    tracer.Unref();
    EXPECT_EQ(tracer.ref_count(), 1);
    AttachThroughCopies(&tracer);
  }
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 200;
#else
  constexpr int kRounds = 2000;
#endif
  for (int round = 0; round < kRounds; ++round) {
    auto holder = std::make_unique<Holder>();
    std::atomic<bool> go{false};
    auto attach = [&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        TraceContext context;
        context.set_tracer(&holder->tracer);
      }
    };
    std::thread a(attach);
    std::thread b(attach);
    go.store(true, std::memory_order_release);
    holder->tracer.Unref();
    a.join();
    b.join();
    ASSERT_EQ(holder->tracer.ref_count(), 1) << "round " << round;
  }
}

// The singleton keeps a reference of its own: the last context to detach
// never drops its count to zero.
TEST(TracerDeathTest, SharedNoopTracerReleaseEnds) {
  ExpectEndsWithin(10, [] {
    Tracer* tracer = GetNoopTracer();
    const int32_t before = tracer->ref_count();
    if (before < 1) return false;
    for (int i = 0; i < 3; ++i) {
      TraceContext context(1, 2, 3, 0);
      context.set_tracer(tracer);
      if (tracer->ref_count() != before + 1) return false;
    }
    return tracer->ref_count() == before;
  });
  // Reset keeps the permanent reference; a context attached before the
  // reset drops its own reference afterwards.
  ExpectEndsWithin(10, [] {
    Tracer* tracer = GetNoopTracer();
    {
      TraceContext context;
      context.set_tracer(tracer);
      tracer->Reset();
      if (tracer->ref_count() != 2) return false;
    }
    if (tracer->ref_count() != 1) return false;
    tracer->Reset();
    {
      TraceContext context;
      context.set_tracer(tracer);
    }
    return tracer->ref_count() == 1 && GetNoopTracer() == tracer;
  });
  // Even when its count is driven to zero by a caller that held no
  // reference, the release takes the permanent reference back.
  ExpectEndsWithin(10, [] {
    Tracer* tracer = GetNoopTracer();
    tracer->Unref();
    return tracer->ref_count() == 1;
  });
}

// A release that takes the count below zero drops a reference nobody held:
// it ends the process at once, with a message that says so.
TEST(TracerDeathTest, AReleaseBelowZeroEndsTheProcess) {
  EXPECT_DEATH(
      {
        base_testing::ReleasedTracer tracer;
        tracer.Unref();
      },
      "Releasing a Tracer reference that was never taken");
}

bool EndedOrAborted(int status) {
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
         (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
}

// Two threads that each drop a reference they never held on one NoopTracer
// at the same moment: each round ends, with the tracer's own reference back
// (count 1) or with the release below zero ending the process; the release
// step never starts over for ever. A new tracer, a member and the
// process-wide one, in turn.
[[noreturn]] void ReleaseTwiceAtOnce() {
  alarm(30);
  // Both threads may fail at once and dump their stacks together. The
  // stacks are not symbolized: Abseil's symbolizer hands its buffers from
  // one thread to the next through atomics that the thread sanitizer, which
  // does not see inside the system's Abseil, takes for a data race.
  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  for (int round = 0; round < 3000; ++round) {
    auto owned = std::make_unique<NoopTracer>();
    auto holder = std::make_unique<Holder>();
    Tracer* const tracers[] = {owned.get(), &holder->tracer, GetNoopTracer()};
    Tracer* const tracer = tracers[round % 3];
    std::atomic<int> ready{0};
    auto release = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      tracer->Unref();
    };
    std::thread a(release);
    std::thread b(release);
    a.join();
    b.join();
    if (tracer->ref_count() != 1) std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(TracerDeathTest, TwoNeverHeldReleasesAtOnceEnd) {
  EXPECT_EXIT(ReleaseTwiceAtOnce(), EndedOrAborted, "");
}

TEST(TracerTest, NoopTracerFromManyThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int round = 0; round < 500; ++round) {
        TraceContext context;
        context.set_tracer(GetNoopTracer());
        TraceContext copy(context);
        copy.set_rpc_id(static_cast<uint64_t>(round));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GE(GetNoopTracer()->ref_count(), 1);
}

// A tracer kept in a pool: Recycle takes the pool's reference back.
class PooledTracer : public base_testing::ReleasedTracer {
 public:
  void Finish() override { ++finished; }
  void Recycle() override {
    ++recycled;
    if (recycled < 2) AddRef();  // back in the pool the first time
  }
  int finished = 0;
  int recycled = 0;
};

TEST(TracerTest, ReleaseStepEndsWhenRecycleKeepsTheTracer) {
  PooledTracer* tracer = new PooledTracer;
  {
    TraceContext context;
    context.set_tracer(tracer);
  }
  EXPECT_EQ(tracer->finished, 1);
  EXPECT_EQ(tracer->recycled, 1);
  EXPECT_EQ(tracer->ref_count(), 1) << "the pool's reference";
  // The pool lets go of a tracer marked for deletion: deleted at once.
  tracer->set_release_word(1);
  tracer->Unref();
}

// Finish marks the tracer for deletion; Recycle keeps nothing: the step
// starts over and deletes it.
class OneShotTracer : public base_testing::ReleasedTracer {
 public:
  explicit OneShotTracer(int* finished, bool* deleted) : finished_(finished), deleted_(deleted) {}
  ~OneShotTracer() override { *deleted_ = true; }
  void Finish() override {
    ++*finished_;
    set_release_word(1);
  }
  void Recycle() override {}

 private:
  int* finished_;
  bool* deleted_;
};

TEST(TracerTest, ReleaseStepStartsOverUntilTheTracerIsDeleted) {
  int finished = 0;
  bool deleted = false;
  {
    TraceContext context;
    context.set_tracer(new OneShotTracer(&finished, &deleted));
  }
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(deleted);
}

TEST(TracerDeathTest, DeletingATracerWithReferencesEndsTheProcess) {
  EXPECT_DEATH(
      {
        NoopTracer* tracer = new NoopTracer;
        TraceContext* context = new TraceContext;
        context->set_tracer(tracer);
        delete tracer;
      },
      "Check 0 == ref_count_.load\\(std::memory_order_relaxed\\) failed: Deleting a Tracer with "
      "a non-zero refcount");
}

TEST(TracerTest, BuiltFromAContext) {
  const TraceContext recording(1, 2, 3, kTraceMaskRecording | 0x10);
  NoopTracer from_recording(recording);
  EXPECT_EQ(from_recording.rpc_id, 1u);
  EXPECT_EQ(from_recording.parent_rpc_id, 2u);
  EXPECT_EQ(from_recording.global_id, 3u);
  EXPECT_EQ(from_recording.mask(), kTraceMaskRecording | 0x10);
  EXPECT_TRUE(from_recording.IsRecording());
  EXPECT_EQ(from_recording.state(), 1u) << "recording, no tracer: 1";

  // With a tracer attached: its mask and its state.
  NoopTracer source;
  source.set_mask(kTraceMaskRecording);
  source.StoreState(77);
  TraceContext attached(4, 5, 6, 0);
  attached.set_tracer(&source);
  NoopTracer from_attached(attached);
  EXPECT_EQ(from_attached.state(), 77u);
  EXPECT_EQ(from_attached.mask(), kTraceMaskRecording);
  attached.set_tracer(nullptr);

  const TraceContext quiet(7, 8, 9, 0x800);
  NoopTracer from_quiet(quiet);
  EXPECT_EQ(from_quiet.state(), 0u) << "without the recording bit the state stays 0";
  EXPECT_FALSE(from_quiet.IsRecording());
}

TEST(TracerTest, StateOperations) {
  NoopTracer tracer;
  tracer.StoreState(0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(tracer.state(), 0xFFFFFFFDFFFFFFFFULL) << "bit 1 of the high word cleared";
  EXPECT_EQ(tracer.ExchangeStateWithOne(), 0xFFFFFFFDFFFFFFFFULL);
  EXPECT_EQ(tracer.state(), 1u);
  EXPECT_EQ(tracer.ExchangeStateWithFinished(), 1u);
  EXPECT_EQ(tracer.state(), uint64_t{2} << 32);
  tracer.Reset();
  EXPECT_EQ(tracer.state(), 0u);
}

TEST(TracerTest, EndCyclesAreSetOnceAndElapsedFollowsThem) {
  NoopTracer tracer;
  tracer.set_start_cycles(CycleClockNow());
  EXPECT_GE(tracer.ElapsedSeconds(), 0.0) << "running: measured against now";
  const uint64_t end = tracer.start_cycles() + static_cast<uint64_t>(CycleClockFrequency());
  tracer.SetEndCycles(end);
  tracer.SetEndCycles(end + 12345);
  EXPECT_EQ(tracer.end_cycles(), end) << "a second stop changes nothing";
  EXPECT_NEAR(tracer.ElapsedSeconds(), 1.0, 1e-6);
  EXPECT_NEAR(SecondsPerCycle() * CycleClockFrequency(), 1.0, 1e-12);
}

TEST(TracerTest, WallAndCycles) {
  const WallAndCycles snapshot = TakeWallAndCycles();
  EXPECT_NEAR(snapshot.wall_seconds, absl::ToDoubleSeconds(absl::Now() - absl::UnixEpoch()), 5.0);
  EXPECT_EQ(ToWallSeconds(absl::InfiniteFuture()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ToWallSeconds(absl::InfinitePast()), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(ToWallSeconds(absl::UnixEpoch() + absl::Milliseconds(1500)), 1.5);
}

TEST(TracerTest, AnnotationIsRenderedIntoTheSink) {
  struct Sink : TraceAnnotationSink {
    void AddAnnotation(int kind, absl::Time time, const std::string& text) override {
      seen_kind = kind;
      seen_time = time;
      seen_text = text;
    }
    int seen_kind = 0;
    absl::Time seen_time;
    std::string seen_text;
  } sink;
  const absl::Time time = absl::FromUnixSeconds(100);
  const std::string value = "x";
  AddTraceAnnotation(&sink, 4, time,
                     [](std::string* out, const void* arg) {
                       *out += "value=";
                       *out += *static_cast<const std::string*>(arg);
                     },
                     &value);
  EXPECT_EQ(sink.seen_kind, 4);
  EXPECT_EQ(sink.seen_time, time);
  EXPECT_EQ(sink.seen_text, "value=x");
}

TEST(TracerTest, RetiredFlagIsRegistered) {
  bool retired = false;
  absl::flags_internal::ForEachFlag([&retired](absl::CommandLineFlag& flag) {
    if (flag.Name() == "tracer_debug_refcounts") retired = flag.IsRetired();
  });
  EXPECT_TRUE(retired);
}

}  // namespace
}  // namespace base
