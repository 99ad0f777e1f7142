#!/usr/bin/python3.11
"""A loopback HTTP proxy for tests: CONNECT tunnels and plain-HTTP
forwarding on 127.0.0.1, with modes that refuse, and counters and a list
of what it was asked for.

Standard library only. Run it as a script:

    python3 tools/loopback_proxy.py [--port 0] [--refuse STATUS]
        [--realm REALM] [--credentials USER:PASSWORD]

It prints its URL (http://127.0.0.1:PORT) as the first line on stdout and
serves until it is interrupted or terminated (SIGINT or SIGTERM, handled
from before that line on: it stops and exits with status 0). Or import it:

    with LoopbackProxy() as proxy:
        proxy.url                    # "http://127.0.0.1:PORT"
        proxy.refuse(407)            # modes change at run time
        proxy.counters(), proxy.seen()

Every client connection has a thread of its own (and one more while it
relays); stop() closes every connection and joins the threads.

What it serves
--------------
- CONNECT HOST:PORT: answers 200 once it has connected to HOST:PORT, then
  relays bytes both ways until both sides have closed. A side's
  half-close (EOF) is passed on as a half-close; a reset or error on one
  side resets the other.
- A request in the absolute form (GET http://HOST:PORT/PATH HTTP/1.1):
  connects to HOST:PORT, passes the request on with the origin-form target
  (/PATH) and without Proxy-Authorization and Proxy-Connection, then relays
  both ways like a tunnel. So one client connection serves one origin, and
  the later requests of a kept-alive connection reach that origin as the
  client wrote them, in the absolute form, which HTTP/1.1 servers accept
  (tools/loopback_push_service.py does).
- A target that cannot be connected to, or that is not on this machine
  (only loopback addresses and "localhost" are dialled), gets 502. A
  request that cannot be parsed gets 400 (431 for a head over 64 KiB); an
  absolute-form target other than http:// gets 400.

Refusing
--------
refuse(STATUS) answers every tunnel and request with STATUS (400-599),
with "Proxy-Authenticate: Basic realm=REALM" when it is 407, and closes
the connection; refuse(None) ends it. require_credentials(USER, PASSWORD)
answers 407 to a tunnel or request without Basic credentials for USER and
PASSWORD in Proxy-Authorization; require_credentials(None) ends it.
Refusal comes first: a refusing proxy refuses also the right credentials.

Control API
-----------
Requests in the origin form (GET /control/...) are the proxy's own, JSON
in and out, never refused or forwarded:

    GET  /control/seen         {"counters": {...}, "seen": [[method, target], ...]}
    POST /control/clear        forget what was seen and reset the counters
    POST /control/refuse       {"status": S or null, "realm": R}
    POST /control/credentials  {"user": U, "password": P}, or {} for none
    POST /control/wait         {"counter": C, "at_least": N, "timeout": SECS}
                               waits (at most 60 s); {"reached": bool, "value": n}

Counters: connections (accepted), tunnels (CONNECT answered 200), forwarded
(requests passed on), refused (answered by refuse() or for credentials),
unreachable (502), malformed (400 or 431). Each is counted before the
client gets its answer. seen() lists (method, target) of every tunnel and
request, refused or not, as received.

Secrets: the log lines (logger "loopback_proxy", stderr for the script)
carry methods, hosts, ports and paths, never header values, query values,
user information of a URL or the proxy's credentials; seen() keeps no
header.
"""

import argparse
import base64
import hmac
import http
import ipaddress
import json
import logging
import re
import select
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse
from collections.abc import Callable
from types import TracebackType

log = logging.getLogger("loopback_proxy")

MAX_HEAD = 64 * 1024
COUNTERS = ("connections", "tunnels", "forwarded", "refused", "unreachable", "malformed")
_HOP_BY_HOP = {"proxy-authorization", "proxy-connection"}
_ABSOLUTE = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)(.*)", re.DOTALL)
_TOKEN = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")


class _Answer(Exception):
    """Ends a connection with an answer from the proxy itself."""

    def __init__(self, status: int, counter: str, note: str,
                 headers: tuple[tuple[str, str], ...] = ()) -> None:
        super().__init__(note)
        self.status = status
        self.counter = counter
        self.note = note
        self.headers = headers


