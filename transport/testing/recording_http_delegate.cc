/*
 * Plays a scripted HTTP delegate and writes what happens to it into a shared transcript that can
 * outlive it. The On... callbacks first check the call order, then serve body bytes or store what
 * arrived. Breaches are only noted: the call still proceeds, so a test sees the full sequence.
 * State is guarded by the transcript's non-recursive mutex, taken in short separate blocks, so
 * Record, ReadBody and the check helpers must be called with it released.
 */
#include "transport/testing/recording_http_delegate.h"

#include <algorithm>
#include <cstring>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

namespace corva {
namespace testing {
namespace {

// The quotes keep boundaries visible: an empty chunk shows as "" and a quote inside the bytes is
// escaped.
std::string Quoted(const std::string& bytes) { return absl::StrCat("\"", absl::CHexEscape(bytes), "\""); }

}  // namespace

std::string StatusText(varno::ds::Status status) {
  // A value the enum does not declare has no name, so its number is listed instead of an empty
  // text.
  if (varno::ds::Status_IsValid(status)) return varno::ds::Status_Name(status);
  return absl::StrCat(static_cast<int>(status));
}

// Returns a copy made under the lock, so the caller can iterate while more calls are recorded.
std::vector<std::string> HttpTranscript::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> HttpTranscript::violations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return violations_;
}

std::string HttpTranscript::body_sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return body_sent_;
}

std::string HttpTranscript::body_received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return body_received_;
}

std::optional<int32_t> HttpTranscript::http_code() const {
  std::lock_guard<std::mutex> lock(mu_);
  return http_code_;
}

std::vector<std::pair<std::string, std::string>> HttpTranscript::headers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return headers_;
}

std::optional<varno::ds::Status> HttpTranscript::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

bool HttpTranscript::destroyed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return destroyed_;
}

// The queue is swapped out first because each read locks mu_ through Record, and its done may
// queue further reads. Those wait for the next call and are not counted: with two reads queued,
// the first of which queues a third, this returns 2.
int HttpTranscript::RunDeferredReads() {
  std::vector<std::function<void()>> reads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reads.swap(deferred_reads_);
  }
  for (auto& read : reads) read();
  return static_cast<int>(reads.size());
}

void HttpTranscript::Record(std::string call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
}

void HttpTranscript::Violation(std::string what) {
  std::lock_guard<std::mutex> lock(mu_);
  violations_.push_back(std::move(what));
}

RecordingHttpDelegate::RecordingHttpDelegate(std::shared_ptr<HttpTranscript> transcript,
                                             Options options)
    : transcript_(std::move(transcript)), options_(std::move(options)) {}

RecordingHttpDelegate::RecordingHttpDelegate(std::shared_ptr<HttpTranscript> transcript,
                                             Options options,
                                             std::shared_ptr<CancelFlag> should_cancel_request)
    : HttpDelegate(std::move(should_cancel_request)),
      transcript_(std::move(transcript)),
      options_(std::move(options)) {}

RecordingHttpDelegate::~RecordingHttpDelegate() {
  // Declared outside the locked block so that it is destroyed after the unlock: releasing a
  // completion can run destructors that read the transcript, which would deadlock on mu_.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(transcript_->mu_);
    transcript_->calls_.push_back("~HttpDelegate");
    if (!transcript_->completed_) {
      transcript_->violations_.push_back("destroyed without OnResponseComplete");
    }
    transcript_->destroyed_ = true;
    dropped.swap(transcript_->deferred_reads_);
  }
  // `dropped` (and the completions it owns) goes here, outside the lock.
}

void RecordingHttpDelegate::CheckNotCompleted(const char* operation) {
  std::lock_guard<std::mutex> lock(transcript_->mu_);
  if (transcript_->completed_) {
    transcript_->violations_.push_back(absl::StrCat(operation, " after OnResponseComplete"));
  }
}

void RecordingHttpDelegate::CheckBodyReadAllowed() {
  std::lock_guard<std::mutex> lock(transcript_->mu_);
  // A header or chunk counts as a start even when no response code came before it.
  if (transcript_->http_code_.has_value() || transcript_->response_started_) {
    transcript_->violations_.push_back("body read after the response started");
  }
}

// Successive calls walk through the body: 10 bytes read with size 4 give 4, 4, 2 and then 0 from
// there on. body_offset_ is changed outside the lock because it belongs to the delegate, which is
// used by one thread at a time.
uint32_t RecordingHttpDelegate::ReadBody(char* buffer, uint32_t size) {
  const size_t left = options_.request_body.size() - body_offset_;
  // The minimum is taken in size_t, before narrowing, so a remainder above the uint32_t range is
  // not truncated first.
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(left, size));
  if (count > 0) std::memcpy(buffer, options_.request_body.data() + body_offset_, count);
  {
    std::lock_guard<std::mutex> lock(transcript_->mu_);
    transcript_->body_sent_.append(options_.request_body, body_offset_, count);
  }
  body_offset_ += count;
  return count;
}

uint32_t RecordingHttpDelegate::OnRequestDataRequested(char* buffer, uint32_t size) {
  CheckNotCompleted("OnRequestDataRequested");
  CheckBodyReadAllowed();
  const uint32_t count = ReadBody(buffer, size);
  transcript_->Record(absl::StrCat("OnRequestDataRequested(", size, ") -> ", count));
  return count;
}

