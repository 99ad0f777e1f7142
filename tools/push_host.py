"""A Python host for corva's push-notification manager.

The core has no thread of its own: it runs closures on the host's executor,
sends every request through the host's HTTP client and asks the host whether
the machine is online. This module is the host side of that contract,
written with the standard library only, as an application that embeds the
module would write it:

    LoopExecutor         a TaskExecutor with one loop thread that runs the
                         core's closures, honouring their delays. The push
                         manager is created on that thread and every call
                         into it is made there.
    ThreadedHttpClient   an HttpClient doing real HTTP/1.1 with http.client,
                         one worker thread per request. Every call into the
                         request's HttpDelegate is marshalled onto the loop
                         thread, in order; response bodies are handed over
                         in pieces as they arrive (the push stream never
                         ends on its own); the delegate's cancel flag stops
                         a request even while it waits for bytes.
    HostNetworkDelegate  a NetworkDelegate whose connectivity the
                         application sets; it tells the core's listeners on
                         the loop thread.
    RecordingMetrics     a MetricsDelegate that keeps the assertion ids.
    LogCollector         an InstrumentationProvider that keeps the core's
                         log lines and can echo them.
    PushHost             the four objects above plus a manager, with an
                         orderly shutdown.

Threading rule, in one sentence: the manager, the closures it posts, the
delegate calls of its requests and the network listener all run on the loop
thread; application threads reach the manager through PushHost.call (or
LoopExecutor.run).

Typical use (see tools/push_demo.py for a complete program):

    options = PushNotificationManagerOptions()
    ...                                     # endpoints, api key, backoff
    with PushHost(options) as host:
        host.call(lambda: host.manager.Start(
            HarkAuthData(), -1, on_connection, on_notification, on_failure))
        ...

Callbacks given to the manager run on the loop thread; they must not block
and should not raise (an exception leaves through the loop's error handler
and skips the manager's own handling of that event).
"""

from __future__ import annotations

import concurrent.futures
import heapq
import http.client
import itertools
import socket
import sys
import threading
import time
import traceback
import urllib.parse
from collections.abc import Callable
from typing import Any, TextIO, TypeVar

from corva.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from corva.instrumentation.location import Location
from corva.instrumentation.metrics_delegate import MetricsDelegate
from corva.invalidations.hark import NetworkDelegate
from corva.invalidations.push_notification_manager import (PushNotificationManager,
                                                           PushNotificationManagerOptions)
from corva.proto.field_event_proto import FieldEvent
from corva.proto.status_proto import Status
from corva.proto.trace_event_proto import TraceEvent
from corva.threading.task_executor import TaskExecutor
from corva.transport.http_client import HttpClient, RequestContext
from corva.transport.http_delegate import HttpDelegate

__all__ = ["LoopExecutor", "ThreadedHttpClient", "HostNetworkDelegate", "RecordingMetrics",
           "LogCollector", "PushHost", "LoopStopped"]

T = TypeVar("T")
# An error handler: on_error(error, where).
ErrorHandler = Callable[[BaseException, str], object]


class LoopStopped(RuntimeError):
    """The loop was stopped before the call could run."""


def _report_to_stderr(error: BaseException, where: str) -> None:
    print("corva host: %s raised:" % where, file=sys.stderr)
    traceback.print_exception(type(error), error, error.__traceback__, file=sys.stderr)


# --- Executor --------------------------------------------------------------

