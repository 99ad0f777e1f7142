"""The host's loop: the core's TaskExecutor on an asyncio event loop, and
the thread that runs a loop for a host that brings none."""

from __future__ import annotations

import asyncio
import concurrent.futures
import logging
import threading
from collections.abc import Callable
from typing import Any, TypeVar

from corva.instrumentation.location import Location
from corva.threading.task_executor import TaskExecutor

__all__ = ["ErrorHandler", "HostClosed", "LoopExecutor"]

log = logging.getLogger("corva.host")

T = TypeVar("T")

#: Receives an exception that an application callback (or the core on its
#: behalf) raised into the host, and where it surfaced: on_error(error, where).
ErrorHandler = Callable[[BaseException, str], object]


class HostClosed(RuntimeError):
    """The host was closed: the call did not run."""


def log_error(error: BaseException, where: str) -> None:
    """The default ErrorHandler: one ERROR record with the traceback."""
    log.error("%s raised %s", where, type(error).__name__,
              exc_info=(type(error), error, error.__traceback__))


def report(on_error: ErrorHandler, error: BaseException, where: str) -> None:
    """Hands `error` to `on_error`; what the handler itself raises is logged,
    never let through (it would stop the work that called it)."""
    try:
        on_error(error, where)
    except Exception as handler_error:
        log.error("the error handler raised %s while handling an error of %s",
                  type(handler_error).__name__, where,
                  exc_info=(type(handler_error), handler_error, handler_error.__traceback__))


class _Posted:
    """One closure of the core, waiting for its timer."""

    __slots__ = ("closure", "location", "handle")

    def __init__(self, closure: Callable[[], None], location: Location) -> None:
        self.closure: Callable[[], None] | None = closure
        self.location: Location | None = location
        self.handle: asyncio.Handle | None = None


class LoopExecutor(TaskExecutor):
    """The core's TaskExecutor: each posted closure becomes a timer of an
    asyncio loop (``loop.call_later``), so it runs on the loop's thread,
    after its delay, in order of due time; those posted without a delay
    (or with a negative one) run soon (``call_soon``), in the order posted.

    ScheduleWork may be called from any thread; from another thread the
    timer is set through ``call_soon_threadsafe``. A closure that raises
    (an application callback the core called raised through it) is handed to
    the error handler and the loop goes on. ``close()`` drops every closure
    that has not run, on the loop's thread, and every later post.

    An executor is bound to one loop, given here or by the PushHost that
    uses it (``bind``), and serves until it is closed: a closed executor
    cannot be bound again. Subclasses may override ScheduleWork to observe
    the posts (delay and location) and call the base method.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop | None = None) -> None:
        TaskExecutor.__init__(self)
        self._loop: asyncio.AbstractEventLoop | None = loop
        self._on_error: ErrorHandler = log_error
        self._after_run: Callable[[], None] | None = None
        self._pending: set[_Posted] = set()
        self._closed = False

    @property
    def loop(self) -> asyncio.AbstractEventLoop:
        """The loop the closures run on."""
        if self._loop is None:
            raise RuntimeError("the executor is not bound to a loop yet")
        return self._loop

    def bind(self, loop: asyncio.AbstractEventLoop, on_error: ErrorHandler | None = None,
             after_run: Callable[[], None] | None = None) -> None:
        """Binds the executor to `loop` (once; binding again to the same
        loop only updates the handlers). `on_error` receives what a closure
        raises (default: logged); `after_run` runs after each closure."""
        if self._closed:
            raise RuntimeError("the executor was closed; make a new one")
        if self._loop is not None and self._loop is not loop:
            raise RuntimeError("the executor is bound to another loop")
        self._loop = loop
        if on_error is not None:
            self._on_error = on_error
        self._after_run = after_run

    @property
    def pending(self) -> int:
        """How many posted closures wait for their time."""
        return len(self._pending)

    def ScheduleWork(self, delay_ms: int, location: Location,
                     schedule_work_closure: Callable[[], None]) -> None:
        """Runs the closure on the loop after `delay_ms` (a negative delay
        counts as 0). Posts after close() are dropped."""
        if self._closed:
            return
        loop = self.loop
        posted = _Posted(schedule_work_closure, location)
        delay = max(delay_ms, 0) / 1000.0
        if on_thread_of(loop):
            self._arm(posted, delay)
            return
        try:
            loop.call_soon_threadsafe(self._arm, posted, delay)
        except RuntimeError:            # the loop is closed: nothing will run
            pass

    def _arm(self, posted: _Posted, delay: float) -> None:
        if self._closed:
            return
        if delay > 0:
            posted.handle = self.loop.call_later(delay, self._run, posted)
        else:
            posted.handle = self.loop.call_soon(self._run, posted)
        self._pending.add(posted)

    def _run(self, posted: _Posted) -> None:
        self._pending.discard(posted)
        closure, location = posted.closure, posted.location
        posted.closure = posted.location = None
        if closure is None:
            return
        try:
            closure()
        except Exception as error:
            where = "a closure posted at %s" % (location.ToString() if location else "?")
            report(self._on_error, error, where)
        finally:
            del closure                 # the core's closure dies here, on the loop
            if self._after_run is not None:
                self._after_run()

    def close(self) -> None:
        """Drops every closure not run yet and refuses later posts. Call it
        on the loop's thread, so that the closures are destroyed there."""
        self._closed = True
        pending, self._pending = self._pending, set()
        for posted in pending:
            if posted.handle is not None:
                posted.handle.cancel()
            posted.closure = posted.location = None


