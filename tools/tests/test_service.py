"""The local timer service, through its HTTP and WebSocket endpoints.

Run: /usr/bin/python3 -m unittest discover -s tools/tests -v
"""

import asyncio
import hashlib
import io
import json
import logging
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from contextlib import redirect_stderr
from pathlib import Path

import aiohttp
from aiohttp import WSMsgType, web
from aiohttp.test_utils import TestClient, TestServer, make_mocked_request

SERVICE_DIR = Path(__file__).resolve().parents[1] / "service"
sys.path.insert(0, str(SERVICE_DIR))
import timer_service as ts  # noqa: E402

WAIT = 5.0  # upper bound for anything a test waits on


class FakeClock:
    def __init__(self):
        self.now = 1_800_000_000.0

    def __call__(self):
        return self.now


class ServiceCase(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.clock = FakeClock()

    async def start(self, db=":memory:", **options):
        options.setdefault("clock", self.clock)
        self.svc = ts.Service(ts.DeviceStore(db), **options)
        # The console's own requests carry the run's key; tests of the key itself use bare ones.
        self.client = TestClient(TestServer(ts.make_app(self.svc)),
                                 headers={ts.KEY_HEADER: self.svc.console_key})
        await self.client.start_server()
        self.addAsyncCleanup(self.client.close)
        return self.client

    async def pair(self, name="KID-PC"):
        code, _ = self.svc.codes.current()
        res = await self.client.post("/api/pair", json={"code": code, "deviceName": name})
        self.assertEqual(res.status, 200, await res.text())
        return await res.json()

    async def connect(self, token, **kw):
        ws = await self.client.ws_connect("/ws", headers={"Authorization": "Bearer " + token}, **kw)
        self.addAsyncCleanup(ws.close)
        return ws

    async def receive_json(self, ws):
        msg = await asyncio.wait_for(ws.receive(), WAIT)
        self.assertEqual(msg.type, WSMsgType.TEXT, msg)
        return json.loads(msg.data)

    async def send(self, ws, **msg):
        await ws.send_str(json.dumps(msg, separators=(",", ":")) + "\n")

    async def eventually(self, check):
        deadline = time.monotonic() + WAIT
        while not check():
            if time.monotonic() > deadline:
                self.fail("condition not reached within %s s" % WAIT)
            await asyncio.sleep(0.01)

    def device(self, device_id):
        return next(d for d in self.svc.state()["devices"] if d["deviceId"] == device_id)

    async def post(self, path, body):
        return await self.client.post(path, json=body)


class PairingTest(ServiceCase):
    async def test_code_becomes_device_and_token_and_a_new_code_follows(self):
        await self.start()
        old_code = self.svc.state()["code"]
        answer = await self.pair("KID-PC")
        self.assertEqual(set(answer), {"deviceId", "token"})
        self.assertGreaterEqual(len(answer["token"]), 32)
        state = self.svc.state()
        self.assertNotEqual(state["code"], old_code)
        self.assertRegex(state["code"], r"^\d{6}$")
        self.assertEqual([(d["deviceId"], d["name"], d["connected"]) for d in state["devices"]],
                         [(answer["deviceId"], "KID-PC", False)])

    async def test_refused_requests_say_why_in_plain_text(self):
        await self.start()
        code, _ = self.svc.codes.current()
        wrong = "%06d" % ((int(code) + 1) % 1_000_000)
        cases = [
            (b"{not json", 400, "Bad request"),
            (b"\xff\xfe", 400, "Bad request"),
            (b"[\"123456\"]", 400, "Bad request"),
            (b"{\"deviceName\": \"PC\"}", 400, "Bad request"),
            (b"{\"code\": 123456}", 400, "Bad request"),
            (b"{\"code\": \"%s\", \"deviceName\": 7}" % code.encode(), 400, "Bad request"),
            (json.dumps({"code": wrong, "deviceName": "PC"}).encode(), 403, "Unknown or expired code"),
            (json.dumps({"code": "", "deviceName": "PC"}).encode(), 403, "Unknown or expired code"),
        ]
        for body, status, reason in cases:
            with self.subTest(body=body):
                res = await self.client.post("/api/pair", data=body,
                                             headers={"Content-Type": "application/json"})
                self.assertEqual(res.status, status)
                self.assertEqual(res.content_type, "text/plain")
                self.assertEqual(await res.text(), reason)
        self.assertEqual(self.svc.state()["devices"], [])

    async def test_code_works_once(self):
        await self.start()
        code, _ = self.svc.codes.current()
        first = await self.client.post("/api/pair", json={"code": code, "deviceName": "A"})
        again = await self.client.post("/api/pair", json={"code": code, "deviceName": "B"})
        self.assertEqual(first.status, 200)
        self.assertEqual((again.status, await again.text()), (403, "Unknown or expired code"))
        self.assertEqual(len(self.svc.state()["devices"]), 1)

    async def test_code_expires(self):
        await self.start(code_ttl=300)
        code, _ = self.svc.codes.current()
        self.clock.now += 299
        self.assertEqual(self.svc.state()["code"], code)
        self.clock.now += 1
        res = await self.client.post("/api/pair", json={"code": code, "deviceName": "A"})
        self.assertEqual(res.status, 403)
        self.assertNotEqual(self.svc.state()["code"], code)

    async def wrong_code(self, session=None):
        code, _ = self.svc.codes.current()
        wrong = "%06d" % ((int(code) + 1) % 1_000_000)
        res = await (session or self.client.session).post(self.client.make_url("/api/pair"),
                                                          json={"code": wrong, "deviceName": "X"})
        return res.status, res.headers.get("Retry-After")

    async def test_wrong_codes_are_slowed_over_all_clients_and_leave_the_code_alone(self):
        await self.start(code_ttl=600)
        code, expires = self.svc.codes.current()
        # Ten wrong codes from ten clients in ten seconds: each one still gets its plain answer.
        for _ in range(10):
            async with aiohttp.ClientSession() as client:
                self.assertEqual(await self.wrong_code(client), (403, None))
            self.clock.now += 1
        self.assertEqual(self.svc.codes.current(), (code, expires), "a wrong code replaced it")
        # The minute of the first one is not over: even the right code waits, and says so.
        cases = [
            # seconds after the first wrong code, code sent, Retry-After
            (10, "wrong", "50"),
            (30, "right", "30"),
            (59.5, "right", "1"),
        ]
        first = self.clock.now - 10
        for at, which, retry in cases:
            with self.subTest(at=at, which=which):
                self.clock.now = first + at
                guess = code if which == "right" else "%06d" % ((int(code) + 1) % 1_000_000)
                res = await self.client.post("/api/pair", json={"code": guess, "deviceName": "A"})
                self.assertEqual((res.status, res.headers.get("Retry-After")), (429, retry))
                self.assertEqual((res.content_type, await res.text()),
                                 ("text/plain", ts.PAUSED_REASON))
                self.assertEqual(self.svc.state()["pairingPausedS"], int(retry))
        self.assertEqual(self.svc.state()["devices"], [])
        # A minute after the first wrong code the pause is over and the same code pairs.
        self.clock.now = first + 60
        self.assertEqual(self.svc.state()["pairingPausedS"], 0)
        self.assertEqual(self.svc.state()["code"], code)
        res = await self.client.post("/api/pair", json={"code": code, "deviceName": "A"})
        self.assertEqual(res.status, 200, await res.text())

    async def test_the_pause_lasts_until_the_oldest_wrong_code_is_a_minute_old(self):
        await self.start()
        for _ in range(9):
            self.assertEqual(await self.wrong_code(), (403, None))
        self.clock.now += 58
        self.assertEqual(await self.wrong_code(), (403, None))
        self.assertEqual(await self.wrong_code(), (429, "2"))
        self.clock.now += 2
        # The nine old ones are out of the window; one more wrong code is allowed again.
        self.assertEqual(self.svc.guesses.counted(), 1)
        self.assertEqual(await self.wrong_code(), (403, None))
        self.assertEqual(await self.wrong_code(), (403, None))

    async def test_a_pause_reaches_the_console_and_so_does_its_end(self):
        await self.start()
        ws = await self.client.ws_connect("/api/events", protocols=(ts.EVENTS_PROTOCOL,))
        self.addAsyncCleanup(ws.close)
        self.assertEqual((await self.receive_json(ws))["pairingPausedS"], 0)
        for _ in range(10):
            await self.wrong_code()
        self.assertEqual((await self.receive_json(ws))["pairingPausedS"], 60)
        # The service's clock is the test's: the end of the pause is found when it looks again.
        self.clock.now += 60
        self.svc.timing_changed.set()
        self.assertEqual((await self.receive_json(ws))["pairingPausedS"], 0)

    async def test_browsers_are_refused_before_the_code_is_looked_at(self):
        # A code looked at either pairs or counts as a wrong guess.
        await self.start()
        same_site = "http://%s:%d" % (self.client.host, self.client.port)
        cases = [
            # Origin, content type, right code?, status, code looked at
            (None, "application/json", False, 403, True),
            (None, "application/json; charset=utf-8", True, 200, True),
            ("http://evil.example", "application/json", False, 403, False),
            ("http://evil.example", "application/json", True, 403, False),
            (same_site, "application/json", False, 403, False),
            ("null", "text/plain", False, 403, False),
            (None, "text/plain", False, 415, False),
            (None, "text/plain", True, 415, False),
            (None, "application/x-www-form-urlencoded", False, 415, False),
            (None, "multipart/form-data; boundary=x", False, 415, False),
            (None, None, False, 415, False),
        ]
        async with aiohttp.ClientSession() as bare:
            for origin, kind, right, status, looked_at in cases:
                with self.subTest(origin=origin, kind=kind, right=right):
                    code, _ = self.svc.codes.current()
                    guess = code if right else "%06d" % ((int(code) + 1) % 1_000_000)
                    headers = {"Origin": origin} if origin else {}
                    if kind:
                        headers["Content-Type"] = kind
                    devices, counted = len(self.svc.devices), self.svc.guesses.counted()
                    res = await bare.post(self.client.make_url("/api/pair"), headers=headers,
                                          skip_auto_headers=["Content-Type"],
                                          data=json.dumps({"code": guess, "deviceName": "PC"}))
                    self.assertEqual(res.status, status, await res.text())
                    self.assertEqual(len(self.svc.devices), devices + (status == 200))
                    self.assertEqual(self.svc.guesses.counted() - counted,
                                     int(looked_at and not right))
                    self.assertEqual(self.svc.codes.current()[0] != code, status == 200)

    async def test_code_with_surrounding_white_space_and_missing_name(self):
        await self.start()
        code, _ = self.svc.codes.current()
        res = await self.client.post("/api/pair", json={"code": " %s\n" % code})
        self.assertEqual(res.status, 200)
        self.assertEqual(self.svc.state()["devices"][0]["name"], "Unnamed PC")


class LinkTest(ServiceCase):
    async def test_unknown_or_missing_token_gets_401(self):
        await self.start()
        token = (await self.pair())["token"]
        cases = [
            {},
            {"Authorization": "Bearer "},
            {"Authorization": "Bearer nope"},
            {"Authorization": "Bearer " + token[:-1]},
            {"Authorization": "Basic " + token},
        ]
        for headers in cases:
            with self.subTest(headers=headers):
                with self.assertRaises(aiohttp.WSServerHandshakeError) as caught:
                    await self.client.ws_connect("/ws", headers=headers)
                self.assertEqual(caught.exception.status, 401)

    async def test_hello_and_disconnect_are_recorded(self):
        await self.start()
        dev = await self.pair()
        ws = await self.connect(dev["token"])
        await self.send(ws, type="hello", agentVersion="0.1.0")
        await self.eventually(lambda: len(self.device(dev["deviceId"])["events"]) == 2)
        d = self.device(dev["deviceId"])
        self.assertTrue(d["connected"])
        self.assertEqual(d["agentVersion"], "0.1.0")
        self.assertEqual([e["type"] for e in d["events"]], ["connect", "hello"])
        await ws.close()
        await self.eventually(lambda: not self.device(dev["deviceId"])["connected"])
        self.assertEqual(self.device(dev["deviceId"])["events"][-1]["type"], "disconnect")

    async def test_junk_from_the_agent_is_ignored(self):
        await self.start()
        dev = await self.pair()
        ws = await self.connect(dev["token"])
        for junk in ["not json", "[1,2]", "null", '{"type":"timer.start"}', '{"type":"ack","timerId":5}']:
            await ws.send_str(junk)
        await self.send(ws, type="hello", agentVersion="0.1.0")
        await self.eventually(lambda: self.device(dev["deviceId"])["agentVersion"])
        self.assertEqual([e["type"] for e in self.device(dev["deviceId"])["events"]],
                         ["connect", "hello"])

    async def test_timer_is_forwarded_acknowledged_changed_and_cancelled(self):
        await self.start()
        dev = await self.pair()
        ws = await self.connect(dev["token"])
        message = "Zeit zum Abendessen 🍝"
        res = await self.post("/api/timer", {"deviceId": dev["deviceId"], "message": message,
                                             "seconds": 300})
        self.assertEqual(res.status, 200)
        started = await res.json()
        self.assertTrue(started["delivered"])
        timer_id = started["timerId"]
        self.assertEqual(await self.receive_json(ws), {"type": "timer.start", "timerId": timer_id,
                                                       "message": message, "remainingS": 300})

        await self.send(ws, type="ack", timerId=timer_id)
        await self.eventually(lambda: self.device(dev["deviceId"])["timer"]["acked"])
        self.assertEqual(self.device(dev["deviceId"])["events"][-1]["timerId"], timer_id)

        self.clock.now += 100
        for change, expect in [({"add": 60}, 260), ({"set": 10}, 10), ({"add": -100}, 0),
                               ({"set": 90000}, 86400)]:
            with self.subTest(change=change):
                res = await self.post("/api/timer/update", {"timerId": timer_id, **change})
                self.assertEqual((await res.json())["remainingS"], expect)
                self.assertEqual(await self.receive_json(ws), {"type": "timer.update",
                                                               "timerId": timer_id,
                                                               "remainingS": expect})

        res = await self.post("/api/timer/cancel", {"timerId": timer_id})
        self.assertEqual(res.status, 200)
        self.assertEqual(await self.receive_json(ws), {"type": "timer.cancel", "timerId": timer_id})
        self.assertEqual(self.device(dev["deviceId"])["timer"]["status"], "cancelled")
        for path, body in [("/api/timer/update", {"timerId": timer_id, "add": 60}),
                           ("/api/timer/cancel", {"timerId": timer_id})]:
            res = await self.post(path, body)
            self.assertEqual(res.status, 409, path)

    async def test_dismiss_and_done(self):
        await self.start()
        dev = await self.pair()
        ws = await self.connect(dev["token"])
        res = await self.post("/api/timer", {"deviceId": dev["deviceId"], "message": "", "seconds": 5})
        timer_id = (await res.json())["timerId"]
        await self.receive_json(ws)
        self.clock.now += 5
        self.assertEqual(self.device(dev["deviceId"])["timer"]["status"], "done")
        await self.send(ws, type="dismiss", timerId=timer_id)
        await self.eventually(lambda: self.device(dev["deviceId"])["timer"]["status"] == "dismissed")

    async def test_timer_requests_are_checked(self):
        await self.start()
        dev = await self.pair()
        good = {"deviceId": dev["deviceId"], "message": "ok", "seconds": 60}
        cases = [
            ({**good, "deviceId": "d-unknown"}, 404),
            ({**good, "message": "x" * 141}, 400),
            ({**good, "message": "🎮" * 140}, 200),  # code points, not bytes or UTF-16 units
            ({**good, "message": None}, 400),
            ({**good, "seconds": -1}, 400),
            ({**good, "seconds": 86401}, 400),
            ({**good, "seconds": 0}, 200),
            ({**good, "seconds": 86400}, 200),
            ({**good, "seconds": 1.5}, 400),
            ({**good, "seconds": "60"}, 400),
            ({**good, "seconds": True}, 400),
        ]
        for body, status in cases:
            with self.subTest(body=body):
                res = await self.post("/api/timer", body)
                self.assertEqual(res.status, status, await res.text())
        res = await self.client.post("/api/timer", data=json.dumps(good),
                                     headers={"Content-Type": "text/plain"})
        self.assertEqual(res.status, 415)
        res = await self.client.post("/api/timer/update", json={"timerId": "t-x", "add": 5})
        self.assertEqual(res.status, 404)

    async def test_update_needs_exactly_one_whole_change(self):
        await self.start()
        dev = await self.pair()
        res = await self.post("/api/timer", {"deviceId": dev["deviceId"], "message": "", "seconds": 60})
        timer_id = (await res.json())["timerId"]
        for body in [{}, {"add": 1, "set": 2}, {"add": 1.5}, {"set": "10"}]:
            with self.subTest(body=body):
                res = await self.post("/api/timer/update", {"timerId": timer_id, **body})
                self.assertEqual(res.status, 400)

    async def test_timer_started_while_offline_arrives_on_connect(self):
        await self.start()
        dev = await self.pair()
        res = await self.post("/api/timer", {"deviceId": dev["deviceId"], "message": "later",
                                             "seconds": 120})
        started = await res.json()
        self.assertFalse(started["delivered"])
        self.clock.now += 20
        ws = await self.connect(dev["token"])
        self.assertEqual(await self.receive_json(ws), {"type": "timer.start",
                                                       "timerId": started["timerId"],
                                                       "message": "later", "remainingS": 100})

    async def test_new_timer_replaces_the_running_one(self):
        await self.start()
        dev = await self.pair()
        first = await (await self.post("/api/timer", {"deviceId": dev["deviceId"], "message": "a",
                                                      "seconds": 60})).json()
        second = await (await self.post("/api/timer", {"deviceId": dev["deviceId"], "message": "b",
                                                       "seconds": 60})).json()
        self.assertNotEqual(first["timerId"], second["timerId"])
        res = await self.post("/api/timer/update", {"timerId": first["timerId"], "add": 60})
        self.assertEqual(res.status, 409)
        self.assertEqual(self.device(dev["deviceId"])["timer"]["timerId"], second["timerId"])

    async def test_forgotten_device_is_dropped_and_refused(self):
        await self.start()
        dev = await self.pair()
        ws = await self.connect(dev["token"])
        res = await self.post("/api/device/forget", {"deviceId": dev["deviceId"]})
        self.assertEqual(res.status, 200)
        msg = await asyncio.wait_for(ws.receive(), WAIT)
        self.assertEqual((msg.type, msg.data), (WSMsgType.CLOSE, 1008))
        with self.assertRaises(aiohttp.WSServerHandshakeError) as caught:
            await self.client.ws_connect("/ws", headers={"Authorization": "Bearer " + dev["token"]})
        self.assertEqual(caught.exception.status, 401)


class PingTest(ServiceCase):
    async def test_pings_come_at_the_configured_interval(self):
        await self.start(ping_interval=0.2)
        dev = await self.pair()
        ws = await self.connect(dev["token"], autoping=False)
        seen = []
        while len(seen) < 3:
            msg = await asyncio.wait_for(ws.receive(), WAIT)
            if msg.type == WSMsgType.PING:
                seen.append(time.monotonic())
                await ws.pong(msg.data)
        gaps = [b - a for a, b in zip(seen, seen[1:])]
        self.assertTrue(all(g >= 0.15 for g in gaps), gaps)
        self.assertTrue(self.device(dev["deviceId"])["connected"])

    async def test_agent_that_never_answers_pings_is_dropped(self):
        await self.start(ping_interval=0.1)
        dev = await self.pair()
        ws = await self.connect(dev["token"], autoping=False)
        while True:
            msg = await asyncio.wait_for(ws.receive(), WAIT)
            if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSED):
                break
        await self.eventually(lambda: not self.device(dev["deviceId"])["connected"])

    def test_default_interval_keeps_the_agent_inside_its_75_second_watchdog(self):
        args = ts.parse_args([])
        self.assertEqual(args.ping_interval, 30.0)


