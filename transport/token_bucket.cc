#include "transport/token_bucket.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "instrumentation/location.h"
#include "instrumentation/logger.h"
#include "threading/promise.h"

namespace corva {
namespace {

// A token count from a float: cut toward zero and clamped to
// [1, INT32_MAX], so that no value (NaN and infinities included) makes the
// conversion undefined. 2^31 is the smallest float above INT32_MAX.
int32_t ToTokenCount(float value) {
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (!(value >= 1.0f)) return 1;
  return static_cast<int32_t>(value);
}

// Both timers start at construction; Reset restarts them together after
// each capacity change.
class CapacityPolicyImpl : public CapacityPolicy {
 public:
  CapacityPolicyImpl(int32_t min_capacity_reached_count, absl::Duration increase_threshold,
                     absl::Duration decrease_threshold, SteadyClock* clock)
      : min_capacity_reached_count_(min_capacity_reached_count),
        increase_threshold_(increase_threshold),
        decrease_threshold_(decrease_threshold),
        increase_timer_(clock),
        decrease_timer_(clock) {}

  bool ShouldIncreaseCapacity(int32_t exhausted_count) override {
    return exhausted_count >= min_capacity_reached_count_ &&
           increase_threshold_ < increase_timer_.Elapsed();
  }

  bool ShouldDecreaseCapacity() override { return decrease_threshold_ < decrease_timer_.Elapsed(); }

  void Reset() override {
    increase_timer_.Reset();
    decrease_timer_.Reset();
  }

 private:
  const int32_t min_capacity_reached_count_;
  const absl::Duration increase_threshold_;
  const absl::Duration decrease_threshold_;
  Stopwatch increase_timer_;  // time since construction or the last Reset
  Stopwatch decrease_timer_;  // likewise
};

// The bucket. Invariant: 1 <= bucket_size_ <= max_bucket_size_, and
// available_tokens_ never exceeds the bucket_size_ of its last refill.
// Capacity changes take effect at the next refill; the tokens of the
// current interval are left as they are.
class TokenBucketImpl : public TokenBucket {
 public:
  // `max_bucket_size` and `tokens_per_request` are at least 1.
  TokenBucketImpl(TaskExecutor* executor, int32_t max_bucket_size, int32_t tokens_per_request,
                  const options::TokenBucketOptions& options, SteadyClock* clock)
      : executor_(executor),
        max_bucket_size_(max_bucket_size),
        bucket_size_(max_bucket_size),
        refill_interval_(absl::Seconds(1)),
        capacity_step_(tokens_per_request),
        refill_timer_(clock),
        capacity_policy_(options.min_capacity_reached_count(),
                         absl::Milliseconds(options.increase_frequency_threshold_ms()),
                         absl::Milliseconds(options.decrease_frequency_threshold_ms()), clock),
        tokens_per_request_(tokens_per_request),
        self_(std::make_shared<TokenBucketImpl*>(this)) {}

  // A refused report changes nothing, not even the exhaustion count.
  void IncreaseCapacity() override {
    if (!capacity_policy_.ShouldIncreaseCapacity(exhausted_count_)) return;
    if (bucket_size_ >= max_bucket_size_) return;
    // Summed wide: a huge step must not overflow on its way to the cap.
    bucket_size_ = static_cast<int32_t>(
        std::min<int64_t>(max_bucket_size_, int64_t{bucket_size_} + capacity_step_));
    CORVA_LOG(kInfo) << "BucketFiller increased capacity to " << bucket_size_;
    capacity_policy_.Reset();
    exhausted_count_ = 0;
  }

  // As above: a refused report changes nothing.
  void DecreaseCapacity() override {
    if (!capacity_policy_.ShouldDecreaseCapacity()) return;
    // A capacity of 1 cannot shrink; 3 halves to 1.
    if (bucket_size_ < 2) return;
    bucket_size_ /= 2;
    CORVA_LOG(kInfo) << "BucketFiller decreased capacity to " << bucket_size_;
    capacity_policy_.Reset();
    exhausted_count_ = 0;
  }

