/*
 * Checks, in simulated time, how a token bucket turns a minimum and a maximum request rate into a
 * token price and a capacity, how requests take tokens or wait for them, and how the capacity
 * shrinks and grows. The fixture ties a manual clock to a fake executor, so advancing the executor
 * moves the clock and runs the retries that fall due. Results are read from the number of closure
 * runs, the simulated time of the last run and the captured log text. The capacity policy and the
 * scoped wrapper are tested without the fixture, on a bare clock and on a bucket that merely
 * counts calls.
 */
#include "transport/token_bucket.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "apps/varno/corva/proto/options.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/log_level.h"
#include "instrumentation/steady_clock.h"
#include "instrumentation/testing/capturing_provider.h"
#include "instrumentation/thread_identity.h"
#include "threading/testing/fake_task_executor.h"

namespace corva {
namespace {

using ::corva::testing::FakeTaskExecutor;
using ::corva::testing::ScopedCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

options::TokenBucketOptions Rates(float min_qps, float max_qps) {
  options::TokenBucketOptions options;
  options.set_min_qps(min_qps);
  options.set_max_qps(max_qps);
  return options;
}

// A log line of the bucket's source file, with its full prefix.
std::string Line(int line, const char* function, const std::string& text) {
  // The position inside token_bucket.cc is part of the expected text, so moving a log statement
  // there means updating the constants passed to this helper.
  return absl::StrCat("[", CurrentThreadId(), ":NonCorvaThread] token_bucket.cc:", line, ":",
                      function, " ", text);
}

// Both numbers are passed as text because the token price is logged as a float: 1 / 0.09 appears
// as "11.1111", and an overflowing price as "inf".
std::string InitializedLine(const std::string& capacity, const std::string& tokens) {
  return Line(229, "Create",
              absl::StrCat("TokenBucket initialized with max_bucket_size of ", capacity,
                           ", with each request requiring ", tokens, " tokens"));
}

// Converts an offset into an absolute time by counting nanoseconds from zero, so comparisons with
// `ran_at` rely on the manual clock starting at zero.
TimePoint At(absl::Duration since_start) {
  return TimePoint::FromNanos(absl::ToInt64Nanoseconds(since_start));
}

class TokenBucketTest : public ::testing::Test {
 protected:
  // One GetToken call: how often its closure ran, and when it last did.
  struct Request {
    int runs = 0;
    // The infinite past cannot be mistaken for a simulated time at which a closure ran.
    TimePoint ran_at = TimePoint::InfinitePast();
  };

  std::unique_ptr<TokenBucket> Make(const options::TokenBucketOptions& options) {
    return TokenBucket::Create(&executor_, options, &clock_);
  }

  // The closure keeps raw pointers to the fixture and to `request`, so the request must stay alive
  // for as long as the executor may still run it.
  std::function<void()> Record(Request* request) {
    return [this, request] {
      ++request->runs;
      request->ran_at = clock_.Now();
    };
  }

  // Asks `bucket` for `count` requests now; returns how many ran at once.
  // Those that wait run later, when this frame is gone: the count they
  // bump is shared with them.
  int GrantedAtOnce(TokenBucket* bucket, int count) {
    // Requests that are not granted at once stay queued and take tokens from later refills, so a
    // call with a `count` above what is left affects what the test sees afterwards.
    auto ran = std::make_shared<int>(0);
    for (int i = 0; i < count; ++i) bucket->GetToken([ran] { ++*ran; });
    return *ran;
  }

  // Moves time through the executor so that due retries run on the way. Calling `clock_.Advance`
  // directly moves the time alone, which is enough for tests that have nothing queued.
  void Advance(absl::Duration d) { executor_.AdvanceBy(d); }

