#!/usr/bin/python3.11
"""The host under test of the network tests and benchmark: corva.host's
PushHost for a push service's base URL, reporting what happens as JSON
lines on stdout, run in a client namespace::

    ip netns exec CLIENT /usr/bin/python3.11 tests/netns_host.py \\
        --base-url https://push.corva.test:PORT [--backoff-start-ms 250]
        [--backoff-limit-ms 4000] [--backoff-multiplier 2]
        [--stream-idle-secs N] [--host-kwargs '{"connect_timeout": 30}']
        [--forbid-resolve NAME ...]

(PYTHONPATH naming a folder with the corva package, SSL_CERT_FILE the
test CA.) ``--host-kwargs`` is a JSON object of keyword arguments for
PushHost. Each line on stdout is one JSON object {"t": MONOTONIC, "event":
KIND, ...}, the time from the system's monotonic clock (the driver's own
time.monotonic() counts on the same clock):

============  ==============================================================
started       the host is made and its manager started ("pid"; "start_t":
              when start was called)
connection    the manager's connection callback ("status": a Status name)
notification  "topic", "version"
failure       the manager gave up ("status")
log           a record of the logger corva.host or corva.core at INFO or
              above ("logger", "level", "message")
resolve       socket.getaddrinfo was called for a name ("host", "port"); a
              look-up of an address written as such (AI_NUMERICHOST),
              which asks no one, is not reported
connect       a TCP socket began to connect, asyncio's included
              ("address", "family": 4 or 6); a UDP socket's connect, which
              sends nothing (the host asks the kernel for routes that way),
              is not reported
forbidden     a look-up of a name given with --forbid-resolve was refused
              ("host"): nothing was asked of a name server
stats         the reply to "stats": each thread's context switches
              ("threads": [{"name", "tid", "voluntary", "nonvoluntary"}],
              main thread included), "rss_kb", "cpu_s"
closed        the host is closed; the program exits 0 after this line
error         the program itself failed ("message"); it exits 2
============  ==============================================================

Commands on stdin, one a line: "stats", "close". End of input closes too.

HostProcess (below) starts and drives the program for a test or a
benchmark.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Sequence
from typing import IO, Any

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.abspath(__file__)
# The options' endpoints under the base URL, as the loopback push service
# lays them out (its OPTION_PREFIXES): written out here, so that the host's
# resident size is its own.
OPTION_PREFIXES = {
    "device_checkin_base_uri": "/device",
    "device_registration_base_uri": "/registration",
    "tarn_connection_base_uri": "/connection",
    "tarn_stream_base_uri": "/stream",
    "quilo_base_uri": "/topics",
}

Event = dict[str, Any]


# --- The program ------------------------------------------------------------------

class Output:
    """Writes one JSON line per event ({"t": time.monotonic(), "event":
    kind, ...}), whole lines, from any thread."""

    def __init__(self, stream: IO[str]) -> None:
        self._stream = stream
        self._lock = threading.RLock()

    def emit(self, kind: str, **fields: Any) -> None:
        line = json.dumps(dict(t=time.monotonic(), event=kind, **fields), default=str)
        with self._lock:
            try:
                self._stream.write(line + "\n")
                self._stream.flush()
            except (OSError, ValueError):    # the reader went away
                pass


class _Records(logging.Handler):
    def __init__(self, output: Output) -> None:
        super().__init__(logging.INFO)
        self._output = output

    def emit(self, record: logging.LogRecord) -> None:
        try:
            message = record.getMessage()
        except Exception as error:
            message = "<unformattable record: %s>" % type(error).__name__
        self._output.emit("log", logger=record.name, level=record.levelname, message=message)


def _audit(output: Output, forbidden: set[str]) -> Callable[[str, tuple[Any, ...]], None]:
    def hook(event: str, args: tuple[Any, ...]) -> None:
        if event == "socket.getaddrinfo" or event == "socket.gethostbyname":
            host = args[0].decode("ascii", "replace") if isinstance(args[0], bytes) else args[0]
            if isinstance(host, str) and host.rstrip(".").lower() in forbidden:
                output.emit("forbidden", host=host)
                raise OSError(1, "netns_host: looking up %s is forbidden here" % host)
            numeric = len(args) > 5 and isinstance(args[5], int) and \
                args[5] & socket.AI_NUMERICHOST
            if event == "socket.getaddrinfo" and not numeric:
                output.emit("resolve", host=host, port=args[1])
        elif event == "socket.connect":
            sock, address = args
            family = getattr(sock, "family", None)
            kind = getattr(sock, "type", None)
            if family in (socket.AF_INET, socket.AF_INET6) and kind == socket.SOCK_STREAM:
                output.emit("connect", address=list(address),
                            family=4 if family == socket.AF_INET else 6)
    return hook


def thread_stats() -> list[Event]:
    """Each thread's context switches so far (its name, as threading knows
    it, or "?")."""
    names = {t.native_id: t.name for t in threading.enumerate()}
    out = []
    for tid in sorted(os.listdir("/proc/self/task"), key=int):
        counts = {"voluntary": 0, "nonvoluntary": 0}
        try:
            with open("/proc/self/task/%s/status" % tid) as status:
                for line in status:
                    key, _, value = line.partition(":")
                    if key == "voluntary_ctxt_switches":
                        counts["voluntary"] = int(value)
                    elif key == "nonvoluntary_ctxt_switches":
                        counts["nonvoluntary"] = int(value)
        except OSError:                     # the thread ended meanwhile
            continue
        out.append({"tid": int(tid), "name": names.get(int(tid), "?"), **counts})
    return out


def rss_kb() -> int:
    """The process's resident size, in kB."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def _options(args: argparse.Namespace) -> Any:
    from corva.invalidations.push_notification_manager import PushNotificationManagerOptions

    options = PushNotificationManagerOptions()
    base = args.base_url.rstrip("/")
    for name, prefix in OPTION_PREFIXES.items():
        setattr(options, name, base + prefix)
    options.hark_web_api_key = "api-key-netns"
    options.app_identifier = "corva.netns.tests"
    options.exponential_backoff_start_ms = args.backoff_start_ms
    options.exponential_backoff_limit_ms = args.backoff_limit_ms
    options.exponential_backoff_multiplier = args.backoff_multiplier
    if args.stream_idle_secs is not None:
        options.tarn_connection_max_idle_secs = args.stream_idle_secs
    return options


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--base-url", required=True)
    parser.add_argument("--backoff-start-ms", type=int, default=250)
    parser.add_argument("--backoff-limit-ms", type=int, default=4000)
    parser.add_argument("--backoff-multiplier", type=int, default=2)
    parser.add_argument("--stream-idle-secs", type=int, default=None)
    parser.add_argument("--host-kwargs", default="{}", help="JSON: PushHost's keyword arguments")
    parser.add_argument("--forbid-resolve", action="append", default=[], metavar="NAME",
                        help="refuse to look this name up (no query leaves)")
    args = parser.parse_args(argv)
    output = Output(sys.stdout)
    sys.addaudithook(_audit(output, {n.rstrip(".").lower() for n in args.forbid_resolve}))
    records = _Records(output)
    for name in ("corva.host", "corva.core"):
        logger = logging.getLogger(name)
        logger.setLevel(logging.INFO)
        logger.addHandler(records)
        logger.propagate = False

    try:
        from corva.host import LoggingProvider, PushHost
        from corva.instrumentation.logging import Logger
        from corva.invalidations.hark import HarkAuthData
        from corva.proto.status_proto import Status

        provider = LoggingProvider()
        Logger.Initialize(provider)
        kwargs = json.loads(args.host_kwargs)
        if not isinstance(kwargs, dict):
            raise ValueError("--host-kwargs must be a JSON object")
        host = PushHost(_options(args), **kwargs)
    except Exception as error:
        output.emit("error", message="%s: %s" % (type(error).__name__, error))
        return 2

    def on_connection(status: Status, auth_data: HarkAuthData) -> None:
        output.emit("connection", status=status.name)

    def on_notification(topic: str, version: int) -> None:
        output.emit("notification", topic=topic, version=version)

    def on_failure(status: Status) -> None:
        output.emit("failure", status=status.name)

    try:
        start_t = time.monotonic()
        host.start(HarkAuthData(), -1, on_connection, on_notification, on_failure)
        output.emit("started", pid=os.getpid(), start_t=start_t)
        for line in sys.stdin:
            command = line.strip()
            if command == "close":
                break
            if command == "stats":
                times = os.times()
                output.emit("stats", threads=thread_stats(), rss_kb=rss_kb(),
                            cpu_s=times.user + times.system)
            elif command:
                output.emit("error", message="unknown command %r" % command)
    except Exception as error:
        output.emit("error", message="%s: %s" % (type(error).__name__, error))
        host.close()
        return 2
    host.close()
    Logger.Initialize(None)
    output.emit("closed")
    return 0


