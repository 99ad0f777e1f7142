/*
 * Checks the push-service connection from the outside: it calls the connection's operations,
 * compares the requests that reach a recording HTTP client, then scripts replies and looks at the
 * callbacks, log lines, metrics and network errors that follow. Replies queued on the client are
 * delivered when the fake executor runs its due tasks, so a test must respond first and run the
 * executor second. Time comes from a variable in the fixture, which makes token ages exact. The
 * later tests share a second fixture that opens a stream and records its four handlers in one
 * event list, so their relative order is checked too.
 */
#include "invalidations/tarn_connection.h"

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/steady_clock.h"
#include "instrumentation/testing/capturing_provider.h"
#include "invalidations/status_text.h"
#include "invalidations/testing/auth_data.h"
#include "invalidations/testing/counting_metrics_delegate.h"
#include "invalidations/testing/recording_http_client.h"
#include "invalidations/testing/scripted_network_delegate.h"
#include "json/value.h"
#include "threading/testing/fake_task_executor.h"
#include "zentor/ashvale/tarn/connection/v1alpha1/connection_api.pb.h"
#include "zentor/rpc/stream_body.pb.h"

namespace corva {
namespace invalidations {
namespace internal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FakeResponse;
using varno::ds::Status;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace connection_api = zentor::ashvale::tarn::connection::v1alpha1;

constexpr char kConnectionBase[] = "https://connection.example";
constexpr char kCheckinBase[] = "https://checkin.example/";
constexpr char kRegistrationBase[] = "https://registration.example";
const absl::Duration kTokenTtl = absl::Hours(24 * 7);
// The odd 123 milliseconds matter: a creation time rounded to whole seconds would no longer equal
// the expected stamp.
const absl::Time kNow = absl::FromUnixMillis(1700000000123);

std::string StatusName(Status status) { return varno::ds::Status_Name(status); }

// Complete credentials plus a token created at `created`. As the connection's clock reads `now_`,
// a test picks the token's age through this argument: kNow - kTokenTtl gives a token exactly seven
// days old.
HarkAuthData AuthData(absl::Time created = kNow) {
  return testing::TestAuthData("reg-token", absl::ToUnixMillis(created));
}

// Owns all that a connection borrows. Members are built in declaration order, so `clock_` must
// stay before `executor_` and `executor_` before `client_`, since each takes the address of the
// one before. Connections local to a test body are gone before these members are destroyed, which
// keeps the borrowed pointers valid.
class TarnConnectionTest : public ::testing::Test {
 protected:
  TarnConnectionTest() : executor_(&clock_), client_(&executor_) {}

  std::unique_ptr<HarkImplementation> Make(const std::string& web_api_key = "api-key-1",
                                           const std::string& app_identifier = "com.example.drive") {
    // The clock lambda reads `now_` through `this` on every call, so a test that moves `now_` also
    // moves the time seen by a connection it has already made.
    return MakeTarnConnection(web_api_key, app_identifier, "123456789012", kConnectionBase,
                              kCheckinBase, kRegistrationBase, kTokenTtl, absl::Seconds(60),
                              &network_, &metrics_, &client_, [this] { return now_; });
  }

  // Lines captured so far, in the "file:function message" form that the expectations spell out.
  // Tests that loop over cases clear the capture first, or lines of earlier cases would be counted
  // again.
  std::vector<std::string> Lines() const { return capture_.reduced_texts(); }

