"""corva.host._netwatch: network changes heard from the kernel's routing
netlink, and the kernel asked for routes, default routes and stranded
connections.

The kernel's side runs for real in network namespaces each test makes
(veth pairs between them, addresses only from 192.0.2.0/24, 198.51.100.0/24
and 2001:db8::/32) and removes again, failed or not. Code under test runs on
a thread that entered the test's namespace with setns(2): the sockets it
makes and the /proc/thread-self/net it reads are that namespace's. Those
tests need root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2, and are
skipped, with the reason, without them. Failures of the socket itself are
injected through a stand-in socket.
"""

import asyncio
import concurrent.futures
import contextlib
import ctypes
import errno
import itertools
import json
import logging
import math
import os
import select
import shutil
import socket
import subprocess
import threading
import time

import pytest

from corva.host import _netwatch
from corva.host._netwatch import (NetworkWatch, has_default_route, is_online, is_stranded,
                                  is_stranded_between, route_source)
from waiting import TIMEOUT, wait_until

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_names = itertools.count()


# --- Namespaces --------------------------------------------------------------

def _run(args, input=None):
    result = subprocess.run(args, input=input, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(args), result.returncode,
                                                      result.stderr.strip()))
    return result.stdout


class Netns:
    """A network namespace the test made: `ip` commands run in it."""

    def __init__(self, name):
        self.name = name

    def ip(self, *args):
        return _run(["ip", "-n", self.name, *args])

    def batch(self, lines):
        """Runs `ip` commands in one process; a line with options (such as
        "-6 rule ...", which a batch does not take) runs alone."""
        if any(line.startswith("-") for line in lines):
            for line in lines:
                self.ip(*line.split())
            return
        _run(["ip", "-n", self.name, "-batch", "-"], input="".join(line + "\n" for line in lines))

    def sysctl(self, *settings):
        _run(["ip", "netns", "exec", self.name, "sysctl", "-qw", *settings])

    def addresses(self, device, *options):
        shown = json.loads(self.ip("-j", "addr", "show", "dev", device, *options) or "[]")
        return [entry["local"] for link in shown for entry in link.get("addr_info", [])
                if "local" in entry]

    def link_local(self, device):
        """The device's link-local address once it is usable, else None."""
        addresses = self.addresses(device, "scope", "link")
        return addresses[0] if addresses and not self.tentative() else None

    def tentative(self):
        """Whether an IPv6 address of the namespace waits for its duplicate
        address detection (whose end the kernel reports later)."""
        shown = json.loads(self.ip("-j", "-6", "addr", "show") or "[]")
        return any(entry.get("tentative") for link in shown
                   for entry in link.get("addr_info", []))

    def carrier(self, device):
        shown = json.loads(self.ip("-j", "link", "show", "dev", device))
        return "LOWER_UP" in shown[0]["flags"]


@pytest.fixture
def make_netns():
    """Makes namespaces (lo up, no duplicate address detection, so that
    addresses are usable at once and nothing happens later on its own);
    removes them after the test, failed or not."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root (CAP_SYS_ADMIN, CAP_NET_ADMIN)")
    if shutil.which("ip") is None:
        pytest.skip("network namespaces need iproute2's ip")
    made = []

    def make():
        name = "nwt%d-%d" % (os.getpid(), next(_names))
        result = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
        if result.returncode != 0:
            pytest.skip("cannot make a network namespace: %s" % result.stderr.strip())
        made.append(name)
        ns = Netns(name)
        ns.sysctl("net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")
        ns.ip("link", "set", "lo", "up")
        return ns

    yield make
    for name in made:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


@pytest.fixture
def pair(make_netns):
    """Namespaces A and B joined by two veth pairs:

        A a0 198.51.100.1/24 2001:db8:1::1/64 -- b0 198.51.100.2/24 2001:db8:1::2/64 B
        A a1 192.0.2.1/25    2001:db8:2::1/64 -- b1 192.0.2.2/25    2001:db8:2::2/64 B

    No default routes. Returned once both links have their carrier and
    link-local addresses."""
    a, b = make_netns(), make_netns()
    for index in (0, 1):
        a.ip("link", "add", "a%d" % index, "type", "veth", "peer", "name", "b%d" % index,
             "netns", b.name)
    a.batch(["addr add 198.51.100.1/24 dev a0", "addr add 2001:db8:1::1/64 dev a0 nodad",
             "addr add 192.0.2.1/25 dev a1", "addr add 2001:db8:2::1/64 dev a1 nodad",
             "link set a0 up", "link set a1 up"])
    b.batch(["addr add 198.51.100.2/24 dev b0", "addr add 2001:db8:1::2/64 dev b0 nodad",
             "addr add 192.0.2.2/25 dev b1", "addr add 2001:db8:2::2/64 dev b1 nodad",
             "link set b0 up", "link set b1 up"])
    for ns, prefix in ((a, "a"), (b, "b")):
        for index in (0, 1):
            device = "%s%d" % (prefix, index)
            assert wait_until(lambda: ns.carrier(device) and ns.link_local(device)), device
    return a, b


def _enter(name):
    fd = os.open("/run/netns/" + name, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            code = ctypes.get_errno()
            raise OSError(code, "setns: " + os.strerror(code))
    finally:
        os.close(fd)


class LoopThread:
    """An asyncio loop run by a thread of its own; with a namespace, the
    thread enters it first."""

    def __init__(self, ns=None):
        self.loop = asyncio.new_event_loop()
        entered = concurrent.futures.Future()
        self.thread = threading.Thread(target=self._run, args=(ns, entered), daemon=True)
        self.thread.start()
        entered.result(TIMEOUT)

    def _run(self, ns, entered):
        try:
            if ns is not None:
                _enter(ns.name)
        except BaseException as error:
            self.loop.close()
            entered.set_exception(error)
            return
        entered.set_result(None)
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_forever()
        finally:
            self.loop.close()

    def call(self, fn, *args):
        """fn(*args) on the loop's thread; its result or exception."""
        done = concurrent.futures.Future()

        def run():
            try:
                done.set_result(fn(*args))
            except BaseException as error:
                done.set_exception(error)

        self.loop.call_soon_threadsafe(run)
        return done.result(TIMEOUT)

    @contextlib.contextmanager
    def held(self):
        """Keeps the loop's thread busy (it reads nothing) inside the block."""
        holding, release = threading.Event(), threading.Event()

        def hold():
            holding.set()
            release.wait(TIMEOUT)

        self.loop.call_soon_threadsafe(hold)
        assert holding.wait(TIMEOUT)
        try:
            yield
        finally:
            release.set()

    def stop(self):
        if not self.loop.is_closed():
            self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(TIMEOUT)


