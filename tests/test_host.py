"""corva.host's parts on their own: the loop executor, the aiohttp client
(over real HTTP and TLS against a small local server), the network,
metrics and log delegates.

Native requests come from corva._testhooks.RecordedRequest, whose delegate
records every call and every breach of the delegate contract.
"""

import asyncio
import gc
import http.server
import logging
import socket
import ssl
import threading
import types
import weakref

import pytest

import corva
from corva import _testhooks as hooks
from corva.host import (AiohttpClient, Exchange, HostMetricsDelegate, HostNetworkDelegate,
                        LoggingProvider, LoopExecutor)
from corva.host._loop import LoopThread, run_on_loop
from corva.instrumentation.instrumentation import LogLevel
from corva.proto.status_proto import Status
from corva.transport.http_client import HttpMethod
from corva.transport.http_delegate import HttpDelegate

from hosts import TIMEOUT
from waiting import wait_until

# Whatever a test leaves unclosed (a socket, a transport) fails it.
pytestmark = pytest.mark.filterwarnings("error")


@pytest.fixture(autouse=True)
def no_asyncio_errors(caplog):
    """asyncio's complaints ("Task was destroyed but it is pending", "Future
    exception was never retrieved", an unclosed session) fail the test."""
    yield
    gc.collect()
    complaints = [r.getMessage() for r in caplog.get_records("call") + caplog.get_records(
        "teardown") if r.name == "asyncio" and r.levelno >= logging.WARNING]
    assert complaints == []


# --- A small HTTP/1.1 server, plain or TLS ---------------------------------------

class Server(http.server.ThreadingHTTPServer):
    """/echo answers the body back; /big?N and /big-chunked?N answer N
    bytes, with a length or chunked; /stream writes "first", waits for
    `release`, writes "second" and ends; /silent sends its headers and waits
    for `release`; /cut sends a whole chunk, then half of the next, and
    closes; /sink reads nothing and waits for `release`. Keeps every request
    and counts connections and failed TLS handshakes."""

    daemon_threads = True

    def __init__(self, tls=None, small_window=False):
        self.tls = tls
        self.requests = []
        self.connections = 0
        self.tls_failures = 0
        self.release = threading.Event()
        super().__init__(("127.0.0.1", 0), Handler, bind_and_activate=False)
        if small_window:    # a peer that stops reading soon stalls the sender
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.server_bind()
        self.server_activate()
        self.thread = threading.Thread(target=self.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def get_request(self):
        sock, address = super().get_request()
        self.connections += 1
        if self.tls is not None:
            try:
                sock = self.tls.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                self.tls_failures += 1
                sock.close()
                raise
        return sock, address

    def url(self, path, host="127.0.0.1"):
        scheme = "https" if self.tls is not None else "http"
        return "%s://%s:%d%s" % (scheme, host, self.server_address[1], path)

    def stop(self):
        self.release.set()
        self.shutdown()
        self.server_close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        path = self.path.partition("?")[0]
        if path == "/sink":
            self.server.requests.append((self.command, self.path, list(self.headers.items()),
                                         None))
            self.server.release.wait(TIMEOUT)
            self.close_connection = True
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        self.server.requests.append((self.command, self.path, list(self.headers.items()), body))
        if path == "/echo":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("X-Method", self.command)
            self.end_headers()
            self.wfile.write(body)
            return
        if path in ("/big", "/big-chunked"):
            size = int(self.path.partition("?")[2])
            self.send_response(200)
            if path == "/big":
                self.send_header("Content-Length", str(size))
            else:
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for start in range(0, size, 65536):
                    piece = b"b" * min(65536, size - start)
                    self.wfile.write(piece if path == "/big" else
                                     b"%x\r\n%s\r\n" % (len(piece), piece))
                if path != "/big":
                    self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except OSError:             # the client gave up on it
                self.close_connection = True
            return
        if path == "/raw-header":
            self.send_response(200)
            self.send_header("X-Raw", "\xff\x80 bytes")     # sent as Latin-1
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/echo")
            self.send_header("Set-Cookie", "session=abc; Path=/")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        if path == "/cut":
            self._chunk(b"whole")
            self.wfile.write(b"a\r\nhalf!")
            self.wfile.flush()
            self.close_connection = True
            return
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

    do_GET = do_POST = do_DELETE = do_PATCH = do_PUT = do_HEAD = _serve


@pytest.fixture
def server():
    s = Server()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def tls_material(tmp_path_factory):
    """A test CA, certificates for 127.0.0.1 and for another name, and the
    CA as a PEM file."""
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    folder = tmp_path_factory.mktemp("tls")
    ca_file = folder / "ca.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    return types.SimpleNamespace(ca=ca, ca_file=str(ca_file),
                                 good=ca.issue_cert("127.0.0.1", "localhost"),
                                 other=ca.issue_cert("other.invalid"))