class LoopExecutor(TaskExecutor):
    """Runs callables on one thread, in order of due time, then of posting.

    ScheduleWork (the core) and call_soon/call_later/run (the application
    and the HTTP client) may be used from any thread. An exception raised by
    a callable is handed to `on_error(error, where)` (default: a traceback on
    stderr) and the loop goes on. stop() drops what has not run yet, on the
    loop thread, and cancels the futures of waiting callers.
    """

    def __init__(self, name: str = "corva-loop", on_error: ErrorHandler | None = None) -> None:
        TaskExecutor.__init__(self)
        self._name = name
        self._on_error: ErrorHandler = on_error or _report_to_stderr
        self._cond = threading.Condition()
        # (due, sequence, callable, future of a caller or None, location or None)
        self._heap: list[tuple[float, int, Callable[[], Any], concurrent.futures.Future[Any] | None,
                               Location | None]] = []
        self._sequence = itertools.count()
        self._stopping = False
        self._thread: threading.Thread | None = None

    # Life cycle.

    def start(self) -> LoopExecutor:
        with self._cond:
            if self._thread is not None:
                raise RuntimeError("the loop was started already")
            self._thread = threading.Thread(target=self._run, name=self._name, daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout: float = 5.0) -> None:
        """Stops the loop after the callable it is running; drops the rest."""
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(timeout)

    def in_loop_thread(self) -> bool:
        return threading.current_thread() is self._thread

    # Posting.

    def ScheduleWork(self, delay_ms: int, location: Location,
                     schedule_work_closure: Callable[[], None]) -> None:
        """The core's posting: runs the closure after `delay_ms` (negative
        counts as 0). Posts after stop() are dropped."""
        self._push(max(delay_ms, 0) / 1000.0, schedule_work_closure, None, location)

    def call_soon(self, fn: Callable[..., T], *args: Any) -> concurrent.futures.Future[T]:
        """Runs fn(*args) on the loop; returns a concurrent.futures.Future."""
        return self.call_later(0.0, fn, *args)

    def call_later(self, delay_secs: float, fn: Callable[..., T],
                   *args: Any) -> concurrent.futures.Future[T]:
        future: concurrent.futures.Future[T] = concurrent.futures.Future()
        self._push(max(delay_secs, 0.0), lambda: fn(*args), future, None)
        return future

    def run(self, fn: Callable[..., T], *args: Any, timeout: float | None = 10.0) -> T:
        """Runs fn(*args) on the loop and returns its result (or raises its
        exception). Called on the loop thread itself, it runs fn at once."""
        if self.in_loop_thread():
            return fn(*args)
        future = self.call_soon(fn, *args)
        try:
            return future.result(timeout)
        except concurrent.futures.CancelledError:
            raise LoopStopped("the loop stopped before the call ran") from None

    def _push(self, delay_secs: float, fn: Callable[[], Any],
              future: concurrent.futures.Future[Any] | None, location: Location | None) -> None:
        due = time.monotonic() + delay_secs
        with self._cond:
            if self._stopping:
                if future is not None:
                    future.cancel()
                return
            heapq.heappush(self._heap, (due, next(self._sequence), fn, future, location))
            self._cond.notify_all()

    # The loop.

    def _run(self) -> None:
        while True:
            with self._cond:
                while not self._stopping:
                    now = time.monotonic()
                    if self._heap and self._heap[0][0] <= now:
                        break
                    self._cond.wait(self._heap[0][0] - now if self._heap else None)
                if self._stopping:
                    dropped, self._heap = self._heap, []
                    break
                _, _, fn, future, location = heapq.heappop(self._heap)
            self._run_one(fn, future, location)
            del fn, future, location    # released on this thread
        for _, _, _, future, _ in dropped:
            if future is not None:
                future.cancel()
        del dropped                     # core closures die on the loop thread

    def _run_one(self, fn: Callable[[], Any], future: concurrent.futures.Future[Any] | None,
                 location: Location | None) -> None:
        if future is not None and not future.set_running_or_notify_cancel():
            return
        try:
            result = fn()
        except BaseException as error:     # noqa: B902 - handed on, never lost
            if future is not None:
                future.set_exception(error)
            else:
                where = ("closure posted at %s" % location.ToString()
                         if location is not None else "loop callable")
                self.report(error, where)
        else:
            if future is not None:
                future.set_result(result)

    def report(self, error: BaseException, where: str) -> None:
        """Hands an exception to the error handler (any thread)."""
        try:
            self._on_error(error, where)
        except Exception:                   # the handler itself must not stop the loop
            traceback.print_exc()