@pytest.fixture
def loops():
    """Makes loop threads (in a namespace or not); stops them after the test."""
    made = []

    def make(ns=None):
        made.append(LoopThread(ns))
        return made[-1]

    yield make
    for thread in made:
        thread.stop()


class Changes:
    """on_change's calls: when, on which thread, and what `probe` answered
    then (the kernel's state as the owner would read it)."""

    def __init__(self, probe=None):
        self.calls = []
        self.probe = probe

    def __call__(self):
        self.calls.append((time.monotonic(), threading.current_thread(),
                           self.probe() if self.probe else None))

    @property
    def count(self):
        return len(self.calls)


def _ours(loop, watch):
    """The handles of `watch` that wait on the loop (timers and callbacks)."""
    return [handle for handle in itertools.chain(loop._scheduled, loop._ready)
            if not handle.cancelled()
            and getattr(handle._callback, "__self__", None) is watch]


def _idle(watch, loop):
    """On the loop: whether nothing of `watch` waits on it and no message
    waits in its socket, so that no on_change can come without a new
    change."""
    pending = bool(select.select([watch._sock], [], [], 0)[0]) if watch._sock else False
    return not _ours(loop, watch) and not pending


def _watching(loop, watch):
    return watch._sock is not None and watch._sock.fileno() in loop._selector.get_map()


def _start(thread, changes, **options):
    watch = NetworkWatch(thread.loop, changes, **options)
    assert thread.call(watch.start) is True
    assert thread.call(lambda: watch.listening and _watching(thread.loop, watch))
    return watch


# --- Hearing changes ---------------------------------------------------------

# (what changes, commands in A before the watch starts, the change: (namespace,
#  commands), the probe run in A, what it answers before and after)
BURSTS = [
    ("50 IPv4 addresses", [], ("a", ["addr add 198.51.100.%d/32 dev a0" % n
                                     for n in range(101, 151)]),
     lambda: route_source("198.51.100.150"), "198.51.100.1", "198.51.100.150"),
    ("an IPv6 address", [], ("a", ["addr add 2001:db8:5::1/64 dev a1 nodad"]),
     lambda: route_source("2001:db8:5::9"), None, "2001:db8:5::1"),
    ("a default route removed", ["route add default via 192.0.2.2"],
     ("a", ["route del default"]), lambda: route_source("192.0.2.200"), "192.0.2.1", None),
    ("an IPv6 route removed", ["route add 2001:db8:9::/48 via 2001:db8:2::2"],
     ("a", ["route del 2001:db8:9::/48"]), lambda: route_source("2001:db8:9::1"),
     "2001:db8:2::1", None),
    ("a link set down", [], ("a", ["link set a0 down"]), lambda: route_source("198.51.100.2"),
     "198.51.100.1", None),
    ("a link's carrier lost", [], ("b", ["link set b0 down"]),
     lambda: route_source("198.51.100.2"), "198.51.100.1", "198.51.100.1"),
    ("an IPv4 rule", [], ("a", ["rule add to 198.51.100.2/32 prohibit"]),
     lambda: route_source("198.51.100.2"), "198.51.100.1", None),
    ("an IPv6 rule", [], ("a", ["-6 rule add to 2001:db8:1::2/128 prohibit"]),
     lambda: route_source("2001:db8:1::2"), "2001:db8:1::1", None),
]


@pytest.mark.parametrize("what, before, change, probe, was, now", BURSTS,
                         ids=[burst[0] for burst in BURSTS])
