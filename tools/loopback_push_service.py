#!/usr/bin/python3.11
"""A loopback push service for tests and demos: the push endpoints the push
client talks to, served over HTTP/1.1 on 127.0.0.1, plain or over TLS, with
a small control API through which a test drives it and reads back what it
saw.

Standard library only. Run it as a script:

    python3 tools/loopback_push_service.py --port 0 [--keepalive-secs 20]
        [--api-key KEY] [--chunking entry|packed|bytes|fixed:N]
        [--tls-cert CHAIN.pem [--tls-key KEY.pem]]

It prints its base URL (http://127.0.0.1:PORT, https:// with TLS) as the
first line on stdout and serves until it is interrupted or terminated.
--bind ADDR listens on ADDR instead ("::": every address of both families)
and --public-name NAME puts NAME in the base URL. Or import it:

    with LoopbackPushService() as service:
        options = service.endpoint_options()   # option name -> base URL
        ...

TLS
---
With --tls-cert (in code: LoopbackPushService(tls_cert=CHAIN, tls_key=KEY,
tls_handshake_timeout=10.0)) the service speaks TLS only, on its one port,
control API included, and its base URL is https://127.0.0.1:PORT. CHAIN is
a PEM file with the certificate chain, the service's own certificate
first; KEY the PEM file of its private key (default: the CHAIN file). A
file that cannot be loaded is a ValueError (a usage error for the script).
Each connection's own thread runs the handshake, bounded by
tls_handshake_timeout seconds, so a client that never shakes hands holds up
no other connection, and stop() closes it at once. ALPN offers http/1.1.
A request sent on a stream's connection while the stream is open is left
to be read after the stream over plain HTTP; TLS cannot peek through its
records, so there it is read and dropped, and the stream ends at once
(status entry, last chunk; outcome "client sent data") and its connection
closes.

Endpoints
---------
Each option base of the push client points at its own prefix under the base
URL, so a request sent to the wrong base ends in 404:

    option                         base
    device_checkin_base_uri        BASE/device
    device_registration_base_uri   BASE/registration
    tarn_connection_base_uri       BASE/connection
    tarn_stream_base_uri           BASE/stream      (no request goes there)
    quilo_base_uri                 BASE/topics

The service accepts the requests exactly as the client builds them and
answers anything else with 400 (malformed), 401 (credentials), 403 (API
key), 404 (unknown path) or 405 (wrong method), with a short Error=REASON
body; the recorded request carries the detailed reason as its note.

- Device check-in: POST /device/checkin, "Content-Type: application/json",
  body {'checkin': {}, 'version': 3} (single quotes, 29 bytes). Creates a
  device and answers 200 with the JSON object {"quarvin_id": ...,
  "security_token": ..., "version_info": ...}, three strings.
- Registration: POST /registration/register, "Authorization: Venlogin
  ID:SECURITY_TOKEN", "Content-Type: application/x-www-form-urlencoded",
  body &device=ID&info=VERSION_INFO&app=APP&sender=SENDER&X-scope=* (pairs
  in this order; values form-decoded, so raw and percent-encoded values both
  pass as long as they hold no "&", "=", "+" or "%"). Answers 200 with
  token=TOKEN (no newline); a new registration replaces the device's old one.
- Purge: the same request with &delete=1 appended. Removes the device's
  registration and answers 200 with token= and the removed token, or
  token=none when the device held none. The device's credentials stay
  valid: it may register again without a new check-in.
- Stream: GET /connection/v1alpha1:connectDownstream, "X-Zent-Api-Key"
  (any value, or the one given with --api-key), "Authorization: checkin
  ID:SECURITY_TOKEN VERSION_INFO", "Content-Type: application/x-protobuf",
  no body; a device without a registration gets 401 (Error=NOT_REGISTERED).
  Answers 200 with a chunked
  body that does not end on its own: stream-body entries written one field
  at a time - a pushed message as field 1 (a ConnectDownstreamResponse with
  its message arm), a keep-alive as an empty field 15 after every
  keep-alive interval without an entry, and, when the stream is ended
  cleanly, a status as field 2 before the last chunk. A new stream first
  carries every message of the device not yet acknowledged; messages go to
  the device's newest stream only.
- Acknowledgement: POST /connection/v1alpha1:ack, the three headers of the
  stream, body an AckRequest in the message wire format. Answers 200 with
  an empty body for a message issued to the device (also when it was
  acknowledged before), 400 for an unknown message id.
- Topic subscription: POST /topics/v1/perusertopics/ENTITY/rel/topics
  ?subscriber_token=TOKEN with "Content-Type: application/json",
  "Authorization: OAuth ACCESS_TOKEN" and the body {'public_topic_name':
  'Varno'} or {'public_topic_name': 'TOPIC', 'is_public': true} (a quote or
  backslash inside TOPIC escaped with a backslash); unsubscription: DELETE
  /topics/v1/perusertopics/ENTITY/rel/topics/TOPIC?subscription.is_public=
  true&subscriber_token=TOKEN (without subscription.is_public for Varno),
  same headers, no body. Path segments and query values are percent-decoded.
  Both answer 200 with a JSON object.

Control API
-----------
JSON in and out, under BASE/control/. A control request that cannot be
carried out gets {"error": TEXT} with 400 (bad arguments), 404 (unknown
request or device) or 409 (nothing to inject to).

    GET  /control/endpoints   {option name: base URL} for the five options
    GET  /control/seen        everything recorded (see seen() below)
    POST /control/clear       forget what was recorded and reset the counters
    POST /control/inject      {"topic": T, "version": V, "data": {K: V},
                               "device": ID} or {"messages": [...], "device": ID}
                              queues messages for the device (default: every
                              registered device), writes them to its newest
                              open stream as one batch; "version" (int or
                              text) becomes the data entry "version" (the
                              client reports it plus one); "data" adds
                              entries, "title" among them;
                              answers {"message_ids": [...]}, 409 when no
                              device is registered
    POST /control/end         {"device": ID} or {"stream": N} or {}: end the
                              matching open streams cleanly (status entry,
                              last chunk); answers {"streams": count}
    POST /control/reset       same selection: close the connections abruptly
                              (reset, no last chunk)
    POST /control/force       {"endpoint": E, "status": S, "count": N,
                              "body": TEXT}: answer the next N (default 1)
                              requests of E with S and TEXT instead of
                              serving them; E is one of checkin, register,
                              purge, stream, ack, subscribe, unsubscribe;
                              S 0 closes the connection without an answer; a
                              forced 2xx stream answers that code and ends at
                              once without an entry; count 0 cancels
    POST /control/chunking    {"mode": "entry" | "packed" | "bytes" |
                              "fixed", "size": N}: how a batch of stream
                              entries is cut into HTTP chunks: one chunk per
                              entry, the whole batch in one chunk, one byte
                              per chunk, or N-byte chunks across entry
                              boundaries
    POST /control/keepalive   {"interval_ms": N}: the keep-alive interval
    POST /control/wait        {"counter": C, "at_least": N, "timeout": SECS}:
                              waits (at most 60 s) until counter C reaches
                              N; answers {"reached": bool, "value": n}

Counters: checkin, register, purge, stream, ack, subscribe, unsubscribe
(requests received, whatever their answer), acked (messages acknowledged
for the first time), delivered (message entries written), noops (keep-alive
entries written), streams_opened, streams_closed, open_streams,
unknown (requests to no endpoint, recorded with the endpoint "unknown"),
connections (TCP connections accepted, plain or TLS), tls_handshakes
(completed) and tls_failures (failed: the client refused the certificate,
never shook hands in time or went away). A counter that never moved is
absent from seen()["counters"] and reads 0 through count() and wait.

A request target may come in the absolute form (http://HOST:PORT/PATH, as
a plain-HTTP proxy passes on the later requests of a connection); it is
served and recorded in the origin form (/PATH).

Secrets: the service's own log lines (logger "loopback_push_service",
stderr when run as a script) never carry header values, bodies, query values
or issued credentials. The control API's read-back returns what was
received, verbatim, for tests to assert on.
"""

