#!/usr/bin/python3
"""The agent under Wine against a minimal local service, beside the floor program in the same run.

Run inside scripts/with-wine.sh (it needs DISPLAY and WINEPREFIX). Starts a WebSocket service on
loopback that accepts one bearer token, installs the agent in the prefix's per-user folder with that
token as a plain-text token file (so no pairing is needed), starts the agent and the floor program,
and measures:
  - resident memory (VmRSS, and Pss/private from smaps_rollup) of each Wine process: connected and
    idle, then with a card shown, then after the load;
  - CPU time (/proc/<pid>/stat utime+stime, and the sum of per-thread schedstat run times for a finer
    figure) over two windows: idle-connected and with a card on screen; wineserver and the Wine
    desktop (explorer.exe, which holds the tray) over the same windows;
  - latency from a "timer.start" leaving the service to its "ack" arriving, one timer at a time;
  - context switches of every thread of each process over the idle window: how often it wakes;
  - throughput with the overlay's inbound queue kept full: bursts of "timer.start" (each acked) and
    of "timer.update" closed by one "timer.start" whose ack marks the end of the burst;
  - a flood: 20000 timer messages as fast as the service can send them while it pings every second;
    whether the session stays up, how many acks arrive and where the overlay window ends.
Writes one JSON object to --out.
"""
import argparse
import asyncio
import json
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import time

import websockets

TOKEN = "bench-token"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(*a):
    print("measure:", *a, file=sys.stderr, flush=True)


# ---- /proc readers ----

