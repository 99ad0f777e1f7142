#!/usr/bin/python3.11
"""A delaying TCP front: a relay on 127.0.0.1 that delivers every byte a
fixed one-way delay after it arrived, so that a benchmark on loopback sees
the round trips of a slow network.

Standard library only. Run it as a script:

    python3 tools/delay_front.py --target HOST:PORT [--one-way 0.05] [--port 0]

It prints its address (127.0.0.1:PORT) as the first line on stdout and
relays until it is interrupted or terminated (SIGINT or SIGTERM, handled
from before that line on: it stops and exits with status 0). Or import it:

    with DelayFront("127.0.0.1", service.port, one_way=0.05) as front:
        front.port                 # connect here instead of to the target
        front.take_connections()   # connections accepted since the last take

Each accepted connection gets a connection of its own to the target; the
relay runs on an asyncio loop on a thread of the front's own.

Timing
------
- Each direction delivers what it read one_way seconds after it arrived,
  in order. Delays do not add up: a burst of writes arrives as a burst,
  one_way later.
- Connection set-up: the front accepts at once, where a real network would
  take a round trip before the client could send. So what the client sends
  is held until 2 * one_way after the accept, then delayed by one_way as
  usual: a client's first byte reaches the target no earlier than
  accept + 3 * one_way, and its first answer back no earlier than
  accept + 4 * one_way.
- EOF (a half-close) is passed on one_way after it arrived, after the
  bytes before it; the other direction goes on. A reset or error on one
  side resets the other, in order after the bytes before it. A target that
  cannot be connected to closes the client's connection.
- Every connection socket has TCP_NODELAY, so the front adds no Nagle
  delay of its own.
- Bytes wait in memory for their time; a side that does not read only
  holds up its own direction.

Counting: `connections` is the number of connections accepted;
take_connections() returns it and starts again from zero (a benchmark
counts new TLS connections this way). stop() resets every connection,
stops the loop and joins its thread.

Log lines (logger "delay_front", stderr for the script) tell of
connections and their ends, never of the bytes relayed.
"""

import argparse
import asyncio
import logging
import math
import signal
import socket
import struct
import sys
import threading
from types import TracebackType

log = logging.getLogger("delay_front")

# What a direction queues: (when to deliver, bytes), b"" for EOF and None
# for a reset.
_Queue = asyncio.Queue[tuple[float, bytes | None]]


