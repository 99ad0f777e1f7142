/*
 * Keeps one push message stream open, acknowledges its messages and manages topic subscriptions,
 * all on the thread that built the object. state_ drives the stream: Connect opens it, a drain
 * re-opens it, and Initialize, Connect or PurgeAuthData on an open stream first stop it through
 * Disconnect and then start over. Messages go from OnNotification to AckChange to OnAckComplete,
 * one acknowledgement at a time, and reach the caller after theirs completes. Subscriptions queue
 * for a token and go on from OnSubscribeComplete. Callbacks given to the connection, the token
 * bucket and the pacer pass through WhileAlive, so late ones do nothing after destruction.
 */
#include "invalidations/hark.h"

#include <limits>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/string_view.h"
#include "apps/varno/corva/proto/options.pb.h"
#include "instrumentation/logger.h"
#include "invalidations/loggable_text.h"
#include "invalidations/post_http_delegate.h"
#include "invalidations/status_text.h"
#include "invalidations/url_builder.h"
#include "transport/token_bucket.h"

namespace corva {
namespace invalidations {

using varno::ds::Status;

namespace {

// A stream that lasts this long, or delivers a message, is healthy: the
// re-connection after it is never paced.
constexpr absl::Duration kHealthyStreamLifetime = absl::Seconds(1);

// The topic of messages whose "title" is this.
constexpr char kComplianceTitle[] = "SYNC_WITH_EMM";
constexpr char kComplianceTopic[] = "/topics/private/compliance";

// The topic of the user's own space.
constexpr char kMyVarnoTopic[] = "Varno";

// Runs `callback` unless it is empty.
template <typename Callback, typename... Args>
void RunIfSet(const Callback& callback, Args&&... args) {
  if (callback) callback(std::forward<Args>(args)...);
}

// `text` for a single-quoted string of the subscription body: a quote or
// backslash gets a backslash before it, everything else stays.
std::string SingleQuoted(absl::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (const char c : text) {
    // The backslash has to be escaped along with the quote, or a text ending in one would swallow
    // the closing quote. For example, it's becomes it\'s.
    if (c == '\\' || c == '\'') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted;
}

// A header value must not end the header early.
bool IsSafeHeaderValue(absl::string_view value) {
  // The explicit length of 3 keeps the NUL in the search set; a plain literal would end before it.
  return value.find_first_of(absl::string_view("\r\n\0", 3)) == absl::string_view::npos;
}

// The delegate of one topic subscription request: turns the reply into a
// Status and runs `completion` once with it. Owned by the HTTP client; the
// two delegates are not owned and outlive it.
class QuiloSubscriptionDelegate : public internal::PostHttpDelegate {
 public:
  QuiloSubscriptionDelegate(NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
                            std::string body, std::function<void(Status)> completion)
      : PostHttpDelegate(network_delegate, std::move(body)),
        network_delegate_(network_delegate),
        metrics_delegate_(metrics_delegate),
        completion_(std::move(completion)) {}

 protected:
  using PostHttpDelegate::OnResponseComplete;
  // Each path runs completion_ exactly once. A transport failure is passed on as it is, without
  // looking at the HTTP code; otherwise the code decides, and a 200 reply must also hold parsable
  // JSON to count as a success.
  void OnResponseComplete(Status transport_status, int http_code, std::string body) override {
    if (transport_status != varno::ds::SUCCESS) {
      completion_(transport_status);
      return;
    }
    const Status status = GetAndRecordStatusFromAshvaleHttpCode(
        "QuiloSubscriptionDelegate", http_code, network_delegate_, metrics_delegate_);
    if (status != varno::ds::SUCCESS) {
      CORVA_LOG(kError) << "Quilo subscription failed with error code " << http_code << " "
                        << internal::LoggableBytes(body);
      completion_(status);
      return;
    }
    Json::Value root;
    // Parsing is the whole check: the parsed value itself is not used.
    if (internal::ParseJsonString(body, &root)) {
      completion_(varno::ds::SUCCESS);
      return;
    }
    CORVA_LOG(kError) << "Failed to parse Quilo subscription json: "
                      << internal::LoggableBytes(body);
    completion_(varno::ds::INVALID_ARGUMENT);
  }

 private:
  NetworkDelegate* const network_delegate_;
  MetricsDelegate* const metrics_delegate_;
  // For requests made by HARK this is a WhileAlive wrapper, so a reply that comes after HARK is
  // destroyed ends here without effect.
  std::function<void(Status)> completion_;
};

}  // namespace

// Maps an HTTP code to a Status and reports codes other than 200 to the network delegate, which
// may be null. 200 alone is a success; 404 gives AUTH_ERROR, and 503, or even 204, is logged and
// gives TEMPORARILY_UNAVAILABLE, as does 429.
Status GetAndRecordStatusFromAshvaleHttpCode(const std::string& operation, int http_code,
                                             NetworkDelegate* network_delegate,
                                             MetricsDelegate* metrics_delegate) {
  CORVA_ASSERT(metrics_delegate, 0xF6F03174, http_code > 0);
  if (http_code == 200) return varno::ds::SUCCESS;

  if (network_delegate != nullptr) network_delegate->RecordAshvaleHttpError(http_code);
  if (http_code == 400) return varno::ds::INVALID_ARGUMENT;
  // Must stand before the range test below, which includes 429 and would turn a temporary refusal
  // into an authorization error.
  if (http_code == 429) return varno::ds::TEMPORARILY_UNAVAILABLE;
  if (http_code >= 401 && http_code <= 499) return varno::ds::AUTH_ERROR;
  CORVA_LOG(kError) << "Ashvale " << operation << " got unexpected response code " << http_code;
  return varno::ds::TEMPORARILY_UNAVAILABLE;
}

// ---- HARK ------------------------------------------------------------------

template <typename F>
auto HARK::WhileAlive(F f) const {
  // Holds a weak reference to alive_, which the destructor resets, and drops the call once that is
  // gone. The function is defined ahead of its users because its return type is deduced from this
  // body. The wrapper is mutable so that it can call an `f` that changes its own captures.
  return [alive = std::weak_ptr<const HARK*>(alive_), f = std::move(f)](auto&&... args) mutable {
    if (alive.expired()) return;
    f(std::forward<decltype(args)>(args)...);
  };
}

// Builds the real connection and hands it to the constructor below, which does the remaining
// setup. The wall clock goes to the connection and the steady clock to HARK itself, where it times
// streams and the token bucket.
HARK::HARK(const std::string& hark_web_api_key, const std::string& app_identifier,
           const std::string& hark_authorized_entity, const std::string& tarn_stream_base_uri,
           const std::string& tarn_connection_base_uri,
           const std::string& device_checkin_base_uri,
           const std::string& device_registration_base_uri, absl::Duration hark_token_ttl,
           absl::Duration tarn_stream_max_idle, absl::Duration tarn_connection_max_idle,
           const std::string& quilo_base_uri, NetworkDelegate* network_delegate,
           MetricsDelegate* metrics_delegate, TaskExecutor* task_executor,
           HttpClient* http_client, const HarkClocks& clocks)
    : HARK(internal::MakeTarnConnection(hark_web_api_key, app_identifier, hark_authorized_entity,
                                        tarn_connection_base_uri, device_checkin_base_uri,
                                        device_registration_base_uri, hark_token_ttl,
                                        tarn_connection_max_idle, network_delegate,
                                        metrics_delegate, http_client, clocks.wall_clock),
           hark_authorized_entity, quilo_base_uri, network_delegate, metrics_delegate,
           task_executor, http_client, clocks.steady_clock) {
  // The connection base address and its idle limit serve the stream.
  static_cast<void>(tarn_stream_base_uri);
  static_cast<void>(tarn_stream_max_idle);
}

// Takes ownership of `implementation`; the delegates, executor, client and clock are kept or
// passed on as plain pointers. A null steady clock is replaced by the real one.
HARK::HARK(std::unique_ptr<internal::HarkImplementation> implementation,
           const std::string& hark_authorized_entity, const std::string& quilo_base_uri,
           NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
           TaskExecutor* task_executor, HttpClient* http_client, SteadyClock* steady_clock)
    : authorized_entity_(hark_authorized_entity),
      quilo_base_uri_(quilo_base_uri),
      implementation_(std::move(implementation)),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      http_client_(http_client),
      steady_clock_(steady_clock != nullptr ? steady_clock : GetRealTimeSteadyClock()),
      alive_(std::make_shared<const HARK*>(this)) {
  // The rates of 0.09 to 0.11 per second amount to roughly one subscription request every 9 to 11
  // seconds.
  options::TokenBucketOptions bucket_options;
  bucket_options.set_min_qps(0.09f);
  bucket_options.set_max_qps(0.11f);
  token_bucket_ = TokenBucket::Create(task_executor, bucket_options, steady_clock_);
}

HARK::~HARK() {
  // Done first, so that callbacks set off by the rest of the destruction already find the object
  // gone.
  alive_.reset();
  // The stream would otherwise run on with nobody listening.
  if (should_disconnect_) should_disconnect_->exchange(true);
}

bool HARK::CanReuseAuthData(const HarkAuthData& auth_data) const {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  return implementation_->CanReuseAuthData(auth_data);
}

// Without a pacer, OnConnectDrain re-connects at once however often streams end. The scheduler is
// not owned and must stay valid while streams can still drain.
void HARK::SetReconnectPacer(BackoffScheduler* scheduler) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  reconnect_pacer_ = scheduler;
}

// Cancels queued subscriptions, stops an open stream and then asks the implementation for fresh
// auth data. The outcome sets state_ before the callback runs, so the callback may call Connect
// directly.
void HARK::Initialize(const HarkAuthData& auth_data, const InitializeCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  CORVA_ASSERT(metrics_delegate_, 0x343E781A, state_ != State::kInitializing);
  CORVA_ASSERT(metrics_delegate_, 0xC26596B, state_ != State::kDraining);
  CORVA_ASSERT(metrics_delegate_, 0x3C5F5267, state_ != State::kPurgingAuthData);
  // A paced re-connection that is still waiting compares its ticket with this field; zero makes it
  // give way to this call.
  paced_reconnect_ = 0;

  CancelOutstandingSubscriptions();

  if (state_ == State::kConnecting || state_ == State::kConnected ||
      state_ == State::kDisconnecting) {
    // Starts over once the stream has stopped. By then state_ is kInitialized, so the second pass
    // goes on below, after cancelling subscriptions queued in the meantime.
    Disconnect([this, auth_data, callback] { Initialize(auth_data, callback); });
    return;
  }

  state_ = State::kInitializing;
  implementation_->Initialize(
      auth_data, WhileAlive([this, callback](Status status, const HarkAuthData& data) {
        if (status == varno::ds::SUCCESS) {
          state_ = State::kInitialized;
          CORVA_LOG(kInfo) << "HARK successfully initiated.";
        } else {
          state_ = State::kNotInitialized;
          CORVA_LOG(kError) << "HARK initialize failure: " << StatusText(status);
        }
        RunIfSet(callback, status, data);
      }));
}

// Opens a stream and ties its four reports to a stream number, so that reports from an earlier
// stream cannot change the state of a later one. It serves new connections and re-connections
// alike; state_ on entry tells them apart.
void HARK::Connect(const HarkAuthData& auth_data, const ConnectCallback& connect_callback,
                   const NotificationCallback& notification_callback) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  CORVA_ASSERT(metrics_delegate_, 0xCF10D848, state_ != State::kInitializing);
  CORVA_ASSERT(metrics_delegate_, 0x73B8ADEC, state_ != State::kPurgingAuthData);
  paced_reconnect_ = 0;