class PersistenceTest(ServiceCase):
    async def test_devices_survive_a_restart_and_tokens_are_stored_hashed(self):
        with tempfile.TemporaryDirectory() as folder:
            db = str(Path(folder) / "sub" / "devices.sqlite")
            await self.start(db)
            dev = await self.pair("KID-PC")
            await self.client.close()

            raw = Path(db).read_bytes()
            self.assertNotIn(dev["token"].encode(), raw)
            self.assertIn(hashlib.sha256(dev["token"].encode()).hexdigest().encode(), raw)
            self.assertEqual(Path(db).stat().st_mode & 0o777, 0o600)

            await self.start(db)
            self.assertEqual([(d["deviceId"], d["name"]) for d in self.svc.state()["devices"]],
                             [(dev["deviceId"], "KID-PC")])
            ws = await self.connect(dev["token"])
            await self.send(ws, type="hello", agentVersion="0.1.0")
            await self.eventually(lambda: self.device(dev["deviceId"])["connected"])

    async def test_in_memory_store_forgets_on_restart(self):
        await self.start()
        dev = await self.pair()
        await self.client.close()
        await self.start()
        with self.assertRaises(aiohttp.WSServerHandshakeError) as caught:
            await self.client.ws_connect("/ws", headers={"Authorization": "Bearer " + dev["token"]})
        self.assertEqual(caught.exception.status, 401)


