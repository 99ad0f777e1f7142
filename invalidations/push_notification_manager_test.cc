/*
 * Drives a push notification manager through fakes: the test answers recorded requests by hand,
 * moves the clock itself and collects what the callbacks report in vectors. A typical test builds
 * the manager, starts it, answers check-in, registration and stream in the order they are sent,
 * then checks the requests, the reports and the delays still waiting in the executor. Answers
 * reach the manager through the executor, so the helpers that send one also run the due tasks. The
 * last fixture calls the status handling directly, with a scheduler and a notifier but no manager.
 */
#include "invalidations/push_notification_manager.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/steady_clock.h"
#include "instrumentation/testing/capturing_provider.h"
#include "invalidations/network_change_notifier.h"
#include "invalidations/testing/auth_data.h"
#include "invalidations/testing/counting_metrics_delegate.h"
#include "invalidations/testing/recording_http_client.h"
#include "invalidations/testing/scripted_network_delegate.h"
#include "threading/testing/fake_task_executor.h"
#include "util/timer/timer.h"
#include "zentor/ashvale/tarn/connection/v1alpha1/connection_api.pb.h"
#include "zentor/rpc/stream_body.pb.h"

namespace corva {
namespace invalidations {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FakeResponse;
using varno::ds::Status;
namespace connection_api = zentor::ashvale::tarn::connection::v1alpha1;

const absl::Time kNow = absl::FromUnixMillis(1700000000000);
// The two values must stay equal to those of testing::TestCredentials(): the fresh-start test
// compares the data issued from this reply with CredentialsOnly(), and the registration header is
// expected to read "4567:89sec".
constexpr char kCheckinReply[] =
    R"({"quarvin_id": "4567", "security_token": "89sec", "version_info": "v1"})";

// Complete authorization data issued at `created`.
HarkAuthData Stored(absl::Time created = kNow, const std::string& token = "stored-token") {
  // The creation time decides whether the manager reuses the token. With the default it is zero
  // seconds old, so Start goes straight to the stream request.
  return testing::TestAuthData(token, absl::ToUnixMillis(created));
}

// Credentials without a token: the manager skips the check-in and starts with a registration,
// which lets a test reach the refused-registration path directly.
HarkAuthData CredentialsOnly() {
  HarkAuthData auth_data;
  auth_data.credentials = testing::TestCredentials();
  return auth_data;
}

// The stream bytes that push one message.
std::string PushedEnvelope(const std::string& id, const std::string& version,
                           const std::string& topic = "/topics/varno") {
  // The message is serialized twice over: the response becomes one entry of a StreamBody. Since
  // that field is repeated, two such strings joined together still parse as one body with two
  // messages, which the acknowledgement test relies on. The version travels as text, and the
  // manager notifies with the number after it, so "41" arrives as 42.
  connection_api::ConnectDownstreamResponse response;
  connection_api::Message* message = response.mutable_message();
  message->set_message_id(id);
  message->set_topic(topic);
  (*message->mutable_data())["version"] = version;
  zentor::rpc::StreamBody body;
  body.add_messages(response.SerializeAsString());
  return body.SerializeAsString();
}

// Holds one manager with its fake collaborators. Tests may change options_ or the network state
// before Make(), since the manager reads both while it is built; a later change to options_ needs
// another Make().
class ManagerTest : public ::testing::Test {
 protected:
  // The executor and the client share one clock and one queue, so a test controls the order of
  // responses and timed retries together.
  ManagerTest() : executor_(&clock_), client_(&executor_) {
    options_.hark_web_api_key = "api-key";
    options_.app_identifier = "com.example.app";
    options_.tarn_connection_base_uri = "https://connection.example";
    options_.device_checkin_base_uri = "https://checkin.example";
    options_.device_registration_base_uri = "https://registration.example";
    options_.quilo_base_uri = "https://topics.example";
    // These give the delay series 1 s, 2 s, 4 s, 8 s and then 8 s again, which the retry tests
    // expect literally.
    options_.exponential_backoff_start = absl::Seconds(1);
    options_.exponential_backoff_limit = absl::Seconds(8);
    options_.exponential_backoff_multiplier = 2;
  }

  void Make() {
    // The new manager is built before the assignment destroys an earlier one, so both exist for a
    // moment when a test calls Make() twice. The client, the network and the recorded reports are
    // kept from one manager to the next. Wall time comes from now_ through the lambda, separately
    // from the steady clock that paces retries.
    manager_ = std::make_unique<PushNotificationManager>(
        options_, &network_, &metrics_, &executor_, &client_,
        HarkClocks{&clock_, [this] { return now_; }});
    capture_.provider().Clear();  // the token bucket's line
  }

  // A limit of -1 means retry without end, so tests that pass no limit never see the failure
  // callback because of a count. The callbacks capture the fixture and append to its vectors, so
  // reports of successive managers pile up unless a test clears them.
  void Start(const HarkAuthData& auth_data = HarkAuthData(), int64_t max_retries = -1) {
    manager_->Start(
        auth_data, max_retries,
        [this](Status status, const HarkAuthData& data) { connections_.emplace_back(status, data); },
        [this](const std::string& topic, int64_t version) {
          notifications_.emplace_back(topic, version);
        },
        [this](Status status) { failures_.push_back(status); });
  }

  // What each request was, by its URL: "checkin", "register", "purge",
  // "stream", "ack" or "topic".
  std::string Kind(size_t index) const {
    // Registration and purge go to the same endpoint and differ only by "delete=1" in the form
    // body; the stream and its acknowledgements share a host and differ by the method suffix. An
    // unknown URL is returned whole, so a failed comparison shows what was sent.
    const std::string& url = client_.request(index).url;
    if (absl::StrContains(url, "/checkin")) return "checkin";
    if (absl::StrContains(url, "/register")) {
      return absl::StrContains(client_.body(index), "delete=1") ? "purge" : "register";
    }
    if (absl::StrContains(url, ":connectDownstream")) return "stream";
    if (absl::StrContains(url, ":ack")) return "ack";
    if (absl::StrContains(url, "perusertopics")) return "topic";
    return url;
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (size_t i = 0; i < client_.request_count(); ++i) kinds.push_back(Kind(i));
    return kinds;
  }
  // Needs at least one recorded request: with none, the unsigned subtraction wraps to the largest
  // size_t and the lookup by index has no valid request.
  size_t Last() const { return client_.request_count() - 1; }

  void Reply(size_t index, FakeResponse response) {
    // Respond only queues the answer; the run delivers it together with whatever follows at once.
    // The clock stands still, so a retry posted with a delay stays pending and can be inspected
    // afterwards.
    client_.Respond(index, std::move(response));
    executor_.RunDueTasks();
  }
  // Answers the last request, which must be of `kind`.
  void ReplyLast(const std::string& kind, FakeResponse response) {
    // A failed ASSERT leaves this helper but not the calling test: no answer is sent, and the test
    // goes on to report its own mismatches.
    ASSERT_EQ(Kind(Last()), kind);
    Reply(Last(), std::move(response));
  }
  // Completes check-in and registration from empty data.
  void Register(const std::string& token = "fresh-token") {
    // The order is fixed: the registration request exists only after the check-in reply has been
    // handled. Once both are answered, the stream request is the last one sent.
    ReplyLast("checkin", FakeResponse::Reply(200, kCheckinReply));
    ReplyLast("register", FakeResponse::Reply(200, "token=" + token));
  }
  // The stream (the last request) answers 200.
  size_t OpenStream() {
    // Sends the response code without completing the request, so the stream stays open. The
    // returned index is needed later to push messages or to end the stream, because
    // acknowledgements and other requests move Last() on.
    EXPECT_EQ(Kind(Last()), "stream");
    const size_t stream = Last();
    client_.SendResponseCode(stream, 200);
    executor_.RunDueTasks();
    return stream;
  }
  void Push(size_t stream, const std::string& id, const std::string& version) {
    client_.SendBody(stream, {PushedEnvelope(id, version)});
    executor_.RunDueTasks();
  }
  // Runs the executor task by task until a request goes out (or nothing is
  // left to run).
  void RunUntilSent() {
    // Steps to one task at a time, moving the clock to it, so the time at which the request left
    // can be read exactly afterwards. Topic requests need this because they wait for a grant
    // before they are sent. The second condition ends the loop when the queue runs empty, so a
    // request that never comes fails the test and does not hang it.
    const size_t sent = client_.request_count();
    while (client_.request_count() == sent && executor_.AdvanceToNextTask() > 0) {
    }
  }
  // Delay of every task waiting in the executor, in order.
  std::vector<absl::Duration> PendingDelays() const {
    // These are the delays the tasks were posted with, so they show the backoff chosen by the
    // manager whatever the clock reads now.
    std::vector<absl::Duration> delays;
    for (const auto& task : executor_.pending_tasks()) delays.push_back(task.delay);
    return delays;
  }
  bool LogHas(const std::string& text) const {
    for (const std::string& line : capture_.texts()) {
      if (absl::StrContains(line, text)) return true;
    }
    return false;
  }