  if (state_ == State::kConnecting || state_ == State::kConnected ||
      state_ == State::kDisconnecting) {
    // Runs this method again after the old stream has ended; OnConnectError has then set
    // kInitialized, so the check above no longer holds.
    Disconnect([this, auth_data, connect_callback, notification_callback] {
      Connect(auth_data, connect_callback, notification_callback);
    });
    return;
  }

  // kDraining is set by OnConnectDrain and by its delayed task just before they call Connect. A
  // re-connection keeps the count of quick drains and does not report success to the caller a
  // second time.
  const bool reconnection = state_ == State::kDraining;
  if (!reconnection) consecutive_quick_drains_ = 0;
  state_ = State::kConnecting;

  if (!CanReuseAuthData(auth_data)) {
    CORVA_LOG(kError) << "HARK connect failure: auth data is not valid";
    // state_ is already kConnecting, one of the states OnConnectError accepts. The callback hears
    // AUTH_ERROR before Connect returns.
    OnConnectError(connect_callback, varno::ds::AUTH_ERROR);
    return;
  }

  // Numbered before the implementation is called, because its callbacks may run inside that call
  // and compare against current_stream_.
  const uint64_t stream = ++last_sequence_;
  current_stream_ = stream;
  stream_started_ = steady_clock_->Now();
  stream_delivered_message_ = false;

