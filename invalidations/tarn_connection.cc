/*
 * Talks to the push service over HTTP: it obtains device credentials and a registration token,
 * holds the message stream open and acknowledges messages. Initialize checks the device in if the
 * credentials are incomplete and then registers it; Connect and Ack expect the resulting auth
 * data. Each request goes to ExecuteRequest together with a delegate of its own, which owns the
 * callback and turns the reply into a status. On the stream, ConnectDelegate frames the body into
 * envelopes and passes their messages on, and an atomic stop flag shared with the caller of
 * Connect ends it.
 */
#include "invalidations/tarn_connection.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "apps/varno/dataservice/proto/status.pb.h"
#include "instrumentation/logger.h"
#include "invalidations/hark.h"
#include "invalidations/loggable_text.h"
#include "invalidations/post_http_delegate.h"
#include "invalidations/status_text.h"
#include "invalidations/stream_body_framer.h"
#include "invalidations/url_builder.h"
#include "re2/re2.h"
#include "transport/request_context.h"
#include "zentor/ashvale/tarn/connection/v1alpha1/connection_api.pb.h"
#include "zentor/rpc/stream_body.pb.h"

namespace corva {
namespace invalidations {
namespace internal {
namespace {

using varno::ds::Status;
namespace connection_api = zentor::ashvale::tarn::connection::v1alpha1;

// Holds nothing about the device, so each check-in sends the same bytes.
constexpr char kCheckinBody[] = "{'checkin': {}, 'version': 3}";

// Whether `value` can travel as one token of a header or form: not empty,
// no control character, no blank.
bool IsPlainToken(absl::string_view value) {
  if (value.empty()) return false;
  for (const char ch : value) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters. With it they pass.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Decides whether Initialize can skip the check-in and whether PurgeAuthData has anything to send.
// Stored credentials with a line break or a blank count as missing, just like empty ones.
bool IsComplete(const HarkCredentials& credentials) {
  return IsPlainToken(credentials.client_id()) && IsPlainToken(credentials.security_token()) &&
         IsPlainToken(credentials.version_info());
}

// A header value must not end the header early.
bool IsSafeHeaderValue(absl::string_view value) {
  // The length of 3 is needed: without it the set would end before its NUL and only CR and LF
  // would be found. Blanks and empty values pass, unlike in IsPlainToken, because the
  // Authorization value itself contains blanks.
  return value.find_first_of(absl::string_view("\r\n\0", 3)) == absl::string_view::npos;
}

// `value` encoded for an application/x-www-form-urlencoded body: ASCII
// letters, digits and *-._ stay, a blank becomes '+', every other byte %XX.
std::string FormValue(absl::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char ch : value) {
    // Keeps c >> 4 within 0 to 15; a negative char would index outside kHex.
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      encoded.push_back(ch);
    } else if (c == ' ') {
      encoded.push_back('+');
    } else {
      // Works byte by byte: '/' is 0x2F and becomes %2F, and a two-byte UTF-8 character becomes
      // two escapes, as in %C3%A9.
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
  }
  return encoded;
}

// A member of the check-in reply as text: a string as it is, a number in
// the JSON library's text form, true and false as words, a missing member or
// null as "". False when the member cannot be text (an array or an object)
// or the reply is not an object.
bool MemberText(const Json::Value& root, const char* name, std::string* text) {
  // Cleared first, so that a false result leaves no old text behind.
  text->clear();
  // JsonCpp allows looking up a member by name only on an object or null, so other replies must be
  // turned away before the lookup.
  if (!root.isObject()) return false;
  // On a const value the lookup yields null for a missing member and adds nothing to `root`.
  const Json::Value& member = root[name];
  if (member.isArray() || member.isObject()) return false;
  *text = member.asString();
  // Also true with empty text for a missing member; CheckinDelegate then rejects it through
  // IsPlainToken.
  return true;
}

// --- Replies of the one-shot requests ---------------------------------------

class CheckinDelegate : public PostHttpDelegate {
 public:
  using Completion = std::function<void(Status, const HarkCredentials&)>;

  CheckinDelegate(NetworkDelegate* network_delegate, std::string body, Completion completion)
      : PostHttpDelegate(network_delegate, std::move(body)), completion_(std::move(completion)) {}