def test_a_change_is_told_once_after_it_settled(pair, loops, what, before, change, probe,
                                                 was, now):
    a, b = pair
    if before:
        a.batch(before)
    thread = loops(a)
    assert thread.call(probe) == was
    changes = Changes(probe)
    watch = _start(thread, changes, settle=1.0, max_wait=10.0)
    began = time.monotonic()
    (a if change[0] == "a" else b).batch(change[1])
    assert wait_until(lambda: changes.count >= 1)
    # Nothing more to come: no timer armed, no message unread.
    assert thread.call(_idle, watch, thread.loop)
    assert changes.count == 1
    at, on_thread, seen = changes.calls[0]
    assert on_thread is thread.thread
    assert seen == now
    assert at >= began + 1.0 - 0.01
    assert thread.call(lambda: watch.listening)
    thread.call(watch.close)


def test_messages_read_together_are_one_change_with_the_defaults(pair, loops):
    a, _ = pair
    thread = loops(a)
    changes = Changes(lambda: route_source("2001:db8:7::50"))
    watch = _start(thread, changes)
    with thread.held():
        a.batch(["addr add 2001:db8:7::%d/64 dev a0 nodad" % n for n in range(1, 51)])
    assert wait_until(lambda: changes.count >= 1)
    assert thread.call(_idle, watch, thread.loop)
    assert changes.count == 1
    assert changes.calls[0][2] == "2001:db8:7::50"
    thread.call(watch.close)


def test_each_change_restarts_the_quiet_period(pair, loops):
    a, _ = pair
    thread = loops(a)
    changes = Changes()
    watch = _start(thread, changes, settle=1.0, max_wait=30.0)
    pace = threading.Event()
    for n in range(1, 5):
        last = time.monotonic()
        a.ip("addr", "add", "198.51.100.%d/32" % (200 + n), "dev", "a0")
        pace.wait(0.15)                 # spreads the changes over time
    assert wait_until(lambda: changes.count >= 1)
    assert thread.call(_idle, watch, thread.loop)
    assert changes.count == 1
    assert changes.calls[0][0] >= last + 1.0 - 0.01
    thread.call(watch.close)


def test_a_stream_of_changes_is_told_after_max_wait(pair, loops):
    a, _ = pair
    thread = loops(a)
    changes = Changes()
    settle = 3.0
    watch = _start(thread, changes, settle=settle, max_wait=0.5)
    starts = []
    pace = threading.Event()
    deadline = time.monotonic() + 20
    while changes.count == 0 and time.monotonic() < deadline:
        starts.append(time.monotonic())
        a.ip("addr", "add" if len(starts) % 2 else "del", "198.51.100.99/32", "dev", "a0")
        pace.wait(0.05)
    thread.call(watch.close)
    assert changes.count == 1, "no change told while changes kept coming"
    # The changes never paused for `settle`: only max_wait can have told it.
    assert max(later - earlier for earlier, later in zip(starts, starts[1:])) < settle
    assert changes.calls[0][0] >= starts[0] + 0.5 - 0.01


def test_an_idle_watch_arms_nothing(make_netns, loops):
    ns = make_netns()
    thread = loops(ns)
    changes = Changes()
    watch = _start(thread, changes)
    assert thread.call(_idle, watch, thread.loop)
    assert changes.count == 0
    thread.call(watch.close)
    assert thread.call(lambda: not watch.listening and not _ours(thread.loop, watch))


def test_an_overflow_is_a_change_and_the_watch_goes_on(pair, loops, caplog):
    caplog.set_level(logging.DEBUG, logger="corva.host")
    a, _ = pair
    thread = loops(a)
    changes = Changes()
    watch = _start(thread, changes)
    # The smallest buffer the kernel allows holds a few messages.
    thread.call(lambda: watch._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1))
    with thread.held():
        a.batch(["addr add 198.51.100.%d/32 dev a0" % n for n in range(101, 201)])
    assert wait_until(lambda: changes.count >= 1)
    assert thread.call(_idle, watch, thread.loop)
    assert changes.count == 1
    assert any("ENOBUFS" in record.getMessage() for record in caplog.records)
    assert thread.call(lambda: watch.listening)
    a.ip("addr", "del", "198.51.100.101/32", "dev", "a0")
    assert wait_until(lambda: changes.count >= 2)
    assert thread.call(_idle, watch, thread.loop)
    assert changes.count == 2
    thread.call(watch.close)


def test_close_drops_a_pending_change(pair, loops):
    a, _ = pair
    thread = loops(a)
    changes = Changes()
    watch = _start(thread, changes, settle=5.0, max_wait=5.0)
    a.ip("addr", "add", "198.51.100.77/32", "dev", "a0")
    assert wait_until(lambda: thread.call(_ours, thread.loop, watch))

    def close():
        pending = _ours(thread.loop, watch)
        watch.close()
        return pending

    pending = thread.call(close)
    # The timer that would have told the change is cancelled: it never runs.
    assert pending and all(handle.cancelled() for handle in pending)
    assert thread.call(lambda: not _ours(thread.loop, watch))
    assert not watch.listening and changes.count == 0
    thread.call(watch.close)            # again: nothing


def test_close_drops_a_change_waiting_unread(pair, loops):
    a, _ = pair
    thread = loops(a)
    changes = Changes()
    watch = _start(thread, changes, settle=0.1, max_wait=0.1)
    fd = thread.call(lambda: watch._sock.fileno())
    with thread.held():
        a.ip("addr", "add", "198.51.100.77/32", "dev", "a0")
        # The message waits in the socket as close() runs next.
        assert select.select([fd], [], [], TIMEOUT)[0]
        thread.loop.call_soon_threadsafe(watch.close)
    assert thread.call(lambda: not watch.listening and not _ours(thread.loop, watch))
    witnessed = threading.Event()
    thread.loop.call_soon_threadsafe(thread.loop.call_later, 0.3, witnessed.set)
    assert witnessed.wait(TIMEOUT)
    assert changes.count == 0
    assert fd not in thread.call(lambda: thread.loop._selector.get_map())


