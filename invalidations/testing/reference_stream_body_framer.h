#ifndef CORVA_INVALIDATIONS_TESTING_REFERENCE_STREAM_BODY_FRAMER_H_
#define CORVA_INVALIDATIONS_TESTING_REFERENCE_STREAM_BODY_FRAMER_H_

#include <cstddef>
#include <string>

#include "absl/functional/function_ref.h"
#include "invalidations/stream_body_framer.h"
#include "zentor/rpc/stream_body.pb.h"

namespace corva {
namespace invalidations {
namespace testing {

// The plain statement of how the streaming body is framed, against which
// StreamBodyFramer is checked: append one byte, try to parse everything held
// as a StreamBody, take it when that succeeds, and stop at a byte that leaves
// more than the limit held. Quadratic in the envelope size; for tests and
// benchmarks only. Not thread-safe.
class ReferenceStreamBodyFramer {
 public:
  using FeedResult = internal::StreamBodyFramer::FeedResult;
  static constexpr size_t kMaxPendingBytes = internal::StreamBodyFramer::kMaxPendingBytes;

  FeedResult Feed(const char* data, size_t size,
                  absl::FunctionRef<void(const zentor::rpc::StreamBody&)> on_envelope) {
    for (size_t i = 0; i < size; ++i) {
      buffer_.push_back(data[i]);
      if (scratch_.ParseFromArray(buffer_.data(), static_cast<int>(buffer_.size()))) {
        buffer_.clear();
        on_envelope(scratch_);
      } else if (buffer_.size() > kMaxPendingBytes) {
        return FeedResult::kLimitExceeded;
      }
    }
    return FeedResult::kConsumedAll;
  }

  size_t pending_size() const { return buffer_.size(); }

 private:
  std::string buffer_;
  zentor::rpc::StreamBody scratch_;
};

}  // namespace testing
}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_TESTING_REFERENCE_STREAM_BODY_FRAMER_H_