  std::shared_ptr<std::atomic<bool>> stop = implementation_->Connect(
      auth_data,
      WhileAlive([this, stream, auth_data, reconnection, connect_callback](Status status) {
        if (stream != current_stream_) return;
        // A success that arrives after Disconnect must not set kConnected again, or the end of the
        // stream would be taken for an error and the waiting operation would not run.
        if (state_ == State::kDisconnecting) return;
        if (status == varno::ds::SUCCESS) {
          state_ = State::kConnected;
          CORVA_LOG(kInfo) << "HARK successfully connected.";
          // The token is a credential: its value stays out of the log.
          CORVA_LOG(kFine) << "HARK token = " << internal::kRedacted;
          if (!reconnection) RunIfSet(connect_callback, varno::ds::SUCCESS);
          return;
        }
        // A failure is just logged here; changing state_ and telling the caller is the work of
        // OnConnectError, reached through the last callback.
        CORVA_LOG(kError) << "HARK connect failure: " << StatusText(status);
      }),
      WhileAlive([this, stream, auth_data, notification_callback](
                     const std::string& message_id, const std::string& topic,
                     const Json::Value& data) {
        // A late message of an earlier stream is still acknowledged and delivered, but it says
        // nothing about the health of the current one.
        if (stream == current_stream_) stream_delivered_message_ = true;
        OnNotification(auth_data, message_id, topic, data, notification_callback);
      }),
      WhileAlive([this, stream, auth_data, connect_callback, notification_callback] {
        if (stream != current_stream_) return;
        OnConnectDrain(auth_data, connect_callback, notification_callback);
      }),
      WhileAlive([this, stream, connect_callback](Status status) {
        if (stream != current_stream_) return;
        OnConnectError(connect_callback, status);
      }));

