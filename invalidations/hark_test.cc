/*
 * Drives a HARK client over a fake push-service connection, a recording HTTP client, a manual
 * clock and a fake executor, and checks its states, its requests and what the host hears.
 * FakeConnection stores the callbacks it is given, and a test runs them later to play an answer, a
 * pushed message, an acknowledgement or the end of a stream. Delayed work, such as paced
 * re-connections and subscription grants, runs when a test advances the executor. HarkTest builds
 * the client and collects connection statuses and notifications, and SubscriptionTest adds topic
 * requests on top. The client owns the fake connection, so a test that goes on after destroying
 * the client copies the callbacks it needs first.
 */
#include "invalidations/hark.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instrumentation/steady_clock.h"
#include "instrumentation/testing/capturing_provider.h"
#include "invalidations/testing/auth_data.h"
#include "invalidations/testing/counting_metrics_delegate.h"
#include "invalidations/testing/recording_http_client.h"
#include "invalidations/testing/scripted_network_delegate.h"
#include "json/value.h"
#include "threading/testing/fake_task_executor.h"
#include "util/timer/timer.h"

namespace corva {
namespace invalidations {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using State = HARK::State;
using testing::FakeResponse;
using varno::ds::Status;
using Notification = std::tuple<Status, std::string, int64_t>;
using HarkImplementationStatusCallback = internal::HarkImplementation::StatusCallback;

// Authorization data the fake connection accepts (a token is present).
HarkAuthData Reusable(const std::string& token = "reg-token") {
  // The second argument is the same in each call, so two results built from the same token compare
  // equal. The drain test relies on that when it checks which data the re-connected stream
  // carries.
  return testing::TestAuthData(token, 1700000000000);
}

// Message data with the given entries.
Json::Value Data(std::vector<std::pair<std::string, std::string>> entries) {
  Json::Value data;
  // A later entry with the same key replaces an earlier one, and an empty list leaves the null
  // value as it was created.
  for (const auto& entry : entries) data[entry.first] = entry.second;
  return data;
}

// A push-service connection that only records what it is asked and keeps
// every callback for the test to run. Deques keep the records in place
// while handlers start further operations.
class FakeConnection : public internal::HarkImplementation {
 public:
  // The arguments of one Connect call. Running a handler plays the matching event: status_handler
  // is the answer to the connection attempt, drain_handler a normal end and error_handler a
  // failure.
  struct Stream {
    HarkAuthData auth_data;
    StatusCallback status_handler;
    MessageHandler message_handler;
    DrainHandler drain_handler;
    StatusCallback error_handler;
    // Shared with the client, which gets the same pointer back from Connect and sets it to ask for
    // a stop. The fake does not react to the flag, so the test has to run error_handler or
    // drain_handler to end the stream. Null when null_stop_flags was set.
    std::shared_ptr<std::atomic<bool>> stop;

    // A missing flag reads as not requested, so the check also works on streams opened with
    // null_stop_flags.
    bool stop_requested() const { return stop != nullptr && stop->load(); }
  };

  bool CanReuseAuthData(const HarkAuthData& auth_data) const override {
    // Expiry is switched by hand and not read from a clock. The client asks before it opens a
    // stream and again before it sends an acknowledgement, so setting `expired` on an open stream
    // makes the later acknowledgements fail.
    return !auth_data.token.value().empty() && !expired;
  }
  void Initialize(const HarkAuthData& auth_data, InitializeCallback callback) override {
    // No answer is given here: the client stays in kInitializing until the test runs the stored
    // callback.
    initializations.emplace_back(auth_data, std::move(callback));
  }
  std::shared_ptr<std::atomic<bool>> Connect(const HarkAuthData& auth_data,
                                             StatusCallback status_handler,
                                             MessageHandler message_handler,
                                             DrainHandler drain_handler,
                                             StatusCallback error_handler) override {
    // The stream is recorded before inside_connect runs, so the hook can already reach its
    // handlers through the index.
    streams.push_back({auth_data, std::move(status_handler), std::move(message_handler),
                       std::move(drain_handler), std::move(error_handler),
                       null_stop_flags ? nullptr : std::make_shared<std::atomic<bool>>(false)});
    const size_t index = streams.size() - 1;
    // Taken before the hook runs, because the hook may open further streams. Connect has to return
    // the flag of the stream it was called for, not that of the newest one.
    std::shared_ptr<std::atomic<bool>> stop = streams[index].stop;
    // Handlers run from here reach the client before it has received the stop flag of this stream.
    if (inside_connect) inside_connect(index);
    return stop;
  }
  void Ack(const HarkAuthData&, const std::string& message_id, StatusCallback callback) override {
    // The authorization data is not kept; the tests look at the message ids and at the order of
    // the calls.
    acks.emplace_back(message_id, std::move(callback));
  }
  void PurgeAuthData(const HarkAuthData& auth_data, StatusCallback callback) override {
    purges.emplace_back(auth_data, std::move(callback));
  }

  // Completes the `index`th acknowledgement.
  void CompleteAck(size_t index, Status status) { acks.at(index).second(status); }

  bool expired = false;
  // Makes Connect return null in place of a flag. It takes effect when a stream is opened, and
  // streams already recorded keep theirs.
  bool null_stop_flags = false;
  // Runs inside Connect, before it returns: a client reporting at once.
  std::function<void(size_t)> inside_connect;

  std::deque<std::pair<HarkAuthData, InitializeCallback>> initializations;
  std::deque<Stream> streams;
  // In the order of sending. Completed entries stay, so an index keeps its meaning for as long as
  // the fake connection lives.
  std::deque<std::pair<std::string, StatusCallback>> acks;
  std::deque<std::pair<HarkAuthData, StatusCallback>> purges;
};

// Holds one client at a time together with the fakes it points to. The recorded statuses and
// notifications belong to the fixture and not to the client, so Rebuild leaves earlier entries in
// place, and a test that loops over fresh clients clears what it wants to compare.
class HarkTest : public ::testing::Test {
 protected:
  HarkTest() : executor_(&clock_), client_(&executor_) {
    Rebuild();
    capture_.provider().Clear();  // the token bucket's line
  }

  // A fresh client over a fresh fake connection.
  void Rebuild() {
    // The old client goes first, so that two clients do not share the executor, the HTTP client
    // and the metrics at the same time.
    hark_.reset();
    auto fake = std::make_unique<FakeConnection>();
    // Ownership moves to the client in the next statement. The raw pointer gives the tests access
    // and is good only until hark_ is reset or rebuilt.
    fake_ = fake.get();
    hark_ = std::make_unique<HARK>(std::move(fake), "123456789012", "https://topics.example",
                                   &network_, &metrics_, &executor_, &client_, &clock_);
  }

  HARK::ConnectCallback RecordConnect() {
    return [this](Status status) { connect_statuses_.push_back(status); };
  }
  HARK::NotificationCallback RecordNotification() {
    return [this](Status status, const std::string& topic, int64_t version) {
      notifications_.emplace_back(status, topic, version);
    };
  }

  void Connect(const HarkAuthData& auth_data = Reusable()) {
    // With no stream open and reusable data, the new stream exists when this returns. With a
    // stream already open the request is stored, and stream() still names the old one.
    hark_->Connect(auth_data, RecordConnect(), RecordNotification());
  }
  // The newest stream, open or ended; the deque must not be empty.
  FakeConnection::Stream& stream() { return fake_->streams.back(); }
  void Connected() {
    Connect();
    // Leaves one SUCCESS in connect_statuses_, which later expectations have to include.
    stream().status_handler(varno::ds::SUCCESS);
  }
  // One pushed message on the current stream.
  void Push(const std::string& message_id, const std::string& version,
            const std::string& topic = "/topics/t") {
    // The host hears the version plus one, and only after the acknowledgement has completed: a
    // pushed "7" is reported as 8.
    stream().message_handler(message_id, topic, Data({{"version", version}}));
  }

