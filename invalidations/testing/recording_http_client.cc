/*
 * Keeps each request at the position its Execute call gave it, and that position is the index the
 * other calls take. Respond and the step-by-step senders all go through Post, which queues a task
 * that looks the delegate up when it runs. Finish ends an exchange by emptying its delegate slot,
 * so steps that run later for that index do nothing.
 */
#include "invalidations/testing/recording_http_client.h"

#include <stdexcept>
#include <utility>

#include "instrumentation/location.h"
#include "transport/buffer.h"
#include "transport/chunked_buffer.h"

namespace corva {
namespace invalidations {
namespace testing {

FakeResponse FakeResponse::Reply(int32_t code, std::string body) {
  FakeResponse response;
  response.http_code = code;
  // An empty body adds no piece, so the delegate gets no data call at all.
  if (!body.empty()) response.body_pieces.push_back(std::move(body));
  return response;
}

FakeResponse FakeResponse::TransportFailure(varno::ds::Status status) {
  FakeResponse response;
  // The field defaults to 200, so it must be cleared for Respond to skip the code.
  response.http_code.reset();
  response.transport_status = status;
  return response;
}

RecordingHttpClient::RecordingHttpClient(TaskExecutor* executor)
    : executor_(executor), alive_(std::make_shared<bool>(true)) {}

// Queued tasks share ownership of the flag, so they can still read it after the client is gone.
RecordingHttpClient::~RecordingHttpClient() { *alive_ = false; }

void RecordingHttpClient::Execute(RequestContext request_context,
                                  std::unique_ptr<HttpDelegate> delegate) {
  auto exchange = std::make_unique<Exchange>();
  exchange->request = std::move(request_context);
  exchange->delegate = std::move(delegate);
  if (exchange->request.has_body_data_sender && exchange->delegate != nullptr) {
    // Reads until the delegate returns 0. With the default size of 7, a 10-byte body served in
    // full reads arrives as 7, 3, then 0. Only the first n bytes are appended, as a short read
    // leaves old bytes behind.
    std::string piece(body_read_size_, '\0');
    for (;;) {
      const uint32_t n = exchange->delegate->OnRequestDataRequested(piece.data(), body_read_size_);
      if (n == 0) break;
      exchange->body.append(piece.data(), n);
    }
  }
  // Stored before the throw and the responder, so a failed call is still recorded and the
  // responder can be given references into the record.
  requests_.push_back(std::move(exchange));
  const size_t index = requests_.size() - 1;

  if (throw_on_execute_) throw std::runtime_error("the host's client failed");
  if (responder_) {
    std::optional<FakeResponse> response = responder_(request(index), body(index));
    if (response) Respond(index, std::move(*response));
  }
}

bool RecordingHttpClient::cancel_requested(size_t index) const {
  const HttpDelegate* delegate = requests_.at(index)->delegate.get();
  return delegate != nullptr && delegate->ShouldCancelRequest();
}

void RecordingHttpClient::Respond(size_t index, FakeResponse response) {
  Post(index, [this, index, response = std::move(response)](HttpDelegate* delegate) {
    if (response.http_code) delegate->OnResponseCodeReceived(*response.http_code);
    for (const auto& header : response.headers) {
      delegate->OnResponseHeaderReceived(header.first, header.second);
    }
    for (const std::string& piece : response.body_pieces) {
      delegate->OnResponseDataChunkReceived(
          ChunkedBuffer(Buffer(piece.data(), static_cast<int64_t>(piece.size()))));
    }
    // Must come last, since it destroys the object `delegate` points to.
    Finish(index, response.transport_status);
  });
}

void RecordingHttpClient::SendResponseCode(size_t index, int32_t http_code) {
  Post(index, [http_code](HttpDelegate* delegate) { delegate->OnResponseCodeReceived(http_code); });
}

void RecordingHttpClient::SendBody(size_t index, std::vector<std::string> chunks) {
  Post(index, [chunks = std::move(chunks)](HttpDelegate* delegate) {
    ChunkedBuffer buffer;
    for (const std::string& chunk : chunks) {
      buffer.Append(Buffer(chunk.data(), static_cast<int64_t>(chunk.size())));
    }
    delegate->OnResponseDataChunkReceived(std::move(buffer));
  });
}

void RecordingHttpClient::Complete(size_t index, varno::ds::Status transport_status) {
  Post(index, [this, index, transport_status](HttpDelegate*) { Finish(index, transport_status); });
}

void RecordingHttpClient::Post(size_t index, std::function<void(HttpDelegate*)> step) {
  executor_->PostTask(CORVA_LOCATION, [this, alive = alive_, index, step = std::move(step)] {
    // Checked before any member is touched. An index out of range throws here, when the task runs,
    // not in the call that posted it.
    if (!*alive) return;
    HttpDelegate* delegate = requests_.at(index)->delegate.get();
    if (delegate != nullptr) step(delegate);
  });
}

void RecordingHttpClient::Finish(size_t index, varno::ds::Status transport_status) {
  // The delegate stays reachable while it completes, then goes.
  std::unique_ptr<HttpDelegate>& slot = requests_.at(index)->delegate;
  if (slot == nullptr) return;
  // If this callback executes another request, `requests_` may reallocate, but `slot` stays valid
  // because each Exchange has its own heap allocation.
  slot->OnResponseComplete(transport_status);
  slot.reset();
}

}  // namespace testing
}  // namespace invalidations
}  // namespace corva
