#!/usr/bin/python3
"""Local VREL! timer service: pairing, the agents' WebSocket link and the parent console.

Run it with Debian's python3 (it needs python3-aiohttp):

    /usr/bin/python3 tools/service/timer_service.py --port 0 --memory

The first line on stdout is one JSON object, {"url": ..., "code": ..., "consoleKey": ...};
everything else goes to stderr.
"""

import argparse
import asyncio
import hashlib
import hmac
import ipaddress
import json
import logging
import math
import os
import secrets
import signal
import socket
import sqlite3
import ssl
import sys
import time
import unicodedata
from collections import deque
from pathlib import Path
from urllib.parse import urlsplit

from aiohttp import WSMsgType, web

log = logging.getLogger("vrel-service")

STATIC_DIR = Path(__file__).resolve().parent / "static"
STATIC_FILES = {
    "/": ("index.html", "text/html"),
    "/console.js": ("console.js", "text/javascript"),
    "/console.css": ("console.css", "text/css"),
}

MAX_MESSAGE_CHARS = 140
MAX_SECONDS = 86400
# What the agent accepts in one message; its own replies are far smaller.
MAX_WS_MESSAGE = 4096
MAX_NAME_CHARS = 100
# The agent shows a refusal's text with a full stop after it.
PAUSED_REASON = "Too many wrong codes: pairing is paused. Try again in a minute"
EVENTS_KEPT = 20
AGENT_EVENTS = ("hello", "ack", "dismiss")

# Paths an agent uses; everything else is the parent's side.
DEVICE_PATHS = ("/api/pair", "/ws")

# The parent's side answers only requests that carry this run's key. A browser's WebSocket can send
# no header of its own, only subprotocols, so the console offers the key as "key.<key>" beside
# EVENTS_PROTOCOL, which is the one the service picks.
KEY_HEADER = "X-Console-Key"
KEY_PROTOCOL_PREFIX = "key."
EVENTS_PROTOCOL = "vrel-console"

CONSOLE_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; "
                  "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                  "frame-ancestors 'none'")