  // Brings a fresh client into `state` through its operations.
  void DriveTo(State state) {
    // Expects a client as Rebuild leaves it, in kNotInitialized. Going through the client's own
    // operations also leaves the stored callbacks and requests that belong to the state.
    switch (state) {
      case State::kNotInitialized:
        break;
      case State::kInitializing:
        hark_->Initialize(HarkAuthData(), [](Status, const HarkAuthData&) {});
        break;
      case State::kInitialized:
        hark_->Initialize(HarkAuthData(), [](Status, const HarkAuthData&) {});
        fake_->initializations.back().second(varno::ds::SUCCESS, Reusable());
        break;
      case State::kConnecting:
        Connect();
        break;
      case State::kConnected:
        Connected();
        break;
      case State::kDisconnecting:
        Connected();
        // The stream is open, so this Initialize raises the stop flag and is stored. The
        // stream-event table depends on it: its kDisconnecting rows count one initialization once
        // the stream has ended.
        hark_->Initialize(HarkAuthData(), [](Status, const HarkAuthData&) {});
        break;
      case State::kPurgingAuthData:
        hark_->PurgeAuthData(Reusable(), [](Status) {});
        break;
      case State::kDraining:
        // After a drain the tests see kConnecting, or kInitialized while a paced re-connection
        // waits, so there is no step here that would stop in this state.
        FAIL() << "transient state";
    }
    // A failed ASSERT returns from this helper alone; the calling test goes on with its own
    // checks.
    ASSERT_EQ(hark_->state(), state);
    // Forgets what the way into the state has recorded, so the caller compares only what its own
    // step adds.
    metrics_.Clear();
    capture_.provider().Clear();
  }

  // The reduced form joins file, method and text, leaving out what the full text puts between file
  // and method. The HTTP-code test at the end reads the full texts instead.
  std::vector<std::string> Lines() const { return capture_.reduced_texts(); }

