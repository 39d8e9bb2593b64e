"""A stand-in for the lab web server's "/ws/ui" endpoint, for tests of
Zephrin's interface events.

It accepts WebSocket connections (plain, or TLS with --cert/--key) on the
loopback addresses, behaves towards each connection as its plan says, and
records what happens as JSON lines in --record:

    {"conn": 1, "t": 1700000000.123, "kind": "open", "path": "/ws/ui"}
    {"conn": 1, "t": ..., "kind": "msg", "data": "{\"client_uuid\":\"zephrin\"}\n"}
    {"conn": 1, "t": ..., "kind": "close"}

Plans, one per connection in order (the last one repeats):
    greet   send the first message at once, then read everything
    late    send the first message after --late seconds
    never   never send anything; read everything
    close   close the connection at once
    bounce  greet, then close once the identity message arrived
    stall   greet, then stop reading from the socket

"ready <port>" goes to standard output once the server listens.
"""

import argparse
import asyncio
import json
import ssl
import sys
import time

import websockets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--plan", default="greet")
    ap.add_argument("--late", type=float, default=2.0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()

    plans = args.plan.split(",")
    record = open(args.record, "a", buffering=1)
    counter = {"n": 0}

    def note(conn, kind, **extra):
        entry = {"conn": conn, "t": time.time(), "kind": kind}
        entry.update(extra)
        record.write(json.dumps(entry) + "\n")

    async def read_all(ws, conn, after=None):
        async for msg in ws:
            note(conn, "msg", data=msg if isinstance(msg, str) else msg.decode("utf-8", "replace"),
                 binary=not isinstance(msg, str))
            if after and after(msg):
                return

    async def handler(ws, path=None):
        counter["n"] += 1
        conn = counter["n"]
        plan = plans[min(conn, len(plans)) - 1]
        note(conn, "open", path=ws.path)
        try:
            if plan == "close":
                await ws.close()
            elif plan == "greet":
                await ws.send("hello from the web server")
                await read_all(ws, conn)
            elif plan == "late":
                reader = asyncio.ensure_future(read_all(ws, conn))
                await asyncio.sleep(args.late)
                await ws.send("hello, late")
                await reader
            elif plan == "never":
                await read_all(ws, conn)
            elif plan == "bounce":
                await ws.send("hello, then goodbye")
                await read_all(ws, conn, after=lambda m: "client_uuid" in str(m))
                await ws.close()
            elif plan == "stall":
                await ws.send("hello, and no more reading")
                ws.transport.pause_reading()
                await asyncio.sleep(3600)
        except websockets.ConnectionClosed:
            pass
        finally:
            note(conn, "close")

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

    async def run():
        async with websockets.serve(handler, ["127.0.0.1", "::1"], args.port, ssl=ctx, ping_interval=None,
                                    compression=None, max_size=None):
            print("ready", args.port, flush=True)
            await asyncio.Future()

    try:
        asyncio.run(run())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
