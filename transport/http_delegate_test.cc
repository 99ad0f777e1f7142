/*
 * Exercises the shared cancellation flag, the run-once wrapper and the order of calls that
 * HttpDelegate demands. For the contract, ScriptedClient plays the host: it pulls the body, pushes
 * the response and completes, while a RecordingHttpDelegate writes each call to an HttpTranscript.
 * The tests compare that transcript line by line, so a change in the order of calls shows up as a
 * failure. Other tests break the contract on purpose, or postpone reads, to check the recorder
 * itself.
 */
#include "transport/http_delegate.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/testing/capturing_provider.h"
#include "transport/http_client.h"
#include "transport/testing/recording_http_delegate.h"

namespace corva {
namespace {

using ::corva::testing::HttpTranscript;
using ::corva::testing::RecordingHttpDelegate;
using ::corva::testing::ScopedCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

TEST(HttpDelegateTest, CancellationFlagIsSharedBetweenDelegatesAndTheIssuer) {
  auto transcript = std::make_shared<HttpTranscript>();
  auto first = std::make_unique<RecordingHttpDelegate>(transcript, RecordingHttpDelegate::Options{});
  EXPECT_FALSE(first->ShouldCancelRequest());

  // Must be a copy of the shared_ptr: the getter returns a reference into the delegate, which
  // would dangle after the reset below.
  std::shared_ptr<HttpDelegate::CancelFlag> flag = first->should_cancel_request();
  RecordingHttpDelegate second(transcript, {}, flag);
  first.reset();  // the flag outlives the delegate that made it
  *flag = true;
  EXPECT_TRUE(second.ShouldCancelRequest());

  RecordingHttpDelegate unrelated(transcript, {});
  EXPECT_FALSE(unrelated.ShouldCancelRequest());
  // An explicit null flag must behave like no flag at all, giving a new one that holds false.
  RecordingHttpDelegate from_null(transcript, {}, nullptr);
  EXPECT_FALSE(from_null.ShouldCancelRequest());
}

TEST(CallAtMostOnceWrapperTest, RunsOnceAcrossCopiesAndLogsLaterRuns) {
  ScopedCapture capture;
  std::vector<uint32_t> runs;
  std::function<void(uint32_t)> done = internal::CallAtMostOnce([&](uint32_t n) { runs.push_back(n); });
  // Copying the std::function copies the wrapper but not its state, so both objects compete for
  // the same single run.
  std::function<void(uint32_t)> copy = done;
  copy(7);
  done(8);
  copy(9);
  // copy(7) came first and used up the run; done(8) and copy(9) were ignored, which accounts for
  // the two log lines.
  EXPECT_THAT(runs, ElementsAre(7));
  ASSERT_THAT(capture.provider().lines(), SizeIs(2));
  for (const auto& line : capture.provider().lines()) {
    EXPECT_EQ(line.level, kError);
    EXPECT_THAT(line.text, HasSubstr("run only once was run again"));
  }
}

TEST(CallAtMostOnceWrapperTest, CallableDiesWithTheLastCopyWhetherOrNotItRan) {
  for (bool run : {false, true}) {
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    {
      auto wrapper = internal::CallAtMostOnce([owned] { ++*owned; });
      // Leaves the callable as the only owner of the int, so `watch` expires exactly when the
      // callable is destroyed.
      owned.reset();
      auto copy = wrapper;
      if (run) copy();
      // Having run does not release the callable early; it stays until both `wrapper` and `copy`
      // leave the scope.
      EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired()) << run;
  }
}

// A client that keeps the delegate contract, driven step by step:
// reads the body `read_size` bytes at a time until a read yields 0, then
// reports the response, checking the cancellation flag before each chunk.
class ScriptedClient : public HttpClient {
 public:
  struct Response {
    int32_t code = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::vector<std::string>> pieces;  // each piece is one ChunkedBuffer
    bool flush = false;
    bool async_reads = false;
    uint32_t read_size = 4;
    // Set the cancellation flag from inside this piece's delivery.
    int cancel_after_piece = -1;
  };

