"""The push-notification manager end to end: the Python class driven by
corva.host against the loopback push service, over HTTPS on 127.0.0.1 with
a test CA trusted through SSL_CERT_FILE (as the system's trust store is
read).

Every test runs with the core's log at kFine into a LoggingProvider, and its
teardown checks that no log line, the core's or the host's, carries a
credential, a token, the API key or an OAuth token in the clear, that no
callback raised into the host, and that the host left no thread behind.
"""

import asyncio
import gc
import http.server
import logging
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from corva.host import HostClosed, LoggingProvider, PushHost
from corva.instrumentation.instrumentation import LogLevel
from corva.instrumentation.logging import Logger
from corva.invalidations.hark import HarkAuthData
from corva.proto.status_proto import Status

import loopback_proxy
import loopback_push_service
from conftest import INSTALLED, SHIPPED_DIR
from hosts import Events, RecordingExecutor, keep, make_options, restore, start
from waiting import wait_until

# An unclosed transport, socket or session fails the test.
pytestmark = pytest.mark.filterwarnings("error")

API_KEY = "api-key-4d1f0c9e"
APP = "corva.tests"
SENDER = "123456789012"
ACCESS_TOKEN = "ya29.access-7bd2"
SUBSCRIBER_TOKEN = "sub+tok/en=="


# --- Fixtures -------------------------------------------------------------------

@pytest.fixture
def service(tls_files, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", tls_files.ca)
    with loopback_push_service.LoopbackPushService(tls_cert=tls_files.chain,
                                                   tls_key=tls_files.key) as s:
        assert s.base_url.startswith("https://")
        yield s


@pytest.fixture
def logs():
    provider = LoggingProvider(history=100_000)
    Logger.Initialize(provider)
    Logger.SetGlobalLogLevel(LogLevel.kFine)
    yield provider
    Logger.SetGlobalLogLevel(LogLevel.kInfo)
    Logger.Initialize(None)


def lines(logs):
    return [line for _, line in logs.lines]


class Push:
    """Builds hosts on one service, remembers every secret they see, and
    closes them at the end."""

    def __init__(self, service):
        self.service = service
        self.events = Events()
        self.hosts = []

    def host(self, online=True, executor=None, **overrides):
        host = PushHost(make_options(self.service.endpoint_options(), API_KEY, APP, **overrides),
                        online=online, executor=executor or RecordingExecutor(),
                        on_error=self.events.on_error, history=100)
        self.hosts.append(host)
        return host

    def start(self, auth_data=None, max_retries=-1, **host_args):
        host = self.host(**host_args)
        start(host, self.events, auth_data, max_retries)
        return host

    def connected(self, count=1):
        return self.events.wait_for(lambda e: e.successes() >= count)

    def secrets(self):
        found = {API_KEY, ACCESS_TOKEN, SUBSCRIBER_TOKEN}
        for device in self.service.seen()["devices"].values():
            found.update(v for v in (device["security_token"], device["token"]) if v)
        for _, data in self.events.connections:
            found.update(v for v in (data.credentials.SerializeAsString(),
                                     data.token.SerializeAsString()) if v)
            found.add(data.token.value())
        found.discard("")
        found.discard(b"")
        return found

    def close(self):
        for host in self.hosts:
            host.close()


@pytest.fixture
def push(service, logs, caplog):
    threads = set(threading.enumerate())
    p = Push(service)
    with caplog.at_level(logging.DEBUG, logger="corva.host"):
        yield p
        p.close()
    secrets = p.secrets()
    texts = lines(logs) + [r.getMessage() for r in caplog.records]
    leaks = [(secret, text) for text in texts for secret in secrets
             if (secret.decode("latin-1") if isinstance(secret, bytes) else secret) in text]
    assert leaks == []
    assert p.events.errors == []
    assert wait_until(lambda: set(threading.enumerate()) <= threads)


def endpoints(service):
    return [r["endpoint"] for r in service.seen()["requests"]]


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
    assert push.events.failures == [] and host.metrics.assertion_count == 0
    assert any("Successfully initialized PushNotificationManager." in line for line in lines(logs))
    assert any("HARK token = <Redacted>" in line for line in lines(logs))
    assert push.events.threads == {"corva-host"}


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
    assert host.executor.retry_delays() == []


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
    delays = host.executor.retry_delays()
    assert len(delays) == 5 and delays[0] == 20 and delays[3:] == [23, 23]
    assert all(b > a for a, b in zip(delays, delays[1:]) if a < 23)
    assert list(host.network.http_errors) == [503] * 5
    assert endpoints(service) == ["checkin", "register"] + ["stream"] * 6
    assert push.events.failures == []


def test_persistent_failure_ends_in_the_failure_callback(push, service):
    service.force("stream", 503, count=100)
    host = push.start(max_retries=2)
    assert push.events.wait_for(lambda e: e.failures)
    assert push.events.failures == [Status.TEMPORARILY_UNAVAILABLE]
    host.call(lambda: None)
    assert endpoints(service).count("stream") == 3
    first, second = host.executor.retry_delays()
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
    paced = [delay for delay, where in host.executor.posts if where.endswith(paced_at)]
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
    assert any("Reusing HARK auth_data" in line for line in lines(logs))


def test_offline_start_sends_nothing_until_the_network_returns(push, service):
    host = push.start(online=False)
    offline = ("POST", service.base_url + "/device/checkin", Status.UNAVAILABLE_WHILE_OFFLINE)
    assert wait_until(lambda: offline in [(e.method, e.url, e.status)
                                          for e in list(host.http.history)])
    host.call(lambda: None)         # the manager handled the completion
    assert all(e.code is None for e in host.http.history)
    assert service.seen()["requests"] == [] and service.count("connections") == 0
    assert host.executor.retry_delays() == []
    host.network.set_online(True)
    assert push.connected()
    assert endpoints(service) == ["checkin", "register", "stream"]
    assert push.events.failures == []


# --- Topic subscriptions and purge -------------------------------------------------

def test_subscription_request_reaches_the_service(push, service):
    host = push.host()
    host.subscribe_to_my_varno(ACCESS_TOKEN, SUBSCRIBER_TOKEN, push.events.on_status("subscribe"))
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

    start(host, events, on_notification=on_notification)
    assert push.connected()
    service.inject("Varno", 1)
    assert events.wait_for(lambda e: e.errors)
    (error, where), = events.errors
    assert isinstance(error, RuntimeError) and str(error) == "host callback failed"
    service.inject("Varno", 2)
    assert events.wait_for(lambda e: ("Varno", 3) in e.notifications)
    events.errors.clear()


# --- TLS and proxies -----------------------------------------------------------------

def first_exchange(host):
    assert wait_until(lambda: len(host.http.history) >= 1)
    return host.http.history[0]


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "corva.host" and r.levelno == logging.WARNING]


