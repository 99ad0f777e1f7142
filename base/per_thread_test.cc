#include "base/per_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

// ---- Destructors at thread end ----

std::atomic<int> destroyed_sum{0};
void AddToDestroyedSum(void* value) {
  destroyed_sum.fetch_add(static_cast<int>(reinterpret_cast<intptr_t>(value)));
}

PerThreadKey sum_key = 0;

TEST(PerThreadTest, DestructorRunsWithTheSlotValueWhenAThreadEnds) {
  AllocatePerThreadKey(&sum_key, &AddToDestroyedSum);
  const PerThreadKey first = sum_key;
  AllocatePerThreadKey(&sum_key, &AddToDestroyedSum);
  EXPECT_EQ(sum_key, first) << "an allocated key is left alone";
  EXPECT_EQ(sum_key % static_cast<PerThreadKey>(sizeof(uintptr_t)), 0);

  destroyed_sum = 0;
  std::thread([] {
    PerThread::Set(sum_key, 5);
    EXPECT_EQ(PerThread::Get(sum_key), 5u);
  }).join();
  EXPECT_EQ(destroyed_sum.load(), 5);

  // A thread that never set the slot runs no destructor.
  std::thread([] { EXPECT_EQ(PerThread::Get(sum_key), 0u); }).join();
  std::thread([] {}).join();
  EXPECT_EQ(destroyed_sum.load(), 5);
}

void* SetSlotOnRawThread(void*) {
  PerThread::Set(sum_key, 7);
  return nullptr;
}

TEST(PerThreadTest, ThreadsStartedOutsideTheLibraryAreServedToo) {
  AllocatePerThreadKey(&sum_key, &AddToDestroyedSum);
  destroyed_sum = 0;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, &SetSlotOnRawThread, nullptr), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_EQ(destroyed_sum.load(), 7);
}

// A destructor may allocate a key and fill its slot, as the first
// thread-exit callback of a process does when it is added at thread end:
// the next pass serves it.
PerThreadKey allocating_key = 0;
PerThreadKey allocated_key = 0;
std::atomic<intptr_t> allocated_value{0};

void StoreAllocatedValue(void* value) { allocated_value = reinterpret_cast<intptr_t>(value); }

void AllocateAndFill(void*) {
  AllocatePerThreadKey(&allocated_key, &StoreAllocatedValue);
  PerThread::Set(allocated_key, 7);
}

TEST(PerThreadTest, ADestructorMayAllocateAKeyForTheNextPass) {
  AllocatePerThreadKey(&allocating_key, &AllocateAndFill);
  std::thread([] { PerThread::Set(allocating_key, 1); }).join();
  EXPECT_EQ(allocated_value.load(), 7);
}

// What a thread-exit callback or a slot destructor throws is reported; the
// others run.
std::atomic<int> exit_calls{0};
void CountExitCall(void*) { ++exit_calls; }
void ThrowAtExit(void*) { throw std::runtime_error("exit trouble"); }
void ThrowFromDestructor(void*) { throw 5; }
PerThreadKey throwing_key = 0;

TEST(PerThreadTest, WhatACallbackOrDestructorThrowsIsReportedAndTheOthersRun) {
  AllocatePerThreadKey(&throwing_key, &ThrowFromDestructor);
  exit_calls = 0;
  testing::internal::CaptureStderr();
  std::thread([] {
    static thread_local ThreadExitCallback records[3];
    AddThreadExitCallback(&records[0], &CountExitCall);
    AddThreadExitCallback(&records[1], &ThrowAtExit);
    AddThreadExitCallback(&records[2], &CountExitCall);
    PerThread::Set(throwing_key, 1);
  }).join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(exit_calls.load(), 2);
  EXPECT_NE(err.find("ERROR: a thread-exit callback threw an exception: exit trouble\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ERROR: a per-thread data destructor threw an exception\n"),
            std::string::npos)
      << err;
}

// A destructor that stores a new value into its own slot is served again
// in the next pass, for at most four passes in all.
PerThreadKey refill_key = 0;
std::atomic<int> refill_calls{0};
void Refill(void*) {
  refill_calls.fetch_add(1);
  PerThread::Set(refill_key, 1);
}

TEST(PerThreadTest, SelfRefillingDestructorRunsAtMostFourTimes) {
  AllocatePerThreadKey(&refill_key, &Refill);
  refill_calls = 0;
  std::thread([] { PerThread::Set(refill_key, 1); }).join();
  EXPECT_EQ(refill_calls.load(), 4);
}

