#!/usr/bin/python3
"""Forwards TCP connections from a loopback port to another, with the
server's side at a bounded rate, so that a test can cut a download half-way
however fast the machine is.

usage: throttle_proxy.py LISTEN_PORT TARGET_PORT BYTES_PER_SECOND

Prints "ready" once it listens on 127.0.0.1.
"""
import asyncio
import sys


async def pump(reader, writer, rate):
    try:
        while True:
            data = await reader.read(16384)
            if not data:
                break
            writer.write(data)
            await writer.drain()
            if rate:
                await asyncio.sleep(len(data) / rate)
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def serve(client_reader, client_writer, target, rate):
    try:
        server_reader, server_writer = await asyncio.open_connection('127.0.0.1', target)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pump(client_reader, server_writer, 0), pump(server_reader, client_writer, rate))


async def main():
    listen, target, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    server = await asyncio.start_server(lambda r, w: serve(r, w, target, rate), '127.0.0.1', listen)
    print('ready', flush=True)
    async with server:
        await server.serve_forever()


if __name__ == '__main__':
    asyncio.run(main())