@pytest.mark.parametrize("trust, reason", [
    ("system", "unable to get local issuer certificate"),
    ("other name", "certificate is not valid for '127.0.0.1'"),
])
def test_refused_certificate_never_connects_and_says_why(tls_files, monkeypatch, caplog, trust,
                                                         reason):
    chain, key = tls_files.chain, tls_files.key
    if trust == "system":
        monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    else:
        monkeypatch.setenv("SSL_CERT_FILE", tls_files.ca)
        chain, key = tls_files.other_chain, tls_files.other_key
    events = Events()
    with loopback_push_service.LoopbackPushService(tls_cert=chain, tls_key=key) as service, \
            caplog.at_level(logging.WARNING, logger="corva.host"):
        with PushHost(make_options(service.endpoint_options()), on_error=events.on_error,
                      history=10) as host:
            start(host, events)
            exchange = first_exchange(host)
        assert (exchange.method, exchange.status, exchange.code) == (
            "POST", Status.NETWORK_TRANSPORT_ERROR, None)
        assert service.seen()["requests"] == [] and service.count("tls_failures") >= 1
    assert events.successes() == 0 and events.errors == []
    assert any("the TLS certificate of 127.0.0.1:%d was refused" % service.port in text
               and reason in text for text in warnings_of(caplog))


