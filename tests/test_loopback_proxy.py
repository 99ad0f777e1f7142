"""The loopback HTTP proxy, driven with urllib and raw sockets, in front of
the loopback push service (plain and TLS) and of small servers written here.
"""

import base64
import http.client
import json
import logging
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

import pytest
import trustme

import loopback_proxy as lp
import loopback_push_service as lps
from waiting import TIMEOUT, signalled_after_first_line, wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "tools", "loopback_proxy.py")
CHECKIN_BODY = b"{'checkin': {}, 'version': 3}"


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """A CA made for this run, the files of a certificate it issued for
    127.0.0.1, and a client context that trusts it."""
    ca = trustme.CA()
    cert = ca.issue_cert("127.0.0.1")
    folder = tmp_path_factory.mktemp("tls")
    chain, key = folder / "chain.pem", folder / "key.pem"
    chain.write_bytes(b"".join(pem.bytes() for pem in cert.cert_chain_pems))
    cert.private_key_pem.write_to_path(str(key))
    trusting = ssl.create_default_context()
    ca.configure_trust(trusting)
    return {"tls_cert": str(chain), "tls_key": str(key), "trusting": trusting}


@pytest.fixture
def proxy():
    with lp.LoopbackProxy() as running:
        yield running


@pytest.fixture
def plain_service():
    with lps.LoopbackPushService() as running:
        yield running


@pytest.fixture
def tls_service(certificates):
    with lps.LoopbackPushService(tls_cert=certificates["tls_cert"],
                                 tls_key=certificates["tls_key"]) as running:
        yield running


def opener(proxy_url, context=None):
    """urllib through the proxy (CONNECT for https, absolute form for http)."""
    return urllib.request.build_opener(
        urllib.request.ProxyHandler({"http": proxy_url, "https": proxy_url}),
        urllib.request.HTTPSHandler(context=context))


def fetch(proxy_url, url, context=None, body=None, headers=None):
    request = urllib.request.Request(url, data=body, headers=headers or {})
    with opener(proxy_url, context).open(request, timeout=TIMEOUT) as response:
        return response.status, response.read()


def connect(port):
    """A plain TCP connection (socket.create_connection may be replaced in a test)."""
    sock = socket.socket()
    sock.settimeout(TIMEOUT)
    sock.connect(("127.0.0.1", port))
    return sock


def ask(port, data):
    """Sends raw bytes to the proxy and reads its answer: (status, headers
    with lower-case names, body, whether the proxy closed afterwards)."""
    sock = connect(port)
    try:
        sock.sendall(data)
        response = http.client.HTTPResponse(sock)
        response.begin()
        body = response.read()
        headers = {k.lower(): v for k, v in response.getheaders()}
        closed = sock.recv(1) == b""
        return response.status, headers, body, closed
    finally:
        sock.close()


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1)
        assert chunk, "closed before the end of the head"
        data += chunk
    return data


