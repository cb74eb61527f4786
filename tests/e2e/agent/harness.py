"""What the journeys drive: the agent under Wine, the local timer service behind a TCP relay, the
screen (screenshots and pixels), the mouse and keyboard (xdotool) and the agent's files.

Needs DISPLAY and WINEPREFIX (scripts/with-wine.sh sets both). Every wait ends at a time limit.
"""
import base64
import ctypes
import fcntl
import hashlib
import itertools
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
SERVICE = ROOT / "tools" / "service" / "timer_service.py"

DARK = (29, 26, 23)
ACCENT = (255, 90, 31)
WHITE = (255, 255, 255)
GREY = (154, 146, 138)
BLACK = (0, 0, 0)

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\vrel"
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


class JourneyError(AssertionError):
    pass


def check(cond, what):
    if not cond:
        raise JourneyError(what)


def say(*parts):
    print(time.strftime("%H:%M:%S"), *parts, flush=True)


def wait_for(what, fn, timeout, interval=0.2):
    """Calls fn until it gives a true value and returns it; fails after `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > end:
            raise JourneyError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def budget(seconds):
    """Ends the run with a JourneyError once `seconds` have passed, wherever it waits, so that a
    journey runs out of time in its own hands (and reports what it waited for, the agent's log and
    a screenshot) before the test runner kills it without a word."""
    def out_of_time(*_):
        raise JourneyError(f"the run went past its own budget of {seconds} s")
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(seconds)


def win_path(path):
    return "Z:" + str(path).replace("/", "\\")


# --- Wine --------------------------------------------------------------------------------------

def wine_env(extra=None):
    env = dict(os.environ)
    check("WINEPREFIX" in env and "DISPLAY" in env, "needs WINEPREFIX and DISPLAY (scripts/with-wine.sh)")
    env.setdefault("WINEARCH", "win64")
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    env.update(extra or {})
    return env


def drive_c():
    return Path(os.environ["WINEPREFIX"]) / "drive_c"


def wine(args, timeout=30, env=None):
    """Runs a Windows program to its end; its output goes through a file, never a pipe, because
    Wine's helper processes inherit it and would keep a pipe open."""
    with tempfile.TemporaryFile() as out:
        rc = subprocess.run(["wine", *args], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=env or wine_env(), timeout=timeout).returncode
        out.seek(0)
        return rc, out.read().decode("utf-8", "replace").replace("\r", "")


def run_value():
    """The data of the HKCU Run value "vrel" as (type, data), or None."""
    rc, out = wine(["reg", "query", RUN_KEY, "/v", "vrel"])
    if rc != 0:
        return None
    m = re.search(r"^\s*vrel\s+(REG_\w+)\s+(.*)$", out, re.M)
    return (m.group(1), m.group(2).strip()) if m else None


def delete_run_value():
    wine(["reg", "delete", RUN_KEY, "/v", "vrel", "/f"])


def uninstall_entry():
    """The values of the per-user uninstall entry "vrel" as {name: (type, data)}, or None."""
    rc, out = wine(["reg", "query", UNINSTALL_KEY])
    if rc != 0:
        return None
    return {m.group(1): (m.group(2), m.group(3).strip())
            for m in re.finditer(r"^\s+(\S+)\s+(REG_\w+)\s*(.*)$", out, re.M)}


def delete_uninstall_entry():
    wine(["reg", "delete", UNINSTALL_KEY, "/f"])


def temp_folders():
    """The Windows user's temporary folders in the prefix."""
    return list(drive_c().glob("users/*/AppData/Local/Temp")) + list(drive_c().glob("users/*/Temp"))


def temp_copies():
    """Files an uninstall left in the Windows user's temporary folder."""
    found = []
    for temp in temp_folders():
        found += [str(p) for p in temp.glob("vrel-uninstall-*")]
    return found