 protected:
  using PostHttpDelegate::OnResponseComplete;
  // Checks the transport, the HTTP code, the JSON and the values in that order, and each path
  // calls the completion once. A transport failure keeps its own status, while an unusable reply
  // becomes INVALID_ARGUMENT; both come with empty credentials.
  void OnResponseComplete(Status transport_status, int http_code, std::string body) override {
    if (transport_status != varno::ds::SUCCESS) {
      completion_(transport_status, HarkCredentials());
      return;
    }
    if (http_code != 200 && http_code != 201) {
      // The body may contain the security token, so writing it out raw would put that into the
      // log.
      CORVA_LOG(kError) << "Failed to checkin with error code " << http_code << ": "
                        << LoggableCheckinReply(body);
      completion_(varno::ds::INVALID_ARGUMENT, HarkCredentials());
      return;
    }
    Json::Value root;
    if (!ParseJsonString(body, &root)) {
      CORVA_LOG(kError) << "Failed to parse checkin json: " << LoggableCheckinReply(body);
      completion_(varno::ds::INVALID_ARGUMENT, HarkCredentials());
      return;
    }
    // Filled only after all three values have passed, so no caller sees a partial set. An id sent
    // as the number 123 is accepted as the text "123".
    HarkCredentials credentials;
    std::string client_id;
    std::string security_token;
    std::string version_info;
    // The values go into request headers and forms as they stand: anything
    // but plain tokens counts as missing.
    if (MemberText(root, "quarvin_id", &client_id) &&
        MemberText(root, "security_token", &security_token) &&
        MemberText(root, "version_info", &version_info) && IsPlainToken(client_id) &&
        IsPlainToken(security_token) && IsPlainToken(version_info)) {
      credentials.set_client_id(std::move(client_id));
      credentials.set_security_token(std::move(security_token));
      credentials.set_version_info(std::move(version_info));
      completion_(varno::ds::SUCCESS, credentials);
      return;
    }
    CORVA_LOG(kError) << "quarvin_id, security_token or version_info missing from checkin: "
                      << LoggableCheckinReply(body);
    completion_(varno::ds::INVALID_ARGUMENT, HarkCredentials());
  }

 private:
  Completion completion_;
};

const RE2& RegistrationTokenPattern() {
  // Built on first use and never destroyed, so it stays usable during program exit. FullMatch
  // needs the whole body to fit and '.' does not match a newline: "token=abc" yields "abc", while
  // "token=" or a body with a trailing line break fails.
  static const RE2* const pattern = new RE2("token=(.+)");
  return *pattern;
}

class RegisterDelegate : public PostHttpDelegate {
 public:
  using Completion = std::function<void(Status, const HarkToken&)>;

  RegisterDelegate(NetworkDelegate* network_delegate, std::string body, const WallClock& now,
                   Completion completion)
      : PostHttpDelegate(network_delegate, std::move(body)),
        now_(now),
        completion_(std::move(completion)) {}

 protected:
  using PostHttpDelegate::OnResponseComplete;
  // Follows the same order as the check-in reply: transport, HTTP code, then content, with an
  // empty token on each failure.
  void OnResponseComplete(Status transport_status, int http_code, std::string body) override {
    if (transport_status != varno::ds::SUCCESS) {
      completion_(transport_status, HarkToken());
      return;
    }
    if (http_code != 200 && http_code != 201) {
      CORVA_LOG(kError) << "Failed to get register HARK token with error code " << http_code
                        << ": " << LoggableRegistrationReply(body);
      completion_(varno::ds::INVALID_ARGUMENT, HarkToken());
      return;
    }
    std::string value;
    // A purge is answered through this delegate too, so it also counts as successful only if the
    // reply has the token= form.
    if (RE2::FullMatch(body, RegistrationTokenPattern(), &value)) {
      HarkToken token;
      token.set_value(std::move(value));
      // The moment the reply is handled, not the moment the request was sent. CanReuseAuthData
      // counts the token's lifetime from here.
      token.set_creation_time_ms(absl::ToUnixMillis(now_()));
      completion_(varno::ds::SUCCESS, token);
      return;
    }
    CORVA_LOG(kError) << "Failed to get register HARK token from response: "
                      << LoggableRegistrationReply(body);
    completion_(varno::ds::INVALID_ARGUMENT, HarkToken());
  }