  // If a callback has already ended this stream or opened another, should_disconnect_ belongs to
  // that later state and must not be overwritten with this stream's flag.
  if (current_stream_ == stream) {
    should_disconnect_ = std::move(stop);
  } else if (stop) {
    // The stream ended or was given up before its request was even handed
    // over (a client that reports inside Execute): make sure it stops.
    stop->exchange(true);
  }
}

// Asks the stream to stop and returns at once. The callback runs later, when the stream reports
// its end, whether as an error or as a drain.
void HARK::Disconnect(const DisconnectCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  CORVA_ASSERT(metrics_delegate_, 0x3FC7FC2B,
               state_ == State::kConnecting || state_ == State::kConnected ||
                   state_ == State::kDisconnecting);

  CORVA_LOG(kInfo) << "Signaling HARK connection to disconnect";
  state_ = State::kDisconnecting;
  // An operation that was already waiting is replaced: it never runs.
  disconnect_callback_ = callback;

  if (should_disconnect_) {
    should_disconnect_->exchange(true);
    return;
  }
  CORVA_LOG(kError) << "HARK::should_disconnect_ is null on state " << static_cast<int>(state_);
  CORVA_ASSERT(metrics_delegate_, 0x557A2673, false);
  // With no flag to raise, no end would be reported, so the stop is completed here. In
  // kDisconnecting, OnConnectError runs disconnect_callback_ and ignores the empty function passed
  // in.
  OnConnectError([](Status) {}, varno::ds::UNKNOWN_STATUS);
}

// Closes the books on a stream that has ended. If a stop was requested, the waiting operation runs
// and connect_callback hears nothing; otherwise connect_callback gets the status. Both ways leave
// kInitialized, from which Connect may be called again.
void HARK::OnConnectError(const ConnectCallback& connect_callback, Status status) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  CORVA_ASSERT(metrics_delegate_, 0xC4A89B2B,
               state_ == State::kConnecting || state_ == State::kConnected ||
                   state_ == State::kDisconnecting);

