#!/usr/bin/python3.11
"""Demo: corva's push-notification manager against the loopback push service.

    python3 tools/push_demo.py [--service URL] [--verbose]

Without --service it starts tools/loopback_push_service.py on a free port
and stops it at the end. The demo host (corva.host's PushHost) then

  1. starts the manager with no stored authorization data: the device is
     checked in and registered, the stream opens, and the connection status
     is printed with the authorization data the host would keep;
  2. has the service push a few messages and prints each notification
     (topic and change-log version) after the client acknowledged it;
  3. cuts the stream and makes the next connection attempts fail with HTTP
     503, and prints each status and each retry with its growing delay
     until the stream is back;
  4. starts a second manager from the kept data, which connects without a
     new check-in or registration;

and exits with status 0 when every step showed what it should (1 otherwise,
within a bounded time). --verbose echoes the core's log lines (and the
host's) to stderr.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import subprocess
import sys
import threading
import time
import urllib.request
from collections.abc import Callable
from typing import Any

from corva.host import LoggingProvider, LoopExecutor, PushHost
from corva.instrumentation.location import Location
from corva.instrumentation.logging import Logger
from corva.invalidations.hark import HarkAuthData
from corva.invalidations.push_notification_manager import PushNotificationManagerOptions
from corva.proto.status_proto import Status

SERVICE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "loopback_push_service.py")
WAIT_SECS = 20


class DemoFailed(Exception):
    pass


class Service:
    """The loopback push service: a child process, or one already running."""

    def __init__(self, url: str | None = None) -> None:
        self.process: subprocess.Popen[str] | None = None
        if url is None:
            self.process = subprocess.Popen(
                [sys.executable, SERVICE_SCRIPT, "--port", "0"], stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, text=True)
            assert self.process.stdout is not None
            url = self.process.stdout.readline().strip()
            if not url.startswith("http://"):
                self.stop()
                raise DemoFailed("the loopback push service did not start")
        self.url = url.rstrip("/")

    def control(self, name: str, payload: dict[str, Any] | None = None) -> Any:
        data = None if payload is None else json.dumps(payload).encode()
        request = urllib.request.Request("%s/control/%s" % (self.url, name), data=data,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=WAIT_SECS + 5) as reply:
            return json.loads(reply.read())

    def counter(self, name: str) -> int:
        return int(self.control("seen")["counters"].get(name, 0))

    def stop(self) -> None:
        if self.process is not None:
            self.process.terminate()
            self.process.wait(5)
            if self.process.stdout is not None:
                self.process.stdout.close()
            self.process = None


class Demo:
    def __init__(self, service: Service, verbose: bool) -> None:
        self.service = service
        self.started = time.monotonic()
        self.cond = threading.Condition()
        self.statuses: list[Status] = []
        self.notifications: list[tuple[str, int]] = []
        self.failures: list[Status] = []
        # The serialized credentials and token of the last connection.
        self.kept: tuple[bytes, bytes] | None = None
        # The core's lines go to Python's logging (logger corva.core), shown
        # on stderr with the host's own (corva.host) when verbose.
        self.log = LoggingProvider()
        Logger.Initialize(self.log)
        if verbose:
            logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                                format="%(name)s %(levelname)s %(message)s")
        else:   # the failures the demo injects log errors; its output says them
            logging.getLogger("corva.core").addHandler(logging.NullHandler())
            logging.getLogger("corva.core").propagate = False
            # The host says the first failure of a series as a warning: the
            # demo shows it in its own output.
            host_log = logging.getLogger("corva.host")
            host_log.addHandler(_Said(self.say))
            host_log.propagate = False

    # Output.

    def say(self, text: str) -> None:
        print("[%5.2fs] %s" % (time.monotonic() - self.started, text), flush=True)

    # The manager's callbacks; they run on the host's loop thread.

    def on_connection(self, status: Status, auth_data: HarkAuthData) -> None:
        # A real host writes these bytes to its settings store.
        self.kept = (auth_data.credentials.SerializeAsString(),
                     auth_data.token.SerializeAsString())
        self.say("connection status: %s" % status.name)
        if status == Status.SUCCESS:
            self.say("authorization data to keep: credentials %d bytes, token %d bytes"
                     % (len(self.kept[0]), len(self.kept[1])))
        with self.cond:
            self.statuses.append(status)
            self.cond.notify_all()

    def on_notification(self, topic: str, version: int) -> None:
        self.say("notification: topic=%s version=%d" % (topic, version))
        with self.cond:
            self.notifications.append((topic, version))
            self.cond.notify_all()

    def on_failure(self, status: Status) -> None:
        self.say("the manager gave up: %s" % status.name)
        with self.cond:
            self.failures.append(status)
            self.cond.notify_all()

    def wait(self, what: str, predicate: Callable[[], bool]) -> None:
        with self.cond:
            if not self.cond.wait_for(lambda: predicate() or self.failures, WAIT_SECS):
                raise DemoFailed("timed out waiting for " + what)
            if self.failures:
                raise DemoFailed("the manager gave up while waiting for " + what)

    # The steps.

    def options(self) -> PushNotificationManagerOptions:
        options = PushNotificationManagerOptions()
        for name, url in self.service.control("endpoints").items():
            setattr(options, name, url)
        options.hark_web_api_key = "demo-api-key"
        options.app_identifier = "corva.demo"
        options.exponential_backoff_start_ms = 250
        options.exponential_backoff_limit_ms = 4000
        options.exponential_backoff_multiplier = 2
        return options

    def start_host(self, auth_data: HarkAuthData) -> PushHost:
        host = PushHost(self.options(), executor=RetryReportingExecutor(self.say))
        host.start(auth_data, -1, self.on_connection, self.on_notification, self.on_failure)
        return host

    def run(self) -> None:
        self.say("push service: %s" % self.service.url)
        self.say("starting the push manager with no stored authorization data")
        host = self.start_host(HarkAuthData())
        try:
            self.wait("the first connection", lambda: Status.SUCCESS in self.statuses)
            self.push_messages([("Varno", 41), ("team-varno-7", 3), ("Varno", 42)])
            self.show_retry()
            self.push_messages([("team-varno-7", 4)])
        finally:
            host.close()
        self.restart_from_kept_data()
        self.say("done")

    def push_messages(self, messages: list[tuple[str, int]]) -> None:
        self.say("the service pushes %d message(s)" % len(messages))
        before = len(self.notifications)
        self.service.control("inject", {"messages": [{"topic": t, "version": v}
                                                     for t, v in messages]})
        self.wait("the notifications", lambda: len(self.notifications) >= before + len(messages))

    def show_retry(self) -> None:
        self.say("injected failure: the stream is cut and the next 2 connection attempts "
                 "get HTTP 503")
        before = self.statuses.count(Status.SUCCESS)
        self.service.control("force", {"endpoint": "stream", "status": 503, "count": 2})
        self.service.control("reset", {})
        self.wait("the connection to come back",
                  lambda: self.statuses.count(Status.SUCCESS) > before)
        failed = [s.name for s in self.statuses if s != Status.SUCCESS]
        if len(failed) < 3:
            raise DemoFailed("expected three failed attempts, saw %s" % failed)

    def restart_from_kept_data(self) -> None:
        if self.kept is None:
            raise DemoFailed("no authorization data was kept")
        checkins = self.service.counter("checkin")
        registrations = self.service.counter("register")
        self.say("starting a new manager from the kept authorization data")
        stored = HarkAuthData()
        stored.credentials.ParseFromString(self.kept[0])
        stored.token.ParseFromString(self.kept[1])
        before = self.statuses.count(Status.SUCCESS)
        host = self.start_host(stored)
        try:
            self.wait("the connection", lambda: self.statuses.count(Status.SUCCESS) > before)
        finally:
            host.close()
        if (self.service.counter("checkin"), self.service.counter("register")) != (
                checkins, registrations):
            raise DemoFailed("the kept authorization data was not reused")
        self.say("the kept data was reused: no new check-in, no new registration")


class _Said(logging.Handler):
    """Hands the warnings of a logger to the demo's output."""

    def __init__(self, say: Callable[[str], None]) -> None:
        super().__init__(logging.WARNING)
        self._say = say

    def emit(self, record: logging.LogRecord) -> None:
        self._say("the host warns: %s" % record.getMessage())


class RetryReportingExecutor(LoopExecutor):
    """The host's executor, printing each retry the manager schedules."""

    def __init__(self, say: Callable[[str], None]) -> None:
        super().__init__()
        self._say = say

    def ScheduleWork(self, delay_ms: int, location: Location,
                     schedule_work_closure: Callable[[], None]) -> None:
        if location.ToString().endswith(":HandleStatus"):
            self._say("retry scheduled in %d ms" % delay_ms)
        super().ScheduleWork(delay_ms, location, schedule_work_closure)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n")[0])
    parser.add_argument("--service", help="base URL of a running loopback push service")
    parser.add_argument("--verbose", action="store_true",
                        help="echo the core's log lines to stderr")
    args = parser.parse_args(argv)
    service: Service | None = None
    try:
        service = Service(args.service)
        Demo(service, args.verbose).run()
        return 0
    except DemoFailed as error:
        print("demo failed: %s" % error, file=sys.stderr)
        return 1
    finally:
        if service is not None:
            service.stop()
        Logger.Initialize(None)


if __name__ == "__main__":
    sys.exit(main())
