/*
 * Pins down two things callers rely on: how HttpMethod converts to and from text, and what a
 * RequestContext holds when default-built, copied and moved from. The method tests run a table in
 * both directions and then feed in values outside it. The context tests work on plain fields, with
 * no transport involved.
 */
#include "transport/request_context.h"

#include <string>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corva {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(HttpMethodTest, NamesRoundTripAndOnlyPostPutPatchCarryBodies) {
  struct Case {
    HttpMethod method;
    const char* name;
    bool has_body;
  };
  for (const Case& c : {Case{HttpMethod::GET, "GET", false}, Case{HttpMethod::POST, "POST", true},
                        Case{HttpMethod::PUT, "PUT", true}, Case{HttpMethod::HEAD, "HEAD", false},
                        Case{HttpMethod::DELETE, "DELETE", false},
                        Case{HttpMethod::PATCH, "PATCH", true}}) {
    EXPECT_EQ(HttpMethodToString(c.method), c.name);
    EXPECT_EQ(HttpMethodFromString(c.name), c.method) << c.name;
    EXPECT_EQ(HttpMethodHasBody(c.method), c.has_body) << c.name;
  }
}

TEST(HttpMethodTest, UnknownValuesAndTexts) {
  EXPECT_EQ(HttpMethodToString(static_cast<HttpMethod>(6)), "");
  EXPECT_EQ(HttpMethodToString(static_cast<HttpMethod>(-1)), "");
  EXPECT_FALSE(HttpMethodHasBody(static_cast<HttpMethod>(6)));
  // Matching is exact: lower case, mixed case and a trailing space all miss. A miss yields GET, so
  // a caller cannot tell unknown text from a real "GET".
  for (const char* text : {"patch", "Post", "", "GET ", "OPTIONS"}) {
    EXPECT_EQ(HttpMethodFromString(text), HttpMethod::GET) << text;
  }
}

TEST(RequestContextTest, DefaultIsABodilessGetWithoutIdleLimit) {
  RequestContext request;
  EXPECT_EQ(request.http_method, HttpMethod::GET);
  EXPECT_THAT(request.url, IsEmpty());
  EXPECT_FALSE(request.has_body_data_sender);
  EXPECT_FALSE(request.has_async_data_reader);
  // The unset size is -1, which keeps it distinct from a body of 0 bytes.
  EXPECT_EQ(request.request_body_size, -1);
  EXPECT_THAT(request.headers, IsEmpty());
  EXPECT_FALSE(request.low_priority);
  // Negative infinity sorts below every finite duration, so even a max_idle of zero differs from
  // the default.
  EXPECT_EQ(request.max_idle, -absl::InfiniteDuration());
}

TEST(RequestContextTest, CopyIsDeepAndMoveEmptiesUrlAndHeaders) {
  RequestContext request;
  request.http_method = HttpMethod::POST;
  request.url = "https://example.test/v1:ack";
  // The repeated key checks that headers keep duplicates and their order, which a map would lose.
  request.headers = {{"A", "1"}, {"A", "2"}};
  request.request_body_size = 12;
  request.max_idle = absl::Seconds(60);

  RequestContext copy = request;
  copy.headers[0].second = "changed";
  EXPECT_THAT(request.headers, ElementsAre(Pair("A", "1"), Pair("A", "2")));

  RequestContext moved = std::move(request);
  EXPECT_EQ(moved.url, "https://example.test/v1:ack");
  EXPECT_EQ(moved.request_body_size, 12);
  EXPECT_EQ(moved.max_idle, absl::Seconds(60));
  // The standard leaves a moved-from string valid but unspecified; this test asks for the stronger
  // result, empty.
  EXPECT_THAT(request.url, IsEmpty());
  EXPECT_THAT(request.headers, IsEmpty());
  // Moving a scalar only copies it, so the source still holds 12.
  EXPECT_EQ(request.request_body_size, 12);
}

}  // namespace
}  // namespace corva