class Arrivals:
    """The files whose names start with `prefix` that were made in (or moved into) `folders` since
    it began to watch, through the kernel's inotify: one that came and went between two looks at
    the folder is seen all the same."""

    IN_MOVED_TO, IN_CREATE = 0x80, 0x100

    def __init__(self, folders, prefix):
        self.prefix = prefix
        self.found = set()
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._fd = self._libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        check(self._fd >= 0, f"inotify_init1: {os.strerror(ctypes.get_errno())}")
        self._folders = {}
        for folder in folders:
            wd = self._libc.inotify_add_watch(self._fd, os.fsencode(folder), self.IN_CREATE | self.IN_MOVED_TO)
            check(wd >= 0, f"inotify_add_watch {folder}: {os.strerror(ctypes.get_errno())}")
            self._folders[wd] = Path(folder)

    def names(self):
        """Every such file seen so far, as a path."""
        while True:
            try:
                data = os.read(self._fd, 65536)
            except BlockingIOError:
                return sorted(self.found)
            at = 0
            while at < len(data):
                wd, _, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode("utf-8", "replace")
                at += 16 + length
                if name.startswith(self.prefix) and wd in self._folders:
                    self.found.add(str(self._folders[wd] / name))

    def close(self):
        os.close(self._fd)


def in_prefix(pid, prefix):
    """Whether the process runs in the Wine prefix `prefix`: Wine's processes carry the WINEPREFIX
    they were started with, and the ones they start inherit it."""
    try:
        env = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return False
    for entry in env:
        if entry.startswith(b"WINEPREFIX="):
            return os.path.realpath(os.fsdecode(entry[len(b"WINEPREFIX="):])) == os.path.realpath(prefix)
    return False


def processes_running(marker):
    """Unix process ids of this prefix's Wine processes whose command line holds `marker`
    (case-insensitive). Journeys of other checkouts run at the same time in prefixes of their own,
    with the same Windows paths; their processes are not ours to count or to end."""
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        return []
    found = []
    marker = marker.lower()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            cmd = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        if marker in cmd.lower() and ") Z" not in stat and ") X" not in stat and in_prefix(entry.name, prefix):
            found.append(int(entry.name))
    return found


def process_lines(pids):
    """Each process as "PID STATE COMMAND LINE", for a failure's report; a process gone says so."""
    lines = []
    for pid in pids:
        try:
            cmd = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
            lines.append(f"{pid} {state} {cmd}")
        except OSError:
            lines.append(f"{pid} gone")
    return lines


def stray_agents():
    """Agents running in this Wine prefix that no journey started: Wine's start-up runs the HKCU Run
    value, so an agent installed earlier in this prefix (by `make run`, say) comes back with it."""
    found = []
    for pid in processes_running("vrel-agent.exe"):
        try:
            program = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].decode("utf-8", "replace")
        except OSError:
            continue
        # A Windows process shows its Windows path as its program name.
        if program.lower().endswith("\\vrel-agent.exe"):
            found.append(pid)
    return found


