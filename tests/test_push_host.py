"""The reference host of tools/push_host.py: its loop executor, its HTTP
client (over real HTTP against a small local server) and its network
delegate.

Native requests come from corva._testhooks.RecordedRequest, whose delegate
records every call and every breach of the delegate contract.
"""

import gc
import http.server
import socket
import threading
import types
import weakref

import pytest

from corva import _testhooks as hooks
from corva.proto.status_proto import Status
from corva.transport.http_client import HttpMethod
from corva.transport.http_delegate import HttpDelegate

import push_host
from waiting import TIMEOUT, wait_until


# --- A small HTTP/1.1 server ---------------------------------------------------

class Server(http.server.ThreadingHTTPServer):
    """/echo answers the body back; /stream writes "first", waits for
    `release`, writes "second" and ends; /silent sends its headers and waits
    for `release`. Keeps every request."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.requests = []
        self.release = threading.Event()
        self.thread = threading.Thread(target=self.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server_address[1], path)

    def stop(self):
        self.release.set()
        self.shutdown()
        self.server_close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        self.server.requests.append((self.command, self.path, list(self.headers.items()), body))
        path = self.path.partition("?")[0]
        if path == "/echo":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("X-Method", self.command)
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        if path == "/stream":
            self._chunk(b"first")
        self.server.release.wait(TIMEOUT)
        try:
            if path == "/stream":
                self._chunk(b"second")
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            pass

    def _chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    do_GET = do_POST = do_DELETE = do_PATCH = _serve


@pytest.fixture
def server():
    s = Server()
    yield s
    s.stop()


@pytest.fixture
def errors():
    return []


@pytest.fixture
def loop(errors):
    executor = push_host.LoopExecutor(on_error=lambda error, where: errors.append((error, where)))
    executor.start()
    yield executor
    executor.stop()


@pytest.fixture
def client(loop):
    c = push_host.ThreadedHttpClient(loop)
    yield c
    c.close()


def execute(client, url, body=b"", online=True, method=HttpMethod.GET, headers=(),
            max_idle_ms=None):
    request = hooks.RecordedRequest(body=body, online=online)
    request.Execute(client, method=int(method), url=url, headers=list(headers),
                    max_idle_ms=max_idle_ms)
    return request


def completed(request):
    return wait_until(lambda: request.destroyed)


# --- Executor ----------------------------------------------------------------

def test_loop_runs_posted_closures_by_due_time_on_its_thread(loop):
    ran = []
    done = threading.Event()

    def record(name):
        def closure():
            ran.append((name, loop.in_loop_thread()))
            if len(ran) == 4:
                done.set()
        return closure

    hooks.PostCallback(loop, 0.06, record("60ms"))
    hooks.PostCallback(loop, 0.0, record("now"))
    hooks.PostCallbackOnNativeThread(loop, 0.03, record("30ms"))
    hooks.PostCallback(loop, -1.0, record("negative"))
    assert done.wait(TIMEOUT)
    assert ran == [("now", True), ("negative", True), ("30ms", True), ("60ms", True)]
    assert loop.run(lambda a, b: (a + b, loop.in_loop_thread()), 2, 3) == (5, True)


def test_loop_reports_exceptions_and_goes_on(loop, errors):
    def fail():
        raise KeyError("posted")

    hooks.PostCallback(loop, 0.0, fail)
    with pytest.raises(ValueError, match="called"):
        loop.run(lambda: (_ for _ in ()).throw(ValueError("called")))
    assert loop.run(lambda: "still running") == "still running"
    (error, where), = errors
    assert isinstance(error, KeyError)
    assert "task_executor_hooks.cc" in where and "PostCallback" in where


def test_stop_drops_pending_work_and_refuses_more(loop, errors):
    class Closure:
        def __call__(self):
            raise AssertionError("must not run")

    closure = Closure()
    alive = weakref.ref(closure)
    hooks.PostCallback(loop, 60.0, closure)
    later = loop.call_later(60.0, closure)
    del closure
    loop.stop()
    gc.collect()
    assert alive() is None and later.cancelled()
    with pytest.raises(push_host.LoopStopped):
        loop.run(lambda: None)
    hooks.PostCallback(loop, 0.0, lambda: None)   # dropped without error
    assert errors == []


# --- HTTP client ----------------------------------------------------------------

def test_patch_goes_out_by_its_name(client, server):
    request = execute(client, server.url("/echo"), body=b"{}", method=5)
    assert completed(request)
    assert request.calls[-2:] == ["OnResponseComplete(SUCCESS)", "~HttpDelegate"]
    assert [(m, b) for m, _, _, b in server.requests] == [("PATCH", b"{}")]


def test_exchange_follows_the_delegate_contract(client, server):
    request = execute(client, server.url("/echo?x=1"), body=b"0123456789",
                      method=HttpMethod.POST,
                      headers=[("Content-Type", "text/plain"), ("X-Twice", "a"),
                               ("X-Twice", "b")])
    assert completed(request)
    calls = request.calls
    assert calls[:3] == ["IsOnline -> true", "OnRequestDataRequested(65536) -> 10",
                         "OnRequestDataRequested(65536) -> 0"]
    assert calls[3] == "OnResponseCodeReceived(200)"
    assert 'OnResponseHeaderReceived("X-Method", "POST")' in calls
    assert calls[-2:] == ["OnResponseComplete(SUCCESS)", "~HttpDelegate"]
    assert request.violations == []
    assert request.body_received == b"0123456789"
    (method, path, headers, body), = server.requests
    assert (method, path, body) == ("POST", "/echo?x=1", b"0123456789")
    assert [h for h in headers if h[0].startswith("X-Twice")] == [("X-Twice", "a"),
                                                                  ("X-Twice", "b")]
    assert ("Content-Length", "10") in headers
    assert client.sent == [("POST", server.url("/echo?x=1"))]


class ProbeDelegate(HttpDelegate):
    """Records each call with whether it ran on the loop thread."""

    def __init__(self, loop):
        HttpDelegate.__init__(self)
        self.loop = loop
        self.calls = []
        self.cond = threading.Condition()

    def _record(self, *call):
        with self.cond:
            self.calls.append((call, self.loop.in_loop_thread()))
            self.cond.notify_all()

    def wait_for(self, predicate):
        with self.cond:
            return self.cond.wait_for(lambda: predicate([c for c, _ in self.calls]), TIMEOUT)

    def IsOnline(self):
        self._record("IsOnline")
        return True

    def OnResponseCodeReceived(self, http_code):
        self._record("code", http_code)

    def OnResponseHeaderReceived(self, key, value):
        self._record("header")

    def OnResponseDataChunkReceived(self, buffer):
        self._record("chunk", buffer)

    def OnResponseComplete(self, transport_status):
        self._record("complete", transport_status)


def plain_request(url, max_idle_seconds=-(2**63)):
    return types.SimpleNamespace(http_method=HttpMethod.GET, url=url, headers=[],
                                 has_body_data_sender=False, has_async_data_reader=False,
                                 max_idle_seconds=max_idle_seconds)


def test_body_pieces_arrive_while_the_response_goes_on_all_on_the_loop(loop, client, server):
    probe = ProbeDelegate(loop)
    client.Execute(plain_request(server.url("/stream")), probe)
    assert probe.wait_for(lambda calls: ("chunk", b"first") in calls)
    assert not any(call[0] == "complete" for call, _ in probe.calls)
    server.release.set()
    assert probe.wait_for(lambda calls: calls[-1][0] == "complete")
    calls = [call for call, _ in probe.calls]
    assert calls[:2] == [("IsOnline",), ("code", 200)]
    assert [c for c in calls if c[0] == "chunk"] == [("chunk", b"first"), ("chunk", b"second")]
    assert calls[-1] == ("complete", Status.SUCCESS)
    assert all(on_loop for _, on_loop in probe.calls)


def test_cancel_flag_stops_a_waiting_stream(client, server):
    request = execute(client, server.url("/stream"))
    assert wait_until(lambda: 'OnResponseDataChunkReceived("first")' in request.calls)
    request.Cancel()
    assert completed(request)
    assert request.calls[-2:] == ["OnResponseComplete(CANCELLED)", "~HttpDelegate"]
    assert request.violations == []


def test_closing_the_client_cancels_its_open_requests(loop, server):
    client = push_host.ThreadedHttpClient(loop)
    request = execute(client, server.url("/silent"))
    assert wait_until(lambda: "OnResponseCodeReceived(200)" in request.calls)
    client.close()
    assert completed(request)
    assert request.calls[-2:] == ["OnResponseComplete(CANCELLED)", "~HttpDelegate"]
    late = execute(client, server.url("/echo"))
    assert completed(late)
    assert late.calls == ["OnResponseComplete(CANCELLED)", "~HttpDelegate"]


def test_idle_limit_ends_a_silent_response(client, server):
    request = execute(client, server.url("/silent"), max_idle_ms=1000)
    assert completed(request)
    assert request.calls[-2:] == ["OnResponseComplete(TIMEOUT_EXCEEDED)", "~HttpDelegate"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("online, url, method, status", [
    (False, None, HttpMethod.GET, "UNAVAILABLE_WHILE_OFFLINE"),
    (True, "http://127.0.0.1:%d/" % free_port(), HttpMethod.GET, "NETWORK_TRANSPORT_ERROR"),
    (True, "ftp://127.0.0.1/", HttpMethod.GET, "NETWORK_TRANSPORT_ERROR"),
    (True, "not a url", HttpMethod.GET, "NETWORK_TRANSPORT_ERROR"),
    (True, "http:///echo", HttpMethod.GET, "NETWORK_TRANSPORT_ERROR"),   # no host
    (True, None, 9, "NETWORK_TRANSPORT_ERROR"),     # no such method
])
def test_failures_before_any_response(client, server, online, url, method, status):
    request = execute(client, url or server.url("/echo"), online=online, method=method)
    assert completed(request)
    assert request.calls[-2:] == ["OnResponseComplete(%s)" % status, "~HttpDelegate"]
    assert "OnResponseCodeReceived" not in " ".join(request.calls)
    assert request.violations == []
    assert server.requests == [] and client.sent == []


def test_delegate_exception_reaches_the_error_handler(loop, client, server, errors):
    class Raising(ProbeDelegate):
        def OnResponseCodeReceived(self, http_code):
            raise LookupError("delegate")

    probe = Raising(loop)
    client.Execute(plain_request(server.url("/echo")), probe)
    assert probe.wait_for(lambda calls: calls and calls[-1][0] == "complete")
    (error, where), = errors
    assert isinstance(error, LookupError) and "GET" in where


# --- Network delegate ------------------------------------------------------------

def test_network_delegate_tells_listeners_at_once_and_on_the_loop(loop):
    network = push_host.HostNetworkDelegate(loop, online=False)
    probe = hooks.ListenerProbe()
    probe.Listen(network)
    assert probe.reports == [False]
    assert hooks.NetworkIsOnline(network) is False
    network.set_online(True).result(TIMEOUT)
    network.set_online(True).result(TIMEOUT)
    assert probe.reports == [False, True, True] and probe.notifier_online
    hooks.NetworkRecordHttpError(network, 503)
    hooks.NetworkRecordTimeout(network)
    assert network.http_errors == [503] and network.timeouts == 1
    network.forget_listeners()
    network.set_online(False).result(TIMEOUT)
    assert probe.reports == [False, True, True]


def test_log_collector_keeps_text_and_bytes_from_python_callers_as_str():
    from corva.instrumentation.instrumentation import LogLevel

    collector = push_host.LogCollector()
    collector.Log(LogLevel.kInfo, "caf\u00e9")
    collector.Log(LogLevel.kError, b"caf\xc3\xa9 \xff\x80")
    assert collector.lines() == [(LogLevel.kInfo, "caf\u00e9"),
                                 (LogLevel.kError, "caf\u00e9 \\xff\\x80")]