def test_the_parent_keeps_hearing_after_a_forked_child_closes_its_copy(pair, loops):
    a, _ = pair
    thread = loops(a)
    changes = Changes()
    watch = _start(thread, changes, settle=0.1)
    pid = os.fork()
    if pid == 0:                        # the child: no loop thread here
        code = 1
        try:
            listening = watch.listening
            watch.close()
            watch.close()
            code = 0 if not listening and not watch.listening else 2
        finally:
            os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0
    assert thread.call(lambda: watch.listening and _watching(thread.loop, watch))
    a.ip("addr", "add", "198.51.100.77/32", "dev", "a0")
    assert wait_until(lambda: changes.count >= 1)
    thread.call(watch.close)


# --- Failures of the socket, injected ------------------------------------------

class FakeNetlink:
    """Stands in for the netlink socket: readable when the test sends a
    byte to `wake`; recv_into raises what `failures` holds, in turn, then
    reads the bytes sent."""

    def __init__(self):
        self.inner, self.wake = socket.socketpair()
        self.inner.setblocking(False)
        self.failures = []
        self.closed = False

    def fileno(self):
        return self.inner.fileno()

    def recv_into(self, buffer, nbytes=0, flags=0):
        if self.failures:
            raise self.failures.pop(0)
        return self.inner.recv_into(buffer)

    def close(self):
        self.closed = True
        self.inner.close()
        self.wake.close()


@pytest.fixture
def fake(monkeypatch):
    made = FakeNetlink()
    monkeypatch.setattr(_netwatch, "_open_netlink", lambda: made)
    yield made
    if not made.closed:
        made.close()


def test_an_injected_overflow_is_one_change(fake, loops, caplog):
    caplog.set_level(logging.DEBUG, logger="corva.host")
    thread = loops()
    changes = Changes()
    watch = _start(thread, changes, settle=0.05)
    fake.failures = [OSError(errno.ENOBUFS, "No buffer space available")]
    fake.wake.send(b"x")
    assert wait_until(lambda: changes.count >= 1)
    assert thread.call(_idle, watch, thread.loop)
    assert changes.count == 1
    assert thread.call(lambda: watch.listening and _watching(thread.loop, watch))
    assert [r.levelname for r in caplog.records if "ENOBUFS" in r.getMessage()] == ["DEBUG"]
    fake.wake.send(b"x")
    assert wait_until(lambda: changes.count >= 2)
    thread.call(watch.close)
    assert fake.closed


def test_a_failed_socket_is_closed_with_one_last_change(fake, loops, caplog):
    caplog.set_level(logging.DEBUG, logger="corva.host")
    thread = loops()
    changes = Changes()
    watch = _start(thread, changes, settle=0.05)
    fd = fake.fileno()
    fake.failures = [OSError(errno.EIO, "Input/output error")]
    fake.wake.send(b"x")
    assert wait_until(lambda: changes.count >= 1)
    assert thread.call(lambda: not _ours(thread.loop, watch)
                       and fd not in thread.loop._selector.get_map())
    assert changes.count == 1
    assert fake.closed and not watch.listening
    infos = [r for r in caplog.records if r.name == "corva.host" and r.levelno >= logging.INFO]
    assert [(r.levelname, "EIO" in r.getMessage()) for r in infos] == [("INFO", True)]
    thread.call(watch.close)


def test_what_on_change_raises_goes_to_on_error_and_the_watch_goes_on(fake, loops, caplog,
                                                                      monkeypatch):
    thread = loops()
    told, reported = [], []

    def on_change():
        told.append(1)
        if len(told) == 1:
            raise RuntimeError("the owner failed")

    watch = NetworkWatch(thread.loop, on_change, settle=0.01,
                         on_error=lambda error, where: reported.append((error, where)))
    assert thread.call(watch.start)
    fake.wake.send(b"x")
    assert wait_until(lambda: reported)
    fake.wake.send(b"x")
    assert wait_until(lambda: len(told) == 2)
    assert [type(error) for error, _ in reported] == [RuntimeError]
    thread.call(watch.close)

    # Without on_error: an ERROR record with the traceback.
    again = FakeNetlink()
    try:
        monkeypatch.setattr(_netwatch, "_open_netlink", lambda: again)
        watch = NetworkWatch(thread.loop, lambda: 1 / 0, settle=0.01)
        assert thread.call(watch.start)
        again.wake.send(b"x")
        assert wait_until(lambda: any(r.levelname == "ERROR" and r.exc_info
                                      for r in caplog.records))
        thread.call(watch.close)
    finally:
        again.close()