  corva::testing::ScopedCapture capture_;
  // The declaration order matters. executor_ is built from clock_ and client_ from executor_, and
  // hark_ follows the fakes whose addresses it is given, so it is destroyed before them.
  ManualSteadyClock clock_;
  corva::testing::FakeTaskExecutor executor_;
  testing::RecordingHttpClient client_;
  testing::ScriptedNetworkDelegate network_;
  testing::CountingMetricsDelegate metrics_;
  FakeConnection* fake_ = nullptr;
  std::unique_ptr<HARK> hark_;
  std::vector<Status> connect_statuses_;
  std::vector<Notification> notifications_;
};

// ---- The state machine -----------------------------------------------------

TEST_F(HarkTest, EachOperationFromEachState) {
  enum Op { kInitialize, kConnect, kPurge };
  // The one visible effect expected of the operation. kNothing belongs to kDisconnecting, where
  // the flag is already raised and the new operation merely takes the place of the stored one.
  enum Sent { kNothing, kInitialization, kStream, kPurgeRequest, kStopFlag };
  struct Case {
    State from;
    Op op;
    State to;
    std::vector<uint32_t> assertions;
    Sent sent;
  };
  // Without a stream the operation goes out at once. From kConnecting or kConnected it is stored
  // and the stop flag is raised instead: Connect from kConnected ends in kDisconnecting with no
  // second stream. From kInitializing or kPurgingAuthData it also goes out, but records one
  // assertion whose id differs for each pair of state and operation.
  const Case cases[] = {
      {State::kNotInitialized, kInitialize, State::kInitializing, {}, kInitialization},
      {State::kInitializing, kInitialize, State::kInitializing, {0x343E781A}, kInitialization},
      {State::kInitialized, kInitialize, State::kInitializing, {}, kInitialization},
      {State::kConnecting, kInitialize, State::kDisconnecting, {}, kStopFlag},
      {State::kConnected, kInitialize, State::kDisconnecting, {}, kStopFlag},
      {State::kDisconnecting, kInitialize, State::kDisconnecting, {}, kNothing},
      {State::kPurgingAuthData, kInitialize, State::kInitializing, {0x3C5F5267}, kInitialization},

      {State::kNotInitialized, kConnect, State::kConnecting, {}, kStream},
      {State::kInitializing, kConnect, State::kConnecting, {0xCF10D848}, kStream},
      {State::kInitialized, kConnect, State::kConnecting, {}, kStream},
      {State::kConnecting, kConnect, State::kDisconnecting, {}, kStopFlag},
      {State::kConnected, kConnect, State::kDisconnecting, {}, kStopFlag},
      {State::kDisconnecting, kConnect, State::kDisconnecting, {}, kNothing},
      {State::kPurgingAuthData, kConnect, State::kConnecting, {0x73B8ADEC}, kStream},

      {State::kNotInitialized, kPurge, State::kPurgingAuthData, {}, kPurgeRequest},
      {State::kInitializing, kPurge, State::kPurgingAuthData, {0xE7919C65}, kPurgeRequest},
      {State::kInitialized, kPurge, State::kPurgingAuthData, {}, kPurgeRequest},
      {State::kConnecting, kPurge, State::kDisconnecting, {}, kStopFlag},
      {State::kConnected, kPurge, State::kDisconnecting, {}, kStopFlag},
      {State::kDisconnecting, kPurge, State::kDisconnecting, {}, kNothing},
      {State::kPurgingAuthData, kPurge, State::kPurgingAuthData, {0x81EF8A8D}, kPurgeRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << static_cast<int>(c.from) << " op " << c.op);
    Rebuild();
    DriveTo(c.from);
    // DriveTo has made calls of its own, so the checks below compare growth and not totals. From
    // kInitializing one initialization is already recorded; Initialize makes it two, and the
    // difference is the expected 1.
    const size_t initializations = fake_->initializations.size();
    const size_t streams = fake_->streams.size();
    const size_t purges = fake_->purges.size();
    // Read before the operation, to tell a flag it raises from one raised earlier. The emptiness
    // check has to come first because stream() takes the last element.
    const bool stop_before = !fake_->streams.empty() && stream().stop_requested();

    switch (c.op) {
      case kInitialize:
        hark_->Initialize(HarkAuthData(), [](Status, const HarkAuthData&) {});
        break;
      case kConnect:
        Connect();
        break;
      case kPurge:
        hark_->PurgeAuthData(Reusable(), [](Status) {});
        break;
    }

    EXPECT_EQ(hark_->state(), c.to);
    EXPECT_EQ(metrics_.assertion_ids(), c.assertions);
    EXPECT_EQ(fake_->initializations.size() - initializations, c.sent == kInitialization ? 1u : 0u);
    EXPECT_EQ(fake_->streams.size() - streams, c.sent == kStream ? 1u : 0u);
    EXPECT_EQ(fake_->purges.size() - purges, c.sent == kPurgeRequest ? 1u : 0u);
    if (c.sent == kStopFlag) {
      EXPECT_FALSE(stop_before);
      EXPECT_TRUE(stream().stop_requested());
    }
  }
}

TEST_F(HarkTest, EachStreamEventFromEachStreamState) {
  enum Event { kAnswersSuccess, kAnswersFailure, kFails, kFailsWithTimeout, kDrains };
  struct Case {
    State from;
    Event event;
    State to;
    std::vector<Status> reported;
    std::vector<uint32_t> assertions;
    // Whether the Initialize that DriveTo left waiting in kDisconnecting has reached the
    // connection.
    bool stored_operation_ran;
  };
  const Status kFailure = varno::ds::TEMPORARILY_UNAVAILABLE;
  // The end of a stream is reported unless the client had asked for it: a failure from kConnected
  // gives the host its status and leads to kInitialized, while the same failure from
  // kDisconnecting reports nothing and starts the stored operation. A failure as first answer
  // changes no state, since the end is still to come. A drain before a success answer re-connects
  // as well, but records an assertion.
  const Case cases[] = {
      {State::kConnecting, kAnswersSuccess, State::kConnected, {varno::ds::SUCCESS}, {}, false},
      {State::kConnecting, kAnswersFailure, State::kConnecting, {}, {}, false},
      {State::kConnecting, kFails, State::kInitialized, {kFailure}, {}, false},
      {State::kConnecting, kDrains, State::kConnecting, {}, {0x382580F4}, false},
      {State::kConnected, kAnswersSuccess, State::kConnected, {varno::ds::SUCCESS}, {}, false},
      {State::kConnected, kFails, State::kInitialized, {kFailure}, {}, false},
      {State::kConnected, kFailsWithTimeout, State::kInitialized,
       {varno::ds::TIMEOUT_EXCEEDED}, {}, false},
      {State::kConnected, kDrains, State::kConnecting, {}, {}, false},
      {State::kDisconnecting, kAnswersSuccess, State::kDisconnecting, {}, {}, false},
      {State::kDisconnecting, kFails, State::kInitializing, {}, {}, true},
      {State::kDisconnecting, kFailsWithTimeout, State::kInitializing, {}, {}, true},
      // A client that ends a stream it was asked to stop as if the stream had
      // ended normally: the stop is complete, the stored operation runs.
      {State::kDisconnecting, kDrains, State::kInitializing, {}, {0x382580F4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << static_cast<int>(c.from) << " event "
                                      << c.event);
    Rebuild();
    DriveTo(c.from);
    // On the way to kConnected and kDisconnecting, DriveTo has already reported a SUCCESS that
    // does not belong to the event under test.
    connect_statuses_.clear();
    const size_t timeouts = network_.connection_timeouts();
    const size_t streams = fake_->streams.size();
    // Held as a reference because a drain appends a new stream, after which stream() would name
    // that one. Appending to a deque does not move the elements it holds.
    FakeConnection::Stream& current = stream();

    switch (c.event) {
      case kAnswersSuccess:
        current.status_handler(varno::ds::SUCCESS);
        break;
      case kAnswersFailure:
        current.status_handler(kFailure);
        break;
      case kFails:
        current.error_handler(kFailure);
        break;
      case kFailsWithTimeout:
        current.error_handler(varno::ds::TIMEOUT_EXCEEDED);
        break;
      case kDrains:
        current.drain_handler();
        break;
    }

    EXPECT_EQ(hark_->state(), c.to);
    EXPECT_EQ(connect_statuses_, c.reported);
    EXPECT_EQ(metrics_.assertion_ids(), c.assertions);
    EXPECT_EQ(fake_->initializations.size(), c.stored_operation_ran ? 1u : 0u);
    // The network delegate hears of a timeout even in kDisconnecting, where the host is told
    // nothing.
    EXPECT_EQ(network_.connection_timeouts() - timeouts,
              c.event == kFailsWithTimeout ? 1u : 0u);
    // A drain opens one new stream, except when a stored operation is waiting and runs in its
    // place.
    EXPECT_EQ(fake_->streams.size() - streams,
              c.event == kDrains && !c.stored_operation_ran ? 1u : 0u);
  }
}

TEST_F(HarkTest, ConnectWithDataThatCannotBeReusedFailsAtOnce) {
  // The refusal takes the same error path as a failed stream. That is why the client ends in
  // kInitialized, although the data is unusable, and why two lines are logged.
  Connect(HarkAuthData());
  EXPECT_EQ(hark_->state(), State::kInitialized);
  EXPECT_THAT(connect_statuses_, ElementsAre(varno::ds::AUTH_ERROR));
  EXPECT_THAT(fake_->streams, IsEmpty());
  EXPECT_THAT(Lines(), ElementsAre("hark.cc:Connect HARK connect failure: auth data is not valid",
                                   "hark.cc:OnConnectError HARK connection error: "
                                   "Status::AUTH_ERROR"));
}

TEST_F(HarkTest, AStreamThatFirstAnswersAFailureReportsOnlyItsEnd) {
  Connect();
  // A refused attempt produces two events, the answer and the end of the stream. The answer is
  // only logged; reporting both would tell the host twice about one failure.
  stream().status_handler(varno::ds::AUTH_ERROR);
  EXPECT_THAT(connect_statuses_, IsEmpty());
  stream().error_handler(varno::ds::AUTH_ERROR);
  EXPECT_THAT(connect_statuses_, ElementsAre(varno::ds::AUTH_ERROR));
  EXPECT_THAT(Lines(), ElementsAre("hark.cc:operator() HARK connect failure: Status::AUTH_ERROR",
                                   "hark.cc:OnConnectError HARK connection error: "
                                   "Status::AUTH_ERROR"));
}

TEST_F(HarkTest, DrainsReconnectAtOnceAndReportOnlyTheFirstSuccessAndLaterFailures) {
  Connected();
  EXPECT_THAT(connect_statuses_, ElementsAre(varno::ds::SUCCESS));
  clock_.Advance(absl::Minutes(5));

  // No pacer is set in this test, so the second stream is opened inside the drain handler.
  stream().drain_handler();
  ASSERT_EQ(fake_->streams.size(), 2u);
  EXPECT_EQ(hark_->state(), State::kConnecting);
  // The client has to keep the authorization data of the first Connect, since nobody passes it
  // again for a re-connection.
  EXPECT_EQ(stream().auth_data, Reusable());

  stream().status_handler(varno::ds::SUCCESS);
  EXPECT_THAT(connect_statuses_, ElementsAre(varno::ds::SUCCESS));  // not again

  // The re-connected stream keeps the notification callback.
  Push("m1", "7");
  // The notification comes from completing the acknowledgement and not from the push itself. The
  // pushed version 7 is reported as 8.
  fake_->CompleteAck(0, varno::ds::SUCCESS);
  EXPECT_THAT(notifications_, ElementsAre(Notification{varno::ds::SUCCESS, "/topics/t", 8}));

  stream().error_handler(varno::ds::NETWORK_TRANSPORT_ERROR);
  EXPECT_THAT(connect_statuses_,
              ElementsAre(varno::ds::SUCCESS, varno::ds::NETWORK_TRANSPORT_ERROR));
  EXPECT_EQ(hark_->state(), State::kInitialized);
}

TEST_F(HarkTest, InitializeWhileConnectedWaitsForTheStreamToEnd) {
  Connected();
  std::vector<Status> initialized;
  hark_->Initialize(HarkAuthData(), [&](Status status, const HarkAuthData&) {
    initialized.push_back(status);
  });
  EXPECT_EQ(hark_->state(), State::kDisconnecting);
  EXPECT_TRUE(stream().stop_requested());
  EXPECT_THAT(fake_->initializations, IsEmpty());

  // This end completes the disconnect, and the stored Initialize goes out from inside the handler.
  // Until then the connection must not see the request, which the check above makes sure of.
  stream().error_handler(varno::ds::CANCELLED);
  EXPECT_EQ(hark_->state(), State::kInitializing);
  ASSERT_EQ(fake_->initializations.size(), 1u);
  EXPECT_THAT(connect_statuses_, ElementsAre(varno::ds::SUCCESS));  // the close is not reported
  fake_->initializations[0].second(varno::ds::SUCCESS, Reusable());
  EXPECT_THAT(initialized, ElementsAre(varno::ds::SUCCESS));
  EXPECT_EQ(hark_->state(), State::kInitialized);
}

TEST_F(HarkTest, OnlyTheLastOperationWaitingForADisconnectRuns) {
  Connected();
  std::vector<std::string> heard;
  // Both calls find the stream open and are stored. There is room for one stored operation, so the
  // second replaces the first, whose two callbacks are dropped without being told.
  hark_->Connect(Reusable("first"), [&](Status) { heard.push_back("first connect"); },
                 [&](Status, const std::string&, int64_t) { heard.push_back("first message"); });
  hark_->Connect(Reusable("second"), [&](Status) { heard.push_back("second connect"); },
                 [&](Status, const std::string&, int64_t) { heard.push_back("second message"); });
  EXPECT_EQ(fake_->streams.size(), 1u);

  stream().error_handler(varno::ds::CANCELLED);
  ASSERT_EQ(fake_->streams.size(), 2u);
  EXPECT_EQ(stream().auth_data.token.value(), "second");
  stream().status_handler(varno::ds::SUCCESS);
  // Shows that the notification callback was replaced along with the connect callback.
  Push("m", "1");
  fake_->CompleteAck(0, varno::ds::SUCCESS);
  EXPECT_THAT(heard, ElementsAre("second connect", "second message"));
}

TEST_F(HarkTest, ADisconnectWithoutAStopFlagCompletesInsideTheCall) {
  // Has to be set before Connected(), because the flag is made or left out when the stream is
  // opened.
  fake_->null_stop_flags = true;
  Connected();
  capture_.provider().Clear();
  bool purged = false;
  // With no flag there is no way to ask the stream to stop and no end to wait for. The client
  // records an assertion, treats the stream as ended and sends the stored purge before this call
  // returns.
  hark_->PurgeAuthData(Reusable(), [&](Status) { purged = true; });

  EXPECT_EQ(hark_->state(), State::kPurgingAuthData);  // the stored purge already ran
  EXPECT_EQ(fake_->purges.size(), 1u);
  EXPECT_EQ(metrics_.assertion_ids(), std::vector<uint32_t>{0x557A2673});
  EXPECT_THAT(connect_statuses_, ElementsAre(varno::ds::SUCCESS));
  EXPECT_THAT(Lines(), ElementsAre("hark.cc:Disconnect Signaling HARK connection to disconnect",
                                   "hark.cc:Disconnect HARK::should_disconnect_ is null on state 6",
                                   "hark.cc:Disconnect Assertion failed (0x557A2673): false",
                                   "hark.cc:OnConnectError HARK connection successfully "
                                   "disconnected, running callback"));
  // The abandoned stream's end is no longer heard.
  fake_->streams[0].error_handler(varno::ds::CANCELLED);
  EXPECT_EQ(hark_->state(), State::kPurgingAuthData);

  fake_->purges[0].second(varno::ds::TEMPORARILY_UNAVAILABLE);
  EXPECT_TRUE(purged);
  EXPECT_EQ(hark_->state(), State::kNotInitialized);  // even after a failed purge
}

TEST_F(HarkTest, AStreamThatEndsInsideConnectLeavesNoStopFlagBehind) {
  // A client that reports inside Execute: the stream fails before Connect
  // returns, and the failure handling opens a second stream at once.
  bool reopened = false;
  // The order under test: the outer Connect records stream 0, this hook fails it, the status
  // callback opens stream 1, and only then does the outer Connect return the flag of stream 0. If
  // the client kept that late flag, it would lose the one of stream 1.
  fake_->inside_connect = [&](size_t index) {
    // Stream 1 passes through the hook too and must stay open.
    if (index != 0) return;
    fake_->streams[0].error_handler(varno::ds::UNAVAILABLE_WHILE_OFFLINE);
  };
  hark_->Connect(Reusable(),
                 [&](Status) {
                   if (reopened) return;
                   reopened = true;
                   Connect();
                 },
                 RecordNotification());
  ASSERT_EQ(fake_->streams.size(), 2u);
  // The flag of stream 0 arrives when its stream has already ended, and the client raises it at
  // once.
  EXPECT_TRUE(fake_->streams[0].stop_requested());
  EXPECT_FALSE(fake_->streams[1].stop_requested());

  // The open stream is the second one: a disconnect stops it.
  hark_->Initialize(HarkAuthData(), [](Status, const HarkAuthData&) {});
  EXPECT_TRUE(fake_->streams[1].stop_requested());
}

// ---- Pacing of re-connections --------------------------------------------

TEST_F(HarkTest, StreamsThatEndAtOnceAreReconnectedFirstAtOnceThenWithGrowingDelays) {
  // The delays start at one second, double with each step and stop growing at eight.
  BackoffScheduler pacer(absl::Seconds(1), absl::Seconds(8), 2, &executor_, &clock_);
  hark_->SetReconnectPacer(&pacer);
  Connected();

  stream().drain_handler();  // quick, but the first: at once
  ASSERT_EQ(fake_->streams.size(), 2u);

  std::vector<absl::Duration> delays;
  // No time passes between the opening of a stream and its drain, so each one counts as quick; a
  // success answer alone does not make it healthy. The delays double through 1, 2 and 4 to 8
  // seconds, and the fifth stays at the limit of 8 where doubling would give 16.
  for (int i = 0; i < 5; ++i) {
    stream().status_handler(varno::ds::SUCCESS);
    const size_t streams = fake_->streams.size();
    stream().drain_handler();
    EXPECT_EQ(fake_->streams.size(), streams);
    // No stream is open during the wait, so the client counts as idle. An operation started now
    // goes out without a disconnect.
    EXPECT_EQ(hark_->state(), State::kInitialized);
    delays.push_back(executor_.NextPendingDelay());
    executor_.AdvanceToNextTask();
    EXPECT_EQ(fake_->streams.size(), streams + 1);
    EXPECT_EQ(hark_->state(), State::kConnecting);
  }
  EXPECT_THAT(delays, ElementsAre(absl::Seconds(1), absl::Seconds(2), absl::Seconds(4),
                                  absl::Seconds(8), absl::Seconds(8)));
  EXPECT_THAT(connect_statuses_, ElementsAre(varno::ds::SUCCESS));  // re-connections unreported

  // A stream that delivers a message is healthy: the next drain re-connects
  // at once and the delays start over.
  stream().status_handler(varno::ds::SUCCESS);
  Push("m", "1");
  stream().drain_handler();
  EXPECT_EQ(executor_.pending_count(), 0u);
  stream().status_handler(varno::ds::SUCCESS);
  clock_.Advance(absl::Seconds(1));  // so is one that lasted a second
  stream().drain_handler();
  EXPECT_EQ(executor_.pending_count(), 0u);
  // Neither of the next two drains has a success answer before it, and both count as quick all the
  // same. The first one after a healthy stream is free, and the second waits one second, not the
  // eight that the loop had reached.
  stream().drain_handler();
  EXPECT_EQ(executor_.pending_count(), 0u);  // the first quick one again
  stream().drain_handler();
  EXPECT_EQ(executor_.NextPendingDelay(), absl::Seconds(1));
}

TEST_F(HarkTest, AnOperationOvertakesAPacedReconnection) {
  BackoffScheduler pacer(absl::Seconds(1), absl::Seconds(8), 2, &executor_, &clock_);
  hark_->SetReconnectPacer(&pacer);
  Connected();
  stream().drain_handler();
  stream().status_handler(varno::ds::SUCCESS);
  // The first quick drain re-connected at once; this second one leaves a re-connection waiting in
  // the executor.
  stream().drain_handler();
  ASSERT_EQ(executor_.pending_count(), 1u);
  const size_t streams = fake_->streams.size();

  // The waiting client is in kInitialized, so the operation is a regular one and records no
  // assertion.
  hark_->Initialize(HarkAuthData(), [](Status, const HarkAuthData&) {});
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
  // Runs the time past the planned re-connection. It must notice that another operation has taken
  // over, or a stream would open beside the running initialization.
  executor_.RunUntilIdle();
  EXPECT_EQ(fake_->streams.size(), streams);
  EXPECT_EQ(hark_->state(), State::kInitializing);
}

TEST_F(HarkTest, WithoutAPacerEveryDrainReconnectsAtOnce) {
  Connected();
  // Four drains on top of the first stream make five streams. With a pacer, three of these drains
  // would have had to wait.
  for (int i = 0; i < 4; ++i) {
    stream().status_handler(varno::ds::SUCCESS);
    stream().drain_handler();
  }
  EXPECT_EQ(fake_->streams.size(), 5u);
  EXPECT_EQ(executor_.pending_count(), 0u);
}

// ---- Pushed messages and acknowledgements --------------------------------

TEST_F(HarkTest, TopicAndVersionOfAMessage) {
  const std::string kMax = std::to_string(std::numeric_limits<int64_t>::max());
  struct Case {
    std::string topic;
    std::vector<std::pair<std::string, std::string>> data;
    std::string expected_topic;
    int64_t expected_version;
  };
  // The host hears the parsed number plus one. Surrounding blanks and a sign are accepted, so " -5
  // " gives -4. Text that is not wholly a decimal number, or does not fit 64 bits, gives 0. The
  // largest version but one still works; adding one to the largest would overflow, so it gives 0
  // too. The title changes the topic only on an exact match that respects case.
  const Case cases[] = {
      {"/topics/t", {{"title", "SYNC_WITH_EMM"}, {"version", "41"}}, "/topics/private/compliance",
       42},
      {"/topics/t", {{"version", "41"}}, "/topics/t", 42},
      {"/topics/t", {{"title", "sync_with_emm"}, {"version", "41"}}, "/topics/t", 42},
      {"/topics/t", {{"version", " -5 "}}, "/topics/t", -4},
      {"/topics/t", {{"version", "+9"}}, "/topics/t", 10},
      {"/topics/t", {{"version", std::to_string(std::numeric_limits<int64_t>::max() - 1)}},
       "/topics/t", std::numeric_limits<int64_t>::max()},
      {"/topics/t", {{"title", "x"}}, "/topics/t", 0},
      {"/topics/t", {{"version", ""}}, "/topics/t", 0},
      {"/topics/t", {{"version", "abc"}}, "/topics/t", 0},
      {"/topics/t", {{"version", "12ab"}}, "/topics/t", 0},
      {"/topics/t", {{"version", "0x10"}}, "/topics/t", 0},
      {"/topics/t", {{"version", "99999999999999999999"}}, "/topics/t", 0},
      // The largest version has no successor.
      {"/topics/t", {{"version", kMax}}, "/topics/t", 0},
  };
  Connected();
  for (const Case& c : cases) {
    // Names the row by the value of its last entry, so a row needs at least one entry.
    SCOPED_TRACE(c.data.back().second);
    notifications_.clear();
    capture_.provider().Clear();
    stream().message_handler("id", c.topic, Data(c.data));
    // Acknowledgements pile up over the rows. Each is completed before the next message arrives,
    // so nothing is queued and the last one belongs to this row.
    fake_->CompleteAck(fake_->acks.size() - 1, varno::ds::SUCCESS);
    EXPECT_THAT(notifications_,
                ElementsAre(Notification{varno::ds::SUCCESS, c.expected_topic,
                                         c.expected_version}));
    // Here 0 stands for a message without a usable version. The table has no "-1" row, whose
    // successor would also be 0, so the result is enough to tell whether the line is expected.
    if (c.expected_version == 0) {
      EXPECT_THAT(Lines(), ElementsAre("hark.cc:OnNotification Notification didn't contain "
                                       "change log, using 0"));
    } else {
      EXPECT_THAT(Lines(), IsEmpty());
    }
  }
  EXPECT_THAT(metrics_.assertion_ids(), IsEmpty());
}

TEST_F(HarkTest, MessagesWithoutIdDataOrTopicFailTheirAssertionsAndAreStillAcknowledged) {
  Connected();
  // An empty id, an empty topic and null data together record three assertions, and none of them
  // stops the handling: the acknowledgement goes out with the empty id, and the host hears version
  // 0.
  stream().message_handler("", "", Json::Value());
  EXPECT_EQ(metrics_.assertion_ids(),
            (std::vector<uint32_t>{0x9EBEAE0F, 0x46B8AAF1, 0x170C4563}));
  ASSERT_EQ(fake_->acks.size(), 1u);
  EXPECT_EQ(fake_->acks[0].first, "");
  fake_->CompleteAck(0, varno::ds::SUCCESS);
  EXPECT_THAT(notifications_, ElementsAre(Notification{varno::ds::SUCCESS, "", 0}));
}

TEST_F(HarkTest, AcknowledgementsGoOutOneAtATimeNewestFirst) {
  Connected();
  // Nothing is outstanding yet, so M is sent at once. A, B and C wait behind it.
  Push("M", "1");
  Push("A", "2");
  Push("B", "3");
  Push("C", "4");
  ASSERT_EQ(fake_->acks.size(), 1u);

  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(fake_->acks.size(), i + 1);
    // Completing one acknowledgement notifies the host and sends the next. The queue works as a
    // stack: C came last and follows M directly, then B, then A.
    fake_->CompleteAck(i, varno::ds::SUCCESS);
  }
  std::vector<std::string> acked;
  for (const auto& ack : fake_->acks) acked.push_back(ack.first);
  EXPECT_THAT(acked, ElementsAre("M", "C", "B", "A"));
  std::vector<int64_t> versions;
  for (const Notification& n : notifications_) versions.push_back(std::get<2>(n));
  // The pushed versions plus one, in the order of acknowledgement: M 1 to 2, C 4 to 5, B 3 to 4
  // and A 2 to 3.
  EXPECT_THAT(versions, ElementsAre(2, 5, 4, 3));
}

TEST_F(HarkTest, AFailedAcknowledgementDropsTheQueue) {
  Connected();
  Push("M", "1");
  Push("A", "2");
  Push("B", "3");
  // The host hears of the failure for M alone. A and B leave the queue without a notification.
  fake_->CompleteAck(0, varno::ds::TEMPORARILY_UNAVAILABLE);
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{varno::ds::TEMPORARILY_UNAVAILABLE, "/topics/t", 2}));
  EXPECT_EQ(fake_->acks.size(), 1u);  // A and B are never acknowledged

