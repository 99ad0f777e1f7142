#ifndef CORVA_INVALIDATIONS_HARK_H_
#define CORVA_INVALIDATIONS_HARK_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "apps/varno/dataservice/proto/status.pb.h"
#include "instrumentation/metrics_delegate.h"
#include "instrumentation/steady_clock.h"
#include "invalidations/hark_auth_data.h"
#include "invalidations/hark_implementation.h"
#include "invalidations/network_delegate.h"
#include "invalidations/tarn_connection.h"
#include "json/value.h"
#include "threading/task_executor.h"
#include "threading/thread_checker.h"
#include "transport/http_client.h"
#include "transport/request_context.h"
#include "util/timer/timer.h"

namespace corva {

class TokenBucket;

namespace invalidations {

// Maps the HTTP code of a push-service reply to a Status, for the replies
// that must answer 200: 200 is SUCCESS; 400 INVALID_ARGUMENT; 429
// TEMPORARILY_UNAVAILABLE; 401 to 499 otherwise AUTH_ERROR; every other code
// TEMPORARILY_UNAVAILABLE, logged at kError as "Ashvale <operation> got
// unexpected response code <code>". Every code but 200 is first reported
// once to `network_delegate`->RecordAshvaleHttpError. A code of 0 or less
// also fails an assertion reported to `metrics_delegate`. Either delegate
// may be null; it then hears nothing. `operation` names the caller in the log line ("Ack", "Connect",
// ...). Called on the manager's thread.
varno::ds::Status GetAndRecordStatusFromAshvaleHttpCode(const std::string& operation,
                                                        int http_code,
                                                        NetworkDelegate* network_delegate,
                                                        MetricsDelegate* metrics_delegate);

// The time sources of the push core. Production code leaves both unset;
// tests put a ManualSteadyClock and a fixed wall clock here.
struct HarkClocks {
  // Measures stream lifetimes, token-bucket refills and backoff intervals.
  // Null: the process-wide real steady clock. Not owned; must outlive every
  // object built with it.
  SteadyClock* steady_clock = nullptr;
  // Decides the age of authorization tokens and stamps new ones. Empty:
  // absl::Now.
  internal::WallClock wall_clock;
};

// Fills `request` (a default-made record) and `body` with the topic
// subscription request for `topic`: POST to subscribe, DELETE to
// unsubscribe, at <base>/v1/perusertopics/<entity>/rel/topics, with the
// subscriber token as a query parameter and the OAuth access token in the
// Authorization header. A subscription's body names the topic inside single
// quotes; a quote or backslash in the topic is escaped with a backslash.
void SendQuiloSubscriptionRequest(const std::string& base_uri,
                                  const std::string& authorized_entity,
                                  const std::string& access_token,
                                  const std::string& subscriber_token, const std::string& topic,
                                  HttpMethod method, RequestContext* request, std::string* body);

// The messaging client of the push core. It drives the push-service
// connection through a state machine that keeps four activities apart:
// obtaining authorization data (check-in and registration), holding the
// streaming connection, closing that connection in order, and purging the
// authorization data at the service. It re-connects by itself when the
// service ends a stream normally, acknowledges every pushed message one at a
// time before reporting it, and sends topic subscriptions one at a time,
// each after a grant of its own token bucket.
//
// It reports results only through the callbacks handed to each operation;
// it never retries a failure. When the service ends streams at once again
// and again without delivering anything, it paces the re-connections with
// the scheduler given to SetReconnectPacer.
//
// Ownership: owned by its PushNotificationManager. The network delegate,
// metrics delegate, task executor and HTTP client are borrowed and must
// outlive it. Every request it starts is owned by the HTTP client; their
// completions, the token grants and the paced re-connections hold only a
// weak reference to this object, so those that arrive after its destruction
// do nothing. Destruction asks an open stream to stop and drops queued
// acknowledgements and subscriptions without running their callbacks.
//
// Threads: single-threaded. The constructor, every operation, the HTTP
// delegate calls of its requests and the executor's closures must run on
// one thread; each operation checks it and only logs a violation. The one
// value shared with other threads is the stream's stop flag, an atomic.
//
// Callbacks run synchronously inside the call that reports to this object.
// An empty callback is skipped. A callback that throws leaves the object in
// the state the event had already established: the acknowledgement and
// subscription pipelines are idle again, and the steps that would have
// followed the callback for that event do not run.
class HARK {
 public:
  enum class State : int32_t {
    kNotInitialized = 0,   // no authorization data obtained
    kInitializing = 1,     // check-in and registration outstanding
    kInitialized = 2,      // authorization data obtained, no stream open
    kConnecting = 3,       // streaming request sent, no success yet
    kDraining = 4,         // a stream ended normally; re-connecting
    kConnected = 5,        // the stream answered with success
    kDisconnecting = 6,    // the stream was told to stop
    kPurgingAuthData = 7,  // a purge is outstanding
  };

