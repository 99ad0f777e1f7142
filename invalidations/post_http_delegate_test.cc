/*
 * Exercises the request delegate through a small subclass that records each final outcome, with
 * the tests playing the client's part by calling the callbacks directly. One test reads the
 * request body out, one feeds in codes and chunks and then completes the request, and the last
 * runs the JSON helper over accepted and refused texts. No HTTP client takes part.
 */
#include "invalidations/post_http_delegate.h"

#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/testing/scripted_network_delegate.h"
#include "json/value.h"
#include "transport/buffer.h"

namespace corva {
namespace invalidations {
namespace internal {
namespace {

using ::testing::ElementsAre;
using varno::ds::Status;

// Keeps what the base hands to the three-argument completion.
class RecordingPostDelegate : public PostHttpDelegate {
 public:
  using PostHttpDelegate::PostHttpDelegate;

  struct Outcome {
    Status status;
    int http_code;
    std::string body;
  };
  std::vector<Outcome> outcomes;

 protected:
  using PostHttpDelegate::OnResponseComplete;
  // Appending rather than overwriting lets a test check that the completion ran once.
  void OnResponseComplete(Status status, int http_code, std::string body) override {
    outcomes.push_back({status, http_code, std::move(body)});
  }
};

// An empty piece is appended as a chunk of its own, so the joining code meets zero-length chunks
// too.
ChunkedBuffer Chunks(const std::vector<std::string>& pieces) {
  ChunkedBuffer chunks;
  for (const std::string& piece : pieces) {
    chunks.Append(Buffer(piece.data(), static_cast<int64_t>(piece.size())));
  }
  return chunks;
}

TEST(PostHttpDelegateTest, ServesTheBodyInPiecesThenNothing) {
  RecordingPostDelegate delegate(nullptr, "0123456789");
  char buffer[4];
  std::string sent;
  std::vector<uint32_t> counts;
  // Four reads of at most 4 bytes cover 10 bytes as 4, 4 and 2, and the last one shows that a
  // finished body gives 0.
  for (int i = 0; i < 4; ++i) {
    const uint32_t n = delegate.OnRequestDataRequested(buffer, sizeof buffer);
    counts.push_back(n);
    sent.append(buffer, n);
  }
  EXPECT_THAT(counts, ElementsAre(4u, 4u, 2u, 0u));
  EXPECT_EQ(sent, "0123456789");

  RecordingPostDelegate async(nullptr, "abc");
  std::vector<uint32_t> done;
  // The callback runs before the call returns, so the same buffer can be reused at once and the
  // counts are complete without waiting.
  async.OnRequestDataRequestedAsync(buffer, 2, [&](uint32_t n) { done.push_back(n); });
  async.OnRequestDataRequestedAsync(buffer, 2, [&](uint32_t n) { done.push_back(n); });
  async.OnRequestDataRequestedAsync(buffer, 2, [&](uint32_t n) { done.push_back(n); });
  EXPECT_THAT(done, ElementsAre(2u, 1u, 0u));

  RecordingPostDelegate empty(nullptr, "");
  EXPECT_EQ(empty.OnRequestDataRequested(buffer, sizeof buffer), 0u);
}

TEST(PostHttpDelegateTest, HandsOverTheLastCodeAndTheJoinedBody) {
  testing::ScriptedNetworkDelegate network;
  RecordingPostDelegate delegate(&network, "");
  delegate.OnResponseCodeReceived(302);
  delegate.OnResponseCodeReceived(200);
  delegate.OnResponseHeaderReceived("Content-Type", "text/plain");
  delegate.OnResponseDataChunkReceived(Chunks({"tok", "", "en="}));
  delegate.OnResponseDataChunkReceived(Chunks({}));
  // The explicit length 3 keeps the NUL inside the piece, which shows that the body is joined by
  // size and not as a C string.
  delegate.OnResponseDataChunkReceived(Chunks({std::string("a\0b", 3)}));
  bool flushed = false;
  delegate.FlushReceivedDataChunksAsync([&] { flushed = true; });
  EXPECT_TRUE(flushed);
  network.QueueOnlineAnswers({false});
  EXPECT_FALSE(delegate.IsOnline());
  EXPECT_TRUE(delegate.IsOnline());

  // The subclass has both overloads in its protected section, so the one-argument call goes
  // through the public base interface.
  static_cast<HttpDelegate&>(delegate).OnResponseComplete(varno::ds::SUCCESS);
  ASSERT_EQ(delegate.outcomes.size(), 1u);
  EXPECT_EQ(delegate.outcomes[0].status, varno::ds::SUCCESS);
  EXPECT_EQ(delegate.outcomes[0].http_code, 200);
  // The 9 bytes are the 6 of "token=" from the first call and 3 from the last; the empty piece and
  // the empty buffer add nothing.
  EXPECT_EQ(delegate.outcomes[0].body, std::string("token=a\0b", 9));

  // With no code and no chunks delivered, the transport status is all that the outcome carries.
  RecordingPostDelegate no_reply(&network, "");
  static_cast<HttpDelegate&>(no_reply).OnResponseComplete(varno::ds::TIMEOUT_EXCEEDED);
  ASSERT_EQ(no_reply.outcomes.size(), 1u);
  EXPECT_EQ(no_reply.outcomes[0].http_code, 0);
  EXPECT_EQ(no_reply.outcomes[0].body, "");
}

TEST(ParseJsonStringTest, ReadsPermissivelyAndNeverThrows) {
  struct Case {
    std::string text;
    bool parsed;
  };
  const Case cases[] = {
      {R"({"a": 1} // trailing comment)", true},
      {"/* leading */ [1, 2]", true},
      {"null", true},
      {"\"text\"", true},
      {"{}", true},
      {"", false},
      {"{'single': 1}", false},
      {"{\"a\": }", false},
      {std::string(100000, '['), false},  // beyond the reader's nesting limit
  };
  for (const Case& c : cases) {
    Json::Value root;
    // The message is cut to 40 characters so that a failure of the deeply nested case does not
    // print 100000 brackets.
    EXPECT_EQ(ParseJsonString(c.text, &root), c.parsed) << c.text.substr(0, 40);
  }
  Json::Value root;
  ASSERT_TRUE(ParseJsonString(R"({"quarvin_id": 4567})", &root));
  // An id sent as a JSON number can still be read as a string.
  EXPECT_EQ(root["quarvin_id"].asString(), "4567");
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace corva