def server_context(cert):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    cert.configure_cert(context)
    return context


@pytest.fixture
def errors():
    return []


@pytest.fixture
def loop():
    thread = LoopThread(name="test-loop")
    yield thread.loop
    thread.stop(TIMEOUT)


def make_client(loop, errors, **kwargs):
    return run_on_loop(loop, lambda: AiohttpClient(
        loop, on_error=lambda error, where: errors.append((error, where)), history=20,
        **kwargs), timeout=TIMEOUT)


def close_client(loop, client):
    asyncio.run_coroutine_threadsafe(client.aclose(), loop).result(TIMEOUT)


@pytest.fixture
def client(loop, errors):
    c = make_client(loop, errors)
    yield c
    close_client(loop, c)


def execute(client, url, body=b"", online=True, method=HttpMethod.GET, headers=(),
            max_idle_ms=None, on_native_thread=False):
    request = hooks.RecordedRequest(body=body, online=online)
    request.Execute(client, method=int(method), url=url, headers=list(headers),
                    max_idle_ms=max_idle_ms, on_native_thread=on_native_thread)
    return request


def completed(request):
    return wait_until(lambda: request.destroyed)


def ending(request):
    """The last two calls: the completion and the delegate's end."""
    return request.calls[-2:]


def done(status):
    return ["OnResponseComplete(%s)" % status, "~HttpDelegate"]


# --- Executor ---------------------------------------------------------------------

@pytest.fixture
def executor(loop, errors):
    e = LoopExecutor(loop)
    e.bind(loop, lambda error, where: errors.append((error, where)))
    yield e
    run_on_loop(loop, e.close, timeout=TIMEOUT)


def test_executor_runs_posted_closures_by_due_time_on_the_loop(loop, executor):
    ran = []
    finished = threading.Event()

    def record(name):
        def closure():
            ran.append((name, threading.current_thread().name))
            if len(ran) == 4:
                finished.set()
        return closure

    hooks.PostCallback(executor, 0.06, record("60ms"))
    hooks.PostCallback(executor, 0.0, record("now"))
    hooks.PostCallbackOnNativeThread(executor, 0.03, record("30ms"))
    hooks.PostCallback(executor, -1.0, record("negative"))
    assert finished.wait(TIMEOUT)
    assert ran == [(name, "test-loop") for name in ("now", "negative", "30ms", "60ms")]
    assert hooks.ExecutedCount(executor) == 4
    assert run_on_loop(loop, lambda: executor.pending) == 0


def test_executor_reports_what_a_closure_raises_and_goes_on(loop, executor, errors):
    def fail():
        raise KeyError("posted")

    hooks.PostCallback(executor, 0.0, fail)
    ran = threading.Event()
    hooks.PostCallback(executor, 0.01, ran.set)
    assert ran.wait(TIMEOUT)
    (error, where), = errors
    assert isinstance(error, KeyError)
    assert "task_executor_hooks.cc" in where and "PostCallback" in where


def test_executor_close_drops_pending_closures_and_later_posts(loop, executor, errors):
    class Closure:
        def __call__(self):
            raise AssertionError("must not run")

    closure = Closure()
    alive = weakref.ref(closure)
    hooks.PostCallback(executor, 60.0, closure)
    del closure
    assert wait_until(lambda: run_on_loop(loop, lambda: executor.pending) == 1)
    run_on_loop(loop, executor.close)
    gc.collect()
    assert alive() is None
    hooks.PostCallback(executor, 0.0, Closure())       # dropped without error
    hooks.PostCallbackOnNativeThread(executor, 0.0, Closure())
    run_on_loop(loop, lambda: None)
    assert run_on_loop(loop, lambda: executor.pending) == 0 and errors == []


def test_executor_runs_closures_without_a_delay_in_the_order_posted(loop, executor):
    ran = []
    finished = threading.Event()

    def record(number):
        def closure():
            ran.append(number)
            if len(ran) == 200:
                finished.set()
        return closure

    for number in range(100):          # from this thread
        hooks.PostCallback(executor, 0.0, record(number))

    def post_on_the_loop():
        for number in range(100, 200):
            hooks.PostCallback(executor, -1.0, record(number))
    run_on_loop(loop, post_on_the_loop)
    assert finished.wait(TIMEOUT)
    assert ran == list(range(200))


def test_a_closed_executor_cannot_serve_again(loop, executor):
    run_on_loop(loop, executor.close)
    with pytest.raises(RuntimeError, match="closed"):
        executor.bind(loop)


def test_executor_binds_to_one_loop(loop):
    executor = LoopExecutor()
    with pytest.raises(RuntimeError, match="not bound"):
        executor.loop
    executor.bind(loop)
    other = asyncio.new_event_loop()
    try:
        with pytest.raises(RuntimeError, match="another loop"):
            executor.bind(other)
    finally:
        other.close()