  explicit ScriptedClient(Response response) : response_(std::move(response)) {}

  // Owns the delegate through its parameter, so the delegate is destroyed once Execute is over, on
  // the cancelled path as well. This is why ~HttpDelegate closes the transcripts.
  void Execute(RequestContext request, std::unique_ptr<HttpDelegate> delegate) override {
    if (request.has_body_data_sender) ReadBody(*delegate);
    delegate->OnResponseCodeReceived(response_.code);
    for (const auto& [key, value] : response_.headers) delegate->OnResponseHeaderReceived(key, value);
    for (size_t i = 0; i < response_.pieces.size(); ++i) {
      // Checked before each piece but not after the last one: a flag set during the final piece no
      // longer changes the outcome, and the request completes with SUCCESS.
      if (delegate->ShouldCancelRequest()) {
        delegate->OnResponseComplete(varno::ds::CANCELLED);
        return;
      }
      ChunkedBuffer piece;
      for (const std::string& chunk : response_.pieces[i]) {
        piece.Append(Buffer(chunk.data(), static_cast<int64_t>(chunk.size())));
      }
      delegate->OnResponseDataChunkReceived(std::move(piece));
      // Runs after the delivery has returned, so the next pass of the loop is the first to see the
      // flag. The default of -1 matches no index.
      if (static_cast<int>(i) == response_.cancel_after_piece) cancel_hook_();
    }
    if (response_.flush) {
      bool flushed = false;
      delegate->FlushReceivedDataChunksAsync([&] { flushed = true; });
      // The callback writes to a local variable, so this client needs a delegate that runs it
      // before the flush call returns.
      EXPECT_TRUE(flushed);
    }
    delegate->OnResponseComplete(varno::ds::SUCCESS);
  }

  // Call this before Execute whenever cancel_after_piece names a piece, because invoking an empty
  // std::function throws.
  void set_cancel_hook(std::function<void()> hook) { cancel_hook_ = std::move(hook); }
  const std::string& body() const { return body_; }

 private:
  void ReadBody(HttpDelegate& delegate) {
    std::string buffer(response_.read_size, '\0');
    for (;;) {
      // Reset for each read. An asynchronous read must run its completion before returning; if it
      // does not, the count stays 0 and the loop ends as if the body were exhausted.
      uint32_t count = 0;
      if (response_.async_reads) {
        delegate.OnRequestDataRequestedAsync(buffer.data(), response_.read_size,
                                             [&](uint32_t n) { count = n; });
      } else {
        count = delegate.OnRequestDataRequested(buffer.data(), response_.read_size);
      }
      if (count == 0) return;
      // Only the first `count` bytes are new. With "0123456789" and reads of 4, the third read
      // brings just "89" and the rest of the buffer is left over from "4567".
      body_.append(buffer, 0, count);
    }
  }

