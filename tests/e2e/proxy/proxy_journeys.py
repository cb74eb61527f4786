#!/usr/bin/python3
"""The built agent under Wine behind the user's proxy, set in the prefix as Windows keeps it.

    proxy_journeys.py --exe vrel-agent.exe --wintext wintext.exe --work DIR

The service's address is a name under ".invalid", which never resolves: only the proxy (which
takes such names for 127.0.0.1) can reach it. Journeys: pairing and the link through the proxy; a
proxy that refuses (407), logged on the "disconnected" line, then the user's fix picked up on the
next retry; a host in the bypass list dialled directly. Needs DISPLAY and a WINEPREFIX of its own
(run.sh), because the proxy setting applies to every program in the prefix.
"""
import argparse
import json
import shutil
import signal
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "agent"))

from harness import Agent, budget, check, say, wait_for, wine  # noqa: E402
from journeys import Context, pair_with_dialog, run_journeys, wait_connected  # noqa: E402

SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
CONNECTIONS = SETTINGS + r"\Connections"
REFUSAL = "407 Proxy Authentication Required"
SERVICE_NAME = "vrel-service.invalid"
# The supervisor's longest back-off.
BACKOFF_CAP = 30
# Below run.sh's own limit of 280 s, so that a run out of time still reports.
PROXY_BUDGET = 260


def connection_settings(proxy, bypass, counter):
    """The DefaultConnectionSettings record: version, counter, flags (direct|proxy), the proxy list,
    the bypass list, no configuration script, and the zero tail."""
    def text(s):
        b = s.encode("ascii")
        return struct.pack("<I", len(b)) + b
    return (struct.pack("<III", 0x46, counter, 3) + text(proxy) + text(bypass) + text("") + bytes(32))


