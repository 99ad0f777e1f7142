#!/usr/bin/python3.11
"""How corva.host fares on the networks users live on, beside what the
network allows (the floor), in network namespaces made for the run.

    PYTHONPATH=build/python taskset -c 2,3 /usr/bin/python3.11 \\
        bench/host_network_bench.py [--outage 35] [--idle-window 30]
        [--connect-window 40] [--give-up-window 60] [--stream-idle 20]
        [--proxy-connect-timeout 5] [--quick] [--situation A ...]
        [--host-kwargs '{"connect_timeout": 30}']

Needs root (it makes namespaces: tools/netns.py). The network is the
network tests' (tests/netns_bed.py): a client and a server namespace, the
loopback push service in this process listening inside the server
namespace over HTTPS as push.corva.test (a CA made for the run), hosts
(tests/netns_host.py) and floor clients (this file, --floor) run in the
client namespace. For each situation, corva.host's figure beside the
floor's, measured in one run on the same network:

  A. the name resolves to an IPv6 address whose path drops packets and to
     an IPv4 address. corva.host (connect_timeout 30 s): time from start to
     its first connection, and from a reset of its stream to the new
     stream (a new connection). Beside it, the same with a name that
     resolves to IPv4 only (the reference: the target is within 0.5 s of
     it), and the floor: asyncio's create_connection(happy_eyeballs_delay=
     0.25, interleave=1) to the name, over TLS, and the same to the IPv4
     address (medians of 5). --connect-window: how long to wait for a
     connection.
  B. no network at start (the link down, no address), the network up after
     --outage s: time from the route's coming to corva.host's connection
     (backoff from 1 s, doubling, up to 300 s), and to the floor's: a
     client that tries to connect every 10 ms from the start.
  C. the machine's address changes (another subnet) under the open stream
     (keep-alive every 5 s, the stream's idle limit --stream-idle s): time
     from the change to corva.host's new stream, and to the floor's: a
     connection begun at the change.
  D. connected and idle, the service's keep-alive every 30 s: wake-ups (the
     context switches of the host's threads, its main thread excepted)
     per second over --idle-window s, and the resident size, beside a
     minimal aiohttp client holding a stream (the floor).
  E. HTTPS_PROXY names a proxy on 127.0.0.1 that accepts and never
     answers: time from the proxy's accepting to corva.host's giving up
     (connect_timeout --proxy-connect-timeout s), and whether it tries
     again; the floor is the connection limit itself. The host runs in
     this namespace, looking nothing up.

Also the time and the resident size of ``import corva.host`` in a fresh
interpreter (median of 5, beside a bare interpreter's size). --quick: a
short run (outage 8 s, windows of 10-15 s). A figure the host never
reached within its window reads "> N s".

``--floor MODE`` runs a floor client (in the client namespace, started by
the benchmark): "connect" (a TLS connection at each "go" on stdin),
"poll" (after "go", tries every 10 ms until connected) or "stream" (a
device checked in and registered, its stream held; "stats" as
tests/netns_host.py answers it).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import socket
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
sys.path.insert(0, os.path.join(ROOT, "tests"))

import netns  # noqa: E402
import netns_bed  # noqa: E402
import netns_host  # noqa: E402
from netns_bed import DROPPED_V6, NAME, SERVICE_V4, SERVICE_V6, Bed  # noqa: E402

PYTHON = "/usr/bin/python3.11"
Figures = dict[str, Any]


# --- The floor clients (run in the client namespace) -------------------------------------

def floor_main(mode: str, url: str, address: str | None) -> int:
    """A floor client: events on stdout as tests/netns_host.py prints them
    ("connected" with "family", "failed" with "error", "stats")."""
    output = netns_host.Output(sys.stdout)
    host, _, port_text = url.split("://", 1)[1].rpartition(":")
    port = int(port_text)
    context = ssl.create_default_context()
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, name="floor-loop", daemon=True)
    thread.start()

    async def connect_once() -> str:
        transport, _ = await loop.create_connection(
            asyncio.Protocol, address or host, port, ssl=context, server_hostname=NAME,
            happy_eyeballs_delay=0.25, interleave=1)
        family = transport.get_extra_info("socket").family
        transport.close()
        return "6" if family == socket.AF_INET6 else "4"

    async def connect(poll: bool) -> None:
        while True:
            try:
                family = await connect_once()
            except OSError as error:
                if poll:
                    await asyncio.sleep(0.01)
                    continue
                output.emit("failed", error=str(error))
                return
            output.emit("connected", family=int(family))
            return

    if mode == "stream":
        asyncio.run_coroutine_threadsafe(hold_stream(output, url, context), loop)
    output.emit("started", pid=os.getpid(), start_t=time.monotonic())
    for line in sys.stdin:
        command = line.strip()
        if command == "close":
            break
        if command == "go" and mode in ("connect", "poll"):
            asyncio.run_coroutine_threadsafe(connect(mode == "poll"), loop)
        elif command == "stats":
            output.emit("stats", threads=netns_host.thread_stats(), rss_kb=netns_host.rss_kb())
    loop.call_soon_threadsafe(loop.stop)
    thread.join(5)
    output.emit("closed")
    return 0


async def hold_stream(output: netns_host.Output, url: str, context: ssl.SSLContext) -> None:
    """Checks a device in, registers it and holds its stream, reading
    whatever comes."""
    import aiohttp

    connector = aiohttp.TCPConnector(ssl=context)
    async with aiohttp.ClientSession(connector=connector) as session:
        async with session.post(url + "/device/checkin", data=b"{'checkin': {}, 'version': 3}",
                                headers={"Content-Type": "application/json"}) as reply:
            device = json.loads(await reply.read())
        form = ("&device=%s&info=%s&app=corva.bench&sender=123456789012&X-scope=*"
                % (device["quarvin_id"], device["version_info"]))
        async with session.post(url + "/registration/register", data=form.encode(),
                                headers={"Content-Type": "application/x-www-form-urlencoded",
                                         "Authorization": "Venlogin %s:%s" % (
                                             device["quarvin_id"], device["security_token"])}):
            pass
        headers = {"X-Zent-Api-Key": "bench-key", "Content-Type": "application/x-protobuf",
                   "Authorization": "checkin %s:%s %s" % (
                       device["quarvin_id"], device["security_token"], device["version_info"])}
        timeout = aiohttp.ClientTimeout(total=None, sock_read=None)
        async with session.get(url + "/connection/v1alpha1:connectDownstream", headers=headers,
                               timeout=timeout) as stream:
            output.emit("connected", status=stream.status)
            async for _ in stream.content.iter_any():
                pass


class Floor:
    """A floor client in the client namespace."""

    def __init__(self, bed: Bed, mode: str, address: str | None = None) -> None:
        argv = [PYTHON, os.path.abspath(__file__), "--floor", mode, "--url",
                bed.service.base_url]
        if address is not None:
            argv += ["--address", address]
        self.process = netns_host.HostProcess(bed.client.popen, argv,
                                              netns_bed.host_environment(bed.ca))
        if self.process.wait_event("started", 30) is None:
            raise RuntimeError("the floor client did not start:\n" + self.process.describe())

    def go(self) -> float:
        """Sends "go"; the time it was sent."""
        at = time.monotonic()
        self.process.send("go")
        return at

    def connected(self, timeout: float, after: float | None = None) -> float | None:
        """When it reported a connection (after a time), or None."""
        event = self.process.wait_event("connected", timeout, after)
        return None if event is None else float(event["t"])

    def close(self) -> None:
        self.process.close(10)


# --- The situations -------------------------------------------------------------------------

def since(later: float | None, earlier: float | None) -> float | None:
    return None if later is None or earlier is None else later - earlier


def corva_connections(bed: Bed, window: float, kwargs: dict[str, Any]) -> tuple[
        float | None, float | None]:
    """A corva.host started on the bed: (start to its first connection,
    a reset of its stream to the next stream), None when not within
    `window`. The host is closed after."""
    host = bed.start_host(**kwargs)
    try:
        start_t = float(host.of("started")[0]["start_t"])
        event = host.connected(window)
        first = None if event is None else float(event["t"]) - start_t
        if first is None:
            return None, None
        if not bed.service.wait_for("open_streams", 1, 10):
            return first, None
        opened = bed.service.count("streams_opened")
        reset_at = time.monotonic()
        bed.service.reset_streams()
        if not bed.service.wait_for("streams_opened", opened + 1, window):
            return first, None
        return first, time.monotonic() - reset_at
    finally:
        host.close()


def situation_a(bed: Bed, args: argparse.Namespace) -> Figures:
    bed.bring_up()
    bed.names(DROPPED_V6, SERVICE_V4)
    figures: Figures = {}
    for key, address in (("floor_he", None), ("floor_v4", SERVICE_V4)):
        floor = Floor(bed, "connect", address)
        try:
            times = []
            for _ in range(5):
                go = floor.go()
                took = since(floor.connected(args.connect_window, go), go)
                if took is None:
                    break
                times.append(took)
            figures[key] = statistics.median(times) if len(times) == 5 else None
        finally:
            floor.close()
    kwargs = dict(args.host_kwargs, connect_timeout=30.0)
    figures["corva_first"], figures["corva_new"] = corva_connections(
        bed, args.connect_window, kwargs)
    bed.names(SERVICE_V4)
    figures["v4_first"], figures["v4_new"] = corva_connections(bed, args.connect_window, kwargs)
    return figures


def situation_b(bed: Bed, args: argparse.Namespace) -> Figures:
    bed.names(SERVICE_V6, SERVICE_V4)
    floor = Floor(bed, "poll")
    try:
        floor.go()
        host = bed.start_host(backoff_start_ms=1000, backoff_limit_ms=300_000,
                              **args.host_kwargs)
        start_t = float(host.of("started")[0]["start_t"])
        threading.Event().wait(max(0.0, start_t + args.outage - time.monotonic()))
        # From when the network begins to come (a client may connect before
        # the last of the commands that bring it returned).
        up = time.monotonic()
        bed.bring_up()
        window = args.outage + 10.0
        floor_at = floor.connected(window, up)
        event = host.connected(window, up)
        return {"corva": since(None if event is None else float(event["t"]), up),
                "floor": since(floor_at, up), "window": window,
                "retries_before": len([e for e in host.of("log") if e["t"] < up and
                                       "schedule retry" in e["message"]])}
    finally:
        floor.close()


def situation_c(bed: Bed, args: argparse.Namespace) -> Figures:
    bed.bring_up()
    bed.names(SERVICE_V6, SERVICE_V4)
    host = bed.start_host(stream_idle_secs=args.stream_idle, **args.host_kwargs)
    if host.connected(30) is None or not bed.service.wait_for("open_streams", 1, 10):
        raise RuntimeError("C: the host did not connect:\n" + host.describe())
    floor = Floor(bed, "connect")
    try:
        opened = bed.service.count("streams_opened")
        changed = bed.change_address()
        floor.go()
        window = args.stream_idle + 15.0
        floor_at = floor.connected(window, changed)
        corva_at = (time.monotonic() if bed.service.wait_for("streams_opened", opened + 1,
                                                             window) else None)
        return {"corva": since(corva_at, changed), "floor": since(floor_at, changed),
                "window": window}
    finally:
        floor.close()
        host.close()


def wakeups(before: dict[str, Any], after: dict[str, Any]) -> int:
    """Context switches of the threads but the main one between two
    stats."""
    old = {t["tid"]: t for t in before["threads"] if t["name"] != "MainThread"}
    total = 0
    for thread in after["threads"]:
        if thread["name"] == "MainThread":
            continue
        start = old.get(thread["tid"], {"voluntary": 0, "nonvoluntary": 0})
        total += (thread["voluntary"] - start["voluntary"] +
                  thread["nonvoluntary"] - start["nonvoluntary"])
    return total


def situation_d(bed: Bed, args: argparse.Namespace) -> Figures:
    bed.bring_up()
    bed.names(SERVICE_V6, SERVICE_V4)
    host = bed.start_host(**args.host_kwargs)
    floor = Floor(bed, "stream")
    try:
        if host.connected(30) is None or floor.connected(30) is None or \
                not bed.service.wait_for("open_streams", 2, 10):
            raise RuntimeError("D: not connected:\n" + host.describe())
        threading.Event().wait(2.0)         # set-up is over
        before = host.stats(), floor.process.stats()
        threading.Event().wait(args.idle_window)
        after = host.stats(), floor.process.stats()
        return {"corva": wakeups(before[0], after[0]) / args.idle_window,
                "floor": wakeups(before[1], after[1]) / args.idle_window,
                "corva_rss": after[0]["rss_kb"], "floor_rss": after[1]["rss_kb"],
                "keepalives": bed.service.count("noops")}
    finally:
        floor.close()
        host.close()


def situation_e(ca: str, args: argparse.Namespace) -> Figures:
    proxy = netns_bed.SilentProxy()
    limit = args.proxy_connect_timeout
    argv = netns_host.command("https://%s:443" % NAME, forbid_resolve=[NAME],
                              host_kwargs=dict(args.host_kwargs, connect_timeout=limit))
    env = netns_bed.host_environment(ca, HTTPS_PROXY="http://127.0.0.1:%d" % proxy.port)
    host = netns_host.HostProcess(subprocess.Popen, argv, env)
    try:
        if host.wait_event("started", 30) is None or not proxy.wait(lambda p: p.accepted, 10):
            raise RuntimeError("E: the host did not reach the proxy:\n" + host.describe())
        first = proxy.accepted[0]
        gave_up = proxy.wait(lambda p: bool(p.closed), args.give_up_window)
        retried = proxy.wait(lambda p: len(p.accepted) >= 2, limit + 5.0) if gave_up else False
        return {"corva": proxy.closed[0] - first if gave_up else None, "retried": retried,
                "limit": limit, "window": args.give_up_window,
                "forbidden": len(host.of("forbidden"))}
    finally:
        host.close()
        proxy.close()


def import_figures(runs: int = 5) -> Figures:
    """`import corva.host` in fresh interpreters: seconds and RSS, beside a
    bare interpreter's RSS (medians)."""
    code = ("import time, resource\n"
            "t = time.perf_counter()\n"
            "%s\n"
            "t = time.perf_counter() - t\n"
            "rss = [l for l in open('/proc/self/status') if l.startswith('VmRSS:')][0]\n"
            "print(t, int(rss.split()[1]))\n")
    measured: dict[str, list[tuple[float, int]]] = {"bare": [], "host": []}
    for _ in range(runs):
        for key, statement in (("bare", "pass"), ("host", "import corva.host")):
            out = subprocess.run([PYTHON, "-c", code % statement], capture_output=True,
                                 text=True, check=True).stdout.split()
            measured[key].append((float(out[0]), int(out[1])))
    return {"seconds": statistics.median(t for t, _ in measured["host"]),
            "rss_kb": statistics.median(r for _, r in measured["host"]),
            "bare_rss_kb": statistics.median(r for _, r in measured["bare"])}


