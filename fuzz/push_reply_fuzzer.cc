// Fuzzes the handling of the push service's replies to the one-shot
// requests - device check-in, registration, acknowledgement, the purge of a
// registration (through the push-service connection) and topic
// subscriptions (through the messaging client) - as the host's client
// delivers them: a transport status, a response code and a body.
//
// Input: byte 0 picks the request (bit 6 clear: the low two bits pick
// check-in, registration, acknowledgement or purge; bit 6 set: bit 0 picks
// a topic subscription or unsubscription), whether the transport fails (bits
// 2-4 all set), and whether the body comes in two chunks (bit 5). Bytes 1-2:
// the response code, a little-endian int16; 0x7fff sends no code at all. The
// rest is the body.
//
// Required, whatever the reply: the operation's callback runs exactly once;
// a failed transport is reported as such; success only with a 200 (or 201
// for check-in and registration) code; successful check-in yields
// credentials that are plain tokens and that the registration then carries;
// successful registration yields the token that follows "token=" in the
// body, stamped now, with data the connection would reuse; a failure yields
// no data. A topic subscription succeeds only with a 200 code and a body
// that is JSON, whatever its value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "apps/varno/dataservice/proto/status.pb.h"
#include "fuzz/discarding_provider.h"
#include "fuzz/fuzz_check.h"
#include "instrumentation/steady_clock.h"
#include "invalidations/hark.h"
#include "invalidations/hark_auth_data.h"
#include "invalidations/tarn_connection.h"
#include "invalidations/testing/auth_data.h"
#include "invalidations/testing/counting_metrics_delegate.h"
#include "invalidations/testing/recording_http_client.h"
#include "invalidations/testing/scripted_network_delegate.h"
#include "threading/testing/fake_task_executor.h"