import argparse
import base64
import collections
import hmac
import http.server
import json
import logging
import re
import secrets
import select
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from typing import Any, Union

log = logging.getLogger("loopback_push_service")

ENDPOINTS = ("checkin", "register", "purge", "stream", "ack", "subscribe",
             "unsubscribe")
OPTION_PREFIXES = {
    "device_checkin_base_uri": "/device",
    "device_registration_base_uri": "/registration",
    "tarn_connection_base_uri": "/connection",
    "tarn_stream_base_uri": "/stream",
    "quilo_base_uri": "/topics",
}
CHECKIN_PATH = "/device/checkin"
REGISTER_PATH = "/registration/register"
STREAM_PATH = "/connection/v1alpha1:connectDownstream"
ACK_PATH = "/connection/v1alpha1:ack"
TOPICS_PREFIX = "/topics/v1/perusertopics/"
CHECKIN_BODY = b"{'checkin': {}, 'version': 3}"
FORM_KEYS = ["device", "info", "app", "sender", "X-scope"]
PROTOBUF = "application/x-protobuf"
JSON_TYPE = "application/json"
FORM_TYPE = "application/x-www-form-urlencoded"
MAX_BODY = 1 << 20
CHUNKING_MODES = ("entry", "packed", "bytes", "fixed")
_ABSOLUTE_FORM = re.compile(r"https?://[^/?#]*", re.IGNORECASE)
# A request's record, a message and the other JSON-ready records.
Record = dict[str, Any]
# What a push endpoint's handler answers: status, body, content type, note.
_Result = tuple[int, bytes, str, str]
# What socketserver hands to process_request (a socket, for TCP).
_ServerRequest = Union[socket.socket, tuple[bytes, socket.socket]]
_SUBSCRIBE_BODY = re.compile(
    r"\{'public_topic_name': '((?:[^'\\]|\\.)*)'(, 'is_public': true)?\}",
    re.DOTALL)


# --- Message wire format -------------------------------------------------

def _varint(value: int) -> bytes:
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if not value:
            out.append(low)
            return bytes(out)
        out.append(low | 0x80)


def _bytes_field(number: int, payload: bytes) -> bytes:
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def _varint_field(number: int, value: int) -> bytes:
    return _varint(number << 3) + _varint(value)


def _read_varint(data: bytes, pos: int) -> tuple[int, int]:
    value = 0
    for shift in range(0, 70, 7):
        if pos >= len(data):
            raise ValueError("truncated varint")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, pos
    raise ValueError("varint too long")


def parse_fields(data: bytes) -> list[tuple[int, int, int | bytes]]:
    """Splits a message in the wire format into (number, wire type, value).

    A varint is an int, a length-delimited field bytes, a fixed field its raw
    bytes. Raises ValueError for anything that is not a complete message.
    """
    fields: list[tuple[int, int, int | bytes]] = []
    pos = 0
    while pos < len(data):
        tag, pos = _read_varint(data, pos)
        number, wire = tag >> 3, tag & 7
        if number == 0:
            raise ValueError("field number 0")
        value: int | bytes
        if wire == 0:
            value, pos = _read_varint(data, pos)
        elif wire == 2:
            size, pos = _read_varint(data, pos)
            if pos + size > len(data):
                raise ValueError("truncated field")
            value, pos = data[pos:pos + size], pos + size
        elif wire in (1, 5):
            size = 8 if wire == 1 else 4
            if pos + size > len(data):
                raise ValueError("truncated field")
            value, pos = data[pos:pos + size], pos + size
        else:
            raise ValueError("unsupported wire type %d" % wire)
        fields.append((number, wire, value))
    return fields


def encode_message(message_id: str, topic: str, data: dict[str, str],
                   create_time: float) -> bytes:
    """A pushed Message: id (1), create_time (2), data entries (4), topic (6)."""
    seconds = int(create_time)
    nanos = int((create_time - seconds) * 1e9)
    timestamp = _varint_field(1, seconds) + (_varint_field(2, nanos) if nanos else b"")
    out = _bytes_field(1, message_id.encode()) + _bytes_field(2, timestamp)
    for key in sorted(data):
        out += _bytes_field(4, _bytes_field(1, key.encode()) + _bytes_field(2, data[key].encode()))
    if topic:
        out += _bytes_field(6, topic.encode())
    return out


def message_entry(message_id: str, topic: str, data: dict[str, str],
                  create_time: float) -> bytes:
    """One stream-body field 1 carrying a response whose message arm is set."""
    response = _bytes_field(1, encode_message(message_id, topic, data, create_time))
    return _bytes_field(1, response)


NOOP_ENTRY = _bytes_field(15, b"")


def status_entry(code: int, text: str) -> bytes:
    payload = _varint_field(1, code) if code else b""
    if text:
        payload += _bytes_field(2, text.encode())
    return _bytes_field(2, payload)


def decode_ack_request(body: bytes) -> str:
    """Returns the message id of an AckRequest; ValueError when it has none."""
    message_id = None
    for number, wire, value in parse_fields(body):
        if number != 1:
            continue
        if not isinstance(value, bytes):
            raise ValueError("ack is not a message")
        for inner_number, _, inner in parse_fields(value):
            if inner_number == 1:
                if not isinstance(inner, bytes):
                    raise ValueError("message_id is not a string")
                message_id = inner.decode("utf-8")
    if not message_id:
        raise ValueError("no message id")
    return message_id


def cut_chunks(entries: list[bytes], mode: str, size: int) -> list[bytes]:
    """Cuts one batch of stream entries into HTTP chunk payloads."""
    if mode == "entry":
        return list(entries)
    data = b"".join(entries)
    step = {"packed": len(data), "bytes": 1}.get(mode, size)
    return [data[i:i + step] for i in range(0, len(data), max(step, 1))]