 private:
  // A copy, so the delegate can read the time after the connection is gone.
  const WallClock now_;
  Completion completion_;
};

class AckDelegate : public PostHttpDelegate {
 public:
  using Completion = std::function<void(Status)>;

  AckDelegate(NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
              std::string body, Completion completion)
      : PostHttpDelegate(network_delegate, std::move(body)),
        network_delegate_(network_delegate),
        metrics_delegate_(metrics_delegate),
        completion_(std::move(completion)) {}

 protected:
  using PostHttpDelegate::OnResponseComplete;
  // An acknowledgement succeeds or fails by its HTTP code alone; the body is used just for the
  // log.
  void OnResponseComplete(Status transport_status, int http_code, std::string body) override {
    if (transport_status != varno::ds::SUCCESS) {
      completion_(transport_status);
      return;
    }
    // Reached only when the transport succeeded, so a request that failed on the way is not
    // recorded here as an "Ack" result.
    const Status status = GetAndRecordStatusFromAshvaleHttpCode("Ack", http_code,
                                                                network_delegate_, metrics_delegate_);
    if (status != varno::ds::SUCCESS) {
      CORVA_LOG(kError) << "Ack failure " << StatusText(status) << " " << LoggableBytes(body);
    }
    completion_(status);
  }

 private:
  NetworkDelegate* const network_delegate_;
  MetricsDelegate* const metrics_delegate_;
  Completion completion_;
};

// --- The stream -------------------------------------------------------------

// The delegate of the streaming connect request: maps the response code,
// frames the endless body into envelopes and hands each pushed message to
// the message handler; the drain or the error handler ends the stream.
class ConnectDelegate : public HttpDelegate {
 public:
  ConnectDelegate(NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
                  HarkImplementation::StatusCallback status_handler,
                  HarkImplementation::MessageHandler message_handler,
                  HarkImplementation::DrainHandler drain_handler,
                  HarkImplementation::StatusCallback error_handler)
      : network_delegate_(network_delegate),
        metrics_delegate_(metrics_delegate),
        status_handler_(std::move(status_handler)),
        message_handler_(std::move(message_handler)),
        drain_handler_(std::move(drain_handler)),
        error_handler_(std::move(error_handler)) {}

  // The request has no body.
  uint32_t OnRequestDataRequested(char*, uint32_t) override { return 0; }
  // Answers at once, on the caller's stack; 0 tells that there is nothing to send.
  void OnRequestDataRequestedAsync(char*, uint32_t, std::function<void(uint32_t)> done) override {
    done(0);
  }

  // Keeps the mapped status for OnResponseComplete, which needs it to tell a drain from an error.
  // The status handler hears of failures as well as successes.
  void OnResponseCodeReceived(int32_t http_code) override {
    response_status_ = GetAndRecordStatusFromAshvaleHttpCode("Connect", http_code,
                                                             network_delegate_, metrics_delegate_);
    status_handler_(response_status_);
  }

  void OnResponseHeaderReceived(std::string, std::string) override {}

