#!/usr/bin/python3.11
"""How many round trips a pushed message takes to reach a host's
notification callback, across a slow network, over TLS.

    PYTHONPATH=build/python /usr/bin/python3.11 bench/host_latency_bench.py \\
        [--one-way 0.05] [--messages 20] [--bursts 3] [--burst-size 10]
        [--host corva|floor|FILE.py ...]

A child process runs the loopback push service over TLS (a CA made for the
run with trustme) behind tools/delay_front.py, which delays each direction
by --one-way seconds (a round trip, RTT, of twice that) and holds a new
connection's first bytes for a round trip, as a real network would. Each
host then, through the front:

  1. starts with no stored data (check-in, registration, stream; not
     measured);
  2. receives --messages single messages, 0.3 s apart: the time from the
     service's push to the notification callback, p50 and max, in RTT;
  3. receives --bursts bursts of --burst-size messages (10) pushed at once:
     the time until the last is reported (median, in RTT);
  4. over 2 and 3, the new TLS connections the service accepted per
     acknowledgement.

The floor of what a host can do: half a round trip for the message on the
stream, one for its acknowledgement on a kept connection (a message is
reported when its acknowledgement completes, and acknowledgements go one
at a time): 1.5 RTT for one message, N + 0.5 for a burst of N.

Hosts: "corva" is corva.host's PushHost; "floor" is the reference of the
same run, a minimal aiohttp client without the core that keeps one stream
and one acknowledgement connection and acknowledges each message the
moment its bytes arrive (it measures the network model and the library);
FILE.py is any module with a PushHost class taking the options first (an
earlier host, say). The last line of each host's row gives its time over
the floor's.
"""

from __future__ import annotations

import argparse
import asyncio
import http.client
import importlib.util
import json
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from typing import Any

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import loopback_push_service  # noqa: E402


# --- The child: the service behind the front ------------------------------------

def serve(one_way: float, folder: str) -> None:
    import delay_front

    with loopback_push_service.LoopbackPushService(
            tls_cert=os.path.join(folder, "chain.pem"),
            tls_key=os.path.join(folder, "key.pem")) as service, \
            delay_front.DelayFront("127.0.0.1", service.port, one_way=one_way) as front:
        print(json.dumps({"service": service.base_url, "front": front.port}), flush=True)
        sys.stdin.read()                # until the parent closes it


# --- The parent ------------------------------------------------------------------

# How many messages a burst pushes at once (--burst-size).
BURST_SIZE = 10


class Bench:
    def __init__(self, one_way: float) -> None:
        import trustme

        self.rtt = 2 * one_way
        self.folder = tempfile.mkdtemp(prefix="host-bench-")
        ca = trustme.CA()
        ca.cert_pem.write_to_path(os.path.join(self.folder, "ca.pem"))
        cert = ca.issue_cert("127.0.0.1")
        with open(os.path.join(self.folder, "chain.pem"), "wb") as f:
            for blob in cert.cert_chain_pems:
                f.write(blob.bytes())
        cert.private_key_pem.write_to_path(os.path.join(self.folder, "key.pem"))
        os.environ["SSL_CERT_FILE"] = os.path.join(self.folder, "ca.pem")
        self.context = ssl.create_default_context()
        self.child = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve", self.folder,
             "--one-way", str(one_way)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)
        assert self.child.stdout is not None
        where = json.loads(self.child.stdout.readline())
        self.service = where["service"]
        self.front = "https://127.0.0.1:%d" % where["front"]
        self.connection: http.client.HTTPSConnection | None = None

    def close(self) -> None:
        if self.connection is not None:
            self.connection.close()
        assert self.child.stdin is not None
        self.child.stdin.close()
        self.child.wait(10)

    def control(self, name: str, payload: dict[str, Any] | None = None) -> Any:
        """A control request, on one kept connection straight to the service
        (so that the service's count of TLS handshakes moves only for the
        connections that hosts open through the front)."""
        if self.connection is None:
            self.connection = http.client.HTTPSConnection(
                "127.0.0.1", int(self.service.rpartition(":")[2]), context=self.context,
                timeout=60)
        body = None if payload is None else json.dumps(payload).encode()
        self.connection.request("GET" if body is None else "POST", "/control/" + name, body,
                                {"Content-Type": "application/json"})
        reply = self.connection.getresponse()
        return json.loads(reply.read())

    def counter(self, name: str) -> int:
        answer = self.control("wait", {"counter": name, "at_least": 0, "timeout": 0})
        return int(answer["value"])

    def endpoints(self) -> dict[str, str]:
        """The options' endpoints, through the front."""
        return {name: url.replace(self.service, self.front)
                for name, url in self.control("endpoints").items()}


