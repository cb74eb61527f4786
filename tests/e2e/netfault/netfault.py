#!/usr/bin/python3
"""Network faults between the built agent and the local timer service, in network namespaces that
the suite makes for itself (root: unshare -n), where nftables can drop the link's packets without
touching the machine's own network.

    netfault.py --exe vrel-agent.exe --wintext wintext.exe --work DIR [--source-prefix DIR] [CASE...]

The rows run in lanes, side by side: each lane has a namespace, a Wine prefix, a virtual display, a
Wine server and an agent of its own, and runs its rows in the order of the table below. A lane's
agent reaches the service through the harness's Relay (which also cuts a frame in half with a reset
and stands in for a service that floods and never reads, then falls silent or keeps pinging):
plainly, over wss through a TLS front with a test CA that the lane's prefix trusts, or over wss
through the user's CONNECT proxy. Each row checks the tray's dot and status text and the agent's
log lines as well as the wire, and the suite ends with a table of the measured times.
"""
import argparse
import hashlib
import itertools
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(HERE.parent / "agent"))

sys.path.insert(0, str(HERE.parent / "proxy"))

from harness import (ACCENT, GREY, Agent, Flood, JourneyError, Relay, Service, Shot, Tray,  # noqa: E402
                     check, near, say, wait_for, wine, window_texts, windows_named, xdotool)
from proxy_journeys import SERVICE_NAME, ProxyPeer, UserProxy  # noqa: E402
from tls_front import TlsFront  # noqa: E402

# The agent's own figures: the watchdog ends a link 75 s after the last message or ping, and the
# first retry comes 1 s after a link that had connected.
WATCHDOG = 75.0
CONNECTED = "Connected"
NOT_CONNECTED = ("Offline, reconnecting\u2026", "Connecting\u2026")
WATCHDOG_FIRED = r"nothing heard from the service for 75s"
# A link whose writes were held up since before its last message: the write's own 75 s end first.
WATCHDOG_OR_STUCK = r"(nothing heard from the service|the service took none of the agent's bytes) for 75s"
# WSAECONNRESET. Wine 8 reports a reset to a WSAEventSelect socket as a graceful FD_CLOSE and recv
# then gives a plain end, so there the link ends without a close frame instead (docs/WINDOWS.md).
CONNECTION_RESET = r"(.*\(error 10054\)|WebSocket connection ended without a close frame)"
# A service that goes on pinging has been heard from: the link's end must say something else.
NOT_SILENCE = r"(?!nothing heard from the service).+"
# A timer that arrives while the agent's writes are held up shows within this, on a loaded machine.
SHOWN_HI = 10.0
PING_EVERY = 20.0
NFT_TABLE = "vrel_netfault"
# The whole run ends on its own before ctest's TIMEOUT, so it still cleans up.
BUDGET = 560


@dataclass
class Row:
    """One fault. kind: "drop" (every packet of the link dropped for `hold` seconds), "cut" (the next
    frame cut in half by a reset), "flood" (a service that floods new timers, never reads, then
    falls silent) or "pings" (the same, but it goes on pinging and sends one more timer after its
    first ping). Bounds are seconds: grey_lo..grey_hi after the last sign of life the agent had (for
    "pings", after its writes last made progress), orange_hi after the restore. `reason`: the error
    that agent.log gives for the link's end. `lane`: the lane (LANES) whose agent it runs on."""
    name: str
    kind: str
    reason: str = ""
    hold: float = 0.0
    survives: bool = False
    grey_lo: float = 0.0
    grey_hi: float = 0.0
    orange_hi: float = 30.0
    lane: str = "plain"
    result: dict = field(default_factory=dict)


# How each lane's agent reaches the service: "ws" (plain), "wss" (TLS front, test CA) or "proxy"
# (wss through the user's CONNECT proxy). A lane holds at most one row that waits out the watchdog,
# so the long rows run side by side and the suite takes about as long as its longest row.
LANES = {"plain": "ws", "outage": "ws", "pings": "ws", "wss": "wss", "wss-pings": "wss", "proxy": "proxy",
         "proxy-pings": "proxy"}