def test_the_whole_exchange_goes_through_an_https_proxy_with_credentials(push, service,
                                                                         monkeypatch, caplog):
    with loopback_proxy.LoopbackProxy() as proxy:
        proxy.require_credentials("corva", "pr0xy-s3cret")
        monkeypatch.setenv("HTTPS_PROXY", proxy.url.replace("http://",
                                                            "http://corva:pr0xy-s3cret@"))
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
        push.start()
        assert push.connected()
        service.inject("Varno", 7)
        assert push.events.wait_for(lambda e: e.notifications == [("Varno", 8)])
        assert endpoints(service) == ["checkin", "register", "stream", "ack"]
        tunnels = proxy.count("tunnels")
        assert 1 <= tunnels <= 3 and proxy.count("refused") == 0
        assert {method for method, _ in proxy.seen()} == {"CONNECT"}
    assert "pr0xy-s3cret" not in caplog.text


def test_no_proxy_is_honoured(push, service, monkeypatch):
    with loopback_proxy.LoopbackProxy() as proxy:
        monkeypatch.setenv("HTTPS_PROXY", proxy.url)
        monkeypatch.setenv("NO_PROXY", "localhost,127.0.0.1")
        push.start()
        assert push.connected()
        assert proxy.count("connections") == 0


@pytest.mark.parametrize("proxy_state, logged", [
    (407, "refused the tunnel: 407 Proxy Authentication Required"),
    (502, "refused the tunnel: 502 Bad Gateway"),
    ("down", "cannot be reached: Connection refused"),
    ("https", "is not an http:// proxy URL"),
])
def test_a_proxy_that_refuses_or_is_down_ends_the_request(tls_files, service, monkeypatch,
                                                          caplog, proxy_state, logged):
    events = Events()
    with loopback_proxy.LoopbackProxy() as proxy, \
            caplog.at_level(logging.WARNING, logger="corva.host"):
        url = proxy.url
        if proxy_state == "down":
            with socket.socket() as unused:     # a port where nothing listens
                unused.bind(("127.0.0.1", 0))
                url = "http://127.0.0.1:%d" % unused.getsockname()[1]
        elif proxy_state == "https":
            url = url.replace("http://", "https://")
        else:
            proxy.refuse(proxy_state)
        proxy_name = url
        monkeypatch.setenv("HTTPS_PROXY", url)
        with PushHost(make_options(service.endpoint_options()), on_error=events.on_error,
                      history=10) as host:
            start(host, events)
            exchange = first_exchange(host)
    assert (exchange.status, exchange.code) == (Status.NETWORK_TRANSPORT_ERROR, None)
    assert service.seen()["requests"] == [] and events.errors == []
    assert any(logged in text and (proxy_state == "https" or proxy_name in text)
               for text in warnings_of(caplog)), caplog.text


# --- The host's loop, closing, and callbacks that raise or block ---------------------------

def test_close_with_requests_in_flight_leaves_nothing_behind(push, service, caplog):
    host = push.start()
    assert push.connected()
    service.force("ack", 0)            # the acknowledgement's connection is dropped...
    service.inject("Varno", 1)
    # ... while the stream and another acknowledgement may be in flight.
    service.inject("Varno", 2)
    assert wait_until(lambda: service.count("ack") >= 1)
    with caplog.at_level(logging.WARNING, logger="asyncio"):
        host.close()
        seen = (len(push.events.notifications), len(push.events.connections))
        assert host.http.open_requests() == 0 and host.executor.pending == 0
        threading.Event().wait(0.3)
        assert (len(push.events.notifications), len(push.events.connections)) == seen
        gc.collect()
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == []
    with pytest.raises(HostClosed):
        host.call(lambda: None)
    host.close()                       # again: nothing happens


def test_a_host_on_the_applications_own_loop(service, logs):
    events = Events()
    outcome = {}

    async def application():
        loop = asyncio.get_running_loop()
        connected, notified = asyncio.Event(), asyncio.Event()

        def on_connection(status, data):
            events.on_connection(status, data)
            connected.set()

        def on_notification(topic, version):
            events.on_notification(topic, version)
            notified.set()

        async with PushHost(make_options(service.endpoint_options()), loop=loop,
                            on_error=events.on_error) as host:
            # On the loop's own thread the manager is used directly.
            host.manager.Start(HarkAuthData(), -1, on_connection, on_notification,
                               events.on_failure)
            await asyncio.wait_for(connected.wait(), 10)
            service.inject("Varno", 3)
            await asyncio.wait_for(notified.wait(), 10)
            assert host.call(lambda: threading.current_thread().name) == "app-loop"
            with pytest.raises(RuntimeError, match="aclose"):
                host.close()
        with pytest.raises(HostClosed):
            host.call(lambda: None)
        outcome["tasks"] = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]

    def run():
        threading.current_thread().name = "app-loop"
        asyncio.run(application())

    runner = threading.Thread(target=run)
    runner.start()
    runner.join(30)
    assert not runner.is_alive()
    assert events.notifications == [("Varno", 4)] and events.errors == []
    assert events.threads == {"app-loop"}
    assert outcome["tasks"] == []
    # A loop that does not run cannot be handed over.
    idle = asyncio.new_event_loop()
    try:
        with pytest.raises(RuntimeError, match="running"):
            PushHost(make_options(service.endpoint_options()), loop=idle)
    finally:
        idle.close()


