"""The loopback push service, driven over real HTTP on 127.0.0.1.

The requests below are written out the way the push client builds them, and
stream entries are decoded here by hand and, where the schema matters, by
protoc against the project's schema files, so that the service's own
encoder is not what checks itself.
"""

import asyncio
import base64
import http.client
import json
import logging
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import urllib.error
import urllib.request

import pytest
import trustme

import loopback_push_service as lps
from waiting import TIMEOUT, signalled_after_first_line

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROTO_DIR = os.path.join(ROOT, "proto")
CONNECTION_PROTO = "zentor/ashvale/tarn/connection/v1alpha1/connection_api.proto"
PACKAGE = "zentor.ashvale.tarn.connection.v1alpha1."
STREAM_PATH = "/connection/v1alpha1:connectDownstream"
ACK_PATH = "/connection/v1alpha1:ack"
TOPICS = "/topics/v1/perusertopics/123456789012/rel/topics"
CHECKIN_BODY = b"{'checkin': {}, 'version': 3}"
SENDER = "123456789012"


# --- Wire decoding, independent of the service's encoder ------------------

def varint(data, pos):
    value = shift = 0
    while True:
        if pos >= len(data):
            return None, pos
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def take_entry(data):
    """Splits one length-delimited field off `data`: (number, payload, rest),
    or None while it is incomplete."""
    tag, pos = varint(data, 0)
    if tag is None:
        return None
    size, pos = varint(data, pos)
    if size is None or pos + size > len(data):
        return None
    assert tag & 7 == 2, "stream entries are length-delimited"
    return tag >> 3, data[pos:pos + size], data[pos + size:]


def fields(data):
    out = []
    while data:
        tag, pos = varint(data, 0)
        if tag & 7 == 0:
            value, pos = varint(data, pos)
            out.append((tag >> 3, value))
            data = data[pos:]
        else:
            number, value, data = take_entry(data)
            out.append((number, value))
    return out


def decode_pushed(payload):
    """A messages entry -> (message_id, topic, data) of its message arm."""
    (arm, message), = fields(payload)
    assert arm == 1, "the response's message arm"
    message_id, topic, data = None, "", {}
    for number, value in fields(message):
        if number == 1:
            message_id = value.decode()
        elif number == 4:
            entry = dict(fields(value))
            data[entry[1].decode()] = entry[2].decode()
        elif number == 6:
            topic = value.decode()
    return message_id, topic, data


def protoc(mode, message, data):
    return subprocess.run(
        ["protoc", "-I", PROTO_DIR, "--%s=%s%s" % (mode, PACKAGE, message), CONNECTION_PROTO],
        input=data, capture_output=True, check=True, cwd=PROTO_DIR).stdout


def ack_body(message_id):
    return protoc("encode", "AckRequest", b'ack { message_id: "%s" }' % message_id.encode())


# --- HTTP helpers ----------------------------------------------------------

def connect(port, context=None):
    """An HTTP connection to the service, over TLS when a context is given."""
    if context is None:
        return http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    return http.client.HTTPSConnection("127.0.0.1", port, timeout=TIMEOUT, context=context)


class Client:
    def __init__(self, port, context=None):
        self.port = port
        self.context = context

    def call(self, method, path, body=None, headers=None):
        conn = connect(self.port, self.context)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def control(self, name, payload=None):
        method = "POST" if payload is not None else "GET"
        body = json.dumps(payload).encode() if payload is not None else None
        status, reply = self.call(method, "/control/" + name, body)
        return status, json.loads(reply)

    def checkin(self):
        status, body = self.call("POST", "/device/checkin", CHECKIN_BODY,
                                 {"Content-Type": "application/json"})
        assert status == 200, body
        return json.loads(body)

    def register(self, device, purge=False, app="app.id"):
        form = "&device=%s&info=%s&app=%s&sender=%s&X-scope=*" % (
            device["quarvin_id"], device["version_info"], app, SENDER)
        if purge:
            form += "&delete=1"
        return self.call("POST", "/registration/register", form.encode(), venlogin(device))

    def ack(self, device, message_id):
        return self.call("POST", ACK_PATH, ack_body(message_id), stream_headers(device))


def venlogin(device):
    return {"Authorization": "Venlogin %s:%s" % (device["quarvin_id"], device["security_token"]),
            "Content-Type": "application/x-www-form-urlencoded"}


def stream_headers(device, api_key="web-key"):
    return {"X-Zent-Api-Key": api_key,
            "Authorization": "checkin %s:%s %s" % (
                device["quarvin_id"], device["security_token"], device["version_info"]),
            "Content-Type": "application/x-protobuf"}


def topic_headers(access_token="oauth-access"):
    return {"Content-Type": "application/json", "Authorization": "OAuth " + access_token}


