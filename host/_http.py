"""The core's HttpClient on aiohttp: one task per request on the host's
loop, kept connections per origin, TLS against the system's trust store and
proxies from the environment."""

from __future__ import annotations

import asyncio
import asyncio.staggered
import collections
import contextvars
import dataclasses
import functools
import io
import itertools
import logging
import os
import re
import socket
import ssl
import time
import traceback
import urllib.parse
import urllib.request
from collections.abc import Callable
from typing import Any, Protocol, TypeVar

import aiohttp
import aiohttp.client_proto
import aiohttp.connector
import yarl

import corva

from corva.proto.status_proto import Status
from corva.transport.http_client import HttpClient, RequestContext
from corva.transport.http_delegate import HttpDelegate

from ._loop import ErrorHandler, log_error, on_thread_of, report

__all__ = ["AiohttpClient", "Exchange"]

log = logging.getLogger("corva.host")

T = TypeVar("T")

# HttpMethod's values; PATCH (5) has no Python member.
_METHODS = {0: "GET", 1: "POST", 2: "PUT", 3: "HEAD", 4: "DELETE", 5: "PATCH"}
# How much of a request body one delegate read asks for, and the most a body
# may hold (the core's bodies are small; this stops a delegate that never
# says it is done).
_READ_SIZE = 64 * 1024
_MAX_BODY = 16 * 1024 * 1024
_LARGE_BODY = 1024 * 1024
# A header name is an HTTP token; a value holds no line break or NUL.
_TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_BAD_VALUE = re.compile(r"[\r\n\x00]")


@dataclasses.dataclass(frozen=True)
class Exchange:
    """One request as the client ended it, kept only when the client keeps a
    history."""

    method: str
    """"GET", "POST", ..., or "?" for a method the client does not know."""
    url: str
    """The request's URL without its query (which may carry a token)."""
    status: Status
    """The completion status handed to the delegate."""
    code: int | None
    """The HTTP response code, None when no response arrived."""


class _Socket(Protocol):
    """What the client uses of a connection's socket (asyncio hands out a
    restricted view of it)."""

    def fileno(self) -> int: ...

    def shutdown(self, how: int) -> None: ...


def _shut(sock: _Socket) -> None:
    """Shuts a connection's socket down both ways: its transport then sees
    the end and closes itself, whatever state it was left in."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:                     # closed already, or never connected
        pass


class _ConnectTimeout(TimeoutError):
    """Connecting ran out of the client's connect_timeout; `what` says the
    step it was at: the name being resolved, the addresses being tried, the
    proxy that did not answer, the TLS handshake."""

    def __init__(self, what: str) -> None:
        super().__init__(what)
        self.what = what


class _Progress:
    """What connecting is doing now, for the record of a time-out."""

    __slots__ = ("what",)

    def __init__(self, what: str) -> None:
        self.what = what


_connecting: contextvars.ContextVar[_Progress | None] = contextvars.ContextVar(
    "corva_host_connecting", default=None)


def _step(what: str) -> None:
    progress = _connecting.get()
    if progress is not None:
        progress.what = what


def _interleave(infos: list[_AddrInfo]) -> list[_AddrInfo]:
    """The addresses in the resolver's order, alternating families (first
    the first one's), as dual-stack connecting tries them."""
    families: dict[int, collections.deque[_AddrInfo]] = {}
    for info in infos:
        families.setdefault(info[0], collections.deque()).append(info)
    queues = list(families.values())
    ordered: list[_AddrInfo] = []
    while queues:
        for queue in list(queues):
            ordered.append(queue.popleft())
            if not queue:
                queues.remove(queue)
    return ordered


def _address_text(info: _AddrInfo) -> str:
    host, port = info[4][0], info[4][1]
    return ("[%s]:%d" if info[0] == socket.AF_INET6 else "%s:%d") % (host, port)