CASES = [
    # Well inside the watchdog: the connection carries on, and what was sent meanwhile arrives.
    Row("outage 20s", "drop", hold=20, survives=True),
    # A reset halfway through a frame: a new link after the first back-off of 1 s.
    Row("reset mid-frame", "cut", CONNECTION_RESET, grey_hi=10, orange_hi=15),
    # The agent notices after the watchdog (the grey dot); its dials meanwhile end within their own
    # bound, and the first one after the outage connects.
    Row("outage 110s", "drop", WATCHDOG_FIRED, hold=110, grey_lo=WATCHDOG - 5, grey_hi=WATCHDOG + 15, orange_hi=45,
        lane="outage"),
    # Blocked writes must not keep the link up. The watchdog's 75 s count from the agent's last read,
    # which can come a few seconds after the flood's last send (the backlog in the buffers), so the
    # bound from that send leaves room for it; the held write's 75 s count from its last progress,
    # which came before the flood's end, and so often end the link first.
    Row("flood, then silence", "flood", WATCHDOG_OR_STUCK, grey_hi=WATCHDOG + 10, orange_hi=30),
    # A service that stops reading but keeps pinging: what it sends still shows at once, and the
    # link ends about 75 s after the agent's writes last made progress, pings or no pings.
    Row("flood, then pings", "pings", NOT_SILENCE, grey_lo=WATCHDOG - 5, grey_hi=WATCHDOG + 20, lane="pings"),
    Row("wss: flood, then silence", "flood", WATCHDOG_OR_STUCK, grey_hi=WATCHDOG + 10, lane="wss"),
    # Through a TLS front or a proxy the agent's bytes can go on trickling into their buffers at
    # each ping, which is progress the agent rightly counts; its last progress and the last ping
    # then come together, and the watchdog's end and the held write's are one and the same.
    Row("wss: flood, then pings", "pings", WATCHDOG_OR_STUCK, grey_lo=WATCHDOG - 5, grey_hi=WATCHDOG + 20,
        lane="wss-pings"),
    Row("proxy: flood, then silence", "flood", WATCHDOG_OR_STUCK, grey_hi=WATCHDOG + 10, lane="proxy"),
    Row("proxy: flood, then pings", "pings", WATCHDOG_OR_STUCK, grey_lo=WATCHDOG - 5, grey_hi=WATCHDOG + 20,
        lane="proxy-pings"),
]


# --- the namespace's own display, Wine server and packet filter --------------------------------

def run_quiet(args, env=None, timeout=60, check_rc=True, input=None):
    """Runs a tool to its end. Its errors go through a file, never a pipe: Wine's server and helpers
    inherit them and would hold a pipe open."""
    with tempfile.TemporaryFile() as err:
        r = subprocess.run(args, env=env, timeout=timeout, input=input, stdout=subprocess.DEVNULL, stderr=err,
                           stdin=None if input is not None else subprocess.DEVNULL)
        err.seek(0)
        if check_rc and r.returncode != 0:
            raise JourneyError(f"{' '.join(map(str, args))} failed: {err.read().decode(errors='replace')}")
    return r.returncode


def nft(script):
    run_quiet(["nft", "-f", "-"], input=script.encode())


def drop_link(port):
    """Every packet to or from `port` is dropped where it arrives, as on a dead network path."""
    nft(f"add table inet {NFT_TABLE}\n"
        f"add chain inet {NFT_TABLE} input {{ type filter hook input priority 0; policy accept; }}\n"
        f"add rule inet {NFT_TABLE} input tcp dport {port} drop\n"
        f"add rule inet {NFT_TABLE} input tcp sport {port} drop\n")


def restore_link():
    run_quiet(["nft", "delete", "table", "inet", NFT_TABLE], check_rc=False)