  enum class SubscriptionType : int32_t {
    UNSUBSCRIBE = 0,
    SUBSCRIBE = 1,
  };

  using InitializeCallback = std::function<void(varno::ds::Status, const HarkAuthData&)>;
  // The connection status of a stream.
  using ConnectCallback = std::function<void(varno::ds::Status)>;
  // One call per acknowledged message: the acknowledgement's status, the
  // topic and the change-log version.
  using NotificationCallback =
      std::function<void(varno::ds::Status, const std::string& topic, int64_t version)>;
  using StatusCallback = std::function<void(varno::ds::Status)>;
  using DisconnectCallback = std::function<void()>;

  // Builds the push-service connection from the settings. The stream base
  // address and idle limit are accepted and not used: the connection base
  // address and its idle limit serve the stream. Sends nothing, logs only
  // the token bucket's line.
  HARK(const std::string& hark_web_api_key, const std::string& app_identifier,
       const std::string& hark_authorized_entity, const std::string& tarn_stream_base_uri,
       const std::string& tarn_connection_base_uri, const std::string& device_checkin_base_uri,
       const std::string& device_registration_base_uri, absl::Duration hark_token_ttl,
       absl::Duration tarn_stream_max_idle, absl::Duration tarn_connection_max_idle,
       const std::string& quilo_base_uri, NetworkDelegate* network_delegate,
       MetricsDelegate* metrics_delegate, TaskExecutor* task_executor, HttpClient* http_client,
       const HarkClocks& clocks = HarkClocks());

  // Operates `implementation` in place of the push-service connection; for
  // tests of the state machine.
  HARK(std::unique_ptr<internal::HarkImplementation> implementation,
       const std::string& hark_authorized_entity, const std::string& quilo_base_uri,
       NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
       TaskExecutor* task_executor, HttpClient* http_client,
       SteadyClock* steady_clock = nullptr);

  HARK(const HARK&) = delete;
  HARK& operator=(const HARK&) = delete;
  ~HARK();

  // Whether `auth_data` is complete and its token younger than the time to
  // live. Reads and changes nothing else.
  bool CanReuseAuthData(const HarkAuthData& auth_data) const;

  // Obtains complete authorization data, starting from `auth_data` (empty
  // data: a fresh check-in). Fails the queued subscriptions with CANCELLED.
  // An open stream is first closed; `callback` then runs once with the
  // status and the data obtained. A close that was waiting for another
  // operation replaces that operation, whose callback then never runs.
  void Initialize(const HarkAuthData& auth_data, const InitializeCallback& callback);

  // Opens the streaming connection with `auth_data`. An open stream is
  // first closed, without a report. `connect_callback` hears SUCCESS when
  // the stream first answers with success, the failing status when a stream
  // ends with an error, and AUTH_ERROR (before this returns) when
  // `auth_data` cannot be reused. When the service ends the stream normally,
  // the client connects again with the same arguments; the success of such
  // a re-connection is not reported again. `notification_callback` hears
  // every message once its acknowledgement has completed.
  void Connect(const HarkAuthData& auth_data, const ConnectCallback& connect_callback,
               const NotificationCallback& notification_callback);

  // Deletes the registration at the service. Fails the queued
  // subscriptions with CANCELLED and first closes an open stream. Leaves
  // the client without authorization data, whatever the outcome.
  void PurgeAuthData(const HarkAuthData& auth_data, const StatusCallback& callback);

