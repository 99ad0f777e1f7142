#ifndef CORVA_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_
#define CORVA_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/varno/dataservice/proto/status.pb.h"
#include "instrumentation/metrics_delegate.h"
#include "invalidations/hark.h"
#include "invalidations/hark_auth_data.h"
#include "invalidations/network_change_notifier.h"
#include "invalidations/network_delegate.h"
#include "invalidations/push_notification_manager_options.h"
#include "threading/task_executor.h"
#include "threading/thread_checker.h"
#include "transport/http_client.h"
#include "util/timer/timer.h"

namespace corva {
namespace invalidations {

// Receives push notifications for the host: registers the device with the
// push service (or reuses the authorization data the host stored from an
// earlier run), holds the streaming connection open, hands every pushed
// notification to the host after acknowledging it, subscribes topics, and
// after a failure retries with exponential backoff, waits for the network,
// starts over with fresh authorization data, or gives up and tells the host.
//
//   PushNotificationManager manager(options, &network, &metrics, &executor, &client);
//   manager.Start(stored_auth_data, /*max_retries=*/-1,
//                 [](Status status, const HarkAuthData& data) { /* keep data */ },
//                 [](const std::string& topic, int64_t version) { /* refresh */ },
//                 [](Status status) { /* gave up */ });
//
// Ownership and lifetime. The network delegate, metrics delegate, task
// executor and HTTP client are borrowed: the host keeps them alive for as
// long as the manager exists and until every request the manager started
// has completed and every closure it posted has run or been dropped (the
// Python bindings keep them alive with the manager). The manager may be
// destroyed at any time on its thread: closures it posted, completions of
// requests it started, token grants and the network listener it registered
// hold only a weak reference and do nothing once it is gone; destruction
// asks an open stream to stop and drops queued work without running it.
//
// Threads. Single-threaded: the host calls every operation, runs the
// executor's closures, delivers its HTTP client's delegate calls and calls
// the network listener, all on the thread that created the manager. Each
// operation checks the thread and only logs a violation. No lock is taken.
//
// Refused options. Some options leave the manager unable to work as meant:
// a backoff start or limit that is not above zero (retries would follow
// each other without a pause), a multiplier below 1, a token time to live
// that is not above zero (every token, a fresh one too, would be too old to
// connect with), or a negative idle limit. The constructor first reports its assertions
// as always (each identifier to the metrics delegate's RecordAssertionId and
// an "Assertion failed" line to the log, in this order: empty authorized
// entity, empty stream base address, zero backoff start, zero backoff limit,
// zero multiplier), then refuses such options: ok() is false,
// options_error() names every refused option (see
// PushNotificationManagerOptionsError), and one line is logged at error
// level. A refused manager asks the network delegate nothing, registers no
// listener, sends no request and posts nothing to the executor; each of its
// operations logs one line at error level and returns without doing
// anything, and no callback handed to it ever runs. It stays refused: build
// a new manager from corrected options. The core throws no exception for
// this; the Python binding raises ValueError instead of returning a refused
// manager. Accepted as before (only asserted, or not even that): an empty
// authorized entity or stream base address, any other endpoint text, and a
// zero idle limit.
//
// Callbacks. Every callback runs on the manager's thread, synchronously
// inside the host's call that reported to the manager (an HTTP delegate
// call, an executor closure, the network listener or an operation below).
// An empty callback is accepted and skipped. A callback that throws
// propagates its exception out of that host call; the steps that would
// have followed the callback for the same event do not run, but the
// acknowledgement and subscription pipelines are left ready for the next
// event.
class PushNotificationManager {
 public:
  // Every connection status, with the authorization data that the
  // connection uses (the host stores it for the next run). Not called for a
  // close that an operation requested, nor for the success of a
  // re-connection after the service ended a stream normally.
  using ConnectionCallback = std::function<void(varno::ds::Status, const HarkAuthData&)>;
  // Every pushed notification, after its acknowledgement completed: the
  // topic and the change-log version (the announced version plus one; 0
  // when the message carried none).
  using NotificationCallback = std::function<void(const std::string& topic, int64_t version)>;
  // The manager gave up: the status that ended it.
  using FailureCallback = std::function<void(varno::ds::Status)>;
  // The outcome of one purge or topic operation.
  using StatusCallback = std::function<void(varno::ds::Status)>;