  // Dropped unrun when this returns: their messages are never reported.
  std::deque<std::function<void()>> dropped_acks = std::move(pending_acks_);
  pending_acks_.clear();

  if (status == varno::ds::TIMEOUT_EXCEEDED && network_delegate_ != nullptr) {
    network_delegate_->RecordAshvaleConnectionTimeout();
  }
  // From here on, further reports of this stream no longer match its number and are ignored.
  current_stream_ = 0;

  if (state_ == State::kDisconnecting) {
    CORVA_LOG(kInfo) << "HARK connection successfully disconnected, running callback";
    state_ = State::kInitialized;
    should_disconnect_.reset();
    // Moved out, with state_ already settled, because the callback is often a new Connect or
    // Initialize that may store its own disconnect callback. Running it in place would risk
    // replacing the function while it runs.
    DisconnectCallback callback = std::move(disconnect_callback_);
    disconnect_callback_ = nullptr;
    RunIfSet(callback);
    return;
  }

  CORVA_ASSERT(metrics_delegate_, 0x4AD5CB6C, !disconnect_callback_);
  CORVA_LOG(kError) << "HARK connection error: " << StatusText(status);
  state_ = State::kInitialized;
  should_disconnect_.reset();
  disconnect_callback_ = nullptr;
  // Last on purpose: the callback may call Connect again, and nothing after it should touch the
  // new stream's state.
  RunIfSet(connect_callback, status);
}

// Re-connects after the service has ended a stream normally. The first quick drain is followed by
// an immediate attempt; from the second in a row, a pacer, if set, delays the next one. A healthy
// stream puts the count back to 0.
void HARK::OnConnectDrain(const HarkAuthData& auth_data, const ConnectCallback& connect_callback,
                          const NotificationCallback& notification_callback) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  CORVA_ASSERT(metrics_delegate_, 0x382580F4, state_ == State::kConnected);

  if (state_ == State::kDisconnecting) {
    // The client ended the stream we asked it to stop as if it had ended
    // normally: the stop is complete, and the operation waiting for it must
    // run rather than be lost to a re-connection.
    OnConnectError(connect_callback, varno::ds::CANCELLED);
    return;
  }

  CORVA_LOG(kInfo) << "HARK connection drained, re-connecting";
  // Either sign is enough: a stream that brought a message after 10 ms is healthy, and so is a
  // silent one that lasted 1 s.
  const bool healthy = stream_delivered_message_ ||
                       steady_clock_->Now() - stream_started_ >= kHealthyStreamLifetime;
  state_ = State::kDraining;
  current_stream_ = 0;
  should_disconnect_.reset();

  if (healthy) {
    consecutive_quick_drains_ = 0;
    if (reconnect_pacer_ != nullptr) reconnect_pacer_->Reset();
  } else {
    ++consecutive_quick_drains_;
  }
  // Two streams ending at once in a row give counts of 1 and 2, so the first is re-opened
  // immediately and the second waits.
  if (reconnect_pacer_ == nullptr || consecutive_quick_drains_ < 2) {
    Connect(auth_data, connect_callback, notification_callback);
    return;
  }

  // The service keeps ending streams at once: wait before asking again.
  // No stream is open meanwhile, so any operation may run and overtakes
  // this re-connection.
  CORVA_LOG(kInfo) << "HARK connection drained again without a message; re-connecting after "
                      "a delay";
  // Not kDraining, because Initialize and PurgeAuthData assert against that state, and a Connect
  // from the caller would pass for a re-connection.
  state_ = State::kInitialized;
  // Shares its counter with the stream numbers, so a ticket is not reused by a later wait.
  const uint64_t ticket = ++last_sequence_;
  paced_reconnect_ = ticket;
  reconnect_pacer_->ComputeNextDelay();
  reconnect_pacer_->Schedule(
      CORVA_LOCATION,
      WhileAlive([this, ticket, auth_data, connect_callback, notification_callback] {
        // Initialize, Connect and PurgeAuthData set the field to 0, and a later wait stores a new
        // ticket; in both cases this task is out of date.
        if (paced_reconnect_ != ticket) return;
        paced_reconnect_ = 0;
        // Marks the Connect below as a re-connection, which keeps the drain count growing and
        // success unreported.
        state_ = State::kDraining;
        Connect(auth_data, connect_callback, notification_callback);
      }));
}

