#include "base/tracer.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/registry.h"
#include "absl/time/clock.h"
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

// A NoopTracer whose deletion is seen.
class WatchedNoopTracer : public NoopTracer {
 public:
  explicit WatchedNoopTracer(bool* deleted) : deleted_(deleted) {}
  ~WatchedNoopTracer() override { *deleted_ = true; }

 private:
  bool* deleted_;
};

TEST(TracerDeathTest, NoopTracerOfItsOwnIsDeletedByItsLastRelease) {
  ExpectEndsWithin(10, [] {
    bool deleted = false;
    {
      TraceContext context(1, 2, 3, 0);
      context.set_tracer(new WatchedNoopTracer(&deleted));
      TraceContext copy(context);
    }
    return deleted;
  });
  // A plain one, as a caller would write it.
  ExpectEndsWithin(10, [] {
    TraceContext context;
    context.set_tracer(new NoopTracer);
    context.set_tracer(nullptr);
    return context.tracer() == nullptr;
  });
}

// A NoopTracer not made by a new-expression stays its owner's: contexts
// attach and let go of it as often as they like, and the owner destroys
// it once none holds it.
TEST(TracerDeathTest, NoopTracerOfAnOwnerIsNotFreedByItsLastRelease) {
  ExpectEndsWithin(10, [] {
    NoopTracer on_stack;
    for (int round = 0; round < 2; ++round) {
      TraceContext context(1, 2, 3, 0);
      context.set_tracer(&on_stack);
      TraceContext copy(context);
    }
    struct Owner {
      int before = 0;
      NoopTracer tracer;
    };
    auto owner = std::make_unique<Owner>();
    {
      TraceContext context;
      context.set_tracer(&owner->tracer);
    }
    owner.reset();
    NoopTracer in_an_array[2];
    {
      TraceContext context;
      context.set_tracer(&in_an_array[1]);
    }
    alignas(NoopTracer) unsigned char storage[sizeof(NoopTracer)];
    NoopTracer* placed = new (storage) NoopTracer;
    {
      TraceContext context;
      context.set_tracer(placed);
    }
    placed->~NoopTracer();
    auto shared = std::make_shared<NoopTracer>();
    {
      TraceContext context;
      context.set_tracer(shared.get());
    }
    return true;
  });
  // Destroyed while a context still holds it: the process ends.
  EXPECT_DEATH(
      {
        TraceContext* context = new TraceContext;
        {
          NoopTracer tracer;
          context->set_tracer(&tracer);
          context->set_tracer(nullptr);
          context->set_tracer(&tracer);
        }
      },
      "Deleting a Tracer with a non-zero refcount");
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
class PooledTracer : public NoopTracer {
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
class OneShotTracer : public NoopTracer {
 public:
  explicit OneShotTracer(int* finished, bool* deleted) : finished_(finished), deleted_(deleted) {}
  ~OneShotTracer() override { *deleted_ = true; }
  void Finish() override {
    ++*finished_;
    set_release_word(1);
  }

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
  NoopTracer* source = new NoopTracer;
  source->set_mask(kTraceMaskRecording);
  source->StoreState(77);
  TraceContext attached(4, 5, 6, 0);
  attached.set_tracer(source);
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