CONSOLE_HEADERS = {
    "Content-Security-Policy": CONSOLE_POLICY,
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


def screen_origin(url):
    """The origin of the screen viewer's page, which must be served on loopback over http(s)."""
    parts = urlsplit(url)
    if (parts.scheme not in ("http", "https") or not parts.hostname or parts.username is not None
            or not loopback_host(parts.netloc)):
        raise ValueError("the screen viewer must be an http(s) page on a loopback address")
    return "%s://%s" % (parts.scheme, parts.netloc)


def console_headers(screen_url):
    """The console's headers; a screen viewer adds its one origin as the only frame source."""
    if not screen_url:
        return CONSOLE_HEADERS
    policy = CONSOLE_POLICY + "; frame-src " + screen_origin(screen_url)
    return {**CONSOLE_HEADERS, "Content-Security-Policy": policy}


LOG_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def escaped(text):
    """Text from outside as one visible line of the log.

    Line breaks of every kind, other control characters and the invisible format characters
    (bidi controls, zero-width ones, the byte-order mark) become escapes, and so does the
    backslash that starts them, so that no name can end a line, forge one or reorder it.
    """
    out = []
    for ch in text:
        if ch in LOG_ESCAPES:
            out.append(LOG_ESCAPES[ch])
        elif unicodedata.category(ch) in ("Cc", "Cf", "Cs", "Zl", "Zp"):
            point = ord(ch)
            out.append("\\x%02x" % point if point < 0x100 else
                       "\\u%04x" % point if point < 0x10000 else "\\U%08x" % point)
        else:
            out.append(ch)
    return "".join(out)


class LogFormatter(logging.Formatter):
    """Every message is escaped whole: device names, codes and anything else from a request
    reach the log only through it, aiohttp's own lines included. So is an error's traceback,
    whose message may quote a request (a Host header, say): one escaped line under its message."""

    def formatMessage(self, record):
        record.message = escaped(record.message)
        return super().formatMessage(record)

    def formatException(self, ei):
        return escaped(super().formatException(ei))

    def formatStack(self, stack_info):
        return escaped(super().formatStack(stack_info))


def default_db_path():
    state = os.environ.get("XDG_STATE_HOME") or os.path.join(Path.home(), ".local", "state")
    return os.path.join(state, "vrel-service", "devices.sqlite")


def hash_token(token):
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


class DeviceStore:
    """Paired devices in SQLite. Only a SHA-256 of each token is kept, so the file leaks none."""

    def __init__(self, path):
        if path != ":memory:":
            folder = os.path.dirname(os.path.abspath(path))
            os.makedirs(folder, mode=0o700, exist_ok=True)
            # Create it private before sqlite opens it with the default mode.
            os.close(os.open(path, os.O_CREAT | os.O_RDWR, 0o600))
        self._db = sqlite3.connect(path)
        self._db.execute(
            "CREATE TABLE IF NOT EXISTS devices ("
            " id TEXT PRIMARY KEY,"
            " name TEXT NOT NULL,"
            " token_sha256 TEXT NOT NULL UNIQUE,"
            " paired_at REAL NOT NULL)"
        )
        self._db.commit()

    def add(self, name, paired_at):
        device_id = "d-" + secrets.token_hex(6)
        token = secrets.token_urlsafe(32)
        with self._db:
            self._db.execute(
                "INSERT INTO devices (id, name, token_sha256, paired_at) VALUES (?, ?, ?, ?)",
                (device_id, name, hash_token(token), paired_at),
            )
        return device_id, token

    def find_by_token(self, token):
        row = self._db.execute(
            "SELECT id FROM devices WHERE token_sha256 = ?", (hash_token(token),)
        ).fetchone()
        return row[0] if row else None

    def remove(self, device_id):
        with self._db:
            self._db.execute("DELETE FROM devices WHERE id = ?", (device_id,))

    def all(self):
        return self._db.execute(
            "SELECT id, name, paired_at FROM devices ORDER BY paired_at, id"
        ).fetchall()

    def close(self):
        self._db.close()


class PairingCodes:
    """One current 6-digit code, as the web app's "Add device" card shows it.

    A code works once and expires after `ttl` seconds. Wrong guesses leave it alone: the parent
    may be reading it out at that moment. The guesses are slowed instead (GuessLimit).
    """

    def __init__(self, ttl, clock):
        self._ttl = ttl
        self._clock = clock
        self._new()

    def _new(self):
        self._code = "%06d" % secrets.randbelow(1_000_000)
        self._expires = self._clock() + self._ttl

    def current(self):
        if self._clock() >= self._expires:
            self._new()
        return self._code, self._expires

    def redeem(self, code):
        current, _ = self.current()
        if hmac.compare_digest(code.encode("utf-8"), current.encode("utf-8")):
            self._new()
            return True
        return False


class GuessLimit:
    """At most `allowed` wrong codes in any `window` seconds, over all clients together.

    One budget for everyone: a guesser cannot spread over many addresses or connections. Once
    it is spent, pairing pauses until the oldest wrong code of the window is `window` seconds
    old. With ten a minute, a code that lives ten minutes meets 100 of its million possible
    guesses: even odds only after about seven weeks of guessing without a break, all the while
    the console saying that pairing is paused.
    """

    def __init__(self, allowed, window, clock):
        self._allowed = allowed
        self._window = window
        self._clock = clock
        self._wrong = deque()

    def _forget_old(self):
        horizon = self._clock() - self._window
        while self._wrong and self._wrong[0] <= horizon:
            self._wrong.popleft()

    def paused_for(self):
        """Seconds until pairing takes codes again; 0 when it does now."""
        self._forget_old()
        if len(self._wrong) < self._allowed:
            return 0.0
        return self._wrong[0] + self._window - self._clock()

    def counted(self):
        """Wrong codes counted in the current window."""
        self._forget_old()
        return len(self._wrong)

    def wrong(self):
        self._wrong.append(self._clock())


class Timer:
    def __init__(self, timer_id, device_id, message, seconds, now):
        self.id = timer_id
        self.device_id = device_id
        self.message = message
        self.ends_at = now + seconds
        self.status = "running"  # or "cancelled", "dismissed", "replaced"
        self.acked = False

    def remaining(self, now):
        return max(0, math.ceil(self.ends_at - now))

    def active(self):
        return self.status == "running"


class Device:
    def __init__(self, device_id, name, paired_at):
        self.id = device_id
        self.name = name
        self.paired_at = paired_at
        self.links = set()
        self.events = deque(maxlen=EVENTS_KEPT)
        self.agent_version = ""
        self.timer = None


class Service:
    def __init__(self, store, *, ping_interval=30.0, code_ttl=600.0, wrong_codes_allowed=10,
                 wrong_code_window=60.0, clock=time.time, screen_url=""):
        self.store = store
        # Made anew for every start: it is what tells the owner from other local users.
        self.console_key = secrets.token_hex(16)
        # The page that shows this PC's screen in the browser (`make run` on a display of its own).
        self.screen_url = screen_url
        self.ping_interval = ping_interval
        self.clock = clock
        self.codes = PairingCodes(code_ttl, clock)
        self.guesses = GuessLimit(wrong_codes_allowed, wrong_code_window, clock)
        # Set when a pause begins: the rotator then pushes the state and wakes again at its end.
        self.timing_changed = asyncio.Event()
        self.devices = {}
        self.timers = {}
        self.watchers = set()
        self._push_pending = False
        for device_id, name, paired_at in store.all():
            self.devices[device_id] = Device(device_id, name, paired_at)

    # --- what the console sees -------------------------------------------------------

    def state(self):
        now = self.clock()
        code, expires = self.codes.current()
        devices = []
        for d in self.devices.values():
            timer = None
            if d.timer is not None:
                t = d.timer
                remaining = t.remaining(now)
                status = "done" if t.active() and remaining == 0 else t.status
                timer = {"timerId": t.id, "message": t.message, "remainingS": remaining,
                         "status": status, "acked": t.acked}
            devices.append({
                "deviceId": d.id,
                "name": d.name,
                "pairedAt": d.paired_at,
                "connected": bool(d.links),
                "agentVersion": d.agent_version,
                "timer": timer,
                "events": list(d.events),
            })
        return {"code": code, "codeExpiresS": max(0, math.ceil(expires - now)),
                "pairingPausedS": math.ceil(self.guesses.paused_for()),
                "pingIntervalS": self.ping_interval, "screenUrl": self.screen_url,
                "devices": devices}

    def changed(self):
        """Push the new state to every console, once per turn of the event loop."""
        if self._push_pending or not self.watchers:
            return
        self._push_pending = True
        asyncio.get_running_loop().call_soon(lambda: asyncio.ensure_future(self._push()))

    async def _push(self):
        self._push_pending = False
        text = json.dumps(self.state())
        for ws in list(self.watchers):
            try:
                await ws.send_str(text)
            except (ConnectionError, RuntimeError):
                self.watchers.discard(ws)

    def record(self, device, kind, timer_id=""):
        device.events.append({"type": kind, "timerId": timer_id, "at": self.clock()})
        self.changed()

    # --- pairing and devices ---------------------------------------------------------

    def pair(self, code, device_name):
        """(device id, token) for the current code, else None; only while not paused."""
        if not self.codes.redeem(code):
            self.guesses.wrong()
            if self.guesses.paused_for() > 0:
                log.warning("pairing paused: %d wrong codes within a minute",
                            self.guesses.counted())
                self.timing_changed.set()  # the rotator shows it, and its end
            return None
        name = device_name.strip()[:MAX_NAME_CHARS] or "Unnamed PC"
        now = self.clock()
        device_id, token = self.store.add(name, now)
        self.devices[device_id] = Device(device_id, name, now)
        log.info("paired %s as %s", name, device_id)
        self.changed()
        return device_id, token

    def device_for_token(self, token):
        device_id = self.store.find_by_token(token) if token else None
        return self.devices.get(device_id) if device_id else None

    async def forget(self, device):
        self.store.remove(device.id)
        del self.devices[device.id]
        for ws in list(device.links):
            await drop(ws, 1008, b"device removed")
        self.changed()

    # --- timers ----------------------------------------------------------------------

    async def send(self, device, msg):
        text = json.dumps(msg, ensure_ascii=False, separators=(",", ":"))
        for ws in list(device.links):
            try:
                await ws.send_str(text)
            except (ConnectionError, RuntimeError) as e:
                log.info("send to %s failed: %s", device.id, e)

    def start_message(self, timer):
        return {"type": "timer.start", "timerId": timer.id, "message": timer.message,
                "remainingS": timer.remaining(self.clock())}

    async def start_timer(self, device, message, seconds):
        if device.timer is not None and device.timer.active():
            device.timer.status = "replaced"
        timer = Timer("t-" + secrets.token_hex(6), device.id, message, seconds, self.clock())
        self.timers[timer.id] = timer
        device.timer = timer
        await self.send(device, self.start_message(timer))
        self.changed()
        return timer

    async def update_timer(self, timer, seconds):
        timer.ends_at = self.clock() + seconds
        await self.send(self.devices[timer.device_id],
                        {"type": "timer.update", "timerId": timer.id, "remainingS": seconds})
        self.changed()

    async def cancel_timer(self, timer):
        timer.status = "cancelled"
        await self.send(self.devices[timer.device_id],
                        {"type": "timer.cancel", "timerId": timer.id})
        self.changed()

    # --- the agent's link ------------------------------------------------------------

    async def connected(self, device, ws):
        device.links.add(ws)
        self.record(device, "connect")
        log.info("%s connected", device.id)
        # A timer started while the PC was off-line, or before the agent restarted,
        # still has time left: the same timerId lets a running agent re-arm it.
        t = device.timer
        if t is not None and t.active() and t.remaining(self.clock()) > 0:
            await ws.send_str(json.dumps(self.start_message(t), ensure_ascii=False,
                                         separators=(",", ":")))

    def disconnected(self, device, ws):
        if ws in device.links:
            device.links.discard(ws)
            self.record(device, "disconnect")
            log.info("%s disconnected", device.id)

    def agent_message(self, device, text):
        try:
            msg = json.loads(text)
        except ValueError:
            log.info("%s sent something that is not JSON", device.id)
            return
        if not isinstance(msg, dict):
            return
        kind = msg.get("type")
        timer_id = msg.get("timerId") or ""
        if kind not in AGENT_EVENTS or not isinstance(timer_id, str):
            log.info("%s sent an unknown message %r", device.id, kind)
            return
        if kind == "hello":
            version = msg.get("agentVersion")
            device.agent_version = version if isinstance(version, str) else ""
        timer = device.timer
        if timer is not None and timer.id == timer_id:
            if kind == "ack":
                timer.acked = True
            elif kind == "dismiss" and timer.active():
                timer.status = "dismissed"
        self.record(device, kind, timer_id)


def app_key(name, kind):
    # Typed keys where this aiohttp has them (newer ones warn about plain strings).
    return web.AppKey(name, kind) if hasattr(web, "AppKey") else name


SERVICE = app_key("service", Service)
LINKS = app_key("links", set)
ROTATOR = app_key("rotator", asyncio.Task)


async def drop(ws, code, reason):
    """Close an agent's or console's link from outside its handler.

    The handler ends its loop on the close and would answer with 1000 itself; the code stored
    on the response is the one it closes with instead.
    """
    ws["close"] = (code, reason)
    await ws.close(code=code, message=reason)


def text_answer(status, reason):
    return web.Response(status=status, text=reason, content_type="text/plain")


def is_loopback(address):
    try:
        return ipaddress.ip_address((address or "").split("%")[0]).is_loopback
    except ValueError:
        return False


def loopback_host(host_header):
    try:
        host = urlsplit("//" + host_header).hostname or ""
    except ValueError:
        return False  # no host name at all: a stray bracket, or characters that fold into ':' or '#'
    return host == "localhost" or is_loopback(host)


@web.middleware
async def console_guard(request, handler):
    """The parent's side is for this computer only; in production it sits behind a login.

    Besides the peer address, the Host header must be a loopback name (a rebound DNS name
    is not) and a browser's Origin must be this very service, so other web pages open in
    the same browser cannot drive it.
    """
    if request.path not in DEVICE_PATHS:
        if not is_loopback(request.remote):
            return text_answer(403, "The parent console is only served to this computer")
        if not loopback_host(request.host):
            return text_answer(403, "Unexpected host name")
        origin = request.headers.get("Origin")
        if origin is not None and origin != "%s://%s" % (request.scheme, request.host):
            return text_answer(403, "Cross-site request refused")
    response = await handler(request)
    if request.path in STATIC_FILES:
        response.headers.update(console_headers(request.app[SERVICE].screen_url))
    return response


def presented_key(request):
    key = request.headers.get(KEY_HEADER)
    if key is not None:
        return key
    for item in request.headers.get("Sec-WebSocket-Protocol", "").split(","):
        item = item.strip()
        if item.startswith(KEY_PROTOCOL_PREFIX):
            return item[len(KEY_PROTOCOL_PREFIX):]
    return None


@web.middleware
async def console_key_guard(request, handler):
    """Loopback alone lets every user of this computer in; the run's key is its owner's alone.

    The page and its two files are the exception: a browser's navigation carries no header, and
    they hold nothing secret (the page reads the key from its own address's fragment).
    """
    if request.path not in DEVICE_PATHS and request.path not in STATIC_FILES:
        key = presented_key(request)
        if key is None:
            return text_answer(401, "No console key: open the console's address as make run prints it")
        if not hmac.compare_digest(key.encode("utf-8", "replace"),
                                   request.app[SERVICE].console_key.encode("utf-8")):
            return text_answer(403, "Wrong console key")
    return await handler(request)


async def read_json_object(request):
    try:
        body = json.loads(await request.read())
    except (ValueError, UnicodeDecodeError):
        return None
    return body if isinstance(body, dict) else None


def whole_number(value):
    return isinstance(value, int) and not isinstance(value, bool)


async def handle_pair(request):
    svc = request.app[SERVICE]
    # Only the agent pairs, and it sends JSON with no Origin. Turning browsers away before the code
    # is looked at keeps a web page from spending its guesses, and so from turning it over.
    if "Origin" in request.headers:
        return text_answer(403, "Pairing is for the agent, not for a web page")
    if request.content_type != "application/json":
        return text_answer(415, "Send JSON")
    body = await read_json_object(request)
    if body is None:
        return text_answer(400, "Bad request")
    code = body.get("code")
    name = body.get("deviceName")
    if name is None:
        name = ""
    if not isinstance(code, str) or not isinstance(name, str):
        return text_answer(400, "Bad request")
    # While paused, not even the right code is taken: an answer that differed would tell it.
    paused = svc.guesses.paused_for()
    if paused > 0:
        return web.Response(status=429, text=PAUSED_REASON, content_type="text/plain",
                            headers={"Retry-After": str(math.ceil(paused))})
    paired = svc.pair(code.strip(), name)
    if paired is None:
        return text_answer(403, "Unknown or expired code")
    device_id, token = paired
    return web.json_response({"deviceId": device_id, "token": token})


async def handle_ws(request):
    svc = request.app[SERVICE]
    scheme, _, token = request.headers.get("Authorization", "").partition(" ")
    device = svc.device_for_token(token.strip()) if scheme.lower() == "bearer" else None
    if device is None:
        return web.Response(status=401, text="Unknown or missing token", content_type="text/plain",
                            headers={"WWW-Authenticate": "Bearer"})
    ws = web.WebSocketResponse(autoping=False, max_msg_size=MAX_WS_MESSAGE)
    if not ws.can_prepare(request).ok:
        return text_answer(400, "Expected a WebSocket upgrade")
    await ws.prepare(request)
    request.app[LINKS].add(ws)
    unanswered = 0

    async def pinger():
        nonlocal unanswered
        while not ws.closed:
            await asyncio.sleep(svc.ping_interval)
            # Two pings without a pong: the link is dead even if TCP has not noticed.
            if unanswered >= 2:
                log.info("%s answers no pings", device.id)
                await drop(ws, 1001, b"no pong")
                return
            unanswered += 1
            try:
                await ws.ping()
            except (ConnectionError, RuntimeError):
                return

    await svc.connected(device, ws)
    ping_task = asyncio.ensure_future(pinger())
    try:
        async for msg in ws:
            if msg.type == WSMsgType.PING:
                await ws.pong(msg.data)
            elif msg.type == WSMsgType.PONG:
                unanswered = 0
            elif msg.type == WSMsgType.TEXT:
                svc.agent_message(device, msg.data)
            elif msg.type == WSMsgType.BINARY:
                svc.agent_message(device, msg.data.decode("utf-8", "replace"))
            elif msg.type == WSMsgType.ERROR:
                log.info("%s link error: %s", device.id, ws.exception())
                break
        code, reason = ws.get("close", (1000, b""))
        await ws.close(code=code, message=reason)
    finally:
        ping_task.cancel()
        request.app[LINKS].discard(ws)
        svc.disconnected(device, ws)
    return ws


async def handle_static(request):
    name, content_type = STATIC_FILES[request.path]
    return web.FileResponse(STATIC_DIR / name, headers={"Content-Type": content_type + "; charset=utf-8"})


async def handle_state(request):
    return web.json_response(request.app[SERVICE].state())


async def handle_events(request):
    svc = request.app[SERVICE]
    ws = web.WebSocketResponse(heartbeat=30.0, protocols=(EVENTS_PROTOCOL,))
    await ws.prepare(request)
    svc.watchers.add(ws)
    request.app[LINKS].add(ws)
    try:
        await ws.send_str(json.dumps(svc.state()))
        async for _ in ws:
            pass  # the console only listens
        code, reason = ws.get("close", (1000, b""))
        await ws.close(code=code, message=reason)
    finally:
        svc.watchers.discard(ws)
        request.app[LINKS].discard(ws)
    return ws


async def console_body(request):
    """A console request's JSON object, or the answer that refuses it."""
    if request.content_type != "application/json":
        return None, text_answer(415, "Send JSON")
    body = await read_json_object(request)
    if body is None:
        return None, text_answer(400, "Bad request")
    return body, None


def find_timer(svc, body):
    timer = svc.timers.get(body.get("timerId")) if isinstance(body.get("timerId"), str) else None
    if timer is None or timer.device_id not in svc.devices:
        return None, text_answer(404, "Unknown timer")
    if not timer.active():
        return None, text_answer(409, "Timer is no longer running")
    return timer, None


async def handle_timer_start(request):
    svc = request.app[SERVICE]
    body, refusal = await console_body(request)
    if refusal is not None:
        return refusal
    device_id = body.get("deviceId")
    device = svc.devices.get(device_id) if isinstance(device_id, str) else None
    if device is None:
        return text_answer(404, "Unknown device")
    message = body.get("message", "")
    seconds = body.get("seconds")
    if not isinstance(message, str) or len(message) > MAX_MESSAGE_CHARS:
        return text_answer(400, "The message must be text of at most 140 characters")
    if not whole_number(seconds) or not 0 <= seconds <= MAX_SECONDS:
        return text_answer(400, "Seconds must be a whole number from 0 to 86400")
    timer = await svc.start_timer(device, message, seconds)
    return web.json_response({"timerId": timer.id, "remainingS": seconds,
                              "delivered": bool(device.links)})


async def handle_timer_update(request):
    svc = request.app[SERVICE]
    body, refusal = await console_body(request)
    if refusal is not None:
        return refusal
    timer, refusal = find_timer(svc, body)
    if refusal is not None:
        return refusal
    add, set_to = body.get("add"), body.get("set")
    if (add is None) == (set_to is None):
        return text_answer(400, "Give either add or set")
    change = add if add is not None else set_to
    if not whole_number(change):
        return text_answer(400, "Seconds must be a whole number")
    seconds = timer.remaining(svc.clock()) + add if add is not None else set_to
    seconds = min(MAX_SECONDS, max(0, seconds))
    await svc.update_timer(timer, seconds)
    return web.json_response({"timerId": timer.id, "remainingS": seconds})


async def handle_timer_cancel(request):
    svc = request.app[SERVICE]
    body, refusal = await console_body(request)
    if refusal is not None:
        return refusal
    timer, refusal = find_timer(svc, body)
    if refusal is not None:
        return refusal
    await svc.cancel_timer(timer)
    return web.json_response({"timerId": timer.id})


async def handle_forget(request):
    svc = request.app[SERVICE]
    body, refusal = await console_body(request)
    if refusal is not None:
        return refusal
    device = svc.devices.get(body.get("deviceId")) if isinstance(body.get("deviceId"), str) else None
    if device is None:
        return text_answer(404, "Unknown device")
    await svc.forget(device)
    return web.json_response({"deviceId": device.id})


async def rotate_codes(app):
    """Show the next code as soon as the current one expires, and the end of a pause."""
    svc = app[SERVICE]
    try:
        while True:
            _, expires = svc.codes.current()
            due = expires - svc.clock()
            paused = svc.guesses.paused_for()
            if paused > 0:
                due = min(due, paused)
            svc.timing_changed.clear()
            try:
                await asyncio.wait_for(svc.timing_changed.wait(), max(0.05, due + 0.05))
            except asyncio.TimeoutError:
                pass
            svc.changed()
    except asyncio.CancelledError:
        pass


async def on_startup(app):
    app[ROTATOR] = asyncio.ensure_future(rotate_codes(app))


async def on_shutdown(app):
    app[ROTATOR].cancel()
    for ws in list(app[LINKS]):
        await drop(ws, 1001, b"service stopping")


async def on_cleanup(app):
    app[SERVICE].store.close()


def make_app(service):
    app = web.Application(middlewares=[console_guard, console_key_guard], client_max_size=64 * 1024)
    app[SERVICE] = service
    app[LINKS] = set()
    app.router.add_post("/api/pair", handle_pair)
    app.router.add_get("/ws", handle_ws)
    for path in STATIC_FILES:
        app.router.add_get(path, handle_static)
    app.router.add_get("/api/state", handle_state)
    app.router.add_get("/api/events", handle_events)
    app.router.add_post("/api/timer", handle_timer_start)
    app.router.add_post("/api/timer/update", handle_timer_update)
    app.router.add_post("/api/timer/cancel", handle_timer_cancel)
    app.router.add_post("/api/device/forget", handle_forget)
    app.on_startup.append(on_startup)
    app.on_shutdown.append(on_shutdown)
    app.on_cleanup.append(on_cleanup)
    return app


def parse_args(argv):
    p = argparse.ArgumentParser(description="Local VREL! timer service and parent console.")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1; the console answers loopback only)")
    p.add_argument("--port", type=int, default=8765, help="port; 0 picks a free one (default 8765)")
    p.add_argument("--db", default=None, help="SQLite file of paired devices (default %s)"
                   % default_db_path())
    p.add_argument("--memory", action="store_true", help="keep paired devices in memory only")
    p.add_argument("--ping-interval", type=float, default=30.0,
                   help="seconds between pings to each agent (default 30)")
    p.add_argument("--code-ttl", type=float, default=600.0,
                   help="seconds a pairing code stays valid (default 600)")
    p.add_argument("--tls-cert", help="PEM certificate chain: serve https and wss")
    p.add_argument("--tls-key", help="PEM private key for --tls-cert")
    p.add_argument("--url-host", help="host name to print in the url (default: --host, or "
                   "127.0.0.1 for a wildcard address)")
    p.add_argument("--screen-url-file", metavar="FILE",
                   help="file (mode 600) whose first line is the loopback page that shows this PC's "
                   "screen; the console embeds it. A file, as the page's address holds a password")
    p.add_argument("-v", "--verbose", action="store_true", help="log every connection and pairing")
    args = p.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    if args.ping_interval <= 0 or args.code_ttl <= 0:
        p.error("--ping-interval and --code-ttl must be positive")
    args.screen_url = ""
    if args.screen_url_file:
        try:
            args.screen_url = read_private_line(args.screen_url_file)
            screen_origin(args.screen_url)
        except (OSError, ValueError) as e:
            p.error(str(e))
    return args


