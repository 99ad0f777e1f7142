/*
 * Runs a chain of retried steps on top of hark_: Start and Restart enter Initialize, which reuses
 * or obtains authorization data, and Connect then opens the stream. Apart from a purge that finds
 * the machine offline, each result from hark_ passes through HandleStatus, which finishes the
 * step, schedules it again, parks it until the network returns, or runs a failure closure that
 * starts over or tells the host. Purges and topic requests share backoff_scheduler_ with the
 * connection, so a success in one resets the delay for the others. Start has to come before
 * Restart, which relies on the callbacks and retry limit that Start stored.
 */
#include "invalidations/push_notification_manager.h"

#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "instrumentation/logger.h"
#include "invalidations/status_text.h"

namespace corva {
namespace invalidations {

using varno::ds::Status;

namespace {

// Runs `callback` unless it is empty.
template <typename Callback, typename... Args>
void RunIfSet(const Callback& callback, Args&&... args) {
  // Calling an empty std::function throws std::bad_function_call, so a callback that the host left
  // out is tested first.
  if (callback) callback(std::forward<Args>(args)...);
}

// Both backoff schedulers of a manager take their clock from here, so a clock set in `clocks`
// drives retries and reconnect pacing alike.
SteadyClock* SteadyClockOf(const HarkClocks& clocks) {
  return clocks.steady_clock != nullptr ? clocks.steady_clock : GetRealTimeSteadyClock();
}

// The topic of a shared space.
std::string TeamVarnoTopic(const std::string& team_varno_id) { return "team-varno-" + team_varno_id; }

// How an option is judged and described.
enum class Bound { kNotNegative, kAboveZero };
enum class Unit { kSeconds, kMilliseconds };

// One row of the table of duration options, holding both the bound to check and the words for the
// message. `field` is a pointer to member, which lets PushNotificationManagerOptionsError read
// each option as `options.*rule.field` in a single loop. A row's place in kDurationRules is also
// its place in the joined message.
struct DurationRule {
  absl::Duration PushNotificationManagerOptions::*field;
  const char* native_name;
  const char* python_name;  // the property, in `unit`
  Unit unit;
  Bound bound;
  // This text and the example end up inside the parentheses of the message, so they are fragments
  // without a full stop. With Python names " in seconds" or " in milliseconds" follows directly,
  // and the phrase has to read well with that too.
  const char* what;            // what the option is for
  const char* native_example;  // a good value, as C++
  const char* python_example;  // a good value, in `unit`
};

// In the record's order.
constexpr DurationRule kDurationRules[] = {
    // A time to live of zero makes every token, a fresh one too, too old to
    // connect with: the manager would register again without end.
    {&PushNotificationManagerOptions::hark_token_ttl, "hark_token_ttl", "hark_token_ttl_secs",
     Unit::kSeconds, Bound::kAboveZero, "the time to live of stored authorization data",
     "absl::Hours(168)", "604800"},
    {&PushNotificationManagerOptions::tarn_stream_max_idle, "tarn_stream_max_idle",
     "tarn_stream_max_idle_secs", Unit::kSeconds, Bound::kNotNegative, "an idle limit",
     "absl::Seconds(60)", "60"},
    {&PushNotificationManagerOptions::tarn_connection_max_idle, "tarn_connection_max_idle",
     "tarn_connection_max_idle_secs", Unit::kSeconds, Bound::kNotNegative,
     "the stream's idle limit", "absl::Seconds(60)", "60"},
    {&PushNotificationManagerOptions::exponential_backoff_start, "exponential_backoff_start",
     "exponential_backoff_start_ms", Unit::kMilliseconds, Bound::kAboveZero,
     "the first retry's delay", "absl::Seconds(1)", "1000"},
    {&PushNotificationManagerOptions::exponential_backoff_limit, "exponential_backoff_limit",
     "exponential_backoff_limit_ms", Unit::kMilliseconds, Bound::kAboveZero,
     "the longest retry delay", "absl::Minutes(1)", "60000"},
};

// "<name> must be above 0 (<what> in milliseconds; e.g. 1000), not -5".
std::string DurationProblem(const DurationRule& rule, absl::Duration value, OptionNames names) {
  const bool python = names == OptionNames::kPython;
  const char* unit = rule.unit == Unit::kSeconds ? " in seconds" : " in milliseconds";
  const char* bound = rule.bound == Bound::kAboveZero
                          ? (python ? " must be above 0 (" : " must be above zero (")
                          : " must not be negative (";
  // The value is shown in the form the caller would have used: an absl duration for native names,
  // a bare integer in the property's unit for Python ones. A backoff start of -5ms reads "-5ms" in
  // the first form and "-5" in the second. The integer conversions drop any fraction of the unit.
  std::string found;
  if (!python) {
    found = absl::FormatDuration(value);
  } else if (rule.unit == Unit::kSeconds) {
    found = absl::StrCat(absl::ToInt64Seconds(value));
  } else {
    found = absl::StrCat(absl::ToInt64Milliseconds(value));
  }
  // The unit is left out for native names because the duration text brings its own. A limit of -2
  // seconds gives "exponential_backoff_limit must be above zero (the longest retry delay; e.g.
  // absl::Minutes(1)), not -2s".
  return absl::StrCat(python ? rule.python_name : rule.native_name, bound, rule.what,
                      python ? unit : "", "; e.g. ",
                      python ? rule.python_example : rule.native_example, "), not ", found);
}

}  // namespace

std::string PushNotificationManagerOptionsError(const PushNotificationManagerOptions& options,
                                                OptionNames names) {
  std::vector<std::string> problems;
  for (const DurationRule& rule : kDurationRules) {
    const absl::Duration value = options.*rule.field;
    // The bound decides about zero itself: a zero tarn_stream_max_idle passes the `<` test and is
    // accepted, while a zero hark_token_ttl is caught by `<=`.
    const bool refused = rule.bound == Bound::kAboveZero ? value <= absl::ZeroDuration()
                                                         : value < absl::ZeroDuration();
    if (refused) problems.push_back(DurationProblem(rule, value, names));
  }
  // A growth factor below 1 is no growth factor; 1 is the smallest taken.
  if (options.exponential_backoff_multiplier < 1) {
    problems.push_back(absl::StrCat(
        "exponential_backoff_multiplier must be 1 or more (how much each retry's delay grows; "
        "e.g. 2), not ",
        options.exponential_backoff_multiplier));
  }
  // Problems are collected instead of returning at the first, so the caller can correct them
  // together. With none found the join yields "", which ok() takes as acceptance.
  return absl::StrJoin(problems, "; ");
}

// Ends the operation it stands in, with one error line under that
// operation's name, when the manager refused its options.
#define CORVA_RETURN_IF_REFUSED()                                                      \
  do {                                                                                 \
    if (!options_error_.empty()) {                                                     \
      CORVA_LOG(kError) << "Ignored: this manager refused its options: "               \
                        << options_error_;                                             \
      return;                                                                          \
    }                                                                                  \
  } while (false)

// ---- Status handling -------------------------------------------------------

void HandleStatus(BackoffScheduler* scheduler, NetworkChangeNotifier* notifier, Status status,
                  const std::function<void()>& failure, std::function<void()> retry,
                  const std::function<void()>& success) {
  switch (status) {
    case varno::ds::SUCCESS:
      // The reset comes before the closure, here and for AUTH_ERROR and CANCELLED, because the
      // closure may start a new operation at once. A reset after it could wipe out a delay which
      // that operation had already advanced.
      scheduler->Reset();
      RunIfSet(success);
      return;
    case varno::ds::AUTH_ERROR:
    case varno::ds::CANCELLED:
      scheduler->Reset();
      RunIfSet(failure);
      return;
    case varno::ds::UNAVAILABLE_WHILE_OFFLINE:
      // The status and the notifier can disagree, for example when the network came back in the
      // meantime. A timed retry then keeps a pause between the attempts.
      if (notifier->IsOnline()) {
        scheduler->ComputeNextDelay();
        scheduler->Schedule(CORVA_LOCATION, std::move(retry));
      } else {
        // Being offline says nothing about the health of the service, so the backoff begins afresh
        // once the network is back.
        scheduler->Reset();
        notifier->RunWhenOnline(std::move(retry));
      }
      return;
    default:
      // Any status not named above lands here and is retried, so a new status that should be final
      // needs a case of its own.
      CORVA_LOG(kError) << "HARK failed with error " << StatusText(status) << ", schedule retry";
      scheduler->ComputeNextDelay();
      scheduler->Schedule(CORVA_LOCATION, std::move(retry));
      return;
  }
}

void HandleStatus(BackoffScheduler* scheduler, NetworkChangeNotifier* notifier, Status status,
                  const int64_t& limit, int64_t* counter, const std::function<void()>& failure,
                  std::function<void()> retry, const std::function<void()>& success) {
  // The counter is cleared before the other form runs a closure, so an operation started from that
  // closure has its full number of retries. An offline status matches neither branch, which keeps
  // time without a network from using up the limit.
  if (status == varno::ds::SUCCESS || status == varno::ds::AUTH_ERROR ||
      status == varno::ds::CANCELLED) {
    *counter = 0;
  } else if (status != varno::ds::UNAVAILABLE_WHILE_OFFLINE) {
    // With a limit of 2, the first two failures raise the counter to 1 and then 2 and are retried;
    // the third finds 2 >= 2 and gives up. A limit of 0 gives up at the first failure, and so does
    // -5, since the counter starts at 0.
    if (limit != -1 && *counter >= limit) {
      CORVA_LOG(kError) << "HARK failed with error " << StatusText(status)
                        << " and exceeded maximum number of retries (" << limit << "), stop";
      *counter = 0;
      scheduler->Reset();
      RunIfSet(failure);
      return;
    }
    ++*counter;
  }
  HandleStatus(scheduler, notifier, status, failure, std::move(retry), success);
}

// ---- PushNotificationManager -----------------------------------------------

template <typename F>
auto PushNotificationManager::WhileAlive(F f) const {
  // The retry closures and the network listener go through this wrapper because the executor or
  // the network delegate can still hold them after the manager is destroyed. Checking expired()
  // without locking the pointer is enough only because destruction happens on the same thread, and
  // so cannot fall between the check and the call. A new closure that is posted or handed out for
  // later needs the same wrapping.
  return [alive = std::weak_ptr<const PushNotificationManager*>(alive_),
          f = std::move(f)](auto&&... args) mutable {
    if (alive.expired()) return;
    f(std::forward<decltype(args)>(args)...);
  };
}

PushNotificationManager::PushNotificationManager(const PushNotificationManagerOptions& options,
                                                 NetworkDelegate* network_delegate,
                                                 MetricsDelegate* metrics_delegate,
                                                 TaskExecutor* task_executor,
                                                 HttpClient* http_client,
                                                 const HarkClocks& clocks)
    : hark_(options.hark_web_api_key, options.app_identifier, options.hark_authorized_entity,
            options.tarn_stream_base_uri, options.tarn_connection_base_uri,
            options.device_checkin_base_uri, options.device_registration_base_uri,
            options.hark_token_ttl, options.tarn_stream_max_idle,
            options.tarn_connection_max_idle, options.quilo_base_uri, network_delegate,
            metrics_delegate, task_executor, http_client, clocks),
      backoff_scheduler_(options.exponential_backoff_start, options.exponential_backoff_limit,
                         options.exponential_backoff_multiplier, task_executor,
                         SteadyClockOf(clocks)),
      reconnect_backoff_(options.exponential_backoff_start, options.exponential_backoff_limit,
                         options.exponential_backoff_multiplier, task_executor,
                         SteadyClockOf(clocks)),
      metrics_delegate_(metrics_delegate),
      alive_(std::make_shared<const PushNotificationManager*>(this)) {
  // These assertions report and go on, and they compare the backoff durations with zero only. A
  // start of -5ms passes them and is refused by the options check below, so they cannot replace
  // that check.
  CORVA_ASSERT(metrics_delegate_, 0x7E838D7B, !options.hark_authorized_entity.empty());
  CORVA_ASSERT(metrics_delegate_, 0x9E959BBB, !options.tarn_stream_base_uri.empty());
  CORVA_ASSERT(metrics_delegate_, 0x58DAF398,
               options.exponential_backoff_start != absl::ZeroDuration());
  CORVA_ASSERT(metrics_delegate_, 0x8FE7DAE5,
               options.exponential_backoff_limit != absl::ZeroDuration());
  CORVA_ASSERT(metrics_delegate_, 0x8BCAC493, options.exponential_backoff_multiplier);

  options_error_ = PushNotificationManagerOptionsError(options);
  if (!options_error_.empty()) {
    // Nothing is registered or posted: a refused manager stays inert.
    CORVA_LOG(kError) << "Refusing the options, the manager will do nothing: " << options_error_;
    return;
  }

  // hark_ and RestartAfterAuthError share this one scheduler, so streams that end at once and
  // repeated refusals lengthen the same delay. Connect resets it when a stream is accepted.
  hark_.SetReconnectPacer(&reconnect_backoff_);

  if (network_delegate != nullptr) {
    // The present state is asked for first because the listener reports changes only. Without this
    // line the notifier would keep its initial state until the first change.
    network_change_notifier_.OnNetworkStatusChange(network_delegate->IsOnline());
    network_delegate->ListenForNetworkStatusChange(WhileAlive(
        [this](bool online) { network_change_notifier_.OnNetworkStatusChange(online); }));
  }
}

// The body runs before any member is destroyed, so a wrapped closure reached during the teardown
// of hark_ or the schedulers already finds the pointer expired. This does not depend on the order
// in which the members are declared.
PushNotificationManager::~PushNotificationManager() { alive_.reset(); }

void PushNotificationManager::Start(const HarkAuthData& auth_data, int64_t max_retries,
                                    ConnectionCallback on_connection_callback,
                                    NotificationCallback notification_callback,
                                    FailureCallback failure_callback) {
  CORVA_RETURN_IF_REFUSED();
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  CORVA_ASSERT(metrics_delegate_, 0x8B78B3CD, !on_connection_callback_);
  CORVA_ASSERT(metrics_delegate_, 0xFF88E280, !notification_callback_);
  CORVA_ASSERT(metrics_delegate_, 0xDA763B6F, on_connection_callback);
  CORVA_ASSERT(metrics_delegate_, 0x96E17524, notification_callback);

  // All of these are stored before Initialize, because reusable data leads to Connect within this
  // same call, and any result reported from there needs the callbacks and the limit.
  max_retries_ = max_retries;
  on_connection_callback_ = std::move(on_connection_callback);
  notification_callback_ = std::move(notification_callback);
  failure_callback_ = std::move(failure_callback);
  Initialize(auth_data);
}

void PushNotificationManager::Restart() {
  CORVA_RETURN_IF_REFUSED();
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  CORVA_ASSERT(metrics_delegate_, 0x5C2A87C2, on_connection_callback_);
  CORVA_ASSERT(metrics_delegate_, 0x379178C3, notification_callback_);
  // Empty data offers neither a token nor credentials, which makes Initialize go on to a new
  // check-in. The callbacks and the retry limit of the last Start stay in force.
  Initialize(HarkAuthData());
}

void PushNotificationManager::Initialize(const HarkAuthData& auth_data) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  // Marks a delayed restart that is still waiting as overtaken. With reusable data Connect raises
  // the count a second time, which does not matter because the waiting closure only tests whether
  // the number changed.
  ++operation_sequence_;