  // Asks for tokens_per_request_ tokens one by one and joins the grants.
  // With the push client's bucket (11 tokens per request, capacity 1) the
  // first grant comes at once when a token is left and the others one per
  // refill, so a request completes about ten seconds after it was made, or
  // eleven when the bucket was empty. Several waiting requests each post
  // their own retries; the first retry to run after a refill takes the
  // token and the others post themselves again.
  void GetToken(std::function<void()> closure) override {
    // Checked before any token is taken: an empty closure would otherwise
    // throw only when the last grant arrives, possibly from a retry.
    if (!closure) throw std::bad_function_call();
    auto grants = std::make_shared<internal::PromiseAllInvoker<bool>>();
    for (int32_t i = 0; i < tokens_per_request_; ++i) GetTokenInternal(grants->GetNext());
    // Runs once every grant has arrived: here, or inside the last retry.
    grants->Then([this, closure = std::move(closure)](std::vector<bool> emptied) {
      // One exhaustion per request, however many of its grants emptied
      // the bucket.
      if (std::find(emptied.begin(), emptied.end(), true) != emptied.end()) ++exhausted_count_;
      closure();
    });
  }

 private:
  // A token request waiting for the next refill, as posted to the
  // executor. It holds a weak reference to the bucket and does nothing
  // once the bucket is gone; otherwise it asks again for its token.
  // Holding the bucket weakly lets the owner destroy it while requests
  // wait, which they may do for many seconds.
  // A host that runs one retry twice spends a second token on the same
  // grant; the join of the grants logs the second delivery and ignores it.
  class Retry {
   public:
    Retry(std::weak_ptr<TokenBucketImpl*> bucket, std::function<void(bool)> on_token)
        : bucket_(std::move(bucket)), on_token_(std::move(on_token)) {}

    void operator()() const {
      const std::shared_ptr<TokenBucketImpl*> bucket = bucket_.lock();
      if (bucket == nullptr) return;
      (*bucket)->GetTokenInternal(on_token_);
    }

   private:
    std::weak_ptr<TokenBucketImpl*> bucket_;
    std::function<void(bool)> on_token_;
  };

  // Asks for one token. `on_token` receives it, at once or from a retry,
  // with true when this grant left the bucket empty.
  //
  // A refill happens on the first request of the bucket and whenever a
  // full refill interval has passed since the last one; it restarts the
  // interval and sets the available tokens to the current capacity,
  // dropping what the previous interval left. Without a token the request
  // posts itself to run again when the interval ends.
  //
  // Calling `on_token` may complete a request whose closure destroys this
  // bucket, so it is the last thing done with the members.
  void GetTokenInternal(std::function<void(bool)> on_token) {
    if (first_request_ || refill_interval_ - refill_timer_.Elapsed() <= absl::ZeroDuration()) {
      first_request_ = false;
      refill_timer_.Reset();
      available_tokens_ = bucket_size_;
    }
    if (available_tokens_ > 0) {
      --available_tokens_;
      const bool emptied = available_tokens_ == 0;
      on_token(emptied);
      return;
    }
    // The time left until the interval ends, read again and never below
    // zero; the retry carries this site's location.
    const absl::Duration delay =
        std::max(refill_interval_ - refill_timer_.Elapsed(), absl::ZeroDuration());
    const Location location = CORVA_LOCATION;
    executor_->PostDelayedTask(delay, location, Retry(self_, std::move(on_token)));
  }