void RecordingHttpDelegate::OnRequestDataRequestedAsync(char* buffer, uint32_t size,
                                                        std::function<void(uint32_t)> done) {
  CheckNotCompleted("OnRequestDataRequestedAsync");
  CheckBodyReadAllowed();
  // Recorded before the switch so that this line precedes the done line even when done runs at
  // once.
  transcript_->Record(absl::StrCat("OnRequestDataRequestedAsync(", size, ")"));
  switch (options_.async_completion) {
    // No body bytes are consumed here, so body_sent() stays as it was.
    case AsyncCompletion::kNever:
      return;
    case AsyncCompletion::kImmediately:
    case AsyncCompletion::kTwice: {
      // Read once, outside the loop: kTwice reports the same count twice, while body_sent() grows
      // only once.
      const uint32_t count = ReadBody(buffer, size);
      const int runs = options_.async_completion == AsyncCompletion::kTwice ? 2 : 1;
      for (int i = 0; i < runs; ++i) {
        transcript_->Record(absl::StrCat("OnRequestDataRequestedAsync done(", count, ")"));
        done(count);
      }
      return;
    }
    case AsyncCompletion::kDeferred: {
      // Take the bytes now; write them and run done when the test says so.
      std::string bytes(size, '\0');
      // ReadBody advances the offset now, so several deferred reads get consecutive pieces
      // whenever they run. With size 8 and 3 bytes left, the string shrinks to 3. This must come
      // before the lock below, since ReadBody takes the same mutex.
      bytes.resize(ReadBody(bytes.data(), size));
      // The closure holds the transcript, not the delegate. As the transcript also stores the
      // closure, the two own each other until RunDeferredReads or the destructor swaps the queue
      // out.
      std::shared_ptr<HttpTranscript> transcript = transcript_;
      std::lock_guard<std::mutex> lock(transcript_->mu_);
      transcript_->deferred_reads_.push_back(
          [transcript, buffer, bytes = std::move(bytes), done = std::move(done)] {
            if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
            const uint32_t count = static_cast<uint32_t>(bytes.size());
            transcript->Record(absl::StrCat("OnRequestDataRequestedAsync done(", count, ")"));
            done(count);
          });
      return;
    }
  }
}

void RecordingHttpDelegate::OnResponseCodeReceived(int32_t http_code) {
  CheckNotCompleted("OnResponseCodeReceived");
  {
    std::lock_guard<std::mutex> lock(transcript_->mu_);
    // A repeat is tested first, so the codes 200 and 404 with a header between them report
    // "received twice", not "after headers". The later code replaces the earlier one, leaving
    // http_code() at 404.
    if (transcript_->http_code_.has_value()) {
      transcript_->violations_.push_back("response code received twice");
    } else if (transcript_->response_started_) {
      transcript_->violations_.push_back("response code after headers or body");
    }
    transcript_->http_code_ = http_code;
  }
  transcript_->Record(absl::StrCat("OnResponseCodeReceived(", http_code, ")"));
}

void RecordingHttpDelegate::OnResponseHeaderReceived(std::string key, std::string value) {
  CheckNotCompleted("OnResponseHeaderReceived");
  {
    std::lock_guard<std::mutex> lock(transcript_->mu_);
    transcript_->response_started_ = true;
    // Copied rather than moved, because the call line below still needs both strings.
    transcript_->headers_.emplace_back(key, value);
  }
  transcript_->Record(
      absl::StrCat("OnResponseHeaderReceived(", Quoted(key), ", ", Quoted(value), ")"));
}

void RecordingHttpDelegate::OnResponseDataChunkReceived(ChunkedBuffer buffer) {
  CheckNotCompleted("OnResponseDataChunkReceived");
  std::string call = "OnResponseDataChunkReceived(";
  std::string bytes;
  const char* separator = "";
  for (const Buffer& chunk : buffer) {
    // A std::string must not be built from a null pointer, so a chunk without data is read from ""
    // instead.
    const std::string piece(chunk.data() != nullptr ? chunk.data() : "",
                            static_cast<size_t>(chunk.size()));
    absl::StrAppend(&call, separator, Quoted(piece));
    bytes += piece;
    separator = ", ";
  }
  call += ")";
  {
    std::lock_guard<std::mutex> lock(transcript_->mu_);
    // Set even when the buffer has no chunks; such a call is listed with empty parentheses.
    transcript_->response_started_ = true;
    transcript_->body_received_ += bytes;
  }
  transcript_->Record(std::move(call));
}

void RecordingHttpDelegate::FlushReceivedDataChunksAsync(std::function<void()> callback) {
  CheckNotCompleted("FlushReceivedDataChunksAsync");
  transcript_->Record("FlushReceivedDataChunksAsync");
  // Runs before this method returns and with no lock held, so the callback may call the delegate
  // or read the transcript.
  callback();
}

void RecordingHttpDelegate::OnResponseComplete(varno::ds::Status transport_status) {
  // Must run before completed_ is set, or the first completion would report itself. A second one
  // is noted as a violation, and its status replaces the first.
  CheckNotCompleted("OnResponseComplete");
  {
    std::lock_guard<std::mutex> lock(transcript_->mu_);
    transcript_->completed_ = true;
    transcript_->status_ = transport_status;
  }
  transcript_->Record(absl::StrCat("OnResponseComplete(", StatusText(transport_status), ")"));
}

// Has no completion check, so asking after OnResponseComplete is recorded but is not a violation.
bool RecordingHttpDelegate::IsOnline() {
  transcript_->Record(absl::StrCat("IsOnline -> ", options_.online ? "true" : "false"));
  return options_.online;
}

}  // namespace testing
}  // namespace corva
