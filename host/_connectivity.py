"""Connectivity from the operating system: a host's view of whether the
machine can reach the push service, kept up to date by the kernel's own
network changes, and the connections a change leaves stranded."""

from __future__ import annotations

import asyncio
import ipaddress
import logging
import socket
import urllib.parse
import urllib.request
from collections.abc import Iterable
from typing import Literal

from . import _netwatch
from ._delegates import HostNetworkDelegate
from ._http import AiohttpClient
from ._loop import ErrorHandler, log_error

__all__ = ["Connectivity", "ConnectivityMode"]

log = logging.getLogger("corva.host")

#: Whose word says the machine is online: "both" (the kernel's and the
#: application's: offline when either says so), "system" (the kernel's
#: alone) or "application" (``set_online`` alone; the kernel is not asked).
ConnectivityMode = Literal["both", "system", "application"]

MODES: tuple[ConnectivityMode, ...] = ("both", "system", "application")


class Connectivity:
    """Tells a host's network delegate what the kernel says of the way to
    the push service, and resets the connections a change strands.

    **Online** means the kernel has a route now to an address of the push
    service (the hosts of `urls`) or of the proxy the environment gives for
    them; until such a name has resolved once, a default route of either
    family counts as online. The names are resolved when the watch starts
    and after each change while one has no address, and every resolution of
    the HTTP client (``learn``) brings them up to date.

    On each change the kernel reports (a burst of them counts as one), the
    connections of the client that the change stranded are reset
    (``AiohttpClient.reset_stranded``), then the state is asked again and
    told to the network delegate when it changed. A change that strands
    nothing and leaves the state as it was touches nothing. A way back is
    told sooner: while the delegate has the machine offline, every message
    of the kernel's (not the settled burst) asks again, and a route found
    is told online at once, so that nothing sent once the network is back
    fails as offline. Going offline waits for the burst to settle.

    Where the kernel's changes cannot be heard (``start`` returns False,
    said once at INFO by the watch), the delegate hears nothing from here:
    the host behaves as with the application's word alone.

    Thread: the loop's, for everything but ``learn``'s caller, the client,
    which runs there too. Lifetime: ``start`` to ``close``; nothing runs
    after ``close``.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop, network: HostNetworkDelegate,
                 http: AiohttpClient, urls: Iterable[str], *,
                 on_error: ErrorHandler | None = None) -> None:
        self.loop = loop
        self._network = network
        self._http = http
        self._on_error: ErrorHandler = on_error or log_error
        self._urls = [url for url in urls if url]
        # name -> the addresses it last resolved to (empty: never resolved)
        self._addresses: dict[str, list[str]] = {}
        self._watch: _netwatch.NetworkWatch | None = None
        self._lookups: set[asyncio.Task[None]] = set()
        self._closed = False

    @property
    def listening(self) -> bool:
        """Whether the kernel's changes are heard."""
        return self._watch is not None and self._watch.listening

    def start(self) -> bool:
        """Starts hearing the kernel and tells the delegate the state now;
        on the loop's thread. False where the kernel's changes cannot be
        heard (nothing is told then)."""
        watch = _netwatch.NetworkWatch(self.loop, self._changed, on_wake=self._woken,
                                       on_error=self._on_error)
        if not watch.start():
            return False
        self._watch = watch
        self._names()
        self._tell()
        self._resolve_unknown()
        return True

    def close(self) -> None:
        """Stops hearing the kernel; on the loop's thread. Idempotent."""
        self._closed = True
        watch, self._watch = self._watch, None
        if watch is not None:
            watch.close()
        for lookup in list(self._lookups):
            lookup.cancel()

    def learn(self, name: str, addresses: list[str]) -> None:
        """What a resolution of `name` gave (the client calls it)."""
        if name in self._addresses and addresses:
            known = self._addresses[name]
            self._addresses[name] = list(addresses)
            if not known and self.listening:
                self._tell()

    # --- Changes ---------------------------------------------------------------

    def _changed(self) -> None:
        if self._closed:
            return
        self._http.forget_names()
        stranded = self._http.reset_stranded(lost_its_way)
        if stranded:
            log.info("the network changed: %d connection(s) lost their way and were reset",
                     stranded)
        self._names()
        self._tell()
        self._resolve_unknown()
        if self._watch is not None and not self._watch.listening:
            # The watch failed for good (said at INFO): no more changes
            # come; the application's word alone counts from now on.
            self._watch = None
            self._network.set_system_online(True)

    def _woken(self) -> None:
        if not self._closed and not self._network.system_online and self._online():
            self._network.set_system_online(True)

    def _tell(self) -> None:
        self._network.set_system_online(self._online())

    def _online(self) -> bool:
        known = [a for addresses in self._addresses.values() for a in addresses]
        try:
            if known and _netwatch.is_online(known):
                return True
        except (OSError, ValueError) as error:
            log.debug("a route could not be asked for (%s)", type(error).__name__)
            return True
        unresolved = not known or any(not a for a in self._addresses.values())
        return unresolved and _netwatch.has_default_route()

    # --- The names of the service and of its proxies ---------------------------

    def _names(self) -> None:
        """The service's names, and the proxies' for them as the environment
        gives them now; addresses written as such are known at once."""
        names: set[str] = set()
        for url in self._urls:
            try:
                parts = urllib.parse.urlsplit(url)
            except ValueError:
                continue
            # Through a proxy, the proxy's name counts, and the service's is
            # never looked up here (the proxy does that).
            name = _proxy_host(parts) or parts.hostname
            if name:
                names.add(name)
        for name in names:
            if name not in self._addresses:
                literal = _literal(name)
                self._addresses[name] = [literal] if literal is not None else []
        for gone in set(self._addresses) - names:
            del self._addresses[gone]

    def _resolve_unknown(self) -> None:
        for name, addresses in self._addresses.items():
            if not addresses and not any(t.get_name() == name for t in self._lookups):
                lookup = self.loop.create_task(self._resolve(name), name=name)
                self._lookups.add(lookup)
                lookup.add_done_callback(self._lookups.discard)

    async def _resolve(self, name: str) -> None:
        try:
            infos = await self.loop.getaddrinfo(name, None, type=socket.SOCK_STREAM)
        except (OSError, UnicodeError):
            return                      # not yet: the next change asks again
        if self._closed or name not in self._addresses:
            return
        addresses = sorted({str(info[4][0]) for info in infos})
        if addresses and not self._addresses[name]:
            self._addresses[name] = addresses
            self._tell()


