#!/usr/bin/python3
"""Turns the figures bench/run.sh gathered into the markdown table of build/bench/results.md."""
import argparse
import datetime
import json
import os
import pathlib


def kb(v):
    return f"{v / 1024:.1f} MB"


def pct(seconds, wall):
    return 100.0 * seconds / wall


def joined(*parts):
    return "; ".join(p for p in parts if p)


def machine():
    """The machine the run saw, from the machine itself: its processors, how many of them this run
    may use, their model, and the memory."""
    cores = os.cpu_count() or 0
    usable = len(os.sched_getaffinity(0))
    model = "?"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = "?"
    try:
        for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal:"):
                mem = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
                break
    except OSError:
        pass
    cpus = f"{cores} cores" if usable == cores else f"{cores} cores, {usable} of them for this run"
    return f"{cpus} ({model}), {mem} of memory"


def verdict(ok):
    return "meets" if ok else "**misses**"


def tick_calls(path):
    """The lines of tick_calls.exe: "<case> ticks N" and "<case> <entry point> <calls per tick>"."""
    if not path.exists():
        return {}
    cases = {}
    for line in path.read_text().splitlines():
        case, name, value = line.split()
        c = cases.setdefault(case, {"ticks": 0, "calls": {}})
        if name == "ticks":
            c["ticks"] = int(value)
        else:
            c["calls"][name] = float(value)
    return cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--agent", required=True)
    ap.add_argument("--floor", required=True)
    a = ap.parse_args()
    d = pathlib.Path(a.dir)
    w = json.loads((d / "wine.json").read_text())
    # The same figures of the agent built from another revision (BENCH_BASE), measured in the same run.
    b = json.loads((d / "wine-base.json").read_text()) if (d / "wine-base.json").exists() else None
    base_rev = (d / "base.rev").read_text().strip() if (d / "base.rev").exists() else "the base"

    def base(fn):
        if b is None:
            return ""
        try:
            return f"{base_rev}: {fn(b)}"
        except (KeyError, TypeError, ZeroDivisionError):
            return f"{base_rev}: ?"

    def no_worse_target(target):
        return f"{target}, no worse than {base_rev}" if b is not None else target
    gb = json.loads((d / "core_bench.json").read_text())

    agent_size, floor_size = os.path.getsize(a.agent), os.path.getsize(a.floor)
    imports = {k: (d / f"{k}.imports").read_text().split() for k in ("vrel-agent", "floor")}
    symbols = {k: int((d / f"{k}.symbols").read_text().strip() or 0) for k in ("vrel-agent", "floor")}

    rows = []

    def row(figure, agent, floor, compare, target, ok):
        rows.append(f"| {figure} | {agent} | {floor} | {compare} | {target} | {verdict(ok) if ok is not None else ''} |")

    row("exe size (static, stripped)", f"{agent_size:,} B ({agent_size / 1024:.0f} KB)",
        f"{floor_size:,} B", f"x{agent_size / floor_size:.1f}", "<= 600 KB",
        agent_size <= 600 * 1024 and symbols["vrel-agent"] == 0)
    row("imported DLLs", " ".join(imports["vrel-agent"]), " ".join(imports["floor"]),
        f"+{len(set(imports['vrel-agent']) - set(imports['floor']))}", "", None)

    for key, label in (("mem_idle", "connected, idle"), ("mem_card", "card shown"), ("mem_after", "after the load")):
        m = w[key]
        diff = m["agent"]["VmRSS"] - m["floor"]["VmRSS"]
        row(f"memory, {label}: VmRSS", kb(m["agent"]["VmRSS"]), kb(m["floor"]["VmRSS"]),
            f"+{kb(diff)} (x{m['agent']['VmRSS'] / m['floor']['VmRSS']:.2f})",
            "<= floor + 3 MB", diff <= 3 * 1024)
        pdiff = m["agent"]["Private"] - m["floor"]["Private"]
        idle = key == "mem_idle"
        row(f"memory, {label}: private (smaps)", kb(m["agent"]["Private"]), kb(m["floor"]["Private"]),
            f"+{kb(pdiff)}", "<= floor + 5 MB" if idle else "", pdiff <= 5 * 1024 if idle else None)

    # The link's own figures: one thread for the socket, the queues and every deadline.
    m = w["mem_idle"]
    row("threads, connected, idle", str(w.get("threads_idle", {}).get("agent", "?")), "",
        base(lambda x: x["threads_idle"]["agent"]), "3", w.get("threads_idle", {}).get("agent", 99) <= 3)
    private_over = m["agent"]["Private"] - m["floor"]["Private"]
    row("memory, connected, idle: private over the floor", f"+{kb(private_over)}", "",
        base(lambda x: "+" + kb(x["mem_idle"]["agent"]["Private"] - x["mem_idle"]["floor"]["Private"])),
        "<= +5.5 MB", private_over <= 5.5 * 1024)

    # "No worse than the base" leaves a tenth for the noise between two runs of one build.
    def no_worse(q):
        return b is None or lat[q] <= b["latency"][q] * 1.1

    lat, rearm, peer = w["latency"], w["latency_rearm"], w["peer"]
    row(f"ack latency, {lat['count']} new timers: p50", f"{lat['p50_ms']:.2f} ms",
        f"peer {peer['latency']['p50_ms']:.2f} ms",
        joined(f"x{lat['p50_ms'] / peer['latency']['p50_ms']:.0f}", base(lambda x: f"{x['latency']['p50_ms']:.2f} ms")),
        no_worse_target("p50 <= 2 ms"), lat["p50_ms"] <= 2.0 and no_worse("p50_ms"))
    row("ack latency, new timers: p99 (max)", f"{lat['p99_ms']:.2f} ms ({lat['max_ms']:.1f} ms)",
        f"peer {peer['latency']['p99_ms']:.2f} ms",
        joined(f"x{lat['p99_ms'] / peer['latency']['p99_ms']:.0f}", base(lambda x: f"{x['latency']['p99_ms']:.2f} ms")),
        no_worse_target("p99 <= 5 ms"), lat["p99_ms"] <= 5.0 and no_worse("p99_ms"))
    row(f"ack latency, {rearm['count']} re-arms of the shown timer: p50 / p99",
        f"{rearm['p50_ms']:.2f} / {rearm['p99_ms']:.2f} ms", "", "no chime, no new layout", "", None)
    bs, bu = w["burst_start"], w["burst_update"]
    row(f"throughput, {bs['messages']} timer.start (each a new timer, acked)",
        f"{bs['per_s']:.0f} msg/s", f"peer {peer['burst_start']['per_s']:.0f} msg/s",
        joined(f"{bs['acks']}/{bs['messages']} acks", base(lambda x: f"{x['burst_start']['per_s']:.0f} msg/s")),
        ">= 2000 msg/s", bs["per_s"] >= 2000)
    row(f"throughput, {bu['messages'] - 1} timer.update + 1 start",
        f"{bu['per_s']:.0f} msg/s", "", f"sent in {bu['send_s'] * 1000:.0f} ms", ">= 2000 msg/s", bu["per_s"] >= 2000)

    fl = w.get("flood")
    if fl:
        win = fl.get("window") or []
        banner = win == ["0", "350", "1920", "730", "1"]
        row(f"flood, {fl['messages']} timer messages, a ping every second",
            "session up" if fl["session_up"] else "session lost",
            f"pongs {fl['pongs']}/{fl['pings']}",
            f"sent in {fl['send_s'] * 1000:.0f} ms; {fl['acks']} of {fl['messages'] // 2} acks arrived; "
            f"window ends at {' '.join(win[:4]) or '?'} {'shown' if win[4:] == ['1'] else 'hidden'} "
            f"({'the last timer' + chr(39) + 's banner' if banner else 'not the last state'})",
            "stays up, shows the last state", fl["session_up"] and banner)

    for key, label in (("cpu_idle", "idle, connected"), ("cpu_card", "card on screen")):
        c = w[key]
        wall = c["wall_s"]
        ag, fl, ws = c["agent"], c["floor"], c["wineserver"]
        idle = key == "cpu_idle"
        if "switches" in ag:
            pings = c.get("pings") or 0
            extra = ag["switches"] - fl["switches"]
            tp = c.get("timer_probe")
            row(f"wake-ups over {wall:.0f} s {label}: context switches per second",
                f"{ag['switches'] / wall:.2f}/s", f"{fl['switches'] / wall:.2f}/s",
                joined(f"+{extra} in all for {pings} pings answered",
                       f"floor with a 250 ms timer {tp['switches'] / wall:.2f}/s" if tp else "",
                       base(lambda x: f"{x[key]['agent']['switches'] / x[key]['wall_s']:.2f}/s")),
                "<= floor + 50 per ping" if idle else "<= 40/s",
                extra <= 50 * max(pings, 1) if idle else ag["switches"] / wall <= 40)
        # One 10 ms clock tick over the window is the resolution of the stat figure.
        tick = pct(0.01, wall)
        row(f"CPU over {wall:.0f} s {label}: stat utime+stime",
            f"{pct(ag['stat_s'], wall):.3f} %", f"{pct(fl['stat_s'], wall):.3f} %",
            f"wineserver {pct(ws['stat_s'], wall):.3f} % (all clients)",
            f"<= floor + {tick:.3f} % (one tick)" if idle else "<= 0.275 %",
            pct(ag["stat_s"], wall) <= pct(fl["stat_s"], wall) + tick + 1e-9 if idle
            else pct(ag["stat_s"], wall) <= 0.275)
        row(f"CPU over {wall:.0f} s {label}: thread run time",
            f"{pct(ag['run_s'], wall):.4f} %", f"{pct(fl['run_s'], wall):.4f} %",
            f"wineserver {pct(ws['run_s'], wall):.4f} %; explorer {pct(c['explorer']['run_s'], wall):.4f} %", "", None)
        if "timer_probe" in c:
            tp = c["timer_probe"]
            row(f"CPU over {wall:.0f} s {label}: floor with a 250 ms timer", "",
                f"{pct(tp['stat_s'], wall):.3f} % (run time {pct(tp['run_s'], wall):.4f} %)", "", "", None)

    bench = {b["run_name"]: b for b in gb["benchmarks"] if b.get("aggregate_name") == "median"}
    chime = bench.get("synthChime")
    icon = bench.get("trayIcon")
    if chime:
        row("synthChime (native, median of 3)", f"{chime['real_time']:.0f} us", "", 
            f"{chime['real_time'] / 1.25e6 * 100:.3f} % of the 1.25 s it plays", "", None)
    if icon:
        row("trayIcon (native, median of 3)", f"{icon['real_time']:.1f} us", "", "made twice at start-up", "", None)

    out = []
    out.append(f"# vrel-agent benchmark, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC")
    out.append("")
    out.append(f"Machine: {machine()}; load average at start {' '.join(w['loadavg_start'])}, "
               f"at end {' '.join(w['loadavg_end'])}. Agent threads idle: {w.get('threads_idle', {}).get('agent', '?')}, with a card: "
               f"{w['threads']['agent']}; floor: {w['threads']['floor']}. "
               f"Sessions opened: {w['connections']}.")
    out.append("")
    out.append("Floor: bench/floor.cpp under Wine beside the agent. Peer: a minimal agent in the measuring "
               "process (python, loopback) that acks at once; it bounds what the service side adds.")
    out.append("")
    out.append("| figure | agent | floor or peer | comparison | target | |")
    out.append("|---|---|---|---|---|---|")
    out.extend(rows)
    out.append("")
    if w.get("mem_probes"):
        floor_priv, floor_rss = w["mem_idle"]["floor"]["Private"], w["mem_idle"]["floor"]["VmRSS"]
        out.append("Where the memory goes: the floor program plus one piece of the agent's work each "
                   "(bench/probe.cpp), same run.")
        out.append("")
        out.append("| floor plus | threads | VmRSS | private | private over the floor |")
        out.append("|---|---|---|---|---|")
        for steps, m in w["mem_probes"].items():
            out.append(f"| {steps} | {w['threads_probes'][steps]} | {kb(m['VmRSS'])} | {kb(m['Private'])} | "
                       f"+{kb(m['Private'] - floor_priv)} |")
        out.append(f"| (floor alone) | 1 | {kb(floor_rss)} | {kb(floor_priv)} | |")
        out.append("")
    if w.get("win32_timing_us"):
        out.append("The overlay's per-message Win32 calls under Wine, timed alone (bench/probe.cpp timing):")
        out.append("")
        out.append("| call | microseconds per call |")
        out.append("|---|---|")
        for name, us in w["win32_timing_us"].items():
            out.append(f"| {name} | {us:.0f} |")
        out.append("")
    tick = tick_calls(d / "tick_calls.txt")
    if tick:
        out.append("Win32 calls per tick of the small card, counted through the agent's call table in the "
                   "checked build (bench/tick_calls.cpp). The goal when nothing new is drawn: at most "
                   "GetDC, BitBlt, ReleaseDC and the z-order question (GetWindow).")
        out.append("")
        out.append("| clock | ticks | calls per tick | by entry point | goal |")
        out.append("|---|---|---|---|---|")
        goal = {"GetDC", "BitBlt", "ReleaseDC", "GetWindow"}
        for case, label in (("still", "stands still (nothing new to draw)"), ("running", "runs (a new second every fourth tick)")):
            t = tick.get(case)
            if not t:
                continue
            calls = t["calls"]
            total = sum(calls.values())
            by = ", ".join(f"{e} {n:g}" for e, n in sorted(calls.items(), key=lambda kv: (-kv[1], kv[0])))
            ok = set(calls) <= goal and all(n <= 1 for n in calls.values()) if case == "still" else None
            out.append(f"| {label} | {t['ticks']} | {total:.2f} | {by} | {verdict(ok) if ok is not None else ''} |")
        out.append("")
    threads_card = w.get("cpu_card", {}).get("agent_threads")
    if threads_card:
        out.append("Context switches per second with a card shown, by the agent's thread in the order they "
                   "were made: " + ", ".join(f"{n:.2f}" for n in threads_card) + ".")
        out.append("")
    if w.get("private_by_mapping"):
        out.append("Largest private mappings with a card shown: agent "
                   + ", ".join(f"{n} {kb(v)}" for n, v in w["private_by_mapping"]["agent"][:6])
                   + "; floor " + ", ".join(f"{n} {kb(v)}" for n, v in w["private_by_mapping"]["floor"][:4]) + ".")
        out.append("")
    if w.get("agent_log", "").strip():
        out.append("Agent log during the run:")
        out.append("")
        out.append("```")
        out.append(w["agent_log"].strip())
        out.append("```")
    print("\n".join(out))


if __name__ == "__main__":
    main()