class Stream:
    """A streaming connect request whose chunked body is read chunk by chunk."""

    def __init__(self, port, headers, context=None):
        self.conn = connect(port, context)
        self.conn.request("GET", STREAM_PATH, headers=headers)
        self.response = self.conn.getresponse()
        self.status = self.response.status
        self.chunk_sizes = []
        self.pending = b""
        self.ended = False

    def _read_chunk(self):
        line = self.response.fp.readline()
        if not line:
            raise EOFError("connection closed inside the stream")
        size = int(line, 16)
        data = self.response.fp.read(size)
        assert self.response.fp.read(2) == b"\r\n"
        if size == 0:
            self.ended = True
        else:
            self.chunk_sizes.append(size)
            self.pending += data

    def entries(self, count):
        """Reads until `count` more entries are complete: [(field, payload)]."""
        out = []
        while len(out) < count:
            entry = take_entry(self.pending)
            if entry is not None:
                number, payload, self.pending = entry
                out.append((number, payload))
            elif self.ended:
                raise AssertionError("the stream ended after %d entries" % len(out))
            else:
                self._read_chunk()
        return out

    def rest(self):
        """Reads to the last chunk and returns the entries still to come."""
        while not self.ended:
            self._read_chunk()
        out = []
        while self.pending:
            number, payload, self.pending = take_entry(self.pending)
            out.append((number, payload))
        return out

    def close(self):
        self.conn.close()


