/*
 * Lets a request be completed either by the client or by the code that issued it, and makes the
 * first completion win. CompletionGuard moves the delegate into a shared State, and
 * TakeClientDelegate wraps that State in a GuardedHttpDelegate for the client. Both completion
 * paths exchange the same atomic flag before they call the target, so the later one never reaches
 * it.
 */
#include "transport/http_client.h"

#include <string>
#include <utility>

#include "instrumentation/logger.h"

namespace corva {

HttpClient::~HttpClient() = default;

namespace internal {
namespace {

// The client's side of a CompletionGuard.
class GuardedHttpDelegate final : public HttpDelegate {
 public:
  // The base class is initialized first, so the cancellation flag is read from `state` before
  // `state` is moved into state_.
  explicit GuardedHttpDelegate(std::shared_ptr<CompletionGuard::State> state)
      : HttpDelegate(state->target->should_cancel_request()), state_(std::move(state)) {}

  uint32_t OnRequestDataRequested(char* buffer, uint32_t size) override {
    return target().OnRequestDataRequested(buffer, size);
  }
  void OnRequestDataRequestedAsync(char* buffer, uint32_t size,
                                   std::function<void(uint32_t)> done) override {
    target().OnRequestDataRequestedAsync(buffer, size, std::move(done));
  }
  void OnResponseCodeReceived(int32_t http_code) override {
    target().OnResponseCodeReceived(http_code);
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    target().OnResponseHeaderReceived(std::move(key), std::move(value));
  }
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    target().OnResponseDataChunkReceived(std::move(buffer));
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    target().FlushReceivedDataChunksAsync(std::move(callback));
  }
  void OnResponseComplete(varno::ds::Status transport_status) override {
    // The flag is set before forwarding, so a completion that throws from the target still counts
    // and CompleteIfPending will not send a second one.
    if (state_->completed.exchange(true)) {
      CORVA_LOG(kError) << "The request was already complete; dropped the completion with status "
                        << varno::ds::Status_Name(transport_status);
      return;
    }
    target().OnResponseComplete(transport_status);
  }
  bool IsOnline() override { return target().IsOnline(); }

 private:
  // Not null: CompletionGuard creates a State only for a non-null delegate.
  HttpDelegate& target() { return *state_->target; }

  std::shared_ptr<CompletionGuard::State> state_;
};

}  // namespace

CompletionGuard::CompletionGuard(std::unique_ptr<HttpDelegate> delegate) {
  if (delegate != nullptr) {
    state_ = std::make_shared<State>();
    state_->target = std::move(delegate);
  }
}

// Only drops the guard's share; a request still pending is not completed here, so the owner must
// call CompleteIfPending first.
CompletionGuard::~CompletionGuard() = default;

std::unique_ptr<HttpDelegate> CompletionGuard::TakeClientDelegate() {
  if (state_ == nullptr || taken_) return nullptr;
  taken_ = true;
  return std::make_unique<GuardedHttpDelegate>(state_);
}

bool CompletionGuard::CompleteIfPending(varno::ds::Status status) {
  if (state_ == nullptr || state_->completed.exchange(true)) return false;
  state_->target->OnResponseComplete(status);
  return true;
}

}  // namespace internal
}  // namespace corva