  // Declared first, so it is in place before the other members exist and goes last; log lines
  // written while the manager is destroyed are still captured.
  corva::testing::ScopedCapture capture_;
  // The executor points to this clock and the client to the executor, so these three must keep
  // their order. The manager holds pointers to all the collaborators and is declared after them,
  // so it is destroyed before them.
  ManualSteadyClock clock_;
  corva::testing::FakeTaskExecutor executor_;
  testing::RecordingHttpClient client_;
  testing::ScriptedNetworkDelegate network_;
  testing::CountingMetricsDelegate metrics_;
  absl::Time now_ = kNow;
  PushNotificationManagerOptions options_;
  std::unique_ptr<PushNotificationManager> manager_;

  // One entry for each run of the connection, notification and failure callbacks, in call order.
  // Size checks on these vectors are how the tests prove that something was not reported a second
  // time.
  std::vector<std::pair<Status, HarkAuthData>> connections_;
  std::vector<std::pair<std::string, int64_t>> notifications_;
  std::vector<Status> failures_;
};

// ---- Starting and connecting -----------------------------------------------

TEST_F(ManagerTest, AFreshStartChecksInRegistersAndReportsTheIssuedData) {
  // Empty data takes the longest path: check-in yields the credentials, registration the token,
  // and only then is the stream requested.
  Make();
  Start();
  Register();
  EXPECT_TRUE(LogHas("Successfully initialized PushNotificationManager."));
  EXPECT_THAT(connections_, IsEmpty());  // not before the stream answers

  OpenStream();
  EXPECT_THAT(Kinds(), ElementsAre("checkin", "register", "stream"));
  // The expected record is put together from its three sources: credentials from the check-in
  // reply, the token from the registration reply, and the creation time from the wall clock, which
  // stands at kNow.
  HarkAuthData issued = CredentialsOnly();
  issued.token.set_value("fresh-token");
  issued.token.set_creation_time_ms(absl::ToUnixMillis(kNow));
  ASSERT_EQ(connections_.size(), 1u);
  EXPECT_EQ(connections_[0].first, varno::ds::SUCCESS);
  EXPECT_EQ(connections_[0].second, issued);
  EXPECT_THAT(failures_, IsEmpty());
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
}

TEST_F(ManagerTest, StoredDataYoungerThanItsTimeToLiveIsReused) {
  Make();
  // 24 hours is well below the default lifetime of 604800 s, or 168 hours, so neither check-in nor
  // registration is sent.
  Start(Stored(kNow - absl::Hours(24)));
  EXPECT_THAT(Kinds(), ElementsAre("stream"));
  EXPECT_TRUE(LogHas("Reusing HARK auth_data"));
  OpenStream();
  ASSERT_EQ(connections_.size(), 1u);
  EXPECT_EQ(connections_[0].second, Stored(kNow - absl::Hours(24)));

  // Older data is not: a registration with the stored credentials.
  Make();
  // The age equals the lifetime exactly, and the comparison is strict, so the token already counts
  // as too old. The credentials carry no age limit here and are used for the new registration.
  Start(Stored(kNow - options_.hark_token_ttl));
  EXPECT_EQ(Kind(Last()), "register");
}

TEST_F(ManagerTest, NotificationsArriveAfterTheirAcknowledgement) {
  Make();
  Start(Stored());
  const size_t stream = OpenStream();
  // Two bodies back to back, delivered one byte at a time: the reader has to keep partial input
  // across chunks and still find both messages, wherever a length or a field is split.
  const std::string bytes = PushedEnvelope("m-1", "41") + PushedEnvelope("m-2", "50");
  std::vector<std::string> one_byte_chunks;
  for (char c : bytes) one_byte_chunks.push_back(std::string(1, c));
  client_.SendBody(stream, one_byte_chunks);
  executor_.RunDueTasks();

  EXPECT_THAT(Kinds(), ElementsAre("stream", "ack"));  // one at a time
  EXPECT_THAT(client_.body(1), HasSubstr("m-1"));
  EXPECT_THAT(notifications_, IsEmpty());
  // The first reply releases the notification for m-1 and sends the acknowledgement for m-2, which
  // the next line answers. The notified versions are the pushed ones plus one: 41 gives 42 and 50
  // gives 51.
  ReplyLast("ack", FakeResponse::Reply(200));
  ReplyLast("ack", FakeResponse::Reply(200));
  EXPECT_THAT(client_.body(2), HasSubstr("m-2"));
  EXPECT_THAT(notifications_, ElementsAre(std::pair<std::string, int64_t>{"/topics/varno", 42},
                                          std::pair<std::string, int64_t>{"/topics/varno", 51}));
  EXPECT_EQ(executor_.pending_count(), 0u);
}

TEST_F(ManagerTest, AFailedAcknowledgementIsStillNotifiedThenTheConnectionRetried) {
  Make();
  Start(Stored());
  const size_t stream = OpenStream();
  Push(stream, "m-1", "7");
  // A lost acknowledgement does not cost the host its message: version 7 is still notified as 8.
  // The failure then counts against the connection and schedules a retry after the initial delay.
  ReplyLast("ack", FakeResponse::Reply(503));
  EXPECT_THAT(notifications_, ElementsAre(std::pair<std::string, int64_t>{"/topics/varno", 8}));
  EXPECT_THAT(PendingDelays(), ElementsAre(absl::Seconds(1)));

  // The retry finds the stream open: it is stopped first, without a report.
  executor_.AdvanceToNextTask();
  EXPECT_TRUE(client_.cancel_requested(stream));
  // The new stream request waits for the old one to end, so this completion is what lets it go
  // out. A cancellation the manager asked for itself is neither reported nor treated as a failure,
  // which the unchanged vectors show.
  client_.Complete(stream, varno::ds::CANCELLED);
  executor_.RunDueTasks();
  EXPECT_EQ(Kind(Last()), "stream");
  EXPECT_EQ(connections_.size(), 1u);
  EXPECT_THAT(failures_, IsEmpty());
}

TEST_F(ManagerTest, AStreamTheServiceEndsIsReopenedWithoutAReport) {
  Make();
  Start(Stored());
  const size_t stream = OpenStream();
  // The stream lives for ten minutes before the service ends it with SUCCESS. The re-connection
  // then goes out at once, with no task left waiting.
  clock_.Advance(absl::Minutes(10));
  client_.Complete(stream, varno::ds::SUCCESS);
  executor_.RunDueTasks();
  EXPECT_THAT(Kinds(), ElementsAre("stream", "stream"));
  OpenStream();
  // Still the one report from the first acceptance: neither the end of the stream nor its
  // reopening reaches the host.
  EXPECT_EQ(connections_.size(), 1u);
  EXPECT_THAT(failures_, IsEmpty());
  EXPECT_EQ(executor_.pending_count(), 0u);
}

// ---- Retries -------------------------------------------------------------------

TEST_F(ManagerTest, FailingStreamsAreRetriedWithGrowingDelays) {
  Make();
  Start(Stored());
  std::vector<absl::Duration> delays;
  for (int i = 0; i < 6; ++i) {
    // Answers one attempt, reads the delay of the retry it caused, then lets that retry run. The
    // delay has to be read before the advance, which takes the task out of the queue. The clock
    // moves by the full delay each round, at least 1 s, so the growth is not damped as it is for
    // failures in quick succession.
    ReplyLast("stream", FakeResponse::Reply(503));
    delays.push_back(executor_.NextPendingDelay());
    executor_.AdvanceToNextTask();
  }
  EXPECT_THAT(delays, ElementsAre(absl::Seconds(1), absl::Seconds(2), absl::Seconds(4),
                                  absl::Seconds(8), absl::Seconds(8), absl::Seconds(8)));
  EXPECT_EQ(connections_.size(), 6u);  // each failure is reported
  EXPECT_EQ(connections_[0].first, varno::ds::TEMPORARILY_UNAVAILABLE);
  EXPECT_THAT(failures_, IsEmpty());  // no limit

  // A success resets the delay: the next failure waits the initial delay.
  OpenStream();
  // The stream had been accepted, so this failure starts a new series at 1 s, although the last
  // delay before it was 8 s.
  client_.Complete(Last(), varno::ds::NETWORK_TRANSPORT_ERROR);
  executor_.RunDueTasks();
  EXPECT_THAT(PendingDelays(), ElementsAre(absl::Seconds(1)));
}

TEST_F(ManagerTest, TheRetryLimitEndsInTheFailureCallback) {
  // The limit counts retries, not attempts. With 0 the first failure already ends it; with 3,
  // three failures are each followed by a retry and the fourth ends it.
  for (int64_t limit : {int64_t{0}, int64_t{3}}) {
    SCOPED_TRACE(limit);
    // Reports outlive the manager that caused them, so they are dropped here; Make() clears the
    // log, and the checks below see this round only.
    failures_.clear();
    Make();
    Start(Stored(), limit);
    for (int64_t i = 0; i < limit; ++i) {
      ReplyLast("stream", FakeResponse::Reply(500));
      ASSERT_EQ(executor_.pending_count(), 1u);
      executor_.AdvanceToNextTask();
    }
    EXPECT_THAT(failures_, IsEmpty());
    ReplyLast("stream", FakeResponse::Reply(500));
    // Exactly one call, with the status of the last failure, and nothing left in the executor:
    // after giving up the manager stays still until it is told to start again.
    EXPECT_THAT(failures_, ElementsAre(varno::ds::TEMPORARILY_UNAVAILABLE));
    EXPECT_EQ(executor_.pending_count(), 0u);
    EXPECT_TRUE(LogHas("HARK failed with error Status::TEMPORARILY_UNAVAILABLE and exceeded "
                       "maximum number of retries (" +
                       std::to_string(limit) + "), stop"));
  }
}

TEST_F(ManagerTest, OfflineFailuresWaitForTheNetwork) {
  // Set before Make(), because the manager asks for the network state once, while it is built, and
  // afterwards relies on reports.
  network_.set_online(false);
  Make();
  Start(Stored());
  ReplyLast("stream", FakeResponse::TransportFailure(varno::ds::UNAVAILABLE_WHILE_OFFLINE));
  // No timer runs while offline: the retry is held until a report says the network is back. The
  // failure itself is still passed to the connection callback.
  EXPECT_EQ(executor_.pending_count(), 0u);
  EXPECT_EQ(client_.request_count(), 1u);
  EXPECT_EQ(connections_.size(), 1u);

  // A report that the network is still down must not release the held retry.
  network_.ReportNetworkStatus(false);
  EXPECT_EQ(client_.request_count(), 1u);
  network_.ReportNetworkStatus(true);  // the retry runs inside the report
  EXPECT_THAT(Kinds(), ElementsAre("stream", "stream"));
  ReplyLast("stream", FakeResponse::Reply(503));
  // Waiting for the network leaves the backoff at its start, so the first real failure afterwards
  // waits 1 s, not 2 s.
  EXPECT_THAT(PendingDelays(), ElementsAre(absl::Seconds(1)));
}

TEST_F(ManagerTest, OfflineFailuresWhileTheHostSaysOnlineAreRetriedWithBackoff) {
  Make();
  // With a limit of 0 an ordinary failure would give up at once. This status is retried all the
  // same, and since the manager believes it is online there is no report to wait for, so a timed
  // retry is used.
  Start(Stored(), 0);
  ReplyLast("stream", FakeResponse::TransportFailure(varno::ds::UNAVAILABLE_WHILE_OFFLINE));
  EXPECT_THAT(PendingDelays(), ElementsAre(absl::Seconds(1)));
  EXPECT_THAT(failures_, IsEmpty());  // never counted
}

// ---- Authorization errors ------------------------------------------------------

TEST_F(ManagerTest, AStreamAuthErrorRegistersAgainWithTheSameCredentials) {
  Make();
  Start(Stored());
  ReplyLast("stream", FakeResponse::Reply(401));
  // The error goes to the connection callback, and the manager repairs it without the failure
  // callback. Only the token is given up: the registration header still carries the stored
  // credentials, and no check-in is sent.
  EXPECT_EQ(connections_.back().first, varno::ds::AUTH_ERROR);
  EXPECT_THAT(Kinds(), ElementsAre("stream", "register"));
  EXPECT_EQ(client_.request(1).headers.at(0).second, "Venlogin 4567:89sec");
  EXPECT_THAT(failures_, IsEmpty());
}

TEST_F(ManagerTest, ARefusedRegistrationOfStoredCredentialsStartsOverWithACheckin) {
  Make();
  Start(CredentialsOnly());
  // One step further back than for a refused token: the credentials themselves are dropped, so the
  // next request asks for new ones.
  ReplyLast("register", FakeResponse::TransportFailure(varno::ds::AUTH_ERROR));
  EXPECT_THAT(Kinds(), ElementsAre("register", "checkin"));
  EXPECT_THAT(failures_, IsEmpty());
}

TEST_F(ManagerTest, ARefusedCheckinGivesUp) {
  Make();
  Start();
  // The check-in carries no stored credentials that could be replaced, so there is no earlier step
  // to fall back to. The failure callback runs at once, although the retry limit is -1.
  ReplyLast("checkin", FakeResponse::TransportFailure(varno::ds::AUTH_ERROR));
  EXPECT_THAT(failures_, ElementsAre(varno::ds::AUTH_ERROR));
  EXPECT_EQ(client_.request_count(), 1u);
  EXPECT_EQ(executor_.pending_count(), 0u);
}

TEST_F(ManagerTest, RepeatedAuthErrorsWithoutAnAcceptedStreamArePaced) {
  Make();
  Start(Stored());
  ReplyLast("stream", FakeResponse::Reply(401));
  EXPECT_EQ(Kind(Last()), "register");  // the first time at once
  ReplyLast("register", FakeResponse::Reply(200, "token=t1"));

  std::vector<absl::Duration> delays;
  for (int i = 0; i < 3; ++i) {
    // From the second refusal in a row the new registration waits. The successful registrations in
    // between do not end the series, otherwise each round would wait 1 s and not 1, 2 and 4 s.
    ReplyLast("stream", FakeResponse::Reply(401));
    EXPECT_EQ(Kind(Last()), "stream");  // nothing sent at once
    delays.push_back(executor_.NextPendingDelay());
    executor_.AdvanceToNextTask();
    ReplyLast("register", FakeResponse::Reply(200, "token=t1"));
  }
  EXPECT_THAT(delays, ElementsAre(absl::Seconds(1), absl::Seconds(2), absl::Seconds(4)));

  // An accepted stream ends the series.
  OpenStream();
  // The same error after an accepted stream is handled at once again: the registration is already
  // sent, with no delay to step through.
  client_.Complete(Last(), varno::ds::AUTH_ERROR);
  executor_.RunDueTasks();
  EXPECT_EQ(Kind(Last()), "register");
  EXPECT_THAT(failures_, IsEmpty());
}

TEST_F(ManagerTest, RepeatedlyRefusedRegistrationsAfterACheckinArePaced) {
  Make();
  Start(CredentialsOnly());
  ReplyLast("register", FakeResponse::TransportFailure(varno::ds::AUTH_ERROR));
  ASSERT_EQ(Kind(Last()), "checkin");  // at once
  ReplyLast("checkin", FakeResponse::Reply(200, kCheckinReply));
  // New credentials were issued and refused as well. Without the wait, check-in and registration
  // would chase each other without pause; here the next check-in comes 1 s later.
  ReplyLast("register", FakeResponse::TransportFailure(varno::ds::AUTH_ERROR));
  EXPECT_EQ(Kind(Last()), "register");  // waits
  EXPECT_THAT(PendingDelays(), ElementsAre(absl::Seconds(1)));
  executor_.AdvanceToNextTask();
  EXPECT_EQ(Kind(Last()), "checkin");
}

TEST_F(ManagerTest, StreamsTheServiceEndsAtOnceAreReopenedWithGrowingDelays) {
  Make();
  Start(Stored());
  OpenStream();
  // The clock does not move between the acceptance and the end, so the stream lived for no time at
  // all.
  client_.Complete(Last(), varno::ds::SUCCESS);
  executor_.RunDueTasks();
  EXPECT_EQ(client_.request_count(), 2u);  // the first re-connection at once

  std::vector<absl::Duration> delays;
  for (int i = 0; i < 4; ++i) {
    // Each round is accepted and then ended at once. Acceptance alone does not restart the delays
    // here, so the waits grow from 1 s to the 8 s limit instead of letting the service cause a
    // tight loop of connections.
    OpenStream();
    client_.Complete(Last(), varno::ds::SUCCESS);
    executor_.RunDueTasks();
    delays.push_back(executor_.NextPendingDelay());
    const size_t sent = client_.request_count();
    executor_.AdvanceToNextTask();
    EXPECT_EQ(client_.request_count(), sent + 1);
  }
  EXPECT_THAT(delays, ElementsAre(absl::Seconds(1), absl::Seconds(2), absl::Seconds(4),
                                  absl::Seconds(8)));
  EXPECT_EQ(connections_.size(), 1u);
}

// ---- Restart, purge and caller errors ------------------------------------------

TEST_F(ManagerTest, RestartClosesTheStreamQuietlyAndChecksInAnew) {
  Make();
  Start(Stored());
  const size_t stream = OpenStream();
  // Restart gives up the stored data even though its token is still young, so a full check-in and
  // registration follow.
  manager_->Restart();
  EXPECT_TRUE(client_.cancel_requested(stream));
  // The check-in goes out only after the old stream has ended. Its cancellation adds no report, so
  // the count stays at one.
  client_.Complete(stream, varno::ds::CANCELLED);
  executor_.RunDueTasks();
  EXPECT_EQ(connections_.size(), 1u);
  Register("new-token");
  OpenStream();
  // Unlike a reopened stream, a restarted connection is reported again, because the host needs the
  // newly issued data to store it.
  ASSERT_EQ(connections_.size(), 2u);
  EXPECT_EQ(connections_[1].second.token.value(), "new-token");
}

TEST_F(ManagerTest, PurgeOutcomes) {
  // An empty reported list stands for a purge that is still being retried, with its retry counted
  // in pending.
  struct Case {
    bool online;
    int64_t limit;
    FakeResponse reply;
    std::vector<Status> reported;
    size_t pending;
  };
  // SUCCESS, AUTH_ERROR and CANCELLED are final and passed on as they are. A 503 is retried while
  // the limit allows; with a limit of 0 it ends as INVALID_ARGUMENT, not as the status of the
  // failed request. Being offline is reported at once: a purge does not wait for the network as a
  // connection does.
  const Case cases[] = {
      {true, 3, FakeResponse::Reply(200, "token=gone"), {varno::ds::SUCCESS}, 0},
      {true, 3, FakeResponse::TransportFailure(varno::ds::AUTH_ERROR), {varno::ds::AUTH_ERROR}, 0},
      {true, 3, FakeResponse::TransportFailure(varno::ds::CANCELLED), {varno::ds::CANCELLED}, 0},
      {true, 0, FakeResponse::Reply(503), {varno::ds::INVALID_ARGUMENT}, 0},
      {true, 3, FakeResponse::Reply(503), {}, 1},
      {false, 3, FakeResponse::TransportFailure(varno::ds::UNAVAILABLE_WHILE_OFFLINE),
       {varno::ds::UNAVAILABLE_WHILE_OFFLINE}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported.empty() ? -1 : c.reported[0]);
    network_.set_online(c.online);
    // A manager for each case, so no retry count or backoff carries over from the case before.
    Make();
    std::vector<Status> reported;
    manager_->PurgeAuthData(Stored(), c.limit, [&](Status status) { reported.push_back(status); });
    ReplyLast("purge", c.reply);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(executor_.pending_count(), c.pending);
    // Drops the retry left by the fifth case. It would otherwise be counted as pending in the next
    // one, and its callback refers to this round's vector.
    executor_.Clear();
  }
}

TEST_F(ManagerTest, PurgeWhileConnectedStopsTheStreamAndDoesNotReconnect) {
  Make();
  Start(Stored());
  const size_t stream = OpenStream();
  std::vector<Status> reported;
  manager_->PurgeAuthData(Stored(), -1, [&](Status status) { reported.push_back(status); });
  EXPECT_TRUE(client_.cancel_requested(stream));
  // The purge is held back until the stream has ended, so it is the last request only from here
  // on.
  client_.Complete(stream, varno::ds::CANCELLED);
  executor_.RunDueTasks();
  ReplyLast("purge", FakeResponse::Reply(200, "token=gone"));
  EXPECT_THAT(reported, ElementsAre(varno::ds::SUCCESS));
  EXPECT_EQ(connections_.size(), 1u);
  // Nothing is left to run, so the end of the stream has not scheduled a re-connection; a device
  // just purged would otherwise be registered again.
  EXPECT_EQ(executor_.RunUntilIdle(), 0u);
  EXPECT_THAT(Kinds(), ElementsAre("stream", "purge"));
}

// Runs one manager through a chain of misuse, so the steps depend on each other: options with
// empty texts, Restart before Start, Start without callbacks, then Start twice. The assertion ids
// are cleared between the steps and compared in order.
TEST_F(ManagerTest, CallerErrorsAreAssertedAndNeverCrash) {
  // Empty identity texts are asserted, not refused.
  options_.hark_authorized_entity.clear();
  options_.tarn_stream_base_uri.clear();
  Make();
  EXPECT_EQ(metrics_.assertion_ids(), (std::vector<uint32_t>{0x7E838D7B, 0x9E959BBB}));
  EXPECT_TRUE(manager_->ok());
  // Counts for an accepted manager: it asks for the network state once and registers one listener.
  // The refused managers further down are checked for zero of both.
  EXPECT_EQ(network_.is_online_calls(), 1u);
  EXPECT_EQ(network_.listeners().size(), 1u);

  // Restart before Start: the retry limit is still 0 and the callbacks empty.
  metrics_.Clear();
  manager_->Restart();
  EXPECT_EQ(metrics_.assertion_ids(), (std::vector<uint32_t>{0x5C2A87C2, 0x379178C3}));
  // Restart works without an earlier Start, but with the default limit of 0 this first failure
  // ends it, and there is no failure callback to tell.
  ReplyLast("checkin", FakeResponse::Reply(503));
  EXPECT_EQ(executor_.pending_count(), 0u);  // gave up at once, silently

  // Empty callbacks are stored and skipped.
  metrics_.Clear();
  manager_->Start(Stored(), -1, nullptr, nullptr, nullptr);
  EXPECT_EQ(metrics_.assertion_ids(), (std::vector<uint32_t>{0xDA763B6F, 0x96E17524}));
  const size_t stream = OpenStream();
  Push(stream, "m", "1");
  // Delivers a notification to an empty callback. Calling an empty std::function throws, so the
  // test would fail here if the manager did not check it first.
  ReplyLast("ack", FakeResponse::Reply(200));
  // The manager did not ask for this cancellation, so it counts as final and takes the failure
  // path.
  client_.Complete(stream, varno::ds::CANCELLED);
  executor_.RunDueTasks();  // the failure callback is empty too

  // A second Start replaces the callbacks and starts over.
  metrics_.Clear();
  Start(Stored());
  Start(Stored());
  EXPECT_EQ(metrics_.assertion_ids(), (std::vector<uint32_t>{0x8B78B3CD, 0xFF88E280}));
}

// ---- Refused options ---------------------------------------------------------

TEST_F(ManagerTest, RefusedOptionsAreReportedAfterTheAssertionsAndNamed) {
  using Options = PushNotificationManagerOptions;
  // Each case edits a copy of valid options. The two error texts describe the same refusal: the
  // native one prints durations, the Python one uses the option names with their units and plain
  // integers.
  struct Case {
    std::function<void(Options&)> set;
    std::vector<uint32_t> assertions;
    std::string native_error;
    std::string python_error;
  };
  // For the three backoff options an exact zero, the value of an unset field, raises an assertion
  // besides the refusal, while a negative value is only refused. The token lifetime has to be
  // above zero but raises no assertion; the two idle limits are refused only when negative. Python
  // numbers are milliseconds for the backoff and seconds for the rest, so -5ms becomes -5 and -1m
  // becomes -60. Negative infinity has no integer form and is printed as the lowest int64_t.
  const Case cases[] = {
      {[](Options& o) { o.exponential_backoff_start = absl::ZeroDuration(); },
       {0x58DAF398},
       "exponential_backoff_start must be above zero (the first retry's delay; e.g. "
       "absl::Seconds(1)), not 0",
       "exponential_backoff_start_ms must be above 0 (the first retry's delay in milliseconds; "
       "e.g. 1000), not 0"},
      {[](Options& o) { o.exponential_backoff_start = absl::Milliseconds(-5); },
       {},
       "exponential_backoff_start must be above zero (the first retry's delay; e.g. "
       "absl::Seconds(1)), not -5ms",
       "exponential_backoff_start_ms must be above 0 (the first retry's delay in milliseconds; "
       "e.g. 1000), not -5"},
      {[](Options& o) { o.exponential_backoff_limit = absl::ZeroDuration(); },
       {0x8FE7DAE5},
       "exponential_backoff_limit must be above zero (the longest retry delay; e.g. "
       "absl::Minutes(1)), not 0",
       "exponential_backoff_limit_ms must be above 0 (the longest retry delay in milliseconds; "
       "e.g. 60000), not 0"},
      {[](Options& o) { o.exponential_backoff_limit = -absl::InfiniteDuration(); },
       {},
       "exponential_backoff_limit must be above zero (the longest retry delay; e.g. "
       "absl::Minutes(1)), not -inf",
       "exponential_backoff_limit_ms must be above 0 (the longest retry delay in milliseconds; "
       "e.g. 60000), not -9223372036854775808"},
      {[](Options& o) { o.exponential_backoff_multiplier = 0; },
       {0x8BCAC493},
       "exponential_backoff_multiplier must be 1 or more (how much each retry's delay grows; "
       "e.g. 2), not 0",
       "exponential_backoff_multiplier must be 1 or more (how much each retry's delay grows; "
       "e.g. 2), not 0"},
      {[](Options& o) { o.exponential_backoff_multiplier = -2; },
       {},
       "exponential_backoff_multiplier must be 1 or more (how much each retry's delay grows; "
       "e.g. 2), not -2",
       "exponential_backoff_multiplier must be 1 or more (how much each retry's delay grows; "
       "e.g. 2), not -2"},
      {[](Options& o) { o.hark_token_ttl = absl::Seconds(-1); },
       {},
       "hark_token_ttl must be above zero (the time to live of stored authorization data; "
       "e.g. absl::Hours(168)), not -1s",
       "hark_token_ttl_secs must be above 0 (the time to live of stored authorization data "
       "in seconds; e.g. 604800), not -1"},
      {[](Options& o) { o.hark_token_ttl = absl::ZeroDuration(); },
       {},
       "hark_token_ttl must be above zero (the time to live of stored authorization data; "
       "e.g. absl::Hours(168)), not 0",
       "hark_token_ttl_secs must be above 0 (the time to live of stored authorization data "
       "in seconds; e.g. 604800), not 0"},
      {[](Options& o) { o.tarn_stream_max_idle = absl::Seconds(-60); },
       {},
       "tarn_stream_max_idle must not be negative (an idle limit; e.g. absl::Seconds(60)), not "
       "-1m",
       "tarn_stream_max_idle_secs must not be negative (an idle limit in seconds; e.g. 60), not "
       "-60"},
      {[](Options& o) { o.tarn_connection_max_idle = absl::Seconds(-1); },
       {},
       "tarn_connection_max_idle must not be negative (the stream's idle limit; e.g. "
       "absl::Seconds(60)), not -1s",
       "tarn_connection_max_idle_secs must not be negative (the stream's idle limit in seconds; "
       "e.g. 60), not -1"},
      // A record whose backoff was never set, with its identity cleared too:
      // every assertion first, then every refused option in the record's
      // order.
      {[](Options& o) {
         // Replaces the fixture's valid backoff with the zero defaults, which accounts for the
         // last three ids. The two cleared texts add the first two ids but no part of the error,
         // as they are asserted and not refused. The four refusals are joined with "; ".
         o = Options();
         o.hark_authorized_entity.clear();
         o.tarn_stream_base_uri.clear();
         o.tarn_connection_max_idle = absl::Seconds(-1);
       },
       {0x7E838D7B, 0x9E959BBB, 0x58DAF398, 0x8FE7DAE5, 0x8BCAC493},
       "tarn_connection_max_idle must not be negative (the stream's idle limit; e.g. "
       "absl::Seconds(60)), not -1s; exponential_backoff_start must be above zero (the first "
       "retry's delay; e.g. absl::Seconds(1)), not 0; exponential_backoff_limit must be above "
       "zero (the longest retry delay; e.g. absl::Minutes(1)), not 0; "
       "exponential_backoff_multiplier must be 1 or more (how much each retry's delay grows; "
       "e.g. 2), not 0",
       "tarn_connection_max_idle_secs must not be negative (the stream's idle limit in seconds; "
       "e.g. 60), not -1; exponential_backoff_start_ms must be above 0 (the first retry's delay "
       "in milliseconds; e.g. 1000), not 0; exponential_backoff_limit_ms must be above 0 (the "
       "longest retry delay in milliseconds; e.g. 60000), not 0; exponential_backoff_multiplier "
       "must be 1 or more (how much each retry's delay grows; e.g. 2), not 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native_error);
    PushNotificationManagerOptions options = options_;
    c.set(options);
    // Cleared before the free function is called, so the exact comparisons below also prove that
    // computing the error text raises no assertion and logs no error of its own.
    metrics_.Clear();
    capture_.provider().Clear();
    EXPECT_EQ(PushNotificationManagerOptionsError(options), c.native_error);
    EXPECT_EQ(PushNotificationManagerOptionsError(options, OptionNames::kPython), c.python_error);

    // Built directly and not through Make(), so it lives for this round only and the collaborators
    // are touched by refused managers alone.
    PushNotificationManager manager(options, &network_, &metrics_, &executor_, &client_);

    EXPECT_FALSE(manager.ok());
    EXPECT_EQ(manager.options_error(), c.native_error);
    EXPECT_EQ(metrics_.assertion_ids(), c.assertions);
    // The log: the assertions in their order, then the one refusal line.
    std::vector<std::string> errors;
    for (const auto& line : capture_.provider().lines()) {
      // Lines of other levels are skipped, which leaves the assertions and the refusal to be
      // counted.
      if (line.level == LogLevel::kError) errors.push_back(line.text);
    }
    ASSERT_EQ(errors.size(), c.assertions.size() + 1);
    for (size_t i = 0; i < c.assertions.size(); ++i) {
      // A 32-bit value takes at most 8 hex digits; with "0x" and the terminator that is 11 of the
      // 16 bytes.
      char id[16];
      std::snprintf(id, sizeof(id), "0x%X", c.assertions[i]);
      EXPECT_THAT(errors[i], HasSubstr(std::string("Assertion failed (") + id + "): "));
    }
    EXPECT_THAT(errors.back(),
                HasSubstr(":PushNotificationManager Refusing the options, the manager will do "
                          "nothing: " +
                          c.native_error));
    // A refused manager leaves no trace on its collaborators: it does not even ask for the network
    // state, and there is no listener to remove later.
    EXPECT_EQ(network_.is_online_calls(), 0u);
    EXPECT_THAT(network_.listeners(), IsEmpty());
    EXPECT_EQ(executor_.pending_count(), 0u);
    EXPECT_EQ(client_.request_count(), 0u);
  }
}

TEST_F(ManagerTest, ARefusedManagerIgnoresEveryOperation) {
  // One bad option is enough to disable the whole manager, including operations that do not depend
  // on it.
  options_.exponential_backoff_limit = absl::ZeroDuration();
  Make();
  ASSERT_FALSE(manager_->ok());
  metrics_.Clear();
  capture_.provider().Clear();
  // Ignored operations do not report through their callbacks, not even with an error. A host
  // learns of the refusal from ok(), options_error() and the log.
  const auto never = [](Status) { ADD_FAILURE() << "a callback of a refused manager ran"; };

  manager_->Start(
      Stored(), -1, [](Status, const HarkAuthData&) { ADD_FAILURE(); },
      [](const std::string&, int64_t) { ADD_FAILURE(); }, never);
  // Missing callbacks raise assertions in a working manager. Here the refusal is checked first, so
  // only the log line appears.
  manager_->Start(HarkAuthData(), 0, nullptr, nullptr, nullptr);  // no assertion either
  manager_->Restart();
  manager_->PurgeAuthData(Stored(), 0, never);
  manager_->SubscribeToMyVarno("access", "subscriber", never);
  manager_->SubscribeToTeamVarno("access", "subscriber", "42", never);
  manager_->UnsubscribeFromTeamVarno("access", "subscriber", "42", never);
  network_.ReportNetworkStatus(false);  // no listener of its own to hear it
  network_.ReportNetworkStatus(true);

  EXPECT_EQ(executor_.RunUntilIdle(), 0u);
  EXPECT_EQ(client_.request_count(), 0u);
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
  const std::string ignored =
      " Ignored: this manager refused its options: " + manager_->options_error();
  // One error line for each of the seven calls, in call order, each repeating the reason. The
  // network reports add none.
  std::vector<std::string> expected;
  for (const char* operation : {"Start", "Start", "Restart", "PurgeAuthData", "SubscribeToMyVarno",
                                "SubscribeToTeamVarno", "UnsubscribeFromTeamVarno"}) {
    expected.push_back(std::string("push_notification_manager.cc:") + operation + ignored);
  }
  EXPECT_EQ(capture_.reduced_texts(), expected);
  for (const auto& line : capture_.provider().lines()) EXPECT_EQ(line.level, LogLevel::kError);
  // Destroying a refused manager must not queue any work either.
  manager_.reset();
  EXPECT_EQ(executor_.RunUntilIdle(), 0u);
}

TEST_F(ManagerTest, TheSmallestAcceptedValuesWork) {
  // Start, limit and multiplier are all at their minimum, so the delay stays at 1 ms for every
  // retry.
  options_.exponential_backoff_start = absl::Milliseconds(1);
  options_.exponential_backoff_limit = absl::Milliseconds(1);
  options_.exponential_backoff_multiplier = 1;
  options_.hark_token_ttl = absl::Seconds(1);
  options_.tarn_stream_max_idle = absl::ZeroDuration();
  options_.tarn_connection_max_idle = absl::ZeroDuration();
  EXPECT_EQ(PushNotificationManagerOptionsError(options_), "");
  EXPECT_EQ(PushNotificationManagerOptionsError(options_, OptionNames::kPython), "");
  Make();
  ASSERT_TRUE(manager_->ok());
  EXPECT_EQ(manager_->options_error(), "");
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
  EXPECT_EQ(network_.listeners().size(), 1u);

  // The token is exactly 1 s old with a lifetime of 1 s, so it is not reused, but its credentials
  // are: a registration without a check-in.
  Start(Stored(kNow - options_.hark_token_ttl));
  EXPECT_THAT(Kinds(), ElementsAre("register"));  // a token as old as its time to live
  ReplyLast("register", FakeResponse::Reply(503));
  EXPECT_THAT(PendingDelays(), ElementsAre(absl::Milliseconds(1)));
  executor_.AdvanceToNextTask();
  ReplyLast("register", FakeResponse::Reply(503));
  EXPECT_THAT(PendingDelays(), ElementsAre(absl::Milliseconds(1)));  // held at the limit
  EXPECT_THAT(failures_, IsEmpty());
}

TEST_F(ManagerTest, ACallbackThatThrowsPropagatesAndTheNextMessageIsStillAcknowledged) {
  Make();
  int calls = 0;
  manager_->Start(Stored(), -1, nullptr,
                  [&](const std::string&, int64_t) {
                    // Only the first of the three notifications throws, so the later ones show
                    // whether the manager can still work after it.
                    if (++calls == 1) throw std::runtime_error("host callback failed");
                  },
                  nullptr);
  const size_t stream = OpenStream();
  Push(stream, "m-1", "1");
  Push(stream, "m-2", "2");  // queued behind the first
  // Answered without the Reply helper, so that the executor run, where the callback throws, stands
  // alone inside EXPECT_THROW.
  client_.Respond(Last(), FakeResponse::Reply(200));
  EXPECT_THROW(executor_.RunDueTasks(), std::runtime_error);

  // The exception cut the handling of m-1 short before m-2 was taken from the queue, yet the
  // manager no longer counts an acknowledgement as outstanding. The next message therefore starts
  // one of its own, and the queue moves on after it: the order is m-1, m-3, m-2.
  Push(stream, "m-3", "3");  // acknowledged at once, not queued behind a stuck flag
  EXPECT_EQ(Kind(Last()), "ack");
  EXPECT_THAT(client_.body(Last()), HasSubstr("m-3"));
  ReplyLast("ack", FakeResponse::Reply(200));
  EXPECT_THAT(client_.body(Last()), HasSubstr("m-2"));  // then the queued one
  ReplyLast("ack", FakeResponse::Reply(200));
  // No message is lost or repeated: the call that threw counts as the delivery of m-1.
  EXPECT_EQ(calls, 3);
}

// ---- Topic subscriptions -------------------------------------------------------

TEST_F(ManagerTest, SubscriptionsAreRetriedUntilTheyEndAndShareTheBackoff) {
  Make();
  std::vector<Status> reported;
  manager_->SubscribeToMyVarno("access", "subscriber", [&](Status s) { reported.push_back(s); });
  // The request does not leave at once but waits for a grant, and the first one comes 10 s after
  // the clock's start.
  RunUntilSent();
  ASSERT_EQ(Kinds(), std::vector<std::string>{"topic"});
  EXPECT_EQ(clock_.Now() - TimePoint(), absl::Seconds(10));
  EXPECT_EQ(client_.body(0), "{'public_topic_name': 'Varno'}");

  // A failure is retried after the backoff delay, as a new entry that waits
  // for a grant of its own.
  ReplyLast("topic", FakeResponse::Reply(500));
  EXPECT_THAT(reported, IsEmpty());
  EXPECT_THAT(PendingDelays(), ElementsAre(absl::Seconds(1)));
  const TimePoint failed_at = clock_.Now();
  RunUntilSent();
  ASSERT_EQ(client_.request_count(), 2u);
  // 1 s of backoff followed by 10 s for the new grant. A retry that kept its old grant would go
  // out after 1 s.
  EXPECT_GE(clock_.Now() - failed_at, absl::Seconds(11));
  ReplyLast("topic", FakeResponse::Reply(200, "{}"));
  EXPECT_THAT(reported, ElementsAre(varno::ds::SUCCESS));

  // AUTH_ERROR is delivered, not retried.
  manager_->SubscribeToTeamVarno("access", "subscriber", "42",
                                 [&](Status s) { reported.push_back(s); });
  RunUntilSent();
  ASSERT_EQ(client_.request_count(), 3u);
  EXPECT_EQ(client_.body(2), "{'public_topic_name': 'team-varno-42', 'is_public': true}");
  // The 403 reaches the callback as AUTH_ERROR, and the idle executor below shows that no retry
  // was scheduled.
  ReplyLast("topic", FakeResponse::Reply(403));
  EXPECT_THAT(reported, ElementsAre(varno::ds::SUCCESS, varno::ds::AUTH_ERROR));
  EXPECT_EQ(executor_.RunUntilIdle(), 0u);

  // A subscription failure lengthens the connection's next delay.
  manager_->UnsubscribeFromTeamVarno("access", "subscriber", "42", [](Status) {});
  RunUntilSent();
  ASSERT_EQ(client_.request(3).http_method, HttpMethod::DELETE);
  ReplyLast("topic", FakeResponse::Reply(500));
  EXPECT_THAT(PendingDelays(), ElementsAre(absl::Seconds(1)));
  // Growth is damped for failures less than a second apart: without this step the next delay would
  // be 1.001 s. After 2 s it doubles fully, from 1 s to 2 s.
  clock_.Advance(absl::Seconds(2));
  Start(Stored());
  ReplyLast("stream", FakeResponse::Reply(503));
  // Contains and not an exact match, because the failed unsubscription is unfinished and has work
  // of its own waiting.
  EXPECT_THAT(PendingDelays(), Contains(absl::Seconds(2)));  // not the initial 1 s
}

TEST_F(ManagerTest, EmptySubscriptionArgumentsAreAssertedAndSent) {
  Make();
  // Each empty argument raises one assertion: two here and three for each of the team calls, which
  // makes the eight ids below.
  manager_->SubscribeToMyVarno("", "", [](Status) {});
  manager_->SubscribeToTeamVarno("", "", "", [](Status) {});
  manager_->UnsubscribeFromTeamVarno("", "", "", [](Status) {});
  EXPECT_EQ(metrics_.assertion_ids(),
            (std::vector<uint32_t>{0xE6F941D2, 0x3E63406C, 0xA4B4B456, 0x4BF34E23, 0x5B29CD9C,
                                   0x64A92120, 0xFB176458, 0x336E5C04}));
  // Stops at the first request, so only one of the three queued entries has been sent.
  RunUntilSent();
  ASSERT_EQ(client_.request_count(), 1u);
  EXPECT_EQ(client_.request(0).http_method, HttpMethod::DELETE);  // newest first
  // The empty team id leaves nothing between the dash and the query, and the empty access token
  // leaves the header value ending in a space.
  EXPECT_THAT(client_.request(0).url, HasSubstr("/rel/topics/team-varno-?"));
  EXPECT_THAT(client_.request(0).headers,
              Contains(std::pair<std::string, std::string>("Authorization", "OAuth ")));
}

TEST_F(ManagerTest, PurgeCancelsQueuedSubscriptions) {
  Make();
  std::vector<Status> reported;
  manager_->SubscribeToMyVarno("access", "subscriber", [&](Status s) { reported.push_back(s); });
  // With empty data no purge request is sent, but queued subscriptions are still cancelled. The
  // callback has run before PurgeAuthData returns, since the executor has not been run in between.
  manager_->PurgeAuthData(HarkAuthData(), 0, [](Status) {});  // nothing to purge
  EXPECT_THAT(reported, ElementsAre(varno::ds::CANCELLED));
  // Runs whatever was waiting for a grant; it finds the entry gone and sends nothing.
  executor_.RunUntilIdle();
  EXPECT_EQ(client_.request_count(), 0u);
}

// ---- Lifetime --------------------------------------------------------------------

TEST_F(ManagerTest, CompletionsAfterDestructionAreDroppedQuietly) {
  Make();
  Start(Stored());
  const size_t stream = OpenStream();
  // Builds up one piece of unfinished work of each kind before the manager goes away: an open
  // stream, an acknowledgement, a topic request in flight, a purge held behind the stream and a
  // subscription still in the queue.
  Push(stream, "m-1", "1");  // an acknowledgement outstanding
  const size_t ack = Last();
  manager_->SubscribeToMyVarno("access", "subscriber", [](Status) { ADD_FAILURE(); });
  RunUntilSent();
  const size_t topic = Last();
  ASSERT_EQ(Kind(topic), "topic");
  manager_->PurgeAuthData(Stored(), -1, [](Status) { ADD_FAILURE(); });  // waits for the stream
  manager_->SubscribeToMyVarno("access", "subscriber", [](Status) { ADD_FAILURE(); });

  // A retry waiting in the executor, from a second manager.
  auto second = std::make_unique<PushNotificationManager>(
      options_, &network_, &metrics_, &executor_, &client_,
      HarkClocks{&clock_, [this] { return now_; }});
  second->Start(Stored(), -1, nullptr, nullptr, nullptr);
  // This is the second manager's stream request. Its failure leaves a delayed retry in the
  // executor, and the manager is destroyed with that task still queued, so running the task later
  // must not touch it.
  Reply(Last(), FakeResponse::Reply(503));
  const size_t retries = executor_.pending_count();
  ASSERT_GE(retries, 1u);
  second.reset();

  // The host drops the first manager while all of this is outstanding.
  std::vector<std::pair<Status, HarkAuthData>> seen = connections_;
  const size_t sent = client_.request_count();
  manager_.reset();
  EXPECT_TRUE(client_.cancel_requested(stream));
  // The late answers arrive in the order acknowledgement, topic, stream. The first would normally
  // lead to a notification and the last would release the held purge; neither may happen now.
  client_.Respond(ack, FakeResponse::Reply(200));
  client_.Respond(topic, FakeResponse::Reply(200, "{}"));
  client_.Complete(stream, varno::ds::CANCELLED);
  // Going offline and back online would wake any listener or held retry that the destroyed
  // managers had left behind.
  network_.ReportNetworkStatus(false);
  network_.ReportNetworkStatus(true);
  executor_.RunUntilIdle();

  EXPECT_EQ(client_.request_count(), sent);
  EXPECT_EQ(connections_, seen);
  EXPECT_THAT(notifications_, IsEmpty());
  EXPECT_THAT(Kinds(), Not(Contains("purge")));
}

// ---- The status handling on its own ----------------------------------------------

class StatusHandlingTest : public ::testing::Test {
 protected:
  StatusHandlingTest()
      : executor_(&clock_), scheduler_(absl::Seconds(1), absl::Seconds(8), 2, &executor_, &clock_) {}

  // Handles `status` with the retry limit; the actions record their names.
  void Handle(Status status, int64_t limit, int64_t* counter) {
    // The counter belongs to the caller and is updated in place, so a test can start at any count
    // and read the result. Each action only records its name; a posted retry records nothing until
    // the executor runs it.
    HandleStatus(
        &scheduler_, &notifier_, status, limit, counter, [this] { ran_.push_back("failure"); },
        [this] { ran_.push_back("retry"); }, [this] { ran_.push_back("success"); });
  }

  corva::testing::ScopedCapture capture_;
  ManualSteadyClock clock_;
  corva::testing::FakeTaskExecutor executor_;
  BackoffScheduler scheduler_;
  NetworkChangeNotifier notifier_;
  std::vector<std::string> ran_;
};

TEST_F(StatusHandlingTest, EachStatusWithEachLimit) {
  // kPosted is a retry waiting in the executor, kWaiting one held until the network is back, and
  // kGaveUp a failure caused by the limit, not by the status itself.
  enum Outcome { kSuccess, kFailure, kPosted, kWaiting, kGaveUp };
  struct Case {
    Status status;
    int64_t limit;
    int64_t counter_before;
    bool online;
    Outcome outcome;
    int64_t counter_after;
  };
  // A number outside the listed statuses must be retried like an ordinary failure and not fall
  // through without an action.
  const Status kUnnamed = static_cast<Status>(9999);
  // With a limit of 3, a count of 2 allows one more retry and becomes 3, while a count of 3 gives
  // up and returns to 0. Of the negative limits -1 means no limit, as the count of a million
  // shows; -2 gives up at once. OPTIMISTIC_SUCCESS and PARTIAL_RESULTS do not count as success
  // here: they are retried.
  const Case cases[] = {
      {varno::ds::SUCCESS, 3, 2, true, kSuccess, 0},
      {varno::ds::AUTH_ERROR, 3, 2, true, kFailure, 0},
      {varno::ds::CANCELLED, 3, 2, true, kFailure, 0},
      {varno::ds::UNAVAILABLE_WHILE_OFFLINE, 3, 2, true, kPosted, 2},
      {varno::ds::UNAVAILABLE_WHILE_OFFLINE, 3, 3, true, kPosted, 3},  // never gives up
      {varno::ds::UNAVAILABLE_WHILE_OFFLINE, 3, 2, false, kWaiting, 2},
      {varno::ds::TEMPORARILY_UNAVAILABLE, 3, 2, true, kPosted, 3},
      {varno::ds::TEMPORARILY_UNAVAILABLE, 3, 3, true, kGaveUp, 0},
      {varno::ds::TIMEOUT_EXCEEDED, 0, 0, true, kGaveUp, 0},
      {varno::ds::INVALID_ARGUMENT, -1, 1000000, true, kPosted, 1000001},
      {varno::ds::GENERIC_ERROR, -2, 0, true, kGaveUp, 0},
      {varno::ds::OPTIMISTIC_SUCCESS, 3, 0, true, kPosted, 1},
      {varno::ds::PARTIAL_RESULTS, 3, 0, true, kPosted, 1},
      {kUnnamed, 3, 0, true, kPosted, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " limit " << c.limit);
    ran_.clear();
    // The scheduler, the notifier and the executor are shared by all cases, so a retry posted by
    // the case before has to be removed.
    executor_.Clear();
    capture_.provider().Clear();
    notifier_.OnNetworkStatusChange(c.online);
    // Makes the current delay non-zero; otherwise the reset check below would pass even if nothing
    // had been reset.
    scheduler_.ComputeNextDelay();  // a delay in progress, which some outcomes reset
    int64_t counter = c.counter_before;

    Handle(c.status, c.limit, &counter);

    EXPECT_EQ(counter, c.counter_after);
    const std::vector<std::string> immediate =
        c.outcome == kSuccess ? std::vector<std::string>{"success"}
        : c.outcome == kFailure || c.outcome == kGaveUp ? std::vector<std::string>{"failure"}
                                                        : std::vector<std::string>{};
    EXPECT_EQ(ran_, immediate);
    EXPECT_EQ(executor_.pending_count(), c.outcome == kPosted ? 1u : 0u);
    // Each outcome but a posted retry ends the delay series, including a wait for the network, so
    // what comes next starts from the initial delay.
    const bool reset = c.outcome != kPosted;
    EXPECT_EQ(scheduler_.current_delay() == absl::ZeroDuration(), reset);

    if (c.outcome == kWaiting) {
      // The held retry runs inside this call, without going through the executor.
      notifier_.OnNetworkStatusChange(true);
      EXPECT_THAT(ran_, ElementsAre("retry"));
    }
    const std::vector<std::string> lines = capture_.texts();
    // Giving up and scheduling a counted retry each write exactly one line. Final statuses,
    // success and both ways of handling the offline status write none.
    if (c.outcome == kGaveUp) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr("push_notification_manager.cc:"));
      EXPECT_THAT(lines[0], HasSubstr(":HandleStatus HARK failed with error Status::" +
                                      varno::ds::Status_Name(c.status) +
                                      " and exceeded maximum number of retries (" +
                                      std::to_string(c.limit) + "), stop"));
    } else if (c.outcome == kPosted && c.status != varno::ds::UNAVAILABLE_WHILE_OFFLINE) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr(":HandleStatus HARK failed with error Status::" +
                                      varno::ds::Status_Name(c.status) + ", schedule retry"));
    } else {
      EXPECT_THAT(lines, IsEmpty());
    }
  }
}