class _Connector(aiohttp.TCPConnector):
    """aiohttp's connector, with what the client needs of connecting:

    - Dual stack: a new connection tries the resolved addresses in the
      resolver's order, alternating families, and starts the next attempt
      `happy_eyeballs_delay` seconds after the last began, or at once when
      one fails (asyncio's staggered race); the first to connect wins and
      the others are closed. Proxies are reached the same way.
    - One deadline: `connect_timeout` bounds the whole of connecting, from
      waiting for a free connection of the origin through name resolution,
      TCP to each address and a proxy's CONNECT answer to the TLS handshake
      (_ConnectTimeout, naming the step).
    - At most `per_origin` connections per origin, in use and kept.
    - `on_resolved(name, addresses)` hears each name it resolved.
    - Notes the socket and transport of each connection it hands out: the
      client's, to make sure every connection is closed when the client
      closes, and the request's, to abort it when the request fails.

    A connection's write buffer may hold a whole request body: the body is
    in memory anyway, and a writer that never pauses leaves no waiter behind
    when a stalled peer's connection is dropped (aiohttp 3.8 would leave it
    failed and unread, which asyncio reports)."""

    def __init__(self, sockets: set[_Socket], requests: dict[asyncio.Task[None], _Request],
                 ssl_context: ssl.SSLContext, keepalive_timeout: float,
                 connect_timeout: float | None, per_origin: int,
                 on_resolved: Callable[[str, list[str]], None] | None,
                 happy_eyeballs_delay: float = 0.25) -> None:
        super().__init__(ssl=ssl_context, limit=0, limit_per_host=per_origin,
                         keepalive_timeout=keepalive_timeout)
        self._sockets = sockets
        self._requests = requests
        self._connect_timeout = connect_timeout
        self._on_resolved = on_resolved
        self._happy_eyeballs_delay = happy_eyeballs_delay
        # Lookups that a deadline left behind (they go on for others).
        self._lookups: set[asyncio.Future[Any]] = set()

    def _close(self) -> None:
        for lookup in list(self._lookups):
            lookup.cancel()
        super()._close()

    async def connect(self, req: aiohttp.ClientRequest, traces: list[Any],
                      timeout: aiohttp.ClientTimeout) -> aiohttp.connector.Connection:
        progress = _Progress("waiting for a free connection to %s:%s" % (req.host, req.port))
        token = _connecting.set(progress)
        deadline = asyncio.timeout(self._connect_timeout)
        try:
            async with deadline:
                connection = await super().connect(req, traces, timeout)
        except TimeoutError:
            if deadline.expired():
                raise _ConnectTimeout(progress.what) from None
            raise
        finally:
            _connecting.reset(token)
        transport = connection.transport
        sock: _Socket | None = None if transport is None else transport.get_extra_info("socket")
        if transport is not None and sock is not None:
            transport.set_write_buffer_limits(high=_MAX_BODY + _READ_SIZE)
            if sock not in self._sockets:
                # Forget those closed since (the set holds the open ones).
                for closed in [s for s in self._sockets if s.fileno() == -1]:
                    self._sockets.discard(closed)
                self._sockets.add(sock)
            # A request connects from its own task.
            task = asyncio.current_task()
            request = self._requests.get(task) if task is not None else None
            if request is not None:
                request.socket = sock
                request.transport = transport
        return connection

    async def _resolve_host(self, host: str, port: int,
                            traces: list[Any] | None = None) -> list[dict[str, Any]]:
        _step("resolving %s" % host)
        hosts: list[dict[str, Any]] = await super()._resolve_host(host, port, traces=traces)
        if self._on_resolved is not None:
            self._on_resolved(host, [str(h["host"]) for h in hosts])
        return hosts

    async def _create_direct_connection(
            self, req: aiohttp.ClientRequest, traces: list[Any], timeout: aiohttp.ClientTimeout,
            *, client_error: type[Exception] = aiohttp.ClientConnectorError,
    ) -> tuple[asyncio.Transport, aiohttp.client_proto.ResponseHandler]:
        host, port = req.url.raw_host, req.port
        assert host is not None and port is not None
        resolving = asyncio.ensure_future(self._resolve_host(host, port, traces=traces))
        try:
            # Others may wait for the same lookup: this caller's cancel must
            # not end it for them.
            hosts = await asyncio.shield(resolving)
        except asyncio.CancelledError:
            if not resolving.done():
                self._lookups.add(resolving)
                resolving.add_done_callback(self._lookups.discard)
                resolving.add_done_callback(_consume)
            raise
        except OSError as error:
            raise client_error(req.connection_key, error) from error
        infos = _interleave([info for h in hosts for info in _numeric_info(h)])
        if not infos:
            raise client_error(req.connection_key, OSError("no address for %s" % host))
        addresses = ", ".join(_address_text(i) for i in infos)
        named = "%s:%s" % (host, port)
        _step("connecting to %s" % (named if addresses == named else
                                     "%s (%s)" % (named, addresses)))
        sock = await self._race(req, infos, client_error)
        try:
            context = self._get_ssl_context(req)
            if context is not None:
                address = _address_text((sock.family, sock.type, sock.proto, "",
                                         sock.getpeername()))
                named = "%s:%s" % (host, port)
                _step("TLS with %s" % (named if address in (named, "[%s]:%s" % (host, port))
                                       else "%s (%s)" % (named, address)))
            try:
                transport, protocol = await self._loop.create_connection(
                    self._factory, sock=sock, ssl=context,
                    server_hostname=host if context is not None else None)
            except ssl.CertificateError as error:
                raise aiohttp.ClientConnectorCertificateError(req.connection_key, error) from error
            except ssl.SSLError as error:
                raise aiohttp.ClientConnectorSSLError(req.connection_key, error) from error
            except OSError as error:
                if isinstance(error, TimeoutError):
                    raise
                raise client_error(req.connection_key, error) from error
        except BaseException:
            sock.close()
            raise
        if client_error is aiohttp.ClientProxyConnectionError:
            _step("waiting for the proxy %s:%s to open the tunnel" % (host, port))
        return transport, protocol

    async def _start_tls_connection(
            self, underlying_transport: asyncio.Transport, req: aiohttp.ClientRequest,
            timeout: aiohttp.ClientTimeout,
            client_error: type[Exception] = aiohttp.ClientConnectorError,
    ) -> tuple[asyncio.BaseTransport, aiohttp.client_proto.ResponseHandler]:
        _step("TLS with %s:%s through the proxy" % (req.host, req.port))
        return await super()._start_tls_connection(underlying_transport, req, timeout,
                                                   client_error)

    async def _race(self, req: aiohttp.ClientRequest, infos: list[_AddrInfo],
                    client_error: type[Exception]) -> socket.socket:
        """The socket of the first address that connects, asyncio's
        staggered race over `infos`; the client's error type with the first
        address's failure when none does."""
        loop = self._loop
        won: list[socket.socket] = []

        async def attempt(info: _AddrInfo) -> socket.socket:
            family, kind, proto, _, address = info
            sock = socket.socket(family, kind, proto)
            try:
                sock.setblocking(False)
                await loop.sock_connect(sock, address)
            except BaseException:
                sock.close()
                raise
            won.append(sock)
            return sock

        try:
            sock, _, errors = await asyncio.staggered.staggered_race(
                [functools.partial(attempt, info) for info in infos],
                self._happy_eyeballs_delay)
        except BaseException:
            for sock in won:            # chosen, then the race was cancelled
                sock.close()
            raise
        if sock is None:
            first = next((e for e in errors if isinstance(e, OSError)), None)
            raise client_error(req.connection_key, first or OSError("cannot connect"))
        return sock  # type: ignore[no-any-return]