  // Once the stop flag is set - by the framing limit below or by the
  // messaging client disconnecting - the stream is over for this delegate:
  // bytes that the client still delivers are dropped. Framed further, they
  // would hand messages to a client that has let the stream go, and an
  // oversized field, taken one byte per call past the limit, would in the
  // end be delivered after all.
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    if (ShouldCancelRequest()) return;
    for (const Buffer& chunk : buffer) {
      const char* data = chunk.data();
      // A size that is not positive counts as empty. Cast without the check, a negative one would
      // become a huge length.
      size_t size = chunk.size() > 0 ? static_cast<size_t>(chunk.size()) : 0;
      // Take can stop after one envelope with bytes left, so the rest is offered again: a chunk
      // with fields of 20 and 30 bytes takes two rounds. The loop relies on Take consuming at
      // least one byte each time.
      while (size > 0) {
        size_t consumed = 0;
        const StreamBodyFramer::TakeResult result = framer_.Take(data, size, &consumed);
        data += consumed;
        size -= consumed;
        if (result == StreamBodyFramer::TakeResult::kLimitExceeded) {
          CORVA_LOG(kError) << "Message size too big, cancel connection request";
          // The same flag that Connect returned to its caller, who can therefore see this stop
          // too. It also makes later calls of this method return at once.
          should_cancel_request()->exchange(true);
          // The flag alone cannot tell this stop from a disconnect by the caller, and
          // OnResponseComplete reports the two differently.
          cancelled_for_size_ = true;
          return;  // the rest of this call's bytes are dropped
        }
        if (result == StreamBodyFramer::TakeResult::kEnvelope) {
          // Belongs to the framer, so it is used up before the next Take.
          const zentor::rpc::StreamBody& envelope = framer_.envelope();
          CORVA_LOG(kFine) << "Got stream body: " << envelope.ShortDebugString();
          // Only `messages` elements are acted on; an envelope without them, such as one that
          // carries a status, is just logged.
          for (const std::string& element : envelope.messages()) ProcessMessage(element);
        }
      }
    }
  }

  // Bytes are framed as they arrive, so there is nothing to flush and the callback can run right
  // away.
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override { callback(); }

  // Calls exactly one of the drain and error handlers. The size check comes first because the
  // cancelled request may end with either a success or a failure from the transport.
  void OnResponseComplete(Status transport_status) override {
    if (cancelled_for_size_ && response_status_ == varno::ds::SUCCESS) {
      // The stream was healthy; only one oversized message ended it. Report
      // a status that is retried, whatever the client says of the cancel.
      error_handler_(varno::ds::TEMPORARILY_UNAVAILABLE);
      return;
    }
    // Both must be good: the transport can succeed while the server answered with an error code.
    if (transport_status == varno::ds::SUCCESS && response_status_ == varno::ds::SUCCESS) {
      CORVA_LOG(kFine) << "Got successful response, draining connection.";
      drain_handler_();
      return;
    }
    // A transport failure takes precedence, since response_status_ may still be UNKNOWN_STATUS if
    // no code ever arrived.
    error_handler_(transport_status != varno::ds::SUCCESS ? transport_status : response_status_);
  }

  // Without a network delegate the device counts as online.
  bool IsOnline() override { return network_delegate_ == nullptr || network_delegate_->IsOnline(); }

 private:
  // One element of an envelope's `messages`.
  void ProcessMessage(const std::string& bytes) {
    connection_api::ConnectDownstreamResponse response;
    // A malformed element is skipped and the stream goes on; the other elements of the envelope
    // are still handled.
    if (!response.ParseFromString(bytes)) {
      CORVA_LOG(kError) << "Wrong message format, ignoring: " << LoggableBytes(bytes);
      return;
    }
    if (!response.has_message()) {
      CORVA_LOG(kFine) << "Got empty message, ignoring: " << response.ShortDebugString();
      return;
    }
    CORVA_LOG(kFine) << "Got message: " << response.ShortDebugString();
    const connection_api::Message& message = response.message();
    Json::Value data;  // null until the first member
    for (const auto& entry : message.data()) data[entry.first] = entry.second;
    // If the message has no data entries, the handler gets a null value and not an empty object.
    message_handler_(message.message_id(), message.topic(), data);
  }