class ConsoleTest(ServiceCase):
    async def test_parent_side_answers_this_computer_only(self):
        app = ts.make_app(ts.Service(ts.DeviceStore(":memory:")))

        async def passed(request):
            return web.Response(text="passed")

        cases = [
            # method, path, remote, extra headers, passes
            ("GET", "/api/state", "127.0.0.1", {}, True),
            ("GET", "/", "::1", {}, True),
            ("GET", "/api/state", "192.0.2.7", {}, False),
            ("GET", "/", "192.0.2.7", {}, False),
            ("GET", "/api/events", "10.1.2.3", {}, False),
            ("POST", "/api/timer", "192.0.2.7", {}, False),
            ("POST", "/api/pair", "192.0.2.7", {}, True),
            ("GET", "/ws", "192.0.2.7", {}, True),
            ("GET", "/api/state", "127.0.0.1", {"Host": "rebound.example:8765"}, False),
            ("GET", "/api/state", "127.0.0.1", {"Host": "localhost:8765"}, True),
            ("GET", "/api/state", "127.0.0.1", {"Host": "localhost.rebound.example:8765"}, False),
            ("GET", "/api/state", "127.0.0.1", {"Host": "127.0.0.1.rebound.example"}, False),
            ("GET", "/api/state", "127.0.0.1", {"Host": "localhostrebound.example"}, False),
            # No host name can be read from these at all.
            ("GET", "/api/state", "127.0.0.1", {"Host": "127.0.0.1[:8765"}, False),
            ("GET", "/api/state", "127.0.0.1", {"Host": "localhost\uff03.rebound.example"}, False),
            ("POST", "/api/timer", "127.0.0.1", {"Origin": "http://evil.example"}, False),
            ("POST", "/api/timer", "127.0.0.1", {"Origin": "http://127.0.0.1:8765"}, True),
            ("GET", "/api/events", "127.0.0.1", {"Origin": "http://evil.example"}, False),
            # A sandboxed frame or a file says "null"; the same host on another port or scheme is
            # another site.
            ("POST", "/api/timer", "127.0.0.1", {"Origin": "null"}, False),
            ("POST", "/api/timer", "127.0.0.1", {"Origin": "http://127.0.0.1:9999"}, False),
            ("POST", "/api/timer", "127.0.0.1", {"Origin": "https://127.0.0.1:8765"}, False),
        ]
        for method, path, remote, headers, passes in cases:
            with self.subTest(method=method, path=path, remote=remote, headers=headers):
                request = make_mocked_request(method, path, app=app,
                                              headers={"Host": "127.0.0.1:8765", **headers})
                res = await ts.console_guard(request.clone(remote=remote), passed)
                self.assertEqual(res.status, 200 if passes else 403, res.text)
        app[ts.SERVICE].store.close()

    async def test_console_page_and_its_files_are_served_with_a_strict_policy(self):
        await self.start()
        for path, kind in [("/", "text/html"), ("/console.js", "text/javascript"),
                           ("/console.css", "text/css")]:
            with self.subTest(path=path):
                res = await self.client.get(path)
                self.assertEqual(res.status, 200)
                self.assertEqual(res.content_type, kind)
                self.assertIn("script-src 'self'", res.headers["Content-Security-Policy"])
        page = await (await self.client.get("/")).text()
        self.assertIn("Add device", page)
        self.assertIn("loopback", page)
        script = await (await self.client.get("/console.js")).text()
        self.assertNotIn("innerHTML", script)

    async def test_screen_view_is_framed_from_its_one_loopback_origin(self):
        screen = "http://127.0.0.1:6080/vnc.html#autoconnect=true&password=secret12"
        cases = [
            ("", None),
            (screen, "frame-src http://127.0.0.1:6080"),
        ]
        for url, frame_src in cases:
            with self.subTest(url=url):
                await self.start(screen_url=url)
                res = await self.client.get("/")
                policy = res.headers["Content-Security-Policy"]
                self.assertIn("frame-ancestors 'none'", policy)
                self.assertIn("default-src 'none'", policy)
                if frame_src is None:
                    self.assertNotIn("frame-src", policy)
                else:
                    self.assertTrue(policy.endswith("; " + frame_src), policy)
                state = await (await self.client.get("/api/state")).json()
                self.assertEqual(state["screenUrl"], url)

    def test_screen_view_must_be_a_loopback_web_page_named_in_a_private_file(self):
        cases = [
            ("http://127.0.0.1:6080/vnc.html", "http://127.0.0.1:6080"),
            ("https://localhost:6080/vnc.html#password=x", "https://localhost:6080"),
            ("http://[::1]:6080/", "http://[::1]:6080"),
            ("http://192.168.1.5:6080/vnc.html", None),
            ("http://127.0.0.1.evil.example:6080/", None),
            ("http://user@127.0.0.1:6080/", None),
            ("javascript:alert(1)//127.0.0.1", None),
            ("ws://127.0.0.1:6080/", None),
            ("127.0.0.1:6080", None),
        ]
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        named = Path(folder.name) / "screen-url"
        for url, origin in cases:
            with self.subTest(url=url):
                named.write_text(url + "\n")
                named.chmod(0o600)
                if origin is None:
                    with self.assertRaises(ValueError):
                        ts.screen_origin(url)
                    with self.assertRaises(SystemExit), redirect_stderr(io.StringIO()):
                        ts.parse_args(["--screen-url-file", str(named)])
                else:
                    self.assertEqual(ts.screen_origin(url), origin)
                    self.assertEqual(ts.parse_args(["--screen-url-file", str(named)]).screen_url, url)
        # The address holds the viewer's password, so a file that others may read is refused.
        url = "http://127.0.0.1:6080/vnc.html#password=secret12"
        for mode, taken in [(0o600, True), (0o400, True), (0o640, False), (0o604, False),
                            (0o620, False)]:
            with self.subTest(mode=oct(mode)):
                named.write_text(url + "\n")
                named.chmod(mode)
                if taken:
                    self.assertEqual(ts.parse_args(["--screen-url-file", str(named)]).screen_url, url)
                else:
                    with self.assertRaises(SystemExit), redirect_stderr(io.StringIO()) as err:
                        ts.parse_args(["--screen-url-file", str(named)])
                    self.assertIn("chmod 600", err.getvalue())
                    self.assertNotIn("secret12", err.getvalue())

    async def test_events_stream_pushes_state_on_every_change(self):
        await self.start()
        events = await self.client.ws_connect("/api/events")
        self.addAsyncCleanup(events.close)
        first = await self.receive_json(events)
        self.assertEqual(first["devices"], [])
        dev = await self.pair("KID-PC")
        state = await self.receive_json(events)
        self.assertEqual([d["deviceId"] for d in state["devices"]], [dev["deviceId"]])
        self.assertNotEqual(state["code"], first["code"])

        ws = await self.connect(dev["token"])
        await self.send(ws, type="hello", agentVersion="0.1.0")
        while not any(e["type"] == "hello" for e in state["devices"][0]["events"]):
            state = await self.receive_json(events)
        self.assertTrue(state["devices"][0]["connected"])