  TaskExecutor* const executor_;  // not owned
  const int32_t max_bucket_size_;
  int32_t bucket_size_;  // the tokens a refill provides
  const absl::Duration refill_interval_;
  const int32_t capacity_step_;  // tokens added by one increase
  bool first_request_ = true;
  Stopwatch refill_timer_;  // time since the last refill
  CapacityPolicyImpl capacity_policy_;
  int32_t available_tokens_ = 0;  // left in the current refill interval
  // Requests since the last capacity change of which a grant emptied the
  // bucket.
  int32_t exhausted_count_ = 0;
  const int32_t tokens_per_request_;
  // The cell that posted retries reach the bucket through; they hold it
  // weakly, so it dies with the bucket.
  const std::shared_ptr<TokenBucketImpl*> self_;
};

}  // namespace

// All rate arithmetic is single-precision. The defaults (0.1 and 30) give
// 10 tokens per request and a capacity of 300; the push client's 0.09 and
// 0.11 give 11 tokens (11.1111 cut down) and a capacity of 1
// (0.11 x 11.1111 = 1.2222).
std::unique_ptr<TokenBucket> TokenBucket::Create(TaskExecutor* executor,
                                                 const options::TokenBucketOptions& options,
                                                 SteadyClock* clock) {
  const options::TokenBucketOptions& defaults = options::TokenBucketOptions::default_instance();
  float min_qps = options.min_qps();
  if (!(std::isfinite(min_qps) && min_qps > 0.0f)) {
    CORVA_LOG(kError) << "TokenBucket min QPS of " << min_qps
                      << " is not a positive finite number, using " << defaults.min_qps();
    min_qps = defaults.min_qps();
  }
  float max_qps = options.max_qps();
  if (!std::isfinite(max_qps)) {
    CORVA_LOG(kError) << "TokenBucket max QPS of " << max_qps << " is not finite, using "
                      << defaults.max_qps();
    max_qps = defaults.max_qps();
  }

  float tokens = 1.0f / min_qps;
  if (tokens < 1.0f) {
    CORVA_LOG(kError) << "TokenBucket min QPS > 1 currently not supported, changing to 1";
    tokens = 1.0f;
  }
  // The larger of max_qps x tokens and 1, cut toward zero (and clamped).
  const int32_t max_bucket_size = ToTokenCount(std::max(max_qps * tokens, 1.0f));
  CORVA_LOG(kInfo) << "TokenBucket initialized with max_bucket_size of " << max_bucket_size
                   << ", with each request requiring " << tokens << " tokens";
  return std::make_unique<TokenBucketImpl>(executor, max_bucket_size, ToTokenCount(tokens),
                                           options, clock);
}

std::unique_ptr<CapacityPolicy> CapacityPolicy::Create(int32_t min_capacity_reached_count,
                                                       absl::Duration increase_threshold,
                                                       absl::Duration decrease_threshold,
                                                       SteadyClock* clock) {
  return std::make_unique<CapacityPolicyImpl>(min_capacity_reached_count, increase_threshold,
                                              decrease_threshold, clock);
}

namespace {

class ScopedMarkTokenBucketImpl : public ScopedMarkTokenBucket {
 public:
  explicit ScopedMarkTokenBucketImpl(TokenBucket* bucket) : bucket_(bucket) {}

  ~ScopedMarkTokenBucketImpl() override {
    if (decrease_marks_ != 0) {
      bucket_->DecreaseCapacity();
    } else if (increase_marks_ != 0) {
      bucket_->IncreaseCapacity();
    }
  }

  void GetToken(std::function<void()> closure) override { bucket_->GetToken(closure); }
  void IncreaseCapacity() override { ++increase_marks_; }
  void DecreaseCapacity() override { ++decrease_marks_; }

 private:
  TokenBucket* const bucket_;  // not owned
  int32_t increase_marks_ = 0;
  int32_t decrease_marks_ = 0;
};

}  // namespace

std::unique_ptr<ScopedMarkTokenBucket> ScopedMarkTokenBucket::Create(TokenBucket* bucket) {
  return std::make_unique<ScopedMarkTokenBucketImpl>(bucket);
}

}  // namespace corva
