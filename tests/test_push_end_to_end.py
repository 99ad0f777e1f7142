"""The push-notification manager end to end: the Python class driven by the
reference host of tools/push_host.py against the loopback push service,
over real HTTP on 127.0.0.1.

Every test runs with the core's log at kFine into a collector, and its
teardown checks that no log line carries a credential, a token, the API
key or an OAuth token in the clear.
"""

import threading

import pytest

from corva.instrumentation.instrumentation import LogLevel
from corva.instrumentation.logging import Logger
from corva.invalidations.hark import HarkAuthData
from corva.invalidations.push_notification_manager import PushNotificationManagerOptions
from corva.proto.status_proto import Status

import loopback_push_service
import push_host
from waiting import TIMEOUT, wait_until

API_KEY = "api-key-4d1f0c9e"
APP = "corva.tests"
SENDER = "123456789012"
ACCESS_TOKEN = "ya29.access-7bd2"
SUBSCRIBER_TOKEN = "sub+tok/en=="


# --- Fixtures -------------------------------------------------------------------

class Events:
    """What the manager reported, with a condition to wait on."""

    def __init__(self):
        self.cond = threading.Condition()
        self.connections = []      # (status, HarkAuthData)
        self.notifications = []    # (topic, version)
        self.failures = []         # status
        self.statuses = {}         # name -> [status] for purge and subscriptions
        self.errors = []           # (exception, where) that reached the host's loop

    def _add(self, items, item):
        with self.cond:
            items.append(item)
            self.cond.notify_all()

    def on_connection(self, status, auth_data):
        self._add(self.connections, (status, auth_data))

    def on_notification(self, topic, version):
        self._add(self.notifications, (topic, version))

    def on_failure(self, status):
        self._add(self.failures, status)

    def on_status(self, name):
        return lambda status: self._add(self.statuses.setdefault(name, []), status)

    def on_error(self, error, where):
        self._add(self.errors, (error, where))

    def wait_for(self, predicate, timeout=TIMEOUT):
        with self.cond:
            return self.cond.wait_for(lambda: predicate(self), timeout)

    def connection_statuses(self):
        with self.cond:
            return [status for status, _ in self.connections]