  // The failure must also have ended the busy state, otherwise N would wait behind an
  // acknowledgement that is already finished.
  Push("N", "9");
  ASSERT_EQ(fake_->acks.size(), 2u);  // sent at once
  fake_->CompleteAck(1, varno::ds::SUCCESS);
  EXPECT_EQ(notifications_.size(), 2u);
}

TEST_F(HarkTest, AMessageArrivingDuringTheCallbackIsSentRightAfterIt) {
  bool pushed = false;
  hark_->Connect(Reusable(), RecordConnect(),
                 [&](Status status, const std::string& topic, int64_t version) {
                   notifications_.emplace_back(status, topic, version);
                   if (pushed) return;
                   pushed = true;
                   Push("late", "5");
                   EXPECT_EQ(fake_->acks.size(), 1u);  // queued while the callback runs
                 });
  // No success answer was given, so the client is still in kConnecting; it handles pushed messages
  // in that state as well.
  Push("first", "1");
  // The callback runs inside this call and pushes "late" from there. When it returns, the client
  // looks at the queue again and sends the new entry, still within the same call.
  fake_->CompleteAck(0, varno::ds::SUCCESS);
  ASSERT_EQ(fake_->acks.size(), 2u);
  EXPECT_EQ(fake_->acks[1].first, "late");
}

