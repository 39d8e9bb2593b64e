"""The peers of Zephrin's live feed and capture stream, for tests.

    capture_peers.py feed --url ws://127.0.0.1:8009/api/v0/wireless/rpcap --record F [--plan P]
        A feed client. Records every message as a JSON line {"t", "kind": "msg", "data"}
        and {"kind": "close", "code", "reason"} at the end. Plans:
          read        read until the server closes (or SIGTERM)
          close1000   read the test record, then close with 1000
          close1001   read the test record, then close with 1001
          stall       read the test record, then stop reading from the socket
          big         read the test record, then send one binary message of 16 MiB and
                      wait for the server's close

    capture_peers.py controller --port 443 --cert C --key K --record F [--plan P]
        A controller's "/ws/pcapdemux/add" over TLS. Records {"conn", "t", "kind": "open", "path"},
        {"conn", "t", "kind": "msg", "hex"} per binary message and {"conn", "t", "kind": "close",
        "code", "reason"} with the close the client sent. Other paths are refused (404). Plans:
          read        read everything
          stall       accept, then never read

"ready" goes to standard output once the peer is connected or listening.
"""

import argparse
import asyncio
import http
import json
import signal
import socket
import ssl
import sys
import time
import urllib.parse

import websockets


def recorder(path):
    f = open(path, "a", buffering=1)

    def note(**entry):
        entry["t"] = time.time()
        f.write(json.dumps(entry) + "\n")

    return note


async def feed(args):
    note = recorder(args.record)
    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))
    extra = {}
    if args.plan == "stall":
        # A small receive buffer, so that the server's side fills soon.
        u = urllib.parse.urlsplit(args.url)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect((u.hostname, u.port))
        sock.setblocking(False)
        extra["sock"] = sock
    async with websockets.connect(args.url, ping_interval=None, compression=None, max_size=None, **extra) as ws:
        print("ready", flush=True)
        try:
            first = await ws.recv()
            note(kind="msg", data=first)
            if args.plan == "close1000":
                await ws.close(1000, "done")
            elif args.plan == "close1001":
                await ws.close(1001, "leaving")
            elif args.plan == "stall":
                ws.transport.pause_reading()
                await stop
            elif args.plan == "big":
                try:
                    await ws.send(bytes(16 << 20))
                except websockets.ConnectionClosed:
                    pass
                await ws.wait_closed()
            else:
                reader = asyncio.ensure_future(read_all(ws, note))
                await asyncio.wait([reader, stop], return_when=asyncio.FIRST_COMPLETED)
        except websockets.ConnectionClosed:
            pass
        note(kind="close", code=ws.close_code, reason=ws.close_reason)


async def read_all(ws, note):
    try:
        async for msg in ws:
            note(kind="msg", data=msg if isinstance(msg, str) else msg.hex())
    except websockets.ConnectionClosed:
        pass


async def controller(args):
    note = recorder(args.record)
    counter = {"n": 0}

    async def refuse_others(path, headers):
        if path != "/ws/pcapdemux/add":
            return http.HTTPStatus.NOT_FOUND, [], b"not here\n"
        return None

    async def handler(ws, path=None):
        counter["n"] += 1
        conn = counter["n"]
        note(conn=conn, kind="open", path=ws.path)
        try:
            if args.plan == "stall":
                ws.transport.pause_reading()
                await asyncio.sleep(3600)
            async for msg in ws:
                if isinstance(msg, str):
                    msg = msg.encode()
                note(conn=conn, kind="msg", hex=msg.hex())
        except websockets.ConnectionClosed:
            pass
        finally:
            note(conn=conn, kind="close", code=ws.close_code, reason=ws.close_reason)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, ["127.0.0.1", "::1"], args.port, ssl=ctx, ping_interval=None,
                                compression=None, max_size=None, process_request=refuse_others):
        print("ready", flush=True)
        await asyncio.Future()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("role", choices=["feed", "controller"])
    ap.add_argument("--url")
    ap.add_argument("--port", type=int)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--record", required=True)
    ap.add_argument("--plan", default="read")
    args = ap.parse_args()
    try:
        asyncio.run(feed(args) if args.role == "feed" else controller(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