def test_run_on_loop_gives_results_exceptions_and_bounds_the_wait(loop):
    assert run_on_loop(loop, lambda a, b: (a + b, threading.current_thread().name), 2, 3) == (
        5, "test-loop")
    with pytest.raises(ValueError, match="inside"):
        run_on_loop(loop, lambda: (_ for _ in ()).throw(ValueError("inside")))
    block = threading.Event()
    loop.call_soon_threadsafe(block.wait, TIMEOUT)
    ran = []
    with pytest.raises(TimeoutError):
        run_on_loop(loop, lambda: ran.append(1), timeout=0.05)
    block.set()
    run_on_loop(loop, lambda: None)
    assert ran == []                     # given up on: it never runs


# --- HTTP client: the exchange ---------------------------------------------------------

def test_exchange_follows_the_delegate_contract(client, server):
    request = execute(client, server.url("/echo?x=%2b&y=%7e"), body=b"0123456789",
                      method=HttpMethod.POST,
                      headers=[("Content-Type", "text/plain"), ("X-Twice", "a"),
                               ("X-Twice", "b")])
    assert completed(request)
    calls = request.calls
    assert calls[:3] == ["IsOnline -> true", "OnRequestDataRequested(65536) -> 10",
                         "OnRequestDataRequested(65536) -> 0"]
    assert calls[3] == "OnResponseCodeReceived(200)"
    assert 'OnResponseHeaderReceived("X-Method", "POST")' in calls
    assert ending(request) == done("SUCCESS")
    assert request.violations == []
    assert request.body_received == b"0123456789"
    (method, path, headers, body), = server.requests
    # The URL goes out exactly as written: escapes are neither decoded nor
    # re-cased.
    assert (method, path, body) == ("POST", "/echo?x=%2b&y=%7e", b"0123456789")
    assert [h for h in headers if h[0] == "X-Twice"] == [("X-Twice", "a"), ("X-Twice", "b")]
    # The core's headers, and only Host, User-Agent, Accept and
    # Content-Length besides.
    assert sorted(name.lower() for name, _ in headers) == [
        "accept", "content-length", "content-type", "host", "user-agent", "x-twice", "x-twice"]
    assert ("Content-Length", "10") in headers and ("Content-Type", "text/plain") in headers
    assert ("User-Agent", "corva-host/" + corva.__version__) in headers
    assert list(client.history) == [Exchange("POST", server.url("/echo"), Status.SUCCESS, 200)]


@pytest.mark.parametrize("method, body", [(5, b"{}"), (HttpMethod.PUT, b"x"),
                                          (HttpMethod.DELETE, b""), (HttpMethod.HEAD, b"")])
def test_every_method_goes_out_by_its_name(client, server, method, body):
    request = execute(client, server.url("/echo"), body=body, method=method)
    assert completed(request)
    assert ending(request) == done("SUCCESS")
    assert [(m, b) for m, _, _, b in server.requests] == [
        ({5: "PATCH"}.get(int(method), HttpMethod(int(method)).name), body)]


def test_execute_from_a_native_thread_runs_the_exchange_on_the_loop(client, server):
    request = execute(client, server.url("/echo"), body=b"native", method=HttpMethod.POST,
                      on_native_thread=True)
    assert completed(request)
    assert ending(request) == done("SUCCESS") and request.body_received == b"native"


class ProbeDelegate(HttpDelegate):
    """Records each call with the thread it ran on."""

    def __init__(self, body=None, async_body=None):
        HttpDelegate.__init__(self)
        self.calls = []
        self.threads = set()
        self.cond = threading.Condition()
        self.body = body
        self.async_body = async_body

    def _record(self, *call):
        with self.cond:
            self.calls.append(call)
            self.threads.add(threading.current_thread().name)
            self.cond.notify_all()

    def wait_for(self, predicate):
        with self.cond:
            return self.cond.wait_for(lambda: predicate(self.calls), TIMEOUT)

    def IsOnline(self):
        self._record("IsOnline")
        return True

    def OnRequestDataRequested(self, size):
        data, self.body = self.body or b"", b""
        return len(data), data

    def OnRequestDataRequestedAsync(self, size, callback):
        # Answers later, from another thread: the body in two pieces.
        data = self.async_body.pop(0) if self.async_body else b""
        self._record("read", len(data))
        threading.Timer(0.01, callback, args=(len(data), data)).start()

    def OnResponseCodeReceived(self, http_code):
        self._record("code", http_code)

    def OnResponseHeaderReceived(self, key, value):
        self._record("header", key, value)

    def OnResponseDataChunkReceived(self, buffer):
        self._record("chunk", buffer)

    def OnResponseComplete(self, transport_status):
        self._record("complete", transport_status)