class Agent:
    """One agent installation with a LOCALAPPDATA of its own, C:\\vrel-e2e\\<name>."""

    def __init__(self, name, server_url, work):
        self.name = name
        self.server_url = server_url
        self.appdata_win = "C:\\vrel-e2e\\" + name
        self.appdata = drive_c() / "vrel-e2e" / name
        self.appdir = self.appdata / "vrel"
        self.installed_win = self.appdata_win + "\\vrel\\vrel-agent.exe"
        self.installed = self.appdir / "vrel-agent.exe"
        self.log_path = self.appdir / "agent.log"
        self.token_path = self.appdir / "token"
        self.work = Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        self.launched = []  # (Popen, the Windows path it started, its output file)

    # Every process this journey started runs an exe below one of these folders, or is an
    # uninstall's temporary copy.
    def markers(self):
        return [self.appdata_win + "\\", win_path(self.work) + "\\", "vrel-uninstall-"]

    def start(self, exe_win, env_extra=None):
        """Starts exe_win under `cmd /c`, the only way to hand it a LOCALAPPDATA of its own (Wine
        sets that variable itself). cmd waits for the program and ends with its exit status."""
        out = open(self.work / f"wine-{len(self.launched)}.out", "wb")
        env = wine_env({"VREL_SERVER": self.server_url, **(env_extra or {})})
        p = subprocess.Popen(["wine", "cmd", "/c", f"set LOCALAPPDATA={self.appdata_win}&& {exe_win}"],
                             stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        self.launched.append((p, exe_win, out))
        return p

    def install_by_hand(self, exe):
        """Puts the build's exe where the agent installs itself, so a start there needs no hand-over."""
        self.appdir.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(exe, self.installed)

    def start_installed(self, env_extra=None):
        return self.start(self.installed_win, env_extra)

    def running(self):
        return processes_running(self.installed_win)

    def log(self):
        try:
            return self.log_path.read_text("utf-8", "replace")
        except OSError:
            return ""

    def log_messages(self):
        lines = self.log().splitlines()
        for line in lines:
            check(LOG_LINE.match(line), f"malformed log line: {line!r}")
        return [LOG_LINE.match(line).group(1) for line in lines]

    def seed_token(self, token):
        """A token file in plain text, which the agent accepts as it is."""
        self.appdir.mkdir(parents=True, exist_ok=True)
        self.token_path.write_text(token + "\n")

    def kill(self):
        for marker in self.markers():
            for pid in processes_running(marker):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        for p, _, out in self.launched:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)
            out.close()
        self.launched = []
        wait_for("the agent's processes to end", lambda: not any(processes_running(m) for m in self.markers()), 15)

    def clean(self):
        """No agent of this journey running, no folder of its own, no autostart value."""
        self.kill()
        shutil.rmtree(self.appdata, ignore_errors=True)
        delete_run_value()
        delete_uninstall_entry()


# --- the service and a relay in front of it -----------------------------------------------------

class Service:
    """The local timer service (in memory), reached by the agent through a Relay."""

    def __init__(self, work):
        self.work = Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        self.first = self.work / "service.json"
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(SERVICE), "--port", "0", "--memory", "-v"],
            stdout=open(self.first, "wb"), stderr=open(self.work / "service.log", "wb"), stdin=subprocess.DEVNULL)
        line = wait_for("the timer service to listen", self._first_line, 15)
        info = json.loads(line)
        self.url = info["url"]
        self.key = info["consoleKey"]
        self.port = int(self.url.rsplit(":", 1)[1])

    def _first_line(self):
        check(self.proc.poll() is None, "the timer service ended; see " + str(self.work / "service.log"))
        text = self.first.read_text()
        return text.splitlines()[0] if "\n" in text else None

    def request(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method="POST" if data else "GET",
                                     headers={"Content-Type": "application/json", "X-Console-Key": self.key})
        with urllib.request.urlopen(req, timeout=10) as answer:
            return json.loads(answer.read())

    def state(self):
        return self.request("/api/state")

    def code(self):
        return self.state()["code"]

    def devices(self):
        return self.state()["devices"]

    def connected_device(self):
        live = [d for d in self.devices() if d["connected"]]
        return live[0] if len(live) == 1 else None

    def events(self, device_id, kind):
        for d in self.devices():
            if d["deviceId"] == device_id:
                return [e for e in d["events"] if e["type"] == kind]
        return []

    def pair(self, name="e2e"):
        return self.request("/api/pair", {"code": self.code(), "deviceName": name})

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_accept(key):
    """The Sec-WebSocket-Accept value a server answers the key (bytes) with."""
    return base64.b64encode(hashlib.sha1(key + WS_GUID).digest())


def read_head(sock, limit=65536):
    """What `sock` receives up to the blank line that ends an HTTP head (and whatever came with that
    line); None when the peer closes first or the head grows past `limit` bytes."""
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(65536)
        if not data:
            return None
        head += data
        if len(head) > limit:
            return None
    return head


