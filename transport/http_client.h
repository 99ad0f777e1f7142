#ifndef CORVA_TRANSPORT_HTTP_CLIENT_H_
#define CORVA_TRANSPORT_HTTP_CLIENT_H_

#include <atomic>
#include <memory>

#include "apps/varno/dataservice/proto/status.pb.h"
#include "transport/http_delegate.h"
#include "transport/request_context.h"

namespace corva {

// The host's HTTP client. The core does no network input or output of its
// own: each request it needs is a RequestContext handed, with a new
// HttpDelegate, to Execute. The host implements the client (in Python).
//
// The core keeps plain pointers to its client; the host keeps the client
// alive as long as any core object that was given it.
class HttpClient {
 public:
  HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  virtual ~HttpClient();

  // Starts the request described by `request_context` (the client's own
  // copy). From this call on the client owns `delegate` and reports every
  // event of the request to it, following the contract of HttpDelegate,
  // ending with exactly one OnResponseComplete. Results travel only through
  // the delegate. May be called on any thread.
  virtual void Execute(RequestContext request_context, std::unique_ptr<HttpDelegate> delegate) = 0;
};

namespace internal {

// Lets the code that hands a delegate to a client still finish the request
// when the client fails inside Execute (throws) without having completed it.
//
//   CompletionGuard guard(std::move(delegate));
//   try {
//     client->Execute(std::move(request), guard.TakeClientDelegate());
//   } catch (...) {
//     guard.CompleteIfPending(varno::ds::NETWORK_TRANSPORT_ERROR);
//     throw;
//   }
//
// The client receives a delegate that forwards every operation to the
// guarded one, shares its cancellation flag, and lets only the first
// OnResponseComplete through (later ones are logged at kError and dropped).
// The guarded delegate lives until both the guard and the client's delegate
// are gone. The guard itself is used on one thread, like the delegate.
class CompletionGuard {
 public:
  // `delegate` may be null: then there is nothing to guard.
  explicit CompletionGuard(std::unique_ptr<HttpDelegate> delegate);
  CompletionGuard(const CompletionGuard&) = delete;
  CompletionGuard& operator=(const CompletionGuard&) = delete;
  ~CompletionGuard();

  // The delegate to hand to the client; null for a null guarded delegate or
  // when already taken.
  std::unique_ptr<HttpDelegate> TakeClientDelegate();

  // Passes `status` to the guarded delegate's OnResponseComplete unless a
  // completion already went through. Returns whether it did. Exceptions of
  // the delegate's completion propagate.
  bool CompleteIfPending(varno::ds::Status status);

  struct State {
    std::unique_ptr<HttpDelegate> target;
    std::atomic<bool> completed{false};
  };

 private:
  std::shared_ptr<State> state_;
  bool taken_ = false;
};

}  // namespace internal
}  // namespace corva

#endif  // CORVA_TRANSPORT_HTTP_CLIENT_H_