  // Raw pointers that this class does not delete; they must stay valid until the request has
  // ended.
  NetworkDelegate* const network_delegate_;
  MetricsDelegate* const metrics_delegate_;
  HarkImplementation::StatusCallback status_handler_;
  HarkImplementation::MessageHandler message_handler_;
  HarkImplementation::DrainHandler drain_handler_;
  HarkImplementation::StatusCallback error_handler_;
  // Keeps this value until a response code arrives, so a stream that ends before then is not taken
  // for a drain.
  Status response_status_ = varno::ds::UNKNOWN_STATUS;
  // Holds an unfinished field between calls, which is why each stream needs a framer of its own.
  StreamBodyFramer framer_;
  // The framing limit, not the client or the messaging client, ended the
  // stream.
  bool cancelled_for_size_ = false;
};

// --- The connection ---------------------------------------------------------

class TarnConnection : public HarkImplementation {
 public:
  // The API key is checked once, here, and an empty `now` is replaced by absl::Now, so the methods
  // use both without looking again.
  TarnConnection(const std::string& web_api_key, const std::string& app_identifier,
                 const std::string& authorized_entity, const std::string& connection_base_uri,
                 const std::string& device_checkin_base_uri,
                 const std::string& device_registration_base_uri, absl::Duration token_ttl,
                 absl::Duration connection_max_idle, NetworkDelegate* network_delegate,
                 MetricsDelegate* metrics_delegate, HttpClient* http_client, WallClock now)
      : web_api_key_(AcceptedApiKey(web_api_key)),
        app_identifier_(app_identifier),
        authorized_entity_(authorized_entity),
        connection_base_uri_(connection_base_uri),
        device_checkin_base_uri_(device_checkin_base_uri),
        device_registration_base_uri_(device_registration_base_uri),
        token_ttl_(token_ttl),
        connection_max_idle_(connection_max_idle),
        network_delegate_(network_delegate),
        metrics_delegate_(metrics_delegate),
        http_client_(http_client),
        now_(now ? std::move(now) : WallClock(&absl::Now)) {}

  // The end of the lifetime is excluded: with a lifetime of one hour, a token created at 1,000 ms
  // can be reused up to but not at 3,601,000 ms.
  bool CanReuseAuthData(const HarkAuthData& auth_data) const override {
    return IsComplete(auth_data.credentials) && !auth_data.token.value().empty() &&
           now_() < absl::FromUnixMillis(auth_data.token.creation_time_ms()) + token_ttl_;
  }

  void Initialize(const HarkAuthData& partial_auth_data, InitializeCallback callback) override {
    // Initialize is meant for auth data that still lacks something; data that can be reused should
    // go straight to Connect.
    CORVA_ASSERT(metrics_delegate_, 0xAD2198AF, !CanReuseAuthData(partial_auth_data));

    // Registers the device with `credentials` and reports the outcome.
    auto register_device = [this, callback](const HarkCredentials& credentials) {
      // This lambda uses `this`, so it may run only while the connection exists. The completion
      // inside it captures copies alone and does not need the connection.
      SendRegisterRequest(credentials, /*purge=*/false,
                          [credentials, callback](Status status, const HarkToken& token) {
                            HarkAuthData auth_data;
                            // Set even when the registration failed. Passed back to Initialize,
                            // these credentials spare the next attempt the check-in.
                            auth_data.credentials = credentials;
                            auth_data.token = token;
                            callback(status, auth_data);
                          });
    };

    // The usual case when only the token has expired: the device keeps its identity and just
    // registers again.
    if (IsComplete(partial_auth_data.credentials)) {
      CORVA_LOG(kInfo) << "TarnConnection checkin credentials already set.";
      register_device(partial_auth_data.credentials);
      return;
    }
    // The check-in completes after this call; the registration it starts
    // needs this connection, which may be gone by then.
    SendCheckinRequest([alive = std::weak_ptr<const char>(alive_), register_device, callback](
                           Status status, const HarkCredentials& credentials) {
      // Must come before register_device, which uses the connection. When the connection is gone,
      // the callback is not called either.
      if (alive.expired()) return;
      if (status == varno::ds::SUCCESS) {
        CORVA_LOG(kInfo) << "TarnConnection checkin success.";
        register_device(credentials);
        return;
      }
      CORVA_LOG(kError) << "TarnConnection checkin failure: " << StatusText(status);
      // No credentials were obtained, so the caller gets empty auth data with the status of the
      // check-in.
      callback(status, HarkAuthData());
    });
  }