def ws_text_frame(text):
    """One unmasked text frame, as a server sends it."""
    data = text.encode()
    if len(data) < 126:
        head = bytes((0x81, len(data)))
    elif len(data) < 65536:
        head = bytes((0x81, 126)) + len(data).to_bytes(2, "big")
    else:
        head = bytes((0x81, 127)) + len(data).to_bytes(8, "big")
    return head + data


def acknowledged(sock, timeout):
    """Waits until the peer's TCP has acknowledged every byte sent on `sock` (its send queue, unsent
    and unacknowledged bytes alike, is empty); False after `timeout` seconds."""
    end = time.monotonic() + timeout
    while struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]:
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def reset(sock):
    """Closes with a TCP reset instead of a FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    sock.close()


def unread_bytes(sock):
    return int.from_bytes(fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4), "little")


class Flood:
    """What a flooding stand-in did: it answers the handshake itself, sends new timers with ids near
    the agent's 4 KiB message limit and never reads. Once the agent's writes are stuck (what it sent
    and this side left unread has stopped growing for `settle` seconds, so its send buffer is full)
    or it stops reading (a send stalls for `stall` seconds), the stand-in falls silent, holding the
    connection until released.

    With `ping_every`, it stays a live service that has stopped reading: it pings, then sends one
    more timer (message AFTER_PING), and goes on pinging every `ping_every` seconds until released
    or the agent stops reading."""

    AFTER_PING = "after the ping"

    def __init__(self, settle=3.0, stall=10.0, limit=120.0, id_chars=3900, ping_every=None, written=None):
        self.settle = settle
        # How many bytes the agent's own writes have handed its socket so far, where the test can
        # see it (the agent's socket in the suite's namespace). Without it, the bytes this side left
        # unread stand in for it, which holds only when nothing stands between the two: a TLS front
        # or a proxy keeps taking the agent's bytes into its own buffers after the agent's writes
        # stopped, and lets them trickle on.
        self.written = written
        self.stall = stall
        self.limit = limit  # seconds of flooding at most
        self.id_chars = id_chars
        self.ping_every = ping_every
        self.sent = 0
        self.last_message = None  # time.monotonic() of the last whole message
        self.last_progress = None  # when the bytes the agent sent and this side left unread last grew
        self.stuck = None         # "writes" or "reads": what of the agent's came to a stop
        self.unread = 0           # bytes of the agent's left unread when it fell silent
        self._moved = None        # the last reading of the agent's progress
        self.pings = []           # time.monotonic() of each ping sent once the writes were stuck
        self.after_ping_sent = None
        self.silent = threading.Event()
        self.release = threading.Event()

    def watch_unread(self, sock):
        """Notes when the agent's writes last made progress; returns how many of its bytes this side
        has left unread."""
        now_unread = unread_bytes(sock)
        moved = self.written() if self.written else now_unread
        # None: the agent's socket is gone (the link ended), which is no progress of its writes.
        if moved is not None and (moved != self._moved or self.last_progress is None):
            self._moved, self.last_progress = moved, time.monotonic()
        self.unread = now_unread
        return now_unread

    def keep_pinging(self, client):
        """Pings, one timer after the first ping, then a ping every `ping_every` s; the agent's bytes
        stay unread throughout."""
        end = time.monotonic() + self.limit
        while not self.release.is_set() and time.monotonic() < end:
            try:
                client.sendall(bytes((0x89, 4)) + b"ping")
                self.pings.append(time.monotonic())
                if self.after_ping_sent is None:
                    client.sendall(ws_text_frame(json.dumps({"type": "timer.start", "timerId": "after-ping",
                                                             "message": self.AFTER_PING, "remainingS": 900})))
                    self.after_ping_sent = time.monotonic()
            except socket.timeout:
                self.stuck = "reads"
                return
            # What the agent's socket takes between pings is seen within a second.
            next_ping = time.monotonic() + self.ping_every
            while not self.release.is_set() and time.monotonic() < next_ping:
                self.watch_unread(client)
                self.release.wait(min(1.0, max(0.0, next_ping - time.monotonic())))


def loopback_listener(port=0, backlog=16):
    """A socket listening on 127.0.0.1 (on a port the system picks when `port` is 0)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(backlog)
    return s


