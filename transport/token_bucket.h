#ifndef CORVA_TRANSPORT_TOKEN_BUCKET_H_
#define CORVA_TRANSPORT_TOKEN_BUCKET_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "absl/time/time.h"
#include "apps/varno/corva/proto/options.pb.h"
#include "instrumentation/steady_clock.h"
#include "threading/task_executor.h"

namespace corva {

// Paces requests to a service.
//
// Every request collects a fixed number of tokens (1 / min_qps, at least 1)
// before it may start. A refill, at most once a second, sets the available
// tokens to the current capacity; tokens left over from the previous second
// are dropped. The capacity starts at its maximum (max_qps / min_qps, at
// least 1) and adapts to the outcome reports of the owner:
// IncreaseCapacity adds one request's worth of tokens after the bucket was
// emptied often enough and long enough since the last change;
// DecreaseCapacity halves it once enough time has passed since the last
// change. Rates are computed in single-precision floating point.
//
//   std::unique_ptr<TokenBucket> bucket = TokenBucket::Create(executor, options);
//   bucket->GetToken([this] { SendRequest(); });
//   ...
//   success ? bucket->IncreaseCapacity() : bucket->DecreaseCapacity();
//
// The bucket has no thread or timer of its own. It refills lazily when a
// token is asked for; a request that finds the bucket empty waits by
// posting a retry to the executor, timed for the next refill. Waiting
// requests are served in the order in which the executor runs their
// retries; there is no queue.
//
// Ownership and lifetime: the caller owns the bucket. The executor and the
// clock are not owned and must outlive the bucket. Retries still queued
// when the bucket is destroyed do nothing when they run (they hold only a
// weak reference), so the waiting requests are dropped and their closures
// never run; the executor may destroy such retries at any time.
//
// Threads: not thread-safe. The owner calls every operation on one thread,
// and the host runs the retries on that same thread (or at least never
// while the owner uses the bucket). A retry delivered on another thread
// than the one that called GetToken is logged at kError by the join of
// the request's grants and proceeds. Destroy the bucket on that thread too.
class TokenBucket {
 public:
  // Builds a bucket from `options` (min_qps, max_qps,
  // min_capacity_reached_count and the two thresholds in milliseconds).
  // Logs the capacity and the tokens per request at kInfo.
  //
  // A min_qps above 1 is logged at kError and treated as 1 (one token per
  // request). A min_qps that is not a positive finite number, and a max_qps
  // that is not finite, are logged at kError and replaced by the option's
  // default. Token counts and the capacity are clamped to [1, INT32_MAX].
  //
  // `executor` receives the retries; `clock` measures refill periods and
  // the time since the last capacity change. Neither is owned.
  static std::unique_ptr<TokenBucket> Create(TaskExecutor* executor,
                                             const options::TokenBucketOptions& options,
                                             SteadyClock* clock = GetRealTimeSteadyClock());

  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;
  virtual ~TokenBucket() = default;

  // Collects one request's tokens, then runs `closure` once: before
  // GetToken returns when the bucket holds enough tokens, otherwise later
  // from the retry that takes the last token. Throws std::bad_function_call
  // at once, taking no token, when `closure` is empty.
  virtual void GetToken(std::function<void()> closure) = 0;

  // The owner reports a successful request. Raises the capacity by one
  // request's tokens (up to the maximum) when the bucket was emptied by at
  // least min_capacity_reached_count requests since the last change and
  // more than the increase threshold has passed since then; otherwise
  // changes nothing. A change takes effect at the next refill.
  virtual void IncreaseCapacity() = 0;

  // The owner reports a failed request. Halves the capacity when it is at
  // least 2 and more than the decrease threshold has passed since the last
  // change; otherwise changes nothing. A change takes effect at the next
  // refill.
  virtual void DecreaseCapacity() = 0;

 protected:
  TokenBucket() = default;
};

// Decides when a bucket's capacity may change. Both thresholds are
// measured from construction or from the last Reset.
//
// Ownership: the caller owns it; `clock` is not owned and must outlive it.
// Threads: not thread-safe; it belongs to its bucket.
class CapacityPolicy {
 public:
  // `min_capacity_reached_count`: how many requests must have emptied the
  // bucket before an increase; the thresholds: the time that must have
  // passed (strictly more) before an increase or a decrease.
  static std::unique_ptr<CapacityPolicy> Create(int32_t min_capacity_reached_count,
                                                absl::Duration increase_threshold,
                                                absl::Duration decrease_threshold,
                                                SteadyClock* clock = GetRealTimeSteadyClock());

  CapacityPolicy(const CapacityPolicy&) = delete;
  CapacityPolicy& operator=(const CapacityPolicy&) = delete;
  virtual ~CapacityPolicy() = default;

  // Whether `exhausted_count` reaches the minimum count and the increase
  // threshold has passed. The clock is read only when the count passes.
  virtual bool ShouldIncreaseCapacity(int32_t exhausted_count) = 0;
  // Whether the decrease threshold has passed.
  virtual bool ShouldDecreaseCapacity() = 0;
  // Starts both thresholds over; called after every capacity change.
  virtual void Reset() = 0;

 protected:
  CapacityPolicy() = default;
};

// Batches the outcome reports of one scope into at most one capacity
// change of the bucket it wraps: when destroyed it calls DecreaseCapacity
// if any failure was reported, else IncreaseCapacity if any success was,
// else nothing. GetToken goes straight to the wrapped bucket.
//
// Ownership: `bucket` is not owned and must outlive this object.
// Threads: those of the wrapped bucket.
class ScopedMarkTokenBucket : public TokenBucket {
 public:
  static std::unique_ptr<ScopedMarkTokenBucket> Create(TokenBucket* bucket);

 protected:
  ScopedMarkTokenBucket() = default;
};

}  // namespace corva

#endif  // CORVA_TRANSPORT_TOKEN_BUCKET_H_