  // The handlers move into the delegate, which calls them as the response comes in. The caller
  // ends the stream by setting the returned flag to true.
  std::shared_ptr<std::atomic<bool>> Connect(const HarkAuthData& auth_data,
                                             StatusCallback status_handler,
                                             MessageHandler message_handler,
                                             DrainHandler drain_handler,
                                             StatusCallback error_handler) override {
    CORVA_ASSERT(metrics_delegate_, 0x70754BC, CanReuseAuthData(auth_data));

    RequestContext request;
    request.url = Url(connection_base_uri_, "/v1alpha1:connectDownstream");
    request.max_idle = connection_max_idle_;
    AddConnectionHeaders(auth_data.credentials, &request);

    auto delegate = std::make_unique<ConnectDelegate>(
        network_delegate_, metrics_delegate_, std::move(status_handler),
        std::move(message_handler), std::move(drain_handler), std::move(error_handler));
    // Has to be fetched before the delegate is moved away below. The shared pointer keeps the flag
    // valid for the caller even after the delegate is destroyed.
    std::shared_ptr<std::atomic<bool>> should_disconnect = delegate->should_cancel_request();
    ExecuteRequest(http_client_, request, std::move(delegate));
    return should_disconnect;
  }

  void Ack(const HarkAuthData& auth_data, const std::string& message_id,
           StatusCallback callback) override {
    CORVA_ASSERT(metrics_delegate_, 0x505E66E8, CanReuseAuthData(auth_data));

    connection_api::AckRequest ack_request;
    ack_request.mutable_ack()->set_message_id(message_id);
    // Serialized ahead of the request because its size goes into request_body_size; after the move
    // into the delegate it could no longer be read.
    std::string body = ack_request.SerializeAsString();

    RequestContext request;
    request.http_method = HttpMethod::POST;
    request.url = Url(connection_base_uri_, "/v1alpha1:ack");
    request.has_body_data_sender = true;
    request.request_body_size = static_cast<int64_t>(body.size());
    AddConnectionHeaders(auth_data.credentials, &request);

    ExecuteRequest(http_client_, request,
                   std::make_unique<AckDelegate>(network_delegate_, metrics_delegate_,
                                                 std::move(body), std::move(callback)));
  }

  // Sends the registration request again with the delete parameter. It needs the credentials only,
  // so it also works when the token is empty or expired.
  void PurgeAuthData(const HarkAuthData& auth_data, StatusCallback callback) override {
    if (!IsComplete(auth_data.credentials)) {
      // Runs the callback before PurgeAuthData returns, so callers must be ready for that.
      callback(varno::ds::SUCCESS);  // nothing registered
      return;
    }
    SendRegisterRequest(auth_data.credentials, /*purge=*/true,
                        [callback](Status status, const HarkToken&) { callback(status); });
  }

 private:
  // Static, as it runs while the members are still being initialized. A refused key does not stop
  // construction; the empty string takes its place.
  static std::string AcceptedApiKey(const std::string& web_api_key) {
    if (IsSafeHeaderValue(web_api_key)) return web_api_key;
    CORVA_LOG(kError) << "Refusing the web API key: it holds a line break or NUL; requests carry "
                         "an empty key";
    return std::string();
  }

  static std::string Url(const std::string& base, const std::string& path) {
    UrlBuilder builder(base);
    builder.AppendPath(path);
    // The move is needed to avoid a copy, as a member of a local object is not moved on return by
    // itself.
    return std::move(builder.url);
  }

  // "checkin <client id>:<security token> <version info>".
  static std::string MakeCheckinAuthorization(const HarkCredentials& credentials) {
    // Credentials 12, ab and v1 give "checkin 12:ab v1".
    return "checkin " + credentials.client_id() + ":" + credentials.security_token() + " " +
           credentials.version_info();
  }

  // The headers of the stream and acknowledgement requests. Credentials
  // that would break the header (only data that fails CanReuseAuthData can)
  // are refused: the Authorization value is then sent empty.
  void AddConnectionHeaders(const HarkCredentials& credentials, RequestContext* request) const {
    // Checking the joined text covers all three parts at once.
    std::string authorization = MakeCheckinAuthorization(credentials);
    if (!IsSafeHeaderValue(authorization)) {
      CORVA_LOG(kError) << "Refusing credentials that hold a line break or NUL; the request "
                           "carries an empty authorization";
      authorization.clear();
    }
    // Added without a check, because AcceptedApiKey has already filtered it.
    request->headers.emplace_back("X-Zent-Api-Key", web_api_key_);
    request->headers.emplace_back("Authorization", std::move(authorization));
    request->headers.emplace_back("Content-Type", "application/x-protobuf");
  }

