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

from corva.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from corva.instrumentation.metrics_delegate import MetricsDelegate
from corva.invalidations.hark import NetworkDelegate
from corva.invalidations.push_notification_manager import PushNotificationManager
from corva.proto.status_proto import Status
from corva.threading.task_executor import TaskExecutor
from corva.transport.http_client import HttpClient
from corva.transport.http_delegate import HttpDelegate

__all__ = ["LoopExecutor", "ThreadedHttpClient", "HostNetworkDelegate", "RecordingMetrics",
           "LogCollector", "PushHost", "LoopStopped"]


class LoopStopped(RuntimeError):
    """The loop was stopped before the call could run."""


def _report_to_stderr(error, where):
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

    def __init__(self, name="corva-loop", on_error=None):
        TaskExecutor.__init__(self)
        self._name = name
        self._on_error = on_error or _report_to_stderr
        self._cond = threading.Condition()
        self._heap = []
        self._sequence = itertools.count()
        self._stopping = False
        self._thread = None

    # Life cycle.

    def start(self):
        with self._cond:
            if self._thread is not None:
                raise RuntimeError("the loop was started already")
            self._thread = threading.Thread(target=self._run, name=self._name, daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout=5.0):
        """Stops the loop after the callable it is running; drops the rest."""
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(timeout)

    def in_loop_thread(self):
        return threading.current_thread() is self._thread

    # Posting.

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        """The core's posting: runs the closure after `delay_ms` (negative
        counts as 0). Posts after stop() are dropped."""
        self._push(max(delay_ms, 0) / 1000.0, schedule_work_closure, None, location)

    def call_soon(self, fn, *args):
        """Runs fn(*args) on the loop; returns a concurrent.futures.Future."""
        return self.call_later(0.0, fn, *args)

    def call_later(self, delay_secs, fn, *args):
        future = concurrent.futures.Future()
        self._push(max(delay_secs, 0.0), lambda: fn(*args), future, None)
        return future

    def run(self, fn, *args, timeout=10.0):
        """Runs fn(*args) on the loop and returns its result (or raises its
        exception). Called on the loop thread itself, it runs fn at once."""
        if self.in_loop_thread():
            return fn(*args)
        future = self.call_soon(fn, *args)
        try:
            return future.result(timeout)
        except concurrent.futures.CancelledError:
            raise LoopStopped("the loop stopped before the call ran") from None

    def _push(self, delay_secs, fn, future, location):
        due = time.monotonic() + delay_secs
        with self._cond:
            if self._stopping:
                if future is not None:
                    future.cancel()
                return
            heapq.heappush(self._heap, (due, next(self._sequence), fn, future, location))
            self._cond.notify_all()

    # The loop.

    def _run(self):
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

    def _run_one(self, fn, future, location):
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

    def report(self, error, where):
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

    def __init__(self, number, request_context, delegate):
        self.number = number
        self.method = _METHOD_NAMES.get(int(request_context.http_method))
        self.url = request_context.url
        self.headers = list(request_context.headers)
        self.has_body = request_context.has_body_data_sender
        self.has_async_body = request_context.has_async_data_reader
        max_idle = request_context.max_idle_seconds
        self.idle_secs = max_idle if max_idle > 0 else None
        self.delegate = delegate
        self.cancel_view = HttpDelegate(delegate)
        self._lock = threading.Lock()
        self._socket = None
        self._aborted = False

    def cancel_requested(self):
        return self._aborted or self.cancel_view.ShouldCancelRequest()

    def attach(self, sock):
        with self._lock:
            if self._aborted:
                raise _Cancelled()
            self._socket = sock

    def abort(self):
        """Wakes a worker blocked on the socket (any thread)."""
        with self._lock:
            self._aborted = True
            sock = self._socket
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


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

    def __init__(self, executor, cancel_poll_secs=0.02, user_agent="corva-push-host"):
        HttpClient.__init__(self)
        self._loop = executor
        self._poll = cancel_poll_secs
        self._user_agent = user_agent
        self._cond = threading.Condition()
        self._active = {}
        self._workers = set()
        self._numbers = itertools.count(1)
        self._closed = False
        self._watcher = None
        self.sent = []       # (method, url) of every request put on the wire
        self.completed = []  # (method, url, status) of every completion delivered

    def Execute(self, request_context, delegate):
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

    def close(self, timeout=5.0):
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

    def open_requests(self):
        with self._cond:
            return len(self._active)

    # Worker side.

    def _work(self, request):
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

    def _exchange(self, request):
        if not self._on_loop(request, lambda d: d.IsOnline()):
            return Status.UNAVAILABLE_WHILE_OFFLINE
        if request.method is None:
            raise ValueError("unknown HTTP method")
        body = self._read_body(request) if (request.has_body or request.has_async_body) else None
        if request.cancel_requested():
            raise _Cancelled()

        parts = urllib.parse.urlsplit(request.url)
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
            request.attach(connection.sock)
            target = urllib.parse.urlunsplit(("", "", parts.path or "/", parts.query, ""))
            connection.putrequest(request.method, target, skip_accept_encoding=True)
            names = set()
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
            for name, value in headers:
                self._post(request, lambda d, n=name, v=value: d.OnResponseHeaderReceived(n, v))
            while True:
                if request.cancel_requested():
                    raise _Cancelled()
                data = response.read1(self.READ_SIZE)
                if not data:
                    break
                self._post(request, lambda d, b=data: d.OnResponseDataChunkReceived(b))
            if request.cancel_requested():
                raise _Cancelled()
            return Status.SUCCESS
        finally:
            connection.close()

    def _read_body(self, request):
        """Pulls the whole request body from the delegate, on the loop."""
        pieces = []
        while True:
            if request.has_body:
                count, data = self._on_loop(request, lambda d: d.OnRequestDataRequested(64 * 1024))
            else:
                count, data = self._async_read(request)
            if count == 0:
                return b"".join(pieces)
            pieces.append(data[:count])

    def _async_read(self, request):
        done = concurrent.futures.Future()
        self._on_loop(request, lambda d: d.OnRequestDataRequestedAsync(
            64 * 1024, lambda count, data: done.set_result((count, data))))
        while True:
            try:
                return done.result(self._poll * 10)
            except concurrent.futures.TimeoutError:
                if request.cancel_requested():
                    raise _Cancelled() from None

    def _on_loop(self, request, call):
        """Runs call(delegate) on the loop and waits for its result."""
        return self._loop.run(lambda: call(request.delegate), timeout=None)

    def _post(self, request, call):
        """Runs call(delegate) on the loop, in order, without waiting. An
        exception goes to the loop's error handler."""
        self._loop.call_soon(lambda: call(request.delegate)).add_done_callback(
            lambda f: None if f.cancelled() or f.exception() is None
            else self._loop.report(f.exception(), "HTTP delegate of %s %s"
                                   % (request.method, request.url)))

    def _complete(self, request, status):
        def complete():
            delegate, request.delegate = request.delegate, None
            self.completed.append((request.method, request.url, status))
            delegate.OnResponseComplete(status)
        self._post(request, lambda d: complete())

    def _watch(self):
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

    def __init__(self, executor, online=True):
        NetworkDelegate.__init__(self)
        self._loop = executor
        self._online = bool(online)
        self._listeners = []
        self.http_errors = []
        self.timeouts = 0

    def IsOnline(self):
        return self._online

    def RecordAshvaleHttpError(self, http_code):
        self.http_errors.append(http_code)

    def RecordAshvaleConnectionTimeout(self):
        self.timeouts += 1

    def ListenForNetworkStatusChange(self, callback):
        if callback is None:
            return
        self._listeners.append(callback)
        callback(self._online)

    def set_online(self, online):
        """Records the new state and tells every listener, on the loop.
        Returns the loop's future."""
        def change():
            self._online = bool(online)
            for listener in list(self._listeners):
                listener(self._online)
        return self._loop.call_soon(change)

    def forget_listeners(self):
        """Drops the listeners (call it once their manager is gone)."""
        self._listeners = []


