"""The test network of corva.host's network tests and benchmark
(tests/test_host_networks.py, bench/host_network_bench.py): a client and a
server namespace joined by a veth pair, the loopback push service in this
process listening inside the server namespace on both families, under the
name push.corva.test over HTTPS, and hosts (tests/netns_host.py) started in
the client namespace. Typed; standard library and the project's tools only
(trustme to make the certificate).

Addresses (documentation ranges only)::

    client net0  192.0.2.10/26    2001:db8:1::10/64    default routes via
                 (192.0.2.74/26   2001:db8:2::74/64    after a change)
    server net0  192.0.2.1/26     2001:db8:1::1/64     and 192.0.2.65/26,
                                                       2001:db8:2::65/64
    server lo    198.51.100.80    2001:db8:80::80      the service
                 2001:db8:99::/64 blackholed: an IPv6 path that drops packets

The client's network is down until ``bring_up``; its hosts file holds what
``names`` gave. Not thread-safe: one test or benchmark step drives a bed.
"""

from __future__ import annotations

import contextlib
import os
import socket
import threading
import time
from collections.abc import Callable, Sequence
from typing import Any

import loopback_push_service as lps
import netns
import netns_host

NAME = "push.corva.test"
CLIENT_1 = ("192.0.2.10/26", "2001:db8:1::10/64")
GATEWAY_1 = ("192.0.2.1", "2001:db8:1::1")
SERVER_1 = ("192.0.2.1/26", "2001:db8:1::1/64")
CLIENT_2 = ("192.0.2.74/26", "2001:db8:2::74/64")
GATEWAY_2 = ("192.0.2.65", "2001:db8:2::65")
SERVER_2 = ("192.0.2.65/26", "2001:db8:2::65/64")
SERVICE_V4, SERVICE_V6 = "198.51.100.80", "2001:db8:80::80"
DROPPED_V6 = "2001:db8:99::80"
_DROPPED_NET = "2001:db8:99::/64"
_PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


def make_certificate(folder: str) -> tuple[str, str, str]:
    """(CA file, chain file, key file) in `folder`: a CA made now and a
    certificate it issued for NAME."""
    import trustme

    authority = trustme.CA()
    ca = os.path.join(folder, "ca.pem")
    authority.cert_pem.write_to_path(ca)
    issued = authority.issue_cert(NAME)
    chain, key = os.path.join(folder, "chain.pem"), os.path.join(folder, "key.pem")
    with open(chain, "wb") as f:
        for blob in issued.cert_chain_pems:
            f.write(blob.bytes())
    issued.private_key_pem.write_to_path(key)
    return ca, chain, key


def host_environment(ca: str, pythonpath: str | None = None, **extra: str) -> dict[str, str]:
    """The environment of a host program: this one's without any proxy
    setting, the CA trusted (SSL_CERT_FILE), PYTHONPATH when given, then
    `extra` (a proxy, say)."""
    env = {k: v for k, v in os.environ.items() if k.lower() not in _PROXY_VARIABLES}
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    env["SSL_CERT_FILE"] = ca
    env.update(extra)
    return env