def test_on_wake_runs_at_each_read_before_the_burst_settles(fake, loops):
    thread = loops()
    changes = Changes()
    woken, reported = [], []

    def on_wake():
        woken.append(threading.current_thread())
        if len(woken) == 2:
            raise RuntimeError("the owner failed")

    watch = _start(thread, changes, settle=60, max_wait=60, on_wake=on_wake,
                   on_error=lambda error, where: reported.append(where))
    for n in (1, 2, 3):
        fake.wake.send(b"x")
        assert wait_until(lambda: len(woken) == n)
    assert woken == [thread.thread] * 3
    assert reported == ["the network wake-up callback"]
    assert changes.count == 0 and thread.call(lambda: watch._timer is not None)
    thread.call(watch.close)


@pytest.mark.parametrize("closer", ["on_change", "on_wake"])
def test_a_callback_may_close_the_watch(fake, loops, closer):
    thread = loops()
    told = []
    watch = None

    def close():
        told.append(1)
        watch.close()

    changes = Changes()
    if closer == "on_change":
        watch = NetworkWatch(thread.loop, close, settle=0.01)
    else:
        watch = NetworkWatch(thread.loop, changes, settle=0.01, on_wake=close)
    assert thread.call(watch.start)
    fake.wake.send(b"x")
    assert wait_until(lambda: told)
    # Closed from on_wake, the burst it woke for is dropped: no on_change.
    assert thread.call(lambda: not watch.listening and not _ours(thread.loop, watch))
    assert fake.closed and told == [1] and changes.count == 0


def test_thread_and_lifetime_rules(fake, loops):
    thread = loops()
    watch = NetworkWatch(thread.loop, Changes())
    with pytest.raises(RuntimeError, match="loop's thread"):
        watch.start()
    assert thread.call(watch.start) is True
    assert thread.call(watch.start) is True         # again: the same answer
    with pytest.raises(RuntimeError, match="loop's thread"):
        watch.close()
    thread.call(watch.close)
    thread.call(watch.close)
    with pytest.raises(RuntimeError, match="closed"):
        thread.call(watch.start)
    for settle, max_wait in ((-1, 1), (0.2, -0.1), (math.nan, 1)):
        with pytest.raises(ValueError):
            NetworkWatch(thread.loop, Changes(), settle=settle, max_wait=max_wait)


# --- Netlink unavailable -------------------------------------------------------

def _refuse_netlink(code):
    real = socket.socket

    def make(family=-1, *args, **kwargs):
        if family == getattr(socket, "AF_NETLINK", None):
            raise OSError(code, os.strerror(code))
        return real(family, *args, **kwargs)
    return make


class _BindRefused(socket.socket):
    made = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        _BindRefused.made.append(self)

    def bind(self, address):
        raise PermissionError(errno.EPERM, os.strerror(errno.EPERM))


def _no_add_reader(fd, callback, *args):
    raise NotImplementedError()


UNAVAILABLE = [
    ("EPERM", lambda mp, loop: mp.setattr(socket, "socket", _refuse_netlink(errno.EPERM)),
     "EPERM"),
    ("EAFNOSUPPORT",
     lambda mp, loop: mp.setattr(socket, "socket", _refuse_netlink(errno.EAFNOSUPPORT)),
     "EAFNOSUPPORT"),
    ("EPROTONOSUPPORT",
     lambda mp, loop: mp.setattr(socket, "socket", _refuse_netlink(errno.EPROTONOSUPPORT)),
     "EPROTONOSUPPORT"),
    ("bind refused", lambda mp, loop: mp.setattr(socket, "socket", _BindRefused), "EPERM"),
    ("no AF_NETLINK", lambda mp, loop: mp.delattr(socket, "AF_NETLINK"), "no netlink"),
    ("no add_reader", lambda mp, loop: mp.setattr(loop, "add_reader", _no_add_reader),
     "NotImplementedError"),
]


@pytest.mark.parametrize("why, refuse, said", UNAVAILABLE, ids=[u[0] for u in UNAVAILABLE])
def test_without_netlink_start_says_so_once_and_returns_false(monkeypatch, caplog, why, refuse,
                                                               said):
    caplog.set_level(logging.DEBUG, logger="corva.host")
    loop = asyncio.new_event_loop()     # not running: start() may run here
    try:
        _BindRefused.made = []
        refuse(monkeypatch, loop)
        watch = NetworkWatch(loop, Changes())
        assert watch.start() is False
        assert watch.start() is False
        assert not watch.listening
        records = [r for r in caplog.records if r.name == "corva.host"]
        assert [r.levelname for r in records] == ["INFO"]
        assert said in records[0].getMessage()
        assert all(s.fileno() == -1 for s in _BindRefused.made)
        watch.close()
        monkeypatch.undo()
    finally:
        loop.close()


# --- Routes --------------------------------------------------------------------