// Follows the pattern of Initialize: cancel queued subscriptions, stop an open stream and start
// over, then purge.
void HARK::PurgeAuthData(const HarkAuthData& auth_data, const StatusCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  CORVA_ASSERT(metrics_delegate_, 0xE7919C65, state_ != State::kInitializing);
  CORVA_ASSERT(metrics_delegate_, 0xF50157C5, state_ != State::kDraining);
  CORVA_ASSERT(metrics_delegate_, 0x81EF8A8D, state_ != State::kPurgingAuthData);
  paced_reconnect_ = 0;

  CancelOutstandingSubscriptions();

  if (state_ == State::kConnecting || state_ == State::kConnected ||
      state_ == State::kDisconnecting) {
    Disconnect([this, auth_data, callback] { PurgeAuthData(auth_data, callback); });
    return;
  }

  state_ = State::kPurgingAuthData;
  implementation_->PurgeAuthData(auth_data, WhileAlive([this, callback](Status status) {
                                   // Set on failure too: after a purge attempt the data no longer
                                   // counts as initialized, whatever the status.
                                   state_ = State::kNotInitialized;
                                   if (status == varno::ds::SUCCESS) {
                                     CORVA_LOG(kInfo) << "HARK auth data successfully purged.";
                                   } else {
                                     CORVA_LOG(kError) << "HARK auth data purging failure: "
                                                       << StatusText(status);
                                   }
                                   RunIfSet(callback, status);
                                 }));
}

// ---- Pushed messages and their acknowledgements ----------------------------

void HARK::OnNotification(const HarkAuthData& auth_data, const std::string& message_id,
                          std::string topic, const Json::Value& data,
                          NotificationCallback callback) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  CORVA_ASSERT(metrics_delegate_, 0x9EBEAE0F, !message_id.empty());
  CORVA_ASSERT(metrics_delegate_, 0x46B8AAF1, !data.empty());

  // Member lookup is meant for JSON objects; an array or a plain value is handled as having
  // neither title nor version.
  const bool has_members = data.isObject();
  const Json::Value* title = has_members ? data.find("title", "title" + 5) : nullptr;
  // The title outranks the topic the message came with.
  if (title != nullptr && *title == Json::Value(kComplianceTitle)) topic = kComplianceTopic;
  CORVA_ASSERT(metrics_delegate_, 0x170C4563, !topic.empty());

  const Json::Value* version_value =
      has_members ? data.find("version", "version" + 7) : nullptr;
  // The version is read from a string alone: "version": "41" is used, while the number 41 counts
  // as missing.
  const std::string version_text =
      version_value != nullptr && version_value->isString() ? version_value->asString() : "";
  int64_t version = 0;
  int64_t parsed = 0;
  // The largest value has no successor: it counts as no version at all.
  if (!version_text.empty() && absl::SimpleAtoi(version_text, &parsed) &&
      parsed != std::numeric_limits<int64_t>::max()) {
    // The caller gets the successor of the pushed version, so "41" is reported as 42. Missing or
    // unparsable text is reported as 0.
    version = parsed + 1;
  } else {
    CORVA_LOG(kError) << "Notification didn't contain change log, using 0";
  }

  // One acknowledgement runs at a time; later messages wait in the queue until OnAckComplete picks
  // them up.
  if (ack_in_flight_) {
    // A plain `this` is enough, since the queue is a member and its entries do not outlive the
    // object.
    pending_acks_.push_back([this, auth_data, message_id, topic, version, callback] {
      AckChange(auth_data, message_id, topic, version, callback);
    });
    return;
  }
  AckChange(auth_data, message_id, topic, version, std::move(callback));
}

void HARK::AckChange(const HarkAuthData& auth_data, const std::string& message_id,
                     const std::string& topic, int64_t version, NotificationCallback callback) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  // Set before Ack is called, because the completion may run inside that call and clears the flag
  // itself.
  ack_in_flight_ = true;

  if (CanReuseAuthData(auth_data)) {
    implementation_->Ack(auth_data, message_id,
                         WhileAlive([this, topic, version, callback](Status status) {
                           OnAckComplete(status, topic, version, callback);
                         }));
    return;
  }
  CORVA_LOG(kError) << "HARK ack failure: auth data is not valid";
  // Takes the normal completion path, so the caller still hears of the message, with AUTH_ERROR,
  // and the waiting acknowledgements are dropped as after any other failure.
  OnAckComplete(varno::ds::AUTH_ERROR, topic, version, std::move(callback));
}