  if (hark_.CanReuseAuthData(auth_data)) {
    CORVA_LOG(kInfo) << "Reusing HARK auth_data";
    Connect(auth_data);
    return;
  }
  // The result brings its own data, `reported`, and the later steps and retries work with that,
  // not with the argument of this call.
  hark_.Initialize(auth_data, [this](Status status, const HarkAuthData& reported) {
    OnInitialize(status, reported);
  });
}

void PushNotificationManager::OnInitialize(Status status, const HarkAuthData& auth_data) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  HandleStatus(
      &backoff_scheduler_, &network_change_notifier_, status, max_retries_, &num_retries_,
      /*failure=*/
      [this, status, auth_data] {
        // Empty data that is refused leaves nothing more to discard, so that case falls through to
        // the host's failure callback. Without the second condition, a service that refuses new
        // check-ins would be asked again and again.
        if (status == varno::ds::AUTH_ERROR && auth_data != HarkAuthData()) {
          // The data the service refused is of no use: check in anew.
          RestartAfterAuthError(HarkAuthData());
          return;
        }
        FailureCallback callback = failure_callback_;
        RunIfSet(callback, status);
      },
      /*retry=*/
      WhileAlive([this, auth_data] {
        // Data that could be reused would send Initialize straight to Connect instead of repeating
        // the step that failed.
        CORVA_ASSERT(metrics_delegate_, 0xDC752A77, !hark_.CanReuseAuthData(auth_data));
        Initialize(auth_data);
      }),
      /*success=*/
      [this, auth_data] {
        CORVA_LOG(kInfo) << "Successfully initialized PushNotificationManager.";
        Connect(auth_data);
      });
}