def plain_request(url, method=HttpMethod.GET, max_idle_seconds=-(2**63), async_body=False):
    return types.SimpleNamespace(http_method=method, url=url, headers=[],
                                 has_body_data_sender=False, has_async_data_reader=async_body,
                                 max_idle_seconds=max_idle_seconds)


def test_body_pieces_arrive_while_the_response_goes_on_all_on_the_loop(client, server):
    probe = ProbeDelegate()
    client.Execute(plain_request(server.url("/stream")), probe)
    assert probe.wait_for(lambda calls: ("chunk", b"first") in calls)
    assert not any(call[0] == "complete" for call in probe.calls)
    server.release.set()
    assert probe.wait_for(lambda calls: calls[-1][0] == "complete")
    calls = probe.calls
    assert calls[:2] == [("IsOnline",), ("code", 200)]
    assert ("header", b"Transfer-Encoding", b"chunked") in calls
    assert [c for c in calls if c[0] == "chunk"] == [("chunk", b"first"), ("chunk", b"second")]
    assert calls[-1] == ("complete", Status.SUCCESS)
    assert probe.threads == {"test-loop"}


def test_asynchronous_body_reads_answered_from_another_thread(client, server):
    probe = ProbeDelegate(async_body=[b"first half ", b"second half"])
    client.Execute(plain_request(server.url("/echo"), method=HttpMethod.POST, async_body=True),
                   probe)
    assert probe.wait_for(lambda calls: calls and calls[-1][0] == "complete")
    assert [c for c in probe.calls if c[0] == "read"] == [("read", 11), ("read", 11),
                                                          ("read", 0)]
    assert probe.calls[-1] == ("complete", Status.SUCCESS)
    assert server.requests[0][3] == b"first half second half"


# --- HTTP client: connections -----------------------------------------------------------

def test_connections_are_kept_per_origin_with_nodelay(client, server):
    for body in (b"one", b"two", b"three"):
        request = execute(client, server.url("/echo"), body=body, method=HttpMethod.POST)
        assert completed(request) and ending(request) == done("SUCCESS")
    assert server.connections == 1
    # The stream holds a connection of its own while the others are reused.
    probe = ProbeDelegate()
    client.Execute(plain_request(server.url("/stream")), probe)
    assert probe.wait_for(lambda calls: ("chunk", b"first") in calls)
    request = execute(client, server.url("/echo"), body=b"four", method=HttpMethod.POST)
    assert completed(request)
    assert server.connections == 2
    sockets = [s for s in client._sockets if s.fileno() != -1]
    assert len(sockets) == 2
    assert all(s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) for s in sockets)
    server.release.set()
    assert probe.wait_for(lambda calls: calls[-1][0] == "complete")


def test_no_redirect_is_followed_and_no_cookie_kept(client, server):
    request = execute(client, server.url("/redirect"))
    assert completed(request)
    assert "OnResponseCodeReceived(302)" in request.calls
    assert 'OnResponseHeaderReceived("Location", "/echo")' in request.calls
    assert ending(request) == done("SUCCESS")
    again = execute(client, server.url("/echo"))
    assert completed(again)
    assert [path for _, path, _, _ in server.requests] == ["/redirect", "/echo"]
    assert not any(name.lower() == "cookie" for name, _ in server.requests[1][2])


def test_idle_connections_are_closed_after_the_keepalive_timeout(loop, errors, server):
    client = make_client(loop, errors, keepalive_timeout=0.2)
    try:
        first = execute(client, server.url("/echo"))
        assert completed(first)
        assert wait_until(lambda: all(s.fileno() == -1 for s in list(client._sockets)))
        second = execute(client, server.url("/echo"))
        assert completed(second) and ending(second) == done("SUCCESS")
        assert server.connections == 2
    finally:
        close_client(loop, client)


def test_http_urls_are_forwarded_by_the_environments_proxy(client, server, monkeypatch):
    import loopback_proxy

    with loopback_proxy.LoopbackProxy() as proxy:
        monkeypatch.setenv("HTTP_PROXY", proxy.url)
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
        request = execute(client, server.url("/echo?k=v"), body=b"via", method=HttpMethod.POST)
        assert completed(request)
        assert ending(request) == done("SUCCESS") and request.body_received == b"via"
        assert proxy.seen() == [("POST", server.url("/echo?k=v"))]
        assert proxy.count("forwarded") == 1 and proxy.count("tunnels") == 0