void HARK::OnAckComplete(Status status, const std::string& topic, int64_t version,
                         NotificationCallback callback) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);

  try {
    // ack_in_flight_ is still true here, so a message that arrives during the callback is queued
    // and does not start a second acknowledgement.
    RunIfSet(callback, status, topic, version);
  } catch (...) {
    // Leave the pipeline idle, as this completion would have; the queued
    // acknowledgements wait for the next one (or are dropped after a
    // failure).
    ack_in_flight_ = false;
    if (status != varno::ds::SUCCESS) pending_acks_.clear();
    throw;
  }
  ack_in_flight_ = false;

  if (status != varno::ds::SUCCESS) {
    // After a failure the waiting messages are given up and their callbacks never run. Moving them
    // to a local empties the member before the entries are destroyed.
    std::deque<std::function<void()>> dropped = std::move(pending_acks_);
    pending_acks_.clear();
    return;
  }
  if (pending_acks_.empty()) return;
  // The newest entry goes first. It leaves the queue before it runs, because it may complete at
  // once and come back to this method.
  std::function<void()> next = std::move(pending_acks_.back());
  pending_acks_.pop_back();
  next();
}

// ---- Topic subscriptions ---------------------------------------------------

void SendQuiloSubscriptionRequest(const std::string& base_uri,
                                  const std::string& authorized_entity,
                                  const std::string& access_token,
                                  const std::string& subscriber_token, const std::string& topic,
                                  HttpMethod method, RequestContext* request, std::string* body) {
  // Fills in the request for one topic change. POST names the topic in the body; other methods,
  // here DELETE, name it as the last path segment. The subscriber token is a query parameter in
  // both cases.
  UrlBuilder builder(base_uri);
  builder.AppendPath("v1/perusertopics");
  builder.AppendPathSegment(authorized_entity);
  builder.AppendPath("rel/topics");
  if (method != HttpMethod::POST) {
    builder.AppendPathSegment(topic);
    // The user's own topic is not marked as public, neither here nor in the body below.
    if (topic != kMyVarnoTopic) {
      builder.AddQueryKey("subscription.is_public");
      builder.AppendQueryValue("true");
    }
  }
  builder.AddQueryParameter("subscriber_token", subscriber_token);

  request->http_method = method;
  request->url = std::move(builder.url);
  if (method == HttpMethod::POST) {
    request->has_body_data_sender = true;
    *body = "{'public_topic_name': '" + SingleQuoted(topic) + "'" +
            (topic == kMyVarnoTopic ? "}" : ", 'is_public': true}");
    // Counted after escaping, so it equals the bytes sent: topic "news" gives
    // {'public_topic_name': 'news', 'is_public': true}, which is 48. The caller must send this
    // body unchanged.
    request->request_body_size = static_cast<int64_t>(body->size());
  }
  std::string authorization = "OAuth " + access_token;
  if (!IsSafeHeaderValue(authorization)) {
    CORVA_LOG(kError) << "Refusing an access token that holds a line break or NUL; the request "
                         "carries an empty authorization";
    // The request still goes out, but without the token, so a line break in it cannot add headers
    // of its own.
    authorization = "OAuth ";
  }
  request->headers.emplace_back("Content-Type", "application/json");
  request->headers.emplace_back("Authorization", std::move(authorization));
}

void HARK::Subscribe(const std::string& access_token, const std::string& subscriber_token,
                     const std::string& topic, const StatusCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  Enqueue(SubscriptionType::SUBSCRIBE, access_token, subscriber_token, topic, callback);
}

void HARK::Unsubscribe(const std::string& access_token, const std::string& subscriber_token,
                       const std::string& topic, const StatusCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  Enqueue(SubscriptionType::UNSUBSCRIBE, access_token, subscriber_token, topic, callback);
}