class _Request:
    """A request head: the request line's parts and the header lines."""

    def __init__(self, method: str, target: str, version: str,
                 headers: list[tuple[str, str]]) -> None:
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


class LoopbackProxy:
    """An HTTP proxy on 127.0.0.1 (see the module's docstring).

    Thread-safe: modes, counters and the list of what was seen sit behind
    one condition.
    """

    def __init__(self, port: int = 0, *, refuse: int | None = None,
                 realm: str = "loopback-proxy",
                 credentials: tuple[str, str] | None = None,
                 connect_timeout: float = 5.0) -> None:
        self._requested_port = port
        self._connect_timeout = connect_timeout
        self._cond = threading.Condition()
        self._refuse: int | None = None
        self._realm = realm
        self._credentials: bytes | None = None
        self.refuse(refuse, realm)
        self.require_credentials(*(credentials or (None, None)))
        self._counts = dict.fromkeys(COUNTERS, 0)
        self._seen: list[tuple[str, str]] = []
        self._listener: socket.socket | None = None
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._threads: set[threading.Thread] = set()
        self._sockets: set[socket.socket] = set()
        self._closing = False

    # Life cycle.

    def start(self) -> "LoopbackProxy":
        listener = socket.create_server(("127.0.0.1", self._requested_port))
        listener.setblocking(False)     # a client gone before accept() must not block it
        self._listener = listener
        self._spawn(self._accept_loop, "loopback-proxy")
        log.info("serving on %s", self.url)
        return self

    def stop(self, timeout: float = 5.0) -> None:
        """Stops accepting, closes every connection and joins the threads."""
        with self._cond:
            self._closing = True
            sockets = list(self._sockets)
        self._wake_writer.send(b"x")
        for sock in sockets:
            _shutdown(sock)
        # A connection accepted just before the stop may still start its
        # thread (its socket is shut down already): join until none is left.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._cond:
                threads = list(self._threads)
            if not threads:
                break
            threads[0].join(max(0.0, deadline - time.monotonic()))
        if self._listener is not None:
            self._listener.close()
        self._wake_reader.close()
        self._wake_writer.close()
        log.info("stopped")

    def __enter__(self) -> "LoopbackProxy":
        return self.start()

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.stop()

    @property
    def port(self) -> int:
        if self._listener is None:
            raise RuntimeError("the proxy is not started")
        port: int = self._listener.getsockname()[1]
        return port

    @property
    def url(self) -> str:
        return "http://127.0.0.1:%d" % self.port

    # Modes.

    def refuse(self, status: int | None, realm: str | None = None) -> None:
        """Answers every tunnel and request with `status` (None: serve)."""
        if status is not None and (type(status) is not int or not 400 <= status <= 599):
            raise ValueError("the status must be an HTTP error code (400-599)")
        if realm is not None and not _is_realm(realm):
            raise ValueError("the realm must be printable ASCII without quotes")
        with self._cond:
            self._refuse = status
            self._realm = realm if realm is not None else self._realm

    def require_credentials(self, user: str | None, password: str | None = None) -> None:
        """Requires Basic credentials for `user` and `password` (None: none)."""
        if user is None:
            expected = None
        elif not isinstance(user, str) or not isinstance(password, str) or ":" in user:
            raise ValueError("credentials are a user without a colon and a password")
        else:
            expected = base64.b64encode(("%s:%s" % (user, password)).encode())
        with self._cond:
            self._credentials = expected

    # What it saw.

    def counters(self) -> dict[str, int]:
        with self._cond:
            return dict(self._counts)

    def count(self, counter: str) -> int:
        with self._cond:
            return self._counts.get(counter, 0)

    def seen(self) -> list[tuple[str, str]]:
        """(method, target) of every tunnel and request, in arrival order."""
        with self._cond:
            return list(self._seen)

    def clear(self) -> None:
        with self._cond:
            self._counts = dict.fromkeys(COUNTERS, 0)
            self._seen = []
            self._cond.notify_all()

    def wait_for(self, counter: str, at_least: int, timeout: float = 10.0) -> bool:
        """Waits until `counter` reaches `at_least`; returns whether it did."""
        with self._cond:
            return self._cond.wait_for(lambda: self._counts.get(counter, 0) >= at_least,
                                       timeout)

    def _count(self, counter: str) -> None:
        with self._cond:
            self._counts[counter] += 1
            self._cond.notify_all()

    # Threads and sockets, tracked for stop().

    def _spawn(self, target: Callable[..., None], name: str,
               *args: socket.socket) -> threading.Thread:
        def run() -> None:
            try:
                target(*args)
            finally:
                with self._cond:
                    self._threads.discard(thread)
        thread = threading.Thread(target=run, name=name, daemon=True)
        # Started under the lock, so that stop() never finds in the set a
        # thread it cannot join yet (start() returns once the thread runs;
        # the thread takes the lock only when it ends).
        with self._cond:
            self._threads.add(thread)
            thread.start()
        return thread

    def _track(self, sock: socket.socket) -> bool:
        """Adds a socket for stop() to close; False (and the socket
        closed) when the proxy is stopping."""
        with self._cond:
            if not self._closing:
                self._sockets.add(sock)
                return True
        sock.close()
        return False

    def _untrack(self, sock: socket.socket) -> None:
        with self._cond:
            self._sockets.discard(sock)
        sock.close()

    def _accept_loop(self) -> None:
        assert self._listener is not None
        while True:
            readable, _, _ = select.select([self._listener, self._wake_reader], [], [])
            if self._wake_reader in readable:
                return
            try:
                client, _ = self._listener.accept()
            except OSError:
                continue
            client.setblocking(True)
            if self._track(client):
                self._count("connections")
                self._spawn(self._serve, "loopback-proxy-connection", client)

    # One client connection.

    def _serve(self, client: socket.socket) -> None:
        upstream = None
        request: _Request | None = None
        try:
            head, extra = _read_head(client)
            if head is None:
                return
            request = _parse_head(head)
            if request.target.startswith("/"):
                self._control(client, request, extra)
                return
            with self._cond:
                self._seen.append((request.method, request.target))
            host, port, forward = self._destination(request)
            self._check_access(request)
            upstream = self._dial(host, port)
            if request.method == "CONNECT":
                self._count("tunnels")
                log.info("CONNECT %s -> tunnel", _loggable(request.target))
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                forward = b""
            else:
                self._count("forwarded")
                log.info("%s %s -> forwarded", request.method, _loggable(request.target))
            self._relay(client, upstream, forward + extra)
        except _Answer as answer:
            self._count(answer.counter)
            asked = "request" if request is None else "%s %s" % (
                request.method, _loggable(request.target))
            log.info("%s -> %d %s", asked, answer.status, answer.note)
            _send_answer(client, answer.status, answer.headers)
            _close_gently(client)
        except OSError as error:
            log.debug("connection ended: %s", type(error).__name__)
        finally:
            if upstream is not None:
                self._untrack(upstream)
            self._untrack(client)

    def _destination(self, request: _Request) -> tuple[str, int, bytes]:
        """The target's host and port, and the head to pass on (for a
        request in the absolute form)."""
        if request.method == "CONNECT":
            host, port = _authority(request.target, default_port=None)
            return host, port, b""
        match = _ABSOLUTE.fullmatch(request.target)
        if match is None:
            raise _Answer(400, "malformed", "target not in the absolute form")
        scheme, authority, rest = match.groups()
        if scheme.lower() != "http":
            raise _Answer(400, "malformed", "only http:// targets are forwarded")
        host, port = _authority(authority, default_port=80)
        origin = rest if rest.startswith("/") else "/" + rest
        lines = ["%s %s %s" % (request.method, origin, request.version)]
        lines += ["%s: %s" % header for header in request.headers
                  if header[0].lower() not in _HOP_BY_HOP]
        return host, port, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def _check_access(self, request: _Request) -> None:
        with self._cond:
            refuse, realm, expected = self._refuse, self._realm, self._credentials
        challenge = (("Proxy-Authenticate", 'Basic realm="%s"' % realm),)
        if refuse is not None:
            raise _Answer(refuse, "refused", "refused", challenge if refuse == 407 else ())
        if expected is not None:
            scheme, _, given = (request.header("Proxy-Authorization") or "").strip().partition(" ")
            if scheme.lower() != "basic" or not hmac.compare_digest(
                    given.strip().encode("latin-1"), expected):
                raise _Answer(407, "refused", "credentials required", challenge)

    def _dial(self, host: str, port: int) -> socket.socket:
        if not _on_this_machine(host):
            raise _Answer(502, "unreachable", "target not on this machine")
        try:
            upstream = socket.create_connection((host, port), timeout=self._connect_timeout)
        except OSError as error:
            raise _Answer(502, "unreachable", "unreachable (%s)" % type(error).__name__)
        upstream.settimeout(None)
        upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if not self._track(upstream):
            raise OSError("stopping")
        return upstream

    def _relay(self, client: socket.socket, upstream: socket.socket, first: bytes) -> None:
        """Sends `first` upstream, then relays both ways, each on its own
        thread, until both are done."""
        back = self._spawn(_pump, "loopback-proxy-relay", upstream, client)
        _pump(client, upstream, first)
        back.join()

    # Control API.

    def _control(self, client: socket.socket, request: _Request, extra: bytes) -> None:
        name = request.target.partition("?")[0]
        try:
            body = _read_body(client, request, extra)
            args = json.loads(body or b"{}")
            if not isinstance(args, dict):
                raise ValueError("the body must be a JSON object")
            result = self._control_request(request.method, name, args)
            status = 200
        except LookupError as error:
            status, result = 404, {"error": str(error)}
        except (ValueError, TypeError) as error:
            status, result = 400, {"error": str(error)}
        log.info("%s %s -> %d", request.method, name, status)
        _send_answer(client, status, (("Content-Type", "application/json"),),
                     json.dumps(result).encode())
        _close_gently(client)

    def _control_request(self, method: str, name: str, args: dict[str, object]) -> object:
        if method == "GET" and name == "/control/seen":
            return {"counters": self.counters(), "seen": self.seen()}
        if method != "POST":
            raise LookupError("unknown control request")
        if name == "/control/clear":
            self.clear()
        elif name == "/control/refuse":
            status, realm = args.get("status"), args.get("realm")
            if not (status is None or type(status) is int) or \
                    not (realm is None or isinstance(realm, str)):
                raise ValueError("status must be an integer or null, realm a string")
            self.refuse(status, realm)
        elif name == "/control/credentials":
            user, password = args.get("user"), args.get("password")
            if not (user is None or isinstance(user, str)) or \
                    not (password is None or isinstance(password, str)):
                raise ValueError("user and password must be strings")
            self.require_credentials(user, password)
        elif name == "/control/wait":
            counter, at_least = args.get("counter"), args.get("at_least")
            timeout = args.get("timeout", 10)
            if not isinstance(counter, str) or type(at_least) is not int or \
                    not isinstance(timeout, (int, float)):
                raise ValueError("counter and at_least are required")
            reached = self.wait_for(counter, at_least, min(float(timeout), 60.0))
            return {"reached": reached, "value": self.count(counter)}
        else:
            raise LookupError("unknown control request")
        return {}