def test_text_past_ascii_goes_out_as_utf8_and_bytes_come_back_as_they_are(client, server,
                                                                          caplog):
    request = execute(client, server.url("/echo/caf\u00e9?q=\u00fc&r=%2b"),
                      headers=[("X-Name", "caf\u00e9")])
    assert completed(request) and ending(request) == done("SUCCESS")
    (_, path, headers, _), = server.requests
    # Percent-encoded as UTF-8; the escapes already there are kept as written.
    assert path == "/echo/caf%C3%A9?q=%C3%BC&r=%2b"
    # The value's UTF-8 bytes, which the test server reads as Latin-1.
    assert ("X-Name", "caf\u00e9".encode().decode("latin-1")) in headers
    raw = execute(client, server.url("/raw-header"))
    assert completed(raw)
    assert 'OnResponseHeaderReceived("X-Raw", "\\xff\\x80 bytes")' in raw.calls
    with caplog.at_level(logging.WARNING, logger="corva.host"):
        refused = execute(client, "http://b\u00fccher.example/x")
        forged = execute(client, server.url("/a\r\nWARNING forged line"))
        assert completed(refused) and completed(forged)
    assert ending(refused) == done("NETWORK_TRANSPORT_ERROR")
    assert ending(forged) == done("NETWORK_TRANSPORT_ERROR")
    assert "IDNA" in caplog.text
    # Each line is one record: the line break is not carried into it.
    assert all("\n" not in r.getMessage() and "\r" not in r.getMessage()
               for r in caplog.records)
    assert "forged%20line" in caplog.text and len(server.requests) == 2


@pytest.mark.parametrize("max_idle_ms", [2**63 - 1, 0, -(2**63)])
def test_idle_limits_at_the_ends_of_their_range(client, server, max_idle_ms):
    # An endless limit is no limit; none (0 or negative) is the client's.
    request = execute(client, server.url("/echo"), max_idle_ms=max_idle_ms)
    assert completed(request) and ending(request) == done("SUCCESS")


@pytest.mark.parametrize("argument, value", [
    ("idle_timeout", 0), ("idle_timeout", -1), ("connect_timeout", 0),
    ("keepalive_timeout", None), ("keepalive_timeout", 0), ("cancel_poll", 0),
    ("cancel_poll", "0.1"), ("per_origin", 1), ("per_origin", 2.5), ("per_origin", True),
    ("max_answer", 0), ("max_answer", None),
])
def test_limits_must_be_above_zero(loop, argument, value):
    with pytest.raises(ValueError, match=argument):
        AiohttpClient(loop, **{argument: value})


# --- HTTP client: cancellation, limits and closing --------------------------------------------

def test_cancel_flag_stops_a_waiting_stream(client, server):
    request = execute(client, server.url("/stream"))
    assert wait_until(lambda: 'OnResponseDataChunkReceived("first")' in request.calls)
    request.Cancel()                    # set on this thread, outside the loop's calls:
    client.cancel_check_soon()          # the client is told
    assert completed(request)
    assert ending(request) == done("CANCELLED") and request.violations == []


def test_closing_the_client_cancels_its_open_requests(loop, errors, server):
    client = make_client(loop, errors)
    request = execute(client, server.url("/silent"))
    assert wait_until(lambda: "OnResponseCodeReceived(200)" in request.calls)
    close_client(loop, client)
    # Completed before aclose returned.
    assert request.destroyed and ending(request) == done("CANCELLED")
    late = execute(client, server.url("/echo"))
    assert completed(late)
    assert late.calls == done("CANCELLED")
    assert client.open_requests() == 0 and client._sockets == set()


class CancelOnBody(ProbeDelegate):
    """Sets its cancel flag when the first piece of the body arrives."""

    def __init__(self, body=None):
        super().__init__(body=body)
        self.cancel = False

    def OnResponseDataChunkReceived(self, buffer):
        super().OnResponseDataChunkReceived(buffer)
        self.cancel = True

    def ShouldCancelRequest(self):
        return self.cancel


def test_a_cancel_tears_down_only_the_connection_its_response_holds(client, server):
    # The response still holds its connection: the cancel aborts it.
    streaming = CancelOnBody()
    client.Execute(plain_request(server.url("/stream")), streaming)
    assert streaming.wait_for(lambda calls: calls and calls[-1][0] == "complete")
    assert streaming.calls[-1] == ("complete", Status.CANCELLED)
    assert completed(execute(client, server.url("/echo"), body=b"a", method=HttpMethod.POST))
    assert server.connections == 2
    # The whole answer came at once, so its connection went back to the pool
    # before the body reached the delegate: the cancel leaves it for the
    # next request, which reuses it.
    whole = CancelOnBody(body=b"three")
    client.Execute(types.SimpleNamespace(http_method=HttpMethod.POST, url=server.url("/echo"),
                                         headers=[], has_body_data_sender=True,
                                         has_async_data_reader=False,
                                         max_idle_seconds=-(2**63)), whole)
    assert whole.wait_for(lambda calls: calls and calls[-1][0] == "complete")
    assert whole.calls[-1] == ("complete", Status.CANCELLED)
    after = execute(client, server.url("/echo"), body=b"b", method=HttpMethod.POST)
    assert completed(after) and ending(after) == done("SUCCESS")
    assert server.connections == 2