// Queues a subscription change and asks for a token if no token request or HTTP request is under
// way. If one is, its completion leads on to the queue.
void HARK::Enqueue(SubscriptionType type, const std::string& access_token,
                   const std::string& subscriber_token, const std::string& topic,
                   const StatusCallback& callback) {
  const bool was_in_flight = subscription_in_flight_;
  subscription_in_flight_ = true;
  // Queued before the token is requested, since a grant arriving at once would otherwise find
  // nothing to send. The bool tells the entry whether to send its request or report CANCELLED.
  pending_subscriptions_.push_back(
      [this, type, access_token, subscriber_token, topic, callback](bool send) {
        SubscribeInternal(send, type, access_token, subscriber_token, topic, callback);
      });
  if (!was_in_flight) token_bucket_->GetToken(WhileAlive([this] { OnSubscriptionToken(); }));
}

void HARK::OnSubscriptionToken() {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  // Cleared before the emptiness check: the queue may have been cancelled while the token was on
  // its way, and the next Enqueue must then ask for a new one.
  subscription_in_flight_ = false;
  if (pending_subscriptions_.empty()) return;
  // Takes the newest entry first; older ones wait for later tokens.
  std::function<void(bool)> entry = std::move(pending_subscriptions_.back());
  pending_subscriptions_.pop_back();
  // Set again because the flag now covers the HTTP request, until OnSubscribeComplete runs.
  subscription_in_flight_ = true;
  entry(true);
}

void HARK::SubscribeInternal(bool send, SubscriptionType type, const std::string& access_token,
                             const std::string& subscriber_token, const std::string& topic,
                             const StatusCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  // Cancelling tells the caller and nothing else: the in-flight flag and the token bucket belong
  // to whatever request is still running.
  if (!send) {
    RunIfSet(callback, varno::ds::CANCELLED);
    return;
  }
  CORVA_ASSERT(metrics_delegate_, 0xB4CF5F4F,
               type == SubscriptionType::SUBSCRIBE || type == SubscriptionType::UNSUBSCRIBE);

  RequestContext request;
  std::string body;
  SendQuiloSubscriptionRequest(quilo_base_uri_, authorized_entity_, access_token,
                               subscriber_token, topic,
                               type == SubscriptionType::SUBSCRIBE ? HttpMethod::POST
                                                                   : HttpMethod::DELETE,
                               &request, &body);
  // The delegate takes over the body whose size is already stored in the request, so the text must
  // not change between the two steps.
  auto delegate = std::make_unique<QuiloSubscriptionDelegate>(
      network_delegate_, metrics_delegate_, std::move(body),
      WhileAlive([this, callback](Status status) { OnSubscribeComplete(status, callback); }));
  internal::ExecuteRequest(http_client_, request, std::move(delegate));
}

// Reports the result and decides how the queue goes on. Success raises the bucket's capacity and
// asks for the next token. Failure lowers the capacity and asks for none, so queued entries wait
// until another Subscribe or Unsubscribe restarts the queue.
void HARK::OnSubscribeComplete(Status status, StatusCallback callback) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  if (status == varno::ds::SUCCESS) {
    try {
      RunIfSet(callback, varno::ds::SUCCESS);
    } catch (...) {
      // No grant will be asked for: pause the queue rather than leave it
      // waiting for one for ever. The next Subscribe or Unsubscribe resumes.
      subscription_in_flight_ = false;
      throw;
    }
    token_bucket_->IncreaseCapacity();
    // Asked for even when the queue is empty. The flag stays set until the grant arrives, so a
    // Subscribe in between is simply queued and uses that token.
    token_bucket_->GetToken(WhileAlive([this] { OnSubscriptionToken(); }));
    return;
  }
  // Cleared before the callback, so that a retry from inside it asks for a token of its own.
  subscription_in_flight_ = false;
  RunIfSet(callback, status);
  token_bucket_->DecreaseCapacity();
}

// Runs the callbacks of the waiting entries with CANCELLED, newest first, before returning. A
// request already sent is not stopped and reports its own result.
void HARK::CancelOutstandingSubscriptions() {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  while (!pending_subscriptions_.empty()) {
    // Taken off the queue before it runs, because its callback may subscribe again; such a new
    // entry is cancelled by this same loop.
    std::function<void(bool)> entry = std::move(pending_subscriptions_.back());
    pending_subscriptions_.pop_back();
    entry(false);
  }
}

}  // namespace invalidations
}  // namespace corva