TEST_F(HarkTest, AStreamFailureDropsQueuedAcknowledgementsButNotTheOutstandingOne) {
  Connected();
  Push("M", "1");
  Push("A", "2");
  Push("B", "3");
  Push("C", "4");
  stream().error_handler(varno::ds::TEMPORARILY_UNAVAILABLE);
  // The acknowledgement was sent before the stream failed and completes on its own. The host still
  // gets the result for M, but there is nothing left to send after it.
  fake_->CompleteAck(0, varno::ds::SUCCESS);
  EXPECT_THAT(notifications_, ElementsAre(Notification{varno::ds::SUCCESS, "/topics/t", 2}));
  EXPECT_EQ(fake_->acks.size(), 1u);
}

TEST_F(HarkTest, DataThatOutlivedItsTimeToLiveFailsEveryAcknowledgementWithoutSending) {
  Connected();
  capture_.provider().Clear();
  // Set after the stream is open, so the connection attempt passes the check and the
  // acknowledgements fail it.
  fake_->expired = true;
  Push("M", "1");
  Push("N", "2");
  EXPECT_THAT(fake_->acks, IsEmpty());
  // The failure for M is finished inside its own Push, so N is not queued behind it and gets a
  // result of its own.
  EXPECT_THAT(notifications_,
              ElementsAre(Notification{varno::ds::AUTH_ERROR, "/topics/t", 2},
                          Notification{varno::ds::AUTH_ERROR, "/topics/t", 3}));
  EXPECT_THAT(Lines(), ElementsAre("hark.cc:AckChange HARK ack failure: auth data is not valid",
                                   "hark.cc:AckChange HARK ack failure: auth data is not valid"));
}