def test_route_source_answers_as_the_kernel_would_send(pair, loops):
    a, b = pair
    thread = loops(a)
    peer_link_local = b.link_local("b0")
    own_link_local = a.link_local("a0")
    expected = {
        "198.51.100.2": "198.51.100.1",
        "198.51.100.1": "198.51.100.1",
        "192.0.2.2": "192.0.2.1",
        "2001:db8:1::2": "2001:db8:1::1",
        "2001:db8:2::2": "2001:db8:2::1",
        "::ffff:198.51.100.2": "::ffff:198.51.100.1",
        "127.0.0.1": "127.0.0.1",
        "::1": "::1",
        peer_link_local + "%a0": own_link_local,
        peer_link_local: None,          # a link-local address needs its scope
        "192.0.2.200": None,            # no default route yet
        "2001:db8:9::1": None,
    }
    got = thread.call(lambda: {address: route_source(address) for address in expected})
    assert {k: v and v.partition("%")[0] for k, v in got.items()} == expected

    # The lookup's destination port is `port`: rules may match on it.
    a.ip("rule", "add", "to", "198.51.100.2", "dport", "8443", "prohibit")
    assert thread.call(route_source, "198.51.100.2", 8443) is None
    assert thread.call(route_source, "198.51.100.2") == "198.51.100.1"

    a.batch(["route add default via 192.0.2.2", "route add ::/0 via 2001:db8:2::2"])
    assert thread.call(route_source, "192.0.2.200") == "192.0.2.1"
    assert thread.call(route_source, "2001:db8:9::1") == "2001:db8:2::1"
    assert thread.call(route_source, "::ffff:192.0.2.200") == "::ffff:192.0.2.1"


# Route types that lead nowhere, and what connect() fails with for them.
REFUSING = [("blackhole", errno.EINVAL), ("unreachable", errno.EHOSTUNREACH),
            ("prohibit", errno.EACCES), ("throw", errno.ENETUNREACH)]


def test_routes_that_lead_nowhere_are_no_route(pair, loops):
    a, _ = pair
    a.batch(["route add default via 192.0.2.2", "route add ::/0 via 2001:db8:2::2"])
    targets = {}
    for n, (kind, code) in enumerate(REFUSING):
        four, six = "192.0.2.%d" % (201 + n), "2001:db8:9::%d" % (201 + n)
        a.batch(["route add %s %s/32" % (kind, four), "route add %s %s/128" % (kind, six)])
        targets[four] = targets[six] = (kind, code)
    thread = loops(a)

    def refusals():
        found = {}
        for target in targets:
            probe = socket.socket(socket.AF_INET6 if ":" in target else socket.AF_INET,
                                  socket.SOCK_DGRAM)
            with probe:
                try:
                    probe.connect((target, 443))
                    code = 0
                except OSError as error:
                    code = error.errno
            found[target] = (route_source(target), is_online([target]), code)
        return found

    got = thread.call(refusals)
    assert got == {target: (None, False, code) for target, (_, code) in targets.items()}
    assert thread.call(is_online, ["192.0.2.200"]) and thread.call(is_online, ["2001:db8:9::1"])


@pytest.mark.parametrize("address", ["localhost", "", "198.51.100.300", "fe80::1%nosuchlink",
                                     "198.51.100.1/24", "2001:db8::1 "])
def test_route_source_refuses_what_is_not_an_address(address):
    with pytest.raises(ValueError, match="not an IP address"):
        route_source(address)
    with pytest.raises(ValueError):
        is_online(["127.0.0.1", address])


@pytest.mark.parametrize("code, answer", [(errno.EAFNOSUPPORT, None), (errno.EMFILE, OSError)])
def test_route_source_when_no_socket_can_be_made(monkeypatch, code, answer):
    real = socket.socket

    def make(family=-1, *args, **kwargs):
        if family == socket.AF_INET6:
            raise OSError(code, os.strerror(code))
        return real(family, *args, **kwargs)

    monkeypatch.setattr(socket, "socket", make)
    if answer is OSError:
        with pytest.raises(OSError) as raised:
            route_source("::1")
        assert raised.value.errno == code
    else:
        assert route_source("::1") is answer           # the family is off
        assert is_online(["::1"]) is False
    assert route_source("127.0.0.1") == "127.0.0.1"


DEFAULTS = [
    ("none", [], False),
    ("IPv4", ["route add default via 198.51.100.3"], True),
    ("IPv6", ["route add ::/0 via 2001:db8:1::3"], True),
    ("IPv4 through a device", ["route add default dev a0"], True),
    ("both", ["route add default via 198.51.100.3", "route add ::/0 via 2001:db8:1::3"],
     True),
    ("blackholes", ["route add blackhole default", "route add blackhole ::/0"], False),
    ("unreachable", ["route add unreachable default", "route add unreachable ::/0"],
     False),
    ("prohibit", ["route add prohibit default", "route add prohibit ::/0"], False),
    ("IPv6 in another table", ["route add ::/0 via 2001:db8:1::3 table 100"], True),
    # /proc/net/route shows the main table only.
    ("IPv4 in another table", ["route add default via 198.51.100.3 table 100"], False),
    ("IPv4 with its link's carrier lost",
     ["route add default via 198.51.100.3", "link set b0 down"], True),
]


@pytest.mark.parametrize("what, routes, expected", DEFAULTS, ids=[d[0] for d in DEFAULTS])
def test_has_default_route(make_netns, loops, what, routes, expected):
    ns = make_netns()
    ns.batch(["link add a0 type veth peer name b0", "addr add 198.51.100.1/24 dev a0",
              "addr add 2001:db8:1::1/64 dev a0 nodad", "link set a0 up", "link set b0 up"]
             + routes)
    thread = loops(ns)
    assert thread.call(has_default_route) is expected
    assert thread.call(is_online, []) is expected
    assert thread.call(is_online, iter([])) is expected


def _v4(device, destination, gateway, flags, mask):
    """A line of /proc/net/route."""
    return b"%s\t%s\t%s\t%s\t0\t0\t0\t%s\t0\t0\t0\n" % (device, destination, gateway, flags,
                                                           mask)