# --- HTTP client -----------------------------------------------------------

class _Cancelled(Exception):
    pass


class _Request:
    """One request between Execute and its completion.

    The core's delegate is touched only on the loop thread; `delegate` is
    cleared there by the completion, so the native delegate is destroyed on
    the loop thread. `cancel_view` shares the delegate's cancel flag and may
    be read from any thread.
    """

    def __init__(self, number: int, request_context: RequestContext,
                 delegate: HttpDelegate) -> None:
        self.number = number
        self.method = _METHOD_NAMES.get(int(request_context.http_method))
        self.url = request_context.url
        self.headers = list(request_context.headers)
        self.has_body = request_context.has_body_data_sender
        self.has_async_body = request_context.has_async_data_reader
        max_idle = request_context.max_idle_seconds
        self.idle_secs = max_idle if max_idle > 0 else None
        self.delegate: HttpDelegate | None = delegate
        self.cancel_view = HttpDelegate(delegate)
        self._lock = threading.Lock()
        self._socket: socket.socket | None = None
        self._aborted = False

    def cancel_requested(self) -> bool:
        return self._aborted or self.cancel_view.ShouldCancelRequest()

    def attach(self, sock: socket.socket) -> None:
        with self._lock:
            if self._aborted:
                raise _Cancelled()
            self._socket = sock

    def abort(self) -> None:
        """Wakes a worker blocked on the socket (any thread)."""
        with self._lock:
            self._aborted = True
            sock = self._socket
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def _open(request: _Request) -> HttpDelegate:
    """The request's delegate, which it drops when it completes."""
    if request.delegate is None:
        raise RuntimeError("%s %s has completed" % (request.method, request.url))
    return request.delegate


# HttpMethod values; PATCH has no Python member.
_METHOD_NAMES = {0: "GET", 1: "POST", 2: "PUT", 3: "HEAD", 4: "DELETE", 5: "PATCH"}


