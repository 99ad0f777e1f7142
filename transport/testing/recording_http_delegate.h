#ifndef CORVA_TRANSPORT_TESTING_RECORDING_HTTP_DELEGATE_H_
#define CORVA_TRANSPORT_TESTING_RECORDING_HTTP_DELEGATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/varno/dataservice/proto/status.pb.h"
#include "transport/http_delegate.h"

namespace corva {
namespace testing {

// What a RecordingHttpDelegate saw, kept apart from the delegate so that a
// test can read it after the client destroyed the delegate. Thread-safe.
//
// calls() lists every operation in order, one line each:
//   OnRequestDataRequested(<size>) -> <count>
//   OnRequestDataRequestedAsync(<size>)          (then, when done runs:)
//   OnRequestDataRequestedAsync done(<count>)
//   OnResponseCodeReceived(<code>)
//   OnResponseHeaderReceived("<key>", "<value>")
//   OnResponseDataChunkReceived("<chunk>", "<chunk>", ...)
//   FlushReceivedDataChunksAsync
//   OnResponseComplete(<status name, or the number>)
//   IsOnline -> true|false
//   ~HttpDelegate
// Strings are C-escaped (non-printable bytes as \xNN).
//
// violations() lists breaches of the delegate contract, in the order seen:
//   "body read after the response started"
//   "response code received twice"
//   "response code after headers or body"
//   "<operation> after OnResponseComplete"
//   "destroyed without OnResponseComplete"
class HttpTranscript {
 public:
  std::vector<std::string> calls() const;
  std::vector<std::string> violations() const;
  // The request-body bytes handed out so far.
  std::string body_sent() const;
  // Every received chunk's bytes, joined.
  std::string body_received() const;
  std::optional<int32_t> http_code() const;
  std::vector<std::pair<std::string, std::string>> headers() const;
  std::optional<varno::ds::Status> status() const;
  bool destroyed() const;

  // Runs the asynchronous body reads held back by a delegate in
  // AsyncCompletion::kDeferred mode (in order), unless it was destroyed.
  // Returns how many ran. Call without holding locks the reads may take.
  int RunDeferredReads();

 private:
  friend class RecordingHttpDelegate;

  void Record(std::string call);
  void Violation(std::string what);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> violations_;
  std::string body_sent_;
  std::string body_received_;
  std::optional<int32_t> http_code_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<varno::ds::Status> status_;
  bool response_started_ = false;  // a header or a chunk arrived
  bool completed_ = false;
  bool destroyed_ = false;
  std::vector<std::function<void()>> deferred_reads_;
};

// An HttpDelegate for tests that serves a fixed request body, answers
// IsOnline with a fixed value, runs flush callbacks at once, and records
// every call in an HttpTranscript. Use it on one thread at a time, as the
// contract says.
class RecordingHttpDelegate : public HttpDelegate {
 public:
  // How OnRequestDataRequestedAsync finishes.
  enum class AsyncCompletion {
    kImmediately,  // runs done before returning
    kDeferred,     // keeps done until HttpTranscript::RunDeferredReads
    kNever,        // drops done unrun
    kTwice,        // runs done twice (a delegate breaking the contract)
  };

  struct Options {
    std::string request_body;
    bool online = true;
    AsyncCompletion async_completion = AsyncCompletion::kImmediately;
  };

  // A new cancellation flag; `transcript` must not be null.
  RecordingHttpDelegate(std::shared_ptr<HttpTranscript> transcript, Options options);
  // Shares `should_cancel_request`.
  RecordingHttpDelegate(std::shared_ptr<HttpTranscript> transcript, Options options,
                        std::shared_ptr<CancelFlag> should_cancel_request);
  ~RecordingHttpDelegate() override;

  uint32_t OnRequestDataRequested(char* buffer, uint32_t size) override;
  void OnRequestDataRequestedAsync(char* buffer, uint32_t size,
                                   std::function<void(uint32_t)> done) override;
  void OnResponseCodeReceived(int32_t http_code) override;
  void OnResponseHeaderReceived(std::string key, std::string value) override;
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override;
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override;
  void OnResponseComplete(varno::ds::Status transport_status) override;
  bool IsOnline() override;

 private:
  // Copies the next body bytes, at most `size`, to `buffer`; returns the count.
  uint32_t ReadBody(char* buffer, uint32_t size);
  void CheckNotCompleted(const char* operation);
  void CheckBodyReadAllowed();

  std::shared_ptr<HttpTranscript> transcript_;
  Options options_;
  size_t body_offset_ = 0;
};

// The line HttpTranscript::calls() uses for `status`.
std::string StatusText(varno::ds::Status status);

}  // namespace testing
}  // namespace corva

#endif  // CORVA_TRANSPORT_TESTING_RECORDING_HTTP_DELEGATE_H_
