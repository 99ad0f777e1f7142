#ifndef CORVA_TRANSPORT_HTTP_DELEGATE_H_
#define CORVA_TRANSPORT_HTTP_DELEGATE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "apps/varno/dataservice/proto/status.pb.h"
#include "transport/chunked_buffer.h"

namespace corva {

// The core's side of one HTTP request: the host's HttpClient pulls the
// request body out of it and pushes the response into it.
//
// Contract kept by the client (and relied on by every delegate):
//  1. Body: while the request has one (RequestContext::has_body_data_sender
//     or has_async_data_reader), repeated OnRequestDataRequested calls, or
//     OnRequestDataRequestedAsync calls each waiting for its completion,
//     until a read yields 0.
//  2. OnResponseCodeReceived at most once, before the headers and chunks.
//  3. OnResponseHeaderReceived once per header.
//  4. OnResponseDataChunkReceived once per received piece of the body, in
//     the order of the bytes on the wire.
//  5. Optionally FlushReceivedDataChunksAsync.
//  6. OnResponseComplete exactly once, as the last call: also when the
//     transport failed before any code and when the client stopped because
//     ShouldCancelRequest() read true (then with a status other than
//     SUCCESS).
// ShouldCancelRequest and IsOnline may be asked at any time during 1 to 5.
//
// Ownership: the core creates a delegate and hands it to
// HttpClient::Execute; the client owns it from then on and must keep it
// alive until OnResponseComplete has returned.
//
// Threads: the operations are called by one client thread at a time. Only
// the cancellation flag is shared between threads: the issuing component
// keeps a share (should_cancel_request()) and sets it to true, once, to ask
// the client to stop; the client reads it through ShouldCancelRequest().
class HttpDelegate {
 public:
  using CancelFlag = std::atomic<bool>;

  // A new cancellation flag holding false.
  HttpDelegate();
  // Shares `should_cancel_request`; a null flag is replaced by a new one
  // holding false.
  explicit HttpDelegate(std::shared_ptr<CancelFlag> should_cancel_request);
  HttpDelegate(const HttpDelegate&) = delete;
  HttpDelegate& operator=(const HttpDelegate&) = delete;
  virtual ~HttpDelegate();

  // Copies the next request-body bytes into `buffer`, at most `size` of
  // them, and returns how many it wrote; 0 when the body is exhausted.
  virtual uint32_t OnRequestDataRequested(char* buffer, uint32_t size) = 0;
  // The same read, finished by running `done` with the count, before
  // returning or later. `buffer` stays valid until `done` has run or has
  // been dropped. A delegate without a body may drop `done` unrun.
  virtual void OnRequestDataRequestedAsync(char* buffer, uint32_t size,
                                           std::function<void(uint32_t)> done) = 0;
  virtual void OnResponseCodeReceived(int32_t http_code) = 0;
  virtual void OnResponseHeaderReceived(std::string key, std::string value) = 0;
  // Takes over the chunks of one received piece of the body.
  virtual void OnResponseDataChunkReceived(ChunkedBuffer buffer) = 0;
  // Runs `callback` once every chunk received so far has been processed.
  virtual void FlushReceivedDataChunksAsync(std::function<void()> callback) = 0;
  // The request is over: SUCCESS when the exchange completed (whatever its
  // HTTP code), another status naming the transport failure otherwise.
  virtual void OnResponseComplete(varno::ds::Status transport_status) = 0;
  virtual bool IsOnline() = 0;

  // Whether the request should be given up. Any thread.
  bool ShouldCancelRequest() const { return should_cancel_request_->load(); }
  // The cancellation flag, for the component that issues the request (and
  // for delegates made to report the same state).
  const std::shared_ptr<CancelFlag>& should_cancel_request() const {
    return should_cancel_request_;
  }

 private:
  std::shared_ptr<CancelFlag> should_cancel_request_;
};

namespace internal {

// Logs, at kError, that a completion meant to run at most once ran again.
void ReportRepeatedCompletion();

// A callable that runs the wrapped callable at most once. Copies share one
// state: the first run of any copy runs the callable, every later run is
// ignored and logged at kError. The callable (and what it owns) is
// destroyed with the last copy, whether or not it ran.
//
// A run is decided with an atomic exchange, so concurrent runs of copies
// still run the callable once; the callable itself runs on the thread of
// the first run.
template <typename F>
class CallAtMostOnceWrapper {
 public:
  explicit CallAtMostOnceWrapper(F callable)
      : shared_state_(std::make_shared<State>(std::move(callable))) {}

  template <typename... Args>
  void operator()(Args&&... args) const {
    State& state = *shared_state_;
    if (state.called.exchange(true)) {
      ReportRepeatedCompletion();
      return;
    }
    state.callable(std::forward<Args>(args)...);
  }

 private:
  struct State {
    explicit State(F f) : callable(std::move(f)) {}
    F callable;
    std::atomic<bool> called{false};
  };

  std::shared_ptr<State> shared_state_;
};

template <typename F>
CallAtMostOnceWrapper<F> CallAtMostOnce(F callable) {
  return CallAtMostOnceWrapper<F>(std::move(callable));
}

}  // namespace internal
}  // namespace corva

#endif  // CORVA_TRANSPORT_HTTP_DELEGATE_H_