def lost_its_way(sock: _netwatch.SocketLike) -> bool:
    """Whether a connection must be reset after a network change: the
    kernel has a route to its peer, but from another source address than
    the connection's own, which went away or is no longer the way there
    (the route moved to another interface). A connection whose peer has no
    route at all is left alone: nothing can replace it until the network
    comes back, and when it comes back as it was (a link that went down and
    up with its addresses), the connection goes on. An IPv6 address of the
    same interface that the kernel now prefers (one added to the prefix)
    does not strand a connection whose own address is still there."""
    try:
        local, peer = sock.getsockname(), sock.getpeername()
    except OSError:                     # closed, or not connected
        return False
    if not (isinstance(local, tuple) and isinstance(peer, tuple)):
        return False
    own = str(local[0])
    target = str(peer[0])
    if len(peer) == 4 and peer[3]:       # a link-local peer: its scope
        target = "%s%%%d" % (target, peer[3])
    try:
        source = _netwatch.route_source(target, int(peer[1]))
    except ValueError:
        return False
    if source is None or _same_address(source, own):
        return False
    if sock.family == socket.AF_INET6 and _assigned(sock.family, (own, 0) + tuple(local[2:])):
        interfaces = _ipv6_interfaces()
        here = interfaces.get(_ipv6_key(own))
        return here is None or here != interfaces.get(_ipv6_key(source))
    return True


def _same_address(a: str, b: str) -> bool:
    try:
        return ipaddress.ip_address(a.partition("%")[0]) == ipaddress.ip_address(
            b.partition("%")[0])
    except ValueError:
        return a == b


def _assigned(family: int, address: tuple[object, ...]) -> bool:
    """Whether `address` is one of the machine's own (it can be bound)."""
    try:
        with socket.socket(family, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as probe:
            probe.bind(address)
    except OSError:
        return False
    return True


def _ipv6_key(address: str) -> str:
    try:
        return ipaddress.IPv6Address(address.partition("%")[0]).exploded.replace(":", "")
    except ValueError:
        return ""


def _ipv6_interfaces() -> dict[str, str]:
    """The machine's IPv6 addresses (32 hexadecimal digits) and their
    interfaces, from /proc/thread-self/net/if_inet6."""
    found: dict[str, str] = {}
    try:
        with open("/proc/thread-self/net/if_inet6", "rb") as table:
            for line in table:
                parts = line.split()
                if len(parts) == 6 and len(parts[0]) == 32:
                    found[parts[0].decode("ascii", "replace").lower()] = parts[5].decode(
                        "ascii", "replace")
    except OSError:
        pass
    return found


def _literal(host: str) -> str | None:
    try:
        return str(ipaddress.ip_address(host.strip("[]")))
    except ValueError:
        return None


def _proxy_host(parts: urllib.parse.SplitResult) -> str | None:
    """The host of the proxy the environment gives for a URL, if any."""
    netloc = parts.netloc.rpartition("@")[2]
    try:
        if urllib.request.proxy_bypass(netloc):
            return None
        proxy = urllib.request.getproxies().get(parts.scheme)
        if not proxy:
            return None
        if "://" not in proxy:
            proxy = "http://" + proxy
        return urllib.parse.urlsplit(proxy).hostname
    except (ValueError, OSError):
        return None