def test_a_request_handed_to_a_closed_loop_completes_with_cancelled(errors, server):
    thread = LoopThread(name="closed-loop")
    client = make_client(thread.loop, errors)
    close_client(thread.loop, client)
    thread.stop(TIMEOUT)
    assert thread.loop.is_closed()
    request = execute(client, server.url("/echo"))
    assert request.destroyed and request.calls == done("CANCELLED")
    assert server.requests == [] and errors == []


@pytest.mark.parametrize("path", ["/big", "/big-chunked"])
def test_answers_past_the_cap_are_refused_but_the_streams(loop, errors, server, caplog, path):
    client = make_client(loop, errors, max_answer=100_000)
    try:
        fits = execute(client, server.url(path + "?100000"))
        assert completed(fits) and ending(fits) == done("SUCCESS")
        assert len(fits.body_received) == 100_000
        large = execute(client, server.url(path + "?300000"))
        assert completed(large) and ending(large) == done("NETWORK_TRANSPORT_ERROR")
        # Refused as soon as its length or its bytes pass the cap.
        assert len(large.body_received) <= 100_000 + 65536
        assert any("passes 100000 bytes" in r.getMessage() for r in caplog.records)
        # The stream (the request with an idle limit of its own) has no cap.
        stream = execute(client, server.url(path + "?300000"), max_idle_ms=10_000)
        assert completed(stream) and ending(stream) == done("SUCCESS")
        assert len(stream.body_received) == 300_000
    finally:
        close_client(loop, client)


def test_connections_per_origin_are_bounded(loop, errors, server):
    client = make_client(loop, errors, per_origin=2)
    try:
        held = [execute(client, server.url("/silent")) for _ in range(2)]
        assert wait_until(lambda: all("OnResponseCodeReceived(200)" in r.calls for r in held))
        waiting = execute(client, server.url("/echo"), body=b"w", method=HttpMethod.POST)
        assert not wait_until(lambda: waiting.destroyed, timeout=0.3)
        server.release.set()            # the silent ones end: a connection is free
        assert completed(waiting) and ending(waiting) == done("SUCCESS")
        assert all(completed(r) for r in held)
        assert server.connections == 2
    finally:
        close_client(loop, client)


def test_idle_limit_ends_a_silent_response(client, server):
    request = execute(client, server.url("/silent"), max_idle_ms=1000)
    assert completed(request)
    assert ending(request) == done("TIMEOUT_EXCEEDED")


def hang(*args, **kwargs):
    """A name lookup that never answers."""
    return asyncio.get_running_loop().create_future()


@pytest.mark.parametrize("stalls, url, names", [
    # A peer that takes the TCP connection and never answers the TLS hello.
    ("tls", "https://127.0.0.1:{port}/x", "TLS with 127.0.0.1:{port}"),
    # A proxy that takes the connection and never answers CONNECT.
    ("proxy", "https://127.0.0.1:9/x", "waiting for the proxy 127.0.0.1:{port} to open the "
     "tunnel"),
    # A name lookup that never ends.
    ("resolver", "https://push.invalid:443/x", "resolving push.invalid"),
])
def test_connect_timeout_bounds_every_step_of_connecting(loop, errors, caplog, monkeypatch,
                                                          stalls, url, names):
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        port = silent.getsockname()[1]
        if stalls == "proxy":
            monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:%d" % port)
            monkeypatch.delenv("NO_PROXY", raising=False)
            monkeypatch.delenv("no_proxy", raising=False)
        if stalls == "resolver":
            monkeypatch.setattr(loop, "getaddrinfo", hang)
        client = make_client(loop, errors, connect_timeout=0.5)
        try:
            request = execute(client, url.format(port=port), max_idle_ms=60_000)
            assert completed(request)
            assert ending(request) == done("TIMEOUT_EXCEEDED")
        finally:
            close_client(loop, client)
    record, = [r for r in caplog.records if r.name == "corva.host" and "not connected" in
               r.getMessage()]
    assert record.levelno == logging.WARNING
    assert record.getMessage().endswith("not connected within 0.5 s (%s)"
                                        % names.format(port=port)), record.getMessage()


def test_requests_without_an_idle_limit_get_the_clients(loop, errors, server):
    client = make_client(loop, errors, idle_timeout=0.3)
    try:
        request = execute(client, server.url("/silent"))
        assert completed(request)
        assert ending(request) == done("TIMEOUT_EXCEEDED")
    finally:
        close_client(loop, client)


