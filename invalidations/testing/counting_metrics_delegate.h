#ifndef CORVA_INVALIDATIONS_TESTING_COUNTING_METRICS_DELEGATE_H_
#define CORVA_INVALIDATIONS_TESTING_COUNTING_METRICS_DELEGATE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "instrumentation/metrics_delegate.h"

namespace corva {
namespace invalidations {
namespace testing {

// A MetricsDelegate for tests that keeps the identifier of every failed
// assertion, in order. Thread-safe.
class CountingMetricsDelegate : public MetricsDelegate {
 public:
  void RecordAssertionId(uint32_t id) override {
    std::lock_guard<std::mutex> lock(mu_);
    assertion_ids_.push_back(id);
  }

  std::vector<uint32_t> assertion_ids() const {
    std::lock_guard<std::mutex> lock(mu_);
    return assertion_ids_;
  }
  // How many times `id` was reported.
  size_t count(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(assertion_ids_.begin(), assertion_ids_.end(), id));
  }
  size_t total() const {
    std::lock_guard<std::mutex> lock(mu_);
    return assertion_ids_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    assertion_ids_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> assertion_ids_;
};

}  // namespace testing
}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_TESTING_COUNTING_METRICS_DELEGATE_H_