class Certificates:
    """A CA made for this run, PEM files of certificates it issued, and a
    client context that trusts it."""

    def __init__(self, folder):
        self.ca = trustme.CA()
        self.folder = folder
        self.trusting = ssl.create_default_context()
        self.ca.configure_trust(self.trusting)

    def files(self, name="127.0.0.1"):
        """(chain file, key file) of a new certificate for `name`."""
        cert = self.ca.issue_cert(name)
        chain = self.folder / (name + ".pem")
        key = self.folder / (name + ".key")
        chain.write_bytes(b"".join(pem.bytes() for pem in cert.cert_chain_pems))
        cert.private_key_pem.write_to_path(str(key))
        return str(chain), str(key)


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return Certificates(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def scheme():
    """How the service fixture serves: "http", or "https" where a test is
    parametrized with it."""
    return "http"


@pytest.fixture
def service(request, scheme):
    tls = {}
    if scheme == "https":
        chain, key = request.getfixturevalue("certificates").files()
        tls = {"tls_cert": chain, "tls_key": key}
    with lps.LoopbackPushService(keepalive_secs=3600, **tls) as running:
        yield running


@pytest.fixture
def client(request, service, scheme):
    if scheme == "https":
        return Client(service.port, request.getfixturevalue("certificates").trusting)
    return Client(service.port)


@pytest.fixture
def device(client):
    """A checked-in device with a registration."""
    creds = client.checkin()
    status, body = client.register(creds)
    assert status == 200
    creds["token"] = body.decode()[len("token="):]
    return creds


@pytest.fixture
def open_stream(client):
    streams = []

    def open_(device, **kwargs):
        stream = Stream(client.port, stream_headers(device, **kwargs), client.context)
        streams.append(stream)
        return stream
    yield open_
    for stream in streams:
        stream.close()


# --- Check-in, registration and purge ------------------------------------

def test_options_point_each_endpoint_at_its_own_base(service, client):
    options = service.endpoint_options()
    assert options == {
        "device_checkin_base_uri": service.base_url + "/device",
        "device_registration_base_uri": service.base_url + "/registration",
        "tarn_connection_base_uri": service.base_url + "/connection",
        "tarn_stream_base_uri": service.base_url + "/stream",
        "quilo_base_uri": service.base_url + "/topics",
    }
    assert client.control("endpoints") == (200, options)


def test_checkin_then_registration_issue_credentials_and_a_token(service, client):
    creds = client.checkin()
    assert set(creds) == {"quarvin_id", "security_token", "version_info"}
    # They go out unescaped in a form and in "checkin ID:TOKEN INFO".
    for value in creds.values():
        assert re.fullmatch(r"[0-9A-Za-z.]+", value)

    status, body = client.register(creds, app="org.example.app")
    assert status == 200
    token = re.fullmatch(rb"token=([^\n]+)", body).group(1).decode()

    seen = service.seen()
    assert [r["endpoint"] for r in seen["requests"]] == ["checkin", "register"]
    register = seen["requests"][1]
    assert register["path"] == "/registration/register"
    assert ["Authorization", "Venlogin %s:%s" % (creds["quarvin_id"], creds["security_token"])] \
        in register["headers"]
    assert register["body"].startswith("&device=" + creds["quarvin_id"] + "&info=")
    assert seen["devices"][creds["quarvin_id"]] == {
        "security_token": creds["security_token"], "version_info": creds["version_info"],
        "token": token, "app": "org.example.app", "sender": SENDER, "unacked": []}

    # Form values are form-decoded; a new registration replaces the old one.
    status, body = client.register(creds, app="org.example+app%2B%C3%A9")
    assert status == 200 and body != b"token=" + token.encode()
    assert service.seen()["devices"][creds["quarvin_id"]]["app"] == "org.example app+é"


def test_request_bodies_may_arrive_chunked(client, device):
    form = "&device=%s&info=%s&app=a&sender=%s&X-scope=*" % (
        device["quarvin_id"], device["version_info"], SENDER)
    conn = http.client.HTTPConnection("127.0.0.1", client.port, timeout=TIMEOUT)
    conn.request("POST", "/registration/register",
                 body=iter([form[:7].encode(), form[7:].encode()]),
                 headers=venlogin(device), encode_chunked=True)
    response = conn.getresponse()
    assert (response.status, response.read()[:6]) == (200, b"token=")
    conn.close()


def test_purge_removes_the_registration_until_the_device_registers_again(
        service, client, device, open_stream):
    status, body = client.register(device, purge=True)
    assert (status, body) == (200, b"token=" + device["token"].encode())
    assert open_stream(device).status == 401
    # Nothing left to remove: still a success, still a token line.
    assert client.register(device, purge=True) == (200, b"token=none")

    # The credentials stay valid: registering again needs no new check-in.
    assert client.register(device)[0] == 200
    assert open_stream(device).status == 200
    seen = service.seen()
    assert seen["purges"] == [{"device": device["quarvin_id"], "removed": True},
                              {"device": device["quarvin_id"], "removed": False}]
    assert seen["counters"]["checkin"] == 1
    purge = next(r for r in seen["requests"] if r["endpoint"] == "purge")
    assert purge["body"].endswith("&X-scope=*&delete=1")


def _refused_cases():
    def form(d, **changes):
        pairs = {"device": d["quarvin_id"], "info": d["version_info"], "app": "a",
                 "sender": SENDER, "X-scope": "*"}
        pairs.update(changes)
        return "".join("&%s=%s" % kv for kv in pairs.items()).encode()

    def with_auth(d, value):
        return dict(stream_headers(d), Authorization=value)

    json_headers = {"Content-Type": "application/json"}
    varno = b"{'public_topic_name': 'Varno'}"
    return [
        # (id, request(device) -> (method, path, headers, body), status)
        ("checkin-json-quotes", lambda d: ("POST", "/device/checkin", json_headers,
                                          b'{"checkin": {}, "version": 3}'), 400),
        ("checkin-content-type", lambda d: ("POST", "/device/checkin",
                                           {"Content-Type": "text/plain"}, CHECKIN_BODY), 400),
        ("checkin-get", lambda d: ("GET", "/device/checkin", {}, None), 405),
        ("checkin-wrong-base", lambda d: ("POST", "/registration/checkin", json_headers,
                                         CHECKIN_BODY), 404),
        ("register-wrong-secret", lambda d: ("POST", "/registration/register", dict(
            venlogin(d), Authorization="Venlogin %s:1" % d["quarvin_id"]), form(d)), 401),
        ("register-checkin-scheme", lambda d: ("POST", "/registration/register", dict(
            venlogin(d), Authorization=stream_headers(d)["Authorization"]), form(d)), 401),
        ("register-other-device", lambda d: ("POST", "/registration/register", venlogin(d),
                                            form(d, device="1")), 401),
        ("register-other-info", lambda d: ("POST", "/registration/register", venlogin(d),
                                          form(d, info="3.0")), 400),
        ("register-no-scope", lambda d: ("POST", "/registration/register", venlogin(d),
                                        form(d).replace(b"&X-scope=*", b"")), 400),
        ("register-reordered", lambda d: ("POST", "/registration/register", venlogin(d),
                                         b"&info=%s&device=%s&app=a&sender=1&X-scope=*" % (
                                             d["version_info"].encode(),
                                             d["quarvin_id"].encode())), 400),
        ("register-not-utf8", lambda d: ("POST", "/registration/register", venlogin(d),
                                        form(d, app="%ff")), 400),
        ("register-json", lambda d: ("POST", "/registration/register",
                                    dict(venlogin(d), **json_headers), form(d)), 400),
        ("stream-no-api-key", lambda d: ("GET", STREAM_PATH, {
            k: v for k, v in stream_headers(d).items() if k != "X-Zent-Api-Key"}, None), 403),
        ("stream-other-info", lambda d: ("GET", STREAM_PATH, with_auth(d, "checkin %s:%s 3.0" % (
            d["quarvin_id"], d["security_token"])), None), 401),
        ("stream-not-utf8", lambda d: ("GET", STREAM_PATH, with_auth(d, b"checkin \xff:\xfe 3"),
                                      None), 401),
        ("stream-venlogin", lambda d: ("GET", STREAM_PATH, with_auth(
            d, venlogin(d)["Authorization"]), None), 401),
        ("stream-no-content-type", lambda d: ("GET", STREAM_PATH, {
            k: v for k, v in stream_headers(d).items() if k != "Content-Type"}, None), 400),
        ("ack-not-protobuf", lambda d: ("POST", ACK_PATH, stream_headers(d), b"\x0a\x05\x0a"), 400),
        ("ack-unknown-message", lambda d: ("POST", ACK_PATH, stream_headers(d),
                                          ack_body("msg-999")), 400),
        ("subscribe-no-oauth", lambda d: ("POST", TOPICS + "?subscriber_token=s", json_headers,
                                         varno), 401),
        ("subscribe-json-quotes", lambda d: ("POST", TOPICS + "?subscriber_token=s",
                                            topic_headers(), b'{"public_topic_name": "Varno"}'),
         400),
        ("subscribe-team-not-public", lambda d: (
            "POST", TOPICS + "?subscriber_token=s", topic_headers(),
            b"{'public_topic_name': 'team-varno-1'}"), 400),
        ("subscribe-extra-parameter", lambda d: (
            "POST", TOPICS + "?subscription.is_public=true&subscriber_token=s", topic_headers(),
            varno), 400),
        ("subscribe-no-subscriber", lambda d: ("POST", TOPICS, topic_headers(), varno), 400),
        ("unsubscribe-team-not-public", lambda d: (
            "DELETE", TOPICS + "/team-varno-1?subscriber_token=s", topic_headers(), None), 400),
        ("unsubscribe-parameters-swapped", lambda d: (
            "DELETE", TOPICS + "/team-varno-1?subscriber_token=s&subscription.is_public=true",
            topic_headers(), None), 400),
        ("unsubscribe-with-body", lambda d: ("DELETE", TOPICS + "/Varno?subscriber_token=s",
                                            topic_headers(), varno), 400),
    ]


@pytest.mark.parametrize("request_of,status", [c[1:] for c in _refused_cases()],
                         ids=[c[0] for c in _refused_cases()])
def test_requests_not_built_as_the_client_builds_them_are_refused(
        service, client, device, request_of, status):
    method, path, headers, body = request_of(device)
    answer, reply = client.call(method, path, body, headers)
    assert answer == status, reply
    assert reply.startswith(b"Error=")
    record = service.seen()["requests"][-1]
    assert (record["path"], record["status"]) == (path, status)
    assert record["note"]


def test_api_key_is_checked_when_one_is_configured():
    # Header bytes are read as UTF-8, like every text the client sends.
    with lps.LoopbackPushService(api_key="ключ") as keyed:
        keyed_client = Client(keyed.port)
        creds = keyed_client.checkin()
        keyed_client.register(creds)
        for wrong in ("wrong", b"\xff", "ключ".encode()[:-1]):
            assert Stream(keyed.port, stream_headers(creds, api_key=wrong)).status == 403
        stream = Stream(keyed.port, stream_headers(creds, api_key="ключ".encode()))
        assert stream.status == 200
        stream.close()
        assert ["X-Zent-Api-Key", "ключ"] in keyed.seen()["requests"][-1]["headers"]


# --- The stream --------------------------------------------------------------

def test_injected_message_is_one_entry_and_its_acknowledgement_is_recorded(
        service, client, device, open_stream):
    stream = open_stream(device)
    assert stream.status == 200
    assert stream.response.getheader("Transfer-Encoding") == "chunked"
    status, reply = client.control("inject", {
        "topic": "/topics/changes", "version": 41, "data": {"title": "SYNC_WITH_EMM"}})
    assert status == 200
    message_id, = reply["message_ids"]

    (field, payload), = stream.entries(1)
    assert field == 1
    assert decode_pushed(payload) == (
        message_id, "/topics/changes", {"title": "SYNC_WITH_EMM", "version": "41"})
    text = protoc("decode", "ConnectDownstreamResponse", payload).decode()
    assert 'message_id: "%s"' % message_id in text
    assert 'topic: "/topics/changes"' in text
    assert 'key: "version"\n    value: "41"' in text
    assert "create_time {" in text

    assert client.ack(device, message_id) == (200, b"")
    # A repeated acknowledgement (after a redelivery, say) still succeeds.
    assert client.ack(device, message_id) == (200, b"")
    seen = service.seen()
    assert seen["acks"] == [
        {"device": device["quarvin_id"], "message_id": message_id, "topic": "/topics/changes",
         "version": "41", "duplicate": False},
        {"device": device["quarvin_id"], "message_id": message_id, "topic": "/topics/changes",
         "version": "41", "duplicate": True}]
    assert seen["devices"][device["quarvin_id"]]["unacked"] == []
    assert seen["counters"]["acked"] == 1
    ack = seen["requests"][-1]
    assert base64.b64decode(ack["body_base64"]) == ack_body(message_id)


@pytest.mark.parametrize("mode,size,cut", [
    ("entry", 1, lambda lengths: lengths),
    ("packed", 1, lambda lengths: [sum(lengths)]),
    ("bytes", 1, lambda lengths: [1] * sum(lengths)),
    ("fixed", 5, lambda lengths: [len(c) for c in re.findall(b".{1,5}", b"x" * sum(lengths),
                                                                re.DOTALL)]),
])
def test_chunking_mode_cuts_a_batch_of_entries(client, device, open_stream, mode, size, cut):
    assert client.control("chunking", {"mode": mode, "size": size}) == (200, {})
    stream = open_stream(device)
    _, reply = client.control("inject", {"messages": [
        {"topic": "/topics/a", "version": 1}, {"topic": "/topics/b", "version": 2,
                                               "data": {"k": "v" * 40}}]})
    entries = stream.entries(2)
    assert [decode_pushed(p)[:2] for _, p in entries] == list(
        zip(reply["message_ids"], ["/topics/a", "/topics/b"]))
    lengths = [len(p) + 2 for _, p in entries]    # tag byte and one-byte length
    assert stream.chunk_sizes == cut(lengths)


def test_new_stream_starts_with_unacknowledged_messages_and_takes_over(
        service, client, device, open_stream):
    first = open_stream(device)
    a, = client.control("inject", {"topic": "/topics/t", "version": 1})[1]["message_ids"]
    b, = client.control("inject", {"topic": "/topics/t", "version": 2})[1]["message_ids"]
    assert [decode_pushed(p)[0] for _, p in first.entries(2)] == [a, b]
    assert client.ack(device, a)[0] == 200

    second = open_stream(device)
    assert [decode_pushed(p)[0] for _, p in second.entries(1)] == [b]
    c, = client.control("inject", {"topic": "/topics/t", "version": 3})[1]["message_ids"]
    assert [decode_pushed(p)[0] for _, p in second.entries(1)] == [c]

    first_id = service.seen()["streams"][0]["id"]
    assert client.control("end", {"stream": first_id}) == (200, {"streams": 1})
    assert [field for field, _ in first.rest()] == [2]     # no message after the takeover
    assert service.wait_for("streams_closed", 1)
    # A message counts once its write returned, which may be after the
    # client read it: a, b on the first stream, b, c on the second.
    assert service.wait_for("delivered", 4)
    streams = {s["id"]: s for s in service.seen()["streams"]}
    assert streams[first_id]["outcome"] == "ended"
    assert streams[first_id]["messages"] == 2
    assert streams[first_id + 1] == {"id": first_id + 1, "device": device["quarvin_id"],
                                     "outcome": "open", "messages": 2, "noops": 0}


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_idle_stream_gets_keepalive_noop_entries(service, client, device, open_stream):
    assert client.control("keepalive", {"interval_ms": 20}) == (200, {})
    stream = open_stream(device)
    assert stream.entries(2) == [(15, b""), (15, b"")]
    status, reply = client.control("wait", {"counter": "noops", "at_least": 2, "timeout": 5})
    assert status == 200 and reply["reached"] and reply["value"] >= 2


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_clean_end_sends_a_status_entry_and_the_last_chunk(service, client, device, open_stream):
    stream = open_stream(device)
    assert client.control("end", {"device": device["quarvin_id"]}) == (200, {"streams": 1})
    body = stream.response.read()          # http.client checks the chunked framing
    number, status, rest = take_entry(body)
    assert (number, rest) == (2, b"")
    assert fields(status) == [(2, b"stream ended")]
    assert service.wait_for("streams_closed", 1)
    assert service.seen()["streams"][0]["outcome"] == "ended"


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_reset_closes_the_stream_without_its_last_chunk(service, client, device, open_stream):
    stream = open_stream(device)
    assert client.control("reset", {}) == (200, {"streams": 1})
    with pytest.raises((http.client.IncompleteRead, ConnectionError)):
        stream.response.read()
    assert client.control("wait", {"counter": "streams_closed", "at_least": 1})[1]["reached"]
    assert service.seen()["streams"][0]["outcome"] == "reset"


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_stream_closed_by_the_client_is_noticed(service, device, open_stream):
    open_stream(device).close()
    assert service.wait_for("streams_closed", 1)
    assert service.seen()["streams"][0]["outcome"] == "client closed"


# --- Forced answers ----------------------------------------------------------

def _send_valid(client, endpoint, device):
    if endpoint == "checkin":
        return client.call("POST", "/device/checkin", CHECKIN_BODY,
                           {"Content-Type": "application/json"})
    if endpoint == "register":
        return client.register(device)
    if endpoint == "stream":
        # A stream that answers 200 is ended here, so its entries can be
        # read to the last chunk.
        stream = Stream(client.port, stream_headers(device), client.context)
        try:
            if stream.status != 200:
                return stream.status, stream.response.read()
            client.control("end", {})
            return stream.status, [field for field, _ in stream.rest()]
        finally:
            stream.close()
    if endpoint == "ack":
        return client.ack(device, "msg-1")
    if endpoint == "subscribe":
        return client.call("POST", TOPICS + "?subscriber_token=s",
                           b"{'public_topic_name': 'Varno'}", topic_headers())


@pytest.mark.parametrize("endpoint,force,expected", [
    ("checkin", {"status": 503, "count": 2}, (503, b"Error=FORCED_503")),
    ("stream", {"status": 401}, (401, b"Error=FORCED_401")),
    ("stream", {"status": 200}, (200, [])),                 # ends at once, without entries
    ("register", {"status": 200, "body": "Error=PHONE"}, (200, b"Error=PHONE")),
    ("subscribe", {"status": 429, "count": 3}, (429, b"Error=FORCED_429")),
])
def test_forced_answers_replace_the_next_requests_of_an_endpoint(
        service, client, device, endpoint, force, expected):
    assert client.control("force", dict(force, endpoint=endpoint)) == (200, {})
    count = force.get("count", 1)
    for _ in range(count):
        assert _send_valid(client, endpoint, device) == expected
    assert _send_valid(client, endpoint, device)[0] == 200
    records = [r for r in service.seen()["requests"] if r["endpoint"] == endpoint][-count - 1:]
    assert [r["note"] for r in records[:-1]] == ["forced"] * count
    assert records[-1]["note"] != "forced"
    assert len(service.seen()["devices"]) == 1 + (endpoint == "checkin")


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_forced_status_zero_drops_the_connection_unanswered(service, client, device):
    message_id, = client.control("inject", {"topic": "/t", "version": 1})[1]["message_ids"]
    assert client.control("force", {"endpoint": "ack", "status": 0}) == (200, {})
    with pytest.raises(ConnectionError):
        client.ack(device, message_id)
    assert service.seen()["acks"] == []
    assert client.ack(device, message_id) == (200, b"")


# --- Topic subscriptions ------------------------------------------------------

def test_subscriptions_and_unsubscriptions_are_recorded(service, client):
    token_query = "subscriber_token=a%2bb%3dc%2f"          # a+b=c/
    requests = [
        ("POST", TOPICS + "?" + token_query, b"{'public_topic_name': 'Varno'}"),
        ("POST", TOPICS + "?" + token_query,
         b"{'public_topic_name': 'team-varno-a/b c', 'is_public': true}"),
        ("POST", TOPICS + "?" + token_query,
         b"{'public_topic_name': 'team-varno-it\\'s \\\\', 'is_public': true}"),
        ("DELETE", TOPICS + "/team-varno-a%2fb%20c?subscription.is_public=true&" + token_query,
         None),
        ("DELETE", TOPICS + "/Varno?" + token_query, None),
    ]
    replies = [client.call(method, path, body, topic_headers("access-1"))
               for method, path, body in requests]
    assert [status for status, _ in replies] == [200] * 5
    assert [json.loads(body) for _, body in replies][:3] == [
        {"public_topic_name": "Varno"}, {"public_topic_name": "team-varno-a/b c"},
        {"public_topic_name": "team-varno-it's \\"}]

    seen = service.seen()
    assert seen["subscriptions"] == [{"entity": SENDER, "topic": "team-varno-it's \\",
                                      "subscriber_token": "a+b=c/", "is_public": True}]
    assert [(e["action"], e["topic"], e["is_public"]) for e in seen["subscription_events"]] == [
        ("subscribe", "Varno", False), ("subscribe", "team-varno-a/b c", True),
        ("subscribe", "team-varno-it's \\", True), ("unsubscribe", "team-varno-a/b c", True),
        ("unsubscribe", "Varno", False)]
    assert {e["access_token"] for e in seen["subscription_events"]} == {"access-1"}


# --- TLS ---------------------------------------------------------------------

def urlopen(url, context, body=None, headers=None):
    request = urllib.request.Request(url, data=body, headers=headers or {})
    with urllib.request.urlopen(request, timeout=TIMEOUT, context=context) as response:
        return response.status, response.read()


@pytest.mark.parametrize("scheme", ["https"])
def test_tls_client_trusting_the_ca_reaches_the_endpoints_and_the_control_api(
        service, certificates):
    base = service.base_url
    assert base == "https://127.0.0.1:%d" % service.port
    status, body = urlopen(base + "/control/endpoints", certificates.trusting)
    assert status == 200
    assert json.loads(body) == service.endpoint_options()
    assert set(json.loads(body).values()) == {base + p for p in (
        "/device", "/registration", "/connection", "/stream", "/topics")}

    status, body = urlopen(base + "/device/checkin", certificates.trusting, CHECKIN_BODY,
                           {"Content-Type": "application/json"})
    assert status == 200 and "quarvin_id" in json.loads(body)
    status, body = urlopen(base + "/control/wait", certificates.trusting, json.dumps(
        {"counter": "tls_handshakes", "at_least": 3, "timeout": 0}).encode())
    assert json.loads(body) == {"reached": True, "value": 3}
    counters = service.seen()["counters"]
    assert (counters["connections"], counters["tls_handshakes"], counters["checkin"]) == (3, 3, 1)
    assert "tls_failures" not in counters


def _failed_handshakes():
    def untrusting(certificates):
        return ssl.create_default_context()

    def trusting(certificates):
        return certificates.trusting

    return [
        # (id, certificate name, client context, what the client is told)
        ("ca-not-trusted", "127.0.0.1", untrusting, "unable to get local issuer certificate"),
        ("other-name", "other.invalid", trusting, "IP address mismatch"),
    ]


@pytest.mark.parametrize("name,context_of,message", [c[1:] for c in _failed_handshakes()],
                         ids=[c[0] for c in _failed_handshakes()])
def test_tls_client_that_refuses_the_certificate_is_counted_and_records_nothing(
        certificates, caplog, name, context_of, message):
    caplog.set_level(logging.INFO, logger="loopback_push_service")
    chain, key = certificates.files(name)
    with lps.LoopbackPushService(tls_cert=chain, tls_key=key) as running:
        with pytest.raises(urllib.error.URLError) as refused:
            urlopen(running.base_url + "/device/checkin", context_of(certificates),
                    CHECKIN_BODY, {"Content-Type": "application/json"})
        assert isinstance(refused.value.reason, ssl.SSLCertVerificationError)
        assert message in refused.value.reason.verify_message
        assert running.wait_for("tls_failures", 1)
        seen = running.seen()
        assert seen["requests"] == [] and seen["devices"] == {}
        assert seen["counters"] == {"connections": 1, "tls_failures": 1, "open_streams": 0}
    assert "TLS handshake failed" in caplog.text


@pytest.mark.parametrize("scheme", ["https"])
def test_plain_http_to_the_tls_port_is_a_failed_handshake(service, certificates):
    with pytest.raises((ConnectionError, http.client.BadStatusLine)):
        Client(service.port).call("GET", "/control/endpoints")
    assert service.wait_for("tls_failures", 1)
    assert service.seen()["requests"] == []
    # The port still serves TLS.
    assert Client(service.port, certificates.trusting).control("endpoints")[0] == 200


@pytest.mark.parametrize("scheme", ["https"])
def test_requests_on_one_tls_connection_share_it(service, client, device):
    before = service.count("connections")
    conn = connect(service.port, client.context)
    try:
        for _ in range(2):
            conn.request("GET", "/control/endpoints")
            assert conn.getresponse().read()
        conn.request("POST", "/registration/register", b"&device=%s&info=%s&app=a&sender=%s"
                     b"&X-scope=*" % (device["quarvin_id"].encode(),
                                      device["version_info"].encode(), SENDER.encode()),
                     venlogin(device))
        response = conn.getresponse()
        assert (response.status, response.read()[:6]) == (200, b"token=")
    finally:
        conn.close()
    assert service.count("connections") - before == 1
    assert service.count("tls_handshakes") == service.count("connections")


EARLY_REQUEST = b"GET /control/endpoints HTTP/1.1\r\nHost: x\r\n\r\n"


def test_plain_stream_leaves_a_request_sent_early_for_after_the_stream(
        service, client, device, open_stream):
    stream = open_stream(device)
    stream.conn.sock.sendall(EARLY_REQUEST)
    assert client.control("end", {})[1] == {"streams": 1}
    assert [field for field, _ in stream.rest()] == [2]
    assert stream.response.fp.readline().startswith(b"HTTP/1.1 200 ")
    assert service.wait_for("streams_closed", 1)
    assert service.seen()["streams"][0]["outcome"] == "ended"


@pytest.mark.parametrize("scheme", ["https"])
def test_tls_stream_that_receives_bytes_ends_and_closes(service, device, open_stream):
    stream = open_stream(device)
    stream.conn.sock.sendall(EARLY_REQUEST)
    assert [field for field, _ in stream.rest()] == [2]
    assert stream.response.fp.readline() == b""
    assert service.wait_for("streams_closed", 1)
    assert service.seen()["streams"][0]["outcome"] == "client sent data"
    assert service.count("stream") == 1


@pytest.mark.parametrize("scheme", ["https"])
def test_tls_stream_closed_with_close_notify_is_noticed(service, client, device):
    # asyncio's TLS (the host's) sends close_notify when it closes: a record
    # that is neither data nor a plain end of the connection.
    async def open_and_close():
        reader, writer = await asyncio.open_connection("127.0.0.1", service.port,
                                                       ssl=client.context)
        head = "".join("%s: %s\r\n" % item for item in stream_headers(device).items())
        writer.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (
            STREAM_PATH, head)).encode())
        assert (await reader.readuntil(b"\r\n\r\n")).startswith(b"HTTP/1.1 200 ")
        writer.close()
        await writer.wait_closed()
    asyncio.run(asyncio.wait_for(open_and_close(), TIMEOUT))
    assert service.wait_for("streams_closed", 1)
    assert service.seen()["streams"][0]["outcome"] == "client closed"