def start_display(work):
    """The lane's display, from the suite's one display script, started here in the machine's own
    namespace: the rows' programs reach it through its socket file. Returns Xvfb's pid and the
    environment (DISPLAY, XAUTHORITY) its clients need."""
    script = (f'source "{ROOT}/scripts/wine-env.sh" && vrel_display_start "$1" 1024x768 && '
              'printf "%s\\n%s\\n%s\\n" "$vrel_xvfb_pid" "$DISPLAY" "$XAUTHORITY"')
    done = subprocess.run(["bash", "-c", script, "display", str(work / "display")], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise JourneyError(f"no display for the lane: {done.stderr.strip()}")
    pid, display, auth = done.stdout.splitlines()[:3]
    return int(pid), {"DISPLAY": display, "XAUTHORITY": auth}


def stop_display(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def start_wine():
    env = dict(os.environ)
    run_quiet(["wineserver", "-p"], env=env, timeout=30)
    run_quiet(["wine", "wineboot"], env=env, timeout=120, check_rc=False)


# --- what the person sees: the dot and the status text ------------------------------------------

class Watch:
    """A thread that samples the tray dot (from a capture of the tray window alone, a few times a
    second) and the agent's log lines, keeping when each changed."""

    def __init__(self, agent, work):
        self.agent = agent
        self.work = work
        self.dots = []    # (monotonic time, "orange" / "grey" / None), one entry per change
        self.lines = []   # (monotonic time it was first seen, message)
        self.interval = 0.3
        self._stop = threading.Event()
        self._window = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _capture(self):
        if self._window is None:
            found = windows_named("^Wine System Tray$")
            if not found:
                return None
            self._window = found[0]
        r = subprocess.run(["import", "-display", os.environ["DISPLAY"], "-window", self._window, "-depth", "8",
                            "ppm:-"], capture_output=True, timeout=20, stdin=subprocess.DEVNULL)
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", r.stdout) if r.returncode == 0 else None
        if not m:
            self._window = None  # Wine takes the tray window away with its last icon
            return None
        pixels = r.stdout[m.end():]
        counts = {"orange": 0, "grey": 0}
        for i in range(0, len(pixels) - 2, 3):
            p = pixels[i:i + 3]
            if near(p, ACCENT, 6):
                counts["orange"] += 1
            elif near(p, GREY, 6):
                counts["grey"] += 1
        best = max(counts, key=counts.get)
        return best if counts[best] > 50 else None

    def _run(self):
        seen = 0
        while not self._stop.is_set():
            try:
                colour = self._capture()
                now = time.monotonic()
                if not self.dots or self.dots[-1][1] != colour:
                    self.dots.append((now, colour))
                messages = self.agent.log_messages()
                for m in messages[seen:]:
                    self.lines.append((now, m))
                seen = len(messages)
            except Exception as e:  # a capture that failed once is no reason to stop watching
                say(f"  (watch: {e})")
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)

    def dot(self):
        return self.dots[-1][1] if self.dots else None

    def first(self, colour, after):
        """When the dot first turned `colour` at or after `after`; None when it has not."""
        for t, c in self.dots:
            if t >= after and c == colour:
                return t
        return None

    def wait(self, colour, after, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            t = self.first(colour, after)
            if t is not None:
                return t
            time.sleep(0.1)
        return self.first(colour, after)

    def colours(self, t0, t1):
        """Every colour the dot showed between t0 and t1."""
        shown = set()
        for i, (t, c) in enumerate(self.dots):
            later = self.dots[i + 1][0] if i + 1 < len(self.dots) else float("inf")
            if t <= t1 and later > t0:
                shown.add(c)
        return shown

    def lines_since(self, t):
        return [(when, m) for when, m in self.lines if when >= t]


def tray_status(ctx):
    """The status text as a person reads it: the tooltip shown while the pointer rests on the dot."""
    _, centre = Tray().icon(Shot(ctx.work))
    check(centre, "no tray dot to point at")

    def tip():
        for title, cls, _ in window_texts(ctx.wintext):
            if cls == "tooltips_class32" and title.startswith("vrel: "):
                return title[len("vrel: "):]
        return None

    # A tip still up from an earlier look may hold an older status: away first, until it has gone.
    xdotool("mousemove", "600", "500")
    wait_for("the dot's earlier tooltip to go once the pointer left", lambda: tip() is None, 10, 0.1)
    # Wine's tray shows the tip after the pointer moves over the icon, not on entering it; two moves
    # that reach its window together count as one entry. Until the tip shows, the pointer moves on
    # over the icon, a pixel at a time, every other look.
    looks = itertools.count()

    def shown():
        n = next(looks)
        if n % 2 == 0:
            xdotool("mousemove", str(centre[0] - 1 + (n // 2) % 2), str(centre[1]))
        return tip()

    try:
        return wait_for("the dot's tooltip", shown, 15, 0.2)
    finally:
        xdotool("mousemove", "600", "500")


# --- the cases ------------------------------------------------------------------------------------

def make_certs(work, host):
    """A throw-away CA and a certificate for `host` signed by it; returns the CA's DER bytes."""
    def openssl(*args):
        run_quiet(["openssl", *args], timeout=60)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(work / "ca.key"), "-out",
            str(work / "ca.crt"), "-days", "30", "-subj", "/CN=vrel fault-suite CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    (work / "leaf.ext").write_text(f"subjectAltName=DNS:{host}\nextendedKeyUsage=serverAuth\n"
                                   "basicConstraints=CA:FALSE\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(work / "leaf.key"), "-out",
            str(work / "leaf.csr"), "-subj", f"/CN={host}")
    openssl("x509", "-req", "-in", str(work / "leaf.csr"), "-CA", str(work / "ca.crt"), "-CAkey",
            str(work / "ca.key"), "-CAcreateserial", "-days", "30", "-extfile", str(work / "leaf.ext"),
            "-out", str(work / "leaf.crt"))
    openssl("x509", "-in", str(work / "ca.crt"), "-outform", "DER", "-out", str(work / "ca.der"))
    return (work / "ca.der").read_bytes()


def trust_ca(der):
    """Puts the CA into the prefix's CurrentUser Root store as Windows keeps it in the registry: a
    key named by the certificate's SHA-1 hash, whose Blob holds the certificate as a serialized
    property (CERT_CERT_PROP_ID 32, a reserved 1, the length, the DER)."""
    key = (r"HKCU\Software\Microsoft\SystemCertificates\Root\Certificates" + "\\" +
           hashlib.sha1(der).hexdigest().upper())
    blob = struct.pack("<III", 32, 1, len(der)) + der
    rc, out = wine(["reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(), "/f"])
    check(rc == 0, f"reg add the test CA: {out}")


class Context:
    def __init__(self, args):
        self.exe = Path(args.exe).resolve()
        self.wintext = str(Path(args.wintext).resolve())
        self.work = Path(args.work).resolve()
        self.transport = LANES[args.lane]
        self.service = Service(self.work / "service")
        self.relay = Relay(self.service.port)
        self.proxy = None
        url, self.link_port = self.relay.url, self.relay.port
        if self.transport in ("wss", "proxy"):
            host = "localhost" if self.transport == "wss" else SERVICE_NAME
            trust_ca(make_certs(self.work, host))
            front = TlsFront(str(self.work / "leaf.crt"), str(self.work / "leaf.key"), self.relay.port)
            url, self.link_port = f"https://{host}:{front.port}", front.port
        if self.transport == "proxy":
            self.proxy = ProxyPeer(self.work, "proxy")
            UserProxy().set(self.proxy.address)
            self.link_port = self.proxy.port
        self.agent = Agent("netfault", url, self.work / "agent")
        self.watch = None
        self.device = None
        self.after_evidence = []  # what a case holds up until its evidence is kept, then lets go

    def tunnelled(self):
        """Every link went through the proxy (its CONNECT answered), when the lane has one."""
        return self.proxy is None or any(r["method"] == "CONNECT" and r["answer"] == 200
                                         for r in self.proxy.requests())

    def shown(self, message):
        """The overlay describes a timer with this message (its window text follows what it shows)."""
        return any(cls == "vrelOverlay" and title.startswith(message) for title, cls, _ in window_texts(self.wintext))

    def connected(self):
        return self.service.connected_device()

    def settled(self, timeout=45):
        """Connected and orange, with a timer that a case left running cancelled."""
        self.device = wait_for("the agent to be connected", self.connected, timeout, 0.3)
        wait_for("the orange dot", lambda: self.watch.dot() == "orange", 15, 0.1)
        timer = self.device["timer"]
        if timer and timer["status"] == "running":
            self.service.request("/api/timer/cancel", {"timerId": timer["timerId"]})

    def start_timer(self, seconds=600):
        return self.service.request("/api/timer", {"deviceId": self.device["deviceId"], "message": "net fault",
                                                   "seconds": seconds})["timerId"]

    def acked(self, timer_id):
        return any(e["timerId"] == timer_id for e in self.service.events(self.device["deviceId"], "ack"))


def check_dropped(ctx, row, t_from):
    """The line the agent logs for a link that ended: the reason and the first back-off of 1 s.
    The dot turns grey before the supervisor writes that line, and the watch reads the log a few
    times a second, so the line is waited for."""
    def dropped_lines():
        found = [m for _, m in ctx.watch.lines_since(t_from) if m.startswith("disconnected: ")]
        return found or None

    try:
        dropped = wait_for("the \"disconnected: ...\" line", dropped_lines, 15, 0.1)
    except JourneyError:
        lines = [m for _, m in ctx.watch.lines_since(t_from)]
        raise JourneyError(f"{row.name}: no \"disconnected: ...\" line in agent.log; new lines: {lines}")
    wanted = f"disconnected: {row.reason}; retry in 1s"
    check(re.fullmatch(wanted, dropped[0]), f"{row.name}: first line {dropped[0]!r}, wanted {wanted!r}")
    row.result["logged"] = dropped[0]


def back_to_orange(ctx, row, t_restore):
    t = ctx.watch.wait("orange", t_restore, row.orange_hi + 5)
    check(t is not None, f"{row.name}: not orange {row.orange_hi + 5:.0f} s after the restore; dot "
                         f"{ctx.watch.dot()}, status {tray_status(ctx)!r}")
    row.result["restore_to_orange"] = t - t_restore
    check(t - t_restore <= row.orange_hi, f"{row.name}: orange only {t - t_restore:.1f} s after the restore "
                                          f"(bound {row.orange_hi:.0f} s)")
    wait_for("the service to see the link", ctx.connected, 15, 0.3)
    status = tray_status(ctx)
    check(status == CONNECTED, f"{row.name}: status {status!r} with an orange dot")


def case_drop(ctx, row):
    accepted = ctx.relay.accepted
    last_life = ctx.relay.last_down
    t_fault = time.monotonic()
    drop_link(ctx.link_port)
    try:
        if row.survives:
            time.sleep(2)
            timer = ctx.start_timer()
            time.sleep(row.hold / 2 - 2)
            status = tray_status(ctx)
            check(status == CONNECTED, f"{row.name}: status {status!r} during a short outage")
            t_grey = ctx.watch.first("grey", t_fault)
            check(t_grey is None, f"{row.name}: grey {t_grey - t_fault if t_grey else 0:.1f} s into the outage")
        else:
            t_grey = ctx.watch.wait("grey", t_fault, last_life + row.grey_hi + 5 - time.monotonic())
            check(t_grey is not None, f"{row.name}: still {ctx.watch.dot()} {row.grey_hi + 5:.0f} s after the "
                                      f"last sign of life")
            row.result["fault_to_grey"] = t_grey - t_fault
            row.result["life_to_grey"] = t_grey - last_life
            status = tray_status(ctx)
            check(status in NOT_CONNECTED, f"{row.name}: status {status!r} with a grey dot")
        remaining = t_fault + row.hold - time.monotonic()
        if remaining > 0:
            time.sleep(remaining)
        if row.survives:
            check(not ctx.acked(timer), f"{row.name}: the timer was acked during the outage: nothing was dropped")
    finally:
        restore_link()
    t_restore = time.monotonic()

    if row.survives:
        wait_for("the ack of the timer sent during the outage", lambda: ctx.acked(timer), 40, 0.3)
        row.result["restore_to_ack"] = time.monotonic() - t_restore
        check(ctx.relay.accepted == accepted, f"{row.name}: {ctx.relay.accepted - accepted} new handshake(s)")
        check(ctx.watch.colours(t_fault, time.monotonic()) == {"orange"},
              f"{row.name}: the dot showed {ctx.watch.colours(t_fault, time.monotonic())}")
        lines = [m for _, m in ctx.watch.lines_since(t_fault)]
        check(not lines, f"{row.name}: agent.log says {lines}")
        status = tray_status(ctx)
        check(status == CONNECTED, f"{row.name}: status {status!r} after a short outage")
        return

    life = row.result["life_to_grey"]
    check(row.grey_lo <= life <= row.grey_hi,
          f"{row.name}: grey {life:.1f} s after the last sign of life (wanted {row.grey_lo:.0f}..{row.grey_hi:.0f} s)")
    check_dropped(ctx, row, t_fault)
    # Every dial made during the outage ended within the watchdog's bound, counted from the line
    # before it (whose back-off it followed), or was still going when the outage ended.
    dials = [(t, m) for t, m in ctx.watch.lines_since(t_fault) if t <= t_restore and m.startswith("disconnected: ")]
    row.result["dials"] = len(dials)
    for (t0, m0), (t1, _) in zip(dials, dials[1:]):
        wait_s = int(m0.rsplit("retry in ", 1)[1].rstrip("s"))
        check(t1 - t0 <= wait_s + WATCHDOG + 10, f"{row.name}: a dial during the outage took {t1 - t0 - wait_s:.0f} s")
    back_to_orange(ctx, row, t_restore)
    check(ctx.relay.accepted > accepted, f"{row.name}: no new handshake after the outage")


def case_cut(ctx, row):
    accepted = ctx.relay.accepted
    ctx.watch.interval = 0.1  # the grey lasts about the back-off's one second
    try:
        ctx.relay.cut_next_frame()
        t_sent = time.monotonic()
        timer = ctx.start_timer()
        wait_for("the relay to cut the frame", lambda: ctx.relay.cut_at, 10, 0.05)
        t_fault = ctx.relay.cut_at
        t_grey = ctx.watch.wait("grey", t_sent, row.grey_hi)
        check(t_grey is not None, f"{row.name}: the dot never turned grey")
        row.result["fault_to_grey"] = max(0.0, t_grey - t_fault)
        t_orange = ctx.watch.wait("orange", t_grey, row.orange_hi)
    finally:
        ctx.watch.interval = 0.3
    check(t_orange is not None, f"{row.name}: not orange {row.orange_hi:.0f} s after the reset")
    row.result["restore_to_orange"] = t_orange - t_fault
    check(t_orange - t_fault >= 1.0, f"{row.name}: orange again {t_orange - t_fault:.2f} s after the reset, "
                                     f"before the 1 s back-off")
    check(t_orange - t_fault <= row.orange_hi, f"{row.name}: orange only {t_orange - t_fault:.1f} s after the reset")
    check(ctx.relay.accepted == accepted + 1, f"{row.name}: {ctx.relay.accepted - accepted} new handshakes")
    check_dropped(ctx, row, t_sent)
    # The service sends a running timer again to a new link; the half frame did not count.
    wait_for("the ack of the timer whose frame was cut", lambda: ctx.acked(timer), 15, 0.3)
    status = tray_status(ctx)
    check(status == CONNECTED, f"{row.name}: status {status!r} after reconnecting")


def case_flood(ctx, row):
    accepted = ctx.relay.accepted
    flood = Flood()
    ctx.relay.flood_next(flood)
    # A resume from sleep would replace the link at once; the relay's way is simpler: a reset, and
    # the agent's next dial after 1 s meets the flood.
    ctx.relay.cut_next_frame()
    ctx.start_timer()
    wait_for("the relay to cut the frame", lambda: ctx.relay.cut_at, 10, 0.05)
    try:
        wait_for("the flood to stall the agent", lambda: flood.silent.is_set(), 120, 0.2)
        check(flood.last_message, f"{row.name}: no message of the flood went out")
        check(flood.stuck, f"{row.name}: {flood.sent} messages went through and the agent's writes never stopped")
        say(f"  the agent's {flood.stuck} stopped after {flood.sent} messages; "
            f"{flood.unread} bytes of its own left unread")
        t_last = flood.last_message
        row.result["sent"] = flood.sent
        t_grey = ctx.watch.wait("grey", t_last, t_last + row.grey_hi + 10 - time.monotonic())
        if t_grey is None:
            raise JourneyError(f"{row.name}: still {ctx.watch.dot()} {row.grey_hi + 10:.0f} s after the flood's "
                               f"last message: the link hangs (the agent's writes to a service that does not "
                               f"read block, and its watchdog does not end them)")
        row.result["fault_to_grey"] = row.result["life_to_grey"] = t_grey - t_last
        check(t_grey - t_last <= row.grey_hi,
              f"{row.name}: grey {t_grey - t_last:.1f} s after the flood's last message (bound {row.grey_hi:.0f} s)")
        check_dropped(ctx, row, t_last)
        back_to_orange(ctx, row, t_grey)
        check(ctx.relay.accepted >= accepted + 2, f"{row.name}: no new session after the flood")
    finally:
        flood.release.set()


def agent_written(port):
    """The bytes the agent's writes have handed its socket to `port` so far: what its peer has
    acknowledged plus what still waits in the socket (ss's Send-Q). It grows exactly when a write
    of the agent's makes progress, whatever buffers lie beyond. None once no such socket is left."""
    out = subprocess.run(["ss", "-tinH", "state", "established", "dport", "=", f":{port}"],
                         capture_output=True, text=True, timeout=10).stdout
    total, lines = 0, out.splitlines()
    if not lines:
        return None
    for head, info in zip(lines[::2], lines[1::2]):
        queued = int(head.split()[1])
        acked = re.search(r"\bbytes_acked:(\d+)", info)
        total += queued + (int(acked.group(1)) if acked else 0)
    return total


def case_pings(ctx, row):
    accepted = ctx.relay.accepted
    # What shows is read from the overlay's window text: seen first with a timer of the service's.
    timer = ctx.start_timer()
    wait_for("the overlay to show the service's timer", lambda: ctx.shown("net fault"), 20, 0.2)
    flood = Flood(ping_every=PING_EVERY, limit=WATCHDOG + row.grey_hi, written=lambda: agent_written(ctx.link_port))
    ctx.after_evidence.append(flood.release.set)
    ctx.relay.flood_next(flood)
    ctx.relay.cut_next_frame()
    ctx.service.request("/api/timer/cancel", {"timerId": timer})
    wait_for("the relay to cut the frame", lambda: ctx.relay.cut_at, 10, 0.05)
    wait_for("the flood to stall the agent's writes and ping", lambda: flood.after_ping_sent or flood.silent.is_set(),
             120, 0.2)
    check(flood.stuck == "writes", f"{row.name}: the agent's {flood.stuck or 'nothing'} stopped after "
                                   f"{flood.sent} messages, not its writes")
    say(f"  the agent's writes stopped after {flood.sent} messages; {flood.unread} bytes of its own left unread")
    row.result["sent"] = flood.sent
    row.result["pings"] = len(flood.pings)
    # The agent's last write that made progress came after this, and no later than the last change
    # of what its socket holds: Wine, like Windows' own socket layer, takes a whole send and passes
    # what did not fit on to the system's socket later, so a write's bytes can reach the socket
    # after the write itself came back (seen over TLS, where records are large).
    t_stalled = flood.last_progress
    t_sent = flood.after_ping_sent
    try:
        wait_for(f"the overlay to show the timer sent after the ping ({Flood.AFTER_PING!r})",
                 lambda: ctx.shown(Flood.AFTER_PING), SHOWN_HI, 0.2)
    except JourneyError:
        raise JourneyError(f"{row.name}: the timer sent after the ping did not show within {SHOWN_HI:.0f} s "
                           f"while the agent's writes were held up (the dot {ctx.watch.dot()})")
    row.result["ping_to_shown"] = time.monotonic() - t_sent
    check(ctx.watch.dot() == "orange", f"{row.name}: the dot is {ctx.watch.dot()} with the link up")
    # The bound counts from the socket's latest intake: bytes that still trickle on through the
    # buffers of a TLS front or a proxy are progress the agent sees too.
    while True:
        t_grey = ctx.watch.wait("grey", t_stalled, 1.0)
        if t_grey is not None:
            break
        if time.monotonic() > flood.last_progress + row.grey_hi + 10:
            raise JourneyError(f"{row.name}: still {ctx.watch.dot()} {row.grey_hi + 10:.0f} s after the agent's "
                               f"writes last moved: pings keep a link alive that can send nothing")
    t_progress = flood.last_progress
    row.result["fault_to_grey"] = row.result["life_to_grey"] = t_grey - t_progress
    row.result["stall_to_grey"] = t_grey - t_stalled
    row.result["pings"] = len(flood.pings)
    check(row.grey_lo <= t_grey - t_stalled and t_grey - t_progress <= row.grey_hi,
          f"{row.name}: grey {t_grey - t_stalled:.1f} s after the agent's writes stalled and "
          f"{t_grey - t_progress:.1f} s after its socket last took bytes (wanted at least "
          f"{row.grey_lo:.0f} s after the one and at most {row.grey_hi:.0f} s after the other)")
    check_dropped(ctx, row, t_stalled)
    back_to_orange(ctx, row, t_grey)
    check(ctx.relay.accepted >= accepted + 2, f"{row.name}: no new session after the stall")


RUNNERS = {"drop": case_drop, "cut": case_cut, "flood": case_flood, "pings": case_pings}


def fmt(v):
    return "-" if v is None else f"{v:.1f} s"


def report(rows):
    say("network faults: measured times")
    print(f"  {'case':<28}{'verdict':<9}{'fault to grey':>15}{'last life to grey':>19}{'restore to orange':>19}  notes",
          flush=True)
    for row in rows:
        r = row.result
        grey = r.get("fault_to_grey")
        notes = []
        if row.kind == "drop" and row.survives and "restore_to_ack" in r:
            notes.append("stayed orange; ack " + fmt(r.get("restore_to_ack")) + " after the restore")
        if "dials" in r:
            notes.append(f"{r['dials'] - 1} dial(s) ended during the outage")
        if "sent" in r and row.kind == "flood":
            notes.append(f"{r['sent']} messages, the fault counted from the last; restore = the grey")
        if "sent" in r and row.kind == "pings":
            notes.append(f"{r['sent']} messages; the timer sent after the ping shown in {fmt(r.get('ping_to_shown'))}; "
                         f"{r.get('pings', 0)} pings; the fault counted from the socket's last intake, "
                         f"{fmt(r.get('stall_to_grey'))} from the writes' stall; restore = the grey")
        if row.kind == "cut":
            notes.append("restore = the reset")
        if "logged" in r:
            notes.append(repr(r["logged"]))
        if "why" in r:
            notes.append(r["why"] if len(r["why"]) <= 100 else r["why"][:97] + "...")
        print(f"  {row.name:<28}{r.get('verdict', 'not run'):<9}{fmt(grey):>15}{fmt(r.get('life_to_grey')):>19}"
              f"{fmt(r.get('restore_to_orange')):>19}  {'; '.join(notes)}", flush=True)


def inside(args):
    """Runs in the namespace: its loopback up, then the display, Wine, the service and the agent."""
    def out_of_time(*_):
        raise JourneyError(f"the suite ran past its own {BUDGET} s")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(BUDGET)
    work = Path(args.work).resolve()
    run_quiet(["ip", "link", "set", "lo", "up"])
    restore_link()
    display = os.environ["DISPLAY"]
    ctx = None
    rows = [r for r in CASES if r.name in args.cases and r.lane == args.lane]
    failed = []
    try:
        try:
            if os.getuid() == 0 and subprocess.run(
                    ["runuser", "-u", "nobody", "--", "xdpyinfo", "-display", display],
                    capture_output=True, timeout=30).returncode == 0:
                raise JourneyError("another user (nobody) opens the suite's display")
            start_wine()
            ctx = Context(args)
            agent = ctx.agent
            agent.clean()
            agent.install_by_hand(ctx.exe)
            agent.seed_token(ctx.service.pair("netfault")["token"])
            (agent.appdir / "dot-tip-shown").write_text("")  # no balloon over the tray
            agent.start_installed()
            ctx.watch = Watch(agent, work)
            ctx.settled(timeout=60)
            check(ctx.tunnelled(), f"the link did not go through the proxy: it saw {ctx.proxy and ctx.proxy.requests()}")
        except Exception as e:
            say(f"set-up FAILED: {e}")
            failed.append("set-up")
            rows = []
        for row in rows:
            say(f"case {row.name}")
            t0 = time.monotonic()
            try:
                ctx.settled()
                RUNNERS[row.kind](ctx, row)
                row.result["verdict"] = "passed"
                say(f"case {row.name}: passed in {time.monotonic() - t0:.0f} s")
            except Exception as e:  # a failed check, a time-out or a tool that broke: all reported alike
                row.result["verdict"] = "FAILED"
                row.result["why"] = str(e)
                failed.append(row.name)
                say(f"case {row.name}: FAILED: {e}")
                keep_evidence(ctx, row)
                restore_link()
                if isinstance(e, JourneyError) and "ran past" in str(e):
                    break
            finally:
                while ctx.after_evidence:
                    ctx.after_evidence.pop()()
    finally:
        signal.alarm(0)
        restore_link()
        if ctx:
            if ctx.watch:
                ctx.watch.stop()
            if ctx.agent.log_path.exists():
                shutil.copyfile(ctx.agent.log_path, work / "agent.log")
            try:
                ctx.agent.kill()
            except Exception as e:
                say(f"  (ending the agent: {e})")
            ctx.service.stop()
            if ctx.proxy:
                ctx.proxy.stop()
        run_quiet(["wineserver", "-k"], check_rc=False)
    (work / "results.json").write_text(json.dumps({"set-up failed": "set-up" in failed,
                                                   "rows": {r.name: r.result for r in rows}}))
    say(f"agent.log: {work / 'agent.log'}")
    return 1 if failed else 0


def keep_evidence(ctx, row):
    try:
        name = re.sub(r"[^a-z0-9]+", "-", row.name.lower()).strip("-")
        shot = Shot(ctx.work)
        shot.save(ctx.work / f"failure-{name}.png", f"{shot.width}x{shot.height}+0+0")
        say(f"  screenshot: {ctx.work / f'failure-{name}.png'}")
        say(f"  dot changes: {[(round(t, 1), c) for t, c in ctx.watch.dots[-8:]]}")
        say("  agent.log (last lines):\n    " + "\n    ".join(ctx.agent.log().splitlines()[-15:]))
    except Exception as e:  # the evidence must not hide the failure itself
        say(f"  (no evidence: {e})")


def run_lane(args, lane, cases):
    """Gives one lane a Wine prefix of its own (a copy of the ready one), runs its rows in a new
    network namespace, and ends whatever of Wine and Xvfb outlived them. Its output goes to
    WORK/LANE/run.log (never a pipe: Wine's processes would hold it open)."""
    work = Path(args.work).resolve() / lane
    work.mkdir(parents=True, exist_ok=True)
    (work / "results.json").unlink(missing_ok=True)
    prefix = work / "prefix"
    source = Path(args.source_prefix or os.environ.get("WINEPREFIX") or ROOT / "build" / "wine" / "prefix").resolve()
    shutil.rmtree(prefix, ignore_errors=True)
    run_quiet(["cp", "-a", "--reflink=auto", str(source), str(prefix)], timeout=300)
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEARCH="win64", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    try:
        xvfb, display_env = start_display(work)
    except (JourneyError, subprocess.TimeoutExpired) as e:
        say(f"[{lane}] set-up FAILED: {e}")
        return 1
    env.update(display_env)
    argv = ["unshare", "-n", "--", sys.executable, str(Path(__file__).resolve()), "--inside", "--lane", lane,
            "--exe", args.exe, "--wintext", args.wintext, "--work", str(work), *cases]
    with open(work / "run.log", "wb") as out:
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    own_ns = os.readlink("/proc/self/ns/net")
    ns = None
    try:
        ns = wait_for("the new network namespace", lambda: (lambda n: n if n != own_ns else None)(
            os.readlink(f"/proc/{proc.pid}/ns/net")), 10, 0.05)
        rc = proc.wait(timeout=BUDGET + 60)
        if rc < 0:
            say(f"[{lane}] the run in the namespace was ended by signal {-rc}")
            rc = 1
    except (subprocess.TimeoutExpired, JourneyError, OSError) as e:
        say(f"[{lane}] the namespace's run did not end well ({e}); ending it")
        proc.kill()
        rc = proc.wait() or 1
    finally:
        run_quiet(["wineserver", "-k"], env=env, check_rc=False)
        # Whatever still runs in the namespace (Xvfb, the service, Wine's processes) keeps it and
        # its nftables table alive: end it all, so the namespace goes too.
        for entry in Path("/proc").iterdir():
            try:
                if entry.name.isdigit() and ns and os.readlink(entry / "ns" / "net") == ns:
                    os.kill(int(entry.name), signal.SIGKILL)
            except OSError:
                pass
        # The next run copies the prefix afresh; 700 MB need not wait for it.
        run_quiet(["wineserver", "-w"], env=env, timeout=30, check_rc=False)
        stop_display(xvfb)
        shutil.rmtree(prefix, ignore_errors=True)
    return rc


def outside(args):
    """Runs the lanes side by side, then prints what each said and one table of every row."""
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    source = Path(args.source_prefix or os.environ.get("WINEPREFIX") or ROOT / "build" / "wine" / "prefix").resolve()
    env = dict(os.environ, WINEPREFIX=str(source))
    run_quiet(["bash", "-c", f'source "{ROOT}/scripts/wine-env.sh" && vrel_wine_prefix'], env=env, timeout=300)
    lanes = {}
    for row in CASES:
        if row.name in args.cases:
            lanes.setdefault(row.lane, []).append(row.name)
    codes = {}
    threads = [threading.Thread(target=lambda lane=lane, cases=cases: codes.__setitem__(lane, run_lane(args, lane, cases)))
               for lane, cases in lanes.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rows = []
    for lane in lanes:
        log = work / lane / "run.log"
        text = log.read_text("utf-8", "replace") if log.exists() else "(no output)\n"
        print("".join(f"[{lane}] {line}\n" for line in text.splitlines()), end="", flush=True)
        try:
            results = json.loads((work / lane / "results.json").read_text())["rows"]
        except (OSError, ValueError, KeyError):
            results = {}
        for row in CASES:
            if row.lane == lane and row.name in args.cases:
                row.result = results.get(row.name, {})
                rows.append(row)
    report(rows)
    for lane in lanes:
        say(f"[{lane}] agent.log: {work / lane / 'agent.log'}; output: {work / lane / 'run.log'}")
    return 0 if all(rc == 0 for rc in codes.values()) and len(codes) == len(lanes) else 1


SKIPPED = 77  # ctest's SKIP_RETURN_CODE for this test


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wintext", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--source-prefix", help="the ready Wine prefix to copy (default: $WINEPREFIX, else "
                                                "build/wine/prefix)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--lane", choices=sorted(LANES), help=argparse.SUPPRESS)
    parser.add_argument("cases", nargs="*", metavar="CASE", help="run only these rows: " +
                        ", ".join(repr(r.name) for r in CASES))
    args = parser.parse_args()
    names = [r.name for r in CASES]
    unknown = [c for c in args.cases if c not in names]
    if unknown:
        parser.error(f"unknown cases {unknown}; the rows are {names}")
    args.cases = args.cases or names
    if not args.inside and os.geteuid() != 0:
        # A network namespace and a packet filter of the suite's own need root. A developer's run
        # skips (ctest's SKIP_RETURN_CODE); CI runs as root, and there a missing right is a failure.
        say("network faults: skipped: the suite needs root (unshare -n and nftables)")
        return 1 if os.environ.get("CI") == "true" else SKIPPED
    return inside(args) if args.inside else outside(args)


if __name__ == "__main__":
    sys.exit(main())