# --- Bytes on the wire --------------------------------------------------------

def _read_head(sock: socket.socket) -> tuple[bytes | None, bytes]:
    """Reads up to the blank line after the headers: (head, bytes after it);
    head None when the client closed first."""
    data = b""
    while True:
        end = data.find(b"\r\n\r\n")
        if len(data) > MAX_HEAD and not 0 <= end <= MAX_HEAD:
            raise _Answer(431, "malformed", "head too large")
        if end >= 0:
            return data[:end], data[end + 4:]
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        data += chunk


def _parse_head(head: bytes) -> _Request:
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not _TOKEN.fullmatch(parts[0]) or not parts[1] \
            or parts[2] not in ("HTTP/1.0", "HTTP/1.1"):
        raise _Answer(400, "malformed", "bad request line")
    headers = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon or not _TOKEN.fullmatch(name):
            raise _Answer(400, "malformed", "bad header line")
        headers.append((name, value.strip(" \t")))
    return _Request(parts[0], parts[1], parts[2], headers)


def _authority(text: str, default_port: int | None) -> tuple[str, int]:
    """HOST:PORT (PORT optional with a default) -> (host, port)."""
    try:
        parts = urllib.parse.urlsplit("//" + text)
        port = parts.port if parts.port is not None else default_port
    except ValueError:
        port = None
    if port is None or not 0 < port < 65536 or not parts.hostname or parts.path \
            or parts.query or parts.fragment:
        raise _Answer(400, "malformed", "bad target host or port")
    return parts.hostname, port


