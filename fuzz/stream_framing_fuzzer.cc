// Fuzzes the framing of the streaming connect response as the host's client
// delivers it: the stream's bytes, cut into chunks and chunk calls of random
// sizes, go through the stream delegate of the push-service connection.
//
// Input: byte 0 holds the number P of plan bytes (low five bits) and the
// chunk call before which the messaging client disconnects, storing true in
// the stop flag (high three bits; 0: never). Then P plan bytes, used in
// turn and over again: each gives a chunk of (b & 0x7f) bytes (0 stands for
// 4096), and b & 0x80 ends the chunk call after that chunk (the last chunk
// always does). The rest is the stream.
//
// Expected: what one framer finds in the whole stream taken in one piece, up
// to the byte that passes the framing limit; for short streams that framer is
// also held to the plain reference framer. The target requires:
// - one message-handler call per pushed message of those envelopes, in
//   order, each during the chunk call that holds the envelope's last byte,
//   and no other call;
// - the stop flag set at the end of the chunk call that holds the byte beyond
//   the limit and not earlier (or by the disconnect);
// - no handler call once the flag is set, whoever set it;
// - the stream's end reported once: an error with TEMPORARILY_UNAVAILABLE
//   when the limit stopped it, the drain handler otherwise.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "apps/varno/dataservice/proto/status.pb.h"
#include "fuzz/discarding_provider.h"
#include "fuzz/fuzz_check.h"
#include "instrumentation/steady_clock.h"
#include "invalidations/hark_auth_data.h"
#include "invalidations/stream_body_framer.h"
#include "invalidations/tarn_connection.h"
#include "invalidations/testing/counting_metrics_delegate.h"
#include "invalidations/testing/recording_http_client.h"
#include "invalidations/testing/reference_stream_body_framer.h"
#include "invalidations/testing/scripted_network_delegate.h"
#include "json/value.h"
#include "threading/testing/fake_task_executor.h"
#include "zentor/ashvale/tarn/connection/v1alpha1/connection_api.pb.h"
#include "zentor/rpc/stream_body.pb.h"

namespace {

using corva::fuzz::Escape;
using corva::invalidations::internal::StreamBodyFramer;
namespace connection_api = zentor::ashvale::tarn::connection::v1alpha1;

const absl::Time kNow = absl::FromUnixMillis(1700000000000);

struct Pushed {
  std::string id;
  std::string topic;
  std::map<std::string, std::string> data;
  size_t call = 0;  // the chunk call it was (or is to be) delivered in

