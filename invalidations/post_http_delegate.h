#ifndef CORVA_INVALIDATIONS_POST_HTTP_DELEGATE_H_
#define CORVA_INVALIDATIONS_POST_HTTP_DELEGATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/varno/dataservice/proto/status.pb.h"
#include "invalidations/network_delegate.h"
#include "json/value.h"
#include "transport/chunked_buffer.h"
#include "transport/http_client.h"
#include "transport/http_delegate.h"
#include "transport/request_context.h"

namespace corva {
namespace invalidations {
namespace internal {

// The base of the push core's one-shot request delegates (check-in,
// registration, acknowledgement, topic subscription). It serves the request
// body, keeps the last response code, gathers the response body, answers
// IsOnline from the network delegate, and when the client completes the
// request hands the transport status, the code and the whole body to the
// derived class's OnResponseComplete, which judges the reply and runs its
// completion once.
//
// Ownership: made by a request builder and handed to HttpClient::Execute
// (see ExecuteRequest); the client owns it from then on. The network
// delegate is not owned and must outlive it. Called by the client on the
// manager's thread; no lock. Nothing here sets the cancellation flag.
class PostHttpDelegate : public HttpDelegate {
 public:
  // `network_delegate` may be null: IsOnline then answers true.
  PostHttpDelegate(NetworkDelegate* network_delegate, std::string body);
  ~PostHttpDelegate() override;

  // Hands out the next min(size, bytes left) bytes of the body; 0 once it is
  // all sent (and for an empty body).
  uint32_t OnRequestDataRequested(char* buffer, uint32_t size) override;
  // The same read; `done` runs with the count before this returns.
  void OnRequestDataRequestedAsync(char* buffer, uint32_t size,
                                   std::function<void(uint32_t)> done) override;
  // Keeps the code; a later one replaces it.
  void OnResponseCodeReceived(int32_t http_code) override;
  // Headers do not matter.
  void OnResponseHeaderReceived(std::string key, std::string value) override;
  // Keeps the chunks, in order.
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override;
  // Runs `callback` at once: chunks are processed when they arrive.
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override;
  // Joins the chunks and calls the three-argument OnResponseComplete with
  // the status, the last code (0 when none arrived) and the body.
  void OnResponseComplete(varno::ds::Status transport_status) final;
  bool IsOnline() override;

 protected:
  // Judges the reply; runs the derived delegate's completion exactly once.
  virtual void OnResponseComplete(varno::ds::Status transport_status, int http_code,
                                  std::string body) = 0;

 private:
  NetworkDelegate* const network_delegate_;
  const std::string body_;
  ChunkedBuffer response_chunks_;
  size_t bytes_sent_ = 0;
  int http_code_ = 0;
};

// Reads `text` as JSON into `*root` with jsoncpp's permissive reader
// (comments kept). Returns whether it parsed. Never throws: input the
// reader refuses by throwing (nesting beyond its limit) counts as not
// parsed. Logs nothing. Thread-safe.
bool ParseJsonString(const std::string& text, Json::Value* root);

// Hands `request` and `delegate` to `client`. When Execute throws before the
// request completed, the delegate is completed with NETWORK_TRANSPORT_ERROR
// (so its completion still runs exactly once) and the exception is
// rethrown. A completion the client delivers after that, or a second one,
// is dropped.
void ExecuteRequest(HttpClient* client, const RequestContext& request,
                    std::unique_ptr<HttpDelegate> delegate);

}  // namespace internal
}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_POST_HTTP_DELEGATE_H_