  corva::testing::ScopedCapture capture_;
  ManualSteadyClock clock_;
  corva::testing::FakeTaskExecutor executor_;
  testing::RecordingHttpClient client_;
  testing::ScriptedNetworkDelegate network_;
  testing::CountingMetricsDelegate metrics_;
  absl::Time now_ = kNow;
};

// What a test needs to know of one request.
struct ExpectedRequest {
  HttpMethod method;
  std::string url;
  Headers headers;
  // No value and an empty string are different expectations: no value wants no body sender and a
  // size of -1, while "" would want a sender and a size of 0.
  std::optional<std::string> body;  // none: no body at all
  absl::Duration max_idle;
};

// Compares the request recorded at `index`, counting from 0 in the order of sending. Headers are
// compared as a vector of pairs, so their order and the spelling of their names count as well as
// their values.
void ExpectRequest(const testing::RecordingHttpClient& client, size_t index,
                   const ExpectedRequest& expected) {
  const RequestContext& request = client.request(index);
  EXPECT_EQ(request.http_method, expected.method);
  EXPECT_EQ(request.url, expected.url);
  EXPECT_EQ(request.headers, expected.headers);
  EXPECT_EQ(request.max_idle, expected.max_idle);
  EXPECT_FALSE(request.has_async_data_reader);
  EXPECT_FALSE(request.low_priority);
  if (expected.body) {
    EXPECT_TRUE(request.has_body_data_sender);
    EXPECT_EQ(request.request_body_size, static_cast<int64_t>(expected.body->size()));
    EXPECT_EQ(client.body(index), *expected.body);
  } else {
    EXPECT_FALSE(request.has_body_data_sender);
    EXPECT_EQ(request.request_body_size, -1);
    EXPECT_EQ(client.body(index), "");
  }
}

// Pins the wire form of the five requests. No reply is ever given, so no request triggers a
// follow-up and the indexes 0 to 4 match the order of the calls below.
TEST_F(TarnConnectionTest, SendsEachRequestByteForByte) {
  auto connection = Make();
  const HarkAuthData auth_data = AuthData();
  const Headers connection_headers = {{"X-Zent-Api-Key", "api-key-1"},
                                      {"Authorization", "checkin 4567:89sec v1"},
                                      {"Content-Type", "application/x-protobuf"}};
  const Headers registration_headers = {{"Authorization", "Venlogin 4567:89sec"},
                                        {"Content-Type", "application/x-www-form-urlencoded"}};
  // The leading '&' is part of the expected bytes. `device` and `info` carry the client id and
  // version info of the credentials, `app` the app identifier and `sender` the authorized entity;
  // the security token travels in the Authorization header instead.
  const std::string form = "&device=4567&info=v1&app=com.example.drive&sender=123456789012&X-scope=*";
  // Expected of all requests but the stream, which alone carries the 60 seconds given to
  // MakeTarnConnection as its idle limit.
  const absl::Duration no_limit = -absl::InfiniteDuration();

  connection->Initialize(HarkAuthData(), [](Status, const HarkAuthData&) {});
  ExpectRequest(client_, 0,
                {HttpMethod::POST, "https://checkin.example/checkin",
                 {{"Content-Type", "application/json"}}, "{'checkin': {}, 'version': 3}", no_limit});
  // Counted by hand as a check on ExpectRequest, which derives its size from the expected text.
  // The body uses single quotes, so it has to be compared as plain text and not as strict JSON.
  EXPECT_EQ(client_.request(0).request_body_size, 29);

  // Complete credentials without a token make Initialize skip the check-in and go straight to the
  // registration, which is also what logs the one line expected at the end.
  HarkAuthData partial;
  partial.credentials = testing::TestCredentials();
  connection->Initialize(partial, [](Status, const HarkAuthData&) {});
  ExpectRequest(client_, 1,
                {HttpMethod::POST, "https://registration.example/register", registration_headers,
                 form, no_limit});

  // A purge is the registration request with "&delete=1" appended; headers and URL stay the same.
  connection->PurgeAuthData(auth_data, [](Status) {});
  ExpectRequest(client_, 2,
                {HttpMethod::POST, "https://registration.example/register", registration_headers,
                 form + "&delete=1", no_limit});

  connection->Connect(auth_data, [](Status) {}, [](const std::string&, const std::string&,
                                                    const Json::Value&) {},
                      [] {}, [](Status) {});
  ExpectRequest(client_, 3,
                {HttpMethod::GET, "https://connection.example/v1alpha1:connectDownstream",
                 connection_headers, std::nullopt, absl::Seconds(60)});

  // The seven bytes are two nested protobuf fields: 0x0A is field 1 with a length, 5 bytes long,
  // holding another field 1 of 3 bytes, "m-1". That makes 2 + 2 + 3 = 7. The \x03 escape ends
  // before 'm' because 'm' is no hex digit; an id starting with a to f would be swallowed by it.
  connection->Ack(auth_data, "m-1", [](Status) {});
  ExpectRequest(client_, 4,
                {HttpMethod::POST, "https://connection.example/v1alpha1:ack", connection_headers,
                 std::string("\x0A\x05\x0A\x03m-1", 7), no_limit});

  EXPECT_EQ(client_.request_count(), 5u);
  EXPECT_THAT(Lines(), ElementsAre("tarn_connection.cc:Initialize TarnConnection checkin "
                                   "credentials already set."));
  EXPECT_EQ(metrics_.total(), 0u);
}

// Follows hostile-looking values to the two places they could do harm: the form body, where they
// are encoded, and the headers, where they are replaced by an empty value.
TEST_F(TarnConnectionTest, FormValuesAreEncodedAndUnsafeHeaderValuesRefused) {
  // The line break in the key would start a new header line if it were sent. In the app
  // identifier, '&' and '=' would split the form and '+' would read as a blank.
  auto connection = Make("key\r\nX-Injected: 1", "app id&x=1+2/ü");
  HarkAuthData partial;
  partial.credentials = testing::TestCredentials("45-67", "tok", "v_1.0*");
  connection->Initialize(partial, [](Status, const HarkAuthData&) {});
  // A blank becomes '+', so a real '+' has to become %2B. The letter ü is two UTF-8 bytes and
  // gives %C3%BC. The characters '-', '_', '.' and '*' in the credentials pass unchanged.
  EXPECT_EQ(client_.body(0),
            "&device=45-67&info=v_1.0*&app=app+id%26x%3D1%2B2%2F%C3%BC&sender=123456789012"
            "&X-scope=*");

  connection->Ack(AuthData(), "m", [](Status) {});
  // The header keeps its place with an empty value, so code that finds headers by position, as the
  // tests do, is not thrown off by a refused key.
  EXPECT_EQ(client_.request(1).headers.at(0), std::make_pair(std::string("X-Zent-Api-Key"),
                                                             std::string()));

  // Stored credentials that cannot be reused never reach a header either,
  // even when the stream is opened with them regardless.
  HarkAuthData broken = AuthData();
  // Connect reports such credentials through its assertion but goes on to send, so the refusal
  // when the header is built is what keeps the line break out of the request.
  broken.credentials.set_security_token("89\r\nX-Injected: 1");
  connection->Connect(broken, [](Status) {},
                      [](const std::string&, const std::string&, const Json::Value&) {}, [] {},
                      [](Status) {});
  EXPECT_EQ(client_.request(2).headers.at(1), std::make_pair(std::string("Authorization"),
                                                             std::string()));
  // The key's refusal comes first and appears once, although both the acknowledgement and the
  // stream carry that header. The credentials' refusal follows the failed assertion of Connect.
  EXPECT_THAT(Lines(), ElementsAre(HasSubstr("Refusing the web API key"),
                                   HasSubstr("checkin credentials already set."),
                                   HasSubstr("CanReuseAuthData(auth_data)"),
                                   HasSubstr("Refusing credentials that hold a line break")));
}

// The age limit is exclusive. Seven days are 604,800,000 ms: a token aged 604,799,999 ms is
// reusable, one aged 604,800,000 ms is not. A creation time in the future gives a negative age and
// counts as reusable.
TEST_F(TarnConnectionTest, CanReuseAuthDataOnlyWhileTheTokenIsYoungerThanItsTimeToLive) {
  auto connection = Make();
  struct Case {
    std::string name;
    HarkAuthData auth_data;
    bool reusable;
  };
  std::vector<Case> cases = {
      {"fresh", AuthData(), true},
      {"one millisecond before the limit", AuthData(kNow - kTokenTtl + absl::Milliseconds(1)), true},
      {"exactly the time to live", AuthData(kNow - kTokenTtl), false},
      {"from the future", AuthData(kNow + absl::Hours(1)), true},
      {"empty", HarkAuthData(), false},
  };
  // From here on, each case spoils one part of otherwise valid data, so a wrong answer points at
  // that part.
  HarkAuthData no_token = AuthData();
  no_token.token.clear_value();
  cases.push_back({"no token value", no_token, false});
  HarkAuthData no_version = AuthData();
  no_version.credentials.clear_version_info();
  cases.push_back({"no version", no_version, false});
  HarkAuthData blank = AuthData();
  blank.credentials.set_security_token("89 sec");
  cases.push_back({"blank in a credential", blank, false});
  HarkAuthData line_break = AuthData();
  line_break.credentials.set_client_id("45\n67");
  cases.push_back({"line break in a credential", line_break, false});

  // The check has no side effects: after all the cases there is neither a request nor a log line,
  // so callers may use it freely before choosing an operation.
  for (const Case& c : cases) EXPECT_EQ(connection->CanReuseAuthData(c.auth_data), c.reusable) << c.name;
  EXPECT_EQ(client_.request_count(), 0u);
  EXPECT_THAT(Lines(), IsEmpty());
}

// Walks the full first-time path: the check-in yields credentials, these authorize the
// registration, and its reply yields the token. The caller hears back once, at the very end.
TEST_F(TarnConnectionTest, InitializeChecksInRegistersAndReportsOnce) {
  auto connection = Make();
  std::vector<std::pair<Status, HarkAuthData>> results;
  connection->Initialize(HarkAuthData(), [&](Status status, const HarkAuthData& data) {
    results.emplace_back(status, data);
  });
  // Queues the reply; the registration goes out when the executor delivers it, not inside this
  // call.
  client_.Respond(0, FakeResponse::Reply(
                         200, R"({"quarvin_id": "4567", "security_token": "89sec", "version_info": "v1"})"));
  EXPECT_EQ(client_.request_count(), 1u);  // nothing completes inside a call
  executor_.RunDueTasks();
  ASSERT_EQ(client_.request_count(), 2u);
  EXPECT_EQ(client_.request(1).headers.at(0).second, "Venlogin 4567:89sec");
  // A successful check-in is not reported by itself, since the data has no token yet.
  EXPECT_THAT(results, IsEmpty());

  // Moving the clock between the two replies shows which moment is stamped: the token gets the
  // time of the registration reply, 1700000005123, not that of the Initialize call or the
  // check-in.
  now_ += absl::Seconds(5);
  client_.Respond(1, FakeResponse::Reply(200, "token=fresh-token"));
  executor_.RunDueTasks();

  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, varno::ds::SUCCESS);
  HarkAuthData expected;
  expected.credentials = testing::TestCredentials();
  expected.token.set_value("fresh-token");
  expected.token.set_creation_time_ms(absl::ToUnixMillis(kNow + absl::Seconds(5)));
  EXPECT_EQ(results[0].second, expected);
  EXPECT_TRUE(connection->CanReuseAuthData(results[0].second));
  EXPECT_THAT(Lines(), ElementsAre("tarn_connection.cc:operator() TarnConnection checkin success."));
}

// The client still holds the check-in when its connection is destroyed. The late reply must
// neither start a registration nor run the caller's callback, so a caller that drops the
// connection cannot count on being called back.
TEST_F(TarnConnectionTest, ACheckinThatCompletesAfterTheConnectionIsGoneRegistersNothing) {
  auto connection = Make();
  bool reported = false;
  connection->Initialize(HarkAuthData(),
                         [&](Status, const HarkAuthData&) { reported = true; });
  connection.reset();
  client_.Respond(0, FakeResponse::Reply(
                         200, R"({"quarvin_id": "4567", "security_token": "89sec", "version_info": "v1"})"));
  executor_.RunDueTasks();
  EXPECT_EQ(client_.request_count(), 1u);
  EXPECT_FALSE(reported);
}

// The failed assertion is recorded and logged but does not stop the call. The credentials are
// complete, so the one request is a registration and no check-in is made.
TEST_F(TarnConnectionTest, InitializeWithReusableDataFailsItsAssertionAndRegistersAnew) {
  auto connection = Make();
  connection->Initialize(AuthData(), [](Status, const HarkAuthData&) {});
  EXPECT_THAT(metrics_.assertion_ids(), ElementsAre(0xAD2198AFu));
  ASSERT_EQ(client_.request_count(), 1u);
  EXPECT_EQ(client_.request(0).url, "https://registration.example/register");
  EXPECT_THAT(Lines(), ElementsAre("tarn_connection.cc:Initialize Assertion failed (0xAD2198AF): "
                                   "!CanReuseAuthData(partial_auth_data)",
                                   HasSubstr("already set.")));
}

// A check-in succeeds with a 200 or 201 reply whose three members can be turned into non-empty
// text free of blanks and control characters. Numbers and booleans are converted, so 4567 becomes
// "4567" and true becomes "true"; arrays and objects are refused. A transport failure keeps its
// own status, while bad codes and bad bodies become INVALID_ARGUMENT.
TEST_F(TarnConnectionTest, CheckinReplies) {
  const std::string missing = "quarvin_id, security_token or version_info missing from checkin: ";
  struct Case {
    std::string name;
    FakeResponse response;
    Status status;
    HarkCredentials credentials;  // on success
    // Given without the "tarn_connection.cc:OnResponseComplete " prefix. When empty, a failing
    // case expects just the line logged by the check-in's callback.
    std::string line;             // the delegate's line, if any
  };
  // 5000 open brackets exceed the depth the JSON reader accepts. The log then quotes the first 256
  // bytes and gives the total size, so a huge reply cannot flood it.
  const std::string deep(5000, '[');
  const std::vector<Case> cases = {
      {"strings", FakeResponse::Reply(
                      200, R"({"quarvin_id": "4567", "security_token": "89sec", "version_info": "v1"})"),
       varno::ds::SUCCESS, testing::TestCredentials(), ""},
      {"201 and numbers",
       FakeResponse::Reply(201, R"({"quarvin_id": 4567, "security_token": 89, "version_info": "v"})"),
       varno::ds::SUCCESS, testing::TestCredentials("4567", "89", "v"), ""},
      {"real and bool",
       FakeResponse::Reply(200, R"({"quarvin_id": 1.5, "security_token": true, "version_info": "v"})"),
       varno::ds::SUCCESS, testing::TestCredentials("1.5", "true", "v"), ""},
      {"no version", FakeResponse::Reply(200, R"({"quarvin_id": "4567", "security_token": "s3cr3t"})"),
       varno::ds::INVALID_ARGUMENT, {},
       missing + R"({"quarvin_id": "4567", "security_token": <Redacted>})"},
      {"null", FakeResponse::Reply(200, "null"), varno::ds::INVALID_ARGUMENT, {}, missing + "null"},
      {"array", FakeResponse::Reply(200, "[1, 2]"), varno::ds::INVALID_ARGUMENT, {},
       missing + "[1, 2]"},
      {"bare string", FakeResponse::Reply(200, "\"text\""), varno::ds::INVALID_ARGUMENT, {},
       missing + "\"text\""},
      {"member holding an array",
       FakeResponse::Reply(200, R"({"quarvin_id": [1], "security_token": "s", "version_info": "v"})"),
       varno::ds::INVALID_ARGUMENT, {},
       missing + R"({"quarvin_id": [1], "security_token": <Redacted>, "version_info": "v"})"},
      {"member holding an object",
       FakeResponse::Reply(200, R"({"quarvin_id": "1", "security_token": "s", "version_info": {}})"),
       varno::ds::INVALID_ARGUMENT, {},
       missing + R"({"quarvin_id": "1", "security_token": <Redacted>, "version_info": {}})"},
      {"blank in a value",
       FakeResponse::Reply(200, R"({"quarvin_id": "45 67", "security_token": "s", "version_info": "v"})"),
       varno::ds::INVALID_ARGUMENT, {},
       missing + R"({"quarvin_id": "45 67", "security_token": <Redacted>, "version_info": "v"})"},
      {"line break in a value",
       FakeResponse::Reply(
           200, R"({"quarvin_id": "1", "security_token": "s\r\nX-Evil: 1", "version_info": "v"})"),
       varno::ds::INVALID_ARGUMENT, {},
       missing + R"({"quarvin_id": "1", "security_token": <Redacted>, "version_info": "v"})"},
      {"empty body", FakeResponse::Reply(200, ""), varno::ds::INVALID_ARGUMENT, {},
       "Failed to parse checkin json: "},
      {"nesting beyond the reader's limit", FakeResponse::Reply(200, deep),
       varno::ds::INVALID_ARGUMENT, {},
       "Failed to parse checkin json: " + std::string(256, '[') + "... (5000 bytes)"},
      {"error code", FakeResponse::Reply(500, R"({"security_token": "s3cr3t"})"),
       varno::ds::INVALID_ARGUMENT, {},
       R"(Failed to checkin with error code 500: {"security_token": <Redacted>})"},
      {"no code", FakeResponse::Reply(0), varno::ds::INVALID_ARGUMENT, {},
       "Failed to checkin with error code 0: "},
      {"transport failure", FakeResponse::TransportFailure(varno::ds::NETWORK_TRANSPORT_ERROR),
       varno::ds::NETWORK_TRANSPORT_ERROR, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.provider().Clear();
    // A client per case restarts the request indexes: 0 is the check-in and 1 the registration. It
    // is declared before the connection and so outlives it.
    testing::RecordingHttpClient client(&executor_);
    auto connection = MakeTarnConnection("k", "app", "123456789012", kConnectionBase, kCheckinBase,
                                         kRegistrationBase, kTokenTtl, absl::Seconds(60),
                                         &network_, &metrics_, &client, [this] { return now_; });
    int calls = 0;
    Status status = varno::ds::UNKNOWN_STATUS;
    HarkAuthData data;
    connection->Initialize(HarkAuthData(), [&](Status s, const HarkAuthData& d) {
      ++calls;
      status = s;
      data = d;
    });
    // A code of 0 in the table marks a reply without a code. It is taken out here so the
    // connection sees a missing value, which it logs as error code 0.
    if (c.response.http_code == 0) {
      FakeResponse no_code = c.response;
      no_code.http_code.reset();
      client.Respond(0, no_code);
    } else {
      client.Respond(0, c.response);
    }
    executor_.RunDueTasks();

    // Copied before the registration is answered, so the lines belong to the check-in alone.
    std::vector<std::string> lines = Lines();
    if (c.status == varno::ds::SUCCESS) {
      // Must stop the test on failure, because request(1) below does not exist if no registration
      // was sent.
      ASSERT_EQ(client.request_count(), 2u);
      EXPECT_EQ(client.request(1).headers.at(0).second,
                "Venlogin " + c.credentials.client_id() + ":" + c.credentials.security_token());
      client.Respond(1, FakeResponse::Reply(200, "token=t"));
      executor_.RunDueTasks();
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(status, varno::ds::SUCCESS);
      EXPECT_EQ(data.credentials.SerializeAsString(), c.credentials.SerializeAsString());
      EXPECT_THAT(lines, ElementsAre("tarn_connection.cc:operator() TarnConnection checkin success."));
    } else {
      EXPECT_EQ(client.request_count(), 1u);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(status, c.status);
      // A failed check-in hands the caller empty data; no half-read credentials leak out.
      EXPECT_EQ(data, HarkAuthData());
      // Two lines are expected in this order: the request delegate first says what was wrong with
      // the reply, then Initialize's callback logs the resulting status.
      const std::string failure = "tarn_connection.cc:operator() TarnConnection checkin failure: " +
                                  StatusText(c.status);
      if (c.line.empty()) {
        EXPECT_THAT(lines, ElementsAre(failure));
      } else {
        EXPECT_THAT(lines, ElementsAre("tarn_connection.cc:OnResponseComplete " + c.line, failure));
      }
    }
    // The replies with the marker s3cr3t are ones that get quoted in the log, so this proves the
    // security token is redacted both for an incomplete reply and for an error code. It looks at
    // the full texts, not the reduced ones.
    for (const std::string& line : capture_.texts()) EXPECT_THAT(line, Not(HasSubstr("s3cr3t")));
  }
}

// The token is all that follows a leading "token=", so "token=a=b" gives "a=b". The reply must
// start with that text, hold a non-empty token and have no trailing newline. Failing replies are
// logged with the token redacted, even when other text stands before "token=".
TEST_F(TarnConnectionTest, RegistrationReplies) {
  struct Case {
    std::string name;
    FakeResponse response;
    Status status;
    std::string token;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"token", FakeResponse::Reply(200, "token=abc"), varno::ds::SUCCESS, "abc", ""},
      {"201 and an equals sign", FakeResponse::Reply(201, "token=a=b"), varno::ds::SUCCESS, "a=b",
       ""},
      {"empty token", FakeResponse::Reply(200, "token="), varno::ds::INVALID_ARGUMENT, "",
       "Failed to get register HARK token from response: token=<Redacted>"},
      {"trailing newline", FakeResponse::Reply(200, "token=abc\n"), varno::ds::INVALID_ARGUMENT, "",
       "Failed to get register HARK token from response: token=<Redacted>\\n"},
      {"not a token line", FakeResponse::Reply(200, "Error=PHONE_REGISTRATION_ERROR"),
       varno::ds::INVALID_ARGUMENT, "",
       "Failed to get register HARK token from response: Error=PHONE_REGISTRATION_ERROR"},
      {"prefixed", FakeResponse::Reply(200, "xtoken=abc"), varno::ds::INVALID_ARGUMENT, "",
       "Failed to get register HARK token from response: xtoken=<Redacted>"},
      {"error code", FakeResponse::Reply(401, "token=abc"), varno::ds::INVALID_ARGUMENT, "",
       "Failed to get register HARK token with error code 401: token=<Redacted>"},
      {"transport failure", FakeResponse::TransportFailure(varno::ds::CANCELLED),
       varno::ds::CANCELLED, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.provider().Clear();
    testing::RecordingHttpClient client(&executor_);
    auto connection = MakeTarnConnection("k", "app", "123456789012", kConnectionBase, kCheckinBase,
                                         kRegistrationBase, kTokenTtl, absl::Seconds(60),
                                         &network_, &metrics_, &client, [this] { return now_; });
    HarkAuthData partial;
    partial.credentials = testing::TestCredentials();
    int calls = 0;
    Status status = varno::ds::UNKNOWN_STATUS;
    HarkAuthData data;
    connection->Initialize(partial, [&](Status s, const HarkAuthData& d) {
      ++calls;
      status = s;
      data = d;
    });
    client.Respond(0, c.response);
    executor_.RunDueTasks();

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, c.status);
    // The credentials survive a failed registration and come back with the error status. Passed to
    // Initialize again, they save the caller another check-in.
    EXPECT_EQ(data.credentials.SerializeAsString(), testing::TestCredentials().SerializeAsString());
    EXPECT_EQ(data.token.value(), c.token);
    // No token means no stamp: the creation time stays 0 on failure, so it cannot pass for a token
    // made just now.
    EXPECT_EQ(data.token.creation_time_ms(), c.token.empty() ? 0 : absl::ToUnixMillis(kNow));
    std::vector<std::string> lines = Lines();
    // Guards the erase below, which is undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());  // "credentials already set."
    if (c.line.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      EXPECT_THAT(lines, ElementsAre("tarn_connection.cc:OnResponseComplete " + c.line));
    }
  }
}

// Empty data has nothing to delete, so the callback runs inside the call and no request is sent.
// Otherwise the reply is judged like a registration's: "token=gone" succeeds, while "deleted=1" is
// INVALID_ARGUMENT despite its code 200.
TEST_F(TarnConnectionTest, PurgeReportsTheRegistrationStatusOrSucceedsAtOnce) {
  auto connection = Make();
  std::vector<Status> statuses;
  connection->PurgeAuthData(HarkAuthData(), [&](Status s) { statuses.push_back(s); });
  EXPECT_THAT(statuses, ElementsAre(varno::ds::SUCCESS));  // nothing to delete
  EXPECT_EQ(client_.request_count(), 0u);

  connection->PurgeAuthData(AuthData(), [&](Status s) { statuses.push_back(s); });
  connection->PurgeAuthData(AuthData(), [&](Status s) { statuses.push_back(s); });
  client_.Respond(0, FakeResponse::Reply(200, "token=gone"));
  client_.Respond(1, FakeResponse::Reply(200, "deleted=1"));
  executor_.RunDueTasks();
  EXPECT_THAT(statuses,
              ElementsAre(varno::ds::SUCCESS, varno::ds::SUCCESS, varno::ds::INVALID_ARGUMENT));
}

// An acknowledgement accepts 200 alone; 201, which check-in and registration accept, is
// TEMPORARILY_UNAVAILABLE here. Refused codes are logged and passed to the network delegate. A
// missing code is handled as 0 and also fails an assertion. A transport failure takes precedence:
// the 404 beside it is neither logged nor passed on.
TEST_F(TarnConnectionTest, AckReplies) {
  struct Case {
    std::string name;
    FakeResponse response;
    Status status;
    // Full lines with their prefixes, unlike in the tables above, because they come from two
    // source files.
    std::vector<std::string> lines;
    std::vector<int> http_errors;
    size_t assertions;
  };
  const std::string unexpected = "hark.cc:GetAndRecordStatusFromAshvaleHttpCode Ashvale Ack got unexpected response code ";
  const std::vector<Case> cases = {
      {"200", FakeResponse::Reply(200, "{}"), varno::ds::SUCCESS, {}, {}, 0},
      {"201", FakeResponse::Reply(201), varno::ds::TEMPORARILY_UNAVAILABLE,
       {unexpected + "201",
        "tarn_connection.cc:OnResponseComplete Ack failure Status::TEMPORARILY_UNAVAILABLE "},
       {201}, 0},
      {"403", FakeResponse::Reply(403, "denied\x01"), varno::ds::AUTH_ERROR,
       {"tarn_connection.cc:OnResponseComplete Ack failure Status::AUTH_ERROR denied\\x01"},
       {403}, 0},
      {"no code", FakeResponse{std::nullopt, {}, {}, varno::ds::SUCCESS},
       varno::ds::TEMPORARILY_UNAVAILABLE,
       {"hark.cc:GetAndRecordStatusFromAshvaleHttpCode Assertion failed (0xF6F03174): http_code > 0",
        unexpected + "0",
        "tarn_connection.cc:OnResponseComplete Ack failure Status::TEMPORARILY_UNAVAILABLE "},
       {0}, 1},
      {"transport failure wins", FakeResponse{404, {}, {}, varno::ds::TIMEOUT_EXCEEDED},
       varno::ds::TIMEOUT_EXCEEDED, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.provider().Clear();
    // Delegates of its own let each case compare its HTTP errors and assertion count from zero.
    testing::ScriptedNetworkDelegate network;
    testing::CountingMetricsDelegate metrics;
    testing::RecordingHttpClient client(&executor_);
    auto connection = MakeTarnConnection("k", "app", "1", kConnectionBase, kCheckinBase,
                                         kRegistrationBase, kTokenTtl, absl::Seconds(60), &network,
                                         &metrics, &client, [this] { return now_; });
    std::vector<Status> statuses;
    connection->Ack(AuthData(), "m-1", [&](Status s) { statuses.push_back(s); });
    client.Respond(0, c.response);
    executor_.RunDueTasks();
    EXPECT_THAT(statuses, ElementsAre(c.status));
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(network.http_errors(), c.http_errors);
    EXPECT_EQ(metrics.total(), c.assertions);
  }
}

// The token is exactly at its time to live and so no longer reusable. The assertions tell of the
// caller's mistake but do not block: both requests still go out and the service's answer decides.
TEST_F(TarnConnectionTest, ConnectAndAckWithStaleDataFailTheirAssertionsAndStillSend) {
  auto connection = Make();
  const HarkAuthData stale = AuthData(kNow - kTokenTtl);
  connection->Connect(stale, [](Status) {},
                      [](const std::string&, const std::string&, const Json::Value&) {}, [] {},
                      [](Status) {});
  connection->Ack(stale, "m", [](Status) {});
  EXPECT_THAT(metrics_.assertion_ids(), ElementsAre(0x70754BCu, 0x505E66E8u));
  EXPECT_EQ(client_.request_count(), 2u);
  EXPECT_THAT(Lines(), ElementsAre("tarn_connection.cc:Connect Assertion failed (0x70754BC): "
                                   "CanReuseAuthData(auth_data)",
                                   "tarn_connection.cc:Ack Assertion failed (0x505E66E8): "
                                   "CanReuseAuthData(auth_data)"));
}

// The exception reaches the caller and the callback still runs, before the executor has done
// anything, so whoever waits for a status is not left hanging.
TEST_F(TarnConnectionTest, AClientThatThrowsInExecuteStillCompletesTheRequestOnce) {
  auto connection = Make();
  client_.set_throw_on_execute(true);
  std::vector<Status> statuses;
  EXPECT_THROW(connection->Ack(AuthData(), "m", [&](Status s) { statuses.push_back(s); }),
               std::runtime_error);
  EXPECT_THAT(statuses, ElementsAre(varno::ds::NETWORK_TRANSPORT_ERROR));

  // A completion the client still delivers later is dropped.
  client_.Respond(0, FakeResponse::Reply(200));
  executor_.RunDueTasks();
  EXPECT_THAT(statuses, ElementsAre(varno::ds::NETWORK_TRANSPORT_ERROR));
}

// --- The stream ---------------------------------------------------------------

std::string Envelope(const std::vector<std::string>& elements) {
  // Wraps the elements in one serialized StreamBody. Protobuf encodings can be joined end to end,
  // so tests build a longer stream by adding the results together.
  zentor::rpc::StreamBody body;
  for (const std::string& element : elements) body.add_messages(element);
  return body.SerializeAsString();
}

std::string PushedMessage(const std::string& id, const std::string& topic,
                          const std::vector<std::pair<std::string, std::string>>& data) {
  connection_api::ConnectDownstreamResponse response;
  connection_api::Message* message = response.mutable_message();
  message->set_message_id(id);
  message->set_topic(topic);
  for (const auto& entry : data) (*message->mutable_data())[entry.first] = entry.second;
  // The explicit length is needed because the data starts with a NUL, which would end a plain
  // literal. The bytes are not valid UTF-8 either, and the message must be delivered all the same;
  // the handler gets the id, topic and data map.
  message->set_binary_data(std::string("\x00\xFF", 2));
  return response.SerializeAsString();
}

class StreamTest : public TarnConnectionTest {
 protected:
  // Opens a stream whose handlers record into `events_`.
  void Open() {
    connection_ = Make();
    // The flag is shared between the caller and the stream. The caller sets it to disconnect, and
    // the connection sets it itself when a message exceeds the framing limit.
    flag_ = connection_->Connect(
        AuthData(), [this](Status s) { events_.push_back("status " + StatusName(s)); },
        [this](const std::string& id, const std::string& topic, const Json::Value& data) {
          events_.push_back("message " + id + " " + topic + " " + data.toStyledString());
        },
        [this] { events_.push_back("drain"); },
        [this](Status s) { events_.push_back("error " + StatusName(s)); });
  }

  std::unique_ptr<HarkImplementation> connection_;
  std::shared_ptr<std::atomic<bool>> flag_;
  // One list for all four handlers. Open() does not clear it, so tests that open several streams
  // clear it themselves.
  std::vector<std::string> events_;
};

std::string Styled(const Json::Value& value) { return value.toStyledString(); }

// The status handler runs once for the response code, then the messages arrive in order, then the
// drain after a successful completion. An empty data map arrives as a null JSON value, not as an
// empty object.
TEST_F(StreamTest, MessagesArriveInOrderAndTheStreamDrains) {
  Open();
  ASSERT_NE(flag_, nullptr);
  EXPECT_FALSE(flag_->load());
  Json::Value data;
  data["version"] = "41";
  data["title"] = "SYNC";

  const std::string stream =
      Envelope({PushedMessage("m-1", "/topics/a", {{"version", "41"}, {"title", "SYNC"}})}) +
      Envelope({PushedMessage("m-2", "", {})});
  client_.SendResponseCode(0, 200);
  // The cuts after 10 and 11 bytes fall inside the first envelope, so unfinished bytes must be
  // kept from chunk to chunk. The last chunk ends the first envelope and holds the whole second
  // one, so a single chunk may deliver several messages.
  client_.SendBody(0, {stream.substr(0, 10), stream.substr(10, 1), stream.substr(11)});
  client_.Complete(0, varno::ds::SUCCESS);
  executor_.RunDueTasks();

  EXPECT_THAT(events_, ElementsAre("status SUCCESS", "message m-1 /topics/a " + Styled(data),
                                   "message m-2  " + Styled(Json::Value()), "drain"));
  EXPECT_FALSE(client_.pending(0));
  EXPECT_THAT(Lines(), IsEmpty());  // the stream's lines are fine-level
}

// A no-op element is logged and dropped without reaching the message handler, and the real message
// behind it in the same envelope is still delivered.
TEST_F(StreamTest, FineLinesDescribeWhatWasFramed) {
  Logger::SetGlobalLogLevel(kFine);
  Open();
  connection_api::ConnectDownstreamResponse no_op;
  no_op.mutable_no_op();
  client_.SendResponseCode(0, 200);
  client_.SendBody(0, {Envelope({no_op.SerializeAsString(), PushedMessage("m", "t", {})})});
  client_.Complete(0, varno::ds::SUCCESS);
  executor_.RunDueTasks();
  // The level is global to the process. It is put back before the assertions, since a failing
  // ASSERT leaves the function at once and would let fine-level logging spill into later tests.
  Logger::SetGlobalLogLevel(kInfo);

  std::vector<std::string> lines;
  for (const std::string& line : Lines()) {
    // A starts-with test: rfind with position 0 can match only at the beginning. It drops
    // fine-level lines from other source files, which would upset the count.
    if (line.rfind("tarn_connection.cc:", 0) == 0) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], HasSubstr("tarn_connection.cc:OnResponseDataChunkReceived Got stream body: messages: \""));
  EXPECT_EQ(lines[1], "tarn_connection.cc:ProcessMessage Got empty message, ignoring: no_op { }");
  EXPECT_THAT(lines[3], HasSubstr("tarn_connection.cc:ProcessMessage Got message: message { message_id: \"m\""));
  EXPECT_EQ(lines[4], "tarn_connection.cc:OnResponseComplete Got successful response, draining connection.");
  EXPECT_THAT(events_, ElementsAre("status SUCCESS", "message m t " + Styled(Json::Value()), "drain"));
}

TEST_F(StreamTest, AnInvalidElementIsSkippedAndTheNextDelivered) {
  Open();
  client_.SendResponseCode(0, 200);
  // The first element announces a field of 5 bytes but holds one, so it fails to parse as a
  // message. Its own length in the envelope is right, so the framing stays in step and m-3 is
  // found behind it.
  client_.SendBody(0, {Envelope({std::string("\x0A\x05\xFF", 3), PushedMessage("m-3", "t", {})})});
  executor_.RunDueTasks();
  EXPECT_THAT(events_, ElementsAre("status SUCCESS", "message m-3 t " + Styled(Json::Value())));
  EXPECT_THAT(Lines(), ElementsAre("tarn_connection.cc:ProcessMessage Wrong message format, "
                                   "ignoring: \\n\\x05\\xFF"));
}

// The response code goes to the status handler as soon as it is known, and the end of the stream
// goes to the error handler. If the transport fails too, its status replaces the one from the
// code. Without any code the status handler is never called and the error is UNKNOWN_STATUS.
TEST_F(StreamTest, FailingCodesAndTransportsEndInTheErrorHandler) {
  struct Case {
    std::string name;
    std::optional<int32_t> code;
    Status transport;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"401", 401, varno::ds::SUCCESS, {"status AUTH_ERROR", "error AUTH_ERROR"}},
      {"401 then a transport failure", 401, varno::ds::NETWORK_TRANSPORT_ERROR,
       {"status AUTH_ERROR", "error NETWORK_TRANSPORT_ERROR"}},
      {"200 then a time-out", 200, varno::ds::TIMEOUT_EXCEEDED,
       {"status SUCCESS", "error TIMEOUT_EXCEEDED"}},
      {"no code", std::nullopt, varno::ds::SUCCESS, {"error UNKNOWN_STATUS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    testing::RecordingHttpClient client(&executor_);
    auto connection = MakeTarnConnection("k", "a", "1", kConnectionBase, kCheckinBase,
                                         kRegistrationBase, kTokenTtl, absl::Seconds(60),
                                         &network_, &metrics_, &client, [this] { return now_; });
    connection->Connect(
        AuthData(), [this](Status s) { events_.push_back("status " + StatusName(s)); },
        [this](const std::string&, const std::string&, const Json::Value&) {
          events_.push_back("message");
        },
        [this] { events_.push_back("drain"); },
        [this](Status s) { events_.push_back("error " + StatusName(s)); });
    if (c.code) client.SendResponseCode(0, *c.code);
    client.Complete(0, c.transport);
    executor_.RunDueTasks();
    EXPECT_EQ(events_, c.events);
  }
  // The network delegate is shared by the cases: the two 401 replies are reported, while the 200
  // and the missing code add nothing.
  EXPECT_THAT(network_.http_errors(), ElementsAre(401, 401));
}

// 10000 buffered bytes of an unfinished element are tolerated; the next byte sets the stop flag,
// asks the client to cancel and drops the rest of the chunk.
TEST_F(StreamTest, TheFramingLimitCancelsTheStreamAndReportsARetryableStatus) {
  Open();
  // A field announcing more bytes than the limit, then a valid envelope in
  // the same chunk that is never looked at.
  std::string oversized = Envelope({std::string(20000, 'x')});
  std::string first = oversized.substr(0, 10000);
  std::string second = oversized.substr(10000, 1) + Envelope({PushedMessage("never", "t", {})});
  client_.SendResponseCode(0, 200);
  client_.SendBody(0, {first});
  executor_.RunDueTasks();
  EXPECT_FALSE(flag_->load());
  EXPECT_FALSE(client_.cancel_requested(0));

  client_.SendBody(0, {second});
  executor_.RunDueTasks();
  EXPECT_TRUE(flag_->load());
  EXPECT_TRUE(client_.cancel_requested(0));
  EXPECT_THAT(Lines(), ElementsAre("tarn_connection.cc:OnResponseDataChunkReceived Message size "
                                   "too big, cancel connection request"));

  // The cancellation was the connection's own doing, so the transport's CANCELLED is not passed
  // on; the caller gets TEMPORARILY_UNAVAILABLE instead.
  client_.Complete(0, varno::ds::CANCELLED);
  executor_.RunDueTasks();
  EXPECT_THAT(events_, ElementsAre("status SUCCESS", "error TEMPORARILY_UNAVAILABLE"));
}

// Once the flag is set, complete messages are dropped, whoever set it. The two cases still end
// differently: a caller's disconnect drains on a successful completion, but an exceeded limit
// stays an error even when the transport reports success.
TEST_F(StreamTest, NoMessageReachesTheHandlerOnceTheStopFlagIsSet) {
  // Past the limit after its 10001st byte; complete four bytes later.
  const std::string oversized =
      Envelope({PushedMessage("late", "t", {{"k", std::string(9977, 'v')}})});
  // Pins the sizes the case relies on. The map entry takes 9986 bytes with its headers, the id 6,
  // the topic 3 and the binary data 4, in all 9999; the message and envelope headers add 3 each,
  // giving 10005. A change to PushedMessage shifts this sum and the 9977 must follow.
  ASSERT_EQ(oversized.size(), 10005u);
  struct Case {
    std::string name;
    bool disconnect_first;  // the messaging client sets the flag
    std::vector<std::string> calls;
    std::vector<std::string> events;
  };
  std::vector<Case> cases = {
      {"disconnected before a complete message arrives", true,
       {Envelope({PushedMessage("m", "t", {})})},
       {"status SUCCESS", "drain"}},
      {"an oversized message completed by later calls", false,
       {oversized.substr(0, 10001)},
       {"status SUCCESS", "error TEMPORARILY_UNAVAILABLE"}},
  };
  // Sends the last four bytes one by one, so the oversized message becomes complete after the
  // limit was hit. The ordinary message added next shows that the stream does not recover.
  for (size_t i = 10001; i < oversized.size(); ++i) cases[1].calls.push_back(oversized.substr(i, 1));
  cases[1].calls.push_back(Envelope({PushedMessage("next", "t", {})}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    Open();
    // The cases share one client, so the stream just opened is the last request and not number 0.
    const size_t stream = client_.request_count() - 1;
    client_.SendResponseCode(stream, 200);
    executor_.RunDueTasks();
    // Set after the response code was delivered, which is why the status event still appears.
    if (c.disconnect_first) flag_->store(true);
    for (const std::string& call : c.calls) {
      client_.SendBody(stream, {call});
      executor_.RunDueTasks();
      // Checked after every call, because later data must not clear the flag.
      EXPECT_TRUE(flag_->load());
    }
    client_.Complete(stream, varno::ds::SUCCESS);
    executor_.RunDueTasks();
    EXPECT_EQ(events_, c.events);
  }
}

// Calls the request delegate directly, as an HTTP client would. Both ways of asking for body data
// answer 0 bytes, and the asynchronous calls run their callbacks before returning, so a client
// needs no executor turn for them.
TEST_F(StreamTest, TheStreamHasNoBodyAndAsksTheNetworkDelegateIfOnline) {
  Open();
  HttpDelegate* delegate = client_.delegate(0);
  ASSERT_NE(delegate, nullptr);
  char buffer[4];
  EXPECT_EQ(delegate->OnRequestDataRequested(buffer, sizeof buffer), 0u);
  std::vector<uint32_t> answers;
  delegate->OnRequestDataRequestedAsync(buffer, sizeof buffer,
                                        [&](uint32_t n) { answers.push_back(n); });
  EXPECT_THAT(answers, ElementsAre(0u));
  // One scripted answer, false, is used up by the first question and the second gets true, so the
  // delegate asks anew each time and keeps no earlier answer.
  network_.QueueOnlineAnswers({false});
  EXPECT_FALSE(delegate->IsOnline());
  EXPECT_TRUE(delegate->IsOnline());
  bool flushed = false;
  delegate->FlushReceivedDataChunksAsync([&] { flushed = true; });
  EXPECT_TRUE(flushed);
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace corva