class RecordingLoop(push_host.LoopExecutor):
    """Keeps (delay_ms, location) of every closure the core posts."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.posts = []

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        self.posts.append((delay_ms, location.ToString()))
        super().ScheduleWork(delay_ms, location, schedule_work_closure)

    def retry_delays(self):
        return [delay for delay, where in self.posts if where.endswith(":HandleStatus")]


@pytest.fixture
def service():
    with loopback_push_service.LoopbackPushService() as s:
        yield s


@pytest.fixture
def logs():
    collector = push_host.LogCollector()
    Logger.Initialize(collector)
    Logger.SetGlobalLogLevel(LogLevel.kFine)
    yield collector
    Logger.SetGlobalLogLevel(LogLevel.kInfo)
    Logger.Initialize(None)


def make_options(service, **overrides):
    options = PushNotificationManagerOptions()
    for name, url in service.endpoint_options().items():
        setattr(options, name, url)
    options.hark_web_api_key = API_KEY
    options.app_identifier = APP
    options.exponential_backoff_start_ms = 20
    options.exponential_backoff_limit_ms = 160
    options.exponential_backoff_multiplier = 2
    for name, value in overrides.items():
        setattr(options, name, value)
    return options


class Push:
    """Builds hosts on one service, remembers every secret they see, and
    closes them at the end."""

    def __init__(self, service):
        self.service = service
        self.events = Events()
        self.hosts = []

    def host(self, online=True, executor=None, **overrides):
        executor = executor or RecordingLoop(on_error=self.events.on_error)
        host = push_host.PushHost(make_options(self.service, **overrides), online=online,
                                  executor=executor)
        self.hosts.append(host)
        return host

    def start(self, auth_data=None, max_retries=-1, **host_args):
        host = self.host(**host_args)
        events = self.events
        host.call(lambda: host.manager.Start(
            auth_data if auth_data is not None else HarkAuthData(), max_retries,
            events.on_connection, events.on_notification, events.on_failure))
        return host

    def connected(self, count=1):
        return self.events.wait_for(
            lambda e: e.connection_statuses().count(Status.SUCCESS) >= count)

    def secrets(self):
        found = {API_KEY, ACCESS_TOKEN, SUBSCRIBER_TOKEN}
        for device in self.service.seen()["devices"].values():
            found.update(v for v in (device["security_token"], device["token"]) if v)
        for _, data in self.events.connections:
            found.update(v for v in (data.credentials.SerializeAsString(),
                                     data.token.SerializeAsString()) if v)
            found.add(data.token.value())
        found.discard("")
        return found

    def close(self):
        for host in self.hosts:
            host.close()


@pytest.fixture
def push(service, logs):
    p = Push(service)
    yield p
    p.close()
    secrets = p.secrets()
    leaks = [(secret, line) for _, line in logs.lines() for secret in secrets
             if (secret.decode("latin-1") if isinstance(secret, bytes) else secret) in line]
    assert leaks == []
    assert p.events.errors == []


def endpoints(service):
    return [r["endpoint"] for r in service.seen()["requests"]]


def keep(data):
    """The authorization data as a host stores it: two serialized messages."""
    return data.credentials.SerializeAsString(), data.token.SerializeAsString()


def restore(stored):
    data = HarkAuthData()
    assert data.credentials.ParseFromString(stored[0])
    assert data.token.ParseFromString(stored[1])
    return data


# --- Start and connection --------------------------------------------------------

def test_fresh_start_checks_in_registers_and_reports_the_issued_data(push, service, logs):
    host = push.start()
    assert push.connected()
    assert endpoints(service) == ["checkin", "register", "stream"]
    (status, data), = push.events.connections
    (client_id, device), = service.seen()["devices"].items()
    assert data.credentials.SerializeAsString() != b""
    assert data.token.value() == device["token"]
    assert (device["app"], device["sender"]) == (APP, SENDER)
    stored = restore(keep(data))
    assert stored == data
    stream = service.seen()["requests"][-1]
    assert ["X-Zent-Api-Key", API_KEY] in stream["headers"]
    assert [r["status"] for r in service.seen()["requests"]] == [200, 200, 200]
    assert push.events.failures == [] and host.metrics.assertion_ids == []
    lines = [line for _, line in logs.lines()]
    assert any("Successfully initialized PushNotificationManager." in line for line in lines)
    assert any("HARK token = <Redacted>" in line for line in lines)


@pytest.mark.parametrize("chunking", ["entry", "packed", "bytes", "fixed:7"])
def test_pushed_messages_are_acknowledged_then_reported(push, service, chunking):
    mode, _, size = chunking.partition(":")
    service.set_chunking(mode, int(size or 1))
    push.start()
    assert push.connected()
    ids = service.inject_many([
        {"topic": "Varno", "version": 41},
        {"topic": "team-varno-7", "version": "0"},
        {"topic": "/topics/other", "version": -5},
        {"topic": "Varno", "version": 12, "data": {"title": "SYNC_WITH_EMM"}},
        {"topic": "Varno", "data": {"note": "no version"}},
    ])
    assert push.events.wait_for(lambda e: len(e.notifications) == 5)
    assert sorted(push.events.notifications) == sorted([
        ("Varno", 42), ("team-varno-7", 1), ("/topics/other", -4),
        ("/topics/private/compliance", 13), ("Varno", 0)])
    assert service.wait_for("acked", 5)
    acks = service.seen()["acks"]
    assert sorted(a["message_id"] for a in acks) == sorted(ids)
    assert not any(a["duplicate"] for a in acks)
    for request in service.seen()["requests"]:
        if request["endpoint"] == "ack":
            assert request["status"] == 200
            assert ["X-Zent-Api-Key", API_KEY] in request["headers"]
    assert push.events.connection_statuses() == [Status.SUCCESS]


def test_clean_stream_end_reconnects_without_a_report(push, service):
    host = push.start()
    assert push.connected()
    assert service.end_streams() == 1
    assert service.wait_for("streams_opened", 2) and service.wait_for("streams_closed", 1)
    service.inject("Varno", 5)
    assert push.events.wait_for(lambda e: e.notifications == [("Varno", 6)])
    assert push.events.connection_statuses() == [Status.SUCCESS]
    assert push.events.failures == []
    assert endpoints(service).count("checkin") == 1
    assert host.loop.retry_delays() == []


def test_unacknowledged_message_is_redelivered_on_the_next_stream(push, service):
    push.start()
    assert push.connected()
    service.force("ack", 503)
    service.inject("Varno", 1)
    # The failed acknowledgement is reported with its message, then the
    # connection is retried; the message comes again and is acknowledged.
    assert push.events.wait_for(lambda e: len(e.notifications) == 2)
    assert push.events.notifications == [("Varno", 2), ("Varno", 2)]
    assert service.wait_for("acked", 1)
    assert push.events.failures == []


def test_unavailable_service_is_retried_with_growing_delays(push, service):
    service.force("stream", 503, count=5)
    host = push.start(exponential_backoff_limit_ms=23)
    assert push.connected()
    assert push.events.connection_statuses() == [Status.TEMPORARILY_UNAVAILABLE] * 5 + [
        Status.SUCCESS]
    # Retries in quick succession grow by a damped step of at least 1 ms, up
    # to the limit.
    delays = host.loop.retry_delays()
    assert len(delays) == 5 and delays[0] == 20 and delays[3:] == [23, 23]
    assert all(b > a for a, b in zip(delays, delays[1:]) if a < 23)
    assert host.network.http_errors == [503] * 5
    assert endpoints(service) == ["checkin", "register"] + ["stream"] * 6
    assert push.events.failures == []


def test_persistent_failure_ends_in_the_failure_callback(push, service):
    service.force("stream", 503, count=100)
    host = push.start(max_retries=2)
    assert push.events.wait_for(lambda e: e.failures)
    assert push.events.failures == [Status.TEMPORARILY_UNAVAILABLE]
    host.call(lambda: None)
    assert endpoints(service).count("stream") == 3
    first, second = host.loop.retry_delays()
    assert first == 20 and second > first
    assert host.http.open_requests() == 0


def test_unauthorized_stream_registers_again_without_check_in(push, service):
    service.force("stream", 401)
    push.start()
    assert push.connected()
    (first_status, first), (second_status, second) = push.events.connections
    assert (first_status, second_status) == (Status.AUTH_ERROR, Status.SUCCESS)
    assert endpoints(service) == ["checkin", "register", "stream", "register", "stream"]
    assert second.credentials.SerializeAsString() == first.credentials.SerializeAsString()
    assert second.token.value() != first.token.value()
    assert push.events.failures == []


@pytest.mark.parametrize("status, paced_at, statuses, registrations", [
    # Streams that answer 200 and end at once: the first re-connection is
    # immediate, the following ones wait for the backoff.
    (200, ":OnConnectDrain", [Status.SUCCESS], 1),
    # A registration the stream keeps refusing: the first registration again
    # is immediate, the following ones wait for the backoff.
    (401, ":RestartAfterAuthError", [Status.AUTH_ERROR] * 3 + [Status.SUCCESS], 4),
])
def test_loops_forced_by_the_service_are_paced(push, service, status, paced_at, statuses,
                                               registrations):
    service.force("stream", status, count=3)
    host = push.start()
    assert service.wait_for("streams_opened", 1) and push.connected()
    assert push.events.connection_statuses() == statuses
    assert endpoints(service).count("stream") == 4
    assert endpoints(service).count("register") == registrations
    assert endpoints(service).count("checkin") == 1
    paced = [delay for delay, where in host.loop.posts if where.endswith(paced_at)]
    assert len(paced) == 2 and all(delay >= 20 for delay in paced)
    assert push.events.failures == []


def test_stored_data_is_reused_without_check_in(push, service, logs):
    first = push.start()
    assert push.connected()
    stored = keep(push.events.connections[0][1])
    first.close()
    service.clear()

    push.start(auth_data=restore(stored))
    assert push.connected(2)
    assert endpoints(service) == ["stream"]
    assert push.events.connections[1][1] == restore(stored)
    assert any("Reusing HARK auth_data" in line for _, line in logs.lines())


def test_offline_start_sends_nothing_until_the_network_returns(push, service):
    host = push.start(online=False)
    offline = ("POST", service.base_url + "/device/checkin", Status.UNAVAILABLE_WHILE_OFFLINE)
    assert wait_until(lambda: offline in host.http.completed)
    host.call(lambda: None)         # the manager handled the completion
    assert host.http.sent == [] and service.seen()["requests"] == []
    assert host.loop.retry_delays() == []
    host.network.set_online(True)
    assert push.connected()
    assert endpoints(service) == ["checkin", "register", "stream"]
    assert push.events.failures == []


# --- Topic subscriptions and purge -------------------------------------------------

def test_subscription_request_reaches_the_service(push, service):
    host = push.host()
    host.call(lambda: host.manager.SubscribeToMyVarno(
        ACCESS_TOKEN, SUBSCRIBER_TOKEN, push.events.on_status("subscribe")))
    # The token bucket grants the first request about ten seconds later.
    assert push.events.wait_for(lambda e: e.statuses.get("subscribe"), timeout=20)
    assert push.events.statuses["subscribe"] == [Status.SUCCESS]
    request, = service.seen()["requests"]
    assert request["method"] == "POST"
    assert request["path"] == ("/topics/v1/perusertopics/%s/rel/topics"
                               "?subscriber_token=sub%%2btok%%2fen%%3d%%3d" % SENDER)
    assert request["body"] == "{'public_topic_name': 'Varno'}"
    assert ["Content-Type", "application/json"] in request["headers"]
    assert ["Authorization", "OAuth " + ACCESS_TOKEN] in request["headers"]
    event, = service.seen()["subscription_events"]
    assert (event["action"], event["topic"], event["subscriber_token"],
            event["access_token"]) == ("subscribe", "Varno", SUBSCRIBER_TOKEN, ACCESS_TOKEN)


def test_purge_closes_the_stream_cancels_queued_subscriptions_and_deletes_the_registration(
        push, service):
    host = push.start()
    assert push.connected()
    data = push.events.connections[0][1]
    client_id, = service.seen()["devices"]

    def subscribe_then_purge():
        host.manager.SubscribeToMyVarno(ACCESS_TOKEN, SUBSCRIBER_TOKEN,
                                        push.events.on_status("subscribe"))
        host.manager.PurgeAuthData(data, 0, push.events.on_status("purge"))

    host.call(subscribe_then_purge)
    assert push.events.wait_for(lambda e: e.statuses.get("purge"))
    assert push.events.statuses == {"subscribe": [Status.CANCELLED], "purge": [Status.SUCCESS]}
    assert service.seen()["purges"] == [{"device": client_id, "removed": True}]
    assert service.seen()["devices"][client_id]["token"] is None
    purge = service.seen()["requests"][-1]
    assert (purge["endpoint"], purge["status"]) == ("purge", 200)
    host.call(lambda: None)
    assert service.count("streams_opened") == 1 and service.count("open_streams") == 0
    assert push.events.connection_statuses() == [Status.SUCCESS]
    assert "subscribe" not in endpoints(service)


# --- Callbacks that raise ---------------------------------------------------------

def test_raising_notification_callback_reaches_the_host_and_the_next_message_still_comes(
        push, service):
    host = push.host()
    events = push.events
    raised = []

    def on_notification(topic, version):
        events.on_notification(topic, version)
        if not raised:
            raised.append(version)
            raise RuntimeError("host callback failed")

    host.call(lambda: host.manager.Start(HarkAuthData(), -1, events.on_connection,
                                         on_notification, events.on_failure))
    assert push.connected()
    service.inject("Varno", 1)
    assert events.wait_for(lambda e: e.errors)
    (error, where), = events.errors
    assert isinstance(error, RuntimeError) and str(error) == "host callback failed"
    service.inject("Varno", 2)
    assert events.wait_for(lambda e: ("Varno", 3) in e.notifications)
    events.errors.clear()
