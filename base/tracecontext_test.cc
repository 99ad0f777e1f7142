/*
 * Checks reference counting, mask handling, swapping and scoped restoration of trace and thread
 * contexts. Test objects report their own end: some raise an atomic counter when deleted, others
 * record what the current context holds while they are being released. Test code that touches the
 * current context runs in a std::thread of its own, so it starts without a context, and joining
 * that thread also covers the destruction at thread end. The expected counts rest on a new tracer
 * having no reference until a context attaches it, and a new holder having one.
 */
#include "base/tracecontext.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/testing/released_tracer.h"
#include "base/tracer.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Deleted by its last release, counting its deletions.
using CountingTracer = base_testing::ReleasedTracer;

class CountedData : public SharedData {
 public:
  explicit CountedData(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~CountedData() override { deleted_->fetch_add(1); }

 private:
  std::atomic<int>* deleted_;
};

constexpr char kEmptyDebugString[] =
    "[rpc_id: 0x0000000000000000, parent_rpc_id: 0x0000000000000000, "
    "global_id: 0x0000000000000000, mask: 0x00000000]";

TEST(TraceContextTest, DebugStringOfEmptyAndFilledContexts) {
  EXPECT_EQ(TraceContext().DebugString(), kEmptyDebugString);
  const TraceContext filled(0x1234abcdULL, 0xffffffffffffffffULL, 1, 0x801);
  EXPECT_EQ(filled.DebugString(),
            "[rpc_id: 0x000000001234abcd, parent_rpc_id: 0xffffffffffffffff, "
            "global_id: 0x0000000000000001, mask: 0x00000801]");

  char buffer[128];
  EXPECT_EQ(TraceContext().DebugString(buffer, sizeof(buffer)),
            static_cast<int>(std::strlen(kEmptyDebugString)));
  EXPECT_STREQ(buffer, kEmptyDebugString);
  char small[8];
  // Eight bytes hold seven characters and the terminator, yet the returned length is that of the
  // whole text.
  EXPECT_EQ(TraceContext().DebugString(small, sizeof(small)),
            static_cast<int>(std::strlen(kEmptyDebugString)));
  EXPECT_STREQ(small, "[rpc_id");
}

TEST(TraceContextTest, TracingLevelsAndMaskUpdates) {
  // Levels touch only 0x800 and 0x1, together 0x801. Clearing both turns 0xFFFF into 0xF7FE; level
  // 1 on 0x1 drops the recording bit and gives 0x800; levels above 2 behave like 1, so 0x10
  // becomes 0x810 at level 3.
  const struct {
    uint32_t before;
    int level;
    uint32_t after;
  } kCases[] = {
      {0xFFFF, 0, 0xF7FE}, {0xFFFF, -5, 0xF7FE}, {0x0, 2, 0x801},
      {0x1, 1, 0x800},     {0x0, 7, 0x800},      {0x10, 3, 0x810},
  };
  for (const auto& c : kCases) {
    TraceContext context(0, 0, 0, c.before);
    context.SetTracingLevel(c.level);
    EXPECT_EQ(context.mask(), c.after) << c.before << " level " << c.level;
  }
  TraceContext context(0, 0, 0, 0xF0);
  // (0xF0 & ~0x0F) | 0x05 is 0xF5; the second update, with no bits to set, only clears the
  // selected 0xF0 and leaves 0x05.
  context.UpdateMask(0x05, 0x0F);
  EXPECT_EQ(context.mask(), 0xF5u);
  context.UpdateMask(0x00, 0xF0);
  EXPECT_EQ(context.mask(), 0x05u);
}

TEST(TraceContextTest, CopiesShareTheTracerThroughItsCount) {
  std::atomic<int> deleted{0};
  CountingTracer* tracer = new CountingTracer(&deleted);
  {
    TraceContext a(1, 2, 3, 0);
    a.set_tracer(tracer);
    // The tracer starts without a reference, so this context holds the only one.
    EXPECT_EQ(tracer->ref_count(), 1);
    TraceContext b(a);
    EXPECT_EQ(tracer->ref_count(), 2);
    TraceContext c;
    c = b;
    c = c;  // self-assignment keeps the reference
    EXPECT_EQ(tracer->ref_count(), 3);
    EXPECT_EQ(c.rpc_id(), 1u);
    EXPECT_EQ(c.global_id(), 3u);
    // Reset gives back one of three references; the other two go when b and a are destroyed at the
    // end of the block, and the last of them deletes the tracer.
    c.Reset();
    EXPECT_EQ(c.tracer(), nullptr);
    EXPECT_EQ(tracer->ref_count(), 2);
    EXPECT_EQ(c.DebugString(), kEmptyDebugString);
  }
  EXPECT_EQ(deleted.load(), 1) << "the last detach releases the tracer";
}

// Assigning a context to itself changes nothing, also when its local mask
// differs from the attached tracer's (the effective one).
TEST(TraceContextTest, SelfAssignmentChangesNothing) {
  NoopTracer tracer;
  tracer.set_mask(0x801);
  // The local mask 0x10 differs from the tracer's 0x801, so a self-assignment that went through
  // TakeTracer would show: it would leave 0x801 in the local mask.
  const auto make = [&tracer] {
    TraceContext context(1, 2, 3, 0x10);
    context.set_user_value(4);
    context.set_attachment(0xABCD);
    context.set_tracer(&tracer);
    return context;
  };
  // Captured by reference and read again before each assignment, so the check compares against the
  // count just before it and does not depend on how many temporary copies make() needed.
  int32_t refs = 0;
  const auto expect_unchanged = [&](const TraceContext& trace) {
    EXPECT_EQ(trace.local_mask(), 0x10u);
    EXPECT_EQ(trace.mask(), 0x801u);
    EXPECT_EQ(trace.tracer(), &tracer);
    EXPECT_EQ(tracer.ref_count(), refs);
    EXPECT_EQ(trace.rpc_id(), 1u);
    EXPECT_EQ(trace.parent_rpc_id(), 2u);
    EXPECT_EQ(trace.global_id(), 3u);
    EXPECT_EQ(trace.user_value(), 4u);
    EXPECT_EQ(trace.attachment(), 0xABCDu);
  };

  {
    TraceContext context = make();
    const TraceContext& same = context;
    refs = tracer.ref_count();
    context = same;
    expect_unchanged(context);
  }
  {
    ThreadContext whole(make(), nullptr, absl::InfiniteFuture());
    const ThreadContext& same = whole;
    refs = tracer.ref_count();
    // ThreadContext has no self check here: it copies and swaps. The result is unchanged because
    // the copy takes the local mask as it stands and the extra reference goes with the copy.
    whole = same;
    expect_unchanged(whole.trace());
  }
  // The current context's trace assigned to itself.
  std::thread([&] {
    CurrentThreadContext()->trace() = make();
    refs = tracer.ref_count();
    AssignCurrentTraceContext(CurrentThreadContext()->trace());
    expect_unchanged(CurrentThreadContext()->trace());
    CurrentThreadContext()->trace().Reset();
  }).join();
}

TEST(TraceContextTest, SettingAnIdDetachesAndKeepsTheTracerMask) {
  std::atomic<int> deleted{0};
  CountingTracer* tracer = new CountingTracer(&deleted);
  TraceContext context(1, 2, 3, 0x10);
  context.PublishToTracer(tracer);
  EXPECT_EQ(tracer->rpc_id, 1u);
  EXPECT_EQ(tracer->mask(), 0x10u);
  tracer->set_mask(0x801);  // the tracer's mask moves on
  EXPECT_EQ(context.mask(), 0x801u);
  EXPECT_EQ(context.tracer_mask(), 0x801u);

  // An identifier setter detaches. It saves the tracer's mask, so local 0x10 becomes 0x801, and
  // then drops the last reference, which deletes the tracer; the other identifiers stay.
  context.set_parent_rpc_id(9);
  EXPECT_EQ(context.tracer(), nullptr);
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(context.local_mask(), 0x801u);
  EXPECT_EQ(context.parent_rpc_id(), 9u);
  EXPECT_EQ(context.rpc_id(), 1u);
}

// Code that a context's operations run, a tracer's release step or a shared
// object's destructor, finds the calling thread's current context already
// holding its new state (and never a part that was freed).
struct Seen {
  uint64_t rpc_id = 0;
  Tracer* tracer = nullptr;
  SharedData* shared = nullptr;
};
// Written by the release hooks and read on the same thread. Each recorded release overwrites the
// one before, so an expectation has to come before the next operation that releases something. The
// pointers are only compared.
Seen seen;

void LookAtTheCurrentContext() {
  const ThreadContext* const current = CurrentThreadContext();
  seen = {current->trace().rpc_id(), current->trace().tracer(), current->shared_data()};
}

class LookingTracer : public base_testing::ReleasedTracer {
 public:
  void Finish() override { LookAtTheCurrentContext(); }
};

class LookingData : public SharedData {
 public:
  ~LookingData() override { LookAtTheCurrentContext(); }
};

TEST(TraceContextTest, ReleasesSeeTheCurrentContextsNewState) {
  std::thread([] {
    auto* first = new LookingTracer;
    auto* second = new LookingTracer;
    TraceContext with_first(1, 0, 0, 0);
    with_first.set_tracer(first);
    AssignCurrentTraceContext(with_first);
    // Leaves the current context as the only holder, so the next assignment drops the last
    // reference and triggers Finish.
    with_first.Reset();
    TraceContext with_second(2, 0, 0, 0);
    with_second.set_tracer(second);

    // Assignment: the first tracer's last release sees the second.
    AssignCurrentTraceContext(with_second);
    // This takes the count from 2 to 1, so no release runs and `seen` still shows what the first
    // tracer recorded.
    with_second.Reset();
    EXPECT_EQ(seen.rpc_id, 2u);
    EXPECT_EQ(seen.tracer, second);

    // A new tracer, then a new identifier.
    auto* third = new LookingTracer;
    CurrentThreadContext()->trace().set_tracer(third);
    EXPECT_EQ(seen.tracer, third);
    CurrentThreadContext()->trace().set_rpc_id(3);
    EXPECT_EQ(seen.rpc_id, 3u);
    EXPECT_EQ(seen.tracer, nullptr);

    // A whole context assigned: the old shared object's destructor sees
    // the new one.
    auto* old_data = new LookingData;
    ThreadContext with_old(TraceContext(4, 0, 0, 0), new SharedDataHolder(old_data),
                           absl::InfiniteFuture());
    *CurrentThreadContext() = with_old;
    // Gives up this copy's share of the old holder; the current context then has the last one and
    // the assignment below destroys old_data.
    with_old = ThreadContext();
    auto* new_data = new LookingData;
    // When the thread ends, its context is destroyed with the current pointer already null, so
    // new_data's destructor looks at a newly created one.
    const ThreadContext with_new(TraceContext(5, 0, 0, 0), new SharedDataHolder(new_data),
                                 absl::InfiniteFuture());
    *CurrentThreadContext() = with_new;
    EXPECT_EQ(seen.shared, new_data);
    EXPECT_EQ(seen.rpc_id, 5u);
  }).join();
}

TEST(TraceContextTest, MaskUpdateReachesTheAttachedTracer) {
  std::atomic<int> deleted{0};
  CountingTracer* tracer = new CountingTracer(&deleted);
  tracer->set_mask(0xF0);
  TraceContext context(0, 0, 0, 0);
  context.set_tracer(tracer);
  // 0xF0 | 0x3 gives 0xF3 in the tracer, while the local mask, which started at 0, gets 0x3.
  // Clearing 0x30 next gives 0xC3.
  context.UpdateMask(0x3, 0x3);
  EXPECT_EQ(tracer->mask(), 0xF3u);
  EXPECT_EQ(context.local_mask(), 0x3u);
  context.UpdateMask(0x0, 0x30);
  EXPECT_EQ(tracer->mask(), 0xC3u);
}

TEST(TraceContextTest, TracerReadsNeedTheRecordingBitAndATracer) {
  TraceContext context(0, 0, 0, kTraceMaskRecording);
  EXPECT_FALSE(context.TracerState().has_value()) << "no tracer";
  EXPECT_FALSE(context.TracerSecondValue().has_value());

  std::atomic<int> deleted{0};
  CountingTracer* tracer = new CountingTracer(&deleted);
  // The context's local mask has the recording bit, so the empty result below shows that the
  // tracer's mask decides.
  tracer->set_mask(0);
  tracer->StoreState(7);
  tracer->set_second_value(42);
  context.set_tracer(tracer);
  EXPECT_FALSE(context.TracerState().has_value()) << "the tracer's mask lacks the bit";
  tracer->set_mask(kTraceMaskRecording);
  EXPECT_EQ(context.TracerState(), std::optional<uint64_t>(7));
  EXPECT_EQ(context.TracerSecondValue(), std::optional<uint64_t>(42));
  tracer->ExchangeStateWithOne();
  EXPECT_FALSE(context.TracerState().has_value()) << "states 0 and 1 are not reported";
}

TEST(TraceContextTest, SwapExchangesEverythingIncludingTheAttachment) {
  TraceContext a(1, 2, 3, 4);
  a.set_user_value(5);
  a.set_attachment(0xAAAA);
  TraceContext b(6, 7, 8, 9);
  b.set_tracer(GetNoopTracer());
  b.set_attachment(0xBBBB);
  // The reference on the no-op tracer moves from b to a together with the pointer, without a
  // change to its count.
  a.Swap(&b);
  EXPECT_EQ(a.rpc_id(), 6u);
  EXPECT_EQ(a.tracer(), GetNoopTracer());
  EXPECT_EQ(a.attachment(), 0xBBBBu);
  EXPECT_EQ(b.rpc_id(), 1u);
  EXPECT_EQ(b.user_value(), 5u);
  EXPECT_EQ(b.tracer(), nullptr);
  EXPECT_EQ(b.attachment(), 0xAAAAu);
}

// ---- The current context ----

TEST(CurrentContextTest, FreshThreadReadsUserValueZeroWithoutCreatingAContext) {
  std::thread([] {
    EXPECT_EQ(CurrentUserValue(), 0u);
    EXPECT_EQ(CurrentThreadContextIfPresent(), nullptr);
    SetCurrentUserValue(17);
    ASSERT_NE(CurrentThreadContextIfPresent(), nullptr);
    EXPECT_EQ(CurrentUserValue(), 17u);
    {
      ScopedUserValue scoped(3);
      EXPECT_EQ(CurrentUserValue(), 3u);
    }
    EXPECT_EQ(CurrentUserValue(), 17u);
  }).join();
}

TEST(CurrentContextTest, ContextIsDestroyedWhenItsThreadEnds) {
  std::atomic<int> data_deleted{0};
  std::atomic<int> tracer_deleted{0};
  std::thread([&] {
    SharedDataHolder* holder = new SharedDataHolder(new CountedData(&data_deleted));
    // The fresh context had no holder, so null comes back and the context now owns the reference;
    // nothing in this function deletes the object.
    SwapCurrentSharedData(&holder);
    EXPECT_EQ(holder, nullptr);
    CurrentThreadContext()->trace().set_tracer(new CountingTracer(&tracer_deleted));
  }).join();
  EXPECT_EQ(data_deleted.load(), 1);
  EXPECT_EQ(tracer_deleted.load(), 1);
}

TEST(CurrentContextTest, ScopedDeadlineNeverExtends) {
  std::thread([] {
    EXPECT_EQ(CurrentThreadContext()->deadline(), absl::InfiniteFuture());
    const absl::Time soon = absl::Now() + absl::Seconds(10);
    const absl::Time later = soon + absl::Seconds(10);
    {
      ScopedDeadline outer(soon);
      EXPECT_EQ(CurrentThreadContext()->deadline(), soon);
      {
        // Stays inactive, so its destructor does not swap either; a swap there would install
        // `later` as the current deadline.
        ScopedDeadline inner(later);
        EXPECT_EQ(CurrentThreadContext()->deadline(), soon) << "a later deadline changes nothing";
      }
      EXPECT_EQ(CurrentThreadContext()->deadline(), soon);
      {
        ScopedDeadline same(soon);
        EXPECT_EQ(CurrentThreadContext()->deadline(), soon);
      }
      EXPECT_EQ(CurrentThreadContext()->deadline(), soon);
    }
    EXPECT_EQ(CurrentThreadContext()->deadline(), absl::InfiniteFuture());
  }).join();
}

TEST(CurrentContextTest, ScopedThreadContextInstallsAndRestores) {
  std::atomic<int> deleted{0};
  std::thread([&] {
    SetCurrentUserValue(1);
    const absl::Time deadline = absl::Now() + absl::Hours(1);
    TraceContext trace(11, 12, 13, 0);
    trace.set_user_value(2);
    {
      ThreadContext context(trace, new SharedDataHolder(new CountedData(&deleted)), deadline);
      // The move empties `context`, so the current context owns the only reference to the holder;
      // with the copy below the count is 2.
      ScopedThreadContext scoped(std::move(context));
      EXPECT_EQ(CurrentUserValue(), 2u);
      EXPECT_EQ(CurrentThreadContext()->trace().rpc_id(), 11u);
      EXPECT_EQ(CurrentThreadContext()->deadline(), deadline);
      EXPECT_NE(CurrentThreadContext()->shared_data(), nullptr);

      // Declared after `scoped`, so it is destroyed first and its share is gone when the scope
      // deletes its context and the data with it.
      ThreadContext copy = ThreadContext::CopyOfCurrent();
      EXPECT_EQ(copy.shared_data_holder()->count(), 2);
      EXPECT_EQ(copy.trace().rpc_id(), 11u);
    }
    EXPECT_EQ(deleted.load(), 1) << "the scope's context is destroyed at its end";
    EXPECT_EQ(CurrentUserValue(), 1u);
    EXPECT_EQ(CurrentThreadContext()->shared_data(), nullptr);
    EXPECT_EQ(CurrentThreadContext()->deadline(), absl::InfiniteFuture());

    {
      ScopedAttachment attachment(0x55);
      EXPECT_EQ(CurrentThreadContext()->trace().attachment(), 0x55u);
    }
    EXPECT_EQ(CurrentThreadContext()->trace().attachment(), 0u);

    TraceContext copied;
    // Copies user value 1 and identifier 0, which the final swap puts back in place of the
    // replacement's 21.
    copied.CopyFromCurrent();
    EXPECT_EQ(copied.user_value(), 1u);
    TraceContext replacement(21, 22, 23, 0);
    AssignCurrentTraceContext(replacement);
    EXPECT_EQ(CurrentThreadContext()->trace().rpc_id(), 21u);
    SwapCurrentTraceContext(&copied);
    EXPECT_EQ(CurrentThreadContext()->trace().rpc_id(), 0u);
    EXPECT_EQ(copied.rpc_id(), 21u);
  }).join();
}

TEST(ContextBuilderTest, BuildsFromTheBaseWithPartsReplaced) {
  std::atomic<int> deleted{0};
  const absl::Time base_deadline = absl::Now() + absl::Minutes(5);
  ThreadContext base_context(TraceContext(1, 0, 0, 0),
                             new SharedDataHolder(new CountedData(&deleted)), base_deadline);
  {
    ContextBuilder builder(base_context);
    ThreadContext* built = builder.Build();
    EXPECT_EQ(built->trace().rpc_id(), 1u);
    // Nothing was replaced, so the holder is shared, not cloned: one reference for the base and
    // one for `built`.
    EXPECT_EQ(built->shared_data_holder(), base_context.shared_data_holder());
    EXPECT_EQ(base_context.shared_data_holder()->count(), 2);
    EXPECT_EQ(built->deadline(), base_deadline);
    delete built;
  }
  {
    ContextBuilder builder(base_context);
    builder.SetSharedData(new CountedData(&deleted));
    builder.SetSharedData(new CountedData(&deleted));  // the first is deleted
    EXPECT_EQ(deleted.load(), 1);
    const TraceContext source(2, 0, 0, 0);
    builder.SetTraceSource(&source);
    // Later than the base's deadline, and still taken: the builder replaces the deadline, where
    // ScopedDeadline would only shorten it.
    const absl::Time own = base_deadline + absl::Minutes(1);
    builder.SetDeadline(own);
    ThreadContext built;
    builder.BuildInto(&built);
    EXPECT_EQ(built.trace().rpc_id(), 2u);
    EXPECT_EQ(built.deadline(), own);
    ASSERT_NE(built.shared_data_holder(), base_context.shared_data_holder());
    EXPECT_EQ(built.shared_data_holder()->count(), 1);
  }
  EXPECT_EQ(deleted.load(), 2) << "the built context's object died with it";
  {
    ContextBuilder builder(base_context);
    builder.SetSharedData(new CountedData(&deleted));
  }
  EXPECT_EQ(deleted.load(), 3) << "a pending object nobody took dies with the builder";
  EXPECT_EQ(DefaultThreadContext().trace().DebugString(), kEmptyDebugString);
  EXPECT_EQ(&DefaultThreadContext(), &DefaultThreadContext());
}

// Contexts copied across threads share holders and tracer references.
TEST(CurrentContextTest, SharedHoldersAcrossThreads) {
  std::atomic<int> deleted{0};
  ThreadContext origin(TraceContext(1, 2, 3, 0), new SharedDataHolder(new CountedData(&deleted)),
                       absl::InfiniteFuture());
  origin.trace().set_tracer(GetNoopTracer());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Threads share `origin` by reference and only copy from it, so the counts are all they change
    // in it. With the scope and `copy` each holding one reference, eight threads bring the holder
    // to at most 17.
    threads.emplace_back([&origin] {
      for (int round = 0; round < 200; ++round) {
        ScopedThreadContext scoped(origin);
        ThreadContext copy = ThreadContext::CopyOfCurrent();
        EXPECT_EQ(copy.trace().rpc_id(), 1u);
      }
    });
  }
  // Joined before `origin` is inspected or destroyed; each round gave back what it took, so the
  // count returns to 1.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(origin.shared_data_holder()->count(), 1);
  EXPECT_EQ(deleted.load(), 0);
}

}  // namespace
}  // namespace base