TEST_F(HarkTest, ACallbackThatThrowsLeavesTheAcknowledgementPipelineIdle) {
  for (Status status : {varno::ds::SUCCESS, varno::ds::TEMPORARILY_UNAVAILABLE}) {
    SCOPED_TRACE(status);
    Rebuild();
    int calls = 0;
    // Throws on the first call only, so that the second half of the test can see the queue moving
    // again.
    hark_->Connect(Reusable(), RecordConnect(), [&](Status, const std::string&, int64_t) {
      if (++calls == 1) throw std::runtime_error("host callback failed");
    });
    Push("M", "1");
    Push("A", "2");
    // The exception travels through the client and out of the completion. The client has to leave
    // its busy state on this path too.
    EXPECT_THROW(fake_->CompleteAck(0, status), std::runtime_error);
    EXPECT_EQ(fake_->acks.size(), 1u);  // nothing followed the callback

    Push("N", "3");
    ASSERT_EQ(fake_->acks.size(), 2u);  // not queued behind a stuck flag
    EXPECT_EQ(fake_->acks[1].first, "N");
    // After a success the order of sending is M, N, A, since A was still queued when N overtook
    // it. After a failure it is M, N.
    fake_->CompleteAck(1, varno::ds::SUCCESS);
    // After a success the entry left in the queue follows; after a failure
    // it was dropped.
    EXPECT_EQ(fake_->acks.size(), status == varno::ds::SUCCESS ? 3u : 2u);
  }
}

// ---- Topic subscriptions -------------------------------------------------

