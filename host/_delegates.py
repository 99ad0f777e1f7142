"""The host's network, metrics and instrumentation delegates."""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import logging
from collections.abc import Callable

from corva.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from corva.instrumentation.location import Location
from corva.instrumentation.metrics_delegate import MetricsDelegate
from corva.invalidations.hark import NetworkDelegate
from corva.proto.field_event_proto import FieldEvent
from corva.proto.trace_event_proto import TraceEvent

from ._loop import ErrorHandler, log_error, on_thread_of, report

__all__ = ["HostMetricsDelegate", "HostNetworkDelegate", "LoggingProvider"]


class HostNetworkDelegate(NetworkDelegate):
    """The core's NetworkDelegate: whether the machine is online, told to
    the core's listener on the loop's thread.

    Two words count: the application's (``set_online``; ``online`` at
    first) and the system's (``set_system_online``, which a PushHost's
    watch of the kernel calls; online until it speaks). ``mode`` says which
    ones: "both" (online when neither says offline), "system" or
    "application" (that one alone).

    The core registers its listener when a manager is made; the listener
    hears the current state at once, then at every ``set_online`` (even
    one that changes nothing) and at every change of the state that the
    system's word makes. The HTTP errors and stream timeouts the core
    reports are counted (``http_error_count``, ``last_http_error``,
    ``timeout_count``); with a ``history``, the last codes are kept in
    ``http_errors``.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop, online: bool = True, *,
                 mode: str = "both",
                 on_error: ErrorHandler | None = None,
                 after_call: Callable[[], None] | None = None, history: int = 0) -> None:
        NetworkDelegate.__init__(self)
        if mode not in ("both", "system", "application"):
            raise ValueError("mode is \"both\", \"system\" or \"application\", not %r" % (mode,))
        self.loop: asyncio.AbstractEventLoop = loop
        self.mode: str = mode
        self.http_error_count: int = 0
        self.last_http_error: int | None = None
        self.timeout_count: int = 0
        self.http_errors: collections.deque[int] | None = (
            collections.deque(maxlen=history) if history > 0 else None)
        self._application_online = bool(online)
        self._system_online = True
        self._online = self._state()
        self._listeners: list[Callable[[bool], None]] = []
        self._on_error: ErrorHandler = on_error or log_error
        self._after_call = after_call

    @property
    def application_online(self) -> bool:
        """The application's word."""
        return self._application_online

    @property
    def system_online(self) -> bool:
        """The system's word (True until it speaks)."""
        return self._system_online

    def _state(self) -> bool:
        if self.mode == "application":
            return self._application_online
        if self.mode == "system":
            return self._system_online
        return self._application_online and self._system_online

    def IsOnline(self) -> bool:
        return self._online

    def RecordAshvaleHttpError(self, http_code: int) -> None:
        self.http_error_count += 1
        self.last_http_error = http_code
        if self.http_errors is not None:
            self.http_errors.append(http_code)

    def RecordAshvaleConnectionTimeout(self) -> None:
        self.timeout_count += 1

    def ListenForNetworkStatusChange(self, callback: Callable[[bool], None] | None) -> None:
        if callback is None:
            return
        self._listeners.append(callback)
        callback(self._online)

    def set_online(self, online: bool) -> concurrent.futures.Future[None]:
        """Records the application's word and tells the core's listeners the
        state, on the loop (from any thread). The future completes once they
        were told."""
        done: concurrent.futures.Future[None] = concurrent.futures.Future()

        def change() -> None:
            if not done.set_running_or_notify_cancel():
                return
            self._application_online = bool(online)
            self._online = self._state()
            self._tell()
            done.set_result(None)

        if on_thread_of(self.loop):
            change()
        else:
            try:
                self.loop.call_soon_threadsafe(change)
            except RuntimeError:        # the loop is closed
                done.cancel()
        return done

    def set_system_online(self, online: bool) -> None:
        """Records the system's word, on the loop's thread; the listeners
        hear of it when the state changes."""
        self._system_online = bool(online)
        state = self._state()
        if state != self._online:
            self._online = state
            self._tell()

    def _tell(self) -> None:
        for listener in list(self._listeners):
            try:
                listener(self._online)
            except Exception as error:
                report(self._on_error, error, "the network listener")
        if self._after_call is not None:
            self._after_call()

    def forget_listeners(self) -> None:
        """Drops the core's listeners; call it once their manager is gone."""
        self._listeners = []


class HostMetricsDelegate(MetricsDelegate):
    """The core's MetricsDelegate: counts the core's failed assertions
    (``assertion_count``); with a ``history``, keeps the last identifiers in
    ``assertion_ids``. The core logs each failed assertion itself."""

    def __init__(self, history: int = 0) -> None:
        MetricsDelegate.__init__(self)
        self.assertion_count: int = 0
        self.assertion_ids: collections.deque[int] | None = (
            collections.deque(maxlen=history) if history > 0 else None)

    # Not a method of the binding: the core calls it on a Python subclass
    # that defines it.
    def RecordAssertionId(self, id: int) -> None:
        self.assertion_count += 1
        if self.assertion_ids is not None:
            self.assertion_ids.append(id)

    def RecordAssertion(self, location: Location) -> None:
        pass


#: Python logging levels for the core's.
_LEVELS = {int(LogLevel.kFine): logging.DEBUG, int(LogLevel.kInfo): logging.INFO,
           int(LogLevel.kError): logging.ERROR}


class LoggingProvider(InstrumentationProvider):
    """An InstrumentationProvider that hands the core's log lines to
    Python's logging, to the logger ``corva.core`` (or ``logger``): kFine
    as DEBUG, kInfo as INFO, kError as ERROR. The core has already redacted
    credentials in them.

    Install it with ``Logger.Initialize(provider)`` and keep a reference:
    the core holds it weakly. The core sends a line only at or above its own
    level (``Logger.SetGlobalLogLevel``; kInfo at first). With a ``history``,
    the last (level, line) pairs are kept in ``lines``. The core may log
    from any thread.
    """

    def __init__(self, logger: logging.Logger | str = "corva.core", history: int = 0) -> None:
        InstrumentationProvider.__init__(self)
        self.logger: logging.Logger = (logging.getLogger(logger) if isinstance(logger, str)
                                       else logger)
        self.lines: collections.deque[tuple[LogLevel, str]] | None = (
            collections.deque(maxlen=history) if history > 0 else None)

    def Log(self, log_level: LogLevel, line: str | bytes) -> None:
        if isinstance(line, bytes):     # from a Python caller; the core gives str
            line = line.decode("utf-8", "backslashreplace")
        if self.lines is not None:
            self.lines.append((log_level, line))
        self.logger.log(_LEVELS.get(int(log_level), logging.ERROR), "%s", line)

    def RecordTraceEvent(self, event: TraceEvent) -> None:
        pass

    def BeginFieldEvent(self, event: FieldEvent, id: int) -> None:
        pass

    def EndFieldEvent(self, event: FieldEvent, cancelled: bool, id: int) -> None:
        pass