// Gives hark_ one closure for connection statuses and one for notifications. Both end in
// HandleConnectStatus, so a failure that comes with a notification also leads to a retry or a
// restart. The host's callback runs before the status is handled, so the host hears of a failed
// attempt even when a retry follows.
void PushNotificationManager::Connect(const HarkAuthData& auth_data) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  ++operation_sequence_;

  hark_.Connect(
      auth_data,
      [this, auth_data](Status status) {
        if (status == varno::ds::SUCCESS) {
          // A stream the service accepted: the loops that pacing guards
          // against are broken.
          auth_restarts_ = 0;
          reconnect_backoff_.Reset();
        }
        // A copy: the host may replace its callbacks from inside.
        ConnectionCallback callback = on_connection_callback_;
        RunIfSet(callback, status, auth_data);
        HandleConnectStatus(auth_data, status);
      },
      [this, auth_data](Status status, const std::string& topic, int64_t version) {
        // The notification is passed on whatever `status` says; the status only decides what
        // happens to the connection afterwards.
        NotificationCallback callback = notification_callback_;
        RunIfSet(callback, topic, version);
        HandleConnectStatus(auth_data, status);
      });
}

// On AUTH_ERROR the data is given up in stages. Suppose a stored token is refused here: the
// manager registers again with the credentials alone. If those are refused too, OnInitialize
// starts over with empty data, and if even that is refused, the host's failure callback gets
// AUTH_ERROR. Success needs no further step, because Connect has already told the host.
void PushNotificationManager::HandleConnectStatus(const HarkAuthData& auth_data, Status status) {
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  HandleStatus(
      &backoff_scheduler_, &network_change_notifier_, status, max_retries_, &num_retries_,
      /*failure=*/
      [this, status, auth_data] {
        if (status == varno::ds::AUTH_ERROR) {
          // Register again with the same credentials; no new check-in.
          HarkAuthData credentials_only;
          // Only the credentials are copied, so the refused token cannot be reused by Initialize
          // and a new one has to be registered.
          credentials_only.credentials = auth_data.credentials;
          RestartAfterAuthError(credentials_only);
          return;
        }
        FailureCallback callback = failure_callback_;
        RunIfSet(callback, status);
      },
      /*retry=*/WhileAlive([this, auth_data] { Connect(auth_data); }),
      /*success=*/[] {});
}

