"""corva.host on the networks users live on: real kernels' networks in
network namespaces (tools/netns.py), the host under test in a client
namespace (tests/netns_host.py, a program of its own, so that it sees the
namespace's hosts file), the loopback push service in this process, listening
inside a server namespace on both families, over HTTPS under the name
push.corva.test with a CA made at test time.

The network is tests/netns_bed.py's (documentation ranges only; nothing
here reaches a real one).

What a test looks at: the service's counters (a stream opened, a TCP
connection accepted), the host's events (its connection callback, every
getaddrinfo and connect it makes, the records of corva.host and corva.core,
its threads' context switches). Bounds on time are loose: they tell a host
that reacts to the network from one that waits for a time-out.

Without network namespaces (not root, no CAP_NET_ADMIN, no ip) those tests
skip with the reason; the proxy test needs only loopback.
"""

import subprocess
import threading
import time

import pytest

import netns
import netns_bed
import netns_host
from conftest import INSTALLED, TESTING_DIR
from netns_bed import (DROPPED_V6, NAME, SERVICE_V4, SERVICE_V6, Bed, SilentProxy,
                       host_environment)

# Keyword arguments every test gives PushHost (JSON values), on top of its own.
HOST_KWARGS = {}
PYTHONPATH = None if INSTALLED else TESTING_DIR


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """(CA file, chain file, key file): a CA made for this run and a
    certificate it issued for NAME."""
    return netns_bed.make_certificate(str(tmp_path_factory.mktemp("tls-networks")))


@pytest.fixture
def network():
    reason = netns.unavailable()
    if reason is not None:
        pytest.skip("network namespaces cannot be made here: " + reason)
    with netns.TestNetwork() as net:
        yield net


def make_bed(network, certificate, **kwargs):
    return Bed(network, certificate, host_kwargs=HOST_KWARGS, pythonpath=PYTHONPATH, **kwargs)


@pytest.fixture
def bed(network, certificate):
    """The bed with the service's keep-alive every 5 s (an open stream is
    never idle for long)."""
    made = make_bed(network, certificate, keepalive_secs=5)
    yield made
    made.close()


def streams(bed):
    return bed.service.count("streams_opened")


def connects(host, after=None):
    return host.of("connect", after)


def retries(host):
    """The core's retries so far (it logs each failed attempt)."""
    return [e for e in host.of("log") if e["logger"] == "corva.core"
            and "schedule retry" in e["message"]]


def connected_and_streaming(bed, host, timeout=10):
    assert host.connected(timeout) is not None, host.describe()
    assert bed.service.wait_for("open_streams", 1, timeout), host.describe()


def assert_stream_stays(bed, host, changed_at, settle=4.0):
    """The stream that was open keeps working and nothing reconnects: a
    message pushed now is reported; `settle` s after the change (a host
    that reacts to changes has done so by then), the same stream is the
    only one, still open, and another message comes through it. (The
    acknowledgements open a connection of their own.)"""
    before = streams(bed)
    connections = len(host.of("connection"))
    bed.service.inject("Varno", 1)
    assert host.wait_event("notification", 10, where=lambda e: e["version"] == 2), \
        host.describe()
    left = changed_at + settle - time.monotonic()
    if left > 0:
        threading.Event().wait(left)
    bed.service.inject("Varno", 2)
    assert host.wait_event("notification", 10, where=lambda e: e["version"] == 3), \
        host.describe()
    assert streams(bed) == before == 1, host.describe()
    # The service counts a message once its write returned, which may be
    # after the host has it.
    assert bed.service.wait_for("delivered", 2), host.describe()
    (stream,) = bed.service.seen()["streams"]
    assert (stream["outcome"], stream["messages"]) == ("open", 2)
    assert len(host.of("connection")) == connections == 1


# --- A. An IPv6 path that drops packets beside a working IPv4 one -----------------

def test_a_name_with_a_dropped_ipv6_address_connects_over_ipv4_at_once(bed):
    bed.bring_up()
    bed.names(DROPPED_V6, SERVICE_V4)
    host = bed.start_host(connect_timeout=30.0)
    started = host.of("started")[0]["t"]
    assert host.connected(5.0) is not None, host.describe()
    assert host.of("connection")[0]["t"] - started < 5.0
    # A later new connection (the stream's is reset) is as quick.
    accepted = bed.service.count("connections")
    assert bed.service.reset_streams() == 1
    reset_at = time.monotonic()
    assert bed.service.wait_for("streams_opened", 2, 3.0), host.describe()
    assert bed.service.count("connections") > accepted
    assert time.monotonic() - reset_at < 3.0