def _v6(destination, length, flags, device):
    """A line of /proc/net/ipv6_route."""
    return b"%s %s %s 00 %s 00000400 00000001 00000000 %s %s\n" % (
        destination, length, b"0" * 32, b"0" * 32, flags, device)


V4_HEADER = b"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
ZERO6 = b"0" * 32
JUNK = (b"\xff\xfe\x00 garbage\n\n   \nx y z\n"
        + _v4(b"eth0", b"00000000", b"zz", b"0003", b"00000000")             # a bad gateway
        + _v4(b"eth0", b"00000000", b"00000000", b"+3", b"00000000")         # bad flags
        + b"eth0 00000000 00000000 0003 0 0 0 00000000 0 0\n"                # a field short
        + _v6(ZERO6, b"0", b"00000003", b"eth0")                             # a bad length
        + _v6(ZERO6[:-1], b"00", b"00000003", b"eth0"))                      # a bad address
# (the IPv4 file, the IPv6 file, whether they hold a default route)
ROUTE_FILES = [
    (V4_HEADER, b"", False),
    (V4_HEADER + JUNK, JUNK, False),
    (V4_HEADER + _v4(b"\xe9th\xff0", b"000200C0", b"00000000", b"0001", b"00FFFFFF"), b"",
     False),                                                # not a default route
    (V4_HEADER + _v4(b"*", b"00000000", b"00000000", b"0001", b"00000000"), b"",
     False),                                                # no device: a blackhole
    (V4_HEADER + _v4(b"eth0", b"00000000", b"010200C0", b"0002", b"00000000"),
     _v6(ZERO6, b"00", b"00000002", b"eth0"), False),       # not up
    (V4_HEADER + _v4(b"eth0", b"00000000", b"00000000", b"0201", b"00000000"),
     _v6(ZERO6, b"00", b"00200201", b"lo"), False),         # rejecting
    (V4_HEADER + JUNK + _v4(b"\xe9th\xff0", b"00000000", b"010200C0", b"0003", b"00000000"),
     b"", True),
    (b"", JUNK + _v6(ZERO6, b"00", b"00000003", b"w\xffan0"), True),
    (None, _v6(ZERO6, b"00", b"00000003", b"wlan0"), True),  # no IPv4 file
]


def test_has_default_route_reads_the_files_robustly(tmp_path, monkeypatch):
    four, six = tmp_path / "route", tmp_path / "ipv6_route"
    monkeypatch.setattr(_netwatch, "_IPV4_ROUTES", str(four))
    monkeypatch.setattr(_netwatch, "_IPV6_ROUTES", str(six))
    assert has_default_route() is False                     # neither file is there
    for ipv4, ipv6, expected in ROUTE_FILES:
        if ipv4 is None:
            four.unlink()
        else:
            four.write_bytes(ipv4)
        six.write_bytes(ipv6)
        assert has_default_route() is expected, (ipv4, ipv6)


def test_a_lost_carrier_keeps_routes_and_a_link_set_down_loses_them(pair, loops):
    a, b = pair
    a.batch(["route add default via 198.51.100.2", "route add ::/0 via 2001:db8:1::2"])
    thread = loops(a)
    targets = ["198.51.100.2", "2001:db8:1::2", "192.0.2.200", "2001:db8:9::1"]
    state = lambda: ([route_source(t) for t in targets], has_default_route())  # noqa: E731
    reachable = (["198.51.100.1", "2001:db8:1::1", "198.51.100.1", "2001:db8:1::1"], True)
    assert thread.call(state) == reachable

    b.ip("link", "set", "b0", "down")
    assert wait_until(lambda: not a.carrier("a0"))
    assert thread.call(state) == reachable

    a.sysctl("net.ipv4.conf.all.ignore_routes_with_linkdown=1",
             "net.ipv6.conf.all.ignore_routes_with_linkdown=1")
    assert thread.call(state) == ([None] * 4, True)
    a.sysctl("net.ipv4.conf.all.ignore_routes_with_linkdown=0",
             "net.ipv6.conf.all.ignore_routes_with_linkdown=0")
    b.ip("link", "set", "b0", "up")
    assert wait_until(lambda: a.carrier("a0"))

    a.ip("link", "set", "a0", "down")
    assert thread.call(state) == ([None] * 4, False)
    assert a.addresses("a0") == ["198.51.100.1"]       # the IPv6 ones went
    a.ip("link", "set", "a0", "up")
    assert wait_until(lambda: a.carrier("a0") and a.link_local("a0"))
    assert a.addresses("a0", "scope", "global") == ["198.51.100.1"]
    assert thread.call(state) == (["198.51.100.1", None, None, None], False)


# --- Stranded connections ------------------------------------------------------