# --- Service state ---------------------------------------------------------

class ControlError(ValueError):
    """A control request that cannot be carried out, with its HTTP status."""

    def __init__(self, status: int, text: str) -> None:
        super().__init__(text)
        self.status = status


class _Stream:
    def __init__(self, stream_id: int, client_id: str) -> None:
        self.id = stream_id
        self.client_id = client_id
        self.batches: collections.deque[list[bytes]] = collections.deque()
        self.finish: str | None = None          # None, "end", "reset" or "stop"
        self.outcome = "open"
        self.messages = 0
        self.noops = 0
        self.wake_reader, self.wake_writer = socket.socketpair()
        self.wake_writer.setblocking(False)     # a full pipe already wakes

    def wake(self) -> None:
        try:
            self.wake_writer.send(b"x")
        except OSError:
            pass

    def record(self) -> Record:
        return {"id": self.id, "device": self.client_id, "outcome": self.outcome,
                "messages": self.messages, "noops": self.noops}


class LoopbackPushService:
    """The push endpoints and the control API on 127.0.0.1, or on `host`
    ("::": every address of both families); base_url names `public_name`
    when one is given (a test's name for the service).

    Thread-safe: every request runs on its own thread, and all state sits
    behind one condition. start() serves from a background thread; stop()
    ends the open streams, closes every connection and joins the threads.
    """

    def __init__(self, port: int = 0, api_key: str | None = None,
                 keepalive_secs: float = 20.0, chunking: str = "entry",
                 tls_cert: str | None = None, tls_key: str | None = None,
                 tls_handshake_timeout: float = 10.0, host: str = "127.0.0.1",
                 public_name: str | None = None) -> None:
        self._requested_port = port
        self._host = host
        self._public_name = public_name
        self._tls = None if tls_cert is None else _server_context(tls_cert, tls_key)
        if tls_cert is None and tls_key is not None:
            raise ValueError("a TLS key needs its certificate")
        self._handshake_timeout = float(tls_handshake_timeout)
        self.api_key = api_key
        self._keepalive = float(keepalive_secs)
        self._cond = threading.Condition()
        mode, _, size = chunking.partition(":")
        self.set_chunking(mode, int(size) if size else 1)
        self._devices: dict[str, _Device] = {}
        self._messages: dict[str, Record] = {}
        self._streams: dict[int, _Stream] = {}
        self._newest_stream: dict[str, int] = {}
        self._next_stream = 1
        self._next_message = 1
        self._forced: dict[str, list[Any]] = {}     # [status, count left, body]
        self._subscriptions: dict[tuple[str, str, str], Record] = {}
        self._stopping = False
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None
        self._reset_records()

    def _reset_records(self) -> None:
        self._requests: list[Record] = []
        self._acks: list[Record] = []
        self._purges: list[Record] = []
        self._subscription_events: list[Record] = []
        self._closed_streams: list[Record] = []
        self._counts: collections.Counter[str] = collections.Counter()

    # Life cycle.

    def start(self) -> "LoopbackPushService":
        server = _Server((self._host, self._requested_port), _Handler, self,
                         self._tls, self._handshake_timeout)
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, args=(0.05,),
                                        name="loopback-push", daemon=True)
        self._thread.start()
        log.info("serving on %s", self.base_url)
        return self

    def stop(self, timeout: float = 5.0) -> None:
        with self._cond:
            self._stopping = True
            for stream in self._streams.values():
                stream.finish = stream.finish or "stop"
                stream.wake()
            self._cond.wait_for(lambda: not self._streams, timeout)
        if self._server is None or self._thread is None:
            return
        self._server.shutdown()
        self._server.close_connections(timeout)
        self._server.server_close()
        self._thread.join(timeout)
        log.info("stopped")

    def __enter__(self) -> "LoopbackPushService":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def port(self) -> int:
        if self._server is None:
            raise RuntimeError("the service is not started")
        return int(self._server.server_address[1])

    @property
    def base_url(self) -> str:
        """SCHEME://NAME:PORT, NAME being public_name when one was given,
        else the bound address (a wildcard as the loopback address of its
        family)."""
        return "%s://%s:%d" % ("https" if self._tls else "http", _url_host(
            self._host, self._public_name), self.port)

    def endpoint_options(self) -> dict[str, str]:
        return {name: self.base_url + prefix for name, prefix in OPTION_PREFIXES.items()}

    # Control operations (also reached through the control API).

    def inject(self, topic: str = "", version: int | str | None = None,
               data: dict[str, Any] | None = None, device: str | None = None) -> list[str]:
        return self.inject_many([{"topic": topic, "version": version, "data": data}], device)

    def inject_many(self, messages: list[Record], device: str | None = None) -> list[str]:
        prepared = []
        for spec in messages:
            if not isinstance(spec.get("data") or {}, dict):
                raise ControlError(400, "data must be an object")
            entries = {str(k): str(v) for k, v in (spec.get("data") or {}).items()}
            if spec.get("version") is not None:
                entries["version"] = str(spec["version"])
            topic = str(spec.get("topic") or "")
            for text in [topic, *entries, *entries.values()]:
                text.encode("utf-8")        # ValueError before anything changes
            prepared.append((topic, entries))
        ids = []
        with self._cond:
            if device is not None:
                if device not in self._devices:
                    raise ControlError(404, "unknown device")
                targets = [device]
            else:
                targets = [d.client_id for d in self._devices.values() if d.registration]
            if not targets:
                raise ControlError(409, "no registered device")
            for client_id in targets:
                batch = []
                for topic, data in prepared:
                    message_id = "msg-%d" % self._next_message
                    self._next_message += 1
                    message = {"id": message_id, "device": client_id, "topic": topic,
                               "data": data, "created": time.time()}
                    self._messages[message_id] = message
                    self._devices[client_id].unacked[message_id] = message
                    batch.append(_entry_of(message))
                    ids.append(message_id)
                stream = self._streams.get(self._newest_stream.get(client_id, 0))
                if stream is not None:
                    stream.batches.append(batch)
                    stream.wake()
            self._cond.notify_all()
        log.info("queued %d message(s)", len(ids))
        return ids

    def end_streams(self, device: str | None = None, stream: int | None = None) -> int:
        return self._finish_streams("end", device, stream)

    def reset_streams(self, device: str | None = None, stream: int | None = None) -> int:
        return self._finish_streams("reset", device, stream)

    def _finish_streams(self, how: str, device: str | None, stream_id: int | None) -> int:
        with self._cond:
            chosen = [s for s in self._streams.values()
                      if (device is None or s.client_id == device)
                      and (stream_id is None or s.id == stream_id) and s.finish is None]
            for stream in chosen:
                stream.finish = how
                stream.wake()
        return len(chosen)

    def force(self, endpoint: str, status: int, count: int = 1, body: str | None = None) -> None:
        if endpoint not in ENDPOINTS:
            raise ControlError(400, "unknown endpoint %r" % endpoint)
        if not isinstance(status, int) or not (status == 0 or 100 <= status <= 599):
            raise ControlError(400, "status must be 0 or an HTTP code")
        if not isinstance(count, int) or count < 0:
            raise ControlError(400, "count must be a non-negative integer")
        if body is None:
            body = "" if 200 <= status < 300 else "Error=FORCED_%d" % status
        with self._cond:
            self._forced[endpoint] = [status, count, body.encode()]

    def set_chunking(self, mode: str, size: int = 1) -> None:
        if mode not in CHUNKING_MODES or not isinstance(size, int) or size < 1:
            raise ControlError(400, "unknown chunking mode or size")
        with self._cond:
            self._chunking = (mode, size)

    def set_keepalive(self, secs: float) -> None:
        with self._cond:
            self._keepalive = float(secs)
            for stream in self._streams.values():
                stream.wake()

    def clear(self) -> None:
        with self._cond:
            self._reset_records()
            self._cond.notify_all()

    def count(self, counter: str) -> int:
        with self._cond:
            return self._count(counter)

    def _count(self, counter: str) -> int:
        if counter == "open_streams":
            return len(self._streams)
        return self._counts[counter]

    def wait_for(self, counter: str, at_least: int, timeout: float = 10.0) -> bool:
        """Waits until `counter` reaches `at_least`; returns whether it did."""
        with self._cond:
            return self._cond.wait_for(lambda: self._count(counter) >= at_least, timeout)

    def seen(self) -> Record:
        """A snapshot of what the service received and did, JSON-ready.

        requests: every request to the push endpoints in arrival order, each
        {"endpoint", "method", "path", "headers": [[name, value], ...],
        "body" (text), "body_base64", "status" (the answer; 0 for none),
        "note"}; acks: {"device", "message_id", "topic", "version",
        "duplicate"}; purges: {"device", "removed"}; subscriptions: the
        current ones, {"entity", "topic", "subscriber_token", "is_public"};
        subscription_events: {"action", "entity", "topic",
        "subscriber_token", "access_token", "is_public"}; streams: every
        stream, {"id", "device", "outcome", "messages", "noops"}; devices:
        {client_id: {"security_token", "version_info", "token", "app",
        "sender", "unacked": [message ids]}}; counters.
        """
        with self._cond:
            devices = {
                d.client_id: {
                    "security_token": d.security_token,
                    "version_info": d.version_info,
                    "token": d.registration["token"] if d.registration else None,
                    "app": d.registration["app"] if d.registration else None,
                    "sender": d.registration["sender"] if d.registration else None,
                    "unacked": list(d.unacked),
                } for d in self._devices.values()}
            counters = dict(self._counts)
            counters["open_streams"] = len(self._streams)
            snapshot: Record = json.loads(json.dumps({
                "requests": self._requests,
                "acks": self._acks,
                "purges": self._purges,
                "subscriptions": list(self._subscriptions.values()),
                "subscription_events": self._subscription_events,
                "streams": self._closed_streams + [s.record() for s in self._streams.values()],
                "devices": devices,
                "counters": counters,
            }))
        return snapshot

    # Used by the request handler, under no lock unless stated.

    def _record_request(self, endpoint: str, handler: "_Handler",
                        body: bytes) -> tuple[Record, tuple[int, bytes] | None]:
        record = {"endpoint": endpoint, "method": handler.command, "path": handler.path,
                  "headers": [[k, _utf8(v)] for k, v in handler.headers.items()],
                  "body": body.decode("utf-8", "replace"),
                  "body_base64": base64.b64encode(body).decode(), "status": None,
                  "note": ""}
        with self._cond:
            self._requests.append(record)
            self._counts[endpoint] += 1
            forced = self._forced.get(endpoint)
            if forced and forced[1] > 0:
                forced[1] -= 1
                self._cond.notify_all()
                return record, (forced[0], forced[2])
            self._cond.notify_all()
        return record, None

    def _count_event(self, counter: str) -> None:
        with self._cond:
            self._counts[counter] += 1
            self._cond.notify_all()

    def _finish_request(self, record: Record, status: int, note: str) -> None:
        with self._cond:
            record["status"] = status
            record["note"] = note
            self._cond.notify_all()

    def _device_for(self, client_id: str, security_token: str,
                    version_info: str | None = None) -> "_Device | None":
        device = self._devices.get(client_id)
        if device is None or not _same(device.security_token, security_token):
            return None
        if version_info is not None and device.version_info != version_info:
            return None
        return device

    def _checkin(self) -> "_Device":
        with self._cond:
            while True:
                client_id = str(secrets.randbelow(9 * 10 ** 18) + 10 ** 18)
                if client_id not in self._devices:
                    break
            device = _Device(client_id, str(secrets.randbelow(9 * 10 ** 18) + 10 ** 18),
                             "3." + secrets.token_hex(4))
            self._devices[client_id] = device
            return device

    def _register(self, device: "_Device", app: str, sender: str) -> str:
        token = secrets.token_urlsafe(24)
        with self._cond:
            device.registration = {"token": token, "app": app, "sender": sender}
        return token

    def _purge(self, device: "_Device") -> str | None:
        with self._cond:
            removed = device.registration["token"] if device.registration else None
            device.registration = None
            self._purges.append({"device": device.client_id, "removed": removed is not None})
            self._cond.notify_all()
        return removed

    def _ack(self, device: "_Device", message_id: str) -> bool:
        with self._cond:
            message = self._messages.get(message_id)
            if message is None or message["device"] != device.client_id:
                return False
            duplicate = device.unacked.pop(message_id, None) is None
            self._acks.append({"device": device.client_id, "message_id": message_id,
                               "topic": message["topic"],
                               "version": message["data"].get("version"),
                               "duplicate": duplicate})
            if not duplicate:
                self._counts["acked"] += 1
            self._cond.notify_all()
            return True

    def _subscription(self, action: str, entity: str, topic: str, subscriber_token: str,
                      access_token: str, is_public: bool) -> None:
        with self._cond:
            key = (entity, subscriber_token, topic)
            if action == "subscribe":
                self._subscriptions[key] = {"entity": entity, "topic": topic,
                                            "subscriber_token": subscriber_token,
                                            "is_public": is_public}
            else:
                self._subscriptions.pop(key, None)
            self._subscription_events.append({
                "action": action, "entity": entity, "topic": topic,
                "subscriber_token": subscriber_token, "access_token": access_token,
                "is_public": is_public})
            self._cond.notify_all()

    def _open_stream(self, device: "_Device") -> _Stream | None:
        with self._cond:
            if self._stopping:
                return None
            stream = _Stream(self._next_stream, device.client_id)
            self._next_stream += 1
            self._streams[stream.id] = stream
            self._newest_stream[device.client_id] = stream.id
            pending = [_entry_of(m) for m in device.unacked.values()]
            if pending:
                stream.batches.append(pending)
            self._counts["streams_opened"] += 1
            self._cond.notify_all()
        return stream

    def _next_for_stream(
            self, stream: _Stream) -> tuple[list[list[bytes]], str | None, tuple[str, int], float]:
        """Takes the stream's queued batches, its finish request, and the
        chunking mode and keep-alive interval in force."""
        with self._cond:
            batches = list(stream.batches)
            stream.batches.clear()
            return batches, stream.finish, self._chunking, self._keepalive

    def _stream_wrote(self, stream: _Stream, messages: int, noops: int) -> None:
        with self._cond:
            stream.messages += messages
            stream.noops += noops
            self._counts["delivered"] += messages
            self._counts["noops"] += noops
            self._cond.notify_all()

    def _close_stream(self, stream: _Stream, outcome: str) -> None:
        with self._cond:
            stream.outcome = outcome
            self._streams.pop(stream.id, None)
            if self._newest_stream.get(stream.client_id) == stream.id:
                del self._newest_stream[stream.client_id]
            self._closed_streams.append(stream.record())
            self._counts["streams_closed"] += 1
            self._cond.notify_all()
        stream.wake_reader.close()
        stream.wake_writer.close()
        log.info("stream %d closed: %s", stream.id, outcome)