  // Copies what it needs of `options`; asserts (logs and reports to
  // `metrics_delegate`, then goes on) that the authorized entity and the
  // stream base address are not empty and that the three backoff settings
  // are not zero. Then refuses the options when
  // PushNotificationManagerOptionsError finds any (see "Refused options"
  // above: check ok()). Otherwise asks `network_delegate` once whether the
  // machine is online and registers the listener through which the host
  // reports changes. Sends nothing. `clocks` are seams for tests.
  PushNotificationManager(const PushNotificationManagerOptions& options,
                          NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
                          TaskExecutor* task_executor, HttpClient* http_client,
                          const HarkClocks& clocks = HarkClocks());
  PushNotificationManager(const PushNotificationManager&) = delete;
  PushNotificationManager& operator=(const PushNotificationManager&) = delete;
  ~PushNotificationManager();

  // Whether the constructor accepted the options. A refused manager does
  // nothing (see "Refused options" above). Fixed at construction, so it may
  // be read on any thread.
  bool ok() const { return options_error_.empty(); }
  // Why the options were refused, "" when ok(): every refused option, in
  // the record's order, named as the record's fields
  // (PushNotificationManagerOptionsError with OptionNames::kNative).
  const std::string& options_error() const { return options_error_; }

  // Stores the callbacks (replacing those of an earlier Start, which is
  // asserted against) and the retry limit (-1: none; any other negative
  // value gives up at the first retryable failure), then reuses `auth_data`
  // when its token is younger than the time to live, or else checks the
  // device in (empty data) or registers it (credentials only), and opens
  // the stream.
  void Start(const HarkAuthData& auth_data, int64_t max_retries,
             ConnectionCallback on_connection_callback,
             NotificationCallback notification_callback, FailureCallback failure_callback);

  // Closes the stream (without a report) and obtains fresh authorization
  // data from a new check-in, then connects; the host hears of the new data
  // through the connection callback. Meant after Start.
  void Restart();

  // Deletes the registration that `auth_data` stands for at the push
  // service, first closing an open stream (without a report); the manager
  // does not connect again by itself. `callback` runs exactly once: with
  // SUCCESS, AUTH_ERROR or CANCELLED, at once with UNAVAILABLE_WHILE_OFFLINE,
  // or with the last status once `max_retries` retries failed (-1: no
  // limit). Needs no Start.
  void PurgeAuthData(const HarkAuthData& auth_data, int64_t max_retries, StatusCallback callback);

  // Subscribe the subscriber named by `subscriber_token` to the topic of
  // the user's own space ("Varno"), or (un)subscribe it to/from the topic of
  // the shared space `team_varno_id`. `access_token` is the user's OAuth
  // token. `callback` runs once with SUCCESS, AUTH_ERROR or CANCELLED; every
  // other failure is retried with backoff for as long as the manager lives.
  void SubscribeToMyVarno(const std::string& access_token, const std::string& subscriber_token,
                          const StatusCallback& callback);
  void SubscribeToTeamVarno(const std::string& access_token, const std::string& subscriber_token,
                            const std::string& team_varno_id, const StatusCallback& callback);
  void UnsubscribeFromTeamVarno(const std::string& access_token,
                                const std::string& subscriber_token,
                                const std::string& team_varno_id,
                                const StatusCallback& callback);

 private:
  void Initialize(const HarkAuthData& auth_data);
  void Connect(const HarkAuthData& auth_data);
  void OnInitialize(varno::ds::Status status, const HarkAuthData& auth_data);
  void HandleConnectStatus(const HarkAuthData& auth_data, varno::ds::Status status);
  // Starts over with `auth_data` after an AUTH_ERROR: at once the first
  // time, paced by `reconnect_backoff_` when no healthy stream came between.
  void RestartAfterAuthError(const HarkAuthData& auth_data);
  // A topic subscription request ended with `status`: reports it to
  // `callback` when it is final, otherwise sends the request `again` after
  // the shared backoff (or once the network is back).
  void HandleSubscriptionStatus(varno::ds::Status status, const StatusCallback& callback,
                                std::function<void()> again);
  // Wraps `f` so that it runs only while this manager lives.
  template <typename F>
  auto WhileAlive(F f) const;

