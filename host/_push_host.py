"""PushHost: a push-notification manager with the host side of its
contracts, on one asyncio loop."""

from __future__ import annotations

import asyncio
import atexit
import concurrent.futures
import inspect
import os
import ssl
from collections.abc import Callable
from typing import Any, TypeVar

from corva.invalidations.push_notification_manager import (PushNotificationManager,
                                                           PushNotificationManagerOptions)

from ._delegates import HostMetricsDelegate, HostNetworkDelegate
from ._http import AiohttpClient
from ._loop import (ErrorHandler, HostClosed, LoopExecutor, LoopThread, log_error,
                    on_thread_of, report, run_on_loop)

__all__ = ["PushHost"]

T = TypeVar("T")

# The hosts of this process not closed yet. Held here, an open host is never
# collected (on whatever thread the collector runs, while its loop still
# runs the core): it lives until it is closed, at the latest when the
# interpreter exits. A child that fork() makes has copies of them but not the
# threads that ran them: there they count as closed, and closing them does
# nothing.
_OPEN: set[PushHost] = set()


def _in_forked_child() -> None:
    for host in list(_OPEN):
        host._forked = True
        host._closed = True
    _OPEN.clear()


def _close_at_exit() -> None:
    for host in list(_OPEN):
        try:
            host.close(timeout=5.0)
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
    loop, with the options given.

    The rule a host keeps: the manager, the closures the core posts, the
    delegate calls of its requests and the network listener all run on the
    loop's thread, and so do the callbacks given to the manager. Other
    threads reach the manager through ``call``::

        host.call(host.manager.Start, HarkAuthData(), -1,
                  on_connection, on_notification, on_failure)

    Callbacks:

    - One that **raises**: the exception leaves through the core back to the
      host's call that led to it (a delegate call, a closure, the network
      listener); the host hands it to ``on_error(error, where)`` (default:
      an ERROR record with its traceback on the logger ``corva.host``) and
      goes on as if the callback had returned. The core puts its own state
      right first (an acknowledgement's completion, for one, still frees
      the way for the next message).
    - One that **blocks** holds the whole loop: until it returns, no other
      callback, closure, delegate call or network report runs, ``call``
      from other threads waits (up to its timeout), and ``set_online``
      waits. Nothing is lost: bytes that arrive meanwhile wait in the
      kernel's buffers and are handed over when the loop runs again, in
      order; messages are reported late, retry timers fire late, and a
      stream that got no byte for its idle limit by then ends with
      TIMEOUT_EXCEEDED and is opened again. Work that takes time belongs on
      another thread (``loop.run_in_executor``), with its results brought
      back through ``call``.

    ``close()`` (from any thread but the loop's) or ``await aclose()`` (on
    the loop) destroys the manager on the loop, drops the closures it
    posted, cancels the open requests (each completes with CANCELLED),
    closes the connections and, for a loop of its own, stops the loop and
    joins its thread. No callback runs after it returns; ``call`` then
    raises HostClosed. Hold no reference to the manager beyond the host's.
    A host not closed lives on (its loop runs the core) until the
    interpreter exits, which closes it, waiting at most 5 s. In a child made
    by ``os.fork()`` the parent's hosts count as closed (the threads that ran
    them are not there): ``call`` raises HostClosed and ``close()`` does
    nothing; a child that needs one makes its own.
    The host is a context manager (``with``, and ``async with`` on the
    loop).

    Arguments: ``online`` is the first connectivity state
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
                 on_error: ErrorHandler | None = None,
                 executor: LoopExecutor | None = None,
                 ssl_context: ssl.SSLContext | None = None,
                 idle_timeout: float | None = 60.0,
                 connect_timeout: float | None = 30.0,
                 history: int = 0) -> None:
        self._on_error: ErrorHandler = on_error or log_error
        self._waiting: set[concurrent.futures.Future[Any]] = set()
        self._manager: PushNotificationManager | None = None
        self._closed = False
        self._forked = False
        self._closing: asyncio.Future[None] | None = None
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
                                      history=history)
            self.network = HostNetworkDelegate(self.loop, online, on_error=self._report,
                                               after_call=self._after_core, history=history)
            self.metrics = HostMetricsDelegate(history)
            self._manager = PushNotificationManager(options, self.network, self.metrics,
                                                    self.executor, self.http)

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
        """The manager; use it on the loop's thread only (see ``call``)."""
        manager = self._manager
        if manager is None or self._forked:
            raise HostClosed(self._closed_reason())
        return manager

    def _closed_reason(self) -> str:
        if self._forked:
            return "the host belongs to the process that made it, not to this forked child"
        return "the host is closed"

    @property
    def closed(self) -> bool:
        """Whether close() or aclose() began."""
        return self._closed

    def call(self, fn: Callable[..., T], *args: Any, timeout: float | None = 10.0) -> T:
        """Runs fn(*args) on the loop's thread and returns its result (or
        raises its exception). On that thread it runs at once; from another,
        the caller waits at most `timeout` seconds (TimeoutError: fn may
        still run later). HostClosed once the host is closed. fn must be a
        plain function: a coroutine it returns is refused (TypeError; to run
        one there, asyncio.run_coroutine_threadsafe(coro, host.loop))."""
        if self._closed:
            raise HostClosed(self._closed_reason())
        return run_on_loop(self.loop, lambda: self._run_call(fn, args), timeout=timeout,
                           waiting=self._waiting)

    def _run_call(self, fn: Callable[..., T], args: tuple[Any, ...]) -> T:
        if self._closed:
            raise HostClosed(self._closed_reason())
        try:
            result = fn(*args)
        finally:
            self._after_core()
        if inspect.isawaitable(result):
            if inspect.iscoroutine(result):
                result.close()          # never awaited, and no warning about it
            raise TypeError("call() runs a plain function, and %r returned an awaitable; "
                            "use asyncio.run_coroutine_threadsafe(coro, host.loop)" % (fn,))
        return result

    def _after_core(self) -> None:
        # The core may have set a request's cancel flag.
        self.http.cancel_check_soon()

    def _report(self, error: BaseException, where: str) -> None:
        report(self._on_error, error, where)

    # --- Closing --------------------------------------------------------------

    async def aclose(self) -> None:
        """Closes the host (see the class); on the loop's thread. For a host
        with a loop of its own, close() also stops that loop."""
        if not on_thread_of(self.loop):
            raise RuntimeError("aclose() runs on the host's loop; use close() elsewhere")
        if self._closing is not None:
            await self._closing
            return
        self._closing = self.loop.create_future()
        try:
            self._closed = True
            manager, self._manager = self._manager, None
            del manager                 # the manager is destroyed here, on the loop
            self.network.forget_listeners()
            self.executor.close()
            await self.http.aclose()
        finally:
            _OPEN.discard(self)
            self._closing.set_result(None)

    def close(self, timeout: float | None = 30.0) -> None:
        """Closes the host (see the class) and waits for it; from any thread
        but the loop's (there, await aclose()). An application's loop that
        stopped running (but is not closed) is run here until the host is
        closed."""
        if self._forked:
            return
        if on_thread_of(self.loop) or (self._thread is not None and self._thread.is_current()):
            raise RuntimeError("close() would wait for its own loop: await aclose() there")
        if self._thread is None and not self.loop.is_running() and not self.loop.is_closed():
            self.loop.run_until_complete(self.aclose())
            return
        closing = self.aclose()
        try:
            done = asyncio.run_coroutine_threadsafe(closing, self.loop)
        except RuntimeError:            # the loop is closed: so is the host
            closing.close()
            done = None
        try:
            if done is not None:
                done.result(timeout)
        except concurrent.futures.CancelledError:   # the loop stopped meanwhile
            pass
        finally:
            self._closed = True
            _OPEN.discard(self)
            if self._thread is not None:
                self._thread.stop(timeout)
            for waiting in list(self._waiting):
                waiting.cancel()

    def __enter__(self) -> PushHost:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> PushHost:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()