def test_a_peer_that_stops_reading_the_body(loop, errors):
    server = Server(small_window=True)
    client = make_client(loop, errors)
    try:
        big = b"x" * (12 << 20)
        stalled = execute(client, server.url("/sink"), body=big, method=HttpMethod.POST,
                          max_idle_ms=1000)
        assert completed(stalled)
        assert ending(stalled) == done("TIMEOUT_EXCEEDED")
        cancelled = execute(client, server.url("/sink"), body=big, method=HttpMethod.POST)
        assert wait_until(lambda: len(server.requests) == 2)
        cancelled.Cancel()
        client.cancel_check_soon()
        assert completed(cancelled)
        assert ending(cancelled) == done("CANCELLED")
    finally:
        close_client(loop, client)
        server.stop()


def test_a_body_cut_in_the_middle_of_a_chunk(client, server):
    request = execute(client, server.url("/cut"))
    assert completed(request)
    # What came before the cut is handed over; the request then fails.
    assert request.body_received.startswith(b"whole")
    assert ending(request) == done("NETWORK_TRANSPORT_ERROR")
    assert request.violations == []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("online, url, method, headers, status, logged", [
    (False, None, HttpMethod.GET, (), "UNAVAILABLE_WHILE_OFFLINE", None),
    (True, "http://127.0.0.1:%d/" % free_port(), HttpMethod.GET, (), "NETWORK_TRANSPORT_ERROR",
     "cannot connect"),
    (True, "ftp://127.0.0.1/", HttpMethod.GET, (), "NETWORK_TRANSPORT_ERROR", "only http"),
    (True, "not a url", HttpMethod.GET, (), "NETWORK_TRANSPORT_ERROR", "space"),
    (True, "http:///echo", HttpMethod.GET, (), "NETWORK_TRANSPORT_ERROR", "with a host"),
    (True, None, 9, (), "NETWORK_TRANSPORT_ERROR", "method is unknown"),
    (True, "/echo?a=1\r\nX-Injected: 1", HttpMethod.GET, (), "NETWORK_TRANSPORT_ERROR",
     "control character"),
    (True, None, HttpMethod.GET, [("X-Key", "v\r\nX-Injected: 1")], "NETWORK_TRANSPORT_ERROR",
     "'X-Key' has a malformed"),
    (True, None, HttpMethod.GET, [("Bad Name", "v")], "NETWORK_TRANSPORT_ERROR",
     "'<malformed>' has a malformed"),
])
def test_failures_before_any_request_goes_out(client, server, caplog, online, url, method,
                                              headers, status, logged):
    if url is not None and url.startswith("/"):
        url = server.url(url)
    with caplog.at_level(logging.INFO, logger="corva.host"):
        request = execute(client, url or server.url("/echo"), online=online, method=method,
                          headers=headers)
        assert completed(request)
    assert ending(request) == done(status)
    assert "OnResponseCodeReceived" not in " ".join(request.calls)
    assert request.violations == []
    assert server.requests == []
    if logged:
        assert any(logged in r.getMessage() for r in caplog.records), caplog.text
    assert "X-Injected" not in caplog.text and "v\r\n" not in caplog.text


def test_unreadable_request_record_fails_the_request(client, server, caplog):
    class Record:
        http_method = HttpMethod.GET
        has_body_data_sender = has_async_data_reader = False
        max_idle_seconds = 0
        headers = []

        @property
        def url(self):
            return b"http://\xff".decode("utf-8")

    probe = ProbeDelegate()
    client.Execute(Record(), probe)
    assert probe.wait_for(lambda calls: calls and calls[-1][0] == "complete")
    assert probe.calls == [("complete", Status.NETWORK_TRANSPORT_ERROR)]
    assert "cannot be read (UnicodeDecodeError)" in caplog.text


def test_delegate_exceptions_are_reported_and_the_exchange_goes_on(client, server, errors):
    class Raising(ProbeDelegate):
        def OnResponseCodeReceived(self, http_code):
            super().OnResponseCodeReceived(http_code)
            raise LookupError("code")

    probe = Raising()
    client.Execute(plain_request(server.url("/echo")), probe)
    assert probe.wait_for(lambda calls: calls and calls[-1][0] == "complete")
    assert probe.calls[-1] == ("complete", Status.SUCCESS)
    (error, where), = errors
    assert isinstance(error, LookupError) and where == (
        "the HTTP delegate of GET %s" % server.url("/echo"))

    class RaisingOnline(ProbeDelegate):
        def IsOnline(self):
            raise LookupError("online")

    probe = RaisingOnline()
    client.Execute(plain_request(server.url("/echo")), probe)
    assert probe.wait_for(lambda calls: calls and calls[-1][0] == "complete")
    assert probe.calls == [("complete", Status.NETWORK_TRANSPORT_ERROR)]
    assert len(errors) == 2 and len(server.requests) == 1