  ThreadChecker thread_checker_;
  HARK hark_;
  BackoffScheduler backoff_scheduler_;
  // Paces the loops that the service can force without a failure the
  // status handling would delay: streams that end normally at once, and
  // AUTH_ERRORs of the stream that repeat without a healthy stream between.
  BackoffScheduler reconnect_backoff_;
  ConnectionCallback on_connection_callback_;
  NotificationCallback notification_callback_;
  FailureCallback failure_callback_;
  NetworkChangeNotifier network_change_notifier_;
  MetricsDelegate* const metrics_delegate_;
  // Empty unless the options were refused; then every operation is ignored.
  std::string options_error_;
  int64_t max_retries_ = 0;
  int64_t num_retries_ = 0;
  int64_t num_purge_retries_ = 0;
  // AUTH_ERROR restarts since the last stream that answered with success.
  int64_t auth_restarts_ = 0;
  // Counts the starts of initializations and connections, so that a paced
  // restart overtaken by another one does nothing.
  uint64_t operation_sequence_ = 0;
  // Held strongly only by this manager; see the class comment.
  std::shared_ptr<const PushNotificationManager*> alive_;
};

// How PushNotificationManagerOptionsError names an option: as the field of
// PushNotificationManagerOptions ("exponential_backoff_start", its value as
// a duration such as "-5ms"), or as the property of the record's Python
// class ("exponential_backoff_start_ms", its value in the property's whole
// seconds or milliseconds).
enum class OptionNames { kNative, kPython };

// The options that a PushNotificationManager refuses: "" when `options` are
// accepted, otherwise one sentence per refused option, in the record's
// order, joined by "; ". Each says what is wrong, what the option is for
// with an example value, and the value found, e.g. (kPython)
// "exponential_backoff_start_ms must be above 0 (the first retry's delay in
// milliseconds; e.g. 1000), not 0". Refused: tarn_stream_max_idle or
// tarn_connection_max_idle below zero; hark_token_ttl,
// exponential_backoff_start or exponential_backoff_limit not above zero;
// exponential_backoff_multiplier below 1. Pure; any thread.
std::string PushNotificationManagerOptionsError(const PushNotificationManagerOptions& options,
                                                OptionNames names = OptionNames::kNative);

// The status handling of the manager: runs `success` on SUCCESS and
// `failure` on AUTH_ERROR or CANCELLED (both after resetting the
// scheduler's delay); on UNAVAILABLE_WHILE_OFFLINE posts `retry` after the
// next delay while `notifier` says online, else resets the delay and hands
// `retry` to the notifier to run when the network returns; on any other
// status logs, advances the delay and posts `retry`. This form never gives
// up. Runs on the manager's thread; the scheduler and notifier are not
// owned.
void HandleStatus(BackoffScheduler* scheduler, NetworkChangeNotifier* notifier,
                  varno::ds::Status status, const std::function<void()>& failure,
                  std::function<void()> retry, const std::function<void()>& success);

// The same with a retry limit: SUCCESS, AUTH_ERROR and CANCELLED set
// `*counter` to 0; UNAVAILABLE_WHILE_OFFLINE leaves it; any other status
// gives up (logs, sets the counter to 0, resets the delay and runs
// `failure`) when `limit` is not -1 and the counter has reached it, and
// otherwise counts the failure. Then as the form above.
void HandleStatus(BackoffScheduler* scheduler, NetworkChangeNotifier* notifier,
                  varno::ds::Status status, const int64_t& limit, int64_t* counter,
                  const std::function<void()>& failure, std::function<void()> retry,
                  const std::function<void()>& success);

}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_