TEST(SendQuiloSubscriptionRequestTest, BuildsEachRequest) {
  const std::string kBase = "https://topics.example";
  // The number in the path is the one passed as second argument below.
  const std::string kPath = "/v1/perusertopics/123456789012/rel/topics";
  struct Case {
    std::string base;
    HttpMethod method;
    std::string topic;
    std::string subscriber_token;
    std::string access_token;
    std::string url;
    // Empty for DELETE, which names the topic in the URL and sends no body.
    std::optional<std::string> body;
    std::string authorization;
  };
  // Topics that begin with "team-varno-" are marked public, in the body for POST and in the query
  // for DELETE, while "Varno" is not. A slash at the end of the base is not doubled. If the base
  // already has a query, the path is appended behind it as it stands and the parameter is joined
  // with "&" where "?" is used otherwise. The body quotes its strings with single quotes, so a
  // single quote or a backslash in the topic gets a backslash in front. An empty access token
  // still gives an Authorization header, "OAuth " with nothing after it.
  const Case cases[] = {
      {kBase, HttpMethod::POST, "Varno", "sub", "acc", kBase + kPath + "?subscriber_token=sub",
       "{'public_topic_name': 'Varno'}", "OAuth acc"},
      {kBase, HttpMethod::POST, "team-varno-42", "sub", "acc",
       kBase + kPath + "?subscriber_token=sub",
       "{'public_topic_name': 'team-varno-42', 'is_public': true}", "OAuth acc"},
      {kBase, HttpMethod::DELETE, "team-varno-42", "sub", "acc",
       kBase + kPath + "/team-varno-42?subscription.is_public=true&subscriber_token=sub",
       std::nullopt, "OAuth acc"},
      {kBase, HttpMethod::DELETE, "Varno", "sub", "acc",
       kBase + kPath + "/Varno?subscriber_token=sub", std::nullopt, "OAuth acc"},
      // Escaping: path segment and query value in the URL; in the body only
      // what would end the quoted string.
      {kBase, HttpMethod::DELETE, "team-varno-a/b c", "a+b/c=", "acc",
       kBase + kPath + "/team-varno-a%2fb%20c?subscription.is_public=true&subscriber_token=a%2bb%2fc%3d",
       std::nullopt, "OAuth acc"},
      {kBase, HttpMethod::POST, "team-varno-a/b c", "sub", "acc",
       kBase + kPath + "?subscriber_token=sub",
       "{'public_topic_name': 'team-varno-a/b c', 'is_public': true}", "OAuth acc"},
      {kBase, HttpMethod::POST, "team-varno-it's\\", "sub", "acc",
       kBase + kPath + "?subscriber_token=sub",
       "{'public_topic_name': 'team-varno-it\\'s\\\\', 'is_public': true}", "OAuth acc"},
      {kBase + "/", HttpMethod::POST, "Varno", "sub", "acc",
       kBase + kPath + "?subscriber_token=sub", "{'public_topic_name': 'Varno'}", "OAuth acc"},
      {"https://topics.example/x?k=v", HttpMethod::POST, "Varno", "sub", "acc",
       "https://topics.example/x?k=v" + kPath + "&subscriber_token=sub",
       "{'public_topic_name': 'Varno'}", "OAuth acc"},
      {kBase, HttpMethod::POST, "Varno", "sub", "", kBase + kPath + "?subscriber_token=sub",
       "{'public_topic_name': 'Varno'}", "OAuth "},
      // A token that would end the header early is not sent.
      {kBase, HttpMethod::POST, "Varno", "sub", "acc\r\nX-Evil: 1",
       kBase + kPath + "?subscriber_token=sub", "{'public_topic_name': 'Varno'}", "OAuth "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RequestContext request;
    std::string body;
    // Fills in the request without sending it, and the body text comes back through the last
    // argument, so no HTTP client is needed here.
    SendQuiloSubscriptionRequest(c.base, "123456789012", c.access_token, c.subscriber_token,
                                 c.topic, c.method, &request, &body);
    EXPECT_EQ(request.http_method, c.method);
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(request.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Content-Type", "application/json"}, {"Authorization", c.authorization}}));
    EXPECT_FALSE(request.low_priority);
    EXPECT_EQ(request.max_idle, -absl::InfiniteDuration());
    if (c.body) {
      EXPECT_TRUE(request.has_body_data_sender);
      EXPECT_EQ(body, *c.body);
      EXPECT_EQ(request.request_body_size, static_cast<int64_t>(c.body->size()));
    } else {
      EXPECT_FALSE(request.has_body_data_sender);
      EXPECT_EQ(body, "");
      // A request without a body has the size -1, not 0.
      EXPECT_EQ(request.request_body_size, -1);
    }
  }
}

// Follows a subscription from the queue to its result: the token bucket's grant comes as an
// executor task, client_ records the request, and Reply delivers the answer. Nothing is sent until
// the test moves the executor on.
class SubscriptionTest : public HarkTest {
 protected:
  // Queues a subscription to `topic` whose outcome lands in `results_`.
  void Subscribe(const std::string& topic) {
    hark_->Subscribe("acc", "sub", topic, [this, topic](Status status) {
      results_.emplace_back(topic, status);
    });
  }
  // The topic named in the body of the `index`th request.
  std::string SentTopic(size_t index) const {
    const std::string& body = client_.body(index);
    // For "{'public_topic_name': 'C'}" the colon is at index 20, so the topic starts at 23 and
    // ends before the quote at 24. This fits POST bodies whose topic holds no quote of its own.
    const size_t start = body.find(": '") + 3;
    return body.substr(start, body.find('\'', start) - start);
  }
  // Runs the executor until the next request goes out (or nothing is left);
  // returns when it went out, on the test clock.
  absl::Duration RunUntilSent() {
    const size_t sent = client_.request_count();
    // A step can run a task that sends nothing, such as a retry that is not yet granted, so the
    // loop goes on until the count changes. It also ends when a step runs no task; the caller has
    // to check the count itself.
    while (client_.request_count() == sent && executor_.AdvanceToNextTask() > 0) {
    }
    // Measured from a default TimePoint and not from the start of the call, so two results can be
    // subtracted.
    return clock_.Now() - TimePoint();
  }
  void Reply(size_t index, FakeResponse response) {
    client_.Respond(index, std::move(response));
    // Respond leaves the delivery to an executor task, so the status callback runs here and not in
    // the line above.
    executor_.RunDueTasks();
  }

  std::vector<std::pair<std::string, Status>> results_;
};

TEST_F(SubscriptionTest, OneGrantAtATimeAboutTenSecondsApartNewestFirst) {
  Subscribe("A");
  Subscribe("B");
  Subscribe("C");
  EXPECT_EQ(client_.request_count(), 0u);

  std::vector<absl::Duration> sent_at;
  for (size_t i = 0; i < 3; ++i) {
    sent_at.push_back(RunUntilSent());
    ASSERT_EQ(client_.request_count(), i + 1);
    EXPECT_EQ(executor_.pending_count(), 0u);  // no grant asked while one is sent
    // The answer is what makes the client ask for the next grant. Without it the next pass would
    // run out of tasks with the request count unchanged.
    Reply(i, FakeResponse::Reply(200, "{}"));
  }
  // The grants come after all three calls, and each one takes the newest entry: C, then B, then A.
  EXPECT_EQ(SentTopic(0), "C");
  EXPECT_EQ(SentTopic(1), "B");
  EXPECT_EQ(SentTopic(2), "A");
  EXPECT_EQ(sent_at[0], absl::Seconds(10));
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(sent_at[i] - sent_at[i - 1], absl::Seconds(10));
    EXPECT_LE(sent_at[i] - sent_at[i - 1], absl::Seconds(11));
  }
  EXPECT_THAT(results_, ElementsAre(std::pair<std::string, Status>{"C", varno::ds::SUCCESS},
                                    std::pair<std::string, Status>{"B", varno::ds::SUCCESS},
                                    std::pair<std::string, Status>{"A", varno::ds::SUCCESS}));
  executor_.RunUntilIdle();  // the last grant finds the queue empty
  EXPECT_EQ(client_.request_count(), 3u);
}

TEST_F(SubscriptionTest, AFailurePausesTheQueueUntilTheNextCall) {
  Subscribe("A");
  Subscribe("B");
  RunUntilSent();
  // B is newer and was sent first. Its failure is reported to B alone; A stays in the queue
  // without a status, and no further grant is asked for.
  Reply(0, FakeResponse::Reply(503));
  EXPECT_THAT(results_, ElementsAre(std::pair<std::string, Status>{
                            "B", varno::ds::TEMPORARILY_UNAVAILABLE}));
  executor_.RunUntilIdle();
  EXPECT_EQ(client_.request_count(), 1u);  // A waits

  // A new call starts the queue again. D is the newest entry and goes before A, although A has
  // waited longer; the success of D then lets A follow.
  Subscribe("D");
  RunUntilSent();
  EXPECT_EQ(SentTopic(1), "D");
  Reply(1, FakeResponse::Reply(200, "{}"));
  RunUntilSent();
  EXPECT_EQ(SentTopic(2), "A");
}

TEST_F(SubscriptionTest, InitializeCancelsTheQueuedRequestsButNotTheOneSent) {
  Subscribe("X");
  RunUntilSent();
  Subscribe("A");
  Subscribe("B");
  // Both cancellations are reported inside this call, before an executor task runs, and newest
  // first. X is already with the HTTP client and is left alone.
  hark_->Initialize(HarkAuthData(), [](Status, const HarkAuthData&) {});
  EXPECT_THAT(results_, ElementsAre(std::pair<std::string, Status>{"B", varno::ds::CANCELLED},
                                    std::pair<std::string, Status>{"A", varno::ds::CANCELLED}));
  // The reply for X arrives after the initialization has begun and is still reported with its own
  // status.
  Reply(0, FakeResponse::Reply(200, "{}"));
  EXPECT_EQ(results_.back(), (std::pair<std::string, Status>{"X", varno::ds::SUCCESS}));
  executor_.RunUntilIdle();  // its grant finds the queue empty
  EXPECT_EQ(client_.request_count(), 1u);

  // The cancellation emptied the queue but did not stop it, so a later subscription is sent as
  // usual.
  Subscribe("Y");
  RunUntilSent();
  EXPECT_EQ(SentTopic(1), "Y");
}

TEST_F(SubscriptionTest, RepliesBecomeStatuses) {
  struct Case {
    FakeResponse response;
    Status status;
    std::vector<std::string> lines;
  };
  // A 200 needs a body that parses as JSON, but the kind of value does not matter: an array is
  // accepted, an empty body is not. For other codes the mapping function picks the status, and 503
  // logs two lines because that function adds one of its own. A transport failure has no HTTP
  // code; its status is passed on without a line.
  const Case cases[] = {
      {FakeResponse::Reply(200, "{}"), varno::ds::SUCCESS, {}},
      {FakeResponse::Reply(200, "[1, 2]"), varno::ds::SUCCESS, {}},
      {FakeResponse::Reply(200, ""), varno::ds::INVALID_ARGUMENT,
       {"hark.cc:OnResponseComplete Failed to parse Quilo subscription json: "}},
      {FakeResponse::Reply(200, "not json"), varno::ds::INVALID_ARGUMENT,
       {"hark.cc:OnResponseComplete Failed to parse Quilo subscription json: not json"}},
      {FakeResponse::Reply(401, "denied"), varno::ds::AUTH_ERROR,
       {"hark.cc:OnResponseComplete Quilo subscription failed with error code 401 denied"}},
      {FakeResponse::Reply(503, "busy"), varno::ds::TEMPORARILY_UNAVAILABLE,
       {"hark.cc:GetAndRecordStatusFromAshvaleHttpCode Ashvale QuiloSubscriptionDelegate got "
        "unexpected response code 503",
        "hark.cc:OnResponseComplete Quilo subscription failed with error code 503 busy"}},
      {FakeResponse::TransportFailure(varno::ds::UNAVAILABLE_WHILE_OFFLINE),
       varno::ds::UNAVAILABLE_WHILE_OFFLINE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    results_.clear();
    Subscribe("T");
    RunUntilSent();
    // Drops what was logged on the way to the request, so that Lines() holds only what the reply
    // causes.
    capture_.provider().Clear();
    Reply(client_.request_count() - 1, c.response);
    EXPECT_THAT(results_, ElementsAre(std::pair<std::string, Status>{"T", c.status}));
    EXPECT_EQ(Lines(), c.lines);
    // After a success the client asks for another grant. Using it up on the empty queue lets the
    // next row start with no task pending.
    executor_.RunUntilIdle();
  }
}

TEST_F(SubscriptionTest, ACallbackThatThrowsAfterASuccessDoesNotStallTheQueue) {
  hark_->Subscribe("acc", "sub", "A", [](Status) { throw std::runtime_error("host failed"); });
  RunUntilSent();
  // Respond does not throw, because the callback runs from the executor task in the next line.
  client_.Respond(0, FakeResponse::Reply(200, "{}"));
  EXPECT_THROW(executor_.RunDueTasks(), std::runtime_error);

  // The request for the next grant must not depend on the callback returning normally. Otherwise B
  // would stay in the queue for good.
  Subscribe("B");
  RunUntilSent();
  ASSERT_EQ(client_.request_count(), 2u);
  EXPECT_EQ(SentTopic(1), "B");
}

TEST_F(SubscriptionTest, ARequestCompletingAfterDestructionIsNotReported) {
  Subscribe("A");
  RunUntilSent();
  hark_.reset();
  // The HTTP client outlives hark_ and still completes the request. The subscription hears
  // nothing, not even a CANCELLED.
  Reply(0, FakeResponse::Reply(200, "{}"));
  executor_.RunUntilIdle();
  EXPECT_THAT(results_, IsEmpty());
}

// ---- Lifetime ----------------------------------------------------------------

TEST_F(HarkTest, CompletionsAfterDestructionDoNothing) {
  // An open stream with an acknowledgement outstanding and one queued, a
  // subscription waiting for its grant and an initialization waiting for
  // the stream to stop.
  Connected();
  Push("M", "1");
  Push("A", "2");
  // The stream is open, so this is stored behind the disconnect and its callback must stay silent
  // when the client goes.
  hark_->Initialize(HarkAuthData(), [](Status, const HarkAuthData&) { ADD_FAILURE(); });
  // Has to come after Initialize, which cancels queued subscriptions: in the other order its
  // callback would run and fail the test.
  hark_->Subscribe("access", "subscriber", "Varno", [](Status) { ADD_FAILURE(); });
  ASSERT_GE(executor_.pending_count(), 1u);  // the token bucket's retries
  // Copies, because the records live in the fake connection, which goes away with the client.
  FakeConnection::Stream last = stream();
  HarkImplementationStatusCallback ack = fake_->acks[0].second;

  hark_.reset();
  // The Initialize above has already raised this flag. The effect of destruction alone is checked
  // in DestructionAsksTheOpenStreamToStop.
  EXPECT_TRUE(last.stop->load());
  last.status_handler(varno::ds::SUCCESS);
  last.message_handler("late", "/topics/t", Data({{"version", "1"}}));
  last.drain_handler();
  last.error_handler(varno::ds::CANCELLED);
  ack(varno::ds::SUCCESS);
  executor_.RunUntilIdle();
  EXPECT_THAT(notifications_, IsEmpty());
  // The one entry is from Connected(), before the destruction.
  EXPECT_THAT(connect_statuses_, ElementsAre(varno::ds::SUCCESS));

  // A paced re-connection.
  Rebuild();
  BackoffScheduler pacer(absl::Seconds(1), absl::Seconds(8), 2, &executor_, &clock_);
  hark_->SetReconnectPacer(&pacer);
  Connected();
  stream().drain_handler();
  stream().status_handler(varno::ds::SUCCESS);
  stream().drain_handler();
  ASSERT_EQ(executor_.pending_count(), 1u);
  hark_.reset();
  // The planned re-connection is not taken out of the executor when the client is destroyed. It
  // still runs, as the one task counted here, and must do nothing.
  EXPECT_EQ(executor_.RunUntilIdle(), 1u);

  // An outstanding initialization and purge.
  Rebuild();
  hark_->Initialize(HarkAuthData(), [](Status, const HarkAuthData&) { ADD_FAILURE(); });
  // Copied before Rebuild destroys this client. Both callbacks run at the end, when their clients
  // are gone.
  internal::HarkImplementation::InitializeCallback initialized = fake_->initializations[0].second;
  Rebuild();
  hark_->PurgeAuthData(Reusable(), [](Status) { ADD_FAILURE(); });
  HarkImplementationStatusCallback purged = fake_->purges[0].second;
  hark_.reset();
  initialized(varno::ds::SUCCESS, Reusable());
  purged(varno::ds::SUCCESS);
}

TEST_F(HarkTest, DestructionAsksTheOpenStreamToStop) {
  Connected();
  // Holding the shared pointer keeps the flag readable after the client and the fake connection
  // are gone.
  std::shared_ptr<std::atomic<bool>> stop = stream().stop;
  hark_.reset();
  EXPECT_TRUE(stop->load());
}

// ---- The HTTP-code mapping -----------------------------------------------

TEST(GetAndRecordStatusFromAshvaleHttpCodeTest, MapsEveryCodeAndRecordsEachErrorOnce) {
  struct Case {
    int code;
    Status status;
    bool unexpected;  // logged as an unexpected code
    bool assertion;   // fails the positive-code assertion
  };
  // 400 and 429 have a status of their own, and the other 4xx codes listed become AUTH_ERROR; none
  // of these is logged. Codes listed outside 4xx, apart from 200, become TEMPORARILY_UNAVAILABLE
  // with a line, even 201 and 204. Zero and negative codes do the same and fail the assertion as
  // well.
  const Case cases[] = {
      {200, varno::ds::SUCCESS, false, false},
      {201, varno::ds::TEMPORARILY_UNAVAILABLE, true, false},
      {204, varno::ds::TEMPORARILY_UNAVAILABLE, true, false},
      {302, varno::ds::TEMPORARILY_UNAVAILABLE, true, false},
      {400, varno::ds::INVALID_ARGUMENT, false, false},
      {401, varno::ds::AUTH_ERROR, false, false},
      {403, varno::ds::AUTH_ERROR, false, false},
      {404, varno::ds::AUTH_ERROR, false, false},
      {429, varno::ds::TEMPORARILY_UNAVAILABLE, false, false},
      {499, varno::ds::AUTH_ERROR, false, false},
      {500, varno::ds::TEMPORARILY_UNAVAILABLE, true, false},
      {503, varno::ds::TEMPORARILY_UNAVAILABLE, true, false},
      {0, varno::ds::TEMPORARILY_UNAVAILABLE, true, true},
      {-1, varno::ds::TEMPORARILY_UNAVAILABLE, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // New capture and delegates for each row, so the counts below belong to a single call.
    corva::testing::ScopedCapture capture;
    testing::ScriptedNetworkDelegate network;
    testing::CountingMetricsDelegate metrics;

    EXPECT_EQ(GetAndRecordStatusFromAshvaleHttpCode("Ack", c.code, &network, &metrics), c.status);

    if (c.code == 200) {
      EXPECT_THAT(network.http_errors(), IsEmpty());
    } else {
      EXPECT_THAT(network.http_errors(), ElementsAre(c.code));
    }
    std::vector<std::string> expected_lines;
    if (c.assertion) {
      EXPECT_THAT(metrics.assertion_ids(), ElementsAre(0xF6F03174u));
      // Added before the unexpected-code line because the lines are compared in order, and the
      // assertion is logged first.
      expected_lines.push_back("Assertion failed (0xF6F03174): http_code > 0");
    } else {
      EXPECT_THAT(metrics.assertion_ids(), IsEmpty());
    }
    if (c.unexpected) {
      expected_lines.push_back("Ashvale Ack got unexpected response code " +
                               std::to_string(c.code));
    }
    const std::vector<std::string> lines = capture.texts();
    // Has to be an ASSERT: the loop below reads expected_lines with the same index.
    ASSERT_EQ(lines.size(), expected_lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], HasSubstr(" hark.cc:"));
      // The colon in front of the method name ties the text to the method field of the line, so a
      // match elsewhere in the message would not be enough.
      EXPECT_THAT(lines[i], HasSubstr(":GetAndRecordStatusFromAshvaleHttpCode " + expected_lines[i]));
    }
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace corva
