"""The hosts the tests build with corva.host, and what they record.

Typed (mypy --strict runs on it with corva.host and the demo).
"""

from __future__ import annotations

import collections
import threading
from collections.abc import Callable, Iterable
from typing import Any

from corva.host import LoopExecutor, PushHost
from corva.instrumentation.location import Location
from corva.invalidations.hark import HarkAuthData
from corva.invalidations.push_notification_manager import PushNotificationManagerOptions
from corva.proto.status_proto import Status

# How long a test waits for anything before it fails, in seconds.
TIMEOUT = 10.0


class RecordingExecutor(LoopExecutor):
    """Keeps (delay_ms, location) of the last closures the core posts."""

    def __init__(self, keep: int = 10_000) -> None:
        super().__init__()
        self.posts: collections.deque[tuple[int, str]] = collections.deque(maxlen=keep)

    def ScheduleWork(self, delay_ms: int, location: Location,
                     schedule_work_closure: Callable[[], None]) -> None:
        self.posts.append((delay_ms, location.ToString()))
        super().ScheduleWork(delay_ms, location, schedule_work_closure)

    def delays_at(self, suffix: str) -> list[int]:
        """The delays of the posts made at a location ending in `suffix`."""
        return [delay for delay, where in list(self.posts) if where.endswith(suffix)]

    def retry_delays(self) -> list[int]:
        return self.delays_at(":HandleStatus")


class Events:
    """What a manager reported, with a condition to wait on. The callbacks
    note the thread they ran on."""

    def __init__(self) -> None:
        self.cond = threading.Condition()
        self.connections: list[tuple[Status, HarkAuthData]] = []
        self.notifications: list[tuple[str, int]] = []
        self.failures: list[Status] = []
        self.statuses: dict[str, list[Status]] = {}
        self.errors: list[tuple[BaseException, str]] = []
        self.threads: set[str] = set()

    def _add(self, items: list[Any], item: Any) -> None:
        with self.cond:
            self.threads.add(threading.current_thread().name)
            items.append(item)
            self.cond.notify_all()

    def on_connection(self, status: Status, auth_data: HarkAuthData) -> None:
        self._add(self.connections, (status, auth_data))

    def on_notification(self, topic: str, version: int) -> None:
        self._add(self.notifications, (topic, version))

    def on_failure(self, status: Status) -> None:
        self._add(self.failures, status)

    def on_status(self, name: str) -> Callable[[Status], None]:
        def record(status: Status) -> None:
            with self.cond:             # re-entrant: _add takes it again
                self._add(self.statuses.setdefault(name, []), status)
        return record

    def on_error(self, error: BaseException, where: str) -> None:
        self._add(self.errors, (error, where))

    def wait_for(self, predicate: Callable[[Events], object], timeout: float = TIMEOUT) -> bool:
        with self.cond:
            return self.cond.wait_for(lambda: bool(predicate(self)), timeout)

    def connection_statuses(self) -> list[Status]:
        with self.cond:
            return [status for status, _ in self.connections]

    def successes(self) -> int:
        return self.connection_statuses().count(Status.SUCCESS)


def make_options(endpoints: dict[str, str], api_key: str = "api-key-4d1f0c9e",
                 app: str = "corva.tests", **overrides: int) -> PushNotificationManagerOptions:
    """Options for the loopback push service's endpoints, with short
    backoff delays."""
    options = PushNotificationManagerOptions()
    for name, url in endpoints.items():
        setattr(options, name, url)
    options.hark_web_api_key = api_key
    options.app_identifier = app
    options.exponential_backoff_start_ms = 20
    options.exponential_backoff_limit_ms = 160
    options.exponential_backoff_multiplier = 2
    for name, value in overrides.items():
        setattr(options, name, value)
    return options


def start(host: PushHost, events: Events, auth_data: HarkAuthData | None = None,
          max_retries: int = -1,
          on_notification: Callable[[str, int], object] | None = None) -> None:
    """Starts the host's manager with the events' callbacks (or
    `on_notification` in place of theirs)."""
    host.start(auth_data if auth_data is not None else HarkAuthData(), max_retries,
               events.on_connection, on_notification or events.on_notification,
               events.on_failure)


def keep(data: HarkAuthData) -> tuple[bytes, bytes]:
    """The authorization data as a host stores it: two serialized messages."""
    return data.credentials.SerializeAsString(), data.token.SerializeAsString()


def restore(stored: Iterable[bytes]) -> HarkAuthData:
    credentials, token = stored
    data = HarkAuthData()
    if not (data.credentials.ParseFromString(credentials) and data.token.ParseFromString(token)):
        raise ValueError("stored authorization data does not parse")
    return data