def test_a_callback_that_blocks_holds_the_loop_and_loses_nothing(push, service):
    host = push.host()
    events = push.events
    release = threading.Event()

    def on_notification(topic, version):
        events.on_notification(topic, version)
        if version == 3:               # the second message
            release.wait(10)           # blocks the loop

    start(host, events, on_notification=on_notification)
    assert push.connected()
    service.inject("Varno", 1)
    assert events.wait_for(lambda e: len(e.notifications) == 1)
    service.inject_many([{"topic": "Varno", "version": v} for v in (2, 3, 4)])
    assert events.wait_for(lambda e: len(e.notifications) == 2)
    with pytest.raises(TimeoutError):
        host.call(lambda: None, timeout=0.2)
    assert not host.network.set_online(True).done()
    release.set()
    assert events.wait_for(lambda e: len(e.notifications) == 4)
    assert sorted(v for _, v in events.notifications) == [2, 3, 4, 5]
    assert host.call(lambda: "free again") == "free again"


def test_a_forked_child_does_not_touch_the_parents_host(push, service):
    host = push.start()
    assert push.connected()
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:                        # the child: report and leave at once
        try:
            outcome = []
            try:
                host.call(lambda: None)
            except HostClosed as error:
                outcome.append("call: " + str(error))
            try:
                host.manager
            except HostClosed:
                outcome.append("manager: closed")
            host.close()
            outcome.append("close: returned")
            # Kept for the child's whole life, never destroyed there.
            from corva.host._push_host import _KEPT_IN_CHILD
            gc.collect()
            outcome.append("kept: %s" % (host in _KEPT_IN_CHILD))
            os.write(writer, "\n".join(outcome).encode())
        finally:
            os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as pipe:
        said = pipe.read()
    assert os.waitpid(pid, 0)[1] == 0
    assert said.splitlines() == [
        "call: the host belongs to the process that made it, not to this forked child",
        "manager: closed", "close: returned", "kept: True"]
    # The parent's host goes on.
    service.inject("Varno", 9)
    assert push.events.wait_for(lambda e: e.notifications == [("Varno", 10)])


def test_call_refuses_a_coroutine_function(push):
    host = push.host()

    async def coroutine():
        return 1

    with pytest.raises(TypeError, match="run_coroutine_threadsafe"):
        host.call(coroutine)
    assert host.call(lambda: 2) == 2


def test_close_runs_a_stopped_application_loop_to_close_the_host(service):
    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=loop.run_forever)
    runner.start()
    try:
        events = Events()
        host = PushHost(make_options(service.endpoint_options()), loop=loop,
                        on_error=events.on_error)
        start(host, events)
        assert events.wait_for(lambda e: e.successes() == 1)
        loop.call_soon_threadsafe(loop.stop)
        runner.join(10)
        host.close()                   # the loop is run here until the host is closed
        assert host.http.open_requests() == 0 and events.errors == []
        assert [t for t in asyncio.all_tasks(loop) if not t.done()] == []
    finally:
        if runner.is_alive():
            loop.call_soon_threadsafe(loop.stop)
            runner.join(10)
        loop.close()


def test_a_block_longer_than_the_streams_idle_limit_reopens_the_stream(push, service):
    host = push.host(tarn_connection_max_idle_secs=1)   # the stream's idle limit
    events = push.events
    blocked = []

    def on_notification(topic, version):
        events.on_notification(topic, version)
        if not blocked:
            blocked.append(version)
            threading.Event().wait(1.6)    # no byte comes on the stream meanwhile

    start(host, events, on_notification=on_notification)
    assert push.connected()
    service.inject("Varno", 1)
    assert events.wait_for(lambda e: e.successes() == 2)
    assert events.connection_statuses() == [Status.SUCCESS, Status.TIMEOUT_EXCEEDED,
                                            Status.SUCCESS]
    assert host.network.timeout_count == 1
    service.inject("Varno", 2)
    assert events.wait_for(lambda e: ("Varno", 3) in e.notifications)


