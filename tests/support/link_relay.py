#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that plays a slow, lossy link between a client and
one server: each direction's bytes are delayed, capped to a rate and, now and
then, stalled as a lost segment's retransmission would stall them.

Usage: link_relay.py TARGET_PORT [--target-host H] [--listen-host H] [--port P]
                     [--delay-ms D] [--rate BYTES_PER_S] [--up-rate BYTES_PER_S]
                     [--stall-prob P] [--stall-ms S] [--chunk BYTES] [--held N]
                     [--seed N]

It prints "port N" (the port it listens on) once it listens, and runs until it
is killed. --rate caps what the server sends (the download); --up-rate caps
what the client sends (default: uncapped). --delay-ms delays each direction.
A chunk of at most --chunk bytes (default 16384) is stalled with probability
--stall-prob for --stall-ms, and everything behind it waits too, as in TCP.
At most --held chunks (default 16) wait in the relay per direction; past that
it stops reading, and the sender's own socket fills. The random choices follow --seed, printed with the port so a run can be replayed.
"""

import argparse
import asyncio
import random
import sys
import time


class Direction:
    """One direction of one connection: the time each chunk may leave."""

    def __init__(self, args, rate, rng):
        self.args = args
        self.rate = rate
        self.rng = rng
        self.next_free = 0.0  # when the link has finished sending what it holds

    def departure(self, arrival, size):
        start = max(arrival + self.args.delay_ms / 1000.0, self.next_free)
        if self.args.stall_prob > 0 and self.rng.random() < self.args.stall_prob:
            start += self.args.stall_ms / 1000.0
        if self.rate > 0:
            start += size / self.rate
        self.next_free = start
        return start


async def pump(reader, writer, direction, chunk, held):
    """Copies reader to writer through the direction's schedule, holding at
    most `held` chunks in between, so a fast sender meets back-pressure as on
    a real link instead of handing the relay everything at once."""
    queue = asyncio.Queue(maxsize=held)

    async def receive():
        try:
            while True:
                data = await reader.read(chunk)
                if not data:
                    break
                await queue.put((direction.departure(time.monotonic(), len(data)), data))
        except (ConnectionError, OSError):
            pass
        await queue.put((None, b""))

    async def send():
        try:
            while True:
                when, data = await queue.get()
                if when is None:
                    break
                wait = when - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass

    await asyncio.gather(receive(), send())


async def handle(args, rng, client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection(args.target_host, args.target_port)
    except OSError:
        client_writer.close()
        return
    down = Direction(args, args.rate, rng)
    up = Direction(args, args.up_rate, rng)
    try:
        await asyncio.gather(
            pump(client_reader, server_writer, up, args.chunk, args.held),
            pump(server_reader, client_writer, down, args.chunk, args.held),
        )
    finally:
        for writer in (client_writer, server_writer):
            try:
                writer.close()
            except OSError:
                pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("target_port", type=int)
    parser.add_argument("--target-host", default="127.0.0.1")
    parser.add_argument("--listen-host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--delay-ms", type=float, default=0.0)
    parser.add_argument("--rate", type=float, default=0.0)
    parser.add_argument("--up-rate", type=float, default=0.0)
    parser.add_argument("--stall-prob", type=float, default=0.0)
    parser.add_argument("--stall-ms", type=float, default=0.0)
    parser.add_argument("--chunk", type=int, default=16384)
    parser.add_argument("--held", type=int, default=16)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 31)
    rng = random.Random(seed)
    server = await asyncio.start_server(
        lambda r, w: handle(args, rng, r, w), args.listen_host, args.port
    )
    port = server.sockets[0].getsockname()[1]
    print(f"port {port} seed {seed}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
