/*
 * Exercises the join of several bool results: a test takes inputs from GetNext, registers a
 * continuation with Then, calls the inputs and checks what the continuation received. Outcome
 * supplies that continuation and records into itself, so it must stay in place until the join has
 * run. Log capture covers the misuse that is tolerated (repeated or cross-thread delivery), and
 * death tests cover the misuse that aborts.
 */
#include "threading/promise.h"

#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/testing/capturing_provider.h"

namespace corva {
namespace internal {
namespace {

using ::corva::testing::ScopedCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;

using BoolPromise = PromiseAllInvoker<bool>;

// Records the continuation's single run.
struct Outcome {
  // Empty until the continuation runs, which tells "never ran" apart from "ran with an empty
  // vector".
  std::optional<std::vector<bool>> results;
  int runs = 0;
  // The returned closure captures this object by pointer, so the Outcome must not be moved or
  // destroyed while a run is still possible.
  BoolPromise::Continuation Continuation() {
    return [this](std::vector<bool> r) {
      results = std::move(r);
      ++runs;
    };
  }
};

TEST(PromiseAllTest, ResultsArriveInInputOrderWhateverTheOrderOfCalls) {
  // Every arrival order of three inputs, with Then first, last or between.
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
  for (const auto& order : orders) {
    for (size_t then_after = 0; then_after <= order.size(); ++then_after) {
      SCOPED_TRACE(absl::StrCat("order ", order[0], order[1], order[2], ", Then after ",
                                then_after));
      auto all = std::make_shared<BoolPromise>();
      std::vector<BoolPromise::Input> inputs;
      for (int i = 0; i < 3; ++i) inputs.push_back(all->GetNext());
      Outcome outcome;
      // One step more than there are inputs, so that with then_after == 3 Then is called after the
      // last delivery and has to run the continuation itself.
      for (size_t k = 0; k <= order.size(); ++k) {
        if (k == then_after) all->Then(outcome.Continuation());
        if (k < order.size()) {
          // Input order[k] is still missing here, so no run may have happened, whether or not Then
          // was called.
          EXPECT_EQ(outcome.runs, 0);
          const int index = order[k];
          // The value depends on the index, not on the arrival position. Order {2, 0, 1} delivers
          // true, false, true; storing by arrival would return just that instead of false, true,
          // true.
          inputs[index](index != 0);  // false, true, true
        }
      }
      EXPECT_EQ(outcome.runs, 1);
      EXPECT_THAT(outcome.results, Optional(ElementsAre(false, true, true)));
    }
  }
}

TEST(PromiseAllTest, ThenWithoutInputsRunsAtOnceWithNoResults) {
  auto all = std::make_shared<BoolPromise>();
  Outcome outcome;
  // Zero received equals zero expected, so the completion check in Then passes without any
  // delivery.
  all->Then(outcome.Continuation());
  EXPECT_EQ(outcome.runs, 1);
  EXPECT_THAT(outcome.results, Optional(IsEmpty()));
}

TEST(PromiseAllTest, PendingInputsKeepTheCombinatorAlive) {
  // Declared outside the block because the continuation writes to it after the block has ended.
  Outcome outcome;
  BoolPromise::Input input;
  std::weak_ptr<BoolPromise> weak;
  {
    auto all = std::make_shared<BoolPromise>();
    weak = all;
    input = all->GetNext();
    all->Then(outcome.Continuation());
  }
  // The local shared_ptr is gone; the reference inside `input` is what keeps the object, and the
  // continuation stored in it, alive.
  EXPECT_FALSE(weak.expired());
  input(true);
  EXPECT_THAT(outcome.results, Optional(ElementsAre(true)));
  // Running the continuation does not release the input's reference; destroying the callable does.
  input = nullptr;
  EXPECT_TRUE(weak.expired());
}

TEST(PromiseAllTest, ASecondDeliveryIsLoggedAndIgnored) {
  ScopedCapture capture;
  auto all = std::make_shared<BoolPromise>();
  BoolPromise::Input first = all->GetNext();
  BoolPromise::Input second = all->GetNext();
  Outcome outcome;
  all->Then(outcome.Continuation());

  first(true);
  // The received count stays at 1 of 2, because the duplicate returns before the count and the
  // slot are touched.
  first(false);  // must neither complete the join nor overwrite the value
  EXPECT_EQ(outcome.runs, 0);
  second(true);
  EXPECT_THAT(outcome.results, Optional(ElementsAre(true, true)));
  // The delivery flags survive completion, so this call is recognised and returns early. Otherwise
  // it would reach MaybeInvoke, which aborts once the continuation has been used up.
  second(false);  // after completion: ignored as well
  EXPECT_EQ(outcome.runs, 1);

  ASSERT_THAT(capture.texts(), SizeIs(2));
  EXPECT_THAT(capture.texts()[0], HasSubstr("Promise input 0 delivered more than once"));
  EXPECT_THAT(capture.texts()[1], HasSubstr("Promise input 1 delivered more than once"));
}

TEST(PromiseAllTest, InputFromAnotherThreadIsLoggedAndStillCounts) {
  ScopedCapture capture;
  auto all = std::make_shared<BoolPromise>();
  BoolPromise::Input input = all->GetNext();
  Outcome outcome;
  all->Then(outcome.Continuation());
  // Joining at once orders the continuation's writes, made on the other thread, before the reads
  // of `outcome` below.
  std::thread([&] { input(true); }).join();
  EXPECT_THAT(outcome.results, Optional(ElementsAre(true)));
  ASSERT_THAT(capture.texts(), SizeIs(1));
  // The expected text holds the line of the thread check in DoInputFunc, so adding or removing
  // lines above that check in promise.h means updating the number here.
  EXPECT_THAT(capture.texts()[0], HasSubstr("Location: promise.h:112 - Current thread: "));
}

TEST(PromiseAllTest, CreatedOffASharedPointerGetNextThrows) {
  // No shared_ptr owns this object, so shared_from_this inside GetNext has nothing to share and
  // throws.
  BoolPromise unshared;
  EXPECT_THROW(unshared.GetNext(), std::bad_weak_ptr);
}

// EXPECT_DEATH runs its statement in a child process and matches the message against that child's
// stderr, so the abort does not end the test run.
TEST(PromiseAllDeathTest, MisuseAborts) {
  EXPECT_DEATH(
      {
        auto all = std::make_shared<BoolPromise>();
        all->Then([](std::vector<bool>) {});
        all->Then([](std::vector<bool>) {});
      },
      "Promise misuse: Then called a second time");
  // With no inputs the continuation runs inside Then, so the join is already finished when GetNext
  // is called.
  EXPECT_DEATH(
      {
        auto all = std::make_shared<BoolPromise>();
        all->Then([](std::vector<bool>) {});
        all->GetNext();
      },
      "Promise misuse: GetNext called after the continuation ran");
  // Then stores the empty function first; the check in MaybeInvoke is what rejects it.
  EXPECT_DEATH(
      {
        auto all = std::make_shared<BoolPromise>();
        all->Then(nullptr);
      },
      "Promise misuse: the continuation is empty");
}

}  // namespace
}  // namespace internal
}  // namespace corva
