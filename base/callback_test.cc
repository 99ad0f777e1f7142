/*
 * Checks when a barrier runs its target. CountingClosure serves as the target: it counts its runs
 * and lives on the test's stack, since the barrier does not free its target. Each barrier gets its
 * full number of runs, because only the last Run deletes it.
 */
#include "base/callback.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Counts its runs; owned by the test.
class CountingClosure : public Closure {
 public:
  bool IsRepeatable() const override { return true; }
  void Run() override { runs.fetch_add(1); }
  std::atomic<int> runs{0};
};

TEST(BarrierClosureTest, CountZeroOrBelowRunsTheTargetAtOnce) {
  for (int count : {0, -3}) {
    CountingClosure target;
    EXPECT_EQ(NewBarrierClosure(count, &target), nullptr) << count;
    EXPECT_EQ(target.runs.load(), 1) << count;
  }
}

TEST(BarrierClosureTest, CountOneRunsOnTheFirstRun) {
  CountingClosure target;
  BarrierClosure* barrier = NewBarrierClosure(1, &target);
  ASSERT_NE(barrier, nullptr);
  EXPECT_EQ(target.runs.load(), 0);
  EXPECT_FALSE(barrier->IsRepeatable());
  barrier->Run();  // frees the barrier
  EXPECT_EQ(target.runs.load(), 1);
}

TEST(BarrierClosureTest, CountThreeFromThreeThreadsRunsTheTargetOnceAfterTheThird) {
  for (int round = 0; round < 50; ++round) {
    CountingClosure target;
    BarrierClosure* barrier = NewBarrierClosure(3, &target);
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        arrived.fetch_add(1);
        // Each thread spins until all three have arrived, so that the three Run calls come close
        // together; the 50 rounds give different interleavings a chance.
        while (arrived.load() < 3) {
        }
        barrier->Run();
      });
    }
    // Joining first makes sure that the last Run has returned before the count is read and the
    // target goes out of scope.
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(target.runs.load(), 1);
  }
}

TEST(BarrierClosureTest, TargetRunsOnlyAfterTheLastRun) {
  CountingClosure target;
  BarrierClosure* barrier = NewBarrierClosure(3, &target);
  barrier->Run();
  barrier->Run();
  EXPECT_EQ(target.runs.load(), 0);
  barrier->Run();
  EXPECT_EQ(target.runs.load(), 1);
}

TEST(ClosureDeathTest, OneShotChecks) {
  CountingClosure target;
  BarrierClosure* barrier = NewBarrierClosure(2, &target);
  // The death checks run in a child process, so here the barrier lives on with its count of 2, and
  // the two runs below still free it.
  EXPECT_DEATH(barrier->CheckIsRepeatable(), "BarrierClosure is not a repeatable callback!");
  EXPECT_DEATH(FailOneShotIsRepeatable("FunctionClosure0"),
               "A FunctionClosure0 made with NewCallback\\(\\) is not a repeatable callback!");
  target.CheckIsRepeatable();  // the base's check does nothing
  barrier->Run();
  barrier->Run();
  EXPECT_EQ(target.runs.load(), 1);
  EXPECT_TRUE(target.context().trace().DebugString().find("rpc_id: 0x0000000000000000") !=
              std::string::npos);
}

}  // namespace