// What the fourth pass leaves is dropped. Another library's pthread-key
// destructor that runs later on the ending thread (in the same round as the
// library's key or in a later one) and reads the slots finds them empty, and
// no destructor or exit callback runs for what was dropped. The slot
// destructor below refills its slot on every call and does one more thing
// on its fourth call: throw, add an exit callback, or fill a slot that the
// pass has gone by.
enum class FourthCall { kRefillOnly, kThrow, kAddExitCallback, kFillAnotherSlot };

PerThreadKey dropped_key = 0;
PerThreadKey dropped_other_key = 0;
std::atomic<FourthCall> fourth_call{FourthCall::kRefillOnly};
std::atomic<int> dropped_calls{0};
std::atomic<int> other_calls{0};
std::atomic<int> late_callback_runs{0};
ThreadExitCallback fourth_pass_record;

void CountOtherCall(void*) { ++other_calls; }
void CountLateCallback(void*) { ++late_callback_runs; }

void RefillAndAct(void*) {
  const int call = ++dropped_calls;
  PerThread::Set(dropped_key, 1);
  if (call != 4) return;
  switch (fourth_call.load()) {
    case FourthCall::kRefillOnly:
      break;
    case FourthCall::kThrow:
      throw std::runtime_error("fourth pass");
    case FourthCall::kAddExitCallback:
      fourth_pass_record.argument = nullptr;
      AddThreadExitCallback(&fourth_pass_record, &CountLateCallback);
      break;
    case FourthCall::kFillAnotherSlot:
      PerThread::Set(dropped_other_key, 1);
      break;
  }
}

// The test's own pthread key, made after the library's: glibc may call its
// destructor before or after the library's in a round. Called too early, it
// asks for the next round by setting its value again.
pthread_key_t late_key;
std::atomic<int> late_reads{0};
std::atomic<uintptr_t> late_value{~uintptr_t{0}};
std::atomic<uintptr_t> late_other_value{~uintptr_t{0}};

void ReadSlotsLate(void*) {
  if (dropped_calls.load() == 0) {
    pthread_setspecific(late_key, &late_key);
    return;
  }
  ++late_reads;
  late_value = PerThread::Get(dropped_key);
  late_other_value = PerThread::Get(dropped_other_key);
}

TEST(PerThreadTest, WhatTheFourthPassLeavesIsDropped) {
  // The thread-exit callbacks' slot, and the other slot, lie before the
  // refilling one, so the fourth pass has gone by them.
  std::thread([] {
    static ThreadExitCallback record;
    AddThreadExitCallback(&record, [](void*) {});
  }).join();
  AllocatePerThreadKey(&dropped_other_key, &CountOtherCall);
  AllocatePerThreadKey(&dropped_key, &RefillAndAct);
  ASSERT_LT(dropped_other_key, dropped_key);
  ASSERT_EQ(pthread_key_create(&late_key, &ReadSlotsLate), 0);
  for (const FourthCall what : {FourthCall::kRefillOnly, FourthCall::kThrow,
                                FourthCall::kAddExitCallback, FourthCall::kFillAnotherSlot}) {
    SCOPED_TRACE(static_cast<int>(what));
    fourth_call = what;
    dropped_calls = other_calls = late_callback_runs = late_reads = 0;
    late_value = late_other_value = ~uintptr_t{0};
    testing::internal::CaptureStderr();
    std::thread([] {
      pthread_setspecific(late_key, &late_key);
      PerThread::Set(dropped_key, 1);
    }).join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dropped_calls.load(), 4);
    EXPECT_EQ(late_reads.load(), 1);
    EXPECT_EQ(late_value.load(), 0u) << "a later read finds the dropped value";
    EXPECT_EQ(late_other_value.load(), 0u);
    EXPECT_EQ(other_calls.load(), 0) << "a slot filled in the fourth pass is not served";
    EXPECT_EQ(late_callback_runs.load(), 0) << "a callback added in the fourth pass does not run";
    size_t reports = 0;
    for (size_t at = err.find("a per-thread data destructor threw"); at != std::string::npos;
         at = err.find("a per-thread data destructor threw", at + 1)) {
      ++reports;
    }
    EXPECT_EQ(reports, what == FourthCall::kThrow ? 1u : 0u) << err;
  }
  pthread_key_delete(late_key);
}