  // Queue a topic subscription or unsubscription. Requests go out one at a
  // time, newest first, each after a grant of the token bucket; `callback`
  // runs once with the outcome (CANCELLED when Initialize or PurgeAuthData
  // empties the queue first). After a failure the queue pauses until the
  // next call of either operation.
  void Subscribe(const std::string& access_token, const std::string& subscriber_token,
                 const std::string& topic, const StatusCallback& callback);
  void Unsubscribe(const std::string& access_token, const std::string& subscriber_token,
                   const std::string& topic, const StatusCallback& callback);

  // Paces re-connections after streams that end normally too quickly: the
  // first re-connection after such a stream is immediate; when the next
  // stream too ends normally in under a second without a message, the
  // re-connection waits for the next delay of `scheduler`. A healthy
  // stream (one that delivered a message or lasted a second) resets the
  // count and the scheduler. Null (the default) re-connects at once every
  // time. `scheduler` is not owned and must outlive this object.
  void SetReconnectPacer(BackoffScheduler* scheduler);

  State state() const { return state_; }

 private:
  void Disconnect(const DisconnectCallback& callback);
  void OnConnectError(const ConnectCallback& connect_callback, varno::ds::Status status);
  void OnConnectDrain(const HarkAuthData& auth_data, const ConnectCallback& connect_callback,
                      const NotificationCallback& notification_callback);

  void OnNotification(const HarkAuthData& auth_data, const std::string& message_id,
                      std::string topic, const Json::Value& data,
                      NotificationCallback callback);
  void AckChange(const HarkAuthData& auth_data, const std::string& message_id,
                 const std::string& topic, int64_t version, NotificationCallback callback);
  void OnAckComplete(varno::ds::Status status, const std::string& topic, int64_t version,
                     NotificationCallback callback);

  void Enqueue(SubscriptionType type, const std::string& access_token,
               const std::string& subscriber_token, const std::string& topic,
               const StatusCallback& callback);
  void CancelOutstandingSubscriptions();
  void SubscribeInternal(bool send, SubscriptionType type, const std::string& access_token,
                         const std::string& subscriber_token, const std::string& topic,
                         const StatusCallback& callback);
  void OnSubscriptionToken();
  void OnSubscribeComplete(varno::ds::Status status, StatusCallback callback);

  // Wraps `f` so that it runs only while this object lives.
  template <typename F>
  auto WhileAlive(F f) const;

  ThreadChecker thread_checker_;
  std::string authorized_entity_;
  std::string quilo_base_uri_;
  State state_ = State::kNotInitialized;
  std::shared_ptr<std::atomic<bool>> should_disconnect_;
  DisconnectCallback disconnect_callback_;
  bool ack_in_flight_ = false;
  std::deque<std::function<void()>> pending_acks_;
  bool subscription_in_flight_ = false;
  std::deque<std::function<void(bool)>> pending_subscriptions_;
  std::unique_ptr<TokenBucket> token_bucket_;
  std::unique_ptr<internal::HarkImplementation> implementation_;
  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  HttpClient* http_client_;

  // Times the token bucket and stream lifetimes.
  SteadyClock* const steady_clock_;
  // Re-connection pacing (see SetReconnectPacer); not owned, may be null.
  BackoffScheduler* reconnect_pacer_ = nullptr;
  // Numbers the streams and paced re-connections; each number is used
  // once.
  uint64_t last_sequence_ = 0;
  // The stream being opened, open or closing; 0 when none. A stream that
  // ended, or that was given up while being opened, is no longer current.
  uint64_t current_stream_ = 0;
  TimePoint stream_started_;
  bool stream_delivered_message_ = false;
  int consecutive_quick_drains_ = 0;
  // The re-connection waiting in the pacer; 0 when none. Every operation
  // clears it, so a re-connection that was overtaken does nothing.
  uint64_t paced_reconnect_ = 0;

  // Held strongly only by this object; completions, grants and posted
  // closures keep weak references and do nothing once it is gone.
  std::shared_ptr<const HARK*> alive_;
};

}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_HARK_H_