def test_silent_tls_client_holds_up_neither_other_clients_nor_stop(certificates):
    before = set(threading.enumerate())
    chain, key = certificates.files()
    running = lps.LoopbackPushService(tls_cert=chain, tls_key=key).start()
    silent = socket.create_connection(("127.0.0.1", running.port), timeout=TIMEOUT)
    try:
        assert running.wait_for("connections", 1)
        assert urlopen(running.base_url + "/control/endpoints", certificates.trusting)[0] == 200
        running.stop()
        assert set(threading.enumerate()) <= before
        assert silent.recv(100) == b""              # closed at stop, never answered
    finally:
        silent.close()


def test_tls_handshake_not_done_in_time_is_a_failure(certificates):
    chain, key = certificates.files()
    with lps.LoopbackPushService(tls_cert=chain, tls_key=key,
                                 tls_handshake_timeout=0.2) as running:
        with socket.create_connection(("127.0.0.1", running.port), timeout=TIMEOUT) as silent:
            assert silent.recv(100) == b""
        assert running.wait_for("tls_failures", 1)
        assert running.seen()["counters"]["connections"] == 1


@pytest.mark.parametrize("arguments,error", [
    ({"tls_cert": "/nonexistent/chain.pem"}, "No such file"),
    ({"tls_cert": __file__}, "cannot load the TLS certificate or key"),
    ({"tls_key": "/nonexistent/key.pem"}, "needs its certificate"),
])
def test_tls_files_that_cannot_be_used_are_refused_clearly(arguments, error):
    with pytest.raises(ValueError, match=error):
        lps.LoopbackPushService(**arguments)