def recv_all(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class Origin:
    """A TCP server for one connection at a time that reads to EOF and
    answers what it got reversed, then closes. With reset="origin" it reads
    one byte and then resets the connection; with reset="client" it reads
    one byte and then waits for what ends the connection, kept in `ended`
    (b"" for an EOF, or the exception). `first` holds that byte, and `read`
    is set once it was read. The byte comes through the tunnel, so the
    proxy has its connection to the origin complete before a reset (a
    reset at once could reach the proxy while it still waits for its
    connect to complete, and it answers 502 then)."""

    def __init__(self, reset=None):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.reset = reset
        self.first = None
        self.read = threading.Event()
        self.ended = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            if self.reset is None:
                conn.sendall(recv_all(conn)[::-1])
                return
            conn.settimeout(TIMEOUT)
            self.first = conn.recv(1)
            self.read.set()
            if self.reset == "origin":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            try:
                self.ended = conn.recv(100)
            except OSError as error:
                self.ended = error

    def close(self):
        self.thread.join(TIMEOUT)
        self.listener.close()


@pytest.fixture
def closed_port():
    """A port on which nothing listens: bound by a socket that does not
    listen, so connections to it are refused and no other socket can take
    it while the test runs."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


# --- Tunnels and forwarded requests ---------------------------------------------

def test_https_goes_through_a_connect_tunnel(proxy, tls_service, certificates):
    base = tls_service.base_url
    status, body = fetch(proxy.url, base + "/control/endpoints", certificates["trusting"])
    assert (status, json.loads(body)) == (200, tls_service.endpoint_options())
    status, body = fetch(proxy.url, base + "/device/checkin", certificates["trusting"],
                         CHECKIN_BODY, {"Content-Type": "application/json"})
    assert status == 200 and "quarvin_id" in json.loads(body)

    target = "127.0.0.1:%d" % tls_service.port
    assert proxy.seen() == [("CONNECT", target), ("CONNECT", target)]
    assert proxy.counters() == {"connections": 2, "tunnels": 2, "forwarded": 0, "refused": 0,
                                "unreachable": 0, "malformed": 0}
    assert tls_service.count("tls_handshakes") == 2
    assert tls_service.seen()["requests"][0]["endpoint"] == "checkin"


def test_plain_http_is_forwarded_in_the_origin_form(proxy, plain_service):
    url = plain_service.base_url + "/device/checkin?who=me"
    status, _ = fetch(proxy.url, url, body=CHECKIN_BODY,
                      headers={"Content-Type": "application/json", "X-Extra": "kept"})
    assert status == 200
    record, = plain_service.seen()["requests"]
    assert record["path"] == "/device/checkin?who=me"
    headers = dict(record["headers"])
    assert headers["X-Extra"] == "kept" and headers["Host"] == "127.0.0.1:%d" % plain_service.port
    assert record["body"] == CHECKIN_BODY.decode()
    assert proxy.seen() == [("POST", url)]
    assert proxy.counters()["forwarded"] == 1


def test_later_requests_of_a_kept_alive_connection_reach_the_same_origin(proxy, plain_service):
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=TIMEOUT)
    try:
        for _ in range(2):
            conn.request("GET", plain_service.base_url + "/control/endpoints")
            response = conn.getresponse()
            assert (response.status, json.loads(response.read())) == (
                200, plain_service.endpoint_options())
    finally:
        conn.close()
    assert proxy.counters()["connections"] == 1 and proxy.counters()["forwarded"] == 1
    assert plain_service.count("connections") == 1


@pytest.mark.parametrize("early", [False, True], ids=["after-200", "with-the-head"])
def test_tunnel_relays_both_ways_and_passes_half_closes_on(proxy, early):
    origin = Origin()
    data = bytes(range(256)) * 4096               # 1 MiB
    head = b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % origin.port
    sock = connect(proxy.port)
    try:
        # Bytes sent before the 200 (with the head) are passed on too.
        sock.sendall(head + (data if early else b""))
        assert read_head(sock).startswith(b"HTTP/1.1 200 ")
        if not early:
            sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)         # the origin answers only after our EOF
        assert recv_all(sock) == data[::-1]
    finally:
        sock.close()
        origin.close()


@pytest.mark.parametrize("side", ["origin", "client"])
def test_a_reset_on_one_side_resets_the_other(proxy, side):
    origin = Origin(reset=side)
    sock = connect(proxy.port)
    try:
        sock.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % origin.port)
        assert read_head(sock).startswith(b"HTTP/1.1 200 ")
        sock.sendall(b"x")                    # the tunnel is open once the origin has it
        if side == "origin":
            with pytest.raises(ConnectionResetError):
                sock.recv(100)
        else:
            assert origin.read.wait(TIMEOUT)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    finally:
        sock.close()
        origin.close()
    assert origin.first == b"x"
    if side == "client":
        assert isinstance(origin.ended, ConnectionResetError)


def test_stream_reset_and_end_reach_the_client_through_the_tunnel(
        proxy, tls_service, certificates):
    service, context = tls_service, certificates["trusting"]
    _, body = fetch(proxy.url, service.base_url + "/device/checkin", context, CHECKIN_BODY,
                    {"Content-Type": "application/json"})
    device = json.loads(body)
    form = "&device=%s&info=%s&app=a&sender=1&X-scope=*" % (
        device["quarvin_id"], device["version_info"])
    fetch(proxy.url, service.base_url + "/registration/register", context, form.encode(), {
        "Authorization": "Venlogin %s:%s" % (device["quarvin_id"], device["security_token"]),
        "Content-Type": "application/x-www-form-urlencoded"})
    stream_headers = {
        "X-Zent-Api-Key": "k", "Content-Type": "application/x-protobuf",
        "Authorization": "checkin %s:%s %s" % (device["quarvin_id"], device["security_token"],
                                               device["version_info"])}

    def open_stream():
        conn = http.client.HTTPSConnection("127.0.0.1", proxy.port, timeout=TIMEOUT,
                                           context=context)
        conn.set_tunnel("127.0.0.1", service.port)
        conn.request("GET", "/connection/v1alpha1:connectDownstream", headers=stream_headers)
        response = conn.getresponse()
        assert response.status == 200
        return conn, response

    conn, response = open_stream()
    assert service.end_streams() == 1
    assert response.read() == b"\x12\x0e\x12\x0cstream ended"
    conn.close()
    conn, response = open_stream()
    assert service.reset_streams() == 1
    with pytest.raises((http.client.IncompleteRead, ConnectionError)):
        response.read()
    conn.close()
    assert proxy.counters()["tunnels"] == 4


# --- Refusals ------------------------------------------------------------------

def _requests(origin_port):
    return {
        "connect": b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % origin_port,
        "absolute": b"POST http://127.0.0.1:%d/device/checkin HTTP/1.1\r\nHost: x\r\n"
                    b"Connection: close\r\nContent-Length: 3\r\n\r\nabc" % origin_port,
    }


@pytest.mark.parametrize("kind", ["connect", "absolute"])
@pytest.mark.parametrize("status", [407, 502, 403, 503])
def test_refusing_proxy_answers_every_request_with_its_status_and_closes(
        proxy, plain_service, kind, status):
    proxy.refuse(status, realm="corva tests")
    answer, headers, body, closed = ask(proxy.port, _requests(plain_service.port)[kind])
    assert (answer, closed) == (status, True)
    assert body.startswith(b"%d " % status)
    if status == 407:
        assert headers["proxy-authenticate"] == 'Basic realm="corva tests"'
    else:
        assert "proxy-authenticate" not in headers
    assert proxy.counters()["refused"] == 1 and len(proxy.seen()) == 1
    assert plain_service.count("connections") == 0

    proxy.refuse(None)                      # modes change at run time
    assert ask(proxy.port, _requests(plain_service.port)["absolute"])[0] == 400
    assert plain_service.count("checkin") == 1


def test_urllib_sees_the_refusal_of_a_tunnel_and_of_a_request(proxy, tls_service,
                                                              plain_service, certificates):
    proxy.refuse(407)
    with pytest.raises(urllib.error.URLError, match="Tunnel connection failed: 407"):
        fetch(proxy.url, tls_service.base_url + "/control/endpoints", certificates["trusting"])
    proxy.refuse(502)
    with pytest.raises(urllib.error.HTTPError) as refused:
        fetch(proxy.url, plain_service.base_url + "/control/endpoints")
    assert refused.value.code == 502
    assert proxy.counters()["refused"] == 2


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("given,served", [
    (None, False),
    ("user:wrong", False),
    ("other:pa ss wörd", False),
    ("user:pa ss wörd", True),
])
def test_credentials_required_by_the_proxy(proxy, plain_service, tls_service, certificates,
                                           caplog, scheme, given, served):
    caplog.set_level(logging.DEBUG, logger="loopback_proxy")
    proxy.require_credentials("user", "pa ss wörd")
    service = tls_service if scheme == "https" else plain_service
    proxy_url = proxy.url
    if given is not None:
        user, _, password = given.partition(":")
        proxy_url = "http://%s:%s@127.0.0.1:%d" % (
            urllib.parse.quote(user), urllib.parse.quote(password), proxy.port)
    try:
        status, _ = fetch(proxy_url, service.base_url + "/control/endpoints",
                          certificates["trusting"])
    except urllib.error.HTTPError as error:             # plain http: the proxy's answer
        status = error.code
    except urllib.error.URLError as error:              # https: the tunnel's answer
        status = int(re.search(r"failed: (\d+)", str(error.reason)).group(1))
    assert status == (200 if served else 407)
    assert proxy.counters()["refused"] == (0 if served else 1)
    assert service.count("connections") == (1 if served else 0)
    assert "wörd" not in caplog.text and "pa ss" not in caplog.text
    assert "dXNlcj" not in caplog.text               # base64 of "user:..."


def test_proxy_credentials_are_not_passed_on_to_the_origin(proxy, plain_service):
    proxy.require_credentials("user", "secret")
    token = base64.b64encode(b"user:secret")
    answer = ask(proxy.port, b"POST http://127.0.0.1:%d/device/checkin HTTP/1.1\r\n"
                 b"Host: h\r\nProxy-Authorization: Basic %s\r\nProxy-Connection: keep-alive\r\n"
                 b"Connection: close\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (
                     plain_service.port, token, len(CHECKIN_BODY), CHECKIN_BODY))
    assert answer[0] == 200
    record, = plain_service.seen()["requests"]
    assert [name for name, _ in record["headers"]] == [
        "Host", "Connection", "Content-Type", "Content-Length"]


# --- Targets it cannot reach, and requests it cannot read -------------------------

@pytest.mark.parametrize("kind", ["connect", "absolute"])
def test_target_that_refuses_connections_gives_502(proxy, closed_port, kind):
    answer, _, _, closed = ask(proxy.port, _requests(closed_port)[kind])
    assert (answer, closed) == (502, True)
    assert proxy.counters()["unreachable"] == 1 and proxy.counters()["tunnels"] == 0


@pytest.mark.parametrize("request_bytes", [
    b"CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n",
    b"GET http://push.invalid/x HTTP/1.1\r\nHost: push.invalid\r\n\r\n",
], ids=["address", "name"])
def test_target_off_this_machine_is_never_dialled(proxy, monkeypatch, request_bytes):
    dialled = []
    monkeypatch.setattr(socket, "create_connection", lambda *a, **k: dialled.append(a))
    assert ask(proxy.port, request_bytes)[0] == 502
    assert dialled == [] and proxy.counters()["unreachable"] == 1


@pytest.mark.parametrize("request_bytes,status", [
    (b"HELLO\r\n\r\n", 400),
    (b"GET http://127.0.0.1:1/ HTTP/2.0\r\n\r\n", 400),
    (b"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", 400),                # no port
    (b"CONNECT 127.0.0.1:99999 HTTP/1.1\r\n\r\n", 400),
    (b"CONNECT 127.0.0.1:x HTTP/1.1\r\n\r\n", 400),
    (b"CONNECT 127.0.0.1:1/path HTTP/1.1\r\n\r\n", 400),
    (b"GET https://127.0.0.1:1/ HTTP/1.1\r\n\r\n", 400),         # https needs CONNECT
    (b"GET 127.0.0.1:1/ HTTP/1.1\r\n\r\n", 400),
    (b"GET http://127.0.0.1:1/ HTTP/1.1\r\nno colon\r\n\r\n", 400),
    (b"GET http://127.0.0.1:1/ HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n", 431),
], ids=["request-line", "version", "no-port", "port-range", "port-text", "connect-path",
        "https-absolute", "no-scheme", "header-line", "head-too-large"])
def test_requests_it_cannot_read_get_a_clear_status(proxy, request_bytes, status):
    answer, _, _, closed = ask(proxy.port, request_bytes)
    assert (answer, closed) == (status, True)
    assert proxy.counters()["malformed"] == 1
    # And it goes on serving.
    assert ask(proxy.port, b"GET /control/seen HTTP/1.1\r\n\r\n")[0] == 200


# --- Control API, script, life cycle -------------------------------------------------

def control(proxy_port, name, payload=None):
    data = None if payload is None else json.dumps(payload).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/control/%s" % (proxy_port, name),
                                     data=data)
    no_proxy = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with no_proxy.open(request, timeout=TIMEOUT) as response:
            return response.status, json.loads(response.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def test_control_api_sets_modes_and_reads_back(proxy, plain_service):
    url = plain_service.base_url + "/control/endpoints"
    get = b"GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" % url.encode()
    assert control(proxy.port, "refuse", {"status": 403}) == (200, {})
    assert ask(proxy.port, get)[0] == 403
    assert control(proxy.port, "refuse", {"status": None}) == (200, {})
    assert control(proxy.port, "credentials", {"user": "u", "password": "p"}) == (200, {})
    assert ask(proxy.port, get)[0] == 407
    assert control(proxy.port, "credentials", {}) == (200, {})
    assert ask(proxy.port, get)[0] == 200
    assert control(proxy.port, "wait", {"counter": "forwarded", "at_least": 1}) == (
        200, {"reached": True, "value": 1})
    status, seen = control(proxy.port, "seen")
    assert status == 200
    assert seen["seen"] == [["GET", url]] * 3
    assert seen["counters"]["refused"] == 2
    assert control(proxy.port, "clear", {}) == (200, {})
    assert control(proxy.port, "seen")[1]["seen"] == []


@pytest.mark.parametrize("name,payload,status", [
    ("refuse", {"status": 200}, 400),
    ("refuse", {"status": "407"}, 400),
    ("refuse", {"status": 407, "realm": 'a"b'}, 400),
    ("credentials", {"user": "a:b", "password": "p"}, 400),
    ("credentials", {"user": "a"}, 400),
    ("wait", {"counter": "tunnels"}, 400),
    ("refuse", [], 400),
    ("warp", {}, 404),
])
def test_control_requests_that_make_no_sense_are_refused(proxy, name, payload, status):
    answer, reply = control(proxy.port, name, payload)
    assert answer == status and reply["error"]


def proxy_threads():
    return {t for t in threading.enumerate() if t.name.startswith("loopback-proxy")}


def test_stop_closes_every_connection_and_leaves_no_thread(plain_service):
    before = proxy_threads()
    running = lp.LoopbackProxy().start()
    port = running.port
    silent = connect(port)
    tunnel = connect(port)
    tunnel.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % plain_service.port)
    assert read_head(tunnel).startswith(b"HTTP/1.1 200 ")
    assert running.wait_for("connections", 2)
    # Accepting, two connections, a relay.
    assert wait_until(lambda: len(proxy_threads() - before) == 4)
    running.stop()
    with pytest.raises(ConnectionRefusedError):     # before another socket can take the port
        connect(port)
    assert proxy_threads() <= before
    assert silent.recv(1) == b"" and tunnel.recv(1) == b""
    assert plain_service.wait_for("connections", 1)
    silent.close()
    tunnel.close()


def test_script_prints_its_url_and_serves_until_terminated():
    process = subprocess.Popen(
        [sys.executable, SCRIPT, "--port", "0", "--credentials", "user:s3cret",
         "--realm", "scripted"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = int(re.fullmatch(r"http://127\.0\.0\.1:(\d+)\n",
                                process.stdout.readline()).group(1))
        status, headers, _, _ = ask(port, b"CONNECT 127.0.0.1:1 HTTP/1.1\r\n"
                                          b"Proxy-Authorization: Basic czNjcmV0\r\n\r\n")
        assert (status, headers["proxy-authenticate"]) == (407, 'Basic realm="scripted"')
        assert control(port, "seen")[1]["counters"]["refused"] == 1
    finally:
        process.terminate()
        _, errors = process.communicate(timeout=TIMEOUT)
    assert process.returncode == 0, errors
    assert "CONNECT 127.0.0.1:1 -> 407" in errors
    assert "s3cret" not in errors and "czNjcmV0" not in errors


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_script_signalled_as_soon_as_it_printed_its_url_stops_cleanly(signum):
    # Whoever reads the URL may signal at once: the signal is handled by then.
    line, status, errors = signalled_after_first_line([SCRIPT, "--port", "0"], signum)
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+\n", line)
    assert status == 0, errors
    assert errors.endswith(" loopback-proxy stopped\n"), errors


@pytest.mark.parametrize("arguments,message", [
    (["--refuse", "200"], "400-599"),
    (["--credentials", "nocolon"], "USER:PASSWORD"),
    (["--realm", 'a"b'], "realm"),
])
def test_script_refuses_bad_arguments(arguments, message):
    finished = subprocess.run([sys.executable, SCRIPT] + arguments, capture_output=True,
                              text=True, timeout=TIMEOUT)
    assert finished.returncode == 2
    assert message in finished.stderr and "Traceback" not in finished.stderr