class ThreadedHttpClient(HttpClient):
    """Executes the core's requests with http.client on worker threads.

    Each request gets a worker thread that connects, sends and reads the
    response; every delegate call (IsOnline, body reads, response code,
    headers, body pieces, completion) runs on the executor's loop thread, in
    the order of the wire. Status of the completion:

        SUCCESS                    the exchange completed (any HTTP code)
        UNAVAILABLE_WHILE_OFFLINE  the delegate said the machine is offline;
                                   nothing was sent
        CANCELLED                  the delegate's cancel flag was set, or
                                   the client was closed
        TIMEOUT_EXCEEDED           no byte for the request's idle limit
        NETWORK_TRANSPORT_ERROR    connection refused, reset or cut, bad URL

    A thread watches the cancel flags of the open requests every
    `cancel_poll_secs` and shuts the socket of a cancelled one, so a stream
    that is waiting for its next byte stops at once.
    """

    READ_SIZE = 64 * 1024

    def __init__(self, executor: LoopExecutor, cancel_poll_secs: float = 0.02,
                 user_agent: str = "corva-push-host") -> None:
        HttpClient.__init__(self)
        self._loop = executor
        self._poll = cancel_poll_secs
        self._user_agent = user_agent
        self._cond = threading.Condition()
        self._active: dict[int, _Request] = {}
        self._workers: set[threading.Thread] = set()
        self._numbers = itertools.count(1)
        self._closed = False
        self._watcher: threading.Thread | None = None
        # (method, url) of every request put on the wire
        self.sent: list[tuple[str | None, str]] = []
        # (method, url, status) of every completion delivered
        self.completed: list[tuple[str | None, str, Status]] = []

    def Execute(self, request_context: RequestContext, delegate: HttpDelegate) -> None:
        request = _Request(next(self._numbers), request_context, delegate)
        del delegate
        with self._cond:
            if self._closed:
                closed = True
            else:
                closed = False
                self._active[request.number] = request
                worker = threading.Thread(target=self._work, args=(request,),
                                          name="corva-http-%d" % request.number, daemon=True)
                self._workers.add(worker)
                if self._watcher is None:
                    self._watcher = threading.Thread(target=self._watch, daemon=True,
                                                     name="corva-http-cancel")
                    self._watcher.start()
                self._cond.notify_all()
        if closed:
            self._complete(request, Status.CANCELLED)
            return
        worker.start()

    def close(self, timeout: float = 5.0) -> None:
        """Cancels every open request and waits for the workers. Their
        completions (CANCELLED) still go through the loop if it runs."""
        with self._cond:
            self._closed = True
            requests = list(self._active.values())
            workers = list(self._workers)
            self._cond.notify_all()
        for request in requests:
            request.abort()
        deadline = time.monotonic() + timeout
        for worker in workers:
            worker.join(max(0.0, deadline - time.monotonic()))
        if self._watcher is not None:
            self._watcher.join(max(0.0, deadline - time.monotonic()))

    def open_requests(self) -> int:
        with self._cond:
            return len(self._active)

    # Worker side.

    def _work(self, request: _Request) -> None:
        status: Status | None
        try:
            status = self._exchange(request)
        except _Cancelled:
            status = Status.CANCELLED
        except LoopStopped:
            status = None
        except (TimeoutError, socket.timeout):
            status = Status.CANCELLED if request.cancel_requested() else Status.TIMEOUT_EXCEEDED
        except (OSError, http.client.HTTPException, ValueError):
            status = (Status.CANCELLED if request.cancel_requested()
                      else Status.NETWORK_TRANSPORT_ERROR)
        except Exception as error:          # a delegate call raised
            self._loop.report(error, "HTTP delegate of %s %s" % (request.method, request.url))
            status = Status.NETWORK_TRANSPORT_ERROR
        with self._cond:
            self._active.pop(request.number, None)
            self._workers.discard(threading.current_thread())
        if status is not None:
            self._complete(request, status)

    def _exchange(self, request: _Request) -> Status:
        if not self._on_loop(request, lambda d: d.IsOnline()):
            return Status.UNAVAILABLE_WHILE_OFFLINE
        if request.method is None:
            raise ValueError("unknown HTTP method")
        body = self._read_body(request) if (request.has_body or request.has_async_body) else None
        if request.cancel_requested():
            raise _Cancelled()

        parts = urllib.parse.urlsplit(request.url)
        if parts.hostname is None:
            raise ValueError("no host in the URL")
        connection: http.client.HTTPConnection
        if parts.scheme == "https":
            connection = http.client.HTTPSConnection(parts.hostname, parts.port,
                                                     timeout=request.idle_secs)
        elif parts.scheme == "http":
            connection = http.client.HTTPConnection(parts.hostname, parts.port,
                                                    timeout=request.idle_secs)
        else:
            raise ValueError("unsupported URL scheme %r" % parts.scheme)
        try:
            connection.connect()
            assert connection.sock is not None
            request.attach(connection.sock)
            target = urllib.parse.urlunsplit(("", "", parts.path or "/", parts.query, ""))
            connection.putrequest(request.method, target, skip_accept_encoding=True)
            names: set[str] = set()
            for name, value in request.headers:
                connection.putheader(name, value)
                names.add(name.lower())
            if "user-agent" not in names:
                connection.putheader("User-Agent", self._user_agent)
            if body is not None:
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            with self._cond:
                self.sent.append((request.method, request.url))
            response = connection.getresponse()

            code = response.status
            headers = [(name, value.encode("latin-1")) for name, value in response.getheaders()]
            self._post(request, lambda d: d.OnResponseCodeReceived(code))
            for name, raw_value in headers:
                def deliver_header(d: HttpDelegate, n: str = name, v: bytes = raw_value) -> None:
                    d.OnResponseHeaderReceived(n, v)
                self._post(request, deliver_header)
            while True:
                if request.cancel_requested():
                    raise _Cancelled()
                data = response.read1(self.READ_SIZE)
                if not data:
                    break
                def deliver_chunk(d: HttpDelegate, b: bytes = data) -> None:
                    d.OnResponseDataChunkReceived(b)
                self._post(request, deliver_chunk)
            if request.cancel_requested():
                raise _Cancelled()
            return Status.SUCCESS
        finally:
            connection.close()

    def _read_body(self, request: _Request) -> bytes:
        """Pulls the whole request body from the delegate, on the loop."""
        pieces: list[bytes] = []
        while True:
            if request.has_body:
                count, data = self._on_loop(request, lambda d: d.OnRequestDataRequested(64 * 1024))
            else:
                count, data = self._async_read(request)
            if count == 0:
                return b"".join(pieces)
            pieces.append(data[:count])

    def _async_read(self, request: _Request) -> tuple[int, bytes]:
        done: concurrent.futures.Future[tuple[int, bytes]] = concurrent.futures.Future()
        self._on_loop(request, lambda d: d.OnRequestDataRequestedAsync(
            64 * 1024, lambda count, data: done.set_result((count, data))))
        while True:
            try:
                return done.result(self._poll * 10)
            except concurrent.futures.TimeoutError:
                if request.cancel_requested():
                    raise _Cancelled() from None

    def _on_loop(self, request: _Request, call: Callable[[HttpDelegate], T]) -> T:
        """Runs call(delegate) on the loop and waits for its result."""
        return self._loop.run(lambda: call(_open(request)), timeout=None)

    def _post(self, request: _Request, call: Callable[[HttpDelegate], object]) -> None:
        """Runs call(delegate) on the loop, in order, without waiting. An
        exception goes to the loop's error handler."""
        def done(future: concurrent.futures.Future[object]) -> None:
            error = None if future.cancelled() else future.exception()
            if error is not None:
                self._loop.report(error, "HTTP delegate of %s %s" % (request.method, request.url))
        self._loop.call_soon(lambda: call(_open(request))).add_done_callback(done)

    def _complete(self, request: _Request, status: Status) -> None:
        def complete(delegate: HttpDelegate) -> None:
            request.delegate = None
            self.completed.append((request.method, request.url, status))
            delegate.OnResponseComplete(status)
        self._post(request, complete)

    def _watch(self) -> None:
        while True:
            with self._cond:
                while not self._active and not self._closed:
                    self._cond.wait()
                if self._closed and not self._active:
                    return
                requests = list(self._active.values())
            for request in requests:
                if request.cancel_requested():
                    request.abort()
            del requests
            with self._cond:
                self._cond.wait(self._poll)