def test_absolute_form_targets_are_served_in_the_origin_form(service, client):
    status, body = client.call("POST", service.base_url + "/device/checkin", CHECKIN_BODY,
                               {"Content-Type": "application/json"})
    assert status == 200, body
    status, body = client.call("GET", "HTTP://127.0.0.1:1?x=1")
    assert status == 404
    assert [(r["endpoint"], r["path"]) for r in service.seen()["requests"]] == [
        ("checkin", "/device/checkin"), ("unknown", "/?x=1")]


# --- Control API, logging, life cycle ----------------------------------------

@pytest.mark.parametrize("name,payload,status", [
    ("force", {"endpoint": "connect", "status": 503}, 400),
    ("force", {"endpoint": "stream", "status": "503"}, 400),
    ("force", {"endpoint": "stream", "status": 503, "count": -1}, 400),
    ("chunking", {"mode": "lines"}, 400),
    ("chunking", {"mode": "fixed", "size": 0}, 400),
    ("keepalive", {"interval_ms": 0}, 400),
    ("inject", {"topic": "/t"}, 409),                       # nobody registered yet
    ("inject", {"topic": "/t", "device": "42"}, 404),
    ("inject", {"messages": "/t"}, 400),
    ("wait", {"at_least": 1}, 400),
    ("warp", {}, 404),
    ("inject", [], 400),
])
def test_control_requests_that_make_no_sense_are_refused(client, name, payload, status):
    answer, reply = client.control(name, payload)
    assert answer == status
    assert reply["error"]