# --- B. No network at start, a network later -----------------------------------------

def test_b_network_that_comes_later_is_used_at_once(bed):
    bed.names(SERVICE_V6, SERVICE_V4)
    host = bed.start_host(backoff_start_ms=1000, backoff_limit_ms=60_000)
    started = host.of("started")[0]["t"]
    # The network is down for 8 s, or until the backoff's fourth retry is
    # set (the attempt at 7 s failed: the next one comes 8 s later).
    host.wait_for(lambda h: len(retries(h)) >= 4, max(0.0, started + 8.0 - time.monotonic()))
    assert host.of("connection") == []
    # From when the network begins to come: the host may connect before
    # the last of its commands returned.
    up_at = time.monotonic()
    bed.bring_up()
    assert host.connected(5.0, after=up_at) is not None, host.describe()


# --- C. The machine's address changes under an open stream -----------------------------

def test_c_address_change_under_an_open_stream_reconnects_from_the_new_address(bed):
    bed.bring_up()
    bed.names(SERVICE_V6, SERVICE_V4)
    host = bed.start_host(stream_idle_secs=20)
    connected_and_streaming(bed, host)
    bed.change_address()
    assert bed.service.wait_for("streams_opened", 2, 6.0), host.describe()
    bed.service.inject("Varno", 7)
    assert host.wait_event("notification", 10, where=lambda e: e["version"] == 8), \
        host.describe()


# --- D. Connected and idle --------------------------------------------------------------

def test_d_idle_connected_host_sleeps(network, certificate):
    bed = make_bed(network, certificate, keepalive_secs=30)
    try:
        bed.bring_up()
        bed.names(SERVICE_V6, SERVICE_V4)
        host = bed.start_host()
        connected_and_streaming(bed, host)
        threading.Event().wait(1.0)     # the connection's set-up is over
        window = 10.0
        before = host.stats()
        threading.Event().wait(window)
        after = host.stats()
        wakeups = host_thread_switches(before, after)
        assert wakeups < 10, "%d context switches of the host's threads in %.0f s: %s" % (
            wakeups, window, after["threads"])
    finally:
        bed.close()


def host_thread_switches(before, after):
    """Context switches of the host's threads (all but the program's main
    thread, which answers the commands) between two stats."""
    def by_tid(stats):
        return {t["tid"]: t for t in stats["threads"] if t["name"] != "MainThread"}
    old, new = by_tid(before), by_tid(after)
    total = 0
    for tid, thread in new.items():
        start = old.get(tid, {"voluntary": 0, "nonvoluntary": 0})
        total += (thread["voluntary"] - start["voluntary"] +
                  thread["nonvoluntary"] - start["nonvoluntary"])
    return total


# --- E. A proxy that accepts and never answers CONNECT (loopback only) -------------------

def test_e_proxy_that_never_answers_is_given_up_within_the_connection_limit(certificate):
    proxy = SilentProxy()
    connect_timeout = 2.0
    # The service's name is never looked up here (the proxy would): a
    # look-up is refused, so no query leaves this machine.
    argv = netns_host.command("https://%s:443" % NAME, forbid_resolve=[NAME],
                              host_kwargs=dict(HOST_KWARGS, connect_timeout=connect_timeout))
    env = host_environment(certificate[0], PYTHONPATH,
                           HTTPS_PROXY="http://127.0.0.1:%d" % proxy.port)
    host = netns_host.HostProcess(subprocess.Popen, argv, env)
    try:
        assert host.wait_event("started", 30) is not None, host.describe()
        assert proxy.wait(lambda p: p.accepted, 10), host.describe()
        first = proxy.accepted[0]
        # Given up within the limit and a second (the core tries again).
        assert proxy.wait(lambda p: p.closed and len(p.accepted) >= 2,
                          connect_timeout + 4.0), host.describe()
        assert proxy.closed[0] - first <= connect_timeout + 2.0
        assert host.of("forbidden") == []
    finally:
        host.close()
        proxy.close()


# --- Faults ----------------------------------------------------------------------------