class Bed:
    """The namespaces, the service and the hosts started; ``close`` stops
    the hosts and the service (the TestNetwork removes the rest).

    `host_kwargs` go to every host's PushHost (a start_host call's own
    come on top); `pythonpath` is the hosts' PYTHONPATH (None: this
    process's environment's)."""

    def __init__(self, net: netns.TestNetwork, certificate: tuple[str, str, str],
                 keepalive_secs: float = 5.0, link: bool = True,
                 host_kwargs: dict[str, Any] | None = None,
                 pythonpath: str | None = None) -> None:
        self.net = net
        self.ca, chain, key = certificate
        self.host_kwargs = dict(host_kwargs or {})
        self.pythonpath = pythonpath
        self.hosts: list[netns_host.HostProcess] = []
        self.client = net.namespace("client")
        self.server = net.namespace("server")
        self.server.batch([self.server.address_command("add", "lo", SERVICE_V4 + "/32"),
                           self.server.address_command("add", "lo", SERVICE_V6 + "/128")])
        self.server.blackhole(_DROPPED_NET)
        self.linked = False
        if link:
            self.add_link()
        self.service: lps.LoopbackPushService = self.server.call(
            lambda: lps.LoopbackPushService(keepalive_secs=keepalive_secs, tls_cert=chain,
                                            tls_key=key, host="::", public_name=NAME).start())

    def add_link(self) -> None:
        """The veth pair, the client's end down (no network yet)."""
        self.net.veth(self.client, "net0", self.server, "net0", up=False)
        self.server.link_up("net0")
        self.server.batch(
            [self.server.address_command("add", "net0", a) for a in SERVER_1 + SERVER_2])
        self.linked = True

    def up_commands(self, families: Sequence[int] = (4, 6),
                    addresses: Sequence[str] = CLIENT_1,
                    gateways: Sequence[str] = GATEWAY_1) -> list[str]:
        """The client's network coming up (for ``client.batch``): the link,
        its addresses, the default routes, of the families given."""
        chosen = [i for i, family in enumerate((4, 6)) if family in families]
        return (["link set net0 up"] +
                [self.client.address_command("replace", "net0", addresses[i]) for i in chosen] +
                [self.client.route_command("default", gateways[i], "net0") for i in chosen])

    def bring_up(self, families: Sequence[int] = (4, 6)) -> float:
        """Brings the client's network up (its interface appears first when
        there was none); the time it is done."""
        if not self.linked:
            self.add_link()
        self.client.batch(self.up_commands(families))
        return time.monotonic()

    def change_commands(self) -> list[str]:
        """A new lease on another subnet (for ``client.batch``): the new
        addresses, the old ones gone, the default routes through the new
        gateways."""
        c = self.client
        return ([c.address_command("add", "net0", a) for a in CLIENT_2] +
                [c.address_command("del", "net0", a) for a in CLIENT_1] +
                [c.route_command("default", g, "net0") for g in GATEWAY_2])

    def change_address(self) -> float:
        """Moves the client to the new lease; the time it is done."""
        self.client.batch(self.change_commands())
        return time.monotonic()

    def names(self, *addresses: str) -> None:
        """The client's hosts file: NAME at `addresses`, in that order
        (none: the name is unknown)."""
        self.client.set_hosts({NAME: addresses} if addresses else {})

    def start_host(self, stream_idle_secs: int | None = None, backoff_start_ms: int = 250,
                   backoff_limit_ms: int = 4000, timeout: float = 30.0,
                   **host_kwargs: Any) -> netns_host.HostProcess:
        """A host in the client namespace for the service, started (its
        "started" event came; AssertionError if none within `timeout`)."""
        argv = netns_host.command(
            self.service.base_url, backoff_start_ms=backoff_start_ms,
            backoff_limit_ms=backoff_limit_ms, stream_idle_secs=stream_idle_secs,
            host_kwargs=dict(self.host_kwargs, **host_kwargs))
        host = netns_host.HostProcess(self.client.popen, argv,
                                      host_environment(self.ca, self.pythonpath))
        self.hosts.append(host)
        if host.wait_event("started", timeout) is None:
            raise AssertionError("the host did not start:\n" + host.describe())
        return host

    def close(self) -> None:
        with contextlib.ExitStack() as stack:
            stack.callback(self.service.stop)
            for host in self.hosts:
                stack.callback(host.close)


class SilentProxy:
    """Accepts connections on 127.0.0.1 and never answers; notes when each
    came (``accepted``) and when the client closed it (``closed``),
    monotonic times, under ``cond``."""

    def __init__(self) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port: int = self.listener.getsockname()[1]
        self.cond = threading.Condition()
        self.accepted: list[float] = []
        self.closed: list[float] = []
        self._sockets: list[socket.socket] = []
        self._thread = threading.Thread(target=self._accept, name="silent-proxy", daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.cond:
                self.accepted.append(time.monotonic())
                self._sockets.append(conn)
                self.cond.notify_all()
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn: socket.socket) -> None:
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        with self.cond:
            self.closed.append(time.monotonic())
            self.cond.notify_all()

    def wait(self, predicate: Callable[[SilentProxy], object], timeout: float) -> bool:
        with self.cond:
            return self.cond.wait_for(lambda: bool(predicate(self)), timeout)

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)     # wakes accept()
        self.listener.close()
        self._thread.join(10)
        with self.cond:
            for conn in self._sockets:
                with contextlib.suppress(OSError):
                    conn.shutdown(socket.SHUT_RDWR)
                conn.close()
