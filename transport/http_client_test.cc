/*
 * Checks that a guarded request ends in one completion, whether the client behaves, throws early
 * or throws after completing. Issue runs the guard protocol around a FailingClient, whose script
 * drives the delegate before the exception. What reached the guarded delegate is read back from an
 * HttpTranscript, which the test shares with the recorder and can therefore inspect after the
 * delegate is destroyed.
 */
#include "transport/http_client.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/testing/capturing_provider.h"
#include "transport/testing/recording_http_delegate.h"

namespace corva {
namespace {

using ::corva::internal::CompletionGuard;
using ::corva::testing::HttpTranscript;
using ::corva::testing::RecordingHttpDelegate;
using ::corva::testing::ScopedCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A client that does what its script says with the delegate, then maybe
// throws, as a host client written in Python may.
class FailingClient : public HttpClient {
 public:
  // Gets the pointer by reference, so a script may use the delegate or take it away.
  std::function<void(std::unique_ptr<HttpDelegate>&)> script;
  bool throws = true;
  std::unique_ptr<HttpDelegate> kept;

  void Execute(RequestContext, std::unique_ptr<HttpDelegate> delegate) override {
    script(delegate);
    // The script may have emptied the pointer. Moving the delegate out of the parameter lets it
    // survive the exception thrown below.
    if (delegate != nullptr && keep) kept = std::move(delegate);
    if (throws) throw std::runtime_error("client failed");
  }
  bool keep = false;
};

// Issues one request through a guard, the way the core's client adapters do.
void Issue(HttpClient& client, std::unique_ptr<HttpDelegate> delegate) {
  // Declared outside the try block so that the catch handler can still reach the guarded delegate
  // after the client's own one is gone.
  CompletionGuard guard(std::move(delegate));
  try {
    client.Execute(RequestContext(), guard.TakeClientDelegate());
  } catch (...) {
    guard.CompleteIfPending(varno::ds::NETWORK_TRANSPORT_ERROR);
    // Completing the request does not replace the exception; the caller still sees the client's
    // failure.
    throw;
  }
}

// The recorder serves the four bytes of "body" and reports being offline.
std::unique_ptr<RecordingHttpDelegate> Recorder(std::shared_ptr<HttpTranscript> transcript) {
  return std::make_unique<RecordingHttpDelegate>(std::move(transcript),
                                                 RecordingHttpDelegate::Options{"body", false, {}});
}

TEST(CompletionGuardTest, ForwardsEveryOperationAndSharesTheFlag) {
  auto transcript = std::make_shared<HttpTranscript>();
  auto recorder = Recorder(transcript);
  auto flag = recorder->should_cancel_request();
  CompletionGuard guard(std::move(recorder));
  std::unique_ptr<HttpDelegate> delegate = guard.TakeClientDelegate();
  ASSERT_NE(delegate, nullptr);
  EXPECT_EQ(guard.TakeClientDelegate(), nullptr);
  EXPECT_EQ(delegate->should_cancel_request(), flag);

  char buffer[8];
  EXPECT_EQ(delegate->OnRequestDataRequested(buffer, 3), 3u);
  uint32_t async_count = 0;
  delegate->OnRequestDataRequestedAsync(buffer, 8, [&](uint32_t n) { async_count = n; });
  // The first read took 3 of the 4 body bytes, so 1 is left although the buffer has room for 8.
  EXPECT_EQ(async_count, 1u);
  EXPECT_FALSE(delegate->IsOnline());
  delegate->OnResponseCodeReceived(204);
  delegate->OnResponseHeaderReceived("k", "v");
  delegate->OnResponseDataChunkReceived(ChunkedBuffer(Buffer("xy", 2)));
  bool flushed = false;
  delegate->FlushReceivedDataChunksAsync([&] { flushed = true; });
  EXPECT_TRUE(flushed);
  delegate->OnResponseComplete(varno::ds::SUCCESS);
  // The client's completion already set the shared flag, so the guard sends nothing and the list
  // below holds a single OnResponseComplete.
  EXPECT_FALSE(guard.CompleteIfPending(varno::ds::NETWORK_TRANSPORT_ERROR));

  EXPECT_THAT(transcript->calls(),
              ElementsAre("OnRequestDataRequested(3) -> 3", "OnRequestDataRequestedAsync(8)",
                          "OnRequestDataRequestedAsync done(1)", "IsOnline -> false",
                          "OnResponseCodeReceived(204)", "OnResponseHeaderReceived(\"k\", \"v\")",
                          "OnResponseDataChunkReceived(\"xy\")", "FlushReceivedDataChunksAsync",
                          "OnResponseComplete(SUCCESS)"));
  // The guarded delegate lives until both sides let go.
  delegate.reset();
  EXPECT_FALSE(transcript->destroyed());
}

TEST(CompletionGuardTest, ClientThatThrowsBeforeCompletingLeavesAFailedRequest) {
  struct Case {
    const char* name;
    bool keep;  // the client keeps the delegate after throwing
  };
  for (const Case& c : {Case{"dropped", false}, Case{"kept", true}}) {
    // Made anew for each case, so the one log line expected below can only come from this case's
    // late completion.
    ScopedCapture capture;
    auto transcript = std::make_shared<HttpTranscript>();
    FailingClient client;
    client.keep = c.keep;
    client.script = [](std::unique_ptr<HttpDelegate>& d) { d->OnResponseCodeReceived(200); };
    EXPECT_THROW(Issue(client, Recorder(transcript)), std::runtime_error);
    EXPECT_EQ(transcript->status(), varno::ds::NETWORK_TRANSPORT_ERROR) << c.name;
    // If the client dropped its delegate, the guard held the last share and destroyed the target
    // when Issue unwound. A kept delegate still holds a share.
    EXPECT_EQ(transcript->destroyed(), !c.keep) << c.name;

    if (c.keep) {
      // A late completion from the client is dropped and logged.
      client.kept->OnResponseComplete(varno::ds::SUCCESS);
      EXPECT_EQ(transcript->status(), varno::ds::NETWORK_TRANSPORT_ERROR);
      ASSERT_THAT(capture.provider().lines(), SizeIs(1));
      EXPECT_EQ(capture.provider().lines()[0].level, kError);
      EXPECT_THAT(capture.texts()[0], HasSubstr("already complete"));
      // Releases the last share, so in both cases the transcript ends with ~HttpDelegate before it
      // is compared.
      client.kept.reset();
    }
    EXPECT_THAT(transcript->violations(), IsEmpty()) << c.name;
    EXPECT_THAT(transcript->calls(),
                ElementsAre("OnResponseCodeReceived(200)",
                            "OnResponseComplete(NETWORK_TRANSPORT_ERROR)", "~HttpDelegate"));
  }
}

TEST(CompletionGuardTest, ClientThatCompletedBeforeThrowingIsNotCompletedAgain) {
  auto transcript = std::make_shared<HttpTranscript>();
  FailingClient client;
  client.script = [](std::unique_ptr<HttpDelegate>& d) { d->OnResponseComplete(varno::ds::SUCCESS); };
  EXPECT_THROW(Issue(client, Recorder(transcript)), std::runtime_error);
  // The catch handler in Issue ran too, but the flag was already set, so NETWORK_TRANSPORT_ERROR
  // did not reach the recorder.
  EXPECT_THAT(transcript->calls(), ElementsAre("OnResponseComplete(SUCCESS)", "~HttpDelegate"));
  EXPECT_THAT(transcript->violations(), IsEmpty());
}

TEST(CompletionGuardTest, NullDelegateHasNothingToGuard) {
  CompletionGuard guard(nullptr);
  EXPECT_EQ(guard.TakeClientDelegate(), nullptr);
  EXPECT_FALSE(guard.CompleteIfPending(varno::ds::CANCELLED));
}

}  // namespace
}  // namespace corva