class Reports:
    """Notification times by version."""

    def __init__(self) -> None:
        self.cond = threading.Condition()
        self.times: dict[int, float] = {}
        self.connected = 0

    def on_connection(self, status: Any, data: Any) -> None:
        with self.cond:
            if getattr(status, "name", "") == "SUCCESS":
                self.connected += 1
            self.cond.notify_all()

    def stream_opened(self) -> None:
        with self.cond:
            self.connected += 1
            self.cond.notify_all()

    def on_notification(self, topic: str, version: int) -> None:
        with self.cond:
            self.times.setdefault(version, time.monotonic())
            self.cond.notify_all()

    def on_failure(self, status: Any) -> None:
        print("the manager gave up: %s" % status, file=sys.stderr)

    def wait(self, predicate: Callable[[], bool], what: str) -> None:
        with self.cond:
            if not self.cond.wait_for(predicate, 60):
                raise RuntimeError("timed out waiting for " + what)


def measure(bench: Bench, reports: Reports, messages: int, bursts: int,
            first_version: int) -> dict[str, float]:
    size = BURST_SIZE
    """Pushes the messages and bursts; versions count up from first_version
    (a message of version v is reported as v + 1)."""
    handshakes, acked = bench.counter("tls_handshakes"), bench.counter("acked")
    version = first_version
    singles = []
    for _ in range(messages):
        time.sleep(0.3)
        start = time.monotonic()
        bench.control("inject", {"topic": "Varno", "version": version})
        reports.wait(lambda: version + 1 in reports.times, "a message")
        singles.append((reports.times[version + 1] - start) / bench.rtt)
        version += 1
    burst_times = []
    for _ in range(bursts):
        time.sleep(0.5)
        batch = list(range(version, version + size))
        start = time.monotonic()
        bench.control("inject", {"messages": [{"topic": "Varno", "version": v} for v in batch]})
        reports.wait(lambda: all(v + 1 in reports.times for v in batch), "a burst")
        burst_times.append((max(reports.times[v + 1] for v in batch) - start) / bench.rtt)
        version += size
    new_handshakes = bench.counter("tls_handshakes") - handshakes
    acks = bench.counter("acked") - acked
    return {"p50": statistics.median(singles) if singles else float("nan"),
            "max": max(singles, default=float("nan")),
            "burst": statistics.median(burst_times) if burst_times else float("nan"),
            "per_ack": new_handshakes / acks if acks else float("nan")}


def run_push_host(make: Callable[..., Any], bench: Bench, messages: int, bursts: int,
                  first_version: int) -> dict[str, float]:
    from corva.invalidations.hark import HarkAuthData
    from corva.invalidations.push_notification_manager import PushNotificationManagerOptions

    options = PushNotificationManagerOptions()
    for name, url in bench.endpoints().items():
        setattr(options, name, url)
    options.hark_web_api_key = "bench-key"
    options.app_identifier = "corva.bench"
    options.exponential_backoff_start_ms = 250
    options.exponential_backoff_limit_ms = 4000
    options.exponential_backoff_multiplier = 2
    reports = Reports()
    host = make(options)
    try:
        host.start(HarkAuthData(), -1, reports.on_connection, reports.on_notification,
                   reports.on_failure)
        reports.wait(lambda: reports.connected >= 1, "the connection")
        return measure(bench, reports, messages, bursts, first_version)
    finally:
        host.close()


# --- The floor: no core, kept connections, an acknowledgement at once ----------------

def _fields(data: bytes) -> dict[int, list[bytes]]:
    """A message's length-delimited fields, by number."""
    out: dict[int, list[bytes]] = {}
    for number, _, value in loopback_push_service.parse_fields(data):
        if isinstance(value, bytes):
            out.setdefault(number, []).append(value)
    return out


