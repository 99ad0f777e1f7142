/*
 * Serves a request body piece by piece and gathers the reply until the client reports completion,
 * then passes it on as one string. The read offset, the last response code and the chunks are the
 * state shared between the callbacks. Two free functions stand beside the class, one parsing JSON
 * replies without throwing and one starting a request so that a throwing client still leads to a
 * completion.
 */
#include "invalidations/post_http_delegate.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "json/reader.h"

namespace corva {
namespace invalidations {
namespace internal {

PostHttpDelegate::PostHttpDelegate(NetworkDelegate* network_delegate, std::string body)
    : network_delegate_(network_delegate), body_(std::move(body)) {}

PostHttpDelegate::~PostHttpDelegate() = default;

uint32_t PostHttpDelegate::OnRequestDataRequested(char* buffer, uint32_t size) {
  // The offset never passes the body's end, so the subtraction cannot wrap. A body of 10 bytes
  // read with size 4 gives 4, 4, 2, then 0.
  const size_t n = std::min<size_t>(size, body_.size() - bytes_sent_);
  if (n != 0) {
    std::memcpy(buffer, body_.data() + bytes_sent_, n);
    bytes_sent_ += n;
  }
  return static_cast<uint32_t>(n);
}

void PostHttpDelegate::OnRequestDataRequestedAsync(char* buffer, uint32_t size,
                                                   std::function<void(uint32_t)> done) {
  done(OnRequestDataRequested(buffer, size));
}

void PostHttpDelegate::OnResponseCodeReceived(int32_t http_code) { http_code_ = http_code; }

void PostHttpDelegate::OnResponseHeaderReceived(std::string, std::string) {}

void PostHttpDelegate::OnResponseDataChunkReceived(ChunkedBuffer buffer) {
  response_chunks_.Append(std::move(buffer));
}

void PostHttpDelegate::FlushReceivedDataChunksAsync(std::function<void()> callback) {
  callback();
}

void PostHttpDelegate::OnResponseComplete(varno::ds::Status transport_status) {
  std::string body;
  // Reserving the total size first lets the chunks be joined without regrowing the string.
  body.reserve(static_cast<size_t>(response_chunks_.size()));
  for (const Buffer& chunk : response_chunks_) {
    if (chunk.size() > 0) body.append(chunk.data(), static_cast<size_t>(chunk.size()));
  }
  OnResponseComplete(transport_status, http_code_, std::move(body));
}

bool PostHttpDelegate::IsOnline() {
  return network_delegate_ == nullptr || network_delegate_->IsOnline();
}

bool ParseJsonString(const std::string& text, Json::Value* root) {
// The old reader is the one whose permissive defaults the push service's
// replies are read with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
#pragma GCC diagnostic pop
  try {
    // A plain parse failure returns false here; only a throw goes on to reset the root to null.
    return reader.parse(text, *root, /*collectComments=*/true);
  } catch (const std::exception&) {
    *root = Json::Value();
    return false;
  }
}

void ExecuteRequest(HttpClient* client, const RequestContext& request,
                    std::unique_ptr<HttpDelegate> delegate) {
  ::corva::internal::CompletionGuard guard(std::move(delegate));
  try {
    client->Execute(request, guard.TakeClientDelegate());
  } catch (...) {
    // The delegate is completed before the rethrow, so its completion has run by the time the
    // caller sees the exception.
    guard.CompleteIfPending(varno::ds::NETWORK_TRANSPORT_ERROR);
    throw;
  }
}

}  // namespace internal
}  // namespace invalidations
}  // namespace corva
