"""What the host learns from the kernel about the network: a wake-up on every
change of links, addresses, routes and routing rules (``NetworkWatch``), and
questions answered by the kernel itself, at the moment they are asked:
whether it has a route to an address and which source address it would use
(``route_source``), whether a default route exists (``has_default_route``),
whether the machine is online for given targets (``is_online``) and whether
a connection lost its way (``is_stranded``).

Linux only. Nothing here parses the kernel's netlink messages: the routing
netlink socket serves only as a wake-up, and the state is asked again of
the kernel each time (a UDP ``connect()``, which sends nothing, and
``/proc/thread-self/net``). Every function answers for the network
namespace of the calling thread.

What the kernel does that an owner should know:

- A link that loses its carrier keeps its addresses and routes (shown as
  ``linkdown``) and ``connect()`` still succeeds through them, so
  ``route_source`` and ``is_online`` do not change; the change is heard all
  the same (a link message), and with the sysctls
  ``net.ipv4.conf.all.ignore_routes_with_linkdown=1`` and
  ``net.ipv6.conf.all.ignore_routes_with_linkdown=1`` such routes count as
  gone. A link set administratively down loses its routes and its
  IPv6 addresses, link-local ones too (with the default
  ``keep_addr_on_down=0``); set up again, it gets its link-local and IPv4
  prefix routes back, but not its other IPv6 addresses nor any route added
  by hand, default routes included. Its IPv4 addresses stay.
- ``connect()`` of a UDP socket fails with EINVAL for a blackhole route,
  EHOSTUNREACH for an unreachable one, EACCES for a prohibit one and
  ENETUNREACH where there is no route at all (or a throw route); the same
  in both families. All of them mean "no route" here.
"""

from __future__ import annotations

import asyncio
import errno
import ipaddress
import logging
import os
import socket
from collections.abc import Callable, Iterable
from typing import Protocol, Union

__all__ = ["NetworkWatch", "has_default_route", "is_online", "is_stranded",
           "is_stranded_between", "route_source"]

log = logging.getLogger("corva.host")

# Routing netlink multicast groups, as the bit mask bind() takes (the first
# 32 groups): RTMGRP_LINK, RTMGRP_IPV4_IFADDR, RTMGRP_IPV4_ROUTE,
# RTMGRP_IPV4_RULE, RTMGRP_IPV6_IFADDR, RTMGRP_IPV6_ROUTE, and
# RTNLGRP_IPV6_RULE (group 19), which has no RTMGRP_ name.
_GROUPS = 0x1 | 0x10 | 0x40 | 0x80 | 0x100 | 0x400 | (1 << (19 - 1))
# The most datagrams one wake-up reads; the rest waits for the next turn of
# the loop, so that a storm of messages does not hold the loop.
_MAX_READS = 256
# Route flags of /proc/net/route and /proc/net/ipv6_route.
_RTF_UP = 0x0001
_RTF_REJECT = 0x0200
# The files the routing tables are read from (the calling thread's namespace:
# /proc/self/net would be the thread group leader's).
_IPV4_ROUTES = "/proc/thread-self/net/route"
_IPV6_ROUTES = "/proc/thread-self/net/ipv6_route"
# The destination port of the route lookups (it matters only to routing
# rules that match on ports).
_PORT = 443

#: Receives what ``on_change`` raised, and where: on_error(error, where).
ErrorHandler = Callable[[BaseException, str], object]

#: A socket address as sockets give it ((host, port) for IPv4, (host, port,
#: flowinfo, scope_id) for IPv6), or an address alone as a string
#: ("198.51.100.7", "2001:db8::7", "fe80::1%eth0").
Address = Union[str, tuple[str, int], tuple[str, int, int, int]]


class SocketLike(Protocol):
    """What ``is_stranded`` uses of a socket: a ``socket.socket``, or the
    view of one that asyncio's transports give (``get_extra_info("socket")``)."""

    @property
    def family(self) -> int: ...

    def getsockname(self) -> object: ...

    def getpeername(self) -> object: ...


def _log_error(error: BaseException, where: str) -> None:
    log.error("%s raised %s", where, type(error).__name__,
              exc_info=(type(error), error, error.__traceback__))


def _on_thread_of(loop: asyncio.AbstractEventLoop) -> bool:
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False


def _open_netlink() -> socket.socket:
    """A routing netlink socket of the calling thread's namespace, joined to
    the groups above, non-blocking and closed on exec."""
    sock = socket.socket(socket.AF_NETLINK,
                         socket.SOCK_RAW | socket.SOCK_NONBLOCK | socket.SOCK_CLOEXEC,
                         socket.NETLINK_ROUTE)
    try:
        sock.bind((0, _GROUPS))
    except BaseException:
        sock.close()
        raise
    return sock


