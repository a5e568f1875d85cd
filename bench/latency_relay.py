#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A TCP relay on loopback that holds every chunk DELAY_MS in each direction (a far-away link).

Usage: latency_relay.py UPSTREAM_PORT DELAY_MS PORT_FILE
Listens on a free 127.0.0.1 port, writes it to PORT_FILE and relays to 127.0.0.1:UPSTREAM_PORT.
Chunks are delayed, not serialised: a busy link still carries its full rate, one delay later.
"""
import asyncio
import os
import sys


async def delayed_pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def take():
        while True:
            data = await reader.read(65536)
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                return

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(take(), deliver())
    except (ConnectionError, OSError):
        pass


async def main():
    upstream_port, delay_ms, port_file = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    delay = delay_ms / 1000.0

    async def relay(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(delayed_pipe(client_reader, server_writer, delay),
                             delayed_pipe(server_reader, client_writer, delay))
        for writer in (client_writer, server_writer):
            writer.close()

    server = await asyncio.start_server(relay, "127.0.0.1", 0)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.sockets[0].getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


asyncio.run(main())
