"""The delaying TCP front, between raw sockets and small target servers
written here. Timing checks are lower bounds only: what the front
guarantees is that nothing arrives early.
"""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import delay_front as df
from waiting import TIMEOUT, signalled_after_first_line, wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "tools", "delay_front.py")
ONE_WAY = 0.05


class Target:
    """A threaded TCP server standing for the front's target. Each
    connection is handed to `behaviour(conn, record)`; the record keeps the
    arrival time of the first byte and of EOF (time.monotonic(), the
    clock of the front's loop)."""

    def __init__(self, behaviour):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.behaviour = behaviour
        self.records = []
        self.threads = []
        self.accepter = threading.Thread(target=self._accept, daemon=True)
        self.accepter.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            record = {"first": None, "eof": None, "received": b""}
            self.records.append(record)
            thread = threading.Thread(target=self._run, args=(conn, record), daemon=True)
            thread.start()
            self.threads.append(thread)     # listed once started: is_alive() tells

    def _run(self, conn, record):
        with conn:
            try:
                self.behaviour(conn, record)
            except OSError:
                pass

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.accepter.join(TIMEOUT)
        for thread in self.threads:
            thread.join(TIMEOUT)


def receive(conn, record):
    """Reads one chunk into the record; returns it (b"" at EOF)."""
    data = conn.recv(65536)
    now = time.monotonic()
    if data and record["first"] is None:
        record["first"] = now
    if not data:
        record["eof"] = now
    record["received"] += data
    return data


def echo(conn, record):
    """Echoes what arrives; passes EOF back."""
    while True:
        data = receive(conn, record)
        if not data:
            conn.shutdown(socket.SHUT_WR)
            return
        conn.sendall(data)


@pytest.fixture
def echo_target():
    target = Target(echo)
    yield target
    target.close()


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def recv_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        assert chunk, "closed after %d of %d bytes" % (len(data), size)
        data += chunk
    return data