_AddrInfo = tuple[int, int, int, str, tuple[Any, ...]]


def _numeric_info(h: dict[str, Any]) -> list[_AddrInfo]:
    """The socket address of one resolved entry (numeric: no lookup)."""
    try:
        return [(int(family), int(kind), proto, name, tuple(address))
                for family, kind, proto, name, address in socket.getaddrinfo(
                    h["host"], h["port"], h["family"], socket.SOCK_STREAM, h["proto"],
                    socket.AI_NUMERICHOST | socket.AI_NUMERICSERV)][:1]
    except (OSError, UnicodeError):
        return []


def _connect_timeout_of(error: BaseException) -> _ConnectTimeout | None:
    """The connector's time-out behind `error` (aiohttp wraps it), if any."""
    seen: BaseException | None = error
    while seen is not None:
        if isinstance(seen, _ConnectTimeout):
            return seen
        seen = seen.__cause__ or seen.__context__
    return None


def _consume(future: asyncio.Future[Any]) -> None:
    if not future.cancelled():
        future.exception()


class _FailureLog:
    """Says the failures of each origin (host:port) once: the first of a
    series as a WARNING on ``corva.host``, the ones after it at INFO, until
    a success, which is said at INFO with how many attempts failed and for
    how long. At most `limit` origins are followed; the oldest is forgotten
    first."""

    def __init__(self, limit: int = 64) -> None:
        self._series: collections.OrderedDict[str, tuple[int, float]] = collections.OrderedDict()
        self._limit = limit

    def failed(self, origin: str, text: str, *args: object) -> None:
        count, since = self._series.pop(origin, (0, time.monotonic()))
        log.log(logging.WARNING if count == 0 else logging.INFO, text, *args)
        self._series[origin] = (count + 1, since)
        while len(self._series) > self._limit:
            self._series.popitem(last=False)

    def succeeded(self, origin: str) -> None:
        series = self._series.pop(origin, None)
        if series is not None:
            count, since = series
            log.info("%s answered again, after %d failed attempt%s over %.1f s", origin, count,
                     "" if count == 1 else "s", time.monotonic() - since)


class _Cancelled(Exception):
    """The request's cancel flag was found set."""


class _Failed(Exception):
    """The request ends with `status`; the reason is logged already."""

    def __init__(self, status: Status) -> None:
        super().__init__(status.name)
        self.status = status


class _Request:
    """One request between Execute and its completion. Its delegate is
    touched on the loop's thread only, and dropped there by the completion,
    so that the core's delegate is destroyed on that thread."""

    __slots__ = ("number", "method", "url", "headers", "has_body", "has_async_body",
                 "idle", "delegate", "task", "code", "broken", "socket", "transport",
                 "response")

    def __init__(self, number: int, delegate: HttpDelegate) -> None:
        self.number = number
        self.delegate: HttpDelegate | None = delegate
        self.method = "?"
        self.url = ""
        self.headers: list[tuple[str, str]] = []
        self.has_body = False
        self.has_async_body = False
        self.idle: float | None = None
        self.task: asyncio.Task[None] | None = None
        self.code: int | None = None
        self.broken: str | None = None
        # The connection made for this request (its socket and transport),
        # and its response once it began: what a failed request may tear
        # down (see AiohttpClient._tear_down).
        self.socket: _Socket | None = None
        self.transport: asyncio.Transport | None = None
        self.response: aiohttp.ClientResponse | None = None

    def read(self, context: RequestContext) -> None:
        """Copies what the client needs of the record (only valid during
        Execute); a record it cannot read marks the request broken."""
        try:
            self.method = _METHODS.get(int(context.http_method), "?")
            self.url = context.url
            self.headers = list(context.headers)
            self.has_body = bool(context.has_body_data_sender)
            self.has_async_body = bool(context.has_async_data_reader)
            max_idle = int(context.max_idle_seconds)
        except (UnicodeDecodeError, ValueError, TypeError) as error:
            self.broken = "the request's record cannot be read (%s)" % type(error).__name__
            return
        self.idle = float(max_idle) if max_idle > 0 else None

    def where(self) -> str:
        """The request for a log line: method and URL without its query."""
        return "%s %s" % (self.method, _without_query(self.url))