def _on_this_machine(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _read_body(sock: socket.socket, request: _Request, extra: bytes) -> bytes:
    """A control request's body (Content-Length only, 1 MiB at most)."""
    length_text = request.header("Content-Length") or "0"
    if not length_text.isdigit() or int(length_text) > 1 << 20:
        raise ValueError("bad Content-Length")
    length = int(length_text)
    body = extra
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            raise ValueError("body cut short")
        body += chunk
    return body[:length]


def _send_answer(sock: socket.socket, status: int,
                 headers: tuple[tuple[str, str], ...] = (), body: bytes | None = None) -> None:
    try:
        reason = http.HTTPStatus(status).phrase
    except ValueError:
        reason = "Refused"
    if body is None:
        body = ("%d %s\n" % (status, reason)).encode()
        headers += (("Content-Type", "text/plain"),)
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    lines += ["%s: %s" % header for header in headers]
    lines += ["Content-Length: %d" % len(body), "Connection: close"]
    try:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
    except OSError:
        pass


def _close_gently(sock: socket.socket) -> None:
    """Ends the sending side, then reads what the client still sends
    (for a second at most) so that closing does not reset the connection
    before the client has read the answer."""
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(1.0)
        for _ in range(64):
            if not sock.recv(65536):
                break
    except OSError:
        pass


def _pump(source: socket.socket, sink: socket.socket, first: bytes = b"") -> None:
    """Sends `first`, then copies `source` to `sink` until EOF (passed on as
    a half-close) or an error (passed on as a reset)."""
    data = first
    while True:
        if data:
            try:
                sink.sendall(data)
            except OSError:
                _reset(source)
                return
        try:
            data = source.recv(65536)
        except OSError:
            _reset(sink)
            return
        if not data:
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            return


def _reset(sock: socket.socket) -> None:
    """Makes `sock` reset when it is closed, and wakes its reader."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.shutdown(socket.SHUT_RD)
    except OSError:
        pass


def _shutdown(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def _loggable(target: str) -> str:
    """A target for a log line: no user information, query values masked."""
    match = _ABSOLUTE.fullmatch(target)
    if match is None:
        return target.partition("?")[0] + ("?<redacted>" if "?" in target else "")
    scheme, authority, rest = match.groups()
    path, question, _ = rest.partition("?")
    return "%s://%s%s%s" % (scheme, authority.rpartition("@")[2], path,
                             "?<redacted>" if question else "")


def _is_realm(text: str) -> bool:
    return all(32 <= ord(c) < 127 for c in text) and '"' not in text and "\\" not in text


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--refuse", type=int, default=None, metavar="STATUS",
                        help="answer every tunnel and request with STATUS (400-599)")
    parser.add_argument("--realm", default="loopback-proxy",
                        help="the realm of a 407's Proxy-Authenticate")
    parser.add_argument("--credentials", default=None, metavar="USER:PASSWORD",
                        help="require these Basic credentials in Proxy-Authorization")
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s loopback-proxy %(message)s")
    credentials = None
    if args.credentials is not None:
        user, colon, password = args.credentials.partition(":")
        if not colon:
            parser.error("--credentials takes USER:PASSWORD")
        credentials = (user, password)
    try:
        proxy = LoopbackProxy(args.port, refuse=args.refuse, realm=args.realm,
                              credentials=credentials)
        proxy.start()
    except (ValueError, OSError) as error:
        parser.error(str(error))
    # Handled before the URL is printed: whoever reads it may signal at once.
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    print(proxy.url, flush=True)
    stop.wait()
    proxy.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