def accept_each(listener, take):
    """On a thread of its own, hands every connection `listener` accepts to `take`, in order,
    until the listener is closed."""
    def loop():
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            take(client)
    threading.Thread(target=loop, daemon=True).start()


def on_thread(fn, *args):
    threading.Thread(target=fn, args=args, daemon=True).start()


def close_socket(sock):
    """Ends both directions (a FIN to the peer) and closes."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


def dial_behind(address, client):
    """The connection to the side behind a relay; None, and `client` closed, when it fails."""
    try:
        return socket.create_connection(address, timeout=5)
    except OSError:
        close_socket(client)
        return None


class Relay:
    """A TCP relay on a port of its own in front of the service. It records every token that a
    pairing answer carries, and can make the service go away (every link dropped, connections
    refused) and come back on the same port. For the fault tests it counts the connections it
    took, notes when it last passed the service's bytes on to the agent, can cut the next frame
    in the middle with a reset, and can serve the next connection as a Flood."""

    def __init__(self, upstream_port):
        self.upstream = ("127.0.0.1", upstream_port)
        self.tokens = []
        self.port = 0
        self.accepted = 0
        self.last_down = None  # time.monotonic() of the service's last bytes to the agent
        self.cut_at = None
        self._cut_armed = False
        self._flood = None
        self._lock = threading.Lock()
        self._conns = set()
        self._listener = None
        self.come_back()
        self.url = f"http://127.0.0.1:{self.port}"

    def come_back(self):
        s = loopback_listener(self.port)
        self.port = s.getsockname()[1]
        self._listener = s
        accept_each(s, self._take)

    def stop_listening(self):
        """New connections are refused; those already made carry on."""
        s, self._listener = self._listener, None
        try:
            s.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        s.close()

    def go_away(self):
        self.stop_listening()
        with self._lock:
            conns, self._conns = list(self._conns), set()
        for c in conns:
            close_socket(c)

    def cut_next_frame(self):
        """The next of the service's frames (not a bare ping) reaches the agent only in half, and a
        reset follows it."""
        self.cut_at = None
        self._cut_armed = True

    def flood_next(self, flood):
        """The next connection meets `flood` instead of the service."""
        self._flood = flood

    def _take(self, client):
        with self._lock:
            self.accepted += 1
            flood, self._flood = self._flood, None
        if flood:
            on_thread(self._serve_flood, client, flood)
        else:
            on_thread(self._serve, client)

    def _serve_flood(self, client, flood):
        try:
            client.settimeout(10)
            request = read_head(client)
            if request is None:
                return
            key = re.search(rb"(?im)^sec-websocket-key:[ \t]*(\S+)", request).group(1)
            client.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + ws_accept(key) + b"\r\n\r\n")
            client.settimeout(flood.stall)
            flood.watch_unread(client)
            end = time.monotonic() + flood.limit
            for n in itertools.count():
                timer_id = f"flood-{n:06d}-".ljust(flood.id_chars, "x")
                frame = ws_text_frame(json.dumps({"type": "timer.start", "timerId": timer_id,
                                                  "message": "flood", "remainingS": 600}))
                try:
                    client.sendall(frame)
                except socket.timeout:
                    flood.stuck = "reads"
                    break
                flood.sent = n + 1
                flood.last_message = now = time.monotonic()
                if now > end:
                    break
                if n % 50 == 0:
                    if flood.watch_unread(client) > 0 and now - flood.last_progress >= flood.settle:
                        flood.stuck = "writes"
                        break
            flood.watch_unread(client)
            if flood.ping_every and flood.stuck == "writes":
                flood.keep_pinging(client)
            flood.silent.set()
            flood.release.wait(600)
        except OSError:
            pass
        finally:
            flood.silent.set()
            reset(client)

    def _serve(self, client):
        server = dial_behind(self.upstream, client)
        if server is None:
            return
        server.settimeout(None)
        with self._lock:
            self._conns.update((client, server))
        pairing = None
        answer = b""
        try:
            while True:
                ready, _, _ = select.select([client, server], [], [], 120)
                if not ready:
                    break
                if client in ready:
                    data = client.recv(65536)
                    if not data:
                        break
                    if pairing is None:
                        pairing = data.startswith(b"POST /api/pair")
                    server.sendall(data)
                if server in ready:
                    data = server.recv(65536)
                    if not data:
                        break
                    if pairing:
                        answer += data
                        self._note_tokens(answer)
                    if self._cut_armed and not pairing and len(data) >= 16 and not data.startswith(b"HTTP/"):
                        self._cut_armed = False
                        client.sendall(data[:len(data) // 2])
                        # Bytes the agent's side has received stay readable after a reset: once they
                        # are acknowledged, the agent reads the half and then the reset.
                        if not acknowledged(client, 10):
                            say("  the agent's side did not acknowledge the half frame within 10 s")
                        self.cut_at = time.monotonic()
                        reset(client)
                        break
                    client.sendall(data)
                    self.last_down = time.monotonic()
        except OSError:
            pass
        finally:
            with self._lock:
                self._conns.difference_update((client, server))
            close_socket(client)
            close_socket(server)

    def _note_tokens(self, answer):
        for token in re.findall(rb'"token"\s*:\s*"([^"]+)"', answer):
            token = token.decode()
            with self._lock:
                if token not in self.tokens:
                    self.tokens.append(token)


# --- the screen, mouse and keyboard -------------------------------------------------------------

class Shot:
    """One screenshot of the whole virtual display, kept as raw RGB."""

    def __init__(self, work):
        fd, path = tempfile.mkstemp(suffix=".ppm", dir=work)
        os.close(fd)
        self.path = path
        subprocess.run(["import", "-display", os.environ["DISPLAY"], "-window", "root", "-depth", "8",
                        "ppm:" + path], check=True, timeout=30, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        raw = Path(path).read_bytes()
        fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", raw)
        self.width, self.height = int(fields.group(1)), int(fields.group(2))
        self.pixels = raw[fields.end():]

    def __del__(self):
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def area(self, geometry):
        """The raw pixels of the part WxH+X+Y of the screen that lies on it."""
        w, h, x, y = (int(v) for v in re.fullmatch(r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", geometry).groups())
        x0, y0 = max(x, 0), max(y, 0)
        x1, y1 = min(x + w, self.width), min(y + h, self.height)
        return b"".join(self.pixels[(row * self.width + x0) * 3:(row * self.width + x1) * 3] for row in range(y0, y1))

    def save(self, dest, geometry, scale=None):
        """Writes the part WxH+X+Y of the screen as a PNG, optionally scaled (e.g. "50%")."""
        Path(dest).parent.mkdir(parents=True, exist_ok=True)
        args = ["convert", self.path, "-crop", geometry, "+repage"]
        if scale:
            args += ["-resize", scale]
        subprocess.run(args + [str(dest)], check=True, timeout=30, stdin=subprocess.DEVNULL)


def steady_shot(work, geometry, timeout=10):
    """The first of two screenshots in a row that agree on the part WxH+X+Y: whatever was being
    painted there has landed. Fails after `timeout` seconds."""
    end = time.monotonic() + timeout
    last = Shot(work)
    while True:
        shot = Shot(work)
        if shot.area(geometry) == last.area(geometry):
            return shot
        if time.monotonic() > end:
            raise JourneyError(f"timed out after {timeout} s waiting for {geometry} to stop changing")
        last = shot


def near(pixel, colour, tolerance=16):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def xdotool(*args, timeout=15, input=None):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout,
                       input=input, stdin=None if input is not None else subprocess.DEVNULL)
    return r.stdout


def windows_named(regex):
    return [w for w in xdotool("search", "--onlyvisible", "--name", regex).split() if w]


def display_focus():
    """The X window that has the display's keyboard focus, as "id 'name'": where typed keys go."""
    window = xdotool("getwindowfocus", "-f").strip()
    return f"{window} {xdotool('getwindowname', window).strip()!r}" if window else "none"