class _Device:
    def __init__(self, client_id: str, security_token: str, version_info: str) -> None:
        self.client_id = client_id
        self.security_token = security_token
        self.version_info = version_info
        self.registration: dict[str, str] | None = None
        self.unacked: collections.OrderedDict[str, Record] = collections.OrderedDict()


def _utf8(header_value: str) -> str:
    return header_value.encode("latin-1").decode("utf-8", "replace")


def _same(a: str, b: str) -> bool:
    """Compares two secrets in constant time."""
    return hmac.compare_digest(a.encode(), b.encode())


def _entry_of(message: Record) -> bytes:
    return message_entry(message["id"], message["topic"], message["data"], message["created"])


def _redact_target(target: str) -> str:
    """The request target for a log line: query values masked, and any key
    but the client's own two as well."""
    path, sep, query = target.partition("?")
    if not sep:
        return path
    keys = [pair.partition("=")[0] for pair in query.split("&")]
    return path + "?" + "&".join(
        (k if k in ("subscriber_token", "subscription.is_public") else "<key>") + "=<redacted>"
        for k in keys)


# --- HTTP ------------------------------------------------------------------

def _url_host(host: str, public_name: str | None) -> str:
    if public_name:
        return public_name
    if host in ("", "0.0.0.0"):
        return "127.0.0.1"
    if host == "::":
        return "[::1]"
    return "[%s]" % host if ":" in host else host


