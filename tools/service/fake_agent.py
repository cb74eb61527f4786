#!/usr/bin/python3
"""A stand-in for the Windows agent: pairs with a code, holds the link and answers timers.

    /usr/bin/python3 tools/service/fake_agent.py --url http://127.0.0.1:8765 --code 123456

It says "hello", answers every "timer.start" with an "ack" (and, with --dismiss, a
"dismiss" once the time is up) and prints one JSON line per step on stdout:
{"paired": ...}, {"connected": true}, {"received": {...}}, {"sent": {...}}.
"""

import argparse
import asyncio
import json
import sys

import aiohttp


def show(record):
    print(json.dumps(record), flush=True)


def wire(msg):
    # The agent's own form: compact JSON and a line feed, one text message.
    return json.dumps(msg, separators=(",", ":")) + "\n"


async def pair(session, url, code, name):
    async with session.post(url + "/api/pair", json={"code": code, "deviceName": name}) as res:
        if res.status != 200:
            raise SystemExit("pairing refused (%d): %s" % (res.status, (await res.text()).strip()))
        answer = await res.json()
    show({"paired": answer["deviceId"]})
    return answer["token"]


async def run(args):
    async with aiohttp.ClientSession() as session:
        token = args.token or await pair(session, args.url, args.code, args.name)
        if args.print_token:
            show({"token": token})
        ws_url = "ws" + args.url[len("http"):] + "/ws"
        async with session.ws_connect(ws_url, headers={"Authorization": "Bearer " + token}) as ws:
            show({"connected": True})
            later = set()

            async def send(msg):
                await ws.send_str(wire(msg))
                show({"sent": msg})

            async def dismiss_when_done(timer_id, seconds):
                await asyncio.sleep(seconds)
                await send({"type": "dismiss", "timerId": timer_id})

            await send({"type": "hello", "agentVersion": "0.1.0"})
            async for msg in ws:
                if msg.type != aiohttp.WSMsgType.TEXT:
                    continue
                data = json.loads(msg.data)
                show({"received": data})
                if data.get("type") == "timer.start":
                    await send({"type": "ack", "timerId": data.get("timerId", "")})
                    if args.dismiss:
                        task = asyncio.ensure_future(
                            dismiss_when_done(data.get("timerId", ""), data.get("remainingS", 0)))
                        later.add(task)
                        task.add_done_callback(later.discard)
            show({"closed": ws.close_code})


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--url", required=True, help="the service's base address, http://host:port")
    p.add_argument("--code", help="pairing code; - reads it from standard input, where no other "
                   "local user can see it")
    p.add_argument("--token", help="a token from an earlier pairing, instead of --code")
    p.add_argument("--name", default="FAKE-PC", help="device name sent when pairing")
    p.add_argument("--dismiss", action="store_true", help="click \"Got it\" when a timer runs out")
    p.add_argument("--print-token", action="store_true", help="print the token after pairing")
    args = p.parse_args()
    if not args.code and not args.token:
        p.error("give --code or --token")
    if args.code == "-":
        args.code = sys.stdin.readline().strip()
    args.url = args.url.rstrip("/")
    try:
        asyncio.run(run(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