def _without_query(url: str) -> str:
    """The URL for a log line or a history entry: no query, no user or
    password, and nothing that is not printable ASCII (percent-encoded), so
    that a line break in it cannot forge a log line."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return "<a malformed URL>"
    netloc = parts.netloc.rpartition("@")[2]
    return _escape(urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, "", "")))


_NOT_PRINTABLE_ASCII = re.compile(r"[^\x21-\x7e]+")


def _escape(text: str) -> str:
    """`text` with every character that is not printable ASCII
    percent-encoded as UTF-8."""
    return _NOT_PRINTABLE_ASCII.sub(
        lambda m: urllib.parse.quote(m.group(0), safe="", errors="backslashreplace"), text)


def _settle(future: asyncio.Future[T], value: T) -> None:
    if not future.done():
        future.set_result(value)


class AiohttpClient(HttpClient):
    """The core's HttpClient, on aiohttp and the host's asyncio loop.

    Execute (from any thread) copies the request's record and starts a task
    on the loop; every call of the request's HttpDelegate runs on the loop's
    thread, never inside Execute, in this order: IsOnline; the body reads;
    the response code, each header (names and values as the bytes received)
    and each piece of the body as it arrives; OnResponseComplete, exactly
    once. Completion statuses:

    ==========================  ===================================================
    SUCCESS                     the exchange completed (whatever the HTTP code)
    UNAVAILABLE_WHILE_OFFLINE   the delegate said the machine is offline; nothing
                                was sent
    CANCELLED                   the delegate's cancel flag was set, or the client
                                was closed (also a request handed to it once its
                                loop is closed: then completed inside Execute)
    TIMEOUT_EXCEEDED            no byte came for the request's idle limit (its
                                ``max_idle_seconds``, else ``idle_timeout``), or
                                no connection within ``connect_timeout``
    NETWORK_TRANSPORT_ERROR     anything else: refused, reset or cut connections,
                                a body cut short, an answer past ``max_answer``, a
                                TLS or proxy failure, a URL or header the client
                                refuses
    ==========================  ===================================================

    Connections: one aiohttp session per client, so connections are kept
    and reused per origin (a request waiting for its response, such as the
    push stream, holds its own), idle ones for ``keepalive_timeout``
    seconds, at most ``per_origin`` of an origin at once, in use and kept
    (a request past them waits for one, within its ``connect_timeout``);
    TCP_NODELAY is set on each. A new connection tries the name's addresses
    in the resolver's order, alternating IPv6 and IPv4, the next one 0.25 s
    after the last began or at once when one fails; the first to connect
    wins (dual stack, as asyncio's staggered race does it), so an address
    whose path drops packets costs a quarter of a second, not the whole
    limit. ``connect_timeout`` bounds the whole of connecting: waiting for
    a connection of the origin, the name's resolution, TCP to each address,
    a proxy's answer to CONNECT and the TLS handshake; running out of it is
    TIMEOUT_EXCEEDED, with a warning that names the step: the name, the
    addresses, the proxy. ``on_resolved(name, addresses)`` hears every
    resolution. No redirect is followed, no cookie is kept, and the body is
    handed over as it came (no decompression; the client asks for none).
    The request goes out with the core's URL, method, headers and body as
    they are; the client adds only Host, User-Agent (``user_agent``, unless
    the core gave one), Accept and Content-Length.

    Answers: the body of a request with an idle limit of its own (the push
    stream) may go on without end; any other answer may hold at most
    ``max_answer`` bytes (1 MiB): one that says it is longer, or grows
    longer, ends with NETWORK_TRANSPORT_ERROR and a warning, and what came
    of it goes nowhere else than to the delegate that is then completed.

    TLS: certificates are verified against ``ssl_context``, by default
    ``ssl.create_default_context()`` made when the client is made (so
    ``SSL_CERT_FILE`` and ``SSL_CERT_DIR`` are honoured). A refused
    certificate ends the request before anything is sent.

    Proxies: read from the environment at each request as Python's urllib
    reads them (``getproxies``: ``HTTPS_PROXY``/``HTTP_PROXY``, and
    ``proxy_bypass``: ``NO_PROXY``). https URLs go through a CONNECT tunnel,
    http URLs are forwarded by the proxy. Only http:// proxies are used; a
    proxy URL's user and password become Basic proxy credentials, sent as
    UTF-8. A proxy that refuses the tunnel, cannot be reached or is not an
    http:// proxy ends the request with NETWORK_TRANSPORT_ERROR.

    Failures are said once per origin (host:port): the first of a series is
    a WARNING on ``corva.host`` that names the origin (or the proxy) and the
    reason: a refused or timed-out connection, a name that does not
    resolve, a TLS or proxy failure, an HTTP error, a redirect or a web page
    (text/html) where the service should answer, an answer past the cap.
    The failures after it are INFO until an answer of the service, which is
    said at INFO with how many attempts failed and for how long. A stream
    that goes silent or is cut short is INFO.

    Cancellation: the delegate's cancel flag is read after every delegate
    call and soon after every call into the core that the host makes
    (``cancel_check_soon``, which code that sets a flag elsewhere calls
    too, from any thread); a set flag cancels the request's task and aborts
    the connection its response still holds (one already handed back to
    the pool is left alone). Nothing polls the flags, unless ``cancel_poll``
    asks for it every that many seconds while requests are open.

    Log lines (logger ``corva.host``) name a request by its method and its
    URL without the query, and never carry a header value, a body, a
    credential or a library error's text. What a delegate call raises (an
    application callback that the core called) goes to ``on_error``
    (default: logged with its traceback); the exchange goes on, except when
    IsOnline or a body read raised, which ends it with
    NETWORK_TRANSPORT_ERROR.

    Limits are seconds above 0; ``idle_timeout``, ``connect_timeout`` and
    ``cancel_poll`` may also be None, for none (ValueError otherwise:
    aiohttp would read 0 as no limit). ``per_origin`` is at least 2 (the
    stream holds one connection for good), ``max_answer`` at least 1.

    ``history``: how many ended requests to keep in ``history`` (an
    ``Exchange`` each, newest last), for tests and diagnostics; 0 (or less)
    keeps none. Nothing else is kept per request once it has ended.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop, *,
                 ssl_context: ssl.SSLContext | None = None,
                 on_error: ErrorHandler | None = None,
                 idle_timeout: float | None = 60.0,
                 connect_timeout: float | None = 30.0,
                 keepalive_timeout: float = 60.0,
                 cancel_poll: float | None = None,
                 max_answer: int = 1 << 20,
                 per_origin: int = 8,
                 on_resolved: Callable[[str, list[str]], None] | None = None,
                 user_agent: str = "corva-host/" + corva.__version__,
                 history: int = 0) -> None:
        HttpClient.__init__(self)
        for name, value, none_allowed in (("idle_timeout", idle_timeout, True),
                                          ("connect_timeout", connect_timeout, True),
                                          ("keepalive_timeout", keepalive_timeout, False),
                                          ("cancel_poll", cancel_poll, True)):
            # 0 would mean "no limit" to aiohttp and a busy loop to the poll.
            if not ((value is None and none_allowed) or
                    (isinstance(value, (int, float)) and value > 0)):
                raise ValueError("%s must be a number of seconds above 0%s, not %r"
                                 % (name, " or None" if none_allowed else "", value))
        for name, value, least in (("max_answer", max_answer, 1), ("per_origin", per_origin, 2)):
            # The stream holds one connection of its origin for good.
            if not isinstance(value, int) or isinstance(value, bool) or value < least:
                raise ValueError("%s must be a whole number of at least %d, not %r"
                                 % (name, least, value))
        self.loop: asyncio.AbstractEventLoop = loop
        self.ssl_context: ssl.SSLContext = ssl_context or ssl.create_default_context()
        self.idle_timeout: float | None = idle_timeout
        self.connect_timeout: float | None = connect_timeout
        self.keepalive_timeout: float = keepalive_timeout
        self.cancel_poll: float | None = cancel_poll
        self.max_answer: int = max_answer
        self.per_origin: int = per_origin
        self.user_agent: str = user_agent
        self.history: collections.deque[Exchange] | None = (
            collections.deque(maxlen=history) if history > 0 else None)
        self._on_error: ErrorHandler = on_error or log_error
        self._numbers = itertools.count(1)
        self._failures = _FailureLog()
        self._on_resolved = on_resolved
        self._queued: dict[int, _Request] = {}      # Execute called, task not started
        self._tasks: dict[asyncio.Task[None], _Request] = {}    # started, not completed
        self._session: aiohttp.ClientSession | None = None
        self._sockets: set[_Socket] = set()
        self._poll_handle: asyncio.TimerHandle | None = None
        self._check_queued = False
        self._closed = False

    # --- The core's side --------------------------------------------------

    def Execute(self, request_context: RequestContext, delegate: HttpDelegate) -> None:
        """Starts the request on the loop (from any thread)."""
        request = _Request(next(self._numbers), delegate)
        del delegate
        request.read(request_context)
        self._queued[request.number] = request
        try:
            if on_thread_of(self.loop):
                self.loop.call_soon(self._start, request.number)
            else:
                self.loop.call_soon_threadsafe(self._start, request.number)
        except RuntimeError:
            # The loop is closed: nothing can run the request any more. It is
            # completed here, the one delegate call made inside Execute.
            if self._queued.pop(request.number, None) is not None:
                log.debug("%s cancelled: the host's loop is closed", request.where())
                self._finish(request, Status.CANCELLED)

    def open_requests(self) -> int:
        """Requests started and not completed yet."""
        return len(self._queued) + len(self._tasks)

    def cancel_check_soon(self) -> None:
        """Reads the open requests' cancel flags once more, soon, on the
        loop. From any thread: call it after setting a flag outside the
        loop's calls into the core (the host calls it after each of those)."""
        if not on_thread_of(self.loop):
            try:
                self.loop.call_soon_threadsafe(self.cancel_check_soon)
            except RuntimeError:        # the loop is closed
                pass
            return
        if not self._check_queued and self._tasks:
            self._check_queued = True
            self.loop.call_soon(self._check_cancelled)

    def forget_names(self) -> None:
        """Forgets what the client's names resolved to (a network change may
        have changed the answers); on the loop's thread."""
        if self._session is not None:
            connector = self._session.connector
            if isinstance(connector, aiohttp.TCPConnector):
                connector.clear_dns_cache()

    def reset_stranded(self, stranded: Callable[[Any], bool]) -> int:
        """Resets each open connection of the client, in use or kept, for
        which `stranded(socket)` holds (a network change left it without a
        way to its peer): its request, if any, ends with
        NETWORK_TRANSPORT_ERROR; a kept one is never used again. On the
        loop's thread; returns how many."""
        count = 0
        for sock in [s for s in self._sockets if s.fileno() != -1]:
            try:
                lost = stranded(sock)
            except (OSError, ValueError):
                continue
            if lost:
                _shut(sock)
                count += 1
        return count

    async def aclose(self) -> None:
        """Cancels every open request (each completes with CANCELLED before
        this returns), closes the connections and refuses later requests
        (they complete with CANCELLED). On the loop's thread."""
        self._closed = True
        if self._poll_handle is not None:
            self._poll_handle.cancel()
            self._poll_handle = None
        for number in list(self._queued):
            request = self._queued.pop(number)
            self._finish(request, Status.CANCELLED)
        tasks = list(self._tasks)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        session, self._session = self._session, None
        if session is not None:
            await session.close()
        await self._close_sockets(grace=1.0)

    # --- A request's task ---------------------------------------------------

    def _start(self, number: int) -> None:
        request = self._queued.pop(number, None)
        if request is None:             # completed by aclose already
            return
        if self._closed:
            self._finish(request, Status.CANCELLED)
            return
        request.task = self.loop.create_task(self._run(request), name="corva-http-%d" % number)
        self._tasks[request.task] = request
        self._arm_poll()

    async def _run(self, request: _Request) -> None:
        status = Status.NETWORK_TRANSPORT_ERROR
        try:
            status = await self._exchange(request)
        except (asyncio.CancelledError, _Cancelled):
            status = Status.CANCELLED
        except _Failed as failed:
            status = failed.status
        except Exception as error:      # a fault of the host or the library
            # Its text may quote what it was given (a credential, say): the
            # record carries the type and where it was raised, not the text.
            log.error("%s: failed unexpectedly: %s\n%s", request.where(), type(error).__name__,
                      "".join(traceback.format_tb(error.__traceback__)).rstrip())
        finally:
            if request.task is not None:
                self._tasks.pop(request.task, None)
            request.task = None
            if status != Status.SUCCESS:
                self._tear_down(request)
            request.socket = request.transport = request.response = None
            self._finish(request, status)

    def _tear_down(self, request: _Request) -> None:
        """Aborts the connection a failed request still holds: its
        response's, while the response holds it, or the one made for it when
        no response began (the library closes that one and never pools it).
        A connection handed back to the pool, which another request may use
        by now, is left alone. Aborting drops what waits to be written, which
        a peer that stopped reading would otherwise hold open."""
        response = request.response
        transport: asyncio.Transport | None
        if response is not None:
            connection = response.connection
            transport = None if connection is None else connection.transport
        else:
            transport = request.transport
        if transport is None:
            return
        try:
            transport.abort()
        except (AttributeError, RuntimeError):
            # An SSL transport closed twice has dropped its protocol and
            # cannot abort: end its socket instead.
            if request.socket is not None:
                _shut(request.socket)

    async def _exchange(self, request: _Request) -> Status:
        if request.broken is not None:
            log.warning("%s: %s", request.where(), request.broken)
            return Status.NETWORK_TRANSPORT_ERROR
        if not self._ask(request, lambda d: bool(d.IsOnline())):
            return Status.UNAVAILABLE_WHILE_OFFLINE
        url = self._target(request)
        body = await self._read_body(request) if (request.has_body or
                                                  request.has_async_body) else None
        self._raise_if_cancelled(request)
        proxy, proxy_auth = self._proxy_for(request, url)
        # aiohttp writes a large bytes body in one go and warns about it; a
        # file-like body is written in pieces.
        payload: bytes | io.BytesIO | None = (io.BytesIO(body) if body is not None and
                                           len(body) > _LARGE_BODY else body)
        idle = request.idle if request.idle is not None else self.idle_timeout
        # Connecting has its own deadline, the connector's.
        timeout = aiohttp.ClientTimeout(total=None, connect=None, sock_connect=None,
                                        sock_read=idle)
        origin = "%s:%s" % (url.host, url.port)
        failures = self._failures
        try:
            async with self._client_session().request(
                    request.method, url, headers=request.headers, data=payload,
                    allow_redirects=False, timeout=timeout, proxy=proxy,
                    proxy_auth=proxy_auth) as response:
                request.response = response
                request.code = response.status
                # Only the stream (the one request with an idle limit of its
                # own) may go on without end; other answers are capped.
                cap = self.max_answer if request.idle is None else None
                length = response.content_length
                if cap is not None and length is not None and length > cap:
                    self._too_large(request, origin, length)
                self._judge(request, origin, response)
                self._deliver(request, lambda d: d.OnResponseCodeReceived(response.status))
                for name, value in response.raw_headers:
                    self._deliver(request, lambda d: d.OnResponseHeaderReceived(name, value))
                received = 0
                async for data in response.content.iter_any():
                    received += len(data)
                    if cap is not None and received > cap:
                        self._too_large(request, origin, None)
                    self._deliver(request, lambda d: d.OnResponseDataChunkReceived(data))
                return Status.SUCCESS
        except aiohttp.ClientConnectorCertificateError as error:
            failures.failed(origin, "%s: the TLS certificate of %s:%s was refused: %s",
                            request.where(), error.host, error.port, _certificate_reason(error))
        except aiohttp.ClientConnectorSSLError as error:
            failures.failed(origin, "%s: TLS with %s:%s failed: %s", request.where(), error.host,
                            error.port, _ssl_reason(error.os_error))
        except aiohttp.ClientHttpProxyError as error:
            failures.failed(origin, "%s: the proxy %s refused the tunnel: %s %s (to %s)",
                            request.where(), _proxy_name(proxy), error.status,
                            _printable(error.message), origin)
        except aiohttp.ClientProxyConnectionError as error:
            failures.failed(origin, "%s: the proxy %s cannot be reached: %s", request.where(),
                            _proxy_name(proxy), _os_reason(error.os_error))
        except asyncio.TimeoutError as error:
            stalled = _connect_timeout_of(error)
            if stalled is not None:
                failures.failed(origin, "%s: not connected within %s s (%s)", request.where(),
                                self.connect_timeout, stalled.what)
            elif request.idle is not None:
                # A stream is silent for long only when the network is.
                log.info("%s: nothing came from %s for %s s", request.where(), origin, idle)
            else:
                failures.failed(origin, "%s: no answer from %s within %s s", request.where(),
                                origin, idle)
            return Status.TIMEOUT_EXCEEDED
        except aiohttp.ClientPayloadError as error:
            log.info("%s: the response body from %s was cut short (%s)", request.where(),
                     origin, type(error).__name__)
        except aiohttp.ClientConnectorError as error:
            if isinstance(error.os_error, socket.gaierror):
                failures.failed(origin, "%s: the name %s does not resolve: %s", request.where(),
                                error.host, _os_reason(error.os_error))
            else:
                failures.failed(origin, "%s: cannot connect to %s:%s: %s", request.where(),
                                error.host, error.port, _os_reason(error.os_error))
        except (aiohttp.ClientError, OSError) as error:
            failures.failed(origin, "%s: the connection to %s failed: %s", request.where(),
                            origin, _os_reason(error))
        except ValueError as error:
            # The library's text may quote what it refused.
            log.warning("%s: refused by the HTTP library (%s)", request.where(),
                        type(error).__name__)
        return Status.NETWORK_TRANSPORT_ERROR

    def _too_large(self, request: _Request, origin: str, length: int | None) -> None:
        self._failures.failed(origin, "%s: the answer from %s passes %d bytes%s: refused",
                              request.where(), origin, self.max_answer,
                              "" if length is None else " (%d)" % length)
        raise _Failed(Status.NETWORK_TRANSPORT_ERROR)

    def _judge(self, request: _Request, origin: str, response: aiohttp.ClientResponse) -> None:
        """Says whether the answer came from the service: a success ends the
        origin's series of failures; a redirect, an HTTP error or a web page
        counts as a failure of it. The answer goes to the core all the same."""
        code = response.status
        failures = self._failures
        if 300 <= code < 400:
            failures.failed(origin, "%s: %s answered with a redirect (HTTP %d) in place of the "
                            "service: a captive portal or a proxy may be in the way",
                            request.where(), origin, code)
        elif code >= 400:
            failures.failed(origin, "%s: %s answered HTTP %d", request.where(), origin, code)
        elif response.content_type in ("text/html", "application/xhtml+xml"):
            failures.failed(origin, "%s: a web page (%s) answered from %s in place of the "
                            "service: a captive portal may want a sign-in", request.where(),
                            response.content_type, origin)
        else:
            failures.succeeded(origin)

    def _target(self, request: _Request) -> yarl.URL:
        """The request's URL, sent as the core wrote it; characters past
        ASCII (which the core's own URLs never hold) are sent percent-encoded
        as UTF-8, as browsers send them."""
        text = request.url
        if any(c <= " " or c == "\x7f" for c in text):
            log.warning("%s: refused: the URL holds a space or a control character",
                        request.where())
            raise _Failed(Status.NETWORK_TRANSPORT_ERROR)
        try:
            host = urllib.parse.urlsplit(text).hostname or ""
            url = None if not host.isascii() else yarl.URL(_escape(text), encoded=True)
        except (ValueError, TypeError):
            url = None
        if url is None or url.scheme not in ("http", "https") or not url.host:
            log.warning("%s: refused: only http and https URLs with a host (in ASCII: its "
                        "IDNA form) are served", request.where())
            raise _Failed(Status.NETWORK_TRANSPORT_ERROR)
        if request.method == "?":
            log.warning("%s: refused: the request's method is unknown", request.where())
            raise _Failed(Status.NETWORK_TRANSPORT_ERROR)
        for name, value in request.headers:
            if not _TOKEN.fullmatch(name) or _BAD_VALUE.search(value):
                log.warning("%s: refused: the header %r has a malformed name or value",
                            request.where(), name if _TOKEN.fullmatch(name) else "<malformed>")
                raise _Failed(Status.NETWORK_TRANSPORT_ERROR)
        return url

    def _proxy_for(self, request: _Request,
                   url: yarl.URL) -> tuple[yarl.URL | None, aiohttp.BasicAuth | None]:
        """The proxy for `url` as urllib picks it from the environment."""
        netloc = urllib.parse.urlsplit(request.url).netloc.rpartition("@")[2]
        if urllib.request.proxy_bypass(netloc):
            return None, None
        text = urllib.request.getproxies().get(url.scheme)
        if not text:
            return None, None
        if "://" not in text:
            text = "http://" + text
        try:
            proxy = yarl.URL(text)
        except (ValueError, TypeError):
            proxy = None
        if proxy is None or proxy.scheme != "http" or not proxy.host:
            log.warning("%s: refused: the %s proxy of the environment is not an http:// "
                        "proxy URL", request.where(), url.scheme)
            raise _Failed(Status.NETWORK_TRANSPORT_ERROR)
        auth = None
        if proxy.user is not None:
            # As browsers and curl send them: UTF-8 (the library's default,
            # Latin-1, cannot hold every password).
            auth = aiohttp.BasicAuth(proxy.user, proxy.password or "", encoding="utf-8")
        return proxy.with_user(None), auth

    async def _read_body(self, request: _Request) -> bytes:
        pieces: list[bytes] = []
        size = 0
        while True:
            if request.has_body:
                count, data = self._ask(request, lambda d: d.OnRequestDataRequested(_READ_SIZE))
            else:
                count, data = await self._read_async(request)
            if count <= 0:
                return b"".join(pieces)
            size += count
            if size > _MAX_BODY:
                log.warning("%s: refused: the request body passes %d bytes", request.where(),
                            _MAX_BODY)
                raise _Failed(Status.NETWORK_TRANSPORT_ERROR)
            pieces.append(data[:count])

    async def _read_async(self, request: _Request) -> tuple[int, bytes]:
        loop = self.loop
        future: asyncio.Future[tuple[int, bytes]] = loop.create_future()

        def done(count: int, data: bytes) -> None:    # the delegate's thread
            if on_thread_of(loop):
                _settle(future, (count, data))
            else:
                loop.call_soon_threadsafe(_settle, future, (count, data))

        self._ask(request, lambda d: d.OnRequestDataRequestedAsync(_READ_SIZE, done))
        idle = request.idle if request.idle is not None else self.idle_timeout
        try:
            return await asyncio.wait_for(future, idle)
        except asyncio.TimeoutError:
            log.info("%s: timed out waiting for the request body", request.where())
            raise _Failed(Status.TIMEOUT_EXCEEDED) from None

    # --- Delegate calls -----------------------------------------------------

    def _ask(self, request: _Request, call: Callable[[HttpDelegate], T]) -> T:
        """A delegate call whose answer the request needs: what it raises is
        reported and ends the request."""
        delegate = request.delegate
        assert delegate is not None
        try:
            answer = call(delegate)
        except Exception as error:
            report(self._on_error, error, "the HTTP delegate of %s" % request.where())
            raise _Failed(Status.NETWORK_TRANSPORT_ERROR) from None
        finally:
            del delegate
        self._raise_if_cancelled(request)
        return answer

    def _deliver(self, request: _Request, call: Callable[[HttpDelegate], object]) -> None:
        """A delegate call that tells the core of the response: what it
        raises is reported and the exchange goes on."""
        delegate = request.delegate
        assert delegate is not None
        try:
            call(delegate)
        except Exception as error:
            report(self._on_error, error, "the HTTP delegate of %s" % request.where())
        finally:
            del delegate
        self._raise_if_cancelled(request)

    def _raise_if_cancelled(self, request: _Request) -> None:
        self.cancel_check_soon()
        delegate = request.delegate
        if self._closed or (delegate is not None and delegate.ShouldCancelRequest()):
            raise _Cancelled()

    def _finish(self, request: _Request, status: Status) -> None:
        delegate, request.delegate = request.delegate, None
        if delegate is None:
            return
        if self.history is not None:
            self.history.append(Exchange(request.method, _without_query(request.url), status,
                                         request.code))
        try:
            delegate.OnResponseComplete(status)
        except Exception as error:
            report(self._on_error, error, "the HTTP delegate of %s" % request.where())
        del delegate                    # the core's delegate is destroyed here
        self.cancel_check_soon()

    # --- Cancel flags -------------------------------------------------------

    def _check_cancelled(self) -> None:
        self._check_queued = False
        for task, request in list(self._tasks.items()):
            delegate = request.delegate
            if delegate is not None and delegate.ShouldCancelRequest():
                task.cancel()

    def _arm_poll(self) -> None:
        if (self.cancel_poll is not None and self._poll_handle is None and self._tasks
                and not self._closed):
            self._poll_handle = self.loop.call_later(self.cancel_poll, self._poll)

    def _poll(self) -> None:
        self._poll_handle = None
        self._check_cancelled()
        self._arm_poll()

    # --- Connections --------------------------------------------------------

    def _client_session(self) -> aiohttp.ClientSession:
        if self._session is None:
            connector = _Connector(self._sockets, self._tasks, self.ssl_context,
                                   self.keepalive_timeout, self.connect_timeout,
                                   self.per_origin, self._on_resolved)
            self._session = aiohttp.ClientSession(
                connector=connector, cookie_jar=aiohttp.DummyCookieJar(),
                auto_decompress=False, trust_env=False,
                headers={"User-Agent": self.user_agent},
                skip_auto_headers=("Accept-Encoding", "Content-Type"))
        return self._session

    async def _close_sockets(self, grace: float) -> None:
        """Waits up to `grace` seconds for the closed connections' sockets
        to close (TLS says goodbye first), then shuts down the rest and waits
        for their transports to see it."""
        deadline = self.loop.time() + grace
        shut = False
        while True:
            left = [s for s in self._sockets if s.fileno() != -1]
            if not left:
                self._sockets.clear()
                return
            if self.loop.time() >= deadline:
                if shut:
                    log.warning("%d connection(s) did not close", len(left))
                    return
                for sock in left:
                    _shut(sock)
                shut = True
                deadline = self.loop.time() + 1.0
            await asyncio.sleep(0.01)