@pytest.mark.parametrize("change", ["unused interface", "address added", "link down and up"])
def test_change_that_strands_nothing_touches_nothing(bed, change):
    c = bed.client
    if change == "unused interface":
        bed.net.spare(c, "spare0")
    bed.bring_up()
    bed.names(SERVICE_V6, SERVICE_V4)
    host = bed.start_host(stream_idle_secs=20)
    connected_and_streaming(bed, host)
    if change == "unused interface":
        c.link_down("spare0")
        c.batch(["link set spare0 up",
                 c.address_command("add", "spare0", "192.0.2.200/26"),
                 c.address_command("add", "spare0", "2001:db8:7::1/64")])
        c.link_down("spare0")
    elif change == "address added":
        c.batch([c.address_command("add", "net0", "192.0.2.11/26"),
                 c.address_command("add", "net0", "2001:db8:1::11/64")])
    else:
        # IPv6 addresses and the default routes go with the link; they come
        # back as a network manager puts them back, the same.
        c.link_down("net0")
        threading.Event().wait(1.0)
        c.batch(bed.up_commands())
    assert_stream_stays(bed, host, time.monotonic())


def burst_commands(bed, count=40):
    """`count` addresses added, then removed, on net0 and on an unused
    interface: 4 * count events at once."""
    c = bed.client
    adds, dels = [], []
    for i in range(count):
        for device, address in (("net0", "2001:db8:1::%x:1/64" % (0x100 + i)),
                                ("spare0", "2001:db8:7::%x/64" % (0x100 + i))):
            adds.append(c.address_command("add", device, address))
            dels.append(c.address_command("del", device, address))
    return adds, dels


def streaming_beside_a_spare_interface(bed):
    """A host with its stream open, and an interface it does not use."""
    bed.net.spare(bed.client, "spare0")
    bed.bring_up()
    bed.names(SERVICE_V6, SERVICE_V4)
    host = bed.start_host(stream_idle_secs=20)
    connected_and_streaming(bed, host)
    return host


def test_burst_of_events_that_strands_nothing_touches_nothing(bed):
    host = streaming_beside_a_spare_interface(bed)
    adds, dels = burst_commands(bed)
    bed.client.batch(adds + dels)
    assert_stream_stays(bed, host, time.monotonic())


def test_burst_of_events_that_strands_the_stream_is_one_change(bed):
    host = streaming_beside_a_spare_interface(bed)
    adds, dels = burst_commands(bed)
    bed.client.batch(adds + bed.change_commands() + dels)
    changed_at = time.monotonic()
    assert bed.service.wait_for("streams_opened", 2, 6.0), host.describe()
    # One change, one new stream: nothing more follows.
    left = changed_at + 8.0 - time.monotonic()
    if left > 0:
        threading.Event().wait(left)
    assert streams(bed) == 2, host.describe()
    bed.service.inject("Varno", 4)
    assert host.wait_event("notification", 10, where=lambda e: e["version"] == 5), \
        host.describe()


def test_name_without_an_address_is_a_warning_then_backoff(bed):
    bed.bring_up()
    bed.names()                         # the hosts file lacks the name
    host = bed.start_host()
    assert host.wait_event("log", 10, where=lambda e: e["logger"] == "corva.host" and
                           e["level"] == "WARNING" and NAME in e["message"]), host.describe()
    assert host.wait_for(lambda h: len([e for e in h.of("resolve") if e["host"] == NAME]) >= 3,
                         10), host.describe()
    assert host.of("connect") == [] and host.of("connection") == []


def test_ipv6_only_machine_connects_over_ipv6(bed):
    bed.bring_up(families=(6,))
    bed.names(SERVICE_V4, SERVICE_V6)
    host = bed.start_host()
    connected_and_streaming(bed, host)
    assert connects(host) and all(e["family"] == 6 for e in connects(host)), host.describe()


def test_loopback_only_machine_sends_nothing_then_connects_when_the_network_comes(
        network, certificate):
    bed = make_bed(network, certificate, keepalive_secs=5, link=False)
    try:
        loopback_only(bed)
    finally:
        bed.close()


def loopback_only(bed):
    bed.names(SERVICE_V6, SERVICE_V4)
    host = bed.start_host(backoff_start_ms=250, backoff_limit_ms=60_000)
    started = host.of("started")[0]["t"]
    # A host that tried would have done so several times by now. It may
    # look the name up (the hosts file answers; nothing is sent), to know
    # when a route to it appears.
    threading.Event().wait(max(0.0, started + 3.0 - time.monotonic()))
    assert host.of("connect") == [] and retries(host) == [], host.describe()
    up_at = time.monotonic()            # the host may connect before bring_up returned
    bed.bring_up()
    assert host.connected(5.0, after=up_at) is not None, host.describe()