# --- HTTP client: TLS ----------------------------------------------------------------------

@pytest.fixture
def tls_server(tls_material):
    s = Server(tls=server_context(tls_material.good))
    yield s
    s.stop()


def test_tls_is_verified_against_ssl_cert_file(loop, errors, tls_material, tls_server,
                                               monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", tls_material.ca_file)
    client = make_client(loop, errors)
    try:
        request = execute(client, tls_server.url("/echo"), body=b"secret",
                          method=HttpMethod.POST)
        assert completed(request)
        assert ending(request) == done("SUCCESS") and request.body_received == b"secret"
    finally:
        close_client(loop, client)


@pytest.mark.parametrize("certificate, reason", [
    ("good", "unable to get local issuer certificate"),   # an unknown CA
    ("other", "certificate is not valid for '127.0.0.1'"),
])
def test_refused_certificates_never_connect(loop, errors, tls_material, monkeypatch, caplog,
                                            certificate, reason):
    if certificate == "good":
        monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    else:
        monkeypatch.setenv("SSL_CERT_FILE", tls_material.ca_file)
    server = Server(tls=server_context(getattr(tls_material, certificate)))
    client = make_client(loop, errors)
    try:
        with caplog.at_level(logging.WARNING, logger="corva.host"):
            request = execute(client, server.url("/echo?token=secret-query"), body=b"x",
                              method=HttpMethod.POST)
            assert completed(request)
        assert ending(request) == done("NETWORK_TRANSPORT_ERROR")
        assert server.requests == [] and wait_until(lambda: server.tls_failures == 1)
        warning, = [r for r in caplog.records if r.levelno == logging.WARNING]
        text = warning.getMessage()
        assert "TLS certificate of 127.0.0.1:%d was refused" % server.server_address[1] in text
        assert reason in text.replace("IP address mismatch, ", "")
        assert "secret-query" not in caplog.text
    finally:
        close_client(loop, client)
        server.stop()


# --- Delegates --------------------------------------------------------------------------------

def test_network_delegate_tells_listeners_at_once_and_on_the_loop(loop, errors):
    checks = []
    network = run_on_loop(loop, lambda: HostNetworkDelegate(
        loop, online=False, after_call=lambda: checks.append(1), history=2))
    probe = hooks.ListenerProbe()
    run_on_loop(loop, probe.Listen, network)
    assert probe.reports == [False]
    assert hooks.NetworkIsOnline(network) is False
    network.set_online(True).result(TIMEOUT)
    network.set_online(True).result(TIMEOUT)
    assert probe.reports == [False, True, True] and probe.notifier_online and len(checks) == 2
    for code in (503, 500, 401):
        hooks.NetworkRecordHttpError(network, code)
    hooks.NetworkRecordTimeout(network)
    assert (network.http_error_count, network.last_http_error, list(network.http_errors),
            network.timeout_count) == (3, 401, [500, 401], 1)
    network.forget_listeners()
    network.set_online(False).result(TIMEOUT)
    assert probe.reports == [False, True, True]


def test_metrics_delegate_counts_assertions_and_keeps_a_bounded_history():
    metrics = HostMetricsDelegate(history=2)
    for site in (0x11, 0x22, 0x33):
        assert hooks.CheckHttpCode(metrics, site, -1) == -1    # a core assertion fails
    assert hooks.CheckHttpCode(metrics, 0x44, 200) == 200       # this one holds
    assert metrics.assertion_count == 3 and list(metrics.assertion_ids) == [0x22, 0x33]
    assert HostMetricsDelegate().assertion_ids is None


def test_logging_provider_hands_core_lines_to_logging(caplog):
    from corva.instrumentation.logging import Logger

    provider = LoggingProvider(history=2)
    Logger.Initialize(provider)
    try:
        with caplog.at_level(logging.DEBUG, logger="corva.core"):
            Logger.SetGlobalLogLevel(LogLevel.kFine)
            hooks.LogText(LogLevel.kFine, "fine line")
            hooks.LogText(LogLevel.kError, "error line")
            hooks.LogTextOnNativeThread(LogLevel.kInfo, "native line")
            provider.Log(LogLevel.kInfo, b"caf\xc3\xa9 \xff")
    finally:
        Logger.SetGlobalLogLevel(LogLevel.kInfo)
        Logger.Initialize(None)
    records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "corva.core"]
    assert [(level, text.endswith(tail)) for (level, text), tail in zip(records, [
        "fine line", "error line", "native line", "caf\u00e9 \\xff"])] == [
        (logging.DEBUG, True), (logging.ERROR, True), (logging.INFO, True), (logging.INFO, True)]
    assert [line for _, line in provider.lines][-1] == "caf\u00e9 \\xff"
    assert len(provider.lines) == 2