class ConsoleKeyTest(ServiceCase):
    async def test_every_console_path_wants_the_runs_key_and_the_device_paths_do_not(self):
        await self.start()
        key = self.svc.console_key
        dev = await self.pair()
        running = (await (await self.post("/api/timer", {"deviceId": dev["deviceId"], "message": "",
                                                         "seconds": 60})).json())["timerId"]
        bearer = {"Authorization": "Bearer " + dev["token"]}
        bodies = {
            "/api/timer/update": {"timerId": running, "add": 1},
            "/api/timer/cancel": {"timerId": running},
            "/api/timer": {"deviceId": dev["deviceId"], "message": "", "seconds": 60},
            "/api/device/forget": {"deviceId": dev["deviceId"]},
        }
        with_key = {ts.KEY_HEADER: key}
        wrong_key = {ts.KEY_HEADER: key[:-1] + ("0" if key[-1] != "0" else "1")}
        cases = [
            # method, path, headers, WebSocket subprotocols, status
            ("GET", "/", {}, (), 200),  # the page itself holds no secret
            ("GET", "/api/state", {}, (), 401),
            ("GET", "/api/state", wrong_key, (), 403),
            ("GET", "/api/state", {ts.KEY_HEADER: ""}, (), 403),
            ("GET", "/api/state", with_key, (), 200),
            ("GET", "/api/nothing-here", {}, (), 401),
            ("WS", "/api/events", {}, (), 401),
            ("WS", "/api/events", {}, ("vrel-console", "key." + key[:-1]), 403),
            ("WS", "/api/events", {}, ("vrel-console", "key." + key), 101),
            ("WS", "/api/events", with_key, (), 101),
            ("WS", "/ws", bearer, (), 101),
            ("POST", "/api/pair", {}, (), 200),
        ]
        for path in bodies:
            cases += [("POST", path, {}, (), 401), ("POST", path, wrong_key, (), 403)]
        # In this order: the last one forgets the device.
        cases += [("POST", path, with_key, (), 200) for path in bodies]
        async with aiohttp.ClientSession() as bare:
            for method, path, headers, protocols, status in cases:
                with self.subTest(method=method, path=path, headers=headers, protocols=protocols):
                    url = self.client.make_url(path)
                    if method == "WS":
                        try:
                            async with bare.ws_connect(url, headers=headers, protocols=protocols) as ws:
                                answer = (101, ws.protocol)
                        except aiohttp.WSServerHandshakeError as e:
                            answer = (e.status, None)
                        self.assertEqual(answer, (status, protocols[0] if status == 101 and protocols
                                                  else None))
                        continue
                    if path == "/api/pair":
                        body = {"code": self.svc.codes.current()[0], "deviceName": "B"}
                    else:
                        body = bodies.get(path)
                    res = await bare.request(method, url, headers=headers, json=body)
                    self.assertEqual(res.status, status, await res.text())


