"""PushHost: a push-notification manager with the host side of its
contracts, on one asyncio loop."""

from __future__ import annotations

import asyncio
import atexit
import concurrent.futures
import inspect
import logging
import os
import ssl
import time
from collections.abc import Callable
from typing import Any, TypeVar, overload

from corva.invalidations.hark import HarkAuthData
from corva.invalidations.push_notification_manager import (PushNotificationManager,
                                                           PushNotificationManagerOptions)
from corva.proto.status_proto import Status

from ._connectivity import MODES, Connectivity, ConnectivityMode
from ._delegates import HostMetricsDelegate, HostNetworkDelegate
from ._http import AiohttpClient
from ._loop import (ErrorHandler, HostClosed, LoopExecutor, LoopThread, log_error,
                    on_thread_of, report, run_on_loop, submit, wait_for_call)

__all__ = ["PushHost"]

log = logging.getLogger("corva.host")

T = TypeVar("T")
A1 = TypeVar("A1")
A2 = TypeVar("A2")
A3 = TypeVar("A3")
A4 = TypeVar("A4")
A5 = TypeVar("A5")

#: How long the interpreter's exit waits for the open hosts, in all: what
#: the interpreter does after it fits in the 5 s the host promises.
EXIT_TIMEOUT = 4.75

# The hosts of this process not closed yet. Held here, an open host is never
# collected (on whatever thread the collector runs, while its loop still
# runs the core): it lives until it is closed, at the latest when the
# interpreter exits.
_OPEN: set[PushHost] = set()
# A child that fork() makes has copies of the parent's open hosts but not
# the threads that ran them: there they count as closed, and closing them
# does nothing. They are kept here for the child's whole life: destroying
# one would run the core's destructors against a loop and connections that
# belong to the parent.
_KEPT_IN_CHILD: list[PushHost] = []


def _in_forked_child() -> None:
    for host in list(_OPEN):
        host._forked = True
        host._closed = True
        _KEPT_IN_CHILD.append(host)
    _OPEN.clear()


def _close_at_exit() -> None:
    began = time.monotonic()
    deadline = began + EXIT_TIMEOUT
    for host in list(_OPEN):
        try:
            host.close(timeout=max(0.0, deadline - time.monotonic()))
        except TimeoutError:
            log.warning("a host was still busy when the interpreter exited (a callback that "
                        "blocks its loop?); it was left after %.1f s", time.monotonic() - began)
        except Exception as error:
            log_error(error, "closing a host at exit")


os.register_at_fork(after_in_child=_in_forked_child)
atexit.register(_close_at_exit)