def read_private_line(path):
    """The first line of a file that only this user can read: a secret kept off the command line."""
    with open(path, encoding="utf-8") as f:
        info = os.fstat(f.fileno())
        if info.st_uid != os.getuid() or info.st_mode & 0o077:
            raise ValueError("%s must be this user's and closed to everyone else (chmod 600)" % path)
        return f.readline().strip()


def listening_socket(host, port):
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(address)
    return sock


async def serve(args):
    store = DeviceStore(":memory:" if args.memory else (args.db or default_db_path()))
    service = Service(store, ping_interval=args.ping_interval, code_ttl=args.code_ttl,
                      screen_url=args.screen_url)
    tls = None
    if args.tls_cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    try:
        sock = listening_socket(args.host, args.port)
    except OSError as e:
        # Another program's listener on a fixed port: say so instead of a traceback.
        sys.exit("cannot listen on %s port %d: %s" % (args.host, args.port, e.strerror))
    port = sock.getsockname()[1]
    runner = web.AppRunner(make_app(service), handle_signals=False)
    await runner.setup()
    await web.SockSite(runner, sock, ssl_context=tls).start()

    url_host = args.url_host or args.host
    if url_host in ("0.0.0.0", "::", ""):
        url_host = "127.0.0.1"
    if ":" in url_host:
        url_host = "[%s]" % url_host
    url = "%s://%s:%d" % ("https" if tls else "http", url_host, port)
    print(json.dumps({"url": url, "code": service.codes.current()[0],
                      "consoleKey": service.console_key}), flush=True)
    # The key stays out of the log: it is in the first line only.
    log.warning("serving %s (console: %s/#key= and the first line's consoleKey)", url, url)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await runner.cleanup()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(LogFormatter("%(asctime)s %(message)s"))
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        handlers=[handler])
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