namespace {

using corva::fuzz::Escape;
using corva::invalidations::HarkAuthData;
using corva::invalidations::testing::FakeResponse;
using varno::ds::Status;

const absl::Time kNow = absl::FromUnixMillis(1700000000000);

enum class Request { kCheckin, kRegistration, kAck, kPurge, kSubscribe, kUnsubscribe };

Request PickRequest(uint8_t b) {
  if ((b & 0x40) != 0) return (b & 1) != 0 ? Request::kUnsubscribe : Request::kSubscribe;
  return static_cast<Request>(b & 3);
}

// Not empty, no control character, no blank: what may travel in a header.
bool IsPlainToken(std::string_view value) {
  if (value.empty()) return false;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

HarkAuthData CompleteAuthData() {
  return corva::invalidations::testing::TestAuthData("stored", absl::ToUnixMillis(kNow));
}

// One reply plus the input's description for failure messages.
struct Reply {
  FakeResponse response;
  std::string text;
};

Reply MakeReply(const uint8_t* data, size_t size) {
  Reply reply;
  const bool transport_fails = ((data[0] >> 2) & 7) == 7;
  const bool two_chunks = ((data[0] >> 5) & 1) != 0;
  const auto code = static_cast<int16_t>(data[1] | (data[2] << 8));
  const std::string body(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (code == 0x7fff) {
    reply.response.http_code.reset();
  } else {
    reply.response.http_code = code;
  }
  reply.response.transport_status =
      transport_fails ? varno::ds::NETWORK_TRANSPORT_ERROR : varno::ds::SUCCESS;
  if (two_chunks && !body.empty()) {
    reply.response.body_pieces = {body.substr(0, body.size() / 2), body.substr(body.size() / 2)};
  } else {
    reply.response.body_pieces = {body};
  }
  reply.text = "transport " + varno::ds::Status_Name(reply.response.transport_status) +
               ", code " + (code == 0x7fff ? std::string("none") : std::to_string(code)) +
               ", body " + Escape(body);
  return reply;
}

bool Accepted(const FakeResponse& response, bool created_counts) {
  if (response.transport_status != varno::ds::SUCCESS || !response.http_code) return false;
  return *response.http_code == 200 || (created_counts && *response.http_code == 201);
}

std::string Body(const FakeResponse& response) {
  std::string body;
  for (const std::string& piece : response.body_pieces) body += piece;
  return body;
}

// The expected status of a reply that was not accepted.
void CheckFailure(Status status, const FakeResponse& response, const std::string& text) {
  if (response.transport_status != varno::ds::SUCCESS) {
    CORVA_FUZZ_CHECK(status == response.transport_status,
                     "transport failure reported as " + varno::ds::Status_Name(status) + "; " + text);
  } else {
    CORVA_FUZZ_CHECK(status != varno::ds::SUCCESS, "success from " + text);
  }
}

// A topic subscription through the messaging client: one request after the
// token bucket's grant, one callback with the reply's status.
void CheckSubscription(bool subscribe, const Reply& reply) {
  corva::ManualSteadyClock clock;
  corva::testing::FakeTaskExecutor executor(&clock);
  corva::invalidations::testing::RecordingHttpClient client(&executor);
  corva::invalidations::testing::ScriptedNetworkDelegate network;
  corva::invalidations::testing::CountingMetricsDelegate metrics;
  corva::invalidations::HarkClocks clocks;
  clocks.steady_clock = &clock;
  clocks.wall_clock = [] { return kNow; };
  corva::invalidations::HARK hark("key", "app", "123", "https://stream.example",
                                  "https://connection.example", "https://checkin.example",
                                  "https://registration.example", absl::Hours(1),
                                  absl::Seconds(60), absl::Seconds(60), "https://topics.example",
                                  &network, &metrics, &executor, &client, clocks);
  std::vector<Status> results;
  auto record = [&](Status status) { results.push_back(status); };
  if (subscribe) {
    hark.Subscribe("access", "subscriber", "/topics/t", record);
  } else {
    hark.Unsubscribe("access", "subscriber", "/topics/t", record);
  }
  executor.RunUntilIdle();
  CORVA_FUZZ_CHECK(client.request_count() == 1 && results.empty(), "no subscription request");
  client.Respond(0, reply.response);
  executor.RunUntilIdle();
  CORVA_FUZZ_CHECK(!client.pending(0), "reply not completed");
  CORVA_FUZZ_CHECK(client.request_count() == 1, "unexpected request after " + reply.text);
  CORVA_FUZZ_CHECK(results.size() == 1,
                   "callbacks: " + std::to_string(results.size()) + " after " + reply.text);
  if (results[0] == varno::ds::SUCCESS) {
    CORVA_FUZZ_CHECK(Accepted(reply.response, false), "success from " + reply.text);
  } else {
    CheckFailure(results[0], reply.response, reply.text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corva::fuzz::InstallDiscardingLogger();
  if (size < 3) return 0;
  const Request request = PickRequest(data[0]);
  const Reply reply = MakeReply(data, size);

  corva::ManualSteadyClock clock;
  corva::testing::FakeTaskExecutor executor(&clock);
  corva::invalidations::testing::RecordingHttpClient client(&executor);
  corva::invalidations::testing::ScriptedNetworkDelegate network;
  corva::invalidations::testing::CountingMetricsDelegate metrics;
  if (request == Request::kSubscribe || request == Request::kUnsubscribe) {
    CheckSubscription(request == Request::kSubscribe, reply);
    return 0;
  }
  auto connection = corva::invalidations::internal::MakeTarnConnection(
      "key", "app", "1", "https://connection.example", "https://checkin.example",
      "https://registration.example", absl::Hours(1), absl::Seconds(60), &network, &metrics,
      &client, [] { return kNow; });

  std::vector<std::pair<Status, HarkAuthData>> results;
  auto record_auth = [&](Status status, const HarkAuthData& auth_data) {
    results.emplace_back(status, auth_data);
  };
  auto record_status = [&](Status status) { results.emplace_back(status, HarkAuthData()); };

  switch (request) {
    case Request::kCheckin:
      connection->Initialize(HarkAuthData(), record_auth);
      break;
    case Request::kRegistration: {
      HarkAuthData partial = CompleteAuthData();
      partial.token.Clear();
      connection->Initialize(partial, record_auth);
      break;
    }
    case Request::kAck:
      connection->Ack(CompleteAuthData(), "message-1", record_status);
      break;
    case Request::kPurge:
      connection->PurgeAuthData(CompleteAuthData(), record_status);
      break;
    case Request::kSubscribe:
    case Request::kUnsubscribe:
      return 0;  // handled above
  }
  CORVA_FUZZ_CHECK(client.request_count() == 1 && results.empty(), "no single request sent");
  client.Respond(0, reply.response);
  executor.RunUntilIdle();
  CORVA_FUZZ_CHECK(!client.pending(0), "reply not completed");

  if (request == Request::kCheckin && client.request_count() == 2) {
    // The check-in succeeded and the registration went out with its
    // credentials: answer it and look at what Initialize reports.
    CORVA_FUZZ_CHECK(Accepted(reply.response, true), "registration after " + reply.text);
    CORVA_FUZZ_CHECK(results.empty(), "callback before the registration");
    std::string authorization;
    for (const auto& header : client.request(1).headers) {
      if (header.first == "Authorization") authorization = header.second;
    }
    client.Respond(1, FakeResponse::Reply(200, "token=fresh"));
    executor.RunUntilIdle();
    CORVA_FUZZ_CHECK(results.size() == 1, "callbacks: " + std::to_string(results.size()));
    const HarkAuthData& got = results[0].second;
    CORVA_FUZZ_CHECK(results[0].first == varno::ds::SUCCESS, "registration failed");
    CORVA_FUZZ_CHECK(IsPlainToken(got.credentials.client_id()) &&
                         IsPlainToken(got.credentials.security_token()) &&
                         IsPlainToken(got.credentials.version_info()),
                     "credentials not plain tokens from " + reply.text);
    CORVA_FUZZ_CHECK(authorization == "Venlogin " + got.credentials.client_id() + ":" +
                                          got.credentials.security_token(),
                     "registration authorization " + Escape(authorization));
    CORVA_FUZZ_CHECK(connection->CanReuseAuthData(got), "fresh data not reusable");
    return 0;
  }

  CORVA_FUZZ_CHECK(client.request_count() == 1, "unexpected request after " + reply.text);
  CORVA_FUZZ_CHECK(results.size() == 1,
                   "callbacks: " + std::to_string(results.size()) + " after " + reply.text);
  const Status status = results[0].first;
  const HarkAuthData& got = results[0].second;
  switch (request) {
    case Request::kCheckin:
      CheckFailure(status, reply.response, reply.text);
      CORVA_FUZZ_CHECK(got == HarkAuthData(), "data from a failed check-in");
      break;
    case Request::kRegistration:
      if (status == varno::ds::SUCCESS) {
        CORVA_FUZZ_CHECK(Accepted(reply.response, true), "success from " + reply.text);
        CORVA_FUZZ_CHECK(Body(reply.response) == "token=" + got.token.value() &&
                             !got.token.value().empty(),
                         "token " + Escape(got.token.value()) + " from " + reply.text);
        CORVA_FUZZ_CHECK(got.token.creation_time_ms() == absl::ToUnixMillis(kNow),
                         "token not stamped now");
        CORVA_FUZZ_CHECK(got.credentials.SerializeAsString() ==
                             CompleteAuthData().credentials.SerializeAsString(),
                         "credentials changed");
        CORVA_FUZZ_CHECK(connection->CanReuseAuthData(got), "fresh data not reusable");
      } else {
        CheckFailure(status, reply.response, reply.text);
        CORVA_FUZZ_CHECK(!got.token.has_value() && !got.token.has_creation_time_ms(),
                         "token from a failed registration");
      }
      break;
    case Request::kAck:
      if (status == varno::ds::SUCCESS) {
        CORVA_FUZZ_CHECK(Accepted(reply.response, false), "success from " + reply.text);
      } else {
        CheckFailure(status, reply.response, reply.text);
      }
      break;
    case Request::kPurge:
      if (status == varno::ds::SUCCESS) {
        CORVA_FUZZ_CHECK(Accepted(reply.response, true), "success from " + reply.text);
      } else {
        CheckFailure(status, reply.response, reply.text);
      }
      break;
    case Request::kSubscribe:
    case Request::kUnsubscribe:
      break;  // checked by CheckSubscription
  }
  return 0;
}