  Response response_;
  std::function<void()> cancel_hook_;
  std::string body_;
};

// Carries only the body's size and the flag that makes ScriptedClient read it. The bytes come from
// the delegate, so the recorder must be given the same text.
RequestContext PostRequest(const std::string& body) {
  RequestContext request;
  request.http_method = HttpMethod::POST;
  request.has_body_data_sender = true;
  request.request_body_size = static_cast<int64_t>(body.size());
  return request;
}

TEST(HttpDelegateContractTest, FullExchangeInContractOrder) {
  for (bool async_reads : {false, true}) {
    auto transcript = std::make_shared<HttpTranscript>();
    const std::string body = "0123456789";
    ScriptedClient::Response response;
    response.async_reads = async_reads;
    response.headers = {{"Content-Type", "application/x-protobuf"}, {"Set-Cookie", "a=b"}};
    // Three pieces: one of two chunks, one of binary data and one with an empty chunk, which is
    // still delivered as a call. The length is passed explicitly because the text starts with a
    // zero byte.
    response.pieces = {{"ab", "c"}, {std::string("\x00\xff", 2)}, {""}};
    response.flush = true;
    ScriptedClient client(response);
    client.Execute(PostRequest(body),
                   std::make_unique<RecordingHttpDelegate>(
                       transcript, RecordingHttpDelegate::Options{body, true, {}}));

    const std::string read = async_reads ? "OnRequestDataRequestedAsync(4)" : "OnRequestDataRequested(4)";
    std::vector<std::string> expected;
    // Ten bytes in reads of at most 4 give 4, 4 and 2, and then the 0 that ends the body. An
    // asynchronous read leaves two lines, one for the request and one for its completion.
    for (int count : {4, 4, 2, 0}) {
      if (async_reads) {
        expected.push_back(read);
        expected.push_back("OnRequestDataRequestedAsync done(" + std::to_string(count) + ")");
      } else {
        expected.push_back(read + " -> " + std::to_string(count));
      }
    }
    for (const char* line :
         {"OnResponseCodeReceived(200)",
          "OnResponseHeaderReceived(\"Content-Type\", \"application/x-protobuf\")",
          "OnResponseHeaderReceived(\"Set-Cookie\", \"a=b\")",
          "OnResponseDataChunkReceived(\"ab\", \"c\")",
          "OnResponseDataChunkReceived(\"\\x00\\xff\")", "OnResponseDataChunkReceived(\"\")",
          "FlushReceivedDataChunksAsync", "OnResponseComplete(SUCCESS)", "~HttpDelegate"}) {
      expected.push_back(line);
    }
    EXPECT_EQ(transcript->calls(), expected) << async_reads;
    EXPECT_THAT(transcript->violations(), IsEmpty());
    EXPECT_EQ(client.body(), body);
    EXPECT_EQ(transcript->body_sent(), body);
    // 3 + 2 + 0 bytes from the three pieces; the explicit length keeps the zero byte and what
    // follows it.
    EXPECT_EQ(transcript->body_received(), std::string("abc\x00\xff", 5));
    EXPECT_EQ(transcript->http_code(), 200);
    EXPECT_EQ(transcript->status(), varno::ds::SUCCESS);
  }
}

TEST(HttpDelegateContractTest, CancelledRequestStillCompletesOnceWithAFailure) {
  auto transcript = std::make_shared<HttpTranscript>();
  auto delegate = std::make_unique<RecordingHttpDelegate>(transcript, RecordingHttpDelegate::Options{});
  // Taken before the delegate is moved into Execute, since afterwards the issuer has no other way
  // to reach the flag.
  std::shared_ptr<HttpDelegate::CancelFlag> flag = delegate->should_cancel_request();

  ScriptedClient::Response response;
  response.pieces = {{"one"}, {"two"}, {"three"}};
  // Piece 0 is delivered, then the hook sets the flag. The check before piece 1 sees it, so "two"
  // and "three" are not sent.
  response.cancel_after_piece = 0;
  ScriptedClient client(response);
  client.set_cancel_hook([&] { *flag = true; });  // the issuer asks to stop
  client.Execute(RequestContext(), std::move(delegate));

  EXPECT_THAT(transcript->calls(),
              ElementsAre("OnResponseCodeReceived(200)", "OnResponseDataChunkReceived(\"one\")",
                          "OnResponseComplete(CANCELLED)", "~HttpDelegate"));
  EXPECT_THAT(transcript->violations(), IsEmpty());
  EXPECT_EQ(transcript->status(), varno::ds::CANCELLED);
}

TEST(HttpDelegateContractTest, RecorderNamesEveryBreachOfTheContract) {
  struct Case {
    const char* name;
    std::function<void(HttpDelegate&)> calls;
    std::vector<std::string> violations;
  };
  char buffer[8];
  // Except for the last case, each script also completes the request, so that a missing completion
  // does not add a second violation to the expected list.
  const std::vector<Case> cases = {
      {"code twice",
       [](HttpDelegate& d) {
         d.OnResponseCodeReceived(200);
         d.OnResponseCodeReceived(500);
         d.OnResponseComplete(varno::ds::SUCCESS);
       },
       {"response code received twice"}},
      {"code after body",
       [](HttpDelegate& d) {
         d.OnResponseDataChunkReceived(ChunkedBuffer(Buffer("x", 1)));
         d.OnResponseCodeReceived(200);
         d.OnResponseComplete(varno::ds::SUCCESS);
       },
       {"response code after headers or body"}},
      {"body read after the code",
       [&](HttpDelegate& d) {
         d.OnResponseCodeReceived(200);
         d.OnRequestDataRequested(buffer, sizeof(buffer));
         d.OnResponseComplete(varno::ds::SUCCESS);
       },
       {"body read after the response started"}},
      {"calls after completion",
       [](HttpDelegate& d) {
         d.OnResponseComplete(varno::ds::NETWORK_TRANSPORT_ERROR);
         d.OnResponseHeaderReceived("k", "v");
         d.OnResponseComplete(varno::ds::SUCCESS);
       },
       {"OnResponseHeaderReceived after OnResponseComplete",
        "OnResponseComplete after OnResponseComplete"}},
      {"never completed", [](HttpDelegate& d) { d.OnResponseCodeReceived(200); },
       {"destroyed without OnResponseComplete"}},
  };
  for (const Case& c : cases) {
    auto transcript = std::make_shared<HttpTranscript>();
    {
      // The inner scope destroys the delegate before the comparison; a request that was never
      // completed is only reported at that point.
      RecordingHttpDelegate delegate(transcript, {"body", true, {}});
      c.calls(delegate);
    }
    EXPECT_EQ(transcript->violations(), c.violations) << c.name;
  }
}

TEST(HttpDelegateContractTest, DeferredReadsRunLaterAndAreDroppedWithTheDelegate) {
  auto transcript = std::make_shared<HttpTranscript>();
  RecordingHttpDelegate::Options options{"abcdef", true,
                                         RecordingHttpDelegate::AsyncCompletion::kDeferred};
  std::string buffer(4, '\0');
  std::vector<uint32_t> counts;
  std::weak_ptr<int> watch;
  {
    RecordingHttpDelegate delegate(transcript, options);
    // The buffer and `counts` are declared outside the scope of the delegate because the read uses
    // them later, when RunDeferredReads runs it.
    delegate.OnRequestDataRequestedAsync(buffer.data(), 4, [&](uint32_t n) { counts.push_back(n); });
    EXPECT_THAT(counts, IsEmpty());
    EXPECT_EQ(transcript->RunDeferredReads(), 1);
    EXPECT_THAT(counts, ElementsAre(4));
    // Checked only after the deferred run: the first four bytes of "abcdef" have arrived.
    EXPECT_EQ(buffer, "abcd");

    auto owned = std::make_shared<int>(0);
    watch = owned;
    delegate.OnRequestDataRequestedAsync(buffer.data(), 4, [owned](uint32_t) {});
    // The pending completion is now the only owner of the int, so `watch` shows whether that
    // completion still exists.
    owned.reset();
    EXPECT_FALSE(watch.expired());
    delegate.OnResponseComplete(varno::ds::SUCCESS);
  }
  // Destroying the delegate dropped the pending completion unrun.
  EXPECT_TRUE(watch.expired());
  // Nothing is left to run once the delegate is gone, so `counts` keeps the single 4 from the
  // first read.
  EXPECT_EQ(transcript->RunDeferredReads(), 0);
  EXPECT_THAT(counts, ElementsAre(4));
}

}  // namespace
}  // namespace corva