  // Carries no Authorization header, since this is the request that obtains the credentials.
  void SendCheckinRequest(std::function<void(Status, const HarkCredentials&)> completion) {
    std::string body = kCheckinBody;
    RequestContext request;
    request.http_method = HttpMethod::POST;
    request.url = Url(device_checkin_base_uri_, "/checkin");
    request.has_body_data_sender = true;
    // Taken before the body is moved into the delegate.
    request.request_body_size = static_cast<int64_t>(body.size());
    request.headers.emplace_back("Content-Type", "application/json");
    ExecuteRequest(http_client_, request,
                   std::make_unique<CheckinDelegate>(network_delegate_, std::move(body),
                                                     std::move(completion)));
  }

  // Registers the device, or with `purge` removes the registration; the two requests differ in one
  // form parameter. The completion receives the token parsed by RegisterDelegate.
  void SendRegisterRequest(const HarkCredentials& credentials, bool purge,
                           std::function<void(Status, const HarkToken&)> completion) {
    // Only the values are encoded, the names being fixed text: an app identifier "my app" is sent
    // as app=my+app. An unencoded '&' in a value would start a new parameter.
    std::string body = "&device=" + FormValue(credentials.client_id()) +
                       "&info=" + FormValue(credentials.version_info()) +
                       "&app=" + FormValue(app_identifier_) +
                       "&sender=" + FormValue(authorized_entity_) + "&X-scope=*";
    if (purge) body += "&delete=1";

    RequestContext request;
    request.http_method = HttpMethod::POST;
    request.url = Url(device_registration_base_uri_, "/register");
    request.has_body_data_sender = true;
    request.request_body_size = static_cast<int64_t>(body.size());
    // Not checked for line breaks here. Initialize and PurgeAuthData pass only credentials whose
    // parts are plain tokens, and a new caller has to ensure the same. The security token travels
    // in this header and is not part of the form.
    request.headers.emplace_back(
        "Authorization", "Venlogin " + credentials.client_id() + ":" + credentials.security_token());
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    ExecuteRequest(http_client_, request,
                   std::make_unique<RegisterDelegate>(network_delegate_, std::move(body), now_,
                                                      std::move(completion)));
  }

  // Empty if the key given to the constructor was refused.
  const std::string web_api_key_;
  const std::string app_identifier_;
  const std::string authorized_entity_;
  const std::string connection_base_uri_;
  const std::string device_checkin_base_uri_;
  const std::string device_registration_base_uri_;
  // Counted from the token's creation_time_ms.
  const absl::Duration token_ttl_;
  const absl::Duration connection_max_idle_;
  // This and the next two pointers are not owned. They are also passed on with requests that can
  // outlast the connection, so they must stay valid until those have finished.
  NetworkDelegate* const network_delegate_;
  MetricsDelegate* const metrics_delegate_;
  HttpClient* const http_client_;
  // Never empty, since the constructor supplies a default; CanReuseAuthData and the registration
  // delegate call it without a test.
  const WallClock now_;
  // Held only by this connection; request completions that need it keep a
  // weak reference.
  const std::shared_ptr<const char> alive_ = std::make_shared<const char>('\0');
};

}  // namespace

// The way to create the connection from outside, as the class is local to this source file. The
// caller owns the result and keeps ownership of the three raw pointers. If the result is destroyed
// before a check-in reply arrives, the callback given to Initialize does not run.
std::unique_ptr<HarkImplementation> MakeTarnConnection(
    const std::string& web_api_key, const std::string& app_identifier,
    const std::string& authorized_entity, const std::string& connection_base_uri,
    const std::string& device_checkin_base_uri, const std::string& device_registration_base_uri,
    absl::Duration token_ttl, absl::Duration connection_max_idle,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    HttpClient* http_client, WallClock now) {
  return std::make_unique<TarnConnection>(
      web_api_key, app_identifier, authorized_entity, connection_base_uri,
      device_checkin_base_uri, device_registration_base_uri, token_ttl, connection_max_idle,
      network_delegate, metrics_delegate, http_client, std::move(now));
}

}  // namespace internal
}  // namespace invalidations
}  // namespace corva