// A destructor that fills another slot: the next pass serves that slot.
PerThreadKey chain_first_key = 0;
PerThreadKey chain_second_key = 0;
std::atomic<int> chain_order{0};
void ChainFirst(void*) {
  chain_order = chain_order * 10 + 1;
  PerThread::Set(chain_second_key, 1);
}
void ChainSecond(void*) { chain_order = chain_order * 10 + 2; }

TEST(PerThreadTest, SlotFilledByADestructorIsServedInTheNextPass) {
  AllocatePerThreadKey(&chain_second_key, &ChainSecond);
  AllocatePerThreadKey(&chain_first_key, &ChainFirst);
  ASSERT_GT(chain_first_key, chain_second_key) << "the second slot is passed before the first";
  chain_order = 0;
  std::thread([] { PerThread::Set(chain_first_key, 1); }).join();
  EXPECT_EQ(chain_order.load(), 12);
}

TEST(PerThreadTest, ManyThreadsEachGetTheirOwnSlotAndDestructor) {
  AllocatePerThreadKey(&sum_key, &AddToDestroyedSum);
  destroyed_sum = 0;
  std::vector<std::thread> threads;
  for (int i = 1; i <= 16; ++i) {
    threads.emplace_back([i] {
      for (int round = 0; round < 100; ++round) {
        PerThread::Set(sum_key, static_cast<uintptr_t>(i));
        EXPECT_EQ(PerThread::Get(sum_key), static_cast<uintptr_t>(i));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(destroyed_sum.load(), 16 * 17 / 2);
}

TEST(PerThreadTest, ArrayIsSetUpAgainAfterItsDestructorsRan) {
  AllocatePerThreadKey(&sum_key, &AddToDestroyedSum);
  destroyed_sum = 0;
  std::thread([] {
    PerThread::Set(sum_key, 2);
    RunCurrentThreadDestructors();
    EXPECT_EQ(PerThread::DataIfPresent(), nullptr);
    EXPECT_EQ(destroyed_sum.load(), 2);
    PerThread::Set(sum_key, 3);  // set up afresh
  }).join();
  EXPECT_EQ(destroyed_sum.load(), 5);
}

// ---- Thread-exit callbacks ----

TEST(PerThreadTest, ExitCallbacksRunNewestFirstWithTheirArguments) {
  static std::vector<intptr_t> seen;
  seen.clear();
  std::thread([] {
    static thread_local ThreadExitCallback records[3];
    for (intptr_t i = 0; i < 3; ++i) {
      records[i].argument = reinterpret_cast<void*>(i + 1);
      AddThreadExitCallback(&records[i], [](void* argument) {
        seen.push_back(reinterpret_cast<intptr_t>(argument));
      });
    }
  }).join();
  EXPECT_EQ(seen, (std::vector<intptr_t>{3, 2, 1}));
}

// ---- The process-detach pass ----

PerThreadKey detach_key = 0;
void WriteDetachLine(void*) {
  static const char kLine[] = "slot destructor ran at exit\n";
  ssize_t ignored = write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
  (void)ignored;
}

TEST(PerThreadDeathTest, ExitingThreadRunsItsDestructorsWhenTheProcessEnds) {
  EXPECT_EXIT(
      {
        AllocatePerThreadKey(&detach_key, &WriteDetachLine);
        PerThread::Set(detach_key, 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "slot destructor ran at exit");
}

// ---- Key exhaustion ----

TEST(PerThreadDeathTest, SixtyFourthKeyEndsTheProcess) {
  EXPECT_DEATH(
      {
        // 63 keys exist (slots 1 to 63); the last one is slot 63.
        PerThreadKey last = 0;
        while (per_thread_internal::NextFreeKeyForTesting() < kPerThreadSlots) {
          PerThreadKey* key = new PerThreadKey(0);
          AllocatePerThreadKey(key, &AddToDestroyedSum);
          last = *key;
        }
        if (last != 63 * static_cast<PerThreadKey>(sizeof(uintptr_t))) std::_Exit(3);
        PerThreadKey one_more = 0;
        AllocatePerThreadKey(&one_more, &AddToDestroyedSum);
      },
      "Check next_free_key < kPerThreadSlots failed: too many PerThread keys in use");
}

// ---- Slow path ----

TEST(PerThreadTest, SlowPathFindsTheArrayThroughTheStackPageCache) {
  std::thread([] {
    const uintptr_t page = 0x7f00123;
    PerThreadCacheEntry* group = PerThreadCacheGroup(page);
    EXPECT_EQ(GetSlowPathPerThreadData(false, 0, page, group), nullptr);
    uintptr_t* data = GetSlowPathPerThreadData(true, 0, page, group);
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < kPerThreadSlots; ++i) EXPECT_EQ(data[i], 0u);
    // The entry now answers for the page at once, also without `create`.
    EXPECT_EQ(GetSlowPathPerThreadData(false, 0, page, group), data);
    RunCurrentThreadDestructors();
  }).join();
}

// A slow-path array is emptied too: the cache keeps leading to it, and
// what its fourth pass left is gone.
PerThreadKey heap_refill_key = 0;
std::atomic<uintptr_t*> heap_array{nullptr};  // keeps the array reachable
std::atomic<int> heap_refill_calls{0};
void RefillHeapArray(void*) {
  ++heap_refill_calls;
  heap_array.load()[PerThread::Index(heap_refill_key)] = 1;
}

TEST(PerThreadTest, SlowPathArrayIsEmptiedAfterTheFourthPass) {
  AllocatePerThreadKey(&heap_refill_key, &RefillHeapArray);
  heap_refill_calls = 0;
  std::thread([] {
    PerThreadCacheEntry group[4] = {};
    const uintptr_t page = 0x7f00456;
    uintptr_t* const data = GetSlowPathPerThreadData(true, 0, page, group);
    ASSERT_NE(data, nullptr);
    heap_array = data;
    data[PerThread::Index(heap_refill_key)] = 1;
    RunCurrentThreadDestructors();
    EXPECT_EQ(heap_refill_calls.load(), 4);
    EXPECT_EQ(GetSlowPathPerThreadData(false, 0, page, group), data);
    EXPECT_EQ(data[PerThread::Index(heap_refill_key)], 0u);
  }).join();
  EXPECT_EQ(heap_refill_calls.load(), 4);
}

TEST(PerThreadDeathTest, StackPageOneEndsTheProcess) {
  EXPECT_DEATH(
      {
        PerThreadCacheEntry group[4] = {};
        GetSlowPathPerThreadData(true, 0, 1, group);
      },
      "PerThread can't tolerate using page frame 1 in a stack");
}

// Another library's pthread key whose destructor puts a value into a slot
// in the system's last round of key destructors: the system serves the
// keys in order, so a key made before the slots' key (this file's
// initializers run before the library's, which make the slots' key) is
// followed by the slots' key in that round, which destroys the value; after
// a key made later there is no round left, and the value is never
// destroyed. The key's destructor sets its own value again until the last
// round.
PerThreadKey last_round_slot = 0;
std::atomic<int> last_round_destroyed{0};
void CountLastRoundValue(void*) { ++last_round_destroyed; }

struct RoundCounter {
  pthread_key_t key;
  int calls;
};
std::atomic<int> last_round_calls{0};

void FillASlotInTheLastRound(void* value) {
  auto* counter = static_cast<RoundCounter*>(value);
  if (++counter->calls < PTHREAD_DESTRUCTOR_ITERATIONS) {
    pthread_setspecific(counter->key, counter);
    return;
  }
  last_round_calls = counter->calls;
  delete counter;
  PerThread::Set(last_round_slot, 1);
}

pthread_key_t early_key;
const bool early_key_made = pthread_key_create(&early_key, &FillASlotInTheLastRound) == 0;

TEST(PerThreadTest, AValuePutInTheSystemsLastRoundIsDestroyedOnlyAfterAKeyMadeBefore) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's own key destructor ends its record of the
  // thread before the system's last round, where instrumented code crashes.
  GTEST_SKIP() << "the thread sanitizer ends a thread before the last key-destructor round";
#endif
  ASSERT_TRUE(early_key_made);
  AllocatePerThreadKey(&last_round_slot, &CountLastRoundValue);
  pthread_key_t late_key;
  ASSERT_EQ(pthread_key_create(&late_key, &FillASlotInTheLastRound), 0);
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "a key made before the slots' key" : "a key made after it");
    const pthread_key_t key = before ? early_key : late_key;
    last_round_destroyed = 0;
    last_round_calls = 0;
    std::thread([key] {
      pthread_setspecific(key, new RoundCounter{key, 0});
      PerThread::Set(last_round_slot, 7);  // destroyed in the first round
    }).join();
    EXPECT_EQ(last_round_calls.load(), PTHREAD_DESTRUCTOR_ITERATIONS);
    EXPECT_EQ(last_round_destroyed.load(), before ? 2 : 1);
  }
  pthread_key_delete(late_key);
}

}  // namespace