def run_floor(bench: Bench, messages: int, bursts: int, first_version: int) -> dict[str, float]:
    import aiohttp

    # A device registered by the service's own endpoints (not through the
    # front: set-up is not measured).
    reports = Reports()
    state: dict[str, Any] = {}

    async def client() -> None:
        async with aiohttp.ClientSession() as session:
            headers_of = await register(session)
            base = bench.front + "/connection/v1alpha1:"
            async with session.get(base + "connectDownstream", headers=headers_of) as stream:
                reports.stream_opened()
                buffer = bytearray()
                async for data in stream.content.iter_any():
                    buffer += data
                    while True:
                        try:
                            tag, pos = loopback_push_service._read_varint(buffer, 0)
                            size, pos = loopback_push_service._read_varint(buffer, pos)
                        except ValueError:          # not all of it yet
                            break
                        if len(buffer) < pos + size:
                            break
                        entry, buffer = bytes(buffer[pos:pos + size]), buffer[pos + size:]
                        if tag >> 3 != 1:
                            continue
                        message = _fields(_fields(entry)[1][0])
                        message_id = message[1][0]
                        version = 0
                        for pair in message.get(4, []):
                            kv = _fields(pair)
                            if kv[1][0] == b"version":
                                version = int(kv[2][0]) + 1
                        field = loopback_push_service._bytes_field
                        body = field(1, field(1, message_id))
                        async with session.post(base + "ack", data=body,
                                                headers=headers_of) as ack:
                            await ack.read()
                        reports.on_notification("Varno", version)

    async def register(session: aiohttp.ClientSession) -> dict[str, str]:
        service = bench.service
        async with session.post(service + "/device/checkin", data=b"{'checkin': {}, 'version': 3}",
                                headers={"Content-Type": "application/json"}) as reply:
            device = json.loads(await reply.read())
        form = ("&device=%s&info=%s&app=corva.bench&sender=1&X-scope=*"
                % (device["quarvin_id"], device["version_info"]))
        async with session.post(service + "/registration/register", data=form.encode(),
                                headers={"Content-Type": "application/x-www-form-urlencoded",
                                         "Authorization": "Venlogin %s:%s" % (
                                             device["quarvin_id"], device["security_token"])}):
            pass
        return {"X-Zent-Api-Key": "bench-key", "Content-Type": "application/x-protobuf",
                "Authorization": "checkin %s:%s %s" % (device["quarvin_id"],
                                                       device["security_token"],
                                                       device["version_info"])}

    def run() -> None:
        loop = asyncio.new_event_loop()
        state["loop"] = loop
        task = loop.create_task(client())
        state["task"] = task
        try:
            loop.run_until_complete(task)
        except asyncio.CancelledError:
            pass
        finally:
            loop.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    try:
        reports.wait(lambda: reports.connected >= 1, "the floor's stream")
        time.sleep(2 * bench.rtt)       # the stream's response has arrived
        return measure(bench, reports, messages, bursts, first_version)
    finally:
        state["loop"].call_soon_threadsafe(state["task"].cancel)
        thread.join(10)


def maker(name: str) -> Callable[..., Any]:
    if name == "corva":
        from corva.host import PushHost
        return PushHost
    spec = importlib.util.spec_from_file_location("bench_host", name)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.PushHost       # type: ignore[no-any-return]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n")[0])
    parser.add_argument("--one-way", type=float, default=0.05)
    parser.add_argument("--messages", type=int, default=20)
    parser.add_argument("--bursts", type=int, default=3)
    parser.add_argument("--burst-size", type=int, default=10)
    parser.add_argument("--host", action="append",
                        help="corva, floor or a FILE.py with a PushHost (default: floor, corva)")
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.serve:
        serve(args.one_way, args.serve)
        return 0
    global BURST_SIZE
    BURST_SIZE = args.burst_size
    hosts = args.host or ["floor", "corva"]
    bench = Bench(args.one_way)
    results: dict[str, dict[str, float]] = {}
    try:
        for index, name in enumerate(hosts):
            first = 1000 * (index + 1)
            if name == "floor":
                results[name] = run_floor(bench, args.messages, args.bursts, first)
            else:
                results[name] = run_push_host(maker(name), bench, args.messages, args.bursts,
                                              first)
    finally:
        bench.close()
    print("RTT %.0f ms over TLS; %d single messages, %d bursts of %d"
          % (bench.rtt * 1000, args.messages, args.bursts, BURST_SIZE))
    print("%-28s %12s %12s %14s %16s" % ("host", "one p50", "one max",
                                          "burst of %d" % BURST_SIZE, "new TLS per ack"))
    for name, r in results.items():
        print("%-28s %9.2f RTT %9.2f RTT %11.2f RTT %16.3f" % (
            os.path.basename(name), r["p50"], r["max"], r["burst"], r["per_ack"]))
    if "floor" in results:
        floor = results["floor"]
        for name, r in results.items():
            if name != "floor":
                print("%-28s over the floor: one p50 %.2f, burst %.2f" % (
                    os.path.basename(name), r["p50"] / floor["p50"], r["burst"] / floor["burst"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
