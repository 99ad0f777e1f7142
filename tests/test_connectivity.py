"""What a PushHost makes of the kernel's word on the network, in process: its
loop runs on a thread inside a network namespace made for the test (so its
netlink socket and its route questions are that namespace's), the loopback
push service inside another, joined by a veth pair; addresses from the
documentation ranges only. The end-to-end situations (dual stack, a network
that comes late, an address change, an idle host, proxies) are in
test_host_networks.py; these are the host's own rules: whose word counts,
a kernel that drops messages, a change while the host closes, a system
without netlink.
"""

import asyncio
import logging
import threading
import time

import pytest

import loopback_push_service as lps
import netns
from corva.host import PushHost
from corva.host import _netwatch
from hosts import Events, make_options, start
from waiting import wait_until

CLIENT, SERVER = "198.51.100.10/24", "198.51.100.1"


@pytest.fixture
def box():
    """(client namespace, the service in the server namespace)."""
    reason = netns.unavailable()
    if reason is not None:
        pytest.skip("network namespaces cannot be made here: " + reason)
    with netns.TestNetwork() as net:
        client, server = net.namespace("client"), net.namespace("server")
        net.veth(client, "net0", server, "net0")
        server.add_address("net0", SERVER + "/24")
        client.add_address("net0", CLIENT)
        service = server.call(lambda: lps.LoopbackPushService(host=SERVER).start())
        try:
            yield client, service
        finally:
            service.stop()


class LoopIn:
    """An asyncio loop run by a thread inside a namespace."""

    def __init__(self, namespace):
        self.loop = asyncio.new_event_loop()
        self.thread = namespace.start_thread(self.loop.run_forever, name="loop-in-ns")

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


@pytest.fixture
def host_in(box):
    client, service = box
    made = []

    def make(**kwargs):
        runner = LoopIn(client)
        host = PushHost(make_options(service.endpoint_options()), loop=runner.loop, **kwargs)
        made.append((host, runner))
        return host

    yield make
    for host, runner in made:
        host.close()
        runner.close()


def offline(client):
    client.del_address("net0", CLIENT)          # its route goes with it


def online(client):
    client.add_address("net0", CLIENT)


@pytest.mark.parametrize("mode, application_off, system_off", [
    ("both", False, False), ("system", True, False), ("application", False, True),
])
def test_whose_word_counts(box, host_in, mode, application_off, system_off):
    """`application_off`/`system_off`: whether that word alone, saying
    offline, leaves the host online (it does not count in that mode)."""
    client, _ = box
    host = host_in(connectivity=mode)
    network = host.network
    assert network.IsOnline()
    assert (host._connectivity is None) == (mode == "application")
    host.network.set_online(False).result(10)
    assert network.IsOnline() is application_off
    host.network.set_online(True).result(10)
    offline(client)
    if mode == "application":
        time.sleep(1.5)                 # a host that heard the kernel would have by now
        assert network.IsOnline()
    else:
        assert wait_until(lambda: not network.IsOnline())
    online(client)
    assert wait_until(lambda: network.IsOnline())


def test_a_way_back_is_told_at_once_and_a_way_out_once_the_burst_settled(box, host_in):
    """Offline, the first message after which the kernel has a route again
    makes the host online, before the burst settles (what goes out then
    must not fail as offline); going offline waits for the burst."""
    client, _ = box
    host = host_in()
    network = host.network
    connectivity, watch = host._connectivity, host._connectivity._watch
    offline(client)
    assert wait_until(lambda: not network.IsOnline())
    routes = []

    def slow():
        watch._settle = watch._max_wait = 60.0
        wake = watch._on_wake
        watch._on_wake = lambda: (routes.append(connectivity._online()), wake())

    host.call(slow)
    online(client)
    assert wait_until(lambda: network.IsOnline())
    assert host.call(lambda: watch._timer is not None)      # the burst has not settled
    offline(client)
    assert wait_until(lambda: routes and routes[-1] is False)
    assert host.call(lambda: network.IsOnline())


def test_a_change_is_not_lost_when_the_kernel_drops_messages(box, host_in, caplog):
    client, _ = box
    host = host_in()
    events = Events()
    start(host, events)
    assert events.wait_for(lambda e: e.successes() == 1)
    watch = host._connectivity._watch
    # A buffer that overflows at once, while the loop is held: the kernel
    # drops the messages of the change (ENOBUFS).
    host.call(lambda: watch._sock.setsockopt(_netwatch.socket.SOL_SOCKET,
                                             _netwatch.socket.SO_RCVBUF, 1))
    held, release = threading.Event(), threading.Event()
    host.loop.call_soon_threadsafe(lambda: (held.set(), release.wait(10)))
    assert held.wait(10)
    client.batch([client.address_command("add", "net0", "198.51.100.%d/24" % n)
                  for n in range(100, 160)])
    offline(client)
    with caplog.at_level(logging.DEBUG, logger="corva.host"):
        release.set()
        assert wait_until(lambda: not host.network.IsOnline())
    assert any("ENOBUFS" in r.getMessage() for r in caplog.records)
    assert watch.listening
    online(client)
    assert wait_until(lambda: host.network.IsOnline())


def test_a_change_while_the_host_closes(box, host_in):
    client, _ = box
    host = host_in()
    events = Events()
    start(host, events)
    assert events.wait_for(lambda e: e.successes() == 1)
    told = []
    host.call(lambda: host.network.ListenForNetworkStatusChange(told.append))
    told.clear()
    offline(client)                     # heard, told after the quiet period...
    host.close()                        # ...which the closing cuts short
    online(client)
    time.sleep(1.5)
    assert told == [] and events.errors == []
    assert host._connectivity is None


def test_without_netlink_the_applications_word_alone_counts(monkeypatch, caplog):
    def refused():
        raise PermissionError(1, "Operation not permitted")

    monkeypatch.setattr(_netwatch, "_open_netlink", refused)
    with lps.LoopbackPushService() as service, \
            caplog.at_level(logging.INFO, logger="corva.host"), \
            PushHost(make_options(service.endpoint_options())) as host:
        assert host._connectivity is None
        said = [r.getMessage() for r in caplog.records if "not heard" in r.getMessage()]
        assert said == ["network changes are not heard: the routing netlink socket cannot be "
                        "opened (EPERM: Operation not permitted)"]
        host.network.set_online(False).result(10)
        assert not host.network.IsOnline()
        host.network.set_online(True).result(10)
        events = Events()
        start(host, events)
        assert events.wait_for(lambda e: e.successes() == 1)