class Connections:
    """TCP connections from A to a server in B, one per kind: "ipv4",
    "ipv6", "mapped" (an IPv6 socket to B's IPv4 address), "link-local"
    (to B's fe80:: address on a0, with its scope) and "asyncio" (IPv4,
    through an asyncio transport's socket)."""

    def __init__(self, a, b, loops):
        self.a_thread, self.b_thread = loops(a), loops(b)
        self.server = self.b_thread.call(self._listen)
        port = self.server.getsockname()[1]
        peer_link_local = b.link_local("b0")
        self.sockets = self.a_thread.call(lambda: {
            "ipv4": socket.create_connection(("198.51.100.2", port), TIMEOUT),
            "ipv6": socket.create_connection(("2001:db8:1::2", port), TIMEOUT),
            "mapped": self._mapped(port),
            "link-local": socket.create_connection((peer_link_local + "%a0", port), TIMEOUT),
        })
        self.writer = asyncio.run_coroutine_threadsafe(
            asyncio.open_connection("198.51.100.2", port), self.a_thread.loop).result(TIMEOUT)[1]

    @staticmethod
    def _listen():
        server = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        server.bind(("::", 0))
        server.listen(16)
        return server

    @staticmethod
    def _mapped(port):
        sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock.settimeout(TIMEOUT)
        sock.connect(("::ffff:198.51.100.2", port))
        return sock

    def stranded(self):
        def ask():
            found = {kind: is_stranded(sock) for kind, sock in self.sockets.items()}
            found["asyncio"] = is_stranded(self.writer.get_extra_info("socket"))
            return found
        return self.a_thread.call(ask)

    def close(self):
        self.a_thread.call(self.writer.close)
        for sock in self.sockets.values():
            sock.close()
        self.server.close()


KINDS = ["ipv4", "ipv6", "mapped", "link-local", "asyncio"]
STRANDINGS = [
    ("unrelated addresses added",
     [], ["addr add 192.0.2.77/32 dev a0", "addr add 2001:db8:5::1/64 dev a0 nodad",
          "addr add 198.51.100.78/32 dev a1"],
     []),
    ("routes moved to the other link",
     [], ["route add 198.51.100.2/32 via 192.0.2.2", "route add 2001:db8:1::2/128 via "
          "2001:db8:2::2"],
     ["ipv4", "ipv6", "mapped", "asyncio"]),
    ("own addresses removed, routes left through the other link",
     ["route add default via 192.0.2.2", "route add ::/0 via 2001:db8:2::2"],
     ["addr del 198.51.100.1/24 dev a0", "addr del 2001:db8:1::1/64 dev a0"],
     ["ipv4", "ipv6", "mapped", "asyncio"]),
    ("own addresses removed, no route left",
     [], ["addr del 198.51.100.1/24 dev a0", "addr del 2001:db8:1::1/64 dev a0"],
     ["ipv4", "ipv6", "mapped", "asyncio"]),
    ("the link set down", [], ["link set a0 down"], KINDS),
]


@pytest.mark.parametrize("what, before, change, stranded", STRANDINGS,
                         ids=[s[0] for s in STRANDINGS])
def test_is_stranded(pair, loops, what, before, change, stranded):
    a, b = pair
    if before:
        a.batch(before)
    connections = Connections(a, b, loops)
    try:
        assert connections.stranded() == {kind: False for kind in KINDS}
        a.batch(change)
        assert connections.stranded() == {kind: kind in stranded for kind in KINDS}
    finally:
        connections.close()


def test_is_stranded_between_addresses(pair, loops):
    a, b = pair
    thread = loops(a)
    own, peer = a.link_local("a0"), b.link_local("b0")
    index = thread.call(socket.if_nametoindex, "a0")
    cases = [
        (("198.51.100.1", "198.51.100.2"), False),
        (("198.51.100.9", "198.51.100.2"), True),       # the kernel would use .1
        ((("198.51.100.1", 40000), ("198.51.100.2", 443)), False),
        (("::ffff:198.51.100.1", "198.51.100.2"), False),
        (("198.51.100.1", "::ffff:198.51.100.2"), False),
        (("2001:db8:1::1", "2001:db8:1::2"), False),
        ((("2001:db8:1::1", 40000, 0, 0), ("2001:db8:1::2", 443, 0, 0)), False),
        (("2001:db8:2::1", "2001:db8:1::2"), True),
        ((own, peer + "%a0"), False),
        ((own + "%a0", peer + "%a0"), False),
        (((own, 40000, 0, index), (peer, 443, 0, index)), False),
        ((own, peer), True),                            # no scope: no route
        (("2001:db8:1::1", "2001:db8:9::1"), True),     # no route
        (("0.0.0.0", "198.51.100.2"), False),
        (("::", "2001:db8:9::1"), True),
    ]
    got = thread.call(lambda: [is_stranded_between(*addresses) for addresses, _ in cases])
    assert got == [expected for _, expected in cases]
    for bad in [("nonsense", "198.51.100.2"), ("198.51.100.1", "localhost"),
                (("198.51.100.1", 1), ("a.example", 443))]:
        with pytest.raises(ValueError):
            thread.call(is_stranded_between, *bad)


def test_sockets_without_a_connection_are_not_stranded():
    """In this process's own namespace, over loopback: nothing is changed."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    connected = socket.create_connection(server.getsockname(), TIMEOUT)
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.close()
    unix = socket.socketpair()
    udp = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    fresh = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        assert not is_stranded(connected)
        assert not is_stranded(server)                  # listening: no peer
        assert not is_stranded(closed)
        assert not is_stranded(unix[0])
        assert not is_stranded(udp)
        assert not is_stranded(fresh)
        connected.close()
        assert not is_stranded(connected)
    finally:
        for sock in (server, connected, udp, fresh, *unix):
            sock.close()