class DelayFront:
    """A delaying relay from 127.0.0.1:port to (target_host, target_port)."""

    def __init__(self, target_host: str, target_port: int, one_way: float = 0.05,
                 port: int = 0) -> None:
        if type(one_way) not in (int, float) or not math.isfinite(one_way) or one_way < 0:
            raise ValueError("one_way must be a finite number of seconds, 0 or more")
        for name, value, low in (("target_port", target_port, 1), ("port", port, 0)):
            if type(value) is not int or not low <= value <= 65535:
                raise ValueError("%s must be a TCP port number" % name)
        self.target_host = target_host
        self.target_port = target_port
        self.one_way = float(one_way)
        self._requested_port = port
        self._port: int | None = None
        self._lock = threading.Lock()
        self._connections = 0
        self._thread: threading.Thread | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stopping: asyncio.Event | None = None
        self._tasks: set["asyncio.Task[None]"] = set()

    # Life cycle.

    def start(self) -> "DelayFront":
        ready = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            try:
                asyncio.run(self._main(ready))
            except BaseException as error:      # reported to start()'s caller
                failure.append(error)
                ready.set()

        self._thread = threading.Thread(target=run, name="delay-front", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            self._thread.join()
            raise failure[0]
        log.info("relaying 127.0.0.1:%d to %s:%d, %g s each way", self.port,
                 self.target_host, self.target_port, self.one_way)
        return self

    def stop(self, timeout: float = 5.0) -> None:
        """Resets every connection, stops the loop and joins its thread."""
        if self._thread is None:
            return
        loop, stopping = self._loop, self._stopping
        if loop is not None and stopping is not None:
            try:
                loop.call_soon_threadsafe(stopping.set)
            except RuntimeError:                # the loop has ended already
                pass
        self._thread.join(timeout)
        self._thread = None
        log.info("stopped")

    def __enter__(self) -> "DelayFront":
        return self.start()

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.stop()

    @property
    def port(self) -> int:
        if self._port is None:
            raise RuntimeError("the front is not started")
        return self._port

    @property
    def connections(self) -> int:
        """Connections accepted since the start or the last take_connections()."""
        with self._lock:
            return self._connections

    def take_connections(self) -> int:
        """Returns the number of connections accepted and resets it to 0."""
        with self._lock:
            taken, self._connections = self._connections, 0
            return taken

    # The loop's side.

    async def _main(self, ready: threading.Event) -> None:
        self._loop = asyncio.get_running_loop()
        self._stopping = asyncio.Event()
        server = await asyncio.start_server(self._serve, "127.0.0.1", self._requested_port)
        self._port = server.sockets[0].getsockname()[1]
        ready.set()
        try:
            await self._stopping.wait()
        finally:
            server.close()
            for task in list(self._tasks):
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)
            await server.wait_closed()

    async def _serve(self, client_reader: asyncio.StreamReader,
                     client_writer: asyncio.StreamWriter) -> None:
        loop = asyncio.get_running_loop()
        accepted = loop.time()
        task = asyncio.current_task()
        assert task is not None
        self._tasks.add(task)
        with self._lock:
            self._connections += 1
        writers = [client_writer]
        try:
            _nodelay(client_writer)
            try:
                target_reader, target_writer = await asyncio.open_connection(
                    self.target_host, self.target_port)
            except OSError as error:
                log.info("target unreachable: %s", type(error).__name__)
                return
            writers.append(target_writer)
            _nodelay(target_writer)
            await asyncio.gather(
                self._direction(client_reader, client_writer, target_writer,
                                hold_until=accepted + 2 * self.one_way),
                self._direction(target_reader, target_writer, client_writer, hold_until=0.0))
        except asyncio.CancelledError:          # stop(): reset both sides
            for writer in writers:
                _reset(writer)
        except OSError as error:
            log.debug("connection ended: %s", type(error).__name__)
        finally:
            for writer in writers:
                writer.close()
            for writer in writers:
                try:
                    await writer.wait_closed()
                except (OSError, asyncio.CancelledError):
                    pass
            self._tasks.discard(task)

    async def _direction(self, reader: asyncio.StreamReader, source: asyncio.StreamWriter,
                         sink: asyncio.StreamWriter, hold_until: float) -> None:
        """Reads from one side and delivers to the other, each read one_way
        after it arrived (and not before hold_until + one_way)."""
        loop = asyncio.get_running_loop()
        queue: _Queue = asyncio.Queue()
        delivery = asyncio.create_task(self._deliver(queue, source, sink))
        try:
            while True:
                try:
                    data: bytes | None = await reader.read(65536)
                except OSError:
                    data = None
                queue.put_nowait((max(loop.time(), hold_until) + self.one_way, data))
                if not data:
                    break
            await delivery
        finally:
            delivery.cancel()

    async def _deliver(self, queue: _Queue, source: asyncio.StreamWriter,
                       sink: asyncio.StreamWriter) -> None:
        loop = asyncio.get_running_loop()
        while True:
            when, data = await queue.get()
            while loop.time() < when:       # sleep() may wake a hair early
                await asyncio.sleep(when - loop.time())
            try:
                if data is None:
                    _reset(sink)
                    return
                if not data:
                    if sink.can_write_eof():
                        sink.write_eof()
                    return
                sink.write(data)
                await sink.drain()
            except OSError:                 # the sink is gone: so goes the source
                _reset(source)
                return


def _nodelay(writer: asyncio.StreamWriter) -> None:
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def _reset(writer: asyncio.StreamWriter) -> None:
    """Closes the writer's connection with a reset, dropping what it holds."""
    sock = writer.get_extra_info("socket")
    try:
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    writer.transport.abort()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--target", required=True, metavar="HOST:PORT",
                        help="where each connection is relayed to")
    parser.add_argument("--one-way", type=float, default=0.05, metavar="SECS",
                        help="the delay of each direction (default 0.05)")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s delay-front %(message)s")
    host, colon, port_text = args.target.rpartition(":")
    if not colon or not host or not port_text.isdigit():
        parser.error("--target takes HOST:PORT")
    try:
        front = DelayFront(host.strip("[]"), int(port_text), args.one_way, args.port).start()
    except (ValueError, OSError) as error:
        parser.error(str(error))
    # Handled before the address is printed: whoever reads it may signal at once.
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    print("127.0.0.1:%d" % front.port, flush=True)
    stop.wait()
    log.info("connections accepted: %d", front.connections)
    front.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