  bool operator==(const Pushed& o) const {
    return id == o.id && topic == o.topic && data == o.data && call == o.call;
  }
};

std::string Describe(const std::vector<Pushed>& messages) {
  std::string out;
  for (const Pushed& m : messages) {
    out += "  [call " + std::to_string(m.call) + "] id=" + Escape(m.id) +
           " topic=" + Escape(m.topic) + " data={";
    for (const auto& entry : m.data) out += Escape(entry.first) + ":" + Escape(entry.second) + ",";
    out += "}\n";
  }
  return out;
}

// The chunk calls of one input: for each call, its chunks.
using Plan = std::vector<std::vector<std::string>>;

Plan MakePlan(std::string_view plan_bytes, std::string_view stream) {
  Plan calls(1);
  size_t pos = 0;
  size_t next = 0;
  while (pos < stream.size()) {
    const unsigned char b = plan_bytes.empty() ? 0x80 : plan_bytes[next++ % plan_bytes.size()];
    size_t length = b & 0x7f;
    if (length == 0) length = 4096;
    calls.back().emplace_back(stream.substr(pos, length));
    pos += calls.back().back().size();
    if ((b & 0x80) != 0 && pos < stream.size()) calls.emplace_back();
  }
  if (calls.back().empty()) calls.pop_back();
  return calls;
}

// The pushed messages that one envelope carries, as the handler receives them.
void AddPushed(const zentor::rpc::StreamBody& envelope, size_t call, std::vector<Pushed>* out) {
  for (const std::string& element : envelope.messages()) {
    connection_api::ConnectDownstreamResponse response;
    if (!response.ParseFromString(element) || !response.has_message()) continue;
    Pushed pushed{response.message().message_id(), response.message().topic(), {}, call};
    for (const auto& entry : response.message().data()) pushed.data[entry.first] = entry.second;
    out->push_back(std::move(pushed));
  }
}

// The envelopes of the whole stream, as serialized bytes, checked against
// the reference framer when the stream is short enough for it.
void CheckAgainstReference(std::string_view stream, const std::vector<std::string>& envelopes,
                           bool limit_passed) {
  if (stream.size() > 2048) return;  // the reference is quadratic
  corva::invalidations::testing::ReferenceStreamBodyFramer reference;
  std::vector<std::string> want;
  const auto result = reference.Feed(
      stream.data(), stream.size(),
      [&](const zentor::rpc::StreamBody& envelope) { want.push_back(envelope.SerializeAsString()); });
  CORVA_FUZZ_CHECK(want == envelopes && (result == StreamBodyFramer::FeedResult::kLimitExceeded) ==
                                            limit_passed,
                   "framer and reference differ on " + Escape(stream));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corva::fuzz::InstallDiscardingLogger();
  if (size < 1) return 0;
  const size_t plan_size = data[0] & 0x1f;
  const size_t disconnect_call = data[0] >> 5;  // 1-based; 0: never
  if (size < 1 + plan_size) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view plan_bytes = input.substr(1, plan_size);
  const std::string_view stream = input.substr(1 + plan_size);
  const Plan calls = MakePlan(plan_bytes, stream);

  // Which call holds each byte.
  std::vector<size_t> call_of_byte;
  for (size_t c = 0; c < calls.size(); ++c) {
    for (const std::string& chunk : calls[c]) call_of_byte.insert(call_of_byte.end(), chunk.size(), c + 1);
  }

  // The whole stream in one piece.
  StreamBodyFramer whole;
  std::vector<std::string> envelopes;
  std::vector<Pushed> framed;
  std::optional<size_t> limit_call;
  for (size_t pos = 0; pos < stream.size();) {
    size_t consumed = 0;
    const auto result = whole.Take(stream.data() + pos, stream.size() - pos, &consumed);
    CORVA_FUZZ_CHECK(consumed > 0 && consumed <= stream.size() - pos,
                     "Take consumed " + std::to_string(consumed));
    pos += consumed;
    if (result == StreamBodyFramer::TakeResult::kEnvelope) {
      envelopes.push_back(whole.envelope().SerializeAsString());
      AddPushed(whole.envelope(), call_of_byte[pos - 1], &framed);
    } else if (result == StreamBodyFramer::TakeResult::kLimitExceeded) {
      limit_call = call_of_byte[pos - 1];
      break;
    }
  }
  CheckAgainstReference(stream, envelopes, limit_call.has_value());

  // The same stream through the connection's stream delegate.
  corva::ManualSteadyClock clock;
  corva::testing::FakeTaskExecutor executor(&clock);
  corva::invalidations::testing::RecordingHttpClient client(&executor);
  corva::invalidations::testing::ScriptedNetworkDelegate network;
  corva::invalidations::testing::CountingMetricsDelegate metrics;
  auto connection = corva::invalidations::internal::MakeTarnConnection(
      "key", "app", "1", "https://connection.example", "https://checkin.example",
      "https://registration.example", absl::Hours(1), absl::Seconds(60), &network, &metrics,
      &client, [] { return kNow; });
  corva::invalidations::HarkAuthData auth_data;
  auth_data.credentials.set_client_id("1");
  auth_data.credentials.set_security_token("2");
  auth_data.credentials.set_version_info("3");
  auth_data.token.set_value("t");
  auth_data.token.set_creation_time_ms(absl::ToUnixMillis(kNow));

  size_t current_call = 0;
  std::vector<Pushed> delivered;
  std::vector<std::string> ends;
  std::shared_ptr<std::atomic<bool>> flag;
  bool handler_after_stop = false;
  flag = connection->Connect(
      auth_data, [](varno::ds::Status) {},
      [&](const std::string& id, const std::string& topic, const Json::Value& value) {
        if (flag->load()) handler_after_stop = true;
        Pushed pushed{id, topic, {}, current_call};
        CORVA_FUZZ_CHECK(value.isNull() || value.isObject(), "data is " + value.toStyledString());
        for (const std::string& name : value.getMemberNames()) {
          CORVA_FUZZ_CHECK(value[name].isString(), "member " + Escape(name) + " not a string");
          pushed.data[name] = value[name].asString();
        }
        CORVA_FUZZ_CHECK(!value.isObject() || !pushed.data.empty(), "empty object as data");
        delivered.push_back(std::move(pushed));
      },
      [&] { ends.push_back("drain"); },
      [&](varno::ds::Status status) { ends.push_back("error " + varno::ds::Status_Name(status)); });
  CORVA_FUZZ_CHECK(flag != nullptr && !flag->load(), "no fresh stop flag");
  client.SendResponseCode(0, 200);
  executor.RunDueTasks();

  // The call after which the flag must be set, and whether the limit set it.
  std::optional<size_t> stop_call;
  bool stopped_by_limit = false;
  for (size_t c = 1; c <= calls.size(); ++c) {
    if (c == disconnect_call && !stop_call) {
      flag->store(true);
      stop_call = c - 1;
    }
    current_call = c;
    client.SendBody(0, calls[c - 1]);
    executor.RunDueTasks();
    if (!stop_call && limit_call == c) {
      stop_call = c;
      stopped_by_limit = true;
    }
    const bool want_set = stop_call.has_value();
    CORVA_FUZZ_CHECK(flag->load() == want_set,
                     "stop flag " + std::string(flag->load() ? "set" : "clear") +
                         " after chunk call " + std::to_string(c) + " of " +
                         std::to_string(calls.size()) + " in " + Escape(stream));
  }
  current_call = calls.size() + 1;
  client.Complete(0, varno::ds::SUCCESS);
  executor.RunDueTasks();

  std::vector<Pushed> expected;
  for (const Pushed& pushed : framed) {
    if (!stop_call || pushed.call <= *stop_call) expected.push_back(pushed);
  }
  CORVA_FUZZ_CHECK(!handler_after_stop, "message handler called after the stop flag was set");
  CORVA_FUZZ_CHECK(delivered == expected,
                   "delivered:\n" + Describe(delivered) + "expected:\n" + Describe(expected) +
                       "stream: " + Escape(stream));
  const std::string want_end = stopped_by_limit ? "error TEMPORARILY_UNAVAILABLE" : "drain";
  CORVA_FUZZ_CHECK(ends.size() == 1 && ends[0] == want_end,
                   "end of stream: " + (ends.empty() ? std::string("none") : ends[0]) +
                       (ends.size() > 1 ? " and more" : "") + "; expected " + want_end);
  return 0;
}