class _Netlink(Protocol):
    def fileno(self) -> int: ...

    def recv_into(self, buffer: bytearray) -> int: ...

    def close(self) -> None: ...


class NetworkWatch:
    """Hears the kernel's changes of links, addresses (IPv4 and IPv6),
    routes (IPv4 and IPv6) and routing rules on an asyncio loop, and tells
    ``on_change()`` once per burst of them.

    ``start()`` opens a routing netlink socket in the network namespace of
    the thread that calls it (the loop's) and reads it with
    ``loop.add_reader``: no thread, no polling and no timer of its own while
    nothing happens. Its messages are only a wake-up: they are read and
    dropped, never parsed; ``on_change`` asks the kernel for the state it
    needs (``route_source``, ``is_online``, ``is_stranded``).

    A burst counts as one change: ``on_change()`` runs on the loop once no
    message came for ``settle`` seconds, or ``max_wait`` seconds after the
    burst's first message if that comes first (later when the loop is
    busy), then the watch waits for the next burst. When the kernel dropped
    messages (the socket's buffer overflowed, ENOBUFS) that counts as a
    message, with a DEBUG record: nothing is lost, since nothing was
    parsed. Any other error of
    the socket closes it, logs one INFO record on the logger
    ``corva.host``, and ends with one last ``on_change()`` (``listening`` is
    then False: the owner asks no more of the watch, as where netlink cannot
    be opened).

    ``on_wake()``, when given, runs on the loop at once after each read of
    messages, before the burst settles: for what must not wait (an owner
    that thought the machine offline and finds a way out again).

    What ``on_change`` or ``on_wake`` raises goes to ``on_error(error,
    where)`` (default: an ERROR record with its traceback on
    ``corva.host``) and the watch goes on.

    Thread: ``start()`` and ``close()`` are called on the loop's thread (or
    while the loop does not run; RuntimeError from another thread while it
    runs); ``on_change`` and ``on_wake`` run there. Lifetime: from ``start()`` until
    ``close()``, which removes the reader, closes the socket and drops a
    change not told yet: no ``on_change()`` runs after ``close()`` returned.
    ``close()`` may be called more than once, and from ``on_change`` or
    ``on_wake``. In a
    child made by ``os.fork()`` the watch does not listen (``listening`` is
    False) and ``close()`` only closes the child's copy of the socket,
    leaving alone the loop, whose selector the child shares with its
    parent.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop, on_change: Callable[[], None], *,
                 settle: float = 0.2, max_wait: float = 1.0,
                 on_wake: Callable[[], None] | None = None,
                 on_error: ErrorHandler | None = None) -> None:
        if not settle >= 0 or not max_wait >= 0:
            raise ValueError("settle and max_wait are seconds, 0 or more")
        self._loop = loop
        self._on_change = on_change
        self._on_wake = on_wake
        self._on_error: ErrorHandler = on_error or _log_error
        self._settle = float(settle)
        self._max_wait = float(max_wait)
        self._sock: _Netlink | None = None
        self._fd = -1
        self._pid = os.getpid()
        self._started = False
        self._closed = False
        self._timer: asyncio.TimerHandle | None = None
        self._first = 0.0
        self._last = 0.0
        self._buffer = bytearray(4096)

    @property
    def listening(self) -> bool:
        """Whether the watch hears the kernel now: started, not closed, the
        socket did not fail, and this is the process that started it."""
        return self._sock is not None and os.getpid() == self._pid

    def start(self) -> bool:
        """Opens the netlink socket and starts reading it; returns whether
        the watch listens. False where netlink cannot be opened (not Linux,
        refused by the kernel or the sandbox, a loop without add_reader): one
        INFO record on ``corva.host`` says why, and nothing else happens.
        Calling it again returns the same answer without doing anything.
        RuntimeError after close()."""
        self._check_thread("start")
        if self._closed:
            raise RuntimeError("the network watch is closed; make a new one")
        if self._started:
            return self.listening
        self._started = True
        if not hasattr(socket, "AF_NETLINK"):
            log.info("network changes are not heard: this system has no netlink")
            return False
        try:
            sock = _open_netlink()
        except OSError as error:
            log.info("network changes are not heard: the routing netlink socket cannot be "
                     "opened (%s)", _describe(error))
            return False
        try:
            self._loop.add_reader(sock.fileno(), self._readable)
        except (NotImplementedError, OSError, RuntimeError, ValueError) as error:
            sock.close()
            log.info("network changes are not heard: the loop cannot watch a socket (%s)",
                     _describe(error))
            return False
        self._sock = sock
        self._fd = sock.fileno()
        return True

    def close(self) -> None:
        """Stops hearing: removes the reader, closes the socket and cancels
        a change not told yet. Idempotent."""
        if os.getpid() != self._pid:
            # A forked child: the loop's selector is the parent's too.
            self._closed = True
            sock, self._sock = self._sock, None
            if sock is not None:
                sock.close()
            return
        self._check_thread("close")
        self._closed = True
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self._stop_reading()

    def _check_thread(self, what: str) -> None:
        if self._loop.is_running() and not _on_thread_of(self._loop):
            raise RuntimeError("NetworkWatch.%s() runs on its loop's thread" % what)

    def _stop_reading(self) -> None:
        sock, self._sock = self._sock, None
        if sock is None:
            return
        try:
            self._loop.remove_reader(self._fd)
        finally:
            sock.close()

    def _readable(self) -> None:
        sock = self._sock
        if sock is None:
            return
        heard = False
        for _ in range(_MAX_READS):
            try:
                sock.recv_into(self._buffer)
            except (BlockingIOError, InterruptedError):
                break
            except OSError as error:
                if error.errno == errno.ENOBUFS:
                    log.debug("the kernel dropped network change messages (ENOBUFS)")
                    heard = True
                    continue
                self._stop_reading()
                log.info("network changes are no longer heard: the netlink socket failed (%s)",
                         _describe(error))
                heard = True
                break
            heard = True                # what it said does not matter
        if heard:
            self._heard()
            if self._on_wake is not None and not self._closed:
                self._run(self._on_wake, "the network wake-up callback")

    def _heard(self) -> None:
        if self._closed:
            return
        now = self._loop.time()
        self._last = now
        if self._timer is None:
            self._first = now
            self._timer = self._loop.call_at(now + min(self._settle, self._max_wait), self._due)

    def _due(self) -> None:
        self._timer = None
        if self._closed:
            return
        now = self._loop.time()
        due = min(self._last + self._settle, self._first + self._max_wait)
        if due - now > 0.001:
            self._timer = self._loop.call_at(due, self._due)
            return
        self._run(self._on_change, "the network change callback")

    def _run(self, callback: Callable[[], None], where: str) -> None:
        try:
            callback()
        except Exception as error:
            try:
                self._on_error(error, where)
            except Exception as handler_error:
                _log_error(handler_error, "the error handler")


def _describe(error: BaseException) -> str:
    if isinstance(error, OSError) and error.errno is not None:
        return "%s: %s" % (errno.errorcode.get(error.errno, str(error.errno)),
                           os.strerror(error.errno))
    return "%s: %s" % (type(error).__name__, error)


# --- Questions to the kernel -------------------------------------------------

def _sockaddr(address: str, port: int) -> tuple[int, tuple[object, ...]]:
    """The family and socket address of an address literal (never a name)."""
    if not isinstance(address, str):
        raise TypeError("an address is a string, not %s" % type(address).__name__)
    try:
        infos = socket.getaddrinfo(address, port, type=socket.SOCK_DGRAM,
                                   flags=socket.AI_NUMERICHOST)
    except (socket.gaierror, UnicodeError, ValueError):
        raise ValueError("not an IP address: %r" % (address,)) from None
    family, _, _, _, sockaddr = infos[0]
    return int(family), tuple(sockaddr)


def _source(family: int, sockaddr: tuple[object, ...]) -> str | None:
    try:
        probe = socket.socket(family, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
    except OSError as error:
        if error.errno in (errno.EAFNOSUPPORT, errno.EPROTONOSUPPORT):
            return None                 # the family is off on this system
        raise
    with probe:
        try:
            probe.connect(sockaddr)     # chooses the route; sends nothing
        except OSError:
            return None
        host = probe.getsockname()[0]
    assert isinstance(host, str)
    return host


def route_source(address: str, port: int = _PORT) -> str | None:
    """The source address the kernel would use now to send to `address`, an
    IPv4 or IPv6 literal ("fe80::1%eth0" with the scope of a link-local
    one, "::ffff:198.51.100.7" for an IPv4-mapped one, answered in kind);
    None when it has no route there (no route, or a blackhole, unreachable,
    prohibit or throw route, or the family is off). Asked of the kernel with
    a UDP socket's ``connect()``, which sends nothing, so policy routing
    and split routes count as they would for a connection made now by this
    thread (without a mark or a bound device); `port` is the destination
    port of the lookup. ValueError for anything but an address literal:
    names are never resolved. OSError when no socket can be made (out of
    descriptors)."""
    family, sockaddr = _sockaddr(address, port)
    return _source(family, sockaddr)


def _default_in(path: str, fields: int, is_default: Callable[[list[bytes]], bool]) -> bool:
    try:
        with open(path, "rb") as routes:
            for line in routes:
                parts = line.split()
                if len(parts) != fields:
                    continue
                try:
                    if is_default(parts):
                        return True
                except ValueError:
                    continue            # not a route line
    except OSError:
        return False
    return False


def _hex(field: bytes, width: int) -> int:
    """A field of a /proc routing table: `width` hexadecimal digits."""
    if len(field) != width or field.strip(b"0123456789abcdefABCDEF"):
        raise ValueError("not a field of a route")
    return int(field, 16)


def _ipv4_default(parts: list[bytes]) -> bool:
    # Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT;
    # a route without a device ("*") leads nowhere (a blackhole).
    destination, _, flags, mask = (_hex(parts[1], 8), _hex(parts[2], 8), _hex(parts[3], 4),
                                   _hex(parts[7], 8))
    return (destination == 0 and mask == 0 and parts[0] != b"*"
            and flags & _RTF_UP != 0 and flags & _RTF_REJECT == 0)


def _ipv6_default(parts: list[bytes]) -> bool:
    # Destination, its prefix length, source, its prefix length, next hop,
    # metric, reference count, use, flags (all hexadecimal), device.
    widths = (32, 2, 32, 2, 32, 8, 8, 8, 8)
    fields = [_hex(part, width) for part, width in zip(parts, widths)]
    flags = fields[8]
    return (fields[0] == 0 and fields[1] == 0
            and flags & _RTF_UP != 0 and flags & _RTF_REJECT == 0)


def has_default_route() -> bool:
    """Whether the kernel has a default route of either family that leads
    somewhere (blackhole, unreachable and prohibit defaults do not count),
    from /proc/thread-self/net/route (the main IPv4 table only) and
    /proc/thread-self/net/ipv6_route (every table). A file that is missing
    or cannot be read counts as no route; lines that are not routes are
    skipped."""
    return (_default_in(_IPV4_ROUTES, 11, _ipv4_default)
            or _default_in(_IPV6_ROUTES, 10, _ipv6_default))


def is_online(targets: Iterable[str]) -> bool:
    """Whether the kernel has a route now to any of `targets` (address
    literals, as for ``route_source``); with no targets, whether it has a
    default route (``has_default_route``). ValueError for a target that is
    not an address literal."""
    addresses = list(targets)
    if not addresses:
        return has_default_route()
    for family, sockaddr in [_sockaddr(address, _PORT) for address in addresses]:
        if _source(family, sockaddr) is not None:
            return True
    return False


def _ip(host: str) -> ipaddress.IPv4Address | ipaddress.IPv6Address:
    """The address of a host string, without its scope, IPv4-mapped IPv6
    as IPv4."""
    address = ipaddress.ip_address(host.partition("%")[0])
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        return address.ipv4_mapped
    return address


def _stranded(local: Address, peer: Address) -> bool:
    if isinstance(peer, str):
        family, sockaddr = _sockaddr(peer, _PORT)
    else:
        family, sockaddr = _sockaddr(peer[0], peer[1])
        if family == socket.AF_INET6 and len(peer) == 4:
            # getpeername's flow and scope (a link-local peer needs the latter).
            sockaddr = (sockaddr[0],) + tuple(peer[1:])
    own = _ip(local if isinstance(local, str) else local[0])
    source = _source(family, sockaddr)
    if source is None:
        return True
    if own.is_unspecified:
        return False                    # any source will do
    return _ip(source) != own


def is_stranded(sock: SocketLike) -> bool:
    """Whether a connected IPv4 or IPv6 socket lost its way: the kernel has
    no route to its peer any more, or would now send there from another
    source address than the socket's own (that address went away, or the
    route moved to another one). A socket that is closed, not connected,
    or not IPv4/IPv6 is not stranded (there is nothing to do for it).
    Asked of the kernel as ``route_source`` does, in the calling thread's
    namespace.

    The kernel chooses its source address afresh: an IPv6 address added in
    the same prefix as the socket's may become its choice, and the socket
    then counts as stranded though its address still works."""
    if sock.family not in (socket.AF_INET, socket.AF_INET6):
        return False
    try:
        local = sock.getsockname()
        peer = sock.getpeername()
    except OSError:                     # closed, or not connected
        return False
    return is_stranded_between(_as_address(local), _as_address(peer))


def _as_address(name: object) -> Address:
    if isinstance(name, tuple) and name and isinstance(name[0], str):
        if len(name) == 2 and isinstance(name[1], int):
            return (name[0], name[1])
        if len(name) == 4 and all(isinstance(part, int) for part in name[1:]):
            return (name[0], name[1], name[2], name[3])
    raise ValueError("not an IP socket address: %r" % (name,))


def is_stranded_between(local: Address, peer: Address) -> bool:
    """``is_stranded`` for a connection given by its addresses: `local` and
    `peer` as getsockname() and getpeername() give them, or as address
    strings (a link-local IPv6 peer with its scope: "fe80::1%eth0", or the
    4-tuple with the scope id). An unspecified local address (0.0.0.0, ::)
    counts as any: stranded only without a route. ValueError for what is
    not an IP address."""
    return _stranded(local, peer)