def _server_context(cert_file: str, key_file: str | None) -> ssl.SSLContext:
    """A server-side TLS context with the certificate chain and key of the
    given PEM files (the key may sit in the certificate's file)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.set_alpn_protocols(["http/1.1"])
    try:
        context.load_cert_chain(cert_file, key_file)
    except OSError as error:        # a missing file or one that is not PEM
        raise ValueError("cannot load the TLS certificate or key: %s"
                         % (error.strerror or error)) from None
    return context


def _tls_reason(error: OSError) -> str:
    """What a failed handshake's log line says: OpenSSL's reason code or
    the kind of error, nothing the peer sent."""
    return getattr(error, "reason", None) or type(error).__name__


class _Server(http.server.ThreadingHTTPServer):
    """Keeps every connection's socket and thread so that stop can close
    them and join the threads. With a TLS context, each connection's
    thread runs the handshake (bounded by handshake_timeout) before it
    reads a request; the accept loop never waits for a client."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address: tuple[str, int],
                 handler: type[http.server.BaseHTTPRequestHandler],
                 service: LoopbackPushService, tls: ssl.SSLContext | None = None,
                 handshake_timeout: float = 10.0) -> None:
        self._live: dict[threading.Thread, socket.socket] = {}
        self._live_lock = threading.Lock()
        self._closing = False
        self.service = service
        self.tls = tls
        self.handshake_timeout = handshake_timeout
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, handler)

    def server_bind(self) -> None:
        # "::" serves IPv4 too. No name lookup of the address (HTTPServer's
        # would ask DNS for the machine's name).
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        socketserver.TCPServer.server_bind(self)
        self.server_name = str(self.server_address[0])
        self.server_port = int(self.server_address[1])

    def process_request(self, request: _ServerRequest, client_address: Any) -> None:
        assert isinstance(request, socket.socket)      # a TCP server's connection
        self.service._count_event("connections")
        thread = threading.Thread(target=self._serve_connection,
                                  args=(request, client_address), daemon=True)
        with self._live_lock:
            self._live[thread] = request
        thread.start()

    def _serve_connection(self, request: socket.socket, client_address: Any) -> None:
        try:
            served: socket.socket | None = request
            if self.tls is not None:
                served = self._handshake(self.tls, request)
            if served is not None:
                self.process_request_thread(served, client_address)
        finally:
            with self._live_lock:
                self._live.pop(threading.current_thread(), None)

    def _handshake(self, tls: ssl.SSLContext, raw: socket.socket) -> ssl.SSLSocket | None:
        """Wraps the accepted socket and runs the server's handshake;
        returns the TLS socket, or None when the handshake failed."""
        wrapped = None
        try:
            with self._live_lock:
                if self._closing:
                    raw.close()
                    return None
                # Wrapping takes over the socket's descriptor (and closes it
                # when it fails): from here on stop must shut the wrapped
                # socket down.
                wrapped = tls.wrap_socket(raw, server_side=True,
                                          do_handshake_on_connect=False)
                self._live[threading.current_thread()] = wrapped
            wrapped.settimeout(self.handshake_timeout)
            wrapped.do_handshake()
            wrapped.settimeout(None)
        except OSError as error:        # ssl.SSLError, a timeout, a reset
            self.service._count_event("tls_failures")
            log.info("TLS handshake failed: %s", _tls_reason(error))
            if wrapped is not None:
                wrapped.close()
            return None
        self.service._count_event("tls_handshakes")
        return wrapped

    def handle_error(self, request: _ServerRequest, client_address: Any) -> None:
        error = sys.exc_info()[1]
        if isinstance(error, OSError):      # the peer went away
            log.debug("connection ended: %s", type(error).__name__)
        else:
            log.exception("request failed")

    def close_connections(self, timeout: float) -> None:
        with self._live_lock:
            self._closing = True
            live = list(self._live.items())
        for _, request in live:
            try:
                # The plain socket's shutdown: ssl.SSLSocket's own would
                # also drop its TLS state under the connection's thread.
                socket.socket.shutdown(request, socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + timeout
        for thread, _ in live:
            thread.join(max(0.0, deadline - time.monotonic()))


class _Reply(Exception):
    """Ends a request with a status and a plain-text body."""

    def __init__(self, status: int, text: str, note: str | None = None) -> None:
        super().__init__(text)
        self.status = status
        self.body = text.encode()
        self.note = note or text


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LoopbackPush/1"

    def setup(self) -> None:
        # An answer's head and body are written apart: without this, the
        # body waits for the client's delayed acknowledgement of the head.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().setup()

    @property
    def service(self) -> LoopbackPushService:
        assert isinstance(self.server, _Server)
        return self.server.service

    def do_GET(self) -> None:
        self._dispatch()

    do_POST = do_DELETE = do_PUT = do_PATCH = do_HEAD = do_GET

    # Logging: our own lines only, with query values masked.
    def log_request(self, code: int | str = "-", size: int | str = "-") -> None:
        pass

    def log_message(self, format: str, *args: Any) -> None:
        text = format % args
        text = re.sub(r"\?\S*", "?<redacted>", text)
        log.info("%s %s", self.address_string(), text)

    def _send(self, status: int, body: bytes, content_type: str = "text/plain") -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _drop_connection(self) -> None:
        """Closes the connection at once with a reset, without a last chunk
        or an answer."""
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.connection.close()
        self.rfile.close()   # drops the last reference: the socket closes now

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                line = self.rfile.readline(100)
                size = int(line.split(b";")[0].strip() or b"x", 16)
                if size == 0:
                    while self.rfile.readline(1000).strip():
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline(10)
                if len(body) > MAX_BODY:
                    raise _Reply(413, "Error=BODY_TOO_LARGE")
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise _Reply(413, "Error=BODY_TOO_LARGE")
        return self.rfile.read(length)

    def _dispatch(self) -> None:
        # HTTP/1.1 servers take the absolute form too (a plain-HTTP proxy
        # passes later requests of a connection on as they came).
        absolute = _ABSOLUTE_FORM.match(self.path)
        if absolute:
            rest = self.path[absolute.end():]
            self.path = rest if rest.startswith("/") else "/" + rest
        path = self.path.partition("?")[0]
        try:
            body = self._read_body()
        except (ValueError, _Reply) as error:
            self.close_connection = True
            status = error.status if isinstance(error, _Reply) else 400
            self._send(status, b"Error=BAD_BODY")
            return
        if path.startswith("/control/"):
            self._control(path[len("/control/"):], body)
            return
        endpoint = self._classify(path, body)
        record, forced = self.service._record_request(endpoint or "unknown", self, body)
        if endpoint is None:
            known = path in (CHECKIN_PATH, REGISTER_PATH, STREAM_PATH, ACK_PATH) or \
                path.startswith(TOPICS_PREFIX)
            status, text = (405, "Error=METHOD_NOT_ALLOWED") if known else (404, "Error=NOT_FOUND")
            self._answer(record, status, text.encode(), "text/plain", text)
            return
        if forced is not None:
            status, forced_body = forced
            self._note(record, status, "forced")
            self._forced_reply(endpoint, status, forced_body)
            return
        handler = getattr(self, "_serve_" + endpoint)
        try:
            result = handler(body, record)
        except _Reply as reply:
            result = reply.status, reply.body, "text/plain", reply.note
        if result is not None:
            self._answer(record, *result)

    def _note(self, record: Record, status: int, note: str) -> None:
        """Completes the request's record (before the answer goes out, so
        that a client that got its answer finds the record complete) and
        logs it."""
        self.service._finish_request(record, status, note)
        log.info("%s %s -> %d %s", self.command, _redact_target(self.path), status, note)

    def _answer(self, record: Record, status: int, body: bytes, content_type: str,
                note: str) -> None:
        self._note(record, status, note)
        self._send(status, body, content_type)

    def _classify(self, path: str, body: bytes) -> str | None:
        method = self.command
        if path == CHECKIN_PATH and method == "POST":
            return "checkin"
        if path == REGISTER_PATH and method == "POST":
            keys = [pair.partition(b"=")[0] for pair in body.split(b"&")]
            return "purge" if b"delete" in keys else "register"
        if path == STREAM_PATH and method == "GET":
            return "stream"
        if path == ACK_PATH and method == "POST":
            return "ack"
        if path.startswith(TOPICS_PREFIX):
            return {"POST": "subscribe", "DELETE": "unsubscribe"}.get(method)
        return None

    def _forced_reply(self, endpoint: str, status: int, body: bytes) -> None:
        if status == 0:
            self._drop_connection()
        elif endpoint == "stream" and 200 <= status < 300:
            self._start_chunked(status)
            self.wfile.write(b"0\r\n\r\n")
        else:
            self._send(status, body)

    # Checks shared by the endpoints; each raises _Reply.

    def _header(self, name: str) -> str | None:
        """A header's value read as UTF-8 (the parser hands out Latin-1)."""
        value = self.headers.get(name)
        return None if value is None else _utf8(value)

    def _require_header(self, name: str, expected: str) -> None:
        if self._header(name) != expected:
            raise _Reply(400, "Error=BAD_HEADER", "bad %s header" % name)

    def _checkin_device(self) -> _Device:
        """The device named by the check-in authorization of the stream and
        the acknowledgement, which must hold a registration."""
        key = self._header("X-Zent-Api-Key")
        api_key = self.service.api_key
        if key is None or (api_key is not None and not _same(key, api_key)):
            raise _Reply(403, "Error=INVALID_API_KEY", "bad API key")
        scheme, _, rest = (self._header("Authorization") or "").partition(" ")
        identity, _, version_info = rest.partition(" ")
        client_id, _, security_token = identity.partition(":")
        device = None
        if scheme == "checkin" and client_id and security_token and version_info:
            device = self.service._device_for(client_id, security_token, version_info)
        if device is None:
            raise _Reply(401, "Error=AUTHENTICATION_FAILED", "bad checkin authorization")
        if device.registration is None:
            raise _Reply(401, "Error=NOT_REGISTERED", "device not registered")
        self._require_header("Content-Type", PROTOBUF)
        return device

    # Push endpoints: each returns (status, body, content type, note) or
    # raises _Reply; the stream serves its own response.

    def _serve_checkin(self, body: bytes, record: Record) -> _Result:
        self._require_header("Content-Type", JSON_TYPE)
        if body != CHECKIN_BODY:
            raise _Reply(400, "Error=BAD_CHECKIN_REQUEST", "bad check-in body")
        device = self.service._checkin()
        reply = json.dumps({"quarvin_id": device.client_id,
                            "security_token": device.security_token,
                            "version_info": device.version_info}).encode()
        return 200, reply, JSON_TYPE, "device checked in"

    def _registration_device(self, body: bytes, purge: bool) -> tuple[_Device, dict[str, str]]:
        scheme, _, identity = (self._header("Authorization") or "").partition(" ")
        client_id, _, security_token = identity.partition(":")
        device = None
        if scheme == "Venlogin" and client_id and security_token:
            device = self.service._device_for(client_id, security_token)
        if device is None:
            raise _Reply(401, "Error=AUTHENTICATION_FAILED", "bad Venlogin authorization")
        self._require_header("Content-Type", FORM_TYPE)
        try:
            pairs = [[urllib.parse.unquote_plus(part, errors="strict") for part in p.split("=", 1)]
                     for p in body.decode("ascii").split("&") if p]
        except UnicodeDecodeError:
            raise _Reply(400, "Error=BAD_FORM", "form is not URL-encoded UTF-8")
        expected = FORM_KEYS + (["delete"] if purge else [])
        if any(len(p) != 2 for p in pairs) or [k for k, _ in pairs] != expected:
            raise _Reply(400, "Error=BAD_FORM", "form pairs missing or out of order")
        form = dict(pairs)
        if form["device"] != device.client_id:
            raise _Reply(401, "Error=AUTHENTICATION_FAILED",
                         "form device differs from authorization")
        if form["info"] != device.version_info:
            raise _Reply(400, "Error=BAD_FORM", "form info differs from the version info")
        if not form["sender"] or form["X-scope"] != "*" or (purge and form["delete"] != "1"):
            raise _Reply(400, "Error=BAD_FORM", "bad sender, scope or delete value")
        return device, form

    def _serve_register(self, body: bytes, record: Record) -> _Result:
        device, form = self._registration_device(body, purge=False)
        token = self.service._register(device, form["app"], form["sender"])
        return 200, b"token=" + token.encode(), "text/plain", "registered"

    def _serve_purge(self, body: bytes, record: Record) -> _Result:
        device, _ = self._registration_device(body, purge=True)
        removed = self.service._purge(device)
        return 200, b"token=" + (removed or "none").encode(), "text/plain", "purged"

    def _serve_ack(self, body: bytes, record: Record) -> _Result:
        device = self._checkin_device()
        try:
            message_id = decode_ack_request(body)
        except (ValueError, UnicodeDecodeError):
            raise _Reply(400, "Error=BAD_ACK_REQUEST", "body is not an AckRequest")
        if not self.service._ack(device, message_id):
            raise _Reply(400, "Error=UNKNOWN_MESSAGE", "unknown message id")
        return 200, b"", PROTOBUF, "acknowledged"

    def _serve_subscribe(self, body: bytes, record: Record) -> _Result:
        return self._topic_request(body, subscribe=True)

    def _serve_unsubscribe(self, body: bytes, record: Record) -> _Result:
        return self._topic_request(body, subscribe=False)

    def _topic_request(self, body: bytes, subscribe: bool) -> _Result:
        target, _, query = self.path.partition("?")
        segments = target[len(TOPICS_PREFIX):].split("/")
        expected = 3 if subscribe else 4
        try:
            segments = [urllib.parse.unquote(s, errors="strict") for s in segments]
            pairs = [[urllib.parse.unquote(part, errors="strict") for part in p.split("=", 1)]
                     for p in query.split("&") if p]
        except UnicodeDecodeError:
            raise _Reply(400, "Error=BAD_URL", "URL is not UTF-8")
        if len(segments) != expected or segments[1:3] != ["rel", "topics"] or not segments[0]:
            raise _Reply(404, "Error=NOT_FOUND", "unknown topic path")
        scheme, _, access_token = (self._header("Authorization") or "").partition(" ")
        if scheme != "OAuth" or not access_token:
            raise _Reply(401, "Error=UNAUTHENTICATED", "bad OAuth authorization")
        self._require_header("Content-Type", JSON_TYPE)
        if subscribe:
            try:
                match = _SUBSCRIBE_BODY.fullmatch(body.decode("utf-8"))
            except UnicodeDecodeError:
                match = None
            if match is None:
                raise _Reply(400, "Error=BAD_BODY", "bad subscription body")
            topic = re.sub(r"\\(.)", r"\1", match.group(1), flags=re.DOTALL)
            is_public = match.group(2) is not None
            expected_keys = ["subscriber_token"]
        else:
            if body:
                raise _Reply(400, "Error=BAD_BODY", "unsubscription carries a body")
            topic = segments[3]
            is_public = topic != "Varno"
            expected_keys = (["subscription.is_public"] if is_public else []) + ["subscriber_token"]
        if is_public != (topic != "Varno"):
            raise _Reply(400, "Error=BAD_BODY", "is_public must be given for all but Varno")
        query_map = dict(p for p in pairs if len(p) == 2)
        if any(len(p) != 2 for p in pairs) or [p[0] for p in pairs] != expected_keys \
                or not query_map["subscriber_token"] \
                or query_map.get("subscription.is_public", "true") != "true":
            raise _Reply(400, "Error=BAD_QUERY", "query parameters missing or out of order")
        action = "subscribe" if subscribe else "unsubscribe"
        self.service._subscription(action, segments[0], topic, query_map["subscriber_token"],
                                   access_token, is_public)
        reply = {"public_topic_name": topic} if subscribe else {}
        return 200, json.dumps(reply).encode(), JSON_TYPE, action + "d"

    # The stream.

    def _start_chunked(self, status: int) -> None:
        self.send_response(status)
        self.send_header("Content-Type", PROTOBUF)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def _serve_stream(self, body: bytes, record: Record) -> None:
        device = self._checkin_device()
        if body:
            raise _Reply(400, "Error=BAD_BODY", "stream request carries a body")
        stream = self.service._open_stream(device)
        if stream is None:
            raise _Reply(503, "Error=STOPPING", "service stopping")
        self._note(record, 200, "stream %d" % stream.id)
        outcome = "client closed"
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._start_chunked(200)
            outcome = self._run_stream(stream)
        except OSError:
            self.close_connection = True
        finally:
            self.service._close_stream(stream, outcome)
        return None

    def _write_chunks(self, chunks: list[bytes]) -> None:
        for chunk in chunks:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))

    def _run_stream(self, stream: _Stream) -> str:
        """Writes the stream until it is ended, reset, stopped or closed by
        the client; returns how it ended."""
        watch_client = True
        last_write = time.monotonic()
        while True:
            batches, finish, (mode, size), keepalive = self.service._next_for_stream(stream)
            for batch in batches:
                self._write_chunks(cut_chunks(batch, mode, size))
                self.service._stream_wrote(stream, len(batch), 0)
                last_write = time.monotonic()
            if finish == "reset":
                self._drop_connection()
                return "reset"
            if finish in ("end", "stop"):
                self._end_stream(close=finish == "stop")
                return "ended" if finish == "end" else "stopped"
            wait = last_write + keepalive - time.monotonic()
            if wait <= 0:
                self._write_chunks([NOOP_ENTRY])
                self.service._stream_wrote(stream, 0, 1)
                last_write = time.monotonic()
                continue
            watched = [stream.wake_reader] + ([self.connection] if watch_client else [])
            readable, _, _ = select.select(watched, [], [], wait)
            if stream.wake_reader in readable:
                stream.wake_reader.recv(4096)
            if self.connection in readable:
                sent = self._client_sent()
                if sent == "closed":
                    self.close_connection = True
                    return "client closed"
                if sent == "read":
                    self._end_stream(close=True)
                    return "client sent data"
                watch_client = sent == "nothing"

    def _end_stream(self, close: bool) -> None:
        self._write_chunks([status_entry(0, "stream ended")])
        self.wfile.write(b"0\r\n\r\n")
        if close:
            self.close_connection = True

    def _client_sent(self) -> str:
        """What made the client's side readable during a stream: "closed"
        (the client closed the connection), "pipelined" (plain HTTP: a
        request, left in the socket for after the stream), "read" (TLS:
        bytes, read and dropped: TLS cannot peek through its records) or
        "nothing" (TLS: a record that is not complete yet)."""
        if not isinstance(self.connection, ssl.SSLSocket):
            try:
                data = self.connection.recv(1, socket.MSG_PEEK)
            except OSError:
                data = b""
            return "pipelined" if data else "closed"
        self.connection.settimeout(0)
        try:
            data = self.connection.recv(4096)
        except ssl.SSLWantReadError:
            return "nothing"
        except OSError:
            data = b""
        finally:
            self.connection.settimeout(None)
        return "read" if data else "closed"

    # Control API.

    def _control(self, name: str, body: bytes) -> None:
        service = self.service
        result: object
        try:
            args = json.loads(body or b"{}")
            if not isinstance(args, dict):
                raise ControlError(400, "the body must be a JSON object")
            if self.command == "GET" and name == "endpoints":
                result = service.endpoint_options()
            elif self.command == "GET" and name == "seen":
                result = service.seen()
            elif self.command != "POST":
                raise ControlError(404, "unknown control request")
            elif name == "clear":
                service.clear()
                result = {}
            elif name == "inject":
                messages = args.get("messages", [args])
                if not isinstance(messages, list) or not all(isinstance(m, dict) for m in messages):
                    raise ControlError(400, "messages must be a list of objects")
                result = {"message_ids": service.inject_many(messages, args.get("device"))}
            elif name in ("end", "reset"):
                how = service.end_streams if name == "end" else service.reset_streams
                result = {"streams": how(args.get("device"), args.get("stream"))}
            elif name == "force":
                service.force(args.get("endpoint", ""), args.get("status", -1),
                              args.get("count", 1), args.get("body"))
                result = {}
            elif name == "chunking":
                service.set_chunking(args.get("mode", ""), args.get("size", 1))
                result = {}
            elif name == "keepalive":
                interval = args.get("interval_ms")
                if not isinstance(interval, int) or interval <= 0:
                    raise ControlError(400, "interval_ms must be a positive integer")
                service.set_keepalive(interval / 1000.0)
                result = {}
            elif name == "wait":
                counter, at_least = args.get("counter"), args.get("at_least")
                timeout = min(float(args.get("timeout", 10)), 60.0)
                if not isinstance(counter, str) or not isinstance(at_least, int):
                    raise ControlError(400, "counter and at_least are required")
                reached = service.wait_for(counter, at_least, timeout)
                result = {"reached": reached, "value": service.count(counter)}
            else:
                raise ControlError(404, "unknown control request")
        except ControlError as error:
            self._send(error.status, json.dumps({"error": str(error)}).encode(), JSON_TYPE)
            log.info("control %s -> %d %s", name, error.status, error)
            return
        except (ValueError, TypeError) as error:
            self._send(400, json.dumps({"error": str(error)}).encode(), JSON_TYPE)
            log.info("control %s -> 400", name)
            return
        self._send(200, json.dumps(result).encode(), JSON_TYPE)
        log.info("control %s", name)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="""\
It prints its base URL (BASE: http://127.0.0.1:PORT, https:// with
--tls-cert) as the first line on stdout, then serves until Ctrl-C or
SIGTERM. A push client points its endpoint options at BASE/device,
BASE/registration, BASE/connection, BASE/stream and BASE/topics.

control API: JSON in and out, under BASE/control/ (400, 404 or 409 with
{"error": TEXT} when a request cannot be carried out)
  GET  endpoints  {option name: base URL} for the five endpoint options
  GET  seen       everything recorded: requests, acknowledgements,
                  streams, devices, counters
  POST clear      forget what was recorded and reset the counters
  POST inject     {"topic": T, "version": V}, optionally "data": {K: V}
                  and "device": ID; or {"messages": [{...}, ...]}: pushes
                  the messages to the newest open stream of the device
                  (default: every registered device); the client reports
                  version V + 1; answers {"message_ids": [...]}, 409
                  while no device is registered
  POST end        {} or {"device": ID} or {"stream": N}: end the matching
                  open streams cleanly; answers {"streams": count}
  POST reset      the same selection: cut their connections abruptly
  POST force      {"endpoint": E, "status": S, "count": N, "body": TEXT}:
                  answer the next N (default 1) requests of E (checkin,
                  register, purge, stream, ack, subscribe, unsubscribe)
                  with status S (0: close without an answer; count 0
                  cancels)
  POST chunking   {"mode": "entry" | "packed" | "bytes" | "fixed",
                  "size": N}: how stream entries are cut into HTTP chunks
  POST keepalive  {"interval_ms": N}: the keep-alive interval
  POST wait       {"counter": C, "at_least": N, "timeout": SECS}: waits
                  (at most 60 s) until counter C reaches N; answers
                  {"reached": bool, "value": n}

example (after a client registered):
  curl -X POST BASE/control/inject -d '{"topic": "Varno", "version": 41}'

The module's docstring has the details: each endpoint, the counters, TLS.""")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--keepalive-secs", type=float, default=20.0,
                        help="seconds without an entry before a stream gets a keep-alive "
                        "(default: 20)")
    parser.add_argument("--api-key", default=None,
                        help="the only X-Zent-Api-Key accepted (default: any)")
    parser.add_argument("--chunking", default="entry",
                        help="entry, packed, bytes or fixed:N")
    parser.add_argument("--tls-cert", metavar="FILE", default=None,
                        help="serve HTTPS only, with this PEM certificate chain")
    parser.add_argument("--tls-key", metavar="FILE", default=None,
                        help="the PEM private key (default: in the --tls-cert file)")
    parser.add_argument("--bind", metavar="ADDR", default="127.0.0.1",
                        help="the address to listen on (\"::\": every address of both "
                        "families)")
    parser.add_argument("--public-name", metavar="NAME", default=None,
                        help="the host name of the printed base URL (default: the address)")
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s loopback-push %(message)s")
    try:
        service = LoopbackPushService(args.port, args.api_key, args.keepalive_secs,
                                      args.chunking, args.tls_cert, args.tls_key,
                                      host=args.bind, public_name=args.public_name)
    except ValueError as error:
        parser.error(str(error))
    # Handled before the address is said: a parent may signal as soon as it
    # reads it.
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    service.start()
    print(service.base_url, flush=True)
    stop.wait()
    service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