# --- Network, metrics and log delegates ----------------------------------

class HostNetworkDelegate(NetworkDelegate):
    """Connectivity as the application reports it, told to the core on the
    loop thread.

    The core registers its listener when a manager is built; the listener is
    called once at once with the current state, then at every set_online.
    HTTP errors and connection timeouts reported by the core are kept.
    """

    def __init__(self, executor: LoopExecutor, online: bool = True) -> None:
        NetworkDelegate.__init__(self)
        self._loop = executor
        self._online = bool(online)
        self._listeners: list[Callable[[bool], None]] = []
        self.http_errors: list[int] = []
        self.timeouts = 0

    def IsOnline(self) -> bool:
        return self._online

    def RecordAshvaleHttpError(self, http_code: int) -> None:
        self.http_errors.append(http_code)

    def RecordAshvaleConnectionTimeout(self) -> None:
        self.timeouts += 1

    def ListenForNetworkStatusChange(self, callback: Callable[[bool], None] | None) -> None:
        if callback is None:
            return
        self._listeners.append(callback)
        callback(self._online)

    def set_online(self, online: bool) -> concurrent.futures.Future[None]:
        """Records the new state and tells every listener, on the loop.
        Returns the loop's future."""
        def change() -> None:
            self._online = bool(online)
            for listener in list(self._listeners):
                listener(self._online)
        return self._loop.call_soon(change)

    def forget_listeners(self) -> None:
        """Drops the listeners (call it once their manager is gone)."""
        self._listeners = []


