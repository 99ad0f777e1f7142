#ifndef CORVA_INVALIDATIONS_TESTING_RECORDING_HTTP_CLIENT_H_
#define CORVA_INVALIDATIONS_TESTING_RECORDING_HTTP_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/varno/dataservice/proto/status.pb.h"
#include "threading/task_executor.h"
#include "transport/http_client.h"
#include "transport/http_delegate.h"
#include "transport/request_context.h"

namespace corva {
namespace invalidations {
namespace testing {

// A reply the RecordingHttpClient delivers to a request's delegate.
struct FakeResponse {
  // No OnResponseCodeReceived when unset.
  std::optional<int32_t> http_code = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Each string is one OnResponseDataChunkReceived call of one chunk.
  std::vector<std::string> body_pieces;
  varno::ds::Status transport_status = varno::ds::SUCCESS;

  // `code` with `body` as one piece.
  static FakeResponse Reply(int32_t code, std::string body = std::string());
  // A transport failure before any code.
  static FakeResponse TransportFailure(varno::ds::Status status);
};

// An HttpClient for tests of code that sends requests. It records every
// request, pulls the request body at Execute (in small reads, to exercise
// serving in pieces) and completes nothing inside Execute: every reply the
// test asks for is posted to the given executor (a FakeTaskExecutor in
// tests) and reaches the delegate only when the test runs that executor.
// After OnResponseComplete the client destroys the delegate, as a real
// client does.
//
//   ManualSteadyClock clock;
//   FakeTaskExecutor executor(&clock);
//   RecordingHttpClient client(&executor);
//   ... code under test calls client.Execute(...) ...
//   client.Respond(0, FakeResponse::Reply(200, "token=abc"));
//   executor.RunDueTasks();   // the delegate hears the reply now
//
// A responder, when set, answers each new request as it is executed (the
// reply is still posted). The streaming operations (SendResponseCode,
// SendBody, Complete) deliver a long-lived response step by step.
//
// Ownership: the executor is not owned and must outlive the client.
// Delegates still held when the client is destroyed are destroyed without a
// completion. Single-threaded: use it and run the executor on one thread.
class RecordingHttpClient : public HttpClient {
 public:
  using Responder =
      std::function<std::optional<FakeResponse>(const RequestContext&, const std::string& body)>;

  explicit RecordingHttpClient(TaskExecutor* executor);
  ~RecordingHttpClient() override;

  void Execute(RequestContext request_context, std::unique_ptr<HttpDelegate> delegate) override;

  // Number of Execute calls so far.
  size_t request_count() const { return requests_.size(); }
  // The request record of the `index`th call, as received.
  const RequestContext& request(size_t index) const { return requests_.at(index)->request; }
  // The body pulled from its delegate at Execute.
  const std::string& body(size_t index) const { return requests_.at(index)->body; }
  // Whether the request's delegate has not been completed yet.
  bool pending(size_t index) const { return requests_.at(index)->delegate != nullptr; }
  // Whether the request's cancellation flag is set (false once completed).
  bool cancel_requested(size_t index) const;
  // The delegate of a pending request (null once completed), for tests that
  // call it directly.
  HttpDelegate* delegate(size_t index) const { return requests_.at(index)->delegate.get(); }

  // Posts the whole of `response` as one task: the code, the headers, each
  // body piece, then OnResponseComplete.
  void Respond(size_t index, FakeResponse response);
  // Posts one step of a streaming response.
  void SendResponseCode(size_t index, int32_t http_code);
  // One OnResponseDataChunkReceived carrying one chunk per string.
  void SendBody(size_t index, std::vector<std::string> chunks);
  void Complete(size_t index, varno::ds::Status transport_status);

  // Answers each later request with what `responder` returns (nothing when
  // it returns no reply).
  void set_responder(Responder responder) { responder_ = std::move(responder); }
  // Makes Execute throw std::runtime_error after taking the delegate, without
  // completing it, as a failing host client would.
  void set_throw_on_execute(bool value) { throw_on_execute_ = value; }
  // The size of each body read at Execute (default 7).
  void set_body_read_size(uint32_t size) { body_read_size_ = size; }

 private:
  struct Exchange {
    RequestContext request;
    std::string body;
    std::unique_ptr<HttpDelegate> delegate;
  };

  // Runs `step` on the request's delegate from a posted task, if the
  // request is still pending then.
  void Post(size_t index, std::function<void(HttpDelegate*)> step);
  // Completes and destroys the delegate.
  void Finish(size_t index, varno::ds::Status transport_status);

  TaskExecutor* const executor_;
  std::vector<std::unique_ptr<Exchange>> requests_;
  Responder responder_;
  bool throw_on_execute_ = false;
  uint32_t body_read_size_ = 7;
  // Guards posted tasks against a client destroyed before they run.
  std::shared_ptr<bool> alive_;
};

}  // namespace testing
}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_TESTING_RECORDING_HTTP_CLIENT_H_