class UserProxy:
    """The user's proxy in this prefix; each change bumps the record's counter as Windows does."""

    def __init__(self):
        self.counter = 1

    def set(self, proxy, bypass=""):
        self.counter += 1
        record = connection_settings(proxy, bypass, self.counter).hex()
        for args in (["/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1"],
                     ["/v", "ProxyServer", "/t", "REG_SZ", "/d", proxy],
                     ["/v", "ProxyOverride", "/t", "REG_SZ", "/d", bypass]):
            rc, out = wine(["reg", "add", SETTINGS, *args, "/f"])
            check(rc == 0, f"reg add {args[1]}: {out}")
        rc, out = wine(["reg", "add", CONNECTIONS, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
                        "/d", record, "/f"])
        check(rc == 0, f"reg add DefaultConnectionSettings: {out}")

    def clear(self):
        wine(["reg", "add", SETTINGS, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"])
        wine(["reg", "delete", CONNECTIONS, "/v", "DefaultConnectionSettings", "/f"])


class ProxyPeer:
    """connect_proxy.py on a port of its own; `requests()` are the targets it was asked for."""

    def __init__(self, work, name, refuse=None):
        self.log = Path(work) / f"{name}.jsonl"
        self.log.write_text("")
        args = ["/usr/bin/python3", str(Path(__file__).with_name("connect_proxy.py")), "--log", str(self.log)]
        if refuse:
            args += ["--refuse", refuse]
        first = Path(work) / f"{name}.port"
        self.proc = subprocess.Popen(args, stdout=open(first, "wb"), stderr=open(Path(work) / f"{name}.err", "wb"),
                                     stdin=subprocess.DEVNULL)
        line = wait_for(f"the {name} proxy to listen",
                        lambda: (first.read_text().splitlines() or [None])[0] if first.read_text().endswith("\n") else None, 15)
        self.port = json.loads(line)["port"]
        self.address = f"127.0.0.1:{self.port}"

    def requests(self):
        return [json.loads(line) for line in self.log.read_text().splitlines() if line]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def fresh_agent(ctx, name, server_url):
    agent = Agent(name, server_url, ctx.work / name)
    ctx.agents[name] = agent
    agent.clean()
    agent.install_by_hand(ctx.exe)
    # Not a first start's journey: no balloon over the tray dot.
    agent.appdir.mkdir(parents=True, exist_ok=True)
    (agent.appdir / "dot-tip-shown").write_text("")
    return agent


def start(agent):
    """Starts the installed copy. The first start in a freshly started prefix can fail in cmd's
    ShellExecuteEx ("Internal error") before the agent runs at all; that one start is repeated."""
    for _ in range(2):
        process = agent.start_installed()
        try:
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            return process
        say(f"  the start ended at once (status {process.returncode}); starting again")
    check(False, "the agent did not start")


def journey_through(ctx, user, good, refusing):
    """Pairing (WinHTTP) and the WebSocket link both reach a host only the proxy can reach."""
    user.set(good.address)
    url = f"http://{SERVICE_NAME}:{ctx.relay.port}"
    agent = fresh_agent(ctx, "through", url)
    start(agent)
    pair_with_dialog(ctx)
    t_up = ctx.connected_at
    seen = [(r["method"], r["target"], r["answer"]) for r in good.requests()]
    say(f"  proxy saw {seen}")
    check(("POST", url + "/api/pair", 200) in seen, "the pairing request did not pass through the proxy")
    check(("CONNECT", f"{SERVICE_NAME}:{ctx.relay.port}", 200) in seen, "the link did not tunnel through the proxy")
    check(not refusing.requests(), "the refusing proxy was asked")
    # The dial starts once the pairing answer is in; the link is up when the service sees it.
    paired = next(r["t"] for r in good.requests() if r["method"] == "POST")
    ctx.timings["through: pairing answered to connected"] = t_up - paired


def journey_refused(ctx, user, good, refusing):
    """A proxy that answers 407 ends each attempt with its status line on the "disconnected" line;
    once the user names a working proxy, the next retry connects through it."""
    user.set(refusing.address)
    agent = fresh_agent(ctx, "refused", f"http://{SERVICE_NAME}:{ctx.relay.port}")
    agent.seed_token(ctx.service.pair("refused")["token"])
    before = len(good.requests())
    start(agent)
    line = wait_for("the refusal in agent.log",
                    lambda: [m for m in agent.log_messages() if m.startswith("disconnected: ")], 20)[0]
    say(f"  {line}")
    check(f"HTTP/1.1 {REFUSAL}" in line and line.endswith("; retry in 1s"), f"log line: {line!r}")
    check(f"proxy {refusing.address}" in line, f"the log line does not name the proxy: {line!r}")
    check(refusing.requests()[0]["method"] == "CONNECT", f"refusing proxy saw {refusing.requests()}")
    user.set(good.address)
    # The first dial after the fix comes within one back-off (30 s at most, however long the
    # settings took to write) and asks the new proxy; from there the link is up at once.
    wait_for("the retry's CONNECT at the working proxy",
             lambda: any(r["method"] == "CONNECT" for r in good.requests()[before:]), BACKOFF_CAP + 10, 0.3)
    wait_connected(ctx, timeout=15)
    t_up = ctx.connected_at
    # The successful dial began when the back-off after the last refusal ran out.
    lines = [m for m in agent.log_messages() if m.startswith("disconnected: ")]
    waited = int(lines[-1].rsplit("retry in ", 1)[1].rstrip("s"))
    ctx.timings["refused: dial through the fixed proxy"] = t_up - (refusing.requests()[-1]["t"] + waited)


def journey_bypass(ctx, user, good, refusing):
    """A host in the bypass list ("<local>": names without a dot) is dialled directly, for pairing
    and for the link; the proxy (one that would refuse) sees nothing."""
    user.set(refusing.address, "<local>")
    before = len(refusing.requests())
    agent = fresh_agent(ctx, "bypass", f"http://localhost:{ctx.relay.port}")
    start(agent)
    pair_with_dialog(ctx)
    check(refusing.requests()[before:] == [], f"the proxy saw {refusing.requests()[before:]}")
    check(not any(m.startswith("disconnected: ") for m in agent.log_messages()), f"log: {agent.log_messages()}")


JOURNEYS = {"through": journey_through, "refused": journey_refused, "bypass": journey_bypass}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wintext", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("journeys", nargs="*", default=list(JOURNEYS))
    args = parser.parse_args()
    args.shots = None
    args.winmsg = None  # these journeys send no window messages
    args.prefix = "proxy-"
    shutil.rmtree(args.work, ignore_errors=True)
    ctx = Context(args)
    user = UserProxy()
    good = ProxyPeer(ctx.work, "proxy")
    refusing = ProxyPeer(ctx.work, "refusing-proxy", refuse=REFUSAL)
    budget(PROXY_BUDGET)

    def peers_saw():
        for peer in (good, refusing):
            say(f"  {peer.log.stem} saw: {peer.requests()}")

    try:
        failed = run_journeys(ctx, args.journeys, lambda name: JOURNEYS[name](ctx, user, good, refusing),
                              explain=peers_saw)
    finally:
        signal.alarm(0)
        user.clear()
        good.stop()
        refusing.stop()
        ctx.close()
    for what, seconds in ctx.timings.items():
        say(f"timing  {what}: {seconds:.2f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