def geometry(window):
    out = xdotool("getwindowgeometry", "--shell", window)
    g = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def click(x, y, button=1):
    xdotool("mousemove", str(x), str(y), "click", str(button))


def type_text(text):
    # On standard input: what is typed is often a pairing code, and every command line is public.
    xdotool("type", "--delay", "40", "--file", "-", input=text)
    xdotool("key", "Return")


class Tray:
    """Wine's own tray window at the top left (there is no window manager)."""

    def window(self):
        found = windows_named("^Wine System Tray$")
        check(found, "no Wine System Tray window")
        return geometry(found[0])

    def icon(self, shot):
        """(colour name, centre) of our dot in the tray window, or (None, None). Wine takes the
        tray window away with its last icon."""
        if not windows_named("^Wine System Tray$"):
            return None, None
        x0, y0, w, h = self.window()
        for name, colour in (("orange", ACCENT), ("grey", GREY)):
            hits = [(x, y) for y in range(y0, y0 + h) for x in range(x0, x0 + w)
                    if near(shot.at(x, y), colour, 6)]
            if len(hits) > 50:
                xs = [p[0] for p in hits]
                ys = [p[1] for p in hits]
                return name, ((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2)
        return None, None

    def choose(self, shot, item, on_open=None):
        """Opens the icon's menu with a right click and clicks item 0 (status), 1 ("Re-pair…") or
        2 ("Quit"). Menu items of Wine's classic menus are equally high."""
        _, centre = self.icon(shot)
        check(centre, "no tray icon to click")
        before = set(windows_named("^$"))
        click(*centre, button=3)

        def menu():
            for w in set(windows_named("^$")) - before:
                x, y, width, height = geometry(w)
                if width < 400 and height < 300:
                    return x, y, width, height
            return None

        x, y, width, height = wait_for("the tray menu", menu, 10)
        if on_open:
            on_open()
        item_h = (height - 6) / 3
        click(x + width // 2, int(y + 3 + item_h * (item + 0.5)))


def input_state(wintext_exe):
    """Where typed keys would go, as Windows sees it: the foreground, active and focus windows, and
    any window whose thread takes no messages ("not responding")."""
    rc, out = wine([wintext_exe, "--input"], timeout=30)
    return [line.replace("\t", ": ", 1) for line in out.splitlines() if line] if rc == 0 else [f"wintext: {out}"]


def window_texts(wintext_exe):
    """The visible top-level windows as [(title, class, [(control class, text)])]. A run of the
    lister that ends without a word is run again: on a loaded machine Wine has been seen to end one
    so, with nothing wrong with the windows it looks at."""
    for _ in range(3):
        rc, out = wine([wintext_exe], timeout=30)
        if rc == 0 or out.strip():
            break
    check(rc == 0, f"wintext failed with status {rc}: {out}")
    result = []
    for line in out.splitlines():
        if line.startswith("\t"):
            parts = line[1:].split("\t", 1)
            if result:
                result[-1][2].append((parts[0], parts[1].replace("\\n", "\n") if len(parts) > 1 else ""))
        elif line:
            parts = line.split("\t", 1)
            result.append((parts[0], parts[1] if len(parts) > 1 else "", []))
    return result