class CommandLineTest(unittest.IsolatedAsyncioTestCase):
    """The program as `make run` and the agent's tests start it: the first stdout line finds it."""

    async def run_service(self, *options, stderr=subprocess.DEVNULL):
        proc = await asyncio.create_subprocess_exec(
            "/usr/bin/python3", str(SERVICE_DIR / "timer_service.py"), "--port", "0", "--memory",
            *options, stdout=subprocess.PIPE, stderr=stderr)

        async def stop():
            if proc.returncode is None:
                proc.kill()
                await proc.wait()
        self.addAsyncCleanup(stop)
        first = json.loads(await asyncio.wait_for(proc.stdout.readline(), WAIT * 2))
        return proc, first

    async def test_first_line_names_a_working_address_and_code(self):
        with tempfile.TemporaryDirectory() as folder:
            cert, key = Path(folder) / "cert.pem", Path(folder) / "key.pem"
            make_cert = ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                         "-keyout", str(key), "-out", str(cert)]
            await asyncio.to_thread(subprocess.run, make_cert, check=True, capture_output=True,
                                    timeout=60)
            trusted = ssl.create_default_context(cafile=str(cert))
            cases = [
                ((), r"^http://127\.0\.0\.1:\d+$", None),
                (("--tls-cert", str(cert), "--tls-key", str(key), "--url-host", "localhost"),
                 r"^https://localhost:\d+$", trusted),
            ]
            keys = set()
            for options, url_pattern, tls in cases:
                with self.subTest(options=options):
                    proc, first = await self.run_service(*options)
                    keys.add(first["consoleKey"])
                    self.assertEqual(set(first), {"url", "code", "consoleKey"})
                    self.assertRegex(first["url"], url_pattern)
                    self.assertRegex(first["code"], r"^\d{6}$")
                    self.assertRegex(first["consoleKey"], r"^[0-9a-f]{32}$")
                    async with aiohttp.ClientSession() as http:
                        for headers, status in [({}, 401),
                                                ({ts.KEY_HEADER: first["consoleKey"]}, 200)]:
                            res = await http.get(first["url"] + "/api/state", ssl=tls,
                                                 headers=headers)
                            self.assertEqual(res.status, status)
                        res = await http.post(first["url"] + "/api/pair", ssl=tls,
                                              json={"code": first["code"], "deviceName": "PC"})
                        self.assertEqual(res.status, 200)
                        token = (await res.json())["token"]
                        ws_url = "ws" + first["url"][len("http"):] + "/ws"
                        async with http.ws_connect(ws_url, ssl=tls,
                                                   headers={"Authorization": "Bearer " + token}) as ws:
                            proc.send_signal(signal.SIGTERM)
                            msg = await asyncio.wait_for(ws.receive(), WAIT)
                            self.assertEqual((msg.type, msg.data), (WSMsgType.CLOSE, 1001))
                    self.assertEqual(await asyncio.wait_for(proc.wait(), WAIT), 0)
                    self.assertEqual(await proc.stdout.read(), b"")
            self.assertEqual(len(keys), len(cases), "each start makes a key of its own")


    async def test_the_log_shows_text_from_outside_escaped(self):
        cases = [
            # device name, as the log shows it
            ("KID-PC", "KID-PC"),
            ("Zoë's PC", "Zoë's PC"),
            ("PC\n2027-01-02 06:00:00,000 paired ADMIN as d-000000000000",
             "PC\\n2027-01-02 06:00:00,000 paired ADMIN as d-000000000000"),
            ("a\rb\tc", "a\\rb\\tc"),
            ("a literal \\n", "a literal \\\\n"),
            ("\x1b[2Jclear\x7f", "\\x1b[2Jclear\\x7f"),
            ("next\x85line\u2028and\u2029paragraph", "next\\x85line\\u2028and\\u2029paragraph"),
            ("\u202eCP-DIK\u202c", "\\u202eCP-DIK\\u202c"),
            ("\u200e\u200f\u061c marks", "\\u200e\\u200f\\u061c marks"),
            ("zero\u200bwidth\u200c\u200d\u2060", "zero\\u200bwidth\\u200c\\u200d\\u2060"),
            ("\ufeffbom", "\\ufeffbom"),
            ("tag\U000e0041", "tag\\U000e0041"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            log_path = Path(folder) / "service.log"
            with open(log_path, "wb") as log_file:
                proc, first = await self.run_service("-v", stderr=log_file)
            headers = {ts.KEY_HEADER: first["consoleKey"]}
            async with aiohttp.ClientSession() as http:
                for name, _ in cases:
                    state = await (await http.get(first["url"] + "/api/state", headers=headers)).json()
                    res = await http.post(first["url"] + "/api/pair",
                                          json={"code": state["code"], "deviceName": name})
                    self.assertEqual(res.status, 200, name)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(await asyncio.wait_for(proc.wait(), WAIT), 0)
            lines = log_path.read_text(encoding="utf-8").splitlines()
        paired = [line.split(" ", 2)[2] for line in lines if " paired " in line]
        self.assertEqual(len(paired), len(cases), lines)
        for (name, shown), line in zip(cases, paired):
            with self.subTest(name=name):
                self.assertRegex(line, r"^paired .* as d-[0-9a-f]{12}$")
                self.assertEqual(line[len("paired "):line.rindex(" as ")], shown)

    async def test_a_host_name_that_cannot_be_read_is_refused_and_logged_escaped(self):
        # Python's URL parser fails on these, quoting the last one in its error.
        hosts = ["127.0.0.1[:8765", "\u202eevil\uff03.example"]
        with tempfile.TemporaryDirectory() as folder:
            log_path = Path(folder) / "service.log"
            with open(log_path, "wb") as log_file:
                proc, first = await self.run_service("-v", stderr=log_file)
            port = int(first["url"].rsplit(":", 1)[1])
            for host in hosts:
                with self.subTest(host=host):
                    reader, writer = await asyncio.open_connection("127.0.0.1", port)
                    writer.write(b"GET /api/state HTTP/1.1\r\nHost: %s\r\n%s: %s\r\n"
                                 b"Connection: close\r\n\r\n"
                                 % (host.encode("utf-8"), ts.KEY_HEADER.encode(),
                                    first["consoleKey"].encode()))
                    status = await asyncio.wait_for(reader.readline(), WAIT)
                    writer.close()
                    self.assertEqual(status.split(b" ")[1], b"403", status)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(await asyncio.wait_for(proc.wait(), WAIT), 0)
            lines = log_path.read_text(encoding="utf-8").splitlines()
        self.assertEqual(sum('"GET /api/state HTTP/1.1" 403 ' in line for line in lines), 2, lines)
        for line in lines:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} [ -~]*$")


class LogFormatterTest(unittest.TestCase):
    def test_a_traceback_is_one_escaped_line_under_its_message(self):
        try:
            raise ValueError("netloc '\u202eevil\uff03\n2027-01-02 06:00:00,000 paired ADMIN'")
        except ValueError:
            record = logging.LogRecord("aiohttp.server", logging.ERROR, __file__, 1,
                                       "Error handling request", None, sys.exc_info())
        record.stack_info = "Stack (most recent call last):\n  File \"x\"\n\\n"
        lines = ts.LogFormatter("%(message)s").format(record).split("\n")
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(lines[0], "Error handling request")
        self.assertRegex(lines[1], r"^Traceback \(most recent call last\):\\n  File ")
        self.assertTrue(lines[1].endswith(
            "ValueError: netloc '\\u202eevil\uff03\\n2027-01-02 06:00:00,000 paired ADMIN'"), lines[1])
        self.assertEqual(lines[2], 'Stack (most recent call last):\\n  File "x"\\n\\\\n')


if __name__ == "__main__":
    unittest.main()
