#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that makes a server on the same machine answer as if it were far
away: every byte is held DELAY_MS in each direction, so a round trip costs twice that.

Bytes are delayed, not serialised: each direction reads whatever arrives at once, stamps it
with the time it may leave and sends it then, so up to WINDOW bytes per direction are in
flight and transfers keep most of loopback's speed. A new connection also pays the round trip
of its handshake: its first bytes reach the server no sooner than one round trip after the
client connected, plus the delay.

Usage: delayproxy.py TARGET_PORT [DELAY_MS]. Listens on a free port of 127.0.0.1, prints
"port N" when it accepts connections, and ends, closing everything, on SIGTERM or SIGINT or
when its standard input closes (the program that started it ended).
"""

import asyncio
import collections
import os
import signal
import sys

CHUNK = 256 << 10
WINDOW = 32 << 20


async def pump(src, dst, delay, not_before=0.0):
    """Moves one direction of a connection from src to dst, each chunk delay seconds after it
    arrived (and not before not_before + delay). Answers True on a clean end of stream."""
    loop = asyncio.get_running_loop()
    held = collections.deque()  # (due, bytes); b"" is the end of the stream, None a failure
    waiting = asyncio.Event()
    room = asyncio.Event()
    room.set()
    in_flight = 0

    async def receive():
        nonlocal in_flight
        while True:
            await room.wait()
            try:
                data = await src.read(CHUNK)
            except (OSError, asyncio.IncompleteReadError):
                data = None
            held.append((max(loop.time(), not_before) + delay, data))
            waiting.set()
            if not data:
                return
            in_flight += len(data)
            if in_flight >= WINDOW:
                room.clear()

    receiver = asyncio.create_task(receive())
    try:
        while True:
            while not held:
                waiting.clear()
                await waiting.wait()
            due, data = held.popleft()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                return False
            if not data:
                if dst.can_write_eof():
                    dst.write_eof()
                return True
            dst.write(data)
            await dst.drain()
            in_flight -= len(data)
            if in_flight < WINDOW:
                room.set()
    except OSError:
        return False
    finally:
        receiver.cancel()


class Proxy:
    def __init__(self, target, delay):
        self.target, self.delay = target, delay
        self.writers = set()
        self.tasks = set()

    async def connection(self, client_reader, client_writer):
        loop = asyncio.get_running_loop()
        accepted = loop.time()
        self.tasks.add(asyncio.current_task())
        self.writers.add(client_writer)
        server_writer = None
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.target, limit=CHUNK)
            self.writers.add(server_writer)
            pending = {asyncio.create_task(pump(client_reader, server_writer, self.delay,
                                                accepted + 2 * self.delay)),
                       asyncio.create_task(pump(server_reader, client_writer, self.delay))}
            try:
                # Both directions end cleanly, or the first that fails ends the connection.
                while pending:
                    done, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
                    if not all(t.result() for t in done):
                        break
            finally:
                for t in pending:
                    t.cancel()
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            self.tasks.discard(asyncio.current_task())
            for w in (client_writer, server_writer):
                if w is not None:
                    self.writers.discard(w)
                    w.transport.abort()

    async def serve(self):
        loop = asyncio.get_running_loop()
        done = asyncio.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, done.set)

        def parent():
            try:
                if not os.read(sys.stdin.fileno(), 4096):
                    done.set()
            except OSError:
                done.set()
        loop.add_reader(sys.stdin.fileno(), parent)

        server = await asyncio.start_server(self.connection, "127.0.0.1", 0, limit=CHUNK, backlog=256)
        print("port %d" % server.sockets[0].getsockname()[1], flush=True)
        await done.wait()
        server.close()
        tasks = list(self.tasks)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        for w in list(self.writers):
            w.transport.abort()
        await server.wait_closed()


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: delayproxy.py TARGET_PORT [DELAY_MS]", file=sys.stderr)
        return 2
    delay = (float(sys.argv[2]) if len(sys.argv) == 3 else 10.0) / 1000
    asyncio.run(Proxy(int(sys.argv[1]), delay).serve())
    return 0


if __name__ == "__main__":
    sys.exit(main())