class RecordingMetrics(MetricsDelegate):
    """Keeps the identifiers of the core's failed assertions."""

    def __init__(self) -> None:
        MetricsDelegate.__init__(self)
        self.assertion_ids: list[int] = []

    # Not a method of the binding: the core calls it when a Python subclass
    # defines it.
    def RecordAssertionId(self, id: int) -> None:
        self.assertion_ids.append(id)

    def RecordAssertion(self, location: Location) -> None:
        pass


class LogCollector(InstrumentationProvider):
    """Keeps every core log line (level, text); with `echo`, also writes
    those at `echo_level` or above to the stream. Thread-safe."""

    def __init__(self, echo: TextIO | None = None, echo_level: LogLevel = LogLevel.kError) -> None:
        InstrumentationProvider.__init__(self)
        self._lock = threading.Lock()
        self._lines: list[tuple[LogLevel, str]] = []
        self._echo = echo
        self._echo_level = echo_level

    def Log(self, log_level: LogLevel, line: str | bytes) -> None:
        if isinstance(line, bytes):     # from a Python caller; the core gives str
            line = line.decode("utf-8", "backslashreplace")
        with self._lock:
            self._lines.append((log_level, line))
        if self._echo is not None and int(log_level) >= int(self._echo_level):
            print(line, file=self._echo, flush=True)

    def RecordTraceEvent(self, event: TraceEvent) -> None:
        pass

    def BeginFieldEvent(self, event: FieldEvent, id: int) -> None:
        pass

    def EndFieldEvent(self, event: FieldEvent, cancelled: bool, id: int) -> None:
        pass

    def lines(self) -> list[tuple[LogLevel, str]]:
        with self._lock:
            return list(self._lines)


# --- Everything together ----------------------------------------------------

class PushHost:
    """A push manager with its executor, HTTP client, network and metrics
    delegates, built on the loop thread and shut down in order.

    `manager` may be used only on the loop thread: wrap calls in call().
    close() destroys the manager on the loop, cancels the requests still
    open, drains their completions and stops the loop.
    """

    def __init__(self, options: PushNotificationManagerOptions, online: bool = True,
                 on_error: ErrorHandler | None = None,
                 executor: LoopExecutor | None = None) -> None:
        """`executor`: a LoopExecutor not started yet (default: a new one
        with `on_error`)."""
        self.loop = (executor or LoopExecutor(on_error=on_error)).start()
        self.network = HostNetworkDelegate(self.loop, online)
        self.metrics = RecordingMetrics()
        self.http = ThreadedHttpClient(self.loop)
        self.manager: PushNotificationManager | None = self.loop.run(lambda: PushNotificationManager(
            options, self.network, self.metrics, self.loop, self.http))

    def call(self, fn: Callable[..., T], *args: Any, timeout: float | None = 10.0) -> T:
        """Runs fn(*args) on the loop thread and returns its result."""
        return self.loop.run(fn, *args, timeout=timeout)

    def close(self) -> None:
        if self.manager is not None:
            def drop() -> None:
                self.manager = None
                self.network.forget_listeners()
            self.loop.run(drop)
        self.http.close()
        try:
            self.loop.run(lambda: None)     # the completions posted by close()
        except LoopStopped:
            pass
        self.loop.stop()

    def __enter__(self) -> PushHost:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