def recv_all(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


# --- Bytes, in order, both ways ---------------------------------------------------

@pytest.mark.parametrize("writes", [
    [bytes(range(256)) * 16384],                                  # one 4 MiB write
    [b"%06d;" % i for i in range(3000)],                          # many small ones
], ids=["large", "many-small"])
def test_bytes_arrive_intact_and_in_order_both_ways(echo_target, writes):
    with df.DelayFront("127.0.0.1", echo_target.port, one_way=0.01) as front:
        sock = connect(front.port)
        answer = []
        reader = threading.Thread(target=lambda: answer.append(recv_all(sock)))
        reader.start()
        for data in writes:
            sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        reader.join(TIMEOUT * 3)
        sock.close()
    sent = b"".join(writes)
    assert echo_target.records[0]["received"] == sent
    assert answer == [sent]


# --- Delays (lower bounds) -------------------------------------------------------------

def test_round_trips_take_at_least_their_delays(echo_target):
    with df.DelayFront("127.0.0.1", echo_target.port, one_way=ONE_WAY) as front:
        before_connect = time.monotonic()
        sock = connect(front.port)
        sock.sendall(b"ping")
        assert recv_exactly(sock, 4) == b"ping"
        first_answer = time.monotonic()
        # Set-up hold (a round trip), then one way there and one way back.
        assert echo_target.records[0]["first"] - before_connect >= 3 * ONE_WAY
        assert first_answer - before_connect >= 4 * ONE_WAY

        # On the established connection: one round trip per exchange; the
        # hold is over.
        for size in (1, 70000):
            sent_at = time.monotonic()
            sock.sendall(b"x" * size)
            assert recv_exactly(sock, size) == b"x" * size
            assert time.monotonic() - sent_at >= 2 * ONE_WAY
        sock.close()


def test_bytes_sent_late_are_delayed_from_their_own_arrival(echo_target):
    with df.DelayFront("127.0.0.1", echo_target.port, one_way=ONE_WAY) as front:
        sock = connect(front.port)
        sock.sendall(b"a")
        assert recv_exactly(sock, 1) == b"a"
        time.sleep(2 * ONE_WAY)            # an idle connection: nothing queued
        sent_at = time.monotonic()
        sock.sendall(b"b")
        assert recv_exactly(sock, 1) == b"b"
        assert time.monotonic() - sent_at >= 2 * ONE_WAY
        sock.close()


# --- EOF and resets ---------------------------------------------------------------------

def test_eof_from_the_client_reaches_the_target_after_its_bytes(echo_target):
    with df.DelayFront("127.0.0.1", echo_target.port, one_way=ONE_WAY) as front:
        sock = connect(front.port)
        sock.sendall(b"last words")
        sent_at = time.monotonic()
        sock.shutdown(socket.SHUT_WR)
        assert recv_all(sock) == b"last words"        # echoed, then the target's EOF
        sock.close()
    record = echo_target.records[0]
    assert record["received"] == b"last words"
    assert record["eof"] - sent_at >= ONE_WAY


def test_eof_from_the_target_leaves_the_other_direction_open():
    def greet_then_listen(conn, record):
        conn.sendall(b"hello")
        conn.shutdown(socket.SHUT_WR)                 # half-close: still reading
        while receive(conn, record):
            pass
    target = Target(greet_then_listen)
    try:
        with df.DelayFront("127.0.0.1", target.port, one_way=ONE_WAY) as front:
            sock = connect(front.port)
            assert recv_all(sock) == b"hello"         # the greeting, then EOF
            sock.sendall(b"still here")
            sock.shutdown(socket.SHUT_WR)
            assert wait_until(lambda: target.records[0]["eof"] is not None)
            sock.close()
        assert target.records[0]["received"] == b"still here"
    finally:
        target.close()


def test_a_reset_on_one_side_resets_the_other():
    def reset(conn, record):
        receive(conn, record)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    target = Target(reset)
    try:
        with df.DelayFront("127.0.0.1", target.port, one_way=0.01) as front:
            sock = connect(front.port)
            sock.sendall(b"x")
            with pytest.raises(ConnectionResetError):
                sock.recv(100)
            sock.close()
    finally:
        target.close()


def test_a_target_that_refuses_closes_the_client():
    # Bound but not listening: connections are refused, and no other socket
    # can take the port while the test runs.
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        with df.DelayFront("127.0.0.1", closed.getsockname()[1], one_way=0.01) as front:
            sock = connect(front.port)
            assert sock.recv(100) == b""
            sock.close()
            assert front.connections == 1


# --- Counting, life cycle, arguments -----------------------------------------------------

def test_connections_are_counted_and_taken(echo_target):
    with df.DelayFront("127.0.0.1", echo_target.port, one_way=0.0) as front:
        socks = [connect(front.port) for _ in range(3)]
        assert wait_until(lambda: front.connections == 3)
        assert front.take_connections() == 3
        assert front.connections == 0
        socks.append(connect(front.port))
        assert wait_until(lambda: front.connections == 1)
        # Bytes through a connection are not connections.
        socks[0].sendall(b"x")
        assert recv_exactly(socks[0], 1) == b"x"
        assert front.take_connections() == 1
        for sock in socks:
            sock.close()


def _open_fds():
    """{fd: what it is} of this process."""
    fds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds[fd] = os.readlink("/proc/self/fd/" + fd)
        except OSError:         # the listing's own descriptor, closed by now
            pass
    return fds


def test_stop_resets_connections_and_leaves_no_thread_or_socket(echo_target):
    threads = set(threading.enumerate())
    fds = _open_fds()
    # A delay no run reaches: what the client sent is still held at the stop.
    front = df.DelayFront("127.0.0.1", echo_target.port, one_way=3600.0).start()
    port = front.port
    busy = connect(port)
    busy.sendall(b"in flight")
    idle = connect(port)
    # Both connections reached the target: each has a thread there that
    # ends once the stop's reset reaches it.
    assert wait_until(lambda: front.connections == 2 and len(echo_target.threads) == 2)
    front.stop()
    with pytest.raises(ConnectionRefusedError):     # before another socket can take the port
        connect(port)
    for sock in (busy, idle):
        with pytest.raises(ConnectionResetError):
            sock.recv(100)
        sock.close()
    # The target's side of the connections closes once the reset reaches it.
    assert wait_until(lambda: not any(t.is_alive() for t in echo_target.threads))
    assert set(threading.enumerate()) <= threads
    left = set(_open_fds().items()) - set(fds.items())
    assert not left


@pytest.mark.parametrize("arguments", [
    {"one_way": -0.01},
    {"one_way": float("nan")},
    {"one_way": "0.05"},
    {"target_port": 0},
    {"target_port": 70000},
    {"port": -1},
])
def test_bad_arguments_are_refused(arguments):
    values = dict({"target_host": "127.0.0.1", "target_port": 1}, **arguments)
    with pytest.raises(ValueError):
        df.DelayFront(**values)


def test_script_prints_its_address_and_relays_until_terminated(echo_target):
    process = subprocess.Popen(
        [sys.executable, SCRIPT, "--target", "127.0.0.1:%d" % echo_target.port,
         "--one-way", "0.01"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = int(re.fullmatch(r"127\.0\.0\.1:(\d+)\n", process.stdout.readline()).group(1))
        sock = connect(port)
        sock.sendall(b"secret payload")
        assert recv_exactly(sock, 14) == b"secret payload"
        sock.close()
    finally:
        process.terminate()
        _, errors = process.communicate(timeout=TIMEOUT)
    assert process.returncode == 0, errors
    assert "connections accepted: 1" in errors
    assert "secret" not in errors


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_script_signalled_as_soon_as_it_printed_its_address_stops_cleanly(signum):
    # Whoever reads the address may signal at once: the signal is handled by then.
    line, status, errors = signalled_after_first_line([SCRIPT, "--target", "127.0.0.1:9"], signum)
    assert re.fullmatch(r"127\.0\.0\.1:\d+\n", line)
    assert status == 0, errors
    assert errors.endswith(" delay-front stopped\n"), errors


@pytest.mark.parametrize("arguments,message", [
    (["--target", "127.0.0.1"], "HOST:PORT"),
    (["--target", "127.0.0.1:99999"], "TCP port"),
    (["--target", "127.0.0.1:1", "--one-way", "-1"], "one_way"),
    ([], "--target"),
])
def test_script_refuses_bad_arguments(arguments, message):
    finished = subprocess.run([sys.executable, SCRIPT] + arguments, capture_output=True,
                              text=True, timeout=TIMEOUT)
    assert finished.returncode == 2
    assert message in finished.stderr and "Traceback" not in finished.stderr