void PushNotificationManager::RestartAfterAuthError(const HarkAuthData& auth_data) {
  // OnInitialize and HandleConnectStatus share this count, and a successful registration does not
  // clear it; only an accepted stream does. The first refusal finds 0 and starts over at once, the
  // next finds 1 and has to wait.
  if (auth_restarts_++ == 0) {
    Initialize(auth_data);
    return;
  }
  // The service refused us again before any stream was accepted: asking
  // again at once would loop without end.
  CORVA_LOG(kInfo) << "Authorization refused again without a successful connection; starting "
                      "over after a delay";
  // The closure keeps the number as it is now. If it is 7 and the host calls Restart during the
  // delay, Initialize makes it 8, and the closure sees the difference and leaves the newer attempt
  // alone.
  const uint64_t sequence = operation_sequence_;
  reconnect_backoff_.ComputeNextDelay();
  reconnect_backoff_.Schedule(CORVA_LOCATION, WhileAlive([this, sequence, auth_data] {
                                // Overtaken by another start or connect.
                                if (operation_sequence_ != sequence) return;
                                Initialize(auth_data);
                              }));
}

void PushNotificationManager::PurgeAuthData(const HarkAuthData& auth_data, int64_t max_retries,
                                            StatusCallback callback) {
  CORVA_RETURN_IF_REFUSED();
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  hark_.PurgeAuthData(auth_data, [this, auth_data, max_retries, callback](Status status) {
    // Handled ahead of HandleStatus, which would otherwise hold the purge back until the network
    // returns and leave the host without an answer.
    if (status == varno::ds::UNAVAILABLE_WHILE_OFFLINE) {
      RunIfSet(callback, status);
      return;
    }
    const std::function<void()> report = [callback, status] { RunIfSet(callback, status); };
    // The count lives in a member because every retry enters PurgeAuthData anew and a local one
    // would be lost. It is separate from num_retries_, so a purge does not use up the retries of
    // the connection. `report` serves as both closures, since the host gets the final status
    // either way.
    HandleStatus(&backoff_scheduler_, &network_change_notifier_, status, max_retries,
                 &num_purge_retries_, /*failure=*/report,
                 /*retry=*/WhileAlive([this, auth_data, max_retries, callback] {
                   PurgeAuthData(auth_data, max_retries, callback);
                 }),
                 /*success=*/report);
  });
}