class PushHost:
    """A PushNotificationManager with an executor, an HTTP client, a network
    and a metrics delegate, all on one asyncio loop, and closed in order.

    ``PushHost(options)`` starts a loop on a thread of its own (named
    "corva-host"); ``PushHost(options, loop=loop)`` uses the application's
    loop, which must be running: make the host from a coroutine on that
    loop, or from another thread while it runs. The manager is made on the
    loop, with the options given; options it refuses (a backoff start or
    limit that is not above 0, a multiplier below 1, a negative time to live
    or idle limit) raise ValueError naming the option, and leave no thread
    and no request behind. What each option means, its unit and default and
    what to set, what ``max_retries`` counts (-1: no limit; 0: give up at
    the first failure that would be retried), what each status tells
    ``on_connection`` and ``on_failure``, and which ``auth_data`` to keep
    (the newest that ``on_connection`` hands over, replacing the stored
    copy): the section "Options" of docs/host.md.

    The rule a host keeps: the manager, the closures the core posts, the
    delegate calls of its requests and the network listener all run on the
    loop's thread, and so do the callbacks given to the manager. The
    manager's operations are the host's own methods, typed as the manager's
    and callable from any thread::

        host.start(HarkAuthData(), -1, on_connection, on_notification, on_failure)
        host.subscribe_to_my_varno(access_token, subscriber_token, on_status)
        host.restart()
        host.purge_auth_data(auth_data, 0, on_status)

    Each runs at once on the loop's thread; from another thread the caller
    waits until it ran there (at most ``timeout`` seconds, TimeoutError).
    Code on another asyncio loop awaits ``astart``, ``arestart``,
    ``asubscribe_to_my_varno``, ``apurge_auth_data`` or ``acall`` instead,
    which never block that loop. ``call(fn, *args)`` runs any function on
    the loop's thread the same way. ``manager`` gives the manager itself, on
    the loop's thread only (RuntimeError elsewhere).

    Callbacks:

    - One that **raises**: the exception leaves through the core back to the
      host's call that led to it (a delegate call, a closure, the network
      listener); the host hands it to ``on_error(error, where)`` (default:
      an ERROR record with its traceback on the logger ``corva.host``) and
      goes on as if the callback had returned. The core puts its own state
      right first (an acknowledgement's completion, for one, still frees
      the way for the next message).
    - One that **blocks** holds the whole loop: until it returns, no other
      callback, closure, delegate call or network report runs, calls from
      other threads wait (up to their timeout), and ``set_online`` waits.
      Nothing is lost: bytes that arrive meanwhile wait in the kernel's
      buffers and are handed over when the loop runs again, in order;
      messages are reported late, retry timers fire late, and a stream that
      got no byte for its idle limit by then ends with TIMEOUT_EXCEEDED and
      is opened again. Work that takes time belongs on another thread
      (``loop.run_in_executor``), with its results brought back through
      ``call``.

    ``close(timeout)`` (from any thread but the loop's) or ``await
    aclose()`` (on the loop) destroys the manager on the loop, drops the
    closures it posted, cancels the open requests (each completes with
    CANCELLED), closes the connections and, for a loop of its own, stops the
    loop and ends its thread. ``close`` returns within ``timeout`` seconds,
    or raises TimeoutError then when a callback holds the loop (the host is
    closed when the loop runs again). From the moment ``close`` is called,
    calls from other threads raise HostClosed, those waiting included; on
    the loop's thread calls run until the closing runs there. No callback
    runs after ``close`` returns. An ``aclose`` that is cancelled still
    closes the host.
    Hold no reference to the manager beyond the host's. A host not closed
    lives on (its loop runs the core) until the interpreter exits, which
    closes the open hosts within 5 s in all, even while a callback blocks.
    In a child made by ``os.fork()`` the parent's hosts count as closed (the
    threads that ran them are not there): calls raise HostClosed and
    ``close()`` does nothing; they are kept, never destroyed there. A child
    that needs a host makes its own.
    The host is a context manager (``with``, and ``async with`` on the
    loop).

    Connectivity: the host hears the kernel's network changes (links,
    addresses, routes) on its loop and asks the kernel whether it has a
    route to the push service's address, or to the proxy's that the
    environment names (until the service's name has resolved once, a
    default route counts). Offline, a request completes with
    UNAVAILABLE_WHILE_OFFLINE at once and the core waits for the network
    instead of retrying; when the network comes back, it tries again at
    once. A change that moves the way to a connection's peer onto another
    source address (a new address, another interface) resets that
    connection at once, and the stream reconnects after the first backoff
    delay. The application's word stays: ``network.set_online(False)``.
    ``connectivity`` says whose word counts: "both" (the default: offline
    when either the kernel or the application says so), "system" (the
    kernel's alone; set_online is recorded but does not count) or
    "application" (set_online alone; the kernel is not asked). Where the
    kernel's changes cannot be heard (no netlink), that is said once at
    INFO on ``corva.host`` and the application's word alone counts.

    Arguments: ``online`` is the application's first word on connectivity
    (``network.set_online`` changes it); ``executor`` a LoopExecutor (or
    subclass) to use, not bound to another loop; ``ssl_context`` the TLS
    trust (default: ``ssl.create_default_context()``);
    ``idle_timeout``/``connect_timeout`` the HTTP client's limits for
    requests without their own; ``history`` how many recent entries the
    client, the network and the metrics delegates keep for inspection (0:
    none).
    """

    loop: asyncio.AbstractEventLoop
    """The loop everything runs on."""
    executor: LoopExecutor
    """The core's TaskExecutor."""
    http: AiohttpClient
    """The core's HttpClient."""
    network: HostNetworkDelegate
    """The core's NetworkDelegate; ``network.set_online(bool)`` reports connectivity."""
    metrics: HostMetricsDelegate
    """The core's MetricsDelegate."""

    def __init__(self, options: PushNotificationManagerOptions, *,
                 loop: asyncio.AbstractEventLoop | None = None,
                 online: bool = True,
                 connectivity: ConnectivityMode = "both",
                 on_error: ErrorHandler | None = None,
                 executor: LoopExecutor | None = None,
                 ssl_context: ssl.SSLContext | None = None,
                 idle_timeout: float | None = 60.0,
                 connect_timeout: float | None = 30.0,
                 history: int = 0) -> None:
        if connectivity not in MODES:
            raise ValueError("connectivity is \"both\", \"system\" or \"application\", not %r"
                             % (connectivity,))
        self._on_error: ErrorHandler = on_error or log_error
        self._connectivity: Connectivity | None = None
        self._waiting: set[concurrent.futures.Future[Any]] = set()
        self._manager: PushNotificationManager | None = None
        self._closed = False            # closing began on the loop
        self._close_called = False      # close() began, on another thread
        self._forked = False
        self._closing: asyncio.Task[None] | None = None
        self._thread: LoopThread | None = None
        if loop is None:
            self._thread = LoopThread()
            loop = self._thread.loop
        elif not loop.is_running():
            raise RuntimeError("PushHost needs its loop running: make it from a coroutine on "
                               "the loop, or from another thread while the loop runs")
        self.loop = loop

        def build() -> None:
            self.executor = executor or LoopExecutor(self.loop)
            self.executor.bind(self.loop, self._report, self._after_core)
            self.http = AiohttpClient(self.loop, ssl_context=ssl_context, on_error=self._report,
                                      idle_timeout=idle_timeout, connect_timeout=connect_timeout,
                                      on_resolved=self._resolved, history=history)
            self.network = HostNetworkDelegate(self.loop, online, mode=connectivity,
                                               on_error=self._report,
                                               after_call=self._after_core, history=history)
            self.metrics = HostMetricsDelegate(history)
            if connectivity != "application":
                # The service's own names: where the stream and the device's
                # set-up go.
                self._connectivity = Connectivity(
                    self.loop, self.network, self.http,
                    [options.tarn_connection_base_uri, options.device_checkin_base_uri,
                     options.device_registration_base_uri], on_error=self._report)
                # The first state is known before the manager asks for it.
                if not self._connectivity.start():
                    self._connectivity = None
            try:
                self._manager = PushNotificationManager(options, self.network, self.metrics,
                                                        self.executor, self.http)
            except BaseException:
                if self._connectivity is not None:
                    self._connectivity.close()
                raise

        # Counted as open before the loop builds anything: a fork() meanwhile
        # must find this host too.
        _OPEN.add(self)
        try:
            run_on_loop(self.loop, build, timeout=30.0)
        except BaseException:
            _OPEN.discard(self)
            if self._thread is not None:
                self._thread.stop()
            raise

    @property
    def manager(self) -> PushNotificationManager:
        """The manager, on the loop's thread only (a callback, or a function
        given to ``call``); RuntimeError on any other thread, HostClosed
        once the host is closed."""
        manager = self._manager
        if manager is None or self._forked:
            raise HostClosed(self._closed_reason())
        if not on_thread_of(self.loop):
            raise RuntimeError(
                "PushHost.manager is for the host's loop thread only; from this thread use "
                "host.start(...), host.restart(), host.subscribe_to_my_varno(...), "
                "host.purge_auth_data(...) or host.call(fn, ...) (awaitable: astart, ..., acall)")
        return manager

    def _live_manager(self) -> PushNotificationManager:
        # On the loop's thread.
        manager = self._manager
        if manager is None or self._closed:
            raise HostClosed(self._closed_reason())
        return manager

    def _closed_reason(self) -> str:
        if self._forked:
            return "the host belongs to the process that made it, not to this forked child"
        return "the host is closed"

    @property
    def closed(self) -> bool:
        """Whether closing began."""
        return self._closed or self._close_called

    # --- The manager's operations, from any thread ---------------------------

    def start(self, auth_data: HarkAuthData, max_retries: int,
              on_connection: Callable[[Status, HarkAuthData], object] | None,
              on_notification: Callable[[str, int], object] | None,
              on_failure: Callable[[Status], object] | None, *,
              timeout: float | None = 10.0) -> None:
        """The manager's Start: connects with `auth_data` (an empty
        HarkAuthData() when nothing is kept), retrying each failure up to
        `max_retries` times in a row (-1: without end), and reports
        on_connection(status, auth_data) at each connection status (keep the
        newest auth_data for the next run), on_notification(topic, version)
        for each change, on_failure(status) when it gives up (docs/host.md,
        Options)."""
        self._call(lambda: self._live_manager().Start(
            auth_data, max_retries, on_connection, on_notification, on_failure), timeout)

    def restart(self, *, timeout: float | None = 10.0) -> None:
        """The manager's Restart: registers anew and reconnects."""
        self._call(lambda: self._live_manager().Restart(), timeout)

    def subscribe_to_my_varno(self, access_token: str | bytes, subscriber_token: str | bytes,
                              callback: Callable[[Status], object] | None, *,
                              timeout: float | None = 10.0) -> None:
        """The manager's SubscribeToMyVarno; `callback(status)` gets the
        outcome."""
        self._call(lambda: self._live_manager().SubscribeToMyVarno(
            access_token, subscriber_token, callback), timeout)

    def purge_auth_data(self, auth_data: HarkAuthData, max_retries: int,
                        callback: Callable[[Status], object] | None, *,
                        timeout: float | None = 10.0) -> None:
        """The manager's PurgeAuthData; `callback(status)` gets the outcome."""
        self._call(lambda: self._live_manager().PurgeAuthData(auth_data, max_retries, callback),
                   timeout)

    async def astart(self, auth_data: HarkAuthData, max_retries: int,
                     on_connection: Callable[[Status, HarkAuthData], object] | None,
                     on_notification: Callable[[str, int], object] | None,
                     on_failure: Callable[[Status], object] | None) -> None:
        """``start``, awaited from any loop without blocking it."""
        await self._acall(lambda: self._live_manager().Start(
            auth_data, max_retries, on_connection, on_notification, on_failure))

    async def arestart(self) -> None:
        """``restart``, awaited from any loop without blocking it."""
        await self._acall(lambda: self._live_manager().Restart())

    async def asubscribe_to_my_varno(self, access_token: str | bytes,
                                     subscriber_token: str | bytes,
                                     callback: Callable[[Status], object] | None) -> None:
        """``subscribe_to_my_varno``, awaited from any loop without blocking
        it."""
        await self._acall(lambda: self._live_manager().SubscribeToMyVarno(
            access_token, subscriber_token, callback))

    async def apurge_auth_data(self, auth_data: HarkAuthData, max_retries: int,
                               callback: Callable[[Status], object] | None) -> None:
        """``purge_auth_data``, awaited from any loop without blocking it."""
        await self._acall(lambda: self._live_manager().PurgeAuthData(
            auth_data, max_retries, callback))

    # --- Any function, from any thread ---------------------------------------

    @overload
    def call(self, fn: Callable[[], T], /, *, timeout: float | None = ...) -> T: ...

    @overload
    def call(self, fn: Callable[[A1], T], a1: A1, /, *, timeout: float | None = ...) -> T: ...

    @overload
    def call(self, fn: Callable[[A1, A2], T], a1: A1, a2: A2, /, *,
             timeout: float | None = ...) -> T: ...

    @overload
    def call(self, fn: Callable[[A1, A2, A3], T], a1: A1, a2: A2, a3: A3, /, *,
             timeout: float | None = ...) -> T: ...

    @overload
    def call(self, fn: Callable[[A1, A2, A3, A4], T], a1: A1, a2: A2, a3: A3, a4: A4, /, *,
             timeout: float | None = ...) -> T: ...

    @overload
    def call(self, fn: Callable[[A1, A2, A3, A4, A5], T], a1: A1, a2: A2, a3: A3, a4: A4,
             a5: A5, /, *, timeout: float | None = ...) -> T: ...

    def call(self, fn: Callable[..., T], /, *args: Any, timeout: float | None = 10.0) -> T:
        """Runs fn(*args) on the loop's thread and returns its result (or
        raises its exception). On that thread it runs at once; from another,
        the caller waits at most `timeout` seconds (TimeoutError: fn may
        still run later). HostClosed once the host is closed. fn must be a
        plain function: a coroutine it returns is refused (TypeError; to run
        one there, asyncio.run_coroutine_threadsafe(coro, host.loop))."""
        return self._call(lambda: fn(*args), timeout)

    async def acall(self, fn: Callable[..., T], /, *args: Any) -> T:
        """``call``, awaited from any loop without blocking it: on the
        host's own loop fn runs at once; from another, the awaiting task
        waits until the host's loop ran it. Cancelling the wait keeps fn
        from running if it has not started."""
        return await self._acall(lambda: fn(*args))

    def _runs_here(self) -> bool:
        """Whether a call runs at once, on this thread (the loop's); raises
        HostClosed when it may not run. On the loop's thread a call runs
        until the closing runs there; from elsewhere it is refused once
        close() began."""
        if self._closed:
            raise HostClosed(self._closed_reason())
        if on_thread_of(self.loop):
            return True
        if self._close_called:
            raise HostClosed(self._closed_reason())
        return False

    def _call(self, fn: Callable[[], T], timeout: float | None) -> T:
        if self._runs_here():
            return self._run_call(fn)
        done = submit(self.loop, lambda: self._run_call(fn), self._waiting)
        self._recheck_closed(done)
        return wait_for_call(done, timeout)

    async def _acall(self, fn: Callable[[], T]) -> T:
        if self._runs_here():
            return self._run_call(fn)
        caller = asyncio.get_running_loop()
        answer: asyncio.Future[T] = caller.create_future()
        done = submit(self.loop, lambda: self._run_call(fn), self._waiting)
        self._recheck_closed(done)

        def settle(done: concurrent.futures.Future[T]) -> None:
            if answer.done():
                return
            if done.cancelled():
                answer.set_exception(HostClosed(self._closed_reason()))
            elif done.exception() is not None:
                answer.set_exception(done.exception())  # type: ignore[arg-type]
            else:
                answer.set_result(done.result())

        def settle_there(done: concurrent.futures.Future[T]) -> None:
            try:
                caller.call_soon_threadsafe(settle, done)
            except RuntimeError:        # the caller's loop is closed: nobody waits
                pass

        done.add_done_callback(settle_there)
        try:
            return await answer
        except asyncio.CancelledError:
            done.cancel()               # not started yet: it never runs
            raise

    def _recheck_closed(self, done: concurrent.futures.Future[Any]) -> None:
        # A close that began after the first check may have cancelled the
        # waiting calls before this one was among them.
        if self._closed or self._close_called:
            done.cancel()

    def _run_call(self, fn: Callable[[], T]) -> T:
        if self._closed:
            raise HostClosed(self._closed_reason())
        try:
            result = fn()
        finally:
            self._after_core()
        if inspect.isawaitable(result):
            if inspect.iscoroutine(result):
                result.close()          # never awaited, and no warning about it
            raise TypeError("call() runs a plain function, and it returned an awaitable; "
                            "use asyncio.run_coroutine_threadsafe(coro, host.loop)")
        return result

    def _resolved(self, name: str, addresses: list[str]) -> None:
        if self._connectivity is not None:
            self._connectivity.learn(name, addresses)

    def _after_core(self) -> None:
        # The core may have set a request's cancel flag.
        self.http.cancel_check_soon()

    def _report(self, error: BaseException, where: str) -> None:
        report(self._on_error, error, where)

    # --- Closing --------------------------------------------------------------

    async def aclose(self) -> None:
        """Closes the host (see the class); on the loop's thread. Cancelling
        the caller does not stop the closing, which goes on to its end. For a
        host with a loop of its own, close() also stops that loop."""
        if not on_thread_of(self.loop):
            raise RuntimeError("aclose() runs on the host's loop; use close() elsewhere")
        if self._closing is None:
            self._closed = True
            self._closing = self.loop.create_task(self._close_on_loop(),
                                                  name="corva-host-close")
        await asyncio.shield(self._closing)

    async def _close_on_loop(self) -> None:
        try:
            connectivity, self._connectivity = self._connectivity, None
            if connectivity is not None:
                connectivity.close()
            manager, self._manager = self._manager, None
            del manager                 # the manager is destroyed here, on the loop
            self.network.forget_listeners()
            self.executor.close()
            await self.http.aclose()
        finally:
            _OPEN.discard(self)
            self._cancel_waiting()

    def _cancel_waiting(self) -> None:
        for waiting in list(self._waiting):
            waiting.cancel()

    def close(self, timeout: float | None = 30.0) -> None:
        """Closes the host (see the class) and waits for it, at most
        `timeout` seconds in all (TimeoutError then); from any thread but
        the loop's (there, await aclose()). An application's loop that
        stopped running (but is not closed) is run here until the host is
        closed."""
        if self._forked:
            return
        if on_thread_of(self.loop) or (self._thread is not None and self._thread.is_current()):
            raise RuntimeError("close() would wait for its own loop: await aclose() there")
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        # Calls made from other threads from now on, and those that wait,
        # end with HostClosed.
        self._close_called = True
        self._cancel_waiting()
        if self._thread is None and not self.loop.is_running() and not self.loop.is_closed():
            self.loop.run_until_complete(self._aclose_within(timeout))
            return
        closing = self._close_then_stop()
        try:
            done: concurrent.futures.Future[None] | None = asyncio.run_coroutine_threadsafe(
                closing, self.loop)
        except RuntimeError:            # the loop is closed: so is the host
            closing.close()
            done = None
        closed = True
        try:
            if done is not None:
                done.result(_left(deadline))
        except concurrent.futures.TimeoutError:
            # Still queued behind what holds the loop: it closes the host,
            # then stops a loop of the host's own, when the loop runs again.
            closed = False
        except concurrent.futures.CancelledError:   # the loop stopped meanwhile
            if self._thread is not None:
                self._thread.stop(0)
        finally:
            _OPEN.discard(self)
            if self._thread is not None:
                self._thread.join(_left(deadline))
                closed = closed and not self._thread.is_alive()
            self._cancel_waiting()
        if not closed:
            raise TimeoutError("the host did not close within %s s: a callback holds its loop; "
                               "it is closed when the loop runs again" % timeout)

    async def _close_then_stop(self) -> None:
        try:
            await self.aclose()
        finally:
            if self._thread is not None:
                self.loop.stop()

    async def _aclose_within(self, timeout: float | None) -> None:
        try:
            await asyncio.wait_for(self.aclose(), timeout)
        except asyncio.TimeoutError:
            raise TimeoutError("the host did not close within %s s" % timeout) from None

    def __enter__(self) -> PushHost:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> PushHost:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()


def _left(deadline: float | None) -> float | None:
    """Seconds left until `deadline` (None: no deadline), never below 0."""
    if deadline is None:
        return None
    return max(0.0, deadline - time.monotonic())