def cmdline(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def in_prefix(pid):
    """Whether the process runs in this run's Wine prefix (other Wine prefixes may be busy too)."""
    try:
        env = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return False
    return ("WINEPREFIX=" + os.environ["WINEPREFIX"]).encode() in env


def find_pid(name, timeout=20.0, arg=None):
    """The Wine process of this prefix whose command line starts with the exe `name` (and `arg`)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for p in pathlib.Path("/proc").iterdir():
            if p.name.isdigit():
                words = cmdline(p.name).split()
                if (words and words[0].lower().endswith(name.lower()) and in_prefix(p.name)
                        and (arg is None or words[1:2] == [arg])):
                    return int(p.name)
        time.sleep(0.1)
    raise RuntimeError(f"no process for {name}")


def find_named(fragment):
    for p in pathlib.Path("/proc").iterdir():
        if p.name.isdigit() and fragment in cmdline(p.name) and in_prefix(p.name):
            return int(p.name)
    return None


def memory(pid):
    out = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        if k in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem"):
            out[k] = int(v.split()[0])
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        k, _, v = line.partition(":")
        if k in ("Pss", "Private_Clean", "Private_Dirty"):
            out[k] = int(v.split()[0])
    out["Private"] = out.get("Private_Clean", 0) + out.get("Private_Dirty", 0)
    return out  # kB


def private_by_mapping(pid, top=12):
    """Private kB per mapped file (anonymous memory as "[anon]"), largest first."""
    agg = {}
    cur = "[anon]"
    for line in pathlib.Path(f"/proc/{pid}/smaps").read_text().splitlines():
        parts = line.split()
        if parts and "-" in parts[0] and not parts[0].endswith(":"):
            cur = os.path.basename(parts[5]) if len(parts) > 5 else "[anon]"
        elif parts and parts[0] in ("Private_Clean:", "Private_Dirty:"):
            agg[cur] = agg.get(cur, 0) + int(parts[1])
    return sorted(agg.items(), key=lambda kv: -kv[1])[:top]


def threads(pid):
    return len(list(pathlib.Path(f"/proc/{pid}/task").iterdir()))


def thread_names(pid):
    names = []
    for t in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            names.append((t / "comm").read_text().strip())
        except OSError:
            pass
    return sorted(names)


def cpu(pid):
    """(utime+stime in seconds from /proc/<pid>/stat, sum of live threads' run time in seconds)."""
    if pid is None:
        return (0.0, 0.0)
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    ticks = int(fields[11]) + int(fields[12])
    run_ns = 0
    for t in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            run_ns += int((t / "schedstat").read_text().split()[0])
        except OSError:
            pass
    return (ticks / CLK_TCK, run_ns / 1e9)


def switches(pid):
    """Context switches, voluntary and not, summed over the live threads: how often it woke."""
    if pid is None:
        return 0
    total = 0
    for t in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (t / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def switches_by_thread(pid):
    """{thread id: context switches} of the live threads."""
    out = {}
    if pid is None:
        return out
    for t in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            n = 0
            for line in (t / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    n += int(line.split()[1])
            out[t.name] = n
        except OSError:
            pass
    return out


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    k = (len(sorted_values) - 1) * q
    lo = int(k)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


# ---- the service side ----

class Service:
    def __init__(self, ping_interval):
        self.ping_interval = ping_interval
        self.ws = None
        self.connected = asyncio.Event()
        self.hello = None
        self.acks = asyncio.Queue()
        self.other = []
        self.connections = 0
        self.pongs = 0

    async def check(self, path, headers):
        if path != "/ws":
            return (404, [], b"Not found\n")
        if headers.get("Authorization") != "Bearer " + TOKEN:
            return (401, [], b"Unauthorized\n")
        return None

    async def handler(self, ws, path=None):
        self.connections += 1
        self.ws = ws
        try:
            async for raw in ws:
                now = time.perf_counter_ns()
                m = json.loads(raw)
                if m.get("type") == "hello":
                    self.hello = m
                    self.connected.set()
                elif m.get("type") == "ack":
                    self.acks.put_nowait((m.get("timerId", ""), now))
                else:
                    self.other.append(m)
        except websockets.ConnectionClosed:
            pass

    async def send(self, msg):
        await self.ws.send(json.dumps(msg, separators=(",", ":")))

    def pings_answered(self):
        return self.pongs

    async def keepalive(self, every):
        """The service's pings, every `every` seconds for as long as a connection is open."""
        while True:
            await asyncio.sleep(every)
            if self.ws is not None and await self.ping():
                self.pongs += 1

    async def ping(self):
        """One ping; True once its pong came back."""
        try:
            waiter = await self.ws.ping()
            await asyncio.wait_for(waiter, 10)
            return True
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            return False

    async def ack_for(self, timer_id, timeout=10.0):
        while True:
            got, t = await asyncio.wait_for(self.acks.get(), timeout)
            if got == timer_id:
                return t


# ---- one run ----

async def cpu_window(pids, seconds, svc=None):
    before = {k: (cpu(p), switches(p)) for k, p in pids.items()}
    agent_threads0 = switches_by_thread(pids.get("agent"))
    pings0 = svc.pings_answered() if svc else 0
    t0 = time.monotonic()
    await asyncio.sleep(seconds)
    wall = time.monotonic() - t0
    after = {k: (cpu(p), switches(p)) for k, p in pids.items()}
    agent_threads1 = switches_by_thread(pids.get("agent"))
    out = {"wall_s": wall, "pings": (svc.pings_answered() - pings0) if svc else None}
    for k in pids:
        (b, bs), (a, as_) = before[k], after[k]
        out[k] = {"stat_s": a[0] - b[0], "run_s": a[1] - b[1], "switches": as_ - bs}
    # Which of the agent's threads woke: thread ids in order of creation, switches per second.
    out["agent_threads"] = [round((n - agent_threads0.get(tid, 0)) / wall, 2)
                            for tid, n in sorted(agent_threads1.items(), key=lambda kv: int(kv[0]))]
    return out


async def latency(svc, count, same_id=False):
    """One timer.start at a time, each waiting for its ack. With `same_id` every start re-arms the
    timer on screen: no new countdown, no chime, no new layout."""
    samples = []
    for i in range(count):
        tid = "rearm" if same_id else f"lat-{i:05d}"
        msg = json.dumps({"type": "timer.start", "timerId": tid, "message": "Latency", "remainingS": 600 + i % 2},
                         separators=(",", ":"))
        t0 = time.perf_counter_ns()
        await svc.ws.send(msg)
        t1 = await svc.ack_for(tid)
        samples.append((t1 - t0) / 1e6)
    s = sorted(samples)
    return {"count": count, "p50_ms": percentile(s, 0.50), "p99_ms": percentile(s, 0.99),
            "max_ms": s[-1], "mean_ms": statistics.fmean(s)}


async def drain_acks(svc):
    while not svc.acks.empty():
        svc.acks.get_nowait()


async def send_counting_acks(svc, frames, quiet, last_id=None):
    """Sends `frames` back to back, then counts acks until `last_id`'s or until none came for
    `quiet` seconds. Returns (start, end of sending, acks, arrival of the last ack) in ns."""
    t0 = time.perf_counter_ns()
    for f in frames:
        await svc.ws.send(f)
    sent = time.perf_counter_ns()
    got, last = 0, None
    while True:
        try:
            tid, last = await asyncio.wait_for(svc.acks.get(), quiet)
        except asyncio.TimeoutError:
            break
        got += 1
        if last_id is not None and tid == last_id:
            break
    return t0, sent, got, last


async def burst_starts(svc, count):
    """`count` timer.start with distinct ids sent back to back; every one is acked unless the
    overlay's outbound queue was full."""
    await drain_acks(svc)
    ids = [f"burst-{i:06d}" for i in range(count)]
    frames = [json.dumps({"type": "timer.start", "timerId": t, "message": "Burst", "remainingS": 900},
                         separators=(",", ":")) for t in ids]
    t0, sent, got, last = await send_counting_acks(svc, frames, 5.0, ids[-1])
    last = last or t0
    elapsed = (last - t0) / 1e9
    return {"messages": count, "acks": got, "send_s": (sent - t0) / 1e9, "elapsed_s": elapsed,
            "per_s": count / elapsed if elapsed > 0 else None}


async def burst_updates(svc, count):
    """`count` timer.update for the shown timer, then one timer.start for another id: the overlay
    handles messages in order, so that one's ack means every update was handled."""
    await svc.send({"type": "timer.start", "timerId": "upd-base", "message": "Updates", "remainingS": 900})
    await svc.ack_for("upd-base")
    await drain_acks(svc)
    frames = [json.dumps({"type": "timer.update", "timerId": "upd-base", "remainingS": 900 - (i % 600)},
                         separators=(",", ":")) for i in range(count)]
    t0 = time.perf_counter_ns()
    for f in frames:
        await svc.ws.send(f)
    await svc.send({"type": "timer.start", "timerId": "upd-end", "message": "Updates", "remainingS": 900})
    sent = time.perf_counter_ns()
    t1 = await svc.ack_for("upd-end", timeout=60.0)
    elapsed = (t1 - t0) / 1e9
    return {"messages": count + 1, "send_s": (sent - t0) / 1e9, "elapsed_s": elapsed,
            "per_s": (count + 1) / elapsed}


async def flood(svc, count, where):
    """`count` timer messages as fast as the service can send them, half of them starts of new
    timers and half updates of the one just started, while the service pings every second. Then,
    once the acks have stopped coming, one re-arming start of the last timer with 0 s left: its
    ack shows the session is still up and every message was handled; the window should then show
    the done banner of that last timer. `where` reads the overlay window's place afterwards."""
    await drain_acks(svc)
    connections = svc.connections
    pongs, pings = 0, 0
    stop = asyncio.Event()

    async def pinger():
        nonlocal pongs, pings
        while not stop.is_set():
            try:
                await asyncio.wait_for(stop.wait(), 1.0)
            except asyncio.TimeoutError:
                pass
            if stop.is_set():
                break
            pings += 1
            asyncio.create_task(count_pong())

    async def count_pong():
        nonlocal pongs
        if await svc.ping():
            pongs += 1

    frames = []
    last = None
    for i in range(count):
        if i % 2 == 0:
            last = f"flood-{i:06d}"
            frames.append({"type": "timer.start", "timerId": last, "message": "Flood", "remainingS": 900})
        else:
            frames.append({"type": "timer.update", "timerId": last, "remainingS": 800 - i % 700})
    frames = [json.dumps(f, separators=(",", ":")) for f in frames]
    ping_task = asyncio.create_task(pinger())
    t0, sent, acks, last_ack = await send_counting_acks(svc, frames, 2.0)
    await svc.send({"type": "timer.start", "timerId": last, "message": "Flood", "remainingS": 0})
    try:
        marker = await svc.ack_for(last, timeout=20.0)
    except asyncio.TimeoutError:
        marker = None
    stop.set()
    await ping_task
    await asyncio.sleep(1.5)  # the last pings' pongs, and a repaint
    return {"messages": count, "send_s": (sent - t0) / 1e9, "acks": acks,
            "last_ack_s": (last_ack - t0) / 1e9 if last_ack else None,
            "session_up": marker is not None and svc.connections == connections,
            "pings": pings, "pongs": pongs, "window": where()}


RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def forget_autostart():
    """The agent registers itself to start at log-on; Wine's boot would then start a copy of its own
    (without VREL_SERVER) that holds the single-instance mutex. Remove the value and any such copy."""
    subprocess.run(["wine", "reg", "delete", RUN_KEY, "/v", "vrel", "/f"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    for p in pathlib.Path("/proc").iterdir():
        if p.name.isdigit() and cmdline(p.name).lower().split(" ")[0].endswith("vrel-agent.exe") and in_prefix(p.name):
            os.kill(int(p.name), signal.SIGKILL)


PROBES = ["timer", "threads", "smallthreads", "crypt", "winsock", "random", "chime", "tray", "threads,crypt,winsock,random,chime,tray"]


async def peer_agent(url):
    """The least an agent can do, in this process: say hello and ack every timer.start at once.
    Its figures are the floor that the service and loopback put under the agent's."""
    async with websockets.connect(url, extra_headers={"Authorization": "Bearer " + TOKEN},
                                  compression=None, ping_interval=None) as ws:
        await ws.send(json.dumps({"type": "hello", "agentVersion": "peer"}))
        async for raw in ws:
            m = json.loads(raw)
            if m.get("type") == "timer.start":
                await ws.send(json.dumps({"type": "ack", "timerId": m.get("timerId", "")}, separators=(",", ":")))


async def measure_peer(args):
    svc = Service(args.ping_interval)
    server = await websockets.serve(svc.handler, "127.0.0.1", 0, process_request=svc.check,
                                    ping_interval=None, max_size=4096, compression=None)
    port = server.sockets[0].getsockname()[1]
    client = asyncio.create_task(peer_agent(f"ws://127.0.0.1:{port}/ws"))
    try:
        await asyncio.wait_for(svc.connected.wait(), 10)
        return {"latency": await latency(svc, args.timers),
                "burst_start": await burst_starts(svc, args.burst)}
    finally:
        client.cancel()
        server.close()
        await server.wait_closed()


def start_wine(exe_windows_path, env, logfile, *args):
    return subprocess.Popen(["wine", exe_windows_path, *args], env=env, stdin=subprocess.DEVNULL,
                            stdout=logfile, stderr=subprocess.STDOUT, start_new_session=True)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--probe", help="the attribution probe; left out, no attribution is measured")
    ap.add_argument("--out", required=True)
    ap.add_argument("--timers", type=int, default=1000)
    ap.add_argument("--burst", type=int, default=2000)
    ap.add_argument("--updates", type=int, default=20000)
    ap.add_argument("--flood", type=int, default=20000)
    ap.add_argument("--cpu-seconds", type=float, default=60.0)
    ap.add_argument("--ping-interval", type=float, default=30.0)
    args = ap.parse_args()

    out_dir = pathlib.Path(args.out).parent
    out_dir.mkdir(parents=True, exist_ok=True)
    prefix = pathlib.Path(os.environ["WINEPREFIX"])
    user = os.environ.get("USER") or pathlib.Path.home().name
    local = prefix / "drive_c" / "users" / user / "AppData" / "Local"
    app_dir = local / "vrel"
    # The agent runs from its installed place, so its start-up gate neither copies nor hands over.
    shutil.rmtree(app_dir, ignore_errors=True)
    app_dir.mkdir(parents=True)
    shutil.copyfile(args.agent, app_dir / "vrel-agent.exe")
    (app_dir / "token").write_bytes(TOKEN.encode() + b"\r\n")  # plain text: the fallback reading
    floor_dir = prefix / "drive_c" / "vrel-bench"
    floor_dir.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(args.floor, floor_dir / "floor.exe")
    if args.probe:
        shutil.copyfile(args.probe, floor_dir / "probe.exe")

    result = {"peer": await measure_peer(args)}
    log("peer", result["peer"])
    forget_autostart()
    svc = Service(args.ping_interval)
    server = await websockets.serve(svc.handler, "127.0.0.1", 0, process_request=svc.check,
                                    ping_interval=None, max_size=4096, compression=None)
    keepalive = asyncio.create_task(svc.keepalive(args.ping_interval))
    port = server.sockets[0].getsockname()[1]
    env = dict(os.environ, VREL_SERVER=f"http://127.0.0.1:{port}")
    result.update(port=port, loadavg_start=pathlib.Path("/proc/loadavg").read_text().split()[:3])
    procs = []
    pids = {}
    logs = open(out_dir / "wine-output.log", "wb")
    try:
        procs.append(start_wine(r"C:\vrel-bench\floor.exe", env, logs))
        for steps in PROBES if args.probe else []:
            procs.append(start_wine(r"C:\vrel-bench\probe.exe", env, logs, steps))
        procs.append(start_wine(rf"C:\users\{user}\AppData\Local\vrel\vrel-agent.exe", env, logs))
        await asyncio.wait_for(svc.connected.wait(), 60)
        pids = {"agent": find_pid("vrel-agent.exe"), "floor": find_pid("floor.exe")}
        pids["wineserver"] = find_named("wineserver")
        pids["explorer"] = find_named("explorer.exe")
        probe_pids = {steps: find_pid("probe.exe", arg=steps) for steps in PROBES} if args.probe else {}
        log("pids", pids, probe_pids)
        result["hello"] = svc.hello

        await asyncio.sleep(5)
        result["mem_idle"] = {k: memory(pids[k]) for k in ("agent", "floor")}
        result["mem_probes"] = {steps: memory(pid) for steps, pid in probe_pids.items()}
        result["threads_probes"] = {steps: threads(pid) for steps, pid in probe_pids.items()}
        log("idle memory", result["mem_idle"])
        # Out of the way of the CPU and latency figures; the timer probe stays for the idle window.
        for steps, pid in probe_pids.items():
            if steps != "timer":
                os.kill(pid, signal.SIGKILL)
        if "timer" in probe_pids:
            pids["timer_probe"] = probe_pids["timer"]
        log(f"idle cpu window {args.cpu_seconds}s")
        result["threads_idle"] = {k: threads(pids[k]) for k in ("agent", "floor")}
        result["thread_names_idle"] = {k: thread_names(pids[k]) for k in ("agent", "floor")}
        result["cpu_idle"] = await cpu_window(pids, args.cpu_seconds, svc)
        log("idle cpu", result["cpu_idle"])
        if "timer_probe" in pids:
            os.kill(pids.pop("timer_probe"), signal.SIGKILL)

        await svc.send({"type": "timer.start", "timerId": "card", "message": "Bench card", "remainingS": 3600})
        await svc.ack_for("card")
        await asyncio.sleep(4)  # past the first three seconds, when the card is large
        result["mem_card"] = {k: memory(pids[k]) for k in ("agent", "floor")}
        result["private_by_mapping"] = {k: private_by_mapping(pids[k]) for k in ("agent", "floor")}
        result["threads"] = {k: threads(pids[k]) for k in ("agent", "floor")}
        result["thread_names"] = {k: thread_names(pids[k]) for k in ("agent", "floor")}
        log("card memory", result["mem_card"])
        log(f"card cpu window {args.cpu_seconds}s")
        result["cpu_card"] = await cpu_window(pids, args.cpu_seconds, svc)
        log("card cpu", result["cpu_card"])

        log(f"latency over {args.timers} timers")
        result["latency"] = await latency(svc, args.timers)
        log("latency", result["latency"])
        result["latency_rearm"] = await latency(svc, args.timers, same_id=True)
        log("latency, re-arming the same timer", result["latency_rearm"])
        result["burst_start"] = await burst_starts(svc, args.burst)
        log("burst of starts", result["burst_start"])
        result["burst_update"] = await burst_updates(svc, args.updates)
        log("burst of updates", result["burst_update"])
        if args.probe:
            def where():
                place = floor_dir / "overlay.txt"
                place.unlink(missing_ok=True)
                subprocess.run(["wine", r"C:\vrel-bench\probe.exe", "overlay", r"C:\vrel-bench\overlay.txt"],
                               env=env, stdin=subprocess.DEVNULL, stdout=logs, stderr=subprocess.STDOUT, timeout=60)
                return place.read_text().split() if place.exists() else None
            log(f"flood of {args.flood} messages")
            result["flood"] = await flood(svc, args.flood, where)
            log("flood", result["flood"])
        result["mem_after"] = {k: memory(pids[k]) for k in ("agent", "floor")}
        if args.probe:
            # The overlay's per-message Win32 calls, timed alone once the agent is quiet.
            timing_file = floor_dir / "timing.txt"
            timing_file.unlink(missing_ok=True)
            procs.append(start_wine(r"C:\vrel-bench\probe.exe", env, logs, "timing", r"C:\vrel-bench\timing.txt"))
            for _ in range(600):
                if timing_file.exists() and timing_file.stat().st_size > 0:
                    break
                await asyncio.sleep(0.1)
            await asyncio.sleep(0.2)
            result["win32_timing_us"] = dict((name, float(us)) for name, us in
                                             (ln.split() for ln in timing_file.read_text().splitlines() if ln))
            try:
                os.kill(find_pid("probe.exe", timeout=2, arg="timing"), signal.SIGKILL)
            except (RuntimeError, OSError):
                pass
            log("win32 timing", result["win32_timing_us"])
        result["connections"] = svc.connections
        result["loadavg_end"] = pathlib.Path("/proc/loadavg").read_text().split()[:3]
        result["unexpected"] = svc.other[:5]
        log_path = app_dir / "agent.log"
        result["agent_log"] = log_path.read_text(errors="replace")[-2000:] if log_path.exists() else ""
    finally:
        # Only the two processes this run started and found in its own prefix.
        for key in ("agent", "floor"):
            if pids.get(key) and in_prefix(pids[key]):
                try:
                    os.kill(pids[key], signal.SIGKILL)
                except OSError:
                    pass
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        keepalive.cancel()
        server.close()
        await server.wait_closed()
        forget_autostart()
        logs.close()
    pathlib.Path(args.out).write_text(json.dumps(result, indent=2))


if __name__ == "__main__":
    asyncio.run(main())
