#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A TCP relay on loopback that counts the bytes on the wire (TLS records and all) each way.

Usage: byte_relay.py UPSTREAM_PORT PORT_FILE COUNTS_FILE
Listens on a free 127.0.0.1 port, writes it to PORT_FILE and relays to 127.0.0.1:UPSTREAM_PORT.
After every change of state it rewrites COUNTS_FILE with one line:
  connections=N open=N to_client=BYTES to_server=BYTES
(totals since the start; a reader takes differences between two moments with open=0).
"""
import asyncio
import os
import sys

totals = {"connections": 0, "open": 0, "to_client": 0, "to_server": 0}


def publish(counts_file):
    line = " ".join("%s=%d" % (k, totals[k]) for k in ("connections", "open", "to_client", "to_server"))
    with open(counts_file + ".tmp", "w") as out:
        out.write(line + "\n")
    os.replace(counts_file + ".tmp", counts_file)


async def pipe(reader, writer, key):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            totals[key] += len(data)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass


async def main():
    upstream_port, port_file, counts_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]

    async def relay(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        except OSError:
            client_writer.close()
            return
        totals["connections"] += 1
        totals["open"] += 1
        publish(counts_file)
        await asyncio.gather(pipe(client_reader, server_writer, "to_server"),
                             pipe(server_reader, client_writer, "to_client"))
        for writer in (client_writer, server_writer):
            writer.close()
        totals["open"] -= 1
        publish(counts_file)

    server = await asyncio.start_server(relay, "127.0.0.1", 0)
    publish(counts_file)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.sockets[0].getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


asyncio.run(main())