class RecordingMetrics(MetricsDelegate):
    """Keeps the identifiers of the core's failed assertions."""

    def __init__(self):
        MetricsDelegate.__init__(self)
        self.assertion_ids = []

    def RecordAssertionId(self, id):
        self.assertion_ids.append(id)

    def RecordAssertion(self, location):
        pass


class LogCollector(InstrumentationProvider):
    """Keeps every core log line (level, text); with `echo`, also writes
    those at `echo_level` or above to the stream. Thread-safe."""

    def __init__(self, echo=None, echo_level=LogLevel.kError):
        InstrumentationProvider.__init__(self)
        self._lock = threading.Lock()
        self._lines = []
        self._echo = echo
        self._echo_level = echo_level

    def Log(self, log_level, line):
        with self._lock:
            self._lines.append((log_level, line))
        if self._echo is not None and int(log_level) >= int(self._echo_level):
            print(line, file=self._echo, flush=True)

    def RecordTraceEvent(self, event):
        pass

    def BeginFieldEvent(self, event, id):
        pass

    def EndFieldEvent(self, event, cancelled, id):
        pass

    def lines(self):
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

    def __init__(self, options, online=True, on_error=None, executor=None):
        """`executor`: a LoopExecutor not started yet (default: a new one
        with `on_error`)."""
        self.loop = (executor or LoopExecutor(on_error=on_error)).start()
        self.network = HostNetworkDelegate(self.loop, online)
        self.metrics = RecordingMetrics()
        self.http = ThreadedHttpClient(self.loop)
        self.manager = self.loop.run(lambda: PushNotificationManager(
            options, self.network, self.metrics, self.loop, self.http))

    def call(self, fn, *args, timeout=10.0):
        """Runs fn(*args) on the loop thread and returns its result."""
        return self.loop.run(fn, *args, timeout=timeout)

    def close(self):
        if self.manager is not None:
            def drop():
                self.manager = None
                self.network.forget_listeners()
            self.loop.run(drop)
        self.http.close()
        try:
            self.loop.run(lambda: None)     # the completions posted by close()
        except LoopStopped:
            pass
        self.loop.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