def test_without_an_error_handler_a_raising_callback_is_logged(service, caplog):
    events = Events()

    def on_notification(topic, version):
        events.on_notification(topic, version)
        raise RuntimeError("callback failed")

    with caplog.at_level(logging.ERROR, logger="corva.host"), \
            PushHost(make_options(service.endpoint_options())) as host:
        start(host, events, on_notification=on_notification)
        assert events.wait_for(lambda e: e.successes() == 1)
        service.inject("Varno", 1)
        assert wait_until(lambda: any(r.exc_info for r in caplog.records))
    record, = [r for r in caplog.records if r.exc_info]
    assert record.levelno == logging.ERROR and record.exc_info[0] is RuntimeError
    assert "the HTTP delegate of POST" in record.getMessage()
    assert events.notifications == [("Varno", 2)]


def test_closing_from_two_threads_while_others_call(push, service):
    host = push.start()
    assert push.connected()
    outcomes = []
    go = threading.Barrier(6)

    def caller():
        go.wait()
        for _ in range(200):
            try:
                outcomes.append(host.call(lambda: "ran", timeout=10))
            except HostClosed:
                outcomes.append("closed")
                return

    def closer():
        go.wait()
        host.close()

    threads = [threading.Thread(target=caller) for _ in range(4)] + [
        threading.Thread(target=closer) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert not any(thread.is_alive() for thread in threads)
    assert set(outcomes) <= {"ran", "closed"} and outcomes.count("closed") == 4
    with pytest.raises(HostClosed):
        host.call(lambda: None)


def test_close_from_another_thread_waits_for_a_callback_that_sleeps(push, service):
    host = push.host()
    events = push.events
    inside = threading.Event()
    ended = []

    def on_notification(topic, version):
        inside.set()
        threading.Event().wait(0.3)       # widens the window for the closer
        ended.append(version)
        # Code the host calls may call into the host (it runs at once here).
        host.call(lambda: None)

    start(host, events, on_notification=on_notification)
    assert push.connected()
    service.inject("Varno", 1)
    assert inside.wait(10)
    host.close()                          # from this thread, during the callback
    assert ended == [2]
    service.inject("Varno", 2)
    threading.Event().wait(0.3)
    assert ended == [2]                   # nothing after close returned


def test_an_error_handler_that_raises_is_logged_and_the_host_goes_on(service, caplog):
    events = Events()

    def on_error(error, where):
        raise ValueError("the handler failed too")

    def on_notification(topic, version):
        events.on_notification(topic, version)
        raise RuntimeError("callback failed")

    with caplog.at_level(logging.ERROR, logger="corva.host"), \
            PushHost(make_options(service.endpoint_options()), on_error=on_error) as host:
        start(host, events, on_notification=on_notification)
        assert events.wait_for(lambda e: e.successes() == 1)
        service.inject("Varno", 1)
        assert events.wait_for(lambda e: len(e.notifications) == 1)
        service.inject("Varno", 2)
        assert events.wait_for(lambda e: len(e.notifications) == 2)
    handler_errors = [r for r in caplog.records if "the error handler raised" in r.getMessage()]
    assert len(handler_errors) == 2 and handler_errors[0].exc_info[0] is ValueError


def host_program(service, body, first=""):
    """A program in a fresh interpreter (with the shipped module, or the
    installed one) that runs `first`, imports corva.host, has `service`'s
    endpoints as `endpoints` and `events`, an Events, then runs `body`."""
    return ("import atexit, sys, threading, time\n"
            "sys.path.insert(0, %r)\n" % os.path.dirname(os.path.abspath(__file__)) + first +
            "from corva.host import PushHost\n"
            "from corva.invalidations.hark import HarkAuthData\n"
            "from hosts import Events, make_options\n"
            "endpoints = dict(%r)\n" % sorted(service.endpoint_options().items()) +
            "events = Events()\n" + body)


def program_env(tls_files):
    env = dict(os.environ, SSL_CERT_FILE=tls_files.ca)
    env.pop("PYTHONPATH", None)
    if not INSTALLED:
        env["PYTHONPATH"] = SHIPPED_DIR
    return env


def test_a_host_left_open_is_closed_when_the_interpreter_exits(tls_files, service):
    program = host_program(service, (
        "host = PushHost(make_options(endpoints))\n"
        "host.start(HarkAuthData(), -1, events.on_connection, events.on_notification,\n"
        "           events.on_failure)\n"
        "assert events.wait_for(lambda e: e.successes() == 1)\n"
        "print('connected', flush=True)\n"),
        # Registered before corva.host's own, so it runs after it.
        first="atexit.register(lambda: print('at exit: closed', host.closed, 'threads',\n"
              "                              threading.active_count(), flush=True))\n")
    run = subprocess.run([sys.executable, "-c", program], env=program_env(tls_files),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "connected\nat exit: closed True threads 1\n", run.stdout
    assert "Traceback" not in run.stderr and "Error" not in run.stderr.replace(
        "NonCorvaThread", "")
    # The stream was closed by the client, not left to the process's end.
    assert wait_until(lambda: service.count("streams_closed") == 1)
    assert [s["outcome"] for s in service.seen()["streams"]] == ["client closed"]


def test_a_host_that_cannot_be_built_leaves_no_thread(service):
    from corva.host import LoopExecutor
    from corva.host._push_host import _OPEN

    threads = set(threading.enumerate())
    first = PushHost(make_options(service.endpoint_options()))
    used = first.executor
    first.close()
    with pytest.raises(RuntimeError, match="closed"):
        PushHost(make_options(service.endpoint_options()), executor=used)
    assert isinstance(used, LoopExecutor) and first not in _OPEN
    assert all(getattr(host, "executor", None) is not used for host in _OPEN)
    assert wait_until(lambda: set(threading.enumerate()) <= threads)


# --- Safe by default: options, calls from any thread, closing, failures said once ---

def host_threads():
    return [t for t in threading.enumerate() if t.name == "corva-host"]


@pytest.mark.parametrize("option, value", [
    ("exponential_backoff_start_ms", 0), ("exponential_backoff_start_ms", -5),
    ("exponential_backoff_limit_ms", 0), ("exponential_backoff_limit_ms", -1),
    ("exponential_backoff_multiplier", 0), ("exponential_backoff_multiplier", -2),
    ("tarn_connection_max_idle_secs", -1), ("hark_token_ttl_secs", -1),
])
def test_options_the_manager_cannot_work_with_leave_nothing_behind(service, option, value):
    before = host_threads()
    with pytest.raises(ValueError, match=option):
        PushHost(make_options(service.endpoint_options(), **{option: value}))
    assert wait_until(lambda: host_threads() == before)
    assert service.seen()["requests"] == [] and service.count("connections") == 0


def test_the_managers_operations_from_other_threads_and_loops(push, service):
    host = push.host()
    events = push.events
    with pytest.raises(RuntimeError, match="host.start"):
        host.manager                    # off the loop's thread
    assert host.call(lambda: host.manager is not None)    # on it

    # From a thread of the application's: it waits until the loop ran it.
    worker = threading.Thread(target=lambda: start(host, events))
    worker.start()
    worker.join(10)
    assert push.connected()

    # From another asyncio loop: awaited, that loop goes on meanwhile, even
    # while the host's loop is held by a callback.
    release, held = threading.Event(), threading.Event()
    ticks = []

    def hold():
        held.set()
        release.wait(10)

    async def application():
        async def ticker():
            while True:
                ticks.append(1)
                await asyncio.sleep(0.01)

        ticking = asyncio.create_task(ticker())
        host.call(lambda: host.loop.call_soon(hold))
        assert held.wait(10)
        waiting = asyncio.create_task(host.acall(lambda: threading.current_thread().name))
        ticks.clear()
        while len(ticks) < 5:           # this loop goes on meanwhile
            await asyncio.sleep(0.01)
        assert not waiting.done()
        release.set()
        name = await waiting
        await host.asubscribe_to_my_varno(ACCESS_TOKEN, SUBSCRIBER_TOKEN,
                                          events.on_status("subscribe"))
        ticking.cancel()
        return name

    assert asyncio.run(application()) == "corva-host"
    # The subscription goes out after its token bucket's grant (about 10 s).
    assert events.wait_for(lambda e: e.statuses.get("subscribe"), timeout=20)
    assert events.statuses["subscribe"] == [Status.SUCCESS]
    data = events.connections[0][1]
    host.purge_auth_data(data, 0, events.on_status("purge"))
    assert events.wait_for(lambda e: e.statuses.get("purge"))
    assert events.statuses["purge"] == [Status.SUCCESS]
    host.restart()
    assert push.connected(2)
    # Arguments of the wrong types are refused there and raised here.
    with pytest.raises(TypeError):
        host.start(-1, HarkAuthData(), None, None, None)  # type: ignore[arg-type]


def test_close_keeps_its_deadline_while_a_callback_blocks(push, service):
    host = push.host()
    release = threading.Event()
    held = threading.Event()
    outcome = []

    returned = threading.Event()

    def on_notification(topic, version):
        held.set()
        release.wait(30)
        returned.set()

    start(host, push.events, on_notification=on_notification)
    assert push.connected()
    service.inject("Varno", 1)
    assert held.wait(10)

    def waiting_caller():               # queued behind the blocked callback
        try:
            host.call(lambda: None, timeout=30)
            outcome.append("ran")
        except HostClosed:
            outcome.append(("closed", time.monotonic()))

    caller = threading.Thread(target=waiting_caller)
    caller.start()
    assert wait_until(lambda: host._waiting)
    began = time.monotonic()
    with pytest.raises(TimeoutError, match="callback"):
        host.close(timeout=1.0)
    took = time.monotonic() - began
    # It gave up at its deadline, not when the callback returned.
    assert not returned.is_set() and 1.0 <= took < 10, took
    caller.join(10)
    (what, when), = outcome
    assert what == "closed" and not returned.is_set()
    # The host closes once the callback returns.
    release.set()
    assert wait_until(lambda: not host_threads())
    assert wait_until(lambda: service.count("streams_closed") == 1)
    assert host.closed and host.http.open_requests() == 0


def test_exit_closes_hosts_within_five_seconds_while_a_callback_blocks(tls_files, service):
    program = host_program(service, (
        "held = threading.Event()\n"
        "def on_notification(topic, version):\n"
        "    held.set()\n"
        "    time.sleep(60)\n"
        "hosts = [PushHost(make_options(endpoints)) for _ in range(2)]\n"
        "for host in hosts:\n"
        "    host.start(HarkAuthData(), -1, events.on_connection, on_notification,\n"
        "               events.on_failure)\n"
        "assert events.wait_for(lambda e: e.successes() == 2)\n"
        "print('connected', flush=True)\n"
        "assert held.wait(10)\n"
        "print('exiting', flush=True)\n"))
    env = program_env(tls_files)
    child = subprocess.Popen([sys.executable, "-c", program], env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline() == "connected\n"
        service.inject("Varno", 1)      # reaches one of the hosts' streams
        assert child.stdout.readline() == "exiting\n"
        began = time.monotonic()
        child.wait(30)
        took = time.monotonic() - began
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
        errors = child.stderr.read()
        child.stderr.close()
    assert child.returncode == 0, errors
    # The hosts' own count, of the 4.75 s they may wait in all (the whole
    # exit keeps within 5 s on an idle machine; the callbacks sleep 60 s).
    waited = float(re.search(r"still busy when the interpreter exited .* it was left after "
                             r"([0-9.]+) s", errors).group(1))
    assert 4.7 <= waited < 7 and took < 30, (waited, took)
    assert "Traceback" not in errors


def test_aclose_cancelled_midway_still_closes_the_session_and_sockets(service):
    events = Events()
    outcome = {}

    async def application():
        host = PushHost(make_options(service.endpoint_options()),
                        loop=asyncio.get_running_loop(), on_error=events.on_error)
        start(host, events)
        while not events.successes():
            await asyncio.sleep(0.01)
        sockets = [s for s in host.http._sockets if s.fileno() != -1]
        closing = asyncio.create_task(host.aclose())
        await asyncio.sleep(0)          # it began
        closing.cancel()
        with pytest.raises(asyncio.CancelledError):
            await closing
        await asyncio.wait_for(host._closing, 10)
        outcome["session"] = host.http._session
        outcome["open sockets"] = [s for s in sockets if s.fileno() != -1]
        outcome["closed"] = host.closed

    asyncio.run(application())
    assert outcome == {"session": None, "open sockets": [], "closed": True}
    assert wait_until(lambda: service.count("streams_closed") == 1)
    assert events.errors == []


def failing_endpoints(base):
    return {name: base + path for name, path in (
        ("device_checkin_base_uri", "/device"), ("device_registration_base_uri", "/registration"),
        ("tarn_connection_base_uri", "/connection"), ("tarn_stream_base_uri", "/stream"),
        ("quilo_base_uri", "/topics"))}


def host_records(caplog, level):
    return [r.getMessage() for r in caplog.records
            if r.name == "corva.host" and r.levelno == level]


def test_a_refused_port_is_said_once(caplog):
    with socket.socket() as placeholder:
        placeholder.bind(("127.0.0.1", 0))
        port = placeholder.getsockname()[1]   # bound, never listening: refused
        events = Events()
        executor = RecordingExecutor()
        with caplog.at_level(logging.INFO, logger="corva.host"), PushHost(
                make_options(failing_endpoints("https://127.0.0.1:%d" % port)),
                executor=executor, on_error=events.on_error) as host:
            start(host, events)
            assert wait_until(lambda: len(executor.retry_delays()) >= 5)
    warnings = host_records(caplog, logging.WARNING)
    assert warnings == ["POST https://127.0.0.1:%d/device/checkin: cannot connect to "
                        "127.0.0.1:%d: Connection refused" % (port, port)]
    assert len(host_records(caplog, logging.INFO)) >= 4


def test_a_service_answering_503_for_a_while_is_one_warning_then_info(push, service, caplog):
    service.force("stream", 503, count=8)
    host = push.start()
    assert push.connected()
    origin = "127.0.0.1:%d" % service.port
    warnings = [m for m in host_records(caplog, logging.WARNING) if origin in m]
    assert warnings == ["GET %s/connection/v1alpha1:connectDownstream: %s answered HTTP 503"
                        % (service.base_url, origin)]
    infos = host_records(caplog, logging.INFO)
    assert sum("answered HTTP 503" in m for m in infos) == 7
    again, = [m for m in infos if "answered again" in m]
    assert again.startswith(origin + " answered again, after 8 failed attempts over ")
    assert host.http.open_requests() == 1


class PortalHandler(http.server.BaseHTTPRequestHandler):
    """A captive portal: every request gets 200 and a sign-in page."""

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        page = b"<html><body>Sign in to use the hotel's network</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass


def test_a_web_page_in_place_of_the_service_is_said_once(caplog):
    portal = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PortalHandler)
    serving = threading.Thread(target=portal.serve_forever)
    serving.start()
    try:
        origin = "127.0.0.1:%d" % portal.server_address[1]
        events = Events()
        executor = RecordingExecutor()
        with caplog.at_level(logging.INFO, logger="corva.host"), PushHost(
                make_options(failing_endpoints("http://" + origin)), executor=executor,
                on_error=events.on_error) as host:
            start(host, events)
            assert wait_until(lambda: len(executor.retry_delays()) >= 3)
    finally:
        portal.shutdown()
        portal.server_close()
        serving.join()
    warnings = host_records(caplog, logging.WARNING)
    assert warnings == ["POST http://%s/device/checkin: a web page (text/html) answered from %s "
                        "in place of the service: a captive portal may want a sign-in"
                        % (origin, origin)]
    assert events.connections == [] and events.errors == []


def test_a_proxy_password_outside_ascii_goes_as_utf8_and_is_never_logged(
        push, service, logs, monkeypatch, caplog):
    user, password = "usér", "pässwörd€"
    with loopback_proxy.LoopbackProxy(credentials=(user, password)) as proxy:
        monkeypatch.setenv("HTTPS_PROXY", "http://%s:%s@127.0.0.1:%d" % (
            urllib.parse.quote(user), urllib.parse.quote(password), proxy.port))
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
        push.start()
        assert push.connected()
        assert proxy.count("tunnels") >= 1
    texts = lines(logs) + [r.getMessage() for r in caplog.records]
    for secret in (password, urllib.parse.quote(password)):
        assert not any(secret in text for text in texts)