# --- The run ----------------------------------------------------------------------------------

def seconds(value: float | None, window: float | None = None) -> str:
    if value is None:
        return "> %.0f s" % window if window is not None else "n/a"
    return "%.3f s" % value


def report(results: dict[str, Figures], args: argparse.Namespace) -> None:
    rows: list[tuple[str, str, str, str]] = []
    if "A" in results:
        a = results["A"]
        w = args.connect_window
        rows += [
            ("A first connection", seconds(a["corva_first"], w), seconds(a["floor_he"]) +
             " (happy eyeballs)", "<= 2 s"),
            ("A new connection, later", seconds(a["corva_new"], w if a["corva_first"] else None),
             "", "<= IPv4-only + 0.5 s"),
            ("A  IPv4-only name: first", seconds(a["v4_first"], w), seconds(a["floor_v4"]) +
             " (IPv4 address)", ""),
            ("A  IPv4-only name: new", seconds(a["v4_new"], w), "", ""),
        ]
    if "B" in results:
        b = results["B"]
        rows.append(("B route up -> connected (%.0f s out)" % args.outage,
                     seconds(b["corva"], b["window"]), seconds(b["floor"], b["window"]),
                     "<= 2 s"))
    if "C" in results:
        c = results["C"]
        rows.append(("C address change -> connected", seconds(c["corva"], c["window"]),
                     seconds(c["floor"], c["window"]), "<= 3 s"))
    if "D" in results:
        d = results["D"]
        rows += [("D idle wake-ups (%.0f s)" % args.idle_window, "%.2f /s" % d["corva"],
                  "%.2f /s" % d["floor"], "<= 0.2 /s"),
                 ("D idle connected RSS", "%.1f MB" % (d["corva_rss"] / 1024),
                  "%.1f MB" % (d["floor_rss"] / 1024), "")]
    if "E" in results:
        e = results["E"]
        rows.append(("E silent proxy: given up", seconds(e["corva"], e["window"]) +
                     (", tried again" if e["retried"] else ", not again"),
                     "%.0f s (the limit)" % e["limit"], "<= limit + 1 s"))
    if "import" in results:
        i = results["import"]
        rows.append(("import corva.host (fresh)", "%.0f ms, %.1f MB" % (
            i["seconds"] * 1000, i["rss_kb"] / 1024), "%.1f MB (bare)" % (
            i["bare_rss_kb"] / 1024), ""))
    widths = [max(len(r[i]) for r in rows + [("situation", "corva.host", "floor", "target")])
              for i in range(4)]
    for row in [("situation", "corva.host", "floor", "target")] + rows:
        print("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--outage", type=float, default=None,
                        help="B: seconds without a network (35)")
    parser.add_argument("--idle-window", type=float, default=None,
                        help="D: seconds of idle measured (30)")
    parser.add_argument("--connect-window", type=float, default=None,
                        help="A: seconds to wait for a connection (40)")
    parser.add_argument("--give-up-window", type=float, default=None,
                        help="E: seconds to wait for the host to give up (60)")
    parser.add_argument("--stream-idle", type=int, default=20,
                        help="C: the stream's idle limit in seconds (20)")
    parser.add_argument("--proxy-connect-timeout", type=float, default=5.0,
                        help="E: the host's connect_timeout (5)")
    parser.add_argument("--host-kwargs", type=json.loads, default={},
                        help="JSON: PushHost keyword arguments for every corva host")
    parser.add_argument("--situation", action="append", choices=list("ABCDE") + ["import"],
                        help="the situations to measure (default: all)")
    parser.add_argument("--quick", action="store_true", help="a short run")
    parser.add_argument("--floor", choices=("connect", "poll", "stream"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--url", help=argparse.SUPPRESS)
    parser.add_argument("--address", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.floor:
        return floor_main(args.floor, args.url, args.address)
    for name, full, quick in (("outage", 35.0, 8.0), ("idle_window", 30.0, 10.0),
                              ("connect_window", 40.0, 10.0), ("give_up_window", 60.0, 15.0)):
        if getattr(args, name) is None:
            setattr(args, name, quick if args.quick else full)
    reason = netns.unavailable()
    if reason is not None:
        print("network namespaces cannot be made here: " + reason, file=sys.stderr)
        return 2
    chosen = args.situation or ["A", "B", "C", "D", "E", "import"]
    folder = tempfile.mkdtemp(prefix="host-network-bench-")
    certificate = netns_bed.make_certificate(folder)
    runs: dict[str, Callable[[Bed, argparse.Namespace], Figures]] = {
        "A": situation_a, "B": situation_b, "C": situation_c, "D": situation_d}
    results: dict[str, Figures] = {}
    try:
        for situation in chosen:
            started = time.monotonic()
            if situation in runs:
                keepalive = 30.0 if situation == "D" else 5.0
                with netns.TestNetwork() as net:
                    bed = Bed(net, certificate, keepalive_secs=keepalive)
                    try:
                        results[situation] = runs[situation](bed, args)
                    finally:
                        bed.close()
            elif situation == "E":
                results["E"] = situation_e(certificate[0], args)
            else:
                results["import"] = import_figures()
            print("%s measured in %.0f s: %s" % (situation, time.monotonic() - started,
                                                 json.dumps(results[situation])),
                  file=sys.stderr, flush=True)
    finally:
        for file in os.listdir(folder):
            os.unlink(os.path.join(folder, file))
        os.rmdir(folder)
    import corva
    print("corva %s; outage %.0f s, idle window %.0f s, stream idle limit %d s, "
          "proxy connect_timeout %.0f s%s" % (
              getattr(corva, "__version__", "?"), args.outage, args.idle_window,
              args.stream_idle, args.proxy_connect_timeout,
              "; host kwargs " + json.dumps(args.host_kwargs) if args.host_kwargs else ""))
    report(results, args)
    return 0


if __name__ == "__main__":
    with contextlib.suppress(KeyboardInterrupt):
        sys.exit(main())