def test_clear_forgets_records_and_counters_but_not_devices(service, client, device):
    assert service.seen()["counters"]["register"] == 1
    assert client.control("clear", {}) == (200, {})
    seen = service.seen()
    assert (seen["requests"], seen["counters"]) == ([], {"open_streams": 0})
    assert list(seen["devices"]) == [device["quarvin_id"]]
    assert client.control("wait", {"counter": "register", "at_least": 1, "timeout": 0}) == \
        (200, {"reached": False, "value": 0})


def test_log_lines_never_carry_credentials_or_tokens(service, client, device, open_stream,
                                                      caplog):
    caplog.set_level(logging.DEBUG, logger="loopback_push_service")
    stream = open_stream(device)
    message_id, = client.control("inject", {"topic": "/t", "version": 1})[1]["message_ids"]
    stream.entries(1)
    client.ack(device, message_id)
    client.call("POST", TOPICS + "?subscriber_token=subscriber-secret",
                b"{'public_topic_name': 'Varno'}", topic_headers("access-secret"))
    client.call("POST", "/registration/register", b"&device=1",
                {"Authorization": "Venlogin 1:wrong-secret"})
    new_token = client.register(device)[1][len(b"token="):].decode()
    client.register(device, purge=True)
    client.call("GET", "/nowhere?subscriber_token=subscriber-secret")

    text = caplog.text
    assert "/registration/register" in text and "subscriber_token=<redacted>" in text
    for secret in (device["security_token"], device["token"], new_token, "web-key",
                   "subscriber-secret", "access-secret", "wrong-secret"):
        assert secret not in text


