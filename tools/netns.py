#!/usr/bin/python3.11
"""Test networks in Linux network namespaces, made with iproute2's ``ip``.

Standard library only; needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN) and
``ip``. ``unavailable()`` says why namespaces cannot be made here (None
when they can)::

    with TestNetwork() as net:
        client, server = net.namespace("client"), net.namespace("server")
        net.veth(client, "net0", server, "net0")
        server.add_address("net0", "192.0.2.1/26")
        client.add_address("net0", "192.0.2.10/26")
        client.default_route("192.0.2.1")
        client.set_hosts({"push.corva.test": ["192.0.2.1"]})
        process = client.popen(["/usr/bin/python3.11", "program.py"])
        listener = server.call(make_listening_socket)

What it touches: only namespaces it makes, named PREFIX + "<pid>-<n>-<role>"
(e.g. "corva-4242-1-client"), and /etc/netns/<name>/. Every ``ip`` command
runs inside one of them (``ip -n NAME``), so the root namespace's
interfaces, routes and addresses are never touched; a veth pair is made
with both ends inside namespaces. Addresses, gateways and host entries
must lie in the documentation ranges 192.0.2.0/24, 198.51.100.0/24 or
2001:db8::/32 (ValueError otherwise), so a test network never claims an
address of a real one; IPv6 addresses are added with ``nodad``, usable at
once.

Closing (``close()``, or leaving the ``with``) kills the processes started
in the namespaces with their process groups, deletes the namespaces and
their /etc/netns folders, also when a test failed; making the first
TestNetwork of a process first removes what earlier processes (dead pids)
left with the prefix. A namespace lives on in the kernel while a socket
made in it is open: close them too (its devices go with it).

Threads: ``Namespace.call(fn)`` runs fn on a new thread that entered the
namespace (setns through ctypes): sockets made on that thread, and threads
it starts, belong to the namespace, while the rest of the process stays
where it is. Only the network namespace is entered: such a thread still
reads the root's /etc/hosts; a program run with ``popen`` (``ip netns
exec``) sees /etc/netns/<name>/hosts and resolv.conf in their place.
The methods may be called from any thread; a TestNetwork is not meant to
be shared by concurrent tests.
"""

from __future__ import annotations

import ctypes
import ipaddress
import json
import os
import re
import shutil
import signal
import subprocess
import threading
from collections.abc import Callable, Iterable, Sequence
from typing import Any, TypeVar

__all__ = ["NetnsError", "Namespace", "PREFIX", "TestNetwork", "remove_stale", "unavailable"]

T = TypeVar("T")

#: Every name made here starts with it.
PREFIX = "corva-"
RUN_DIR = "/run/netns"
ETC_DIR = "/etc/netns"
_CLONE_NEWNET = 0x40000000
_CAP_NET_ADMIN = 12
_CAP_SYS_ADMIN = 21
_TEST_RANGES = tuple(ipaddress.ip_network(n) for n in
                     ("192.0.2.0/24", "198.51.100.0/24", "2001:db8::/32"))
_OUR_NAME = re.compile(re.escape(PREFIX) + r"(\d+)-")
# resolv.conf of a namespace: a name server on the namespace's own loopback,
# where nothing listens (or, with loopback down, no route at all), so a name
# the hosts file lacks fails at once and no query leaves the namespace.
_RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
_HOSTS_HEAD = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"


class NetnsError(RuntimeError):
    """An ``ip`` command failed; the message carries the command and its
    error output."""