  ScopedCapture capture_;
  ManualSteadyClock clock_;
  // Holds a pointer to `clock_`, so it must be declared after it: members are built in order and
  // destroyed in reverse.
  FakeTaskExecutor executor_{&clock_};
};

// ---- Create ----

TEST_F(TokenBucketTest, CreateDerivesCapacityAndTokensFromTheRates) {
  const std::string min_qps_above_one =
      Line(224, "Create", "TokenBucket min QPS > 1 currently not supported, changing to 1");
  struct Case {
    const char* name;
    float min_qps;
    float max_qps;
    std::vector<std::string> lines;
  };
  // The price is 1 / min QPS, and the capacity is max QPS times the price, truncated and kept
  // within 1 and the int32 maximum. For example, 0.1 and 30 give 10 tokens and 300; 0.09 and 0.11
  // give 11.1111 tokens and 1.22, cut to 1. A min QPS above 1 is treated as 1, so the price is one
  // token and 7.9 becomes a capacity of 7. The reciprocal of 1e-40 exceeds the float range, hence
  // "inf".
  const std::vector<Case> cases = {
      {"defaults", 0.1f, 30.0f, {InitializedLine("300", "10")}},
      {"push client", 0.09f, 0.11f, {InitializedLine("1", "11.1111")}},
      {"min QPS 1", 1.0f, 1.0f, {InitializedLine("1", "1")}},
      {"min QPS 2: one token, capacity max QPS", 2.0f, 30.0f,
       {min_qps_above_one, InitializedLine("30", "1")}},
      {"min QPS 2, max QPS truncated", 2.0f, 7.9f, {min_qps_above_one, InitializedLine("7", "1")}},
      {"min QPS 2, capacity at least 1", 2.0f, 0.5f, {min_qps_above_one, InitializedLine("1", "1")}},
      {"max QPS below min QPS", 0.5f, 0.25f, {InitializedLine("1", "2")}},
      {"negative max QPS", 0.1f, -5.0f, {InitializedLine("1", "10")}},
      {"capacity beyond int32", 1.0f, 1e10f, {InitializedLine("2147483647", "1")}},
      {"tokens and capacity beyond int32", 1e-40f, 1.0f, {InitializedLine("2147483647", "inf")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first leaves just this case's lines, and the exact match below then also fails on
    // an unexpected extra line.
    capture_.provider().Clear();
    Make(Rates(c.min_qps, c.max_qps));
    EXPECT_THAT(capture_.texts(), ElementsAreArray(c.lines));
  }
  // The prefix in the texts carries no severity, so the levels are checked separately on a case
  // that logs both an error and an information line.
  capture_.provider().Clear();
  Make(Rates(2.0f, 30.0f));
  ASSERT_THAT(capture_.provider().lines(), SizeIs(2));
  EXPECT_EQ(capture_.provider().lines()[0].level, kError);
  EXPECT_EQ(capture_.provider().lines()[1].level, kInfo);
}

TEST_F(TokenBucketTest, CreateReplacesRatesThatAreNotUsableByTheirDefaults) {
  struct Case {
    const char* name;
    float min_qps;
    float max_qps;
    std::string error;
  };
  // Each case spoils one rate and leaves the other at its default, so after the replacement every
  // bucket ends up with capacity 300 and a price of 10.
  const std::vector<Case> cases = {
      {"zero min QPS", 0.0f, 30.0f,
       "TokenBucket min QPS of 0 is not a positive finite number, using 0.1"},
      {"negative min QPS", -0.5f, 30.0f,
       "TokenBucket min QPS of -0.5 is not a positive finite number, using 0.1"},
      {"NaN min QPS", kNaN, 30.0f,
       "TokenBucket min QPS of nan is not a positive finite number, using 0.1"},
      {"infinite min QPS", kInf, 30.0f,
       "TokenBucket min QPS of inf is not a positive finite number, using 0.1"},
      {"infinite max QPS", 0.1f, kInf, "TokenBucket max QPS of inf is not finite, using 30"},
      {"NaN max QPS", 0.1f, kNaN, "TokenBucket max QPS of nan is not finite, using 30"},
      {"negative infinite max QPS", 0.1f, -kInf,
       "TokenBucket max QPS of -inf is not finite, using 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.provider().Clear();
    std::unique_ptr<TokenBucket> bucket = Make(Rates(c.min_qps, c.max_qps));
    ASSERT_THAT(capture_.provider().lines(), SizeIs(2));
    EXPECT_EQ(capture_.provider().lines()[0].level, kError);
    EXPECT_THAT(capture_.texts()[0], ::testing::EndsWith(c.error));
    // The information line must come after the error and show the values in effect, not the
    // rejected ones.
    EXPECT_EQ(capture_.texts()[1], InitializedLine("300", "10"));
    // The bucket works like one made from the defaults.
    EXPECT_EQ(GrantedAtOnce(bucket.get(), 31), 30);
    // The 31st request is still waiting, since 30 requests at 10 tokens each used up all 300. Its
    // queued tasks are dropped so that they do not reach the next case.
    executor_.Clear();
  }
}

// ---- GetToken ----

TEST_F(TokenBucketTest, DefaultsGrantThirtyRequestsInASecondAndTheNextAtTheRefill) {
  std::unique_ptr<TokenBucket> bucket = Make(options::TokenBucketOptions());
  Request first;
  bucket->GetToken(Record(&first));
  EXPECT_EQ(first.runs, 1);  // before GetToken returned
  // Request i runs at 30 * i ms, so the 30th comes at 870 ms, still within the first second, and
  // takes the last 10 of the 300 tokens.
  for (int i = 1; i < 30; ++i) {
    Advance(absl::Milliseconds(30));
    EXPECT_EQ(GrantedAtOnce(bucket.get(), 1), 1) << i;
  }
  Request last;
  bucket->GetToken(Record(&last));
  EXPECT_EQ(last.runs, 0);
  // Its ten grants wait for the refill, one second after the first one.
  const std::vector<FakeTaskExecutor::PendingTask> pending = executor_.pending_tasks();
  // A waiting request queues one task per missing token, not one per request. Each is due at the
  // refill: 1000 - 870 = 130 ms.
  ASSERT_THAT(pending, SizeIs(10));
  for (const FakeTaskExecutor::PendingTask& task : pending) {
    EXPECT_EQ(task.delay, absl::Milliseconds(130));
    EXPECT_EQ(task.location.ToString(), "token_bucket.cc:177:GetTokenInternal");
  }
  // Stops at 999 ms to show that nothing is granted early; the next millisecond reaches the
  // refill.
  Advance(absl::Milliseconds(129));
  EXPECT_EQ(last.runs, 0);
  Advance(absl::Milliseconds(1));
  EXPECT_EQ(last.runs, 1);
  EXPECT_EQ(last.ran_at, At(absl::Seconds(1)));
  EXPECT_EQ(executor_.pending_count(), 0u);
}

TEST_F(TokenBucketTest, PushClientRatesSpaceRequestsElevenSecondsApart) {
  std::unique_ptr<TokenBucket> bucket = Make(Rates(0.09f, 0.11f));
  Request first;
  bucket->GetToken(Record(&first));
  EXPECT_EQ(first.runs, 0);  // one token now, ten more one per second
  // Runs the queued tasks until none is left, moving the clock along. The price of 11.1111 amounts
  // to 11 whole grants, at 0, 1, ... 10 s.
  executor_.RunUntilIdle();
  EXPECT_EQ(first.runs, 1);
  EXPECT_EQ(first.ran_at, At(absl::Seconds(10)));

  // Made as the first completes: the token of this second is gone.
  Request second;
  bucket->GetToken(Record(&second));
  // All 11 grants have to wait this time, at 11, 12, ... 21 s.
  executor_.RunUntilIdle();
  EXPECT_EQ(second.runs, 1);
  EXPECT_EQ(second.ran_at, At(absl::Seconds(21)));

  // Two requests waiting together share the one token a second.
  Advance(absl::Seconds(30));
  Request third, fourth;
  bucket->GetToken(Record(&third));
  bucket->GetToken(Record(&fourth));
  executor_.RunUntilIdle();
  EXPECT_EQ(third.runs, 1);
  EXPECT_EQ(fourth.runs, 1);
  // The two requests need 22 grants: one at 51 s and 21 more, one a second, up to 72 s. Taking the
  // later time avoids depending on which request finishes last.
  EXPECT_EQ(std::max(third.ran_at, fourth.ran_at), At(absl::Seconds(51 + 21)));
}

TEST_F(TokenBucketTest, TokensLeftAtARefillAreDropped) {
  std::unique_ptr<TokenBucket> bucket = Make(Rates(1.0f, 10.0f));  // 1 token, capacity 10
  EXPECT_EQ(GrantedAtOnce(bucket.get(), 5), 5);
  Advance(absl::Milliseconds(1500));
  // Five tokens were left when the second ended. The refill sets the bucket back to 10 instead of
  // adding to them, so the 11th request waits.
  EXPECT_EQ(GrantedAtOnce(bucket.get(), 11), 10);  // not 15
}

TEST_F(TokenBucketTest, AnEmptyClosureThrowsAtOnceAndTakesNoToken) {
  std::unique_ptr<TokenBucket> bucket = Make(Rates(1.0f, 1.0f));
  EXPECT_THROW(bucket->GetToken(nullptr), std::bad_function_call);
  EXPECT_EQ(executor_.pending_count(), 0u);
  // With a capacity of 1, this grant succeeds only if the failed call left the token in place.
  EXPECT_EQ(GrantedAtOnce(bucket.get(), 1), 1);
}

// ---- Lifetime ----

TEST_F(TokenBucketTest, RetriesOfADestroyedBucketDoNothing) {
  std::unique_ptr<TokenBucket> bucket = Make(Rates(0.09f, 0.11f));
  Request waiting;
  bucket->GetToken(Record(&waiting));
  bucket->GetToken(Record(&waiting));
  // The first request took the single token and lacks 10 more; the second lacks all 11.
  ASSERT_EQ(executor_.pending_count(), 21u);
  bucket.reset();
  // The tasks outlive the bucket and still run, so they must notice that it is gone. None may call
  // the closure or queue another retry.
  EXPECT_EQ(executor_.RunUntilIdle(), 21u);
  EXPECT_EQ(waiting.runs, 0);
  EXPECT_EQ(executor_.pending_count(), 0u);
}

TEST_F(TokenBucketTest, AClosureMayDestroyTheBucketWhileOthersWait) {
  std::unique_ptr<TokenBucket> bucket = Make(Rates(0.5f, 0.5f));  // 2 tokens, capacity 1
  Request other;
  // The bucket is destroyed from inside its own grant, so the code that called the closure must
  // not touch the bucket afterwards. The first request got one token at once and lacks one; the
  // other lacks both.
  bucket->GetToken([&bucket] { bucket.reset(); });
  bucket->GetToken(Record(&other));
  executor_.RunUntilIdle();
  EXPECT_TRUE(bucket == nullptr);
  EXPECT_EQ(other.runs, 0);
  EXPECT_EQ(executor_.pending_count(), 0u);
}

// ---- Capacity ----

TEST_F(TokenBucketTest, CapacityChangesWaitForTheirThresholdsAndStayInBounds) {
  // 3.05 * 10 = 30.5 is cut to 30. The price is also the step of an increase, while a decrease
  // halves the capacity, rounding down.
  options::TokenBucketOptions options = Rates(0.1f, 3.05f);  // 10 tokens, capacity 30
  options.set_min_capacity_reached_count(0);  // thresholds only
  std::unique_ptr<TokenBucket> bucket = Make(options);
  enum Op { kIncrease, kDecrease };
  struct Step {
    absl::Duration advance;
    Op op;
    const char* logged;  // null: nothing changes
  };
  const absl::Duration kNano = absl::Nanoseconds(1);
  // The steps build on each other, and each `advance` adds to the time since the last change. A
  // decrease needs more than 5 s and an increase more than 60 s, so after the change to 15 the
  // waits of 5 s, 55 s and 1 ns add up to just enough. From 25, a step of 10 would give 35 and is
  // held at 30.
  const std::vector<Step> steps = {
      {absl::ZeroDuration(), kIncrease, nullptr},
      {absl::ZeroDuration(), kDecrease, nullptr},
      {absl::Seconds(5), kDecrease, nullptr},  // the threshold must be exceeded
      {kNano, kDecrease, "BucketFiller decreased capacity to 15"},
      {absl::Seconds(5), kDecrease, nullptr},  // measured from the last change
      {absl::Seconds(55), kIncrease, nullptr},
      {kNano, kIncrease, "BucketFiller increased capacity to 25"},
      {absl::Seconds(60) + kNano, kIncrease, "BucketFiller increased capacity to 30"},  // not 35
      {absl::Seconds(60) + kNano, kIncrease, nullptr},  // at the maximum
      {absl::Seconds(5) + kNano, kDecrease, "BucketFiller decreased capacity to 15"},
      {absl::Seconds(5) + kNano, kDecrease, "BucketFiller decreased capacity to 7"},
      {absl::Seconds(5) + kNano, kDecrease, "BucketFiller decreased capacity to 3"},
      {absl::Seconds(5) + kNano, kDecrease, "BucketFiller decreased capacity to 1"},
      {absl::Seconds(5) + kNano, kDecrease, nullptr},  // 1 is the least
  };
  capture_.provider().Clear();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock_.Advance(steps[i].advance);
    steps[i].op == kIncrease ? bucket->IncreaseCapacity() : bucket->DecreaseCapacity();
    const std::vector<std::string> texts = capture_.texts();
    // Emptied after every step, so that a later step that changes nothing is not judged by an
    // older message.
    capture_.provider().Clear();
    if (steps[i].logged == nullptr) {
      EXPECT_THAT(texts, IsEmpty());
    } else {
      const int line = steps[i].op == kIncrease ? 88 : 99;
      const char* function = steps[i].op == kIncrease ? "IncreaseCapacity" : "DecreaseCapacity";
      EXPECT_THAT(texts, ElementsAre(Line(line, function, steps[i].logged)));
    }
  }
}

TEST_F(TokenBucketTest, IncreaseNeedsRequestsThatEmptiedTheBucketCountedOncePerRequest) {
  options::TokenBucketOptions options = Rates(0.5f, 2.5f);  // 2 tokens, capacity 5
  options.set_min_capacity_reached_count(2);
  std::unique_ptr<TokenBucket> bucket = Make(options);
  // One millisecond more than the 5 s a decrease has to wait.
  clock_.Advance(absl::Milliseconds(5001));
  bucket->DecreaseCapacity();  // 2
  clock_.Advance(absl::Milliseconds(5001));
  bucket->DecreaseCapacity();  // 1: each grant of a request empties the bucket
  capture_.provider().Clear();

  Request request;
  bucket->GetToken(Record(&request));
  executor_.RunUntilIdle();
  ASSERT_EQ(request.runs, 1);  // two grants, both emptied the bucket
  clock_.Advance(absl::Seconds(61));  // the increase threshold has passed
  // The time condition is met here, so the missing second exhausted request is the one thing
  // holding the increase back.
  bucket->IncreaseCapacity();
  EXPECT_THAT(capture_.texts(), IsEmpty());  // one exhausted request, not two

  bucket->GetToken(Record(&request));
  executor_.RunUntilIdle();
  ASSERT_EQ(request.runs, 2);
  // Two exhausted requests now reach the minimum count, and the capacity grows by the price: 1 + 2
  // = 3.
  bucket->IncreaseCapacity();
  EXPECT_THAT(capture_.texts(), ElementsAre(::testing::EndsWith("increased capacity to 3")));

  // The count starts over after a change.
  capture_.provider().Clear();
  // Enough time passes again, which leaves the restarted count as the reason for the refusal.
  clock_.Advance(absl::Seconds(61));
  bucket->IncreaseCapacity();
  EXPECT_THAT(capture_.texts(), IsEmpty());
}

TEST_F(TokenBucketTest, ACapacityChangeTakesEffectAtTheNextRefill) {
  options::TokenBucketOptions options = Rates(1.0f, 4.0f);  // 1 token, capacity 4
  options.set_decrease_frequency_threshold_ms(0);
  std::unique_ptr<TokenBucket> bucket = Make(options);
  EXPECT_EQ(GrantedAtOnce(bucket.get(), 1), 1);
  Advance(absl::Milliseconds(500));
  bucket->DecreaseCapacity();  // 2 from the next refill
  // Of the 4 tokens one is gone, so three requests run and the fourth waits for the refill at 1 s.
  EXPECT_EQ(GrantedAtOnce(bucket.get(), 4), 3);  // this second keeps its 3 tokens
  Advance(absl::Milliseconds(500));  // the refill serves the waiting request
  EXPECT_EQ(executor_.pending_count(), 0u);
  // The refill brought 2 tokens, the new capacity, and the waiting request took one of them.
  EXPECT_EQ(GrantedAtOnce(bucket.get(), 2), 1);
}

TEST_F(TokenBucketTest, LargeCapacitiesAndStepsDoNotOverflow) {
  options::TokenBucketOptions options = Rates(1e-9f, 30.0f);  // step 1e9, capacity INT32_MAX
  options.set_min_capacity_reached_count(0);
  options.set_increase_frequency_threshold_ms(0);
  options.set_decrease_frequency_threshold_ms(0);
  std::unique_ptr<TokenBucket> bucket = Make(options);
  capture_.provider().Clear();
  const absl::Duration kNano = absl::Nanoseconds(1);
  // Halving 2147483647 twice gives 1073741823 and 536870911. Adding 1e9 gives 1536870911, and the
  // next step would reach 2536870911, beyond int32, so it stops at the maximum.
  for (bool increase : {false, false, true, true}) {
    // Even a threshold of zero must be exceeded, so each change needs at least one nanosecond
    // since the last.
    clock_.Advance(kNano);
    increase ? bucket->IncreaseCapacity() : bucket->DecreaseCapacity();
  }
  EXPECT_THAT(capture_.texts(), ElementsAre(::testing::EndsWith("decreased capacity to 1073741823"),
                                            ::testing::EndsWith("decreased capacity to 536870911"),
                                            ::testing::EndsWith("increased capacity to 1536870911"),
                                            ::testing::EndsWith("increased capacity to 2147483647")));
}

// ---- CapacityPolicy ----

TEST(CapacityPolicyTest, IncreaseNeedsTheCountThenTheThresholdAndResetRestartsBoth) {
  ManualSteadyClock clock;
  std::unique_ptr<CapacityPolicy> policy =
      CapacityPolicy::Create(3, absl::Seconds(60), absl::Seconds(5), &clock);
  // The count is sufficient, but both waiting times start when the policy is created, so neither
  // change is allowed yet.
  EXPECT_FALSE(policy->ShouldIncreaseCapacity(3));
  EXPECT_FALSE(policy->ShouldDecreaseCapacity());
  clock.Advance(absl::Seconds(60) + absl::Nanoseconds(1));
  EXPECT_FALSE(policy->ShouldIncreaseCapacity(2));
  // Asking changes nothing: a positive answer here does not restart the wait for the decrease
  // checked next. That takes a call to `Reset`.
  EXPECT_TRUE(policy->ShouldIncreaseCapacity(3));
  EXPECT_TRUE(policy->ShouldDecreaseCapacity());
  policy->Reset();
  // A count far above the minimum cannot make up for the waiting time that has just restarted.
  EXPECT_FALSE(policy->ShouldIncreaseCapacity(100));
  EXPECT_FALSE(policy->ShouldDecreaseCapacity());
}

// ---- ScopedMarkTokenBucket ----

// Counts the calls it receives; grants every token at once.
class CountingBucket : public TokenBucket {
 public:
  void GetToken(std::function<void()> closure) override {
    ++get_token_calls;
    closure();
  }
  void IncreaseCapacity() override { ++increases; }
  void DecreaseCapacity() override { ++decreases; }

  int get_token_calls = 0;
  int increases = 0;
  int decreases = 0;
};

TEST(ScopedMarkTokenBucketTest, AppliesAtMostOneChangeWhenDestroyedAndDecreaseWins) {
  struct Case {
    int increase_marks;
    int decrease_marks;
    int increases;
    int decreases;
  };
  // Repeated marks collapse into one call, and a single decrease mark outweighs two increase
  // marks.
  const std::vector<Case> cases = {
      {0, 0, 0, 0},
      {3, 0, 1, 0},
      {2, 1, 0, 1},
      {0, 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.increase_marks << " up, " << c.decrease_marks << " down");
    CountingBucket bucket;
    {
      // The inner block ends the wrapper's life before the counts are checked, because its
      // destructor is what passes the change on. `bucket` is declared outside the block, so it is
      // still alive then.
      std::unique_ptr<ScopedMarkTokenBucket> scoped = ScopedMarkTokenBucket::Create(&bucket);
      for (int i = 0; i < c.increase_marks; ++i) scoped->IncreaseCapacity();
      for (int i = 0; i < c.decrease_marks; ++i) scoped->DecreaseCapacity();
      EXPECT_EQ(bucket.increases + bucket.decreases, 0);  // nothing before the scope ends
    }
    EXPECT_EQ(bucket.increases, c.increases);
    EXPECT_EQ(bucket.decreases, c.decreases);
  }
}

TEST(ScopedMarkTokenBucketTest, GetTokenGoesToTheWrappedBucket) {
  CountingBucket bucket;
  std::unique_ptr<ScopedMarkTokenBucket> scoped = ScopedMarkTokenBucket::Create(&bucket);
  int ran = 0;
  // Unlike the capacity marks, a token request is passed on immediately, while the wrapper is
  // still alive.
  scoped->GetToken([&ran] { ++ran; });
  EXPECT_EQ(bucket.get_token_calls, 1);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace corva
