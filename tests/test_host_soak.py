"""A long run of corva.host against the loopback push service over HTTPS:
thousands of stream resets with a message each, then hundreds of hosts
made, connected and closed.

The service runs in a process of its own, so that only the host's memory
is measured here. From the end of the first fifth of each phase to its end,
the process's resident memory may grow by at most 512 kB and the number of
objects the collector tracks by at most 50; what the code asked for, which
no allocator's free chunks change, may grow by at most a third of an
interpreter memory block and 40 bytes of malloc's per measured reset (the
interpreter's blocks in use settle at about +450 after some thousands of
hosts, then stay); no message may be lost; and at the end no thread,
descriptor or task of the hosts is left.

The test runs in a child process whose malloc keeps its mmap threshold at
glibc's initial 128 KiB (MALLOC_MMAP_THRESHOLD_), and each measured phase
follows a warm-up (WARMUP resets, WARMUP_HOSTS hosts): the resident size
of the heaps, the thread arenas and the interpreter's memory pools grows
while the allocators settle (more pages of them get touched), with the
bytes in use flat. asyncio reads every piece of a response into a new
256 KiB buffer and shrinks it; by default glibc raises its mmap threshold
past that size when the first such buffer is freed, and from then on those
buffers come from the loop thread's heap, whose resident size creeps by a
few hundred bytes a connection for some thousands of connections (about
+0.8 MB from the 900th reset to the 2,500th) while the bytes in use stay
flat (mallinfo2, tracemalloc and the collector's objects show no growth)
and then levels off. That is glibc's heuristic, not what the host keeps;
memory kept per reset grows in proportion to the resets under either
setting.
"""

import ctypes
import gc
import http.client
import json
import os
import ssl
import subprocess
import sys
import threading

import pytest

from corva.host import PushHost
from corva.proto.status_proto import Status

from hosts import TIMEOUT, keep, make_options, restore, start
from waiting import wait_until

SERVICE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools",
                       "loopback_push_service.py")
WARMUP = 500
RESETS = 2000
WARMUP_HOSTS = 100
HOSTS = 200
RSS_GROWTH = 512 * 1024
OBJECT_GROWTH = 50
BLOCK_GROWTH = 500          # a third of a block per measured reset
MALLOC_GROWTH = 64 * 1024   # 40 bytes per measured reset