def _run_ip(args: Sequence[str], stdin: str | None = None) -> str:
    command = ["ip", *args]
    try:
        done = subprocess.run(command, input=stdin, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise NetnsError("%s: %s" % (" ".join(command), error)) from None
    if done.returncode != 0:
        raise NetnsError("%s: %s" % (" ".join(command), done.stderr.strip() or done.returncode))
    return done.stdout


def check_address(text: str) -> str:
    """`text` (an address, or an address/prefix) when it lies in a test
    range; ValueError otherwise."""
    try:
        interface = ipaddress.ip_interface(text)
    except ValueError:
        raise ValueError("not an IP address: %r" % text) from None
    if not any(interface.ip in network for network in _TEST_RANGES):
        raise ValueError("%s is outside the test ranges (192.0.2.0/24, 198.51.100.0/24, "
                         "2001:db8::/32)" % text)
    return text


def _is_v6(text: str) -> bool:
    return ipaddress.ip_interface(text).version == 6


def _capabilities() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("CapEff:"):
                return int(line.split()[1], 16)
    return 0


_availability: list[str | None] = []
_availability_lock = threading.Lock()


def unavailable() -> str | None:
    """Why network namespaces cannot be made here, or None when they can
    (root, CAP_NET_ADMIN and CAP_SYS_ADMIN, ``ip`` found, and ``ip netns
    add`` works). Found once per process."""
    with _availability_lock:
        if not _availability:
            _availability.append(_probe())
        return _availability[0]


def _probe() -> str | None:
    if not os.path.isdir("/proc/self/ns") or not os.path.exists("/proc/self/ns/net"):
        return "no network namespaces (not Linux, or /proc is not mounted)"
    if os.geteuid() != 0:
        return "not root"
    caps = _capabilities()
    for bit, name in ((_CAP_NET_ADMIN, "CAP_NET_ADMIN"), (_CAP_SYS_ADMIN, "CAP_SYS_ADMIN")):
        if not caps & (1 << bit):
            return "no %s" % name
    if shutil.which("ip") is None:
        return "iproute2's ip is not installed"
    name = "%s%d-probe" % (PREFIX, os.getpid())
    try:
        _run_ip(["netns", "add", name])
    except NetnsError as error:
        return "ip netns add fails: %s" % error
    try:
        _run_ip(["netns", "del", name])
    except NetnsError as error:
        return "ip netns del fails: %s" % error
    return None


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _namespaces() -> list[str]:
    names = []
    for line in _run_ip(["netns", "list"]).splitlines():
        if line.strip():
            names.append(line.split()[0])
    return names


def remove_stale() -> list[str]:
    """Deletes the namespaces and /etc/netns folders with our prefix whose
    process is gone, killing the processes still inside; returns their
    names."""
    removed = []
    for name in _namespaces():
        match = _OUR_NAME.match(name)
        if match and not _pid_alive(int(match.group(1))):
            try:
                # What the dead process started inside goes with it.
                for pid in _run_ip(["netns", "pids", name]).split():
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except (ProcessLookupError, ValueError):
                        pass
                _run_ip(["netns", "del", name])
                removed.append(name)
            except NetnsError:
                pass
    if os.path.isdir(ETC_DIR):
        for name in os.listdir(ETC_DIR):
            match = _OUR_NAME.match(name)
            if match and not _pid_alive(int(match.group(1))):
                shutil.rmtree(os.path.join(ETC_DIR, name), ignore_errors=True)
                if name not in removed:
                    removed.append(name)
    return removed


_libc_setns: list[Any] = []


def _setns(path: str) -> None:
    """Moves the calling thread into the network namespace at `path`."""
    if not _libc_setns:
        libc = ctypes.CDLL(None, use_errno=True)
        function = libc.setns
        function.argtypes = [ctypes.c_int, ctypes.c_int]
        function.restype = ctypes.c_int
        _libc_setns.append(function)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc_setns[0](fd, _CLONE_NEWNET) != 0:
            error = ctypes.get_errno()
            raise OSError(error, "setns(%s): %s" % (path, os.strerror(error)))
    finally:
        os.close(fd)


class Namespace:
    """One network namespace of a TestNetwork (made by
    ``TestNetwork.namespace``; gone when the network closes). Its loopback
    is up."""

    def __init__(self, network: TestNetwork, name: str) -> None:
        self.network = network
        self.name = name

    def __repr__(self) -> str:
        return "Namespace(%r)" % self.name

    @property
    def path(self) -> str:
        """The namespace's file (for setns)."""
        return os.path.join(RUN_DIR, self.name)

    # --- ip inside the namespace ----------------------------------------------

    def ip(self, *args: str) -> str:
        """Runs ``ip -n NAME ARGS...``; its output. NetnsError when it fails.
        Addresses given this way are not checked: prefer the methods below."""
        return _run_ip(["-n", self.name, *args])

    def batch(self, commands: Iterable[str]) -> None:
        """Runs ``ip`` commands (each without the leading "ip", e.g. "link
        set net0 up") inside the namespace, in one process, one after the
        other as fast as it can: a burst of changes."""
        _run_ip(["-n", self.name, "-batch", "-"], stdin="\n".join(commands) + "\n")

    def link_up(self, device: str) -> None:
        self.ip("link", "set", device, "up")

    def link_down(self, device: str) -> None:
        self.ip("link", "set", device, "down")

    def address_command(self, verb: str, device: str, address: str) -> str:
        """The ``ip`` command (for ``batch``) that adds ("add") or removes
        ("del") `address` (ADDR/PREFIX) on `device`; IPv6 addresses are
        added with nodad."""
        check_address(address)
        if verb not in ("add", "del", "replace"):
            raise ValueError("an address is added, replaced or deleted, not %r" % verb)
        nodad = " nodad" if verb != "del" and _is_v6(address) else ""
        return "address %s %s dev %s%s" % (verb, address, device, nodad)

    def add_address(self, device: str, address: str) -> None:
        self.batch([self.address_command("add", device, address)])

    def del_address(self, device: str, address: str) -> None:
        self.batch([self.address_command("del", device, address)])

    def replace_address(self, device: str, old: str, new: str) -> None:
        """Adds `new`, then removes `old` (as a DHCP client moving to a new
        lease does)."""
        self.batch([self.address_command("add", device, new),
                    self.address_command("del", device, old)])

    def route_command(self, destination: str, via: str | None = None,
                      device: str | None = None, verb: str = "replace") -> str:
        """The ``ip`` command (for ``batch``) that sets ("replace", "add")
        or removes ("del") a route to `destination` ("default" needs `via`
        to tell its family)."""
        if verb not in ("add", "del", "replace"):
            raise ValueError("a route is added, replaced or deleted, not %r" % verb)
        # ip tells a default route's family by its gateway.
        if destination == "default":
            if via is None:
                raise ValueError("a default route needs its gateway")
        else:
            check_address(destination)
        command = "route %s %s" % (verb, destination)
        if via is not None:
            command += " via " + check_address(via)
        if device is not None:
            command += " dev " + device
        return command

    def default_route(self, via: str, device: str | None = None) -> None:
        """Sets the default route of `via`'s family."""
        self.batch([self.route_command("default", via, device)])

    def add_route(self, destination: str, via: str | None = None,
                  device: str | None = None) -> None:
        self.batch([self.route_command(destination, via, device)])

    def del_route(self, destination: str, via: str | None = None) -> None:
        self.batch([self.route_command(destination, via, None, "del")])

    def blackhole(self, destination: str) -> None:
        """A route that drops what is sent to `destination` (ADDR/PREFIX)
        without a word: packets forwarded there vanish."""
        check_address(destination)
        family = "-6" if _is_v6(destination) else "-4"
        self.ip(family, "route", "replace", "blackhole", destination)

    def addresses(self, device: str | None = None) -> list[str]:
        """The namespace's addresses (ADDR/PREFIX), loopback's included."""
        args = ["-j", "address", "show"] + ([] if device is None else ["dev", device])
        found = []
        for link in json.loads(self.ip(*args) or "[]"):
            for info in link.get("addr_info", []):
                found.append("%s/%s" % (info["local"], info["prefixlen"]))
        return found

    def routes(self, version: int = 4) -> list[dict[str, Any]]:
        """The main table's routes of one family, as ``ip -j route``
        describes them."""
        routes: list[dict[str, Any]] = json.loads(
            self.ip("-%d" % version, "-j", "route", "show") or "[]")
        return routes

    def sysctl(self, key: str, value: str) -> None:
        """Sets a net.* sysctl of the namespace (e.g.
        "net.ipv6.conf.all.forwarding", "1")."""
        if not key.startswith("net."):
            raise ValueError("only the namespace's own net.* settings: %r" % key)
        path = "/proc/sys/" + key.replace(".", "/")

        def write() -> None:
            with open(path, "w") as f:
                f.write(value)
        self.call(write)

    # --- Names ----------------------------------------------------------------

    @property
    def etc(self) -> str:
        """/etc/netns/<name>: its files replace /etc's for ``popen``."""
        return os.path.join(ETC_DIR, self.name)

    def set_hosts(self, entries: dict[str, Sequence[str]]) -> None:
        """Writes the namespace's hosts file (name -> its addresses, in the
        order given; localhost is always there) and a resolv.conf whose
        name server cannot be reached, so a name not listed fails at once.
        Seen by programs started with ``popen``."""
        lines = [_HOSTS_HEAD]
        for name, addresses in entries.items():
            for address in addresses:
                lines.append("%s\t%s\n" % (check_address(address), name))
        self.network._etc_dirs.add(self.etc)
        for file, text in (("hosts", "".join(lines)), ("resolv.conf", _RESOLV_CONF)):
            new = os.path.join(self.etc, file + ".new")
            for attempt in range(3):
                # Another process may remove an empty /etc/netns meanwhile.
                os.makedirs(self.etc, exist_ok=True)
                try:
                    with open(new, "w") as f:
                        f.write(text)
                    break
                except FileNotFoundError:
                    if attempt == 2:
                        raise
            os.replace(new, os.path.join(self.etc, file))

    # --- Running code inside ----------------------------------------------------

    def popen(self, argv: Sequence[str], **kwargs: Any) -> subprocess.Popen[Any]:
        """Starts ``ip netns exec NAME ARGV...`` (the program sees the
        namespace's /etc/netns files as /etc's) in a new session, so that
        closing the network kills it with its process group. The keyword
        arguments go to subprocess.Popen."""
        if "start_new_session" in kwargs or "preexec_fn" in kwargs:
            raise ValueError("popen starts the program in a session of its own")
        process: subprocess.Popen[Any] = subprocess.Popen(
            ["ip", "netns", "exec", self.name, *argv], start_new_session=True, **kwargs)
        self.network._processes.append(process)
        return process

    def run(self, argv: Sequence[str], timeout: float = 30.0) -> subprocess.CompletedProcess[str]:
        """Runs ``ip netns exec NAME ARGV...`` to its end (text output)."""
        process = self.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = process.communicate(timeout=timeout)
        finally:
            self.network._kill(process)
        return subprocess.CompletedProcess(process.args, process.returncode, out, err)

    def start_thread(self, target: Callable[[], object], name: str | None = None,
                     daemon: bool = True) -> threading.Thread:
        """Starts a thread that enters the namespace and runs `target`
        there; what `target` raises is left to threading.excepthook."""
        entered = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            try:
                _setns(self.path)
            except BaseException as error:
                failure.append(error)
                entered.set()
                return
            entered.set()
            target()

        thread = threading.Thread(target=run, name=name or "in-" + self.name, daemon=daemon)
        thread.start()
        entered.wait()
        if failure:
            raise failure[0]
        return thread

    def call(self, fn: Callable[..., T], *args: Any) -> T:
        """Runs fn(*args) on a new thread inside the namespace and returns
        its result (or raises its exception). Sockets fn makes, and threads
        it starts, belong to the namespace."""
        result: list[T] = []
        failure: list[BaseException] = []

        def run() -> None:
            try:
                result.append(fn(*args))
            except BaseException as error:
                failure.append(error)

        thread = self.start_thread(run, name="call-in-" + self.name)
        thread.join()
        if failure:
            raise failure[0]
        return result[0]


class TestNetwork:
    """The namespaces of one test and what links them; a context manager.
    The first one a process makes removes what dead processes left."""

    __test__ = False                    # not a test class, whatever pytest thinks

    _cleaned = False
    _counter = 0
    _class_lock = threading.Lock()

    def __init__(self) -> None:
        reason = unavailable()
        if reason is not None:
            raise NetnsError("network namespaces cannot be made here: " + reason)
        with TestNetwork._class_lock:
            if not TestNetwork._cleaned:
                remove_stale()
                TestNetwork._cleaned = True
            TestNetwork._counter += 1
            self._number = TestNetwork._counter
        self.namespaces: list[Namespace] = []
        self._processes: list[subprocess.Popen[Any]] = []
        self._etc_dirs: set[str] = set()
        self._closed = False

    def namespace(self, role: str) -> Namespace:
        """Makes a namespace named PREFIX + "<pid>-<n>-<role>", loopback up."""
        if not re.fullmatch(r"[a-z0-9]{1,12}", role):
            raise ValueError("a role is 1-12 lower-case letters or digits: %r" % role)
        name = "%s%d-%d-%s" % (PREFIX, os.getpid(), self._number, role)
        _run_ip(["netns", "add", name])
        namespace = Namespace(self, name)
        self.namespaces.append(namespace)
        namespace.link_up("lo")
        return namespace

    def veth(self, a: Namespace, a_device: str, b: Namespace, b_device: str,
             up: bool = True) -> None:
        """A veth pair: `a_device` in `a`, `b_device` in `b`, both up unless
        told otherwise. Made from inside `a`, so that neither end ever
        exists in the root namespace."""
        a.ip("link", "add", a_device, "type", "veth", "peer", "name", b_device,
             "netns", b.name)
        if up:
            a.link_up(a_device)
            b.link_up(b_device)

    def spare(self, namespace: Namespace, device: str, up: bool = True) -> None:
        """An interface nothing uses in `namespace`: one end of a veth pair
        whose other end (`device` + "p") is there too (a veth needs no
        kernel module that may be missing, as the dummy type's may)."""
        namespace.ip("link", "add", device, "type", "veth", "peer", "name", device + "p")
        if up:
            namespace.link_up(device)
            namespace.link_up(device + "p")

    def _kill(self, process: subprocess.Popen[Any]) -> None:
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                pass
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass

    def close(self) -> None:
        """Kills the processes started in the namespaces (with their process
        groups), deletes the namespaces and their /etc/netns folders. Goes on
        past failures and raises the first at the end."""
        if self._closed:
            return
        self._closed = True
        errors: list[BaseException] = []
        for process in self._processes:
            try:
                self._kill(process)
            except BaseException as error:
                errors.append(error)
        for namespace in reversed(self.namespaces):
            try:
                _run_ip(["netns", "del", namespace.name])
            except NetnsError as error:
                errors.append(error)
        for folder in self._etc_dirs:
            shutil.rmtree(folder, ignore_errors=True)
        try:
            os.rmdir(ETC_DIR)           # when no one else's namespace uses it
        except OSError:
            pass
        if errors:
            raise errors[0]

    def __enter__(self) -> TestNetwork:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