// ---- Topic subscriptions ---------------------------------------------------

void PushNotificationManager::SubscribeToMyVarno(const std::string& access_token,
                                                 const std::string& subscriber_token,
                                                 const StatusCallback& callback) {
  CORVA_RETURN_IF_REFUSED();
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  CORVA_ASSERT(metrics_delegate_, 0xE6F941D2, !access_token.empty());
  CORVA_ASSERT(metrics_delegate_, 0x3E63406C, !subscriber_token.empty());
  // The closures hold copies of the tokens and the callback because the result may arrive after
  // this call has returned. A retry comes back through this method with the same arguments, and
  // the callback runs only once a status is final.
  hark_.Subscribe(access_token, subscriber_token, "Varno",
                  [this, access_token, subscriber_token, callback](Status status) {
                    HandleSubscriptionStatus(status, callback,
                                             [this, access_token, subscriber_token, callback] {
                                               SubscribeToMyVarno(access_token, subscriber_token,
                                                                  callback);
                                             });
                  });
}

void PushNotificationManager::SubscribeToTeamVarno(const std::string& access_token,
                                                   const std::string& subscriber_token,
                                                   const std::string& team_varno_id,
                                                   const StatusCallback& callback) {
  CORVA_RETURN_IF_REFUSED();
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  CORVA_ASSERT(metrics_delegate_, 0xA4B4B456, !access_token.empty());
  CORVA_ASSERT(metrics_delegate_, 0x4BF34E23, !subscriber_token.empty());
  CORVA_ASSERT(metrics_delegate_, 0x5B29CD9C, !team_varno_id.empty());
  // The topic is built from the id, so "abc" becomes "team-varno-abc".
  hark_.Subscribe(
      access_token, subscriber_token, TeamVarnoTopic(team_varno_id),
      [this, access_token, subscriber_token, team_varno_id, callback](Status status) {
        HandleSubscriptionStatus(
            status, callback, [this, access_token, subscriber_token, team_varno_id, callback] {
              SubscribeToTeamVarno(access_token, subscriber_token, team_varno_id, callback);
            });
      });
}