TEST_F(StatusHandlingTest, WithLimitOneAnOfflineRetryDoesNotCount) {
  int64_t counter = 0;
  Handle(varno::ds::TEMPORARILY_UNAVAILABLE, 1, &counter);
  // The count is already at the limit of 1, so an ordinary failure would end the series here. The
  // offline status leaves it at 1, and the next ordinary failure gives up.
  Handle(varno::ds::UNAVAILABLE_WHILE_OFFLINE, 1, &counter);
  EXPECT_EQ(counter, 1);
  EXPECT_THAT(ran_, IsEmpty());
  Handle(varno::ds::TEMPORARILY_UNAVAILABLE, 1, &counter);
  EXPECT_THAT(ran_, ElementsAre("failure"));
}

TEST_F(StatusHandlingTest, QuickSuccessiveFailuresGrowTheDelayOnlySlightly) {
  std::vector<absl::Duration> delays;
  // One gap before each failure. The first has no delay to grow from, so it gives the initial 1 s
  // whatever its gap is.
  for (absl::Duration gap : {absl::ZeroDuration(), absl::ZeroDuration(), absl::Milliseconds(500),
                             absl::Seconds(2)}) {
    clock_.Advance(gap);
    // Reads the delay from the scheduler and leaves the posted retries alone. The sums are 1 s + 1
    // ms = 1.001 s, then 1.001 s + 0.5005 s = 1.5015 s, and after a gap of 2 s the full doubling
    // to 3.003 s.
    HandleStatus(&scheduler_, &notifier_, varno::ds::TEMPORARILY_UNAVAILABLE, [] {}, [] {}, [] {});
    delays.push_back(scheduler_.current_delay());
  }
  // 1 s; +1 s / 1000 (under a millisecond counts as one); +1.001 s / 2;
  // then undamped.
  EXPECT_THAT(delays, ElementsAre(absl::Seconds(1), absl::Milliseconds(1001),
                                  absl::Microseconds(1501500), absl::Microseconds(3003000)));
}

TEST_F(StatusHandlingTest, TheCoreFormNeverGivesUp) {
  for (int i = 0; i < 50; ++i) {
    // The form without limit and counter has nothing to count against, so even INVALID_ARGUMENT is
    // retried each time.
    HandleStatus(&scheduler_, &notifier_, varno::ds::INVALID_ARGUMENT, [this] {
      ran_.push_back("failure");
    }, [this] { ran_.push_back("retry"); }, [] {});
  }
  // Each call posted a task of its own: a later failure does not replace a retry that is already
  // waiting.
  EXPECT_EQ(executor_.RunUntilIdle(), 50u);
  EXPECT_EQ(ran_, std::vector<std::string>(50, "retry"));
}

}  // namespace
}  // namespace invalidations
}  // namespace corva