def on_thread_of(loop: asyncio.AbstractEventLoop) -> bool:
    """Whether the calling thread runs `loop` now."""
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False


class LoopThread:
    """A new event loop run by a thread of its own, for a host that brings
    no loop. stop() ends the loop, shuts down its default executor and
    closes it, on that thread, and joins the thread."""

    def __init__(self, name: str = "corva-host") -> None:
        self.loop: asyncio.AbstractEventLoop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        loop = self.loop
        asyncio.set_event_loop(loop)
        try:
            loop.run_forever()
        finally:
            try:
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.run_until_complete(loop.shutdown_default_executor())
            finally:
                asyncio.set_event_loop(None)
                loop.close()

    def is_current(self) -> bool:
        return threading.current_thread() is self._thread

    def is_alive(self) -> bool:
        return self._thread.is_alive()

    def join(self, timeout: float | None = None) -> None:
        """Waits for the thread to end (stop() ends it), at most `timeout`
        seconds."""
        if not self.is_current():
            self._thread.join(timeout)

    def stop(self, timeout: float | None = None) -> None:
        try:
            self.loop.call_soon_threadsafe(self.loop.stop)
        except RuntimeError:            # closed already
            pass
        if not self.is_current():
            self._thread.join(timeout)


def submit(loop: asyncio.AbstractEventLoop, fn: Callable[[], T],
           waiting: set[concurrent.futures.Future[Any]] | None = None
           ) -> concurrent.futures.Future[T]:
    """Has `loop`'s thread run fn() soon and returns a future of its result,
    from any thread (on the loop's own thread it too runs later, not at once).
    The future is cancelled at once when the loop is closed.

    `waiting`, when given, holds the future until it is done: whoever stops
    the loop cancels what is left there, so that no caller waits for a call
    that will never run. It is added there before the call is queued, so
    that a stop that follows finds it."""
    done: concurrent.futures.Future[T] = concurrent.futures.Future()

    def run() -> None:
        if not done.set_running_or_notify_cancel():
            return
        try:
            result = fn()
        except BaseException as error:
            done.set_exception(error)
        else:
            done.set_result(result)

    if waiting is not None:
        waiting.add(done)
        done.add_done_callback(waiting.discard)
    try:
        loop.call_soon_threadsafe(run)
    except RuntimeError:                # the loop is closed: nothing will run
        done.cancel()
    return done


def wait_for_call(done: concurrent.futures.Future[T], timeout: float | None) -> T:
    """Waits for a call made with submit(): its result, or its exception;
    HostClosed when it was cancelled (the loop stopped or closed before it
    ran); TimeoutError after `timeout` seconds (a call not started by then
    never runs; one running goes on and its result is lost)."""
    try:
        return done.result(timeout)
    except concurrent.futures.CancelledError:
        raise HostClosed("the host closed before the call ran") from None
    except concurrent.futures.TimeoutError:
        done.cancel()
        raise TimeoutError("the host's loop did not run the call within %s s" % timeout) from None


def run_on_loop(loop: asyncio.AbstractEventLoop, fn: Callable[..., T], *args: Any,
                timeout: float | None = None,
                waiting: set[concurrent.futures.Future[Any]] | None = None) -> T:
    """Runs fn(*args) on `loop`'s thread and returns its result or raises its
    exception: at once on that thread, else through call_soon_threadsafe,
    waiting at most `timeout` seconds (TimeoutError; fn may still run
    later). HostClosed when the loop is closed or stops before fn runs
    (see submit() for `waiting`)."""
    if on_thread_of(loop):
        return fn(*args)
    return wait_for_call(submit(loop, lambda: fn(*args), waiting), timeout)