# --- The driver ---------------------------------------------------------------------

def command(base_url: str, *, backoff_start_ms: int = 250, backoff_limit_ms: int = 4000,
            backoff_multiplier: int = 2, stream_idle_secs: int | None = None,
            host_kwargs: dict[str, Any] | None = None, forbid_resolve: Sequence[str] = (),
            python: str = "/usr/bin/python3.11") -> list[str]:
    """The program's command line."""
    argv = [python, PROGRAM, "--base-url", base_url,
            "--backoff-start-ms", str(backoff_start_ms),
            "--backoff-limit-ms", str(backoff_limit_ms),
            "--backoff-multiplier", str(backoff_multiplier),
            "--host-kwargs", json.dumps(host_kwargs or {})]
    if stream_idle_secs is not None:
        argv += ["--stream-idle-secs", str(stream_idle_secs)]
    for name in forbid_resolve:
        argv += ["--forbid-resolve", name]
    return argv


class HostProcess:
    """The program, started by `popen` (subprocess.Popen, or a namespace's
    popen) with pipes; its events are collected by a thread of its own.
    close() ends it (kills it if it does not end within its timeout)."""

    def __init__(self, popen: Callable[..., subprocess.Popen[Any]], argv: Sequence[str],
                 env: dict[str, str] | None = None) -> None:
        self.events: list[Event] = []
        self.cond = threading.Condition()
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.process = popen(list(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=self.stderr, text=True, env=env, bufsize=1)
        self._reader = threading.Thread(target=self._read, name="netns-host-reader",
                                        daemon=True)
        self._reader.start()

    def _read(self) -> None:
        stdout = self.process.stdout
        assert stdout is not None
        for line in stdout:
            try:
                event = json.loads(line)
                if not isinstance(event, dict):
                    raise ValueError
            except ValueError:
                event = {"t": time.monotonic(), "event": "text", "text": line.rstrip("\n")}
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()
        with self.cond:
            self.events.append({"t": time.monotonic(), "event": "eof"})
            self.cond.notify_all()

    def of(self, kind: str, after: float | None = None) -> list[Event]:
        """The events of one kind so far (those after a time, if given)."""
        with self.cond:
            return [e for e in self.events
                    if e["event"] == kind and (after is None or e["t"] > after)]

    def wait_for(self, predicate: Callable[[HostProcess], object], timeout: float) -> bool:
        """Waits until predicate(self) holds (or the program ended)."""
        with self.cond:
            return self.cond.wait_for(lambda: bool(predicate(self)) or self._ended(), timeout) \
                and bool(predicate(self))

    def _ended(self) -> bool:
        return any(e["event"] == "eof" for e in self.events)

    def wait_event(self, kind: str, timeout: float, after: float | None = None,
                   where: Callable[[Event], object] = lambda e: True) -> Event | None:
        """The first event of a kind (after a time; meeting `where`),
        waiting up to `timeout` s for it; None if none came."""
        def found() -> Event | None:
            for event in self.of(kind, after):
                if where(event):
                    return event
            return None
        self.wait_for(lambda _: found() is not None, timeout)
        return found()

    def connected(self, timeout: float, after: float | None = None) -> Event | None:
        """The first successful connection (after a time)."""
        return self.wait_event("connection", timeout, after,
                               lambda e: e.get("status") == "SUCCESS")

    def send(self, text: str) -> None:
        stdin = self.process.stdin
        assert stdin is not None
        stdin.write(text + "\n")
        stdin.flush()

    def stats(self, timeout: float = 10.0) -> Event:
        """The program's thread statistics now."""
        before = time.monotonic()
        self.send("stats")
        event = self.wait_event("stats", timeout, after=before)
        if event is None:
            raise TimeoutError("no stats from the host:\n" + self.describe())
        return event

    def close(self, timeout: float = 30.0) -> int | None:
        """Asks the program to close its host and exit; kills it after
        `timeout` s. Its exit status (negative: killed by that signal)."""
        if self.process.poll() is None:
            try:
                self.send("close")
                assert self.process.stdin is not None
                self.process.stdin.close()
            except (OSError, ValueError):
                pass
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self._reader.join(10)
        if self.process.stdout is not None:
            self.process.stdout.close()
        return self.process.returncode

    def stderr_text(self) -> str:
        self.stderr.seek(0)
        return self.stderr.read()

    def describe(self, last: int = 60) -> str:
        """The last events and the program's error output, for a failure's
        message."""
        with self.cond:
            events = self.events[-last:]
        return "\n".join(json.dumps(e) for e in events) + "\n--- stderr:\n" + \
            self.stderr_text()[-4000:]


if __name__ == "__main__":
    sys.exit(main())