def _certificate_reason(error: aiohttp.ClientConnectorCertificateError) -> str:
    cause = error.certificate_error
    if isinstance(cause, ssl.SSLCertVerificationError) and cause.verify_message:
        return str(cause.verify_message)
    return str(cause)


def _ssl_reason(error: BaseException) -> str:
    if isinstance(error, ssl.SSLError) and error.reason:
        return str(error.reason)
    return str(error) or type(error).__name__


def _os_reason(error: BaseException) -> str:
    """The reason of a failed connection for a log line: the system's text
    for its error number (a name that does not resolve: the resolver's),
    else the error's type; never the error's own text, which may quote what
    it was given."""
    if isinstance(error, socket.gaierror) and error.strerror:
        return error.strerror
    if isinstance(error, OSError) and error.errno and error.errno > 0:
        return os.strerror(error.errno)
    return type(error).__name__


def _printable(text: str, limit: int = 80) -> str:
    """A peer's short text (a reason phrase) for a log line: printable ASCII
    only, at most `limit` characters."""
    return "".join(c if " " <= c <= "~" else "?" for c in text[:limit])


def _proxy_name(proxy: yarl.URL | None) -> str:
    if proxy is None:
        return "?"
    return "%s://%s:%s" % (proxy.scheme, proxy.host, proxy.port)