class Service:
    """The service as a child process, driven through its control API on one
    kept connection."""

    def __init__(self, tls_files):
        self.process = subprocess.Popen(
            [sys.executable, SERVICE, "--port", "0", "--tls-cert", tls_files.chain,
             "--tls-key", tls_files.key], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        self.url = self.process.stdout.readline().strip()
        assert self.url.startswith("https://127.0.0.1:"), self.url
        context = ssl.create_default_context(cafile=tls_files.ca)
        self.connection = http.client.HTTPSConnection(
            "127.0.0.1", int(self.url.rpartition(":")[2]), context=context, timeout=60)

    def control(self, name, payload=None):
        body = None if payload is None else json.dumps(payload).encode()
        self.connection.request("GET" if body is None else "POST", "/control/" + name, body,
                                {"Content-Type": "application/json"})
        reply = self.connection.getresponse()
        answer = json.loads(reply.read())
        assert reply.status == 200, answer
        return answer

    def wait(self, counter, at_least):
        answer = self.control("wait", {"counter": counter, "at_least": at_least,
                                       "timeout": TIMEOUT})
        assert answer["reached"], (counter, at_least, answer)

    def stop(self):
        self.connection.close()
        self.process.terminate()
        self.process.wait(TIMEOUT)
        self.process.stdout.close()


@pytest.fixture
def service(tls_files, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", tls_files.ca)
    s = Service(tls_files)
    yield s
    s.stop()


def _compact_timers(loop):
    for handle in [loop.call_later(3600, lambda: None) for _ in range(200)]:
        handle.cancel()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def descriptors():
    return len(os.listdir("/proc/self/fd"))


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _Mallinfo2


def malloc_in_use():
    """The bytes in the chunks malloc has handed out and not had back (what
    the code asked for, rounded to chunks), in every arena."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


class Figures:
    """Memory and objects at the end of a phase's first fifth and at its
    end."""

    def __init__(self, name):
        self.name = name
        self.marks = []

    def mark(self, host=None):
        # What the last exchanges left in flight (an acknowledgement's
        # completion on its way) settles first: the stream is then the one
        # open request (a closed host settled as it closed). asyncio leaves
        # cancelled timers (aiohttp cancels one at each read) in its heap,
        # up to a hundred or so with their contexts, and drops them all once
        # more than half of the heap is cancelled: a burst of cancelled
        # timers makes it do so now, so that each count starts from the
        # same heap.
        if host is not None:
            assert wait_until(lambda: host.call(host.http.open_requests) == 1)
            host.call(_compact_timers, host.loop)
            host.call(lambda: None)
        gc.collect()
        self.marks.append((resident_bytes(), len(gc.get_objects()), sys.getallocatedblocks(),
                           malloc_in_use()))

    def growth(self):
        first, last = self.marks
        return tuple(b - a for a, b in zip(first, last))

    def __str__(self):
        return "%s: RSS %+d B, objects %+d, interpreter blocks %+d, malloc %+d B" % (
            (self.name,) + self.growth())


class Tally:
    """The manager's callbacks, recorded in space fixed before the run (a
    growing record would be measured with the host): which versions were
    reported, and the last connection."""

    def __init__(self, versions):
        self.cond = threading.Condition()
        self.reported = bytearray(versions + 2)
        self.count = 0
        self.successes = 0
        self.failures = 0
        self.errors = 0
        self.last_auth_data = None

    def on_connection(self, status, auth_data):
        with self.cond:
            if status == Status.SUCCESS:
                self.successes += 1
                self.last_auth_data = auth_data
            self.cond.notify_all()

    def on_notification(self, topic, version):
        with self.cond:
            if not self.reported[version]:
                self.reported[version] = 1
                self.count += 1
            self.cond.notify_all()

    def on_failure(self, status):
        self.failures += 1

    def on_error(self, error, where):
        self.errors += 1

    def wait_for(self, predicate):
        with self.cond:
            assert self.cond.wait_for(predicate, TIMEOUT), (self.count, self.successes)


CHILD = "CORVA_SOAK_CHILD"


@pytest.mark.skipif(os.environ.get(CHILD) == "1", reason="the child runs the soak itself")
def test_long_run_in_a_child_with_a_fixed_mmap_threshold():
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(128 * 1024), **{CHILD: "1"})
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider",
         __file__ + "::test_long_run_keeps_nothing_per_request_and_loses_nothing"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=600)
    print(run.stdout[-3000:])
    assert run.returncode == 0
    assert "1 passed" in run.stdout


@pytest.mark.skipif(os.environ.get(CHILD) != "1", reason="runs in the child (see above)")
def test_long_run_keeps_nothing_per_request_and_loses_nothing(service):
    options = dict(exponential_backoff_start_ms=1, exponential_backoff_limit_ms=2)
    endpoints = service.control("endpoints")      # the control connection is open now
    threads_before = set(threading.enumerate())
    descriptors_before = descriptors()

    # Phase 1: one host, a stream reset with a message each time.
    tally = Tally(WARMUP + RESETS)
    resets = Figures("%d stream resets" % RESETS)
    host = PushHost(make_options(endpoints, **options),
                    on_error=tally.on_error)
    start(host, tally)
    service.wait("streams_opened", 1)
    for i in range(1, WARMUP + RESETS + 1):
        service.control("reset", {})
        service.wait("streams_opened", i + 1)
        service.control("inject", {"topic": "Varno", "version": i})
        # Reported once its acknowledgement succeeded (a message whose
        # stream was cut before that comes again on the next one).
        tally.wait_for(lambda: tally.reported[i + 1])
        if i == WARMUP + RESETS // 5:
            resets.mark(host)
    resets.mark(host)
    stored = keep(tally.last_auth_data)
    host.close()
    del host
    assert tally.count == WARMUP + RESETS and tally.successes == WARMUP + RESETS + 1
    assert tally.failures == 0 and tally.errors == 0

    # Phase 2: hosts made, connected from the stored data and closed.
    hosts = Figures("%d hosts" % HOSTS)
    for i in range(1, WARMUP_HOSTS + HOSTS + 1):
        each = Tally(0)
        with PushHost(make_options(endpoints, **options),
                      on_error=each.on_error) as host:
            start(host, each, restore(stored))
            each.wait_for(lambda: each.successes >= 1)
        assert each.errors == 0 and each.failures == 0
        del host, each
        if i == WARMUP_HOSTS + HOSTS // 5:
            hosts.mark()
    hosts.mark()

    print(resets)
    print(hosts)
    for figures in (resets, hosts):
        rss, objects, blocks, in_use = figures.growth()
        assert rss <= RSS_GROWTH and objects <= OBJECT_GROWTH, str(figures)
        # What the code asked for, whatever the allocators keep resident:
        # the interpreter's blocks and malloc's bytes in use.
        assert blocks <= BLOCK_GROWTH and in_use <= MALLOC_GROWTH, str(figures)
    assert set(threading.enumerate()) == threads_before
    assert descriptors() == descriptors_before
    assert service.control("wait", {"counter": "open_streams", "at_least": 0})["value"] == 0
