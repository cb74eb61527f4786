#!/usr/bin/python3
"""Our WebSocket client (ws_probe) against Debian's python3-websockets server: text and binary
messages in both directions, fragments, the server's pings, its close, our 1007 and 1009 closes,
and a refused token."""
import asyncio
import http
import sys

import websockets

PROBE = sys.argv[1]
TIMEOUT = 20
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


async def run_probe(port, path, *args, token="secret"):
    proc = await asyncio.create_subprocess_exec(
        PROBE, f"ws://127.0.0.1:{port}{path}", "--header", f"Authorization:Bearer {token}", *args,
        stdout=asyncio.subprocess.PIPE)
    out, _ = await asyncio.wait_for(proc.communicate(), TIMEOUT)
    return proc.returncode, out.decode().splitlines()


def received_close(ws):
    rcvd = getattr(ws, "close_rcvd", None)
    return (rcvd.code, rcvd.reason) if rcvd else (ws.close_code, ws.close_reason)


async def handler(ws, path=None):
    path = ws.path
    check(await asyncio.wait_for(ws.recv(), 5) == "hello", f"{path}: hello first")
    if path == "/ws":
        await ws.send("héllo wörld")
        check(await asyncio.wait_for(ws.recv(), 5) == "echo:héllo wörld", "text echo")
        await ws.send(bytes(range(256)) * 300)  # a 64-bit length
        check(await asyncio.wait_for(ws.recv(), 5) == "echo-binary:76800", "binary echo")
        await ws.send(["frag", "men", "ted"])  # one message in three frames
        check(await asyncio.wait_for(ws.recv(), 5) == "echo:fragmented", "fragmented echo")
        pong = await ws.ping(b"check")
        await asyncio.wait_for(pong, 5)
        await asyncio.wait_for(ws.close(1000, "bye"), 5)
        check(received_close(ws) == (1000, "bye"), f"close echoed: {received_close(ws)}")
    elif path == "/closewith":
        await ws.send("closewith")
        try:
            await asyncio.wait_for(ws.recv(), 5)
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        check(received_close(ws) == (1007, "failed to unmarshal JSON"), f"1007 close: {received_close(ws)}")
    elif path == "/big":
        await ws.send("x" * 5000)
        try:
            await asyncio.wait_for(ws.recv(), 5)
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        check(received_close(ws) == (1009, "read limited at 4097 bytes"), f"1009 close: {received_close(ws)}")


async def process_request(path, headers):
    if headers.get("Authorization") != "Bearer secret":
        return http.HTTPStatus.UNAUTHORIZED, [], b"no\n"
    return None


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request) as server:
        port = server.sockets[0].getsockname()[1]

        rc, out = await run_probe(port, "/ws", "--limit", "100000")
        print("/ws:", out)
        check(out[:1] == ["connected"], "connected")
        check("binary 76800" in out, "binary message read whole")
        check("ping 5" in out, "server ping seen")
        check(out[-1:] == ["read-error WebSocket closed by the server: status 1000 (bye)"], "read ends naming 1000")

        rc, out = await run_probe(port, "/closewith", "--close-timeout", "60000")
        print("/closewith:", out)
        check(out[-1:] == ["closed-with"], "our close ended once the server answered")

        rc, out = await run_probe(port, "/big")
        print("/big:", out)
        check(out[-1:] == ["read-error read limited at 4097 bytes"], "read limit error")

        rc, out = await run_probe(port, "/ws", token="wrong")
        print("401:", out)
        check(rc == 2 and out and out[0].startswith("dial-error 401 "), "401 reported with its status")


asyncio.run(main())
if failures:
    sys.exit(1)
print("interop OK")