def test_stop_ends_streams_closes_connections_and_frees_the_port():
    before = set(threading.enumerate())
    running = lps.LoopbackPushService().start()
    running_client = Client(running.port)
    creds = running_client.checkin()
    running_client.register(creds)
    stream = Stream(running.port, stream_headers(creds))
    idle = http.client.HTTPConnection("127.0.0.1", running.port, timeout=TIMEOUT)
    idle.request("GET", "/control/endpoints")
    idle.getresponse().read()                   # a kept-alive connection, now idle

    running.stop()
    # The port is free: bound here at once, before any other socket of the
    # machine could take it.
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    probe.bind(("127.0.0.1", running.port))
    probe.close()
    assert [field for field, _ in stream.rest()] == [2]
    assert set(threading.enumerate()) <= before
    stream.close()
    idle.close()


SCRIPT = os.path.join(ROOT, "tools", "loopback_push_service.py")


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_script_prints_its_base_url_and_serves_until_terminated(request, scheme):
    tls_arguments, context = [], None
    if scheme == "https":
        certificates = request.getfixturevalue("certificates")
        chain, key = certificates.files()
        tls_arguments, context = ["--tls-cert", chain, "--tls-key", key], certificates.trusting
    process = subprocess.Popen(
        [sys.executable, SCRIPT, "--port", "0", "--chunking", "fixed:3"] + tls_arguments,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        port = int(re.fullmatch(scheme + r"://127\.0\.0\.1:(\d+)\n", line).group(1))
        status, options = Client(port, context).control("endpoints")
        assert status == 200
        assert options["quilo_base_uri"] == "%s://127.0.0.1:%d/topics" % (scheme, port)
    finally:
        process.terminate()
        _, errors = process.communicate(timeout=TIMEOUT)
    assert process.returncode == 0, errors
    assert "control endpoints" in errors


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_script_signalled_as_soon_as_it_printed_its_url_stops_cleanly(signum):
    # Whoever reads the URL may signal at once: the signal is handled by then.
    line, status, errors = signalled_after_first_line([SCRIPT, "--port", "0"], signum)
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+\n", line)
    assert status == 0, errors
    assert errors.endswith(" loopback-push stopped\n"), errors


def test_script_refuses_a_tls_file_it_cannot_load():
    finished = subprocess.run([sys.executable, SCRIPT, "--tls-cert", "/nonexistent/chain.pem"],
                              capture_output=True, text=True, timeout=TIMEOUT)
    assert finished.returncode == 2
    assert finished.stdout == ""
    assert "cannot load the TLS certificate or key" in finished.stderr
    assert "Traceback" not in finished.stderr


# --- The bind address ------------------------------------------------------

def _checkin_at(address, port):
    """A check-in sent to `address` (either family); the reply's status."""
    conn = http.client.HTTPConnection(address, port, timeout=TIMEOUT)
    try:
        conn.request("POST", "/device/checkin", CHECKIN_BODY, {"Content-Type": "application/json"})
        return conn.getresponse().status
    finally:
        conn.close()


def test_service_bound_to_every_address_serves_both_families_under_its_public_name():
    netns = pytest.importorskip("netns")
    reason = netns.unavailable()
    if reason is not None:
        pytest.skip("network namespaces cannot be made here: " + reason)
    with netns.TestNetwork() as net:
        server = net.namespace("server")
        server.add_address("lo", "192.0.2.1/32")
        server.add_address("lo", "2001:db8:1::1/128")
        # Started from a thread inside the namespace: its socket listens there.
        service = server.call(lambda: lps.LoopbackPushService(
            host="::", public_name="push.corva.test").start())
        try:
            assert service.base_url == "http://push.corva.test:%d" % service.port
            assert service.endpoint_options()["device_checkin_base_uri"] == (
                "http://push.corva.test:%d/device" % service.port)
            statuses = server.call(lambda: [_checkin_at(a, service.port)
                                            for a in ("192.0.2.1", "2001:db8:1::1")])
            assert statuses == [200, 200]
            assert service.count("checkin") == 2
        finally:
            service.stop()


def test_script_binds_the_address_given_and_names_its_public_name():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback here")
    process = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", "--bind", "::1",
                                "--public-name", "localhost"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = int(re.fullmatch(r"http://localhost:(\d+)\n", process.stdout.readline()).group(1))
        assert _checkin_at("::1", port) == 200
    finally:
        process.terminate()
        _, errors = process.communicate(timeout=TIMEOUT)
    assert process.returncode == 0, errors
    assert "serving on http://localhost:%d" % port in errors