void PushNotificationManager::UnsubscribeFromTeamVarno(const std::string& access_token,
                                                       const std::string& subscriber_token,
                                                       const std::string& team_varno_id,
                                                       const StatusCallback& callback) {
  CORVA_RETURN_IF_REFUSED();
  thread_checker_.AssertCalledOnConstructionThread(CORVA_LOCATION);
  CORVA_ASSERT(metrics_delegate_, 0x64A92120, !access_token.empty());
  CORVA_ASSERT(metrics_delegate_, 0xFB176458, !subscriber_token.empty());
  CORVA_ASSERT(metrics_delegate_, 0x336E5C04, !team_varno_id.empty());
  // The topic has to be built exactly as in SubscribeToTeamVarno, or the request would name a
  // different topic and the subscription would remain.
  hark_.Unsubscribe(
      access_token, subscriber_token, TeamVarnoTopic(team_varno_id),
      [this, access_token, subscriber_token, team_varno_id, callback](Status status) {
        HandleSubscriptionStatus(
            status, callback, [this, access_token, subscriber_token, team_varno_id, callback] {
              UnsubscribeFromTeamVarno(access_token, subscriber_token, team_varno_id, callback);
            });
      });
}

void PushNotificationManager::HandleSubscriptionStatus(Status status,
                                                       const StatusCallback& callback,
                                                       std::function<void()> again) {
  const std::function<void()> report = [callback, status] { RunIfSet(callback, status); };
  // This is the form without a counter, so the limit given to Start has no effect on topic
  // requests. `again` captures a plain `this` in the calling method, which is why it is wrapped
  // before the scheduler or the notifier can keep it.
  HandleStatus(&backoff_scheduler_, &network_change_notifier_, status, /*failure=*/report,
               /*retry=*/WhileAlive(std::move(again)), /*success=*/report);
}

#undef CORVA_RETURN_IF_REFUSED

}  // namespace invalidations
}  // namespace corva
