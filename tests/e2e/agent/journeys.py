#!/usr/bin/python3
"""The built agent under Wine, driven as a person would, against the local timer service.

    journeys.py --exe vrel-agent.exe --wintext wintext.exe [--winmsg winmsg.exe] --work DIR
                [--shots DIR] JOURNEY...

Journeys: install, pair, timer, link, quit, close, uninstall, wake (the last three need --winmsg).
Needs DISPLAY and WINEPREFIX (scripts/with-wine.sh).
Each journey starts from nothing (no folder, no autostart value, no agent of its own running) and
leaves nothing behind; on a failure it keeps a screenshot and the agent's log in the work folder.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from harness import (ACCENT, BLACK, DARK, WHITE, Agent, Arrivals, JourneyError, Relay, Service, Shot, Tray,
                     budget, check, click, delete_run_value, display_focus, drive_c, geometry, input_state, near,
                     process_lines, processes_running, run_value, say, steady_shot, stray_agents, temp_copies,
                     temp_folders, type_text, uninstall_entry, wait_for, win_path, window_texts, windows_named, wine,
                     wine_env, xdotool)

# The exit status of the checked agent that broke a documented rule of a Win32 call.
CONTRACT_BROKEN = 97
PROMPT_START = "Enter the 6-digit code from "
BALLOON_START = "The orange dot by the clock is vrel."
# Below the test runner's TIMEOUT for one journey (180 s), so a journey out of time still reports.
JOURNEY_BUDGET = 165
ALREADY_RUNNING = "vrel is already running. Look for the orange dot in the tray."
REFUSED = "Unknown or expired code."
REMOVE_QUESTION = "Remove vrel from this PC? Timers will no longer show on it."
NOTHING_TO_REMOVE = "vrel is not installed on this PC: there is nothing to remove."

# Where the overlay shows on a 1920x1080 screen at 96 dpi.
SMALL_PROBE = (1624, 64)     # inside the small card (300x96 at 1604,16), clear of its text
BIG_PROBE = (1440, 100)      # inside the big card (480x170 at 1424,16), outside the small one
BANNER_PROBE = (100, 400)    # inside the banner (1920x380 at 0,350), left of its title
ABOVE_BANNER = (100, 340)
GOT_IT = (960, 350 + 296)    # the button's centre, in screen coordinates
GOT_IT_FACE = (880, 350 + 274)

SMALL_CROP = "332x128+1588+0"
BIG_CROP = "512x202+1408+0"
BANNER_CROP = "1920x420+0+330"


def agent_version():
    """The version that "hello" reports: the project's version, which the build hands the sources."""
    root = Path(__file__).resolve().parents[3]
    m = re.search(r"project\(vrel-agent VERSION ([0-9.]+)", (root / "CMakeLists.txt").read_text())
    return m.group(1)


class Context:
    def __init__(self, args):
        self.exe = Path(args.exe).resolve()
        self.wintext = str(Path(args.wintext).resolve())
        self.winmsg = str(Path(args.winmsg).resolve()) if args.winmsg else None
        self.work = Path(args.work).resolve()
        self.shots = Path(args.shots).resolve() if args.shots else self.work / "shots"
        self.prefix = args.prefix
        self.version = agent_version()
        self.work.mkdir(parents=True, exist_ok=True)
        self.service = Service(self.work / "service")
        self.relay = Relay(self.service.port)
        self.tray = Tray()
        delete_run_value()
        for pid in stray_agents():
            say(f"ending an agent that this prefix's autostart value started (process {pid})")
            os.kill(pid, signal.SIGKILL)
        wait_for("stray agents to end", lambda: not stray_agents(), 15)
        self.timings = {}
        self.agents = {}

    def agent(self, name):
        """The journey's agent; the same object for the journey and the clean-up after it."""
        if name not in self.agents:
            self.agents[name] = Agent(name, self.relay.url, self.work / name)
        return self.agents[name]

    def shot(self):
        return Shot(self.work)

    def save(self, name, geometry_, shot=None, scale=None):
        (shot or self.shot()).save(self.shots / f"{self.prefix}{name}.png", geometry_, scale)

    def texts(self):
        return window_texts(self.wintext)

    def close(self):
        self.service.stop()


# --- steps shared by the journeys ---------------------------------------------------------------

def prompt_text(ctx):
    """The prompt of the open pairing window, or None."""
    if not windows_named("^vrel: pair this PC$"):
        return None
    for title, cls, controls in ctx.texts():
        if title == "vrel: pair this PC" and cls == "vrelPrompt":
            for ccls, text in controls:
                if ccls.lower() == "static":
                    return text
    return None


def prompt_crop():
    """The pairing window and a margin around it (the window grows with a long error text)."""
    found = windows_named("^vrel: pair this PC$")
    if not found:
        return "420x250+750+415"
    x, y, w, h = geometry(found[0])
    return f"{w + 40}x{h + 40}+{x - 20}+{y - 20}"


def save_prompt(ctx, name):
    """The pairing window for the record, once it is painted."""
    crop = prompt_crop()
    ctx.save(name, crop, steady_shot(ctx.work, crop))


def wait_prompt(ctx, timeout=20, starts=PROMPT_START):
    return wait_for(f"the pairing window with a prompt starting {starts!r}",
                    lambda: (lambda t: t if t and t.startswith(starts) else None)(prompt_text(ctx)),
                    timeout, interval=0.5)


def pairing_window():
    """The X window of the open pairing window, or None."""
    found = windows_named("^vrel: pair this PC$")
    return found[0] if found else None


def code_field(ctx):
    """The text of the open pairing window's code field, or None."""
    for title, cls, controls in ctx.texts():
        if title == "vrel: pair this PC" and cls == "vrelPrompt":
            for ccls, text in controls:
                if ccls.lower() == "edit":
                    return text
    return None


def type_code(ctx, code):
    """Types a code into the pairing window and presses Enter. A window can show before it has the
    keyboard focus: a marker digit is typed until one shows in the field and is taken away again,
    so the code's first keys are not lost. Where the keys go elsewhere, the display's focus is
    handed to the window and the field clicked, as a person would: with no window manager, Wine
    can show the window active while the display's focus stayed on a window that has gone, and a
    click on a window already active does not move it (seen on a loaded two-core machine). Each
    miss says where the display's focus was and where Windows sent the keys."""
    for attempt in range(10):
        window = pairing_window()
        if attempt and window:
            xdotool("windowfocus", window)
            x, y, w, h = geometry(window)
            click(x + w // 2, y + h // 2)  # half way down, in the middle: the code field
        xdotool("type", "0")
        try:
            wait_for("the marker digit in the code field",
                     lambda: re.fullmatch("0+", code_field(ctx) or ""), 3, 0.1)
            break
        except JourneyError:
            say(f"  a typed marker digit did not reach the code field; the display's focus: {display_focus()}; "
                + "; ".join(input_state(ctx.wintext)))
    markers = code_field(ctx) or ""
    if not markers:
        raise JourneyError(f"typed keys never reached the code field (the display's focus: {display_focus()}; "
                           f"the pairing window: {pairing_window() or 'none'})")
    xdotool("key", *["BackSpace"] * len(markers))
    wait_for("the code field to be empty again", lambda: code_field(ctx) == "", 10, 0.1)
    type_text(code)


def other_code(ctx):
    return f"{(int(ctx.service.code()) + 1) % 1000000:06d}"


def balloon_shown(ctx):
    """Whether the dot's first-start balloon is up: Wine draws it over its tray window, hiding the
    dot, for about ten seconds (longer on a loaded machine)."""
    return any(cls == "tooltips_class32" and title.startswith(BALLOON_START) for title, cls, _ in ctx.texts())


def wait_dot(ctx, colour, timeout=10):
    """The tray dot in `colour`, once the balloon over it (if any) has gone."""
    wait_for("the dot's first-start balloon to go", lambda: not balloon_shown(ctx), 40, 0.5)
    return wait_for(f"the {colour} tray dot", lambda: ctx.tray.icon(ctx.shot())[0] == colour, timeout, 0.3)


def wait_connected(ctx, timeout=20):
    device = wait_for("the agent to be connected", ctx.service.connected_device, timeout, 0.3)
    ctx.connected_at = time.monotonic()  # before the dot, which a balloon may hide a while
    wait_dot(ctx, "orange")
    return device


def pair_with_dialog(ctx):
    wait_prompt(ctx)
    type_code(ctx, ctx.service.code())
    return wait_connected(ctx)


def start_fresh(ctx, name):
    agent = ctx.agent(name)
    agent.clean()
    agent.install_by_hand(ctx.exe)
    return agent


def check_no_token_in_log(ctx, agent):
    log = agent.log()
    for token in ctx.relay.tokens:
        check(token not in log, "a token reached agent.log")


def phase(shot):
    if near(shot.at(*BANNER_PROBE), ACCENT) and near(shot.at(*ABOVE_BANNER), BLACK):
        return "banner"
    big = shot.at(*BIG_PROBE)
    if near(big, DARK) or near(big, ACCENT):
        return "big"
    if near(shot.at(*SMALL_PROBE), DARK) and near(big, BLACK):
        return "small"
    if near(shot.at(*SMALL_PROBE), BLACK) and near(big, BLACK) and near(shot.at(*BANNER_PROBE), BLACK):
        return "hidden"
    return "unknown"


class PhaseWatch:
    """Screenshots taken one after another, classified by what the overlay shows."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.seen = []        # (seconds since start, phase)
        self.big_colours = set()
        self.t0 = time.monotonic()

    def until(self, wanted, timeout):
        end = time.monotonic() + timeout
        while True:
            shot = self.ctx.shot()
            now = time.monotonic() - self.t0
            p = phase(shot)
            if p == "big":
                self.big_colours.add("accent" if near(shot.at(*BIG_PROBE), ACCENT) else "dark")
            if not self.seen or self.seen[-1][1] != p:
                self.seen.append((round(now, 2), p))
                say(f"  {now:5.2f} s  {p}")
            if p == wanted:
                return shot, now
            check(time.monotonic() < end, f"the overlay did not show {wanted} within {timeout} s; "
                                          f"seen {self.seen}")

    def settled(self, wanted, crop):
        """A screenshot for the record once `crop` has stopped changing: the first one that shows a
        phase may catch the window laid out but not yet painted."""
        shot = steady_shot(self.ctx.work, crop)
        check(phase(shot) == wanted, f"the overlay left {wanted} at once")
        return shot


# --- the journeys -------------------------------------------------------------------------------

def journey_install(ctx):
    """A first start from another folder installs a copy, writes the autostart value and hands
    over; a second start is turned away with a message box and changes nothing."""
    agent = ctx.agent("install")
    agent.clean()
    elsewhere = agent.work / "downloads" / "vrel-agent.exe"
    elsewhere.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(ctx.exe, elsewhere)

    t0 = time.monotonic()
    first = agent.start(win_path(elsewhere))
    check(first.wait(timeout=30) == 0, "the first process did not end with status 0 after the hand-over")
    ctx.timings["install: first process ended"] = time.monotonic() - t0
    check(agent.installed.read_bytes() == elsewhere.read_bytes(), "the installed copy differs from the started exe")
    check(run_value() == ("REG_SZ", f'"{agent.installed_win}"'), f"autostart value: {run_value()}")
    pids = wait_for("the installed copy to run", agent.running, 15)
    check(not processes_running(win_path(elsewhere)), "the first process still runs")
    wait_prompt(ctx)
    ctx.timings["install: start to pairing window"] = time.monotonic() - t0

    # A log line of the running instance's own, to see that a second start leaves it alone.
    type_code(ctx, other_code(ctx))
    wait_for("the refused code in agent.log", lambda: f"pair: {REFUSED}" in agent.log_messages(), 15)
    wait_prompt(ctx, starts=REFUSED)
    log_before = agent.log()
    installed_mtime = agent.installed.stat().st_mtime_ns

    second = agent.start(win_path(elsewhere))

    def message_box():
        for title, cls, controls in ctx.texts():
            if title == "vrel" and cls == "#32770":
                return controls
        return None

    controls = wait_for("the already-running message box", message_box, 20, 0.5)
    check(("Static", ALREADY_RUNNING) in controls, f"message box controls: {controls}")
    box = windows_named("^vrel$")
    check(len(box) == 1, "expected one visible window titled vrel")
    x, y, w, h = geometry(box[0])
    ctx.save("already-running", f"{w + 40}x{h + 40}+{x - 20}+{y - 20}")
    click(x + w // 2, y + h - 26)  # its OK button
    check(second.wait(timeout=20) == 0, "the refused start did not end with status 0")

    check(agent.log() == log_before, "the second start changed the running instance's agent.log")
    check(agent.installed.stat().st_mtime_ns == installed_mtime, "the second start rewrote the installed copy")
    now = agent.running()
    check(now == pids, f"the running instance changed: {process_lines(pids)} before the second start, "
                       f"{process_lines(now)} after it")
    check(run_value() == ("REG_SZ", f'"{agent.installed_win}"'), "the autostart value changed")


def journey_pair(ctx):
    """No token: the pairing window; a refused code shows the service's reason above the prompt; the
    accepted code connects, and the token is stored protected, never in clear or in the log."""
    agent = start_fresh(ctx, "pair")
    t0 = time.monotonic()
    agent.start_installed()
    wait_prompt(ctx)
    ctx.timings["pair: start to pairing window"] = time.monotonic() - t0
    save_prompt(ctx, "pair-dialog")

    type_code(ctx, other_code(ctx))
    text = wait_prompt(ctx, starts=REFUSED + "\n")
    check(text.startswith(REFUSED + "\n" + PROMPT_START), f"prompt after a refused code: {text!r}")
    check(f"pair: {REFUSED}" in agent.log_messages(), "no pair: line in agent.log")
    save_prompt(ctx, "pair-refused")

    t1 = time.monotonic()
    type_code(ctx, ctx.service.code())
    wait_connected(ctx)
    ctx.timings["pair: code typed to orange dot"] = time.monotonic() - t1
    shot = ctx.shot()
    x, y, w, h = ctx.tray.window()
    ctx.save("tray-connected", f"{w}x{h}+{x}+{y}", shot)
    check(not windows_named("^vrel: pair this PC$"), "the pairing window stayed open")

    check(ctx.relay.tokens, "no pairing answer seen")
    token = ctx.relay.tokens[-1]
    stored = wait_for("the token file", lambda: agent.token_path.exists() and agent.token_path.read_bytes(), 5)
    for form in (token.encode(), token.encode("utf-16-le")):
        check(form not in stored, "the token file holds the token in clear")
    check_no_token_in_log(ctx, agent)


def journey_timer(ctx):
    """A timer from its start through the minute pulse and the last ten seconds to the banner, "Got
    it" clicked: "ack" for the start and "dismiss" for the click on the wire."""
    agent = start_fresh(ctx, "timer")
    agent.start_installed()
    wait_prompt(ctx)
    save_prompt(ctx, "dialog")
    device = pair_with_dialog(ctx)
    check(phase(ctx.shot()) == "hidden", "the overlay shows before any timer")

    # Three seconds of small card before the pulse at 1:00: on a busy machine the first screenshot
    # that shows the card, and the one that checks it is painted, can come a second late.
    timer = ctx.service.request("/api/timer", {"deviceId": device["deviceId"], "message": "Teeth, then bed",
                                               "seconds": 63})
    watch = PhaseWatch(ctx)
    _, t_small = watch.until("small", 5)
    ctx.save("card-small", SMALL_CROP, watch.settled("small", SMALL_CROP))
    _, t_big = watch.until("big", 5)  # the pulse at 1:00
    ctx.save("card-big", BIG_CROP, watch.settled("big", BIG_CROP))
    _, t_back = watch.until("small", 6)
    pulse = t_back - t_big
    check(2.0 <= pulse <= 4.5, f"the minute pulse lasted {pulse:.2f} s")
    ctx.timings["timer: start to small card"] = t_small
    ctx.timings["timer: minute pulse (big card)"] = pulse
    watch.big_colours.clear()

    ctx.service.request("/api/timer/update", {"timerId": timer["timerId"], "set": 12})
    t_update = time.monotonic() - watch.t0
    _, t_last = watch.until("big", 6)
    shot, t_banner = watch.until("banner", 15)
    ctx.timings["timer: update to 12 s, to big card"] = t_last - t_update
    ctx.timings["timer: update to 12 s, to banner"] = t_banner - t_update
    check(watch.big_colours == {"accent", "dark"}, f"the last ten seconds did not flash: {watch.big_colours}")
    check(9.5 <= t_banner - t_update <= 15, f"banner {t_banner - t_update:.2f} s after the update to 12 s")
    shot = wait_for("the white Got it button", lambda: (lambda s: s if near(s.at(*GOT_IT_FACE), WHITE) else None)(
        ctx.shot()), 3, 0.1)
    ctx.save("banner", BANNER_CROP, shot, scale="50%")
    check(not ctx.service.events(device["deviceId"], "dismiss"), "a dismiss before the click")

    click(*GOT_IT)
    watch.until("hidden", 5)
    dismissed = wait_for("the dismiss on the wire", lambda: ctx.service.events(device["deviceId"], "dismiss"), 10)
    check([e["timerId"] for e in dismissed] == [timer["timerId"]], f"dismiss events: {dismissed}")
    acks = ctx.service.events(device["deviceId"], "ack")
    check([e["timerId"] for e in acks] == [timer["timerId"]], f"ack events: {acks}")
    check_no_token_in_log(ctx, agent)


def journey_link(ctx):
    """A forgotten device (401) and a re-pair from the tray both lead to the pairing window; a
    service that goes away is retried after 1 s, 2 s, 4 s... and reconnected when it is back."""
    agent = start_fresh(ctx, "link")
    agent.start_installed()
    device = pair_with_dialog(ctx)

    before = agent.log_messages()
    t0 = time.monotonic()
    ctx.service.request("/api/device/forget", {"deviceId": device["deviceId"]})
    wait_prompt(ctx)
    ctx.timings["link: forget to pairing window"] = time.monotonic() - t0
    ctx.save("pair-after-401", prompt_crop())
    wait_for("the token file to go", lambda: not agent.token_path.exists(), 5)
    new = agent.log_messages()[len(before):]
    # The forget closes the link (one "disconnected" line); the 401 that follows is not logged.
    check(len(new) <= 1 and all(m.startswith("disconnected: ") and m.endswith("; retry in 1s") for m in new),
          f"log lines after the forget: {new}")
    check(not any("401" in m for m in agent.log_messages()), "the 401 was logged")

    pair_with_dialog(ctx)
    ctx.tray.choose(ctx.shot(), 1, on_open=lambda: ctx.save("tray-menu", "300x120+0+0"))
    wait_prompt(ctx, timeout=15)
    wait_for("the token file to go", lambda: not agent.token_path.exists(), 5)
    pair_with_dialog(ctx)

    before = agent.log_messages()
    t0 = time.monotonic()
    ctx.relay.go_away()
    waits = []

    def retries():
        waits[:] = [m.rsplit("retry in ", 1)[1] for m in agent.log_messages()[len(before):]
                    if m.startswith("disconnected: ")]
        return len(waits) >= 3

    wait_for("three retries in agent.log", retries, 30, 0.3)
    ctx.timings["link: service gone to third retry line"] = time.monotonic() - t0
    check(waits[:3] == ["1s", "2s", "4s"], f"back-off: {waits}")
    shot = ctx.shot()
    check(ctx.tray.icon(shot)[0] == "grey", "the tray dot is not grey while offline")
    x, y, w, h = ctx.tray.window()
    ctx.save("tray-offline", f"{w}x{h}+{x}+{y}", shot)
    t1 = time.monotonic()
    ctx.relay.come_back()
    wait_connected(ctx, timeout=20)
    ctx.timings["link: service back to connected"] = time.monotonic() - t1
    check_no_token_in_log(ctx, agent)


def journey_quit(ctx):
    """"Quit" from the tray menu ends a connected agent with exit status 0."""
    agent = start_fresh(ctx, "quit")
    token = ctx.service.pair()["token"]
    agent.seed_token(token)
    process = agent.start_installed()
    device = wait_connected(ctx)
    t0 = time.monotonic()
    ctx.tray.choose(ctx.shot(), 2)
    status = process.wait(timeout=15)
    ctx.timings["quit: click to exit"] = time.monotonic() - t0
    check(status == 0, f"exit status {status}")
    check(not agent.running(), "the agent still runs")
    wait_for("the service to see the link end",
             lambda: not any(d["connected"] for d in ctx.service.devices() if d["deviceId"] == device["deviceId"]), 15)
    check(ctx.tray.icon(ctx.shot())[0] is None, "the tray icon stayed after Quit")
    check(token not in agent.log(), "the token reached agent.log")


def journey_close(ctx):
    """taskkill without /F and the end of the log-on session take the road of "Quit": exit status 0
    and no icon left in the tray."""
    check(ctx.winmsg, "needs --winmsg")
    agent = start_fresh(ctx, "close")
    token = ctx.service.pair()["token"]
    agent.seed_token(token)
    ways = {
        "taskkill": lambda: wine(["taskkill", "/im", "vrel-agent.exe"]),
        "end of session": lambda: wine([ctx.winmsg, "endsession", "vrelTray"]),
    }
    for how, ask in ways.items():
        process = agent.start_installed()
        device = wait_connected(ctx)
        t0 = time.monotonic()
        rc, out = ask()
        check(rc == 0, f"{how}: {out}")
        status = process.wait(timeout=15)
        ctx.timings[f"close: {how} to exit"] = time.monotonic() - t0
        check(status == 0, f"{how}: exit status {status}")
        check(not agent.running(), f"{how}: the agent still runs")
        check(ctx.tray.icon(ctx.shot())[0] is None, f"{how}: a dead icon was left in the tray")
        wait_for("the service to see the link end",
                 lambda: not any(d["connected"] for d in ctx.service.devices() if d["deviceId"] == device["deviceId"]),
                 15)


def message_box(ctx, text):
    """The controls of the visible message box "vrel" that shows `text`, or None."""
    for title, cls, controls in ctx.texts():
        if title == "vrel" and cls == "#32770" and ("Static", text) in controls:
            return controls
    return None


def answer(ctx, text, button):
    controls = wait_for(f"the message box {text!r}", lambda: message_box(ctx, text), 20, 0.5)
    rc, out = wine([ctx.winmsg, "press", "vrel", button])
    check(rc == 0, f"no {button} button in {controls}: {out}")


def traces(agent):
    """Everything of the agent's that exists: processes, registry values, files, folders."""
    found = [f"process {pid}" for pid in agent.running() + processes_running("vrel-uninstall-")]
    if run_value():
        found.append("autostart value")
    if uninstall_entry() is not None:
        found.append("uninstall entry")
    if agent.appdir.exists():
        found += [str(p) for p in agent.appdir.rglob("*")] + [str(agent.appdir)]
    return found + temp_copies()


def journey_uninstall(ctx):
    """A start with an unknown argument installs as a start with none, and the install registers the
    program in Settings → Apps. "/uninstall" answered "No" leaves everything; "Yes" while the agent
    runs leaves nothing of it; a second one says there is nothing to remove."""
    check(ctx.winmsg, "needs --winmsg")
    agent = ctx.agent("uninstall")
    agent.clean()
    check(not temp_copies(), f"an earlier uninstall left {temp_copies()}")
    elsewhere = agent.work / "downloads" / "vrel-agent.exe"
    elsewhere.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(ctx.exe, elsewhere)

    first = agent.start(win_path(elsewhere) + " /bogus")
    check(first.wait(timeout=30) == 0, "the first process did not hand over")
    check(agent.installed.read_bytes() == elsewhere.read_bytes(), "no installed copy")
    check(run_value() == ("REG_SZ", f'"{agent.installed_win}"'), f"autostart value: {run_value()}")
    wait_for("the installed copy to run", agent.running, 15)
    wait_prompt(ctx)

    entry = uninstall_entry()
    size_kb = (agent.installed.stat().st_size + 1023) // 1024
    want = {
        "DisplayName": ("REG_SZ", "vrel"),
        "DisplayVersion": ("REG_SZ", ctx.version),
        "Publisher": ("REG_SZ", "vrel"),
        "DisplayIcon": ("REG_SZ", agent.installed_win + ",0"),
        "InstallLocation": ("REG_SZ", agent.appdata_win + "\\vrel"),
        "UninstallString": ("REG_SZ", f'"{agent.installed_win}" /uninstall'),
        "EstimatedSize": ("REG_DWORD", hex(size_kb)),
        "NoModify": ("REG_DWORD", "0x1"),
        "NoRepair": ("REG_DWORD", "0x1"),
    }
    check(entry == want, f"uninstall entry: {entry}")
    rc, listed = wine(["uninstaller", "--list"])
    check("|||vrel" in listed, f"Wine's list of installed programs: {listed}")

    # "No" changes nothing. (Wine hands cmd a quote as \", which cmd does not take, so the paths
    # started through cmd here carry no blanks and no quotes.)
    before = (sorted(traces(agent)), agent.log(), agent.installed.stat().st_mtime_ns, uninstall_entry(), run_value())
    no = agent.start(agent.installed_win + " /uninstall")
    answer(ctx, REMOVE_QUESTION, "No")
    check(no.wait(timeout=20) == 0, "the uninstall answered No did not end with status 0")
    after = (sorted(traces(agent)), agent.log(), agent.installed.stat().st_mtime_ns, uninstall_entry(), run_value())
    check(after == before, f"No changed something: {before} -> {after}")

    # "Yes" while the agent runs, started as Settings → Apps starts it: through the entry's
    # UninstallString, here by Wine's own "Add/Remove Programs".
    # The installed copy cannot delete itself: its temporary copy must show up on the way. The
    # kernel tells of every file made in the temporary folders, so a copy that came and went
    # between two looks (on a loaded machine a look at every process takes a while) is seen too.
    folders = temp_folders()
    check(folders, f"no temporary folder in {drive_c()}")
    arrivals = Arrivals(folders, "vrel-uninstall-")
    t0 = time.monotonic()
    yes = agent.start("uninstaller --remove vrel")
    answer(ctx, REMOVE_QUESTION, "Yes")
    # Wine's uninstaller may come back before the hand-over has begun, so the watch lasts until the
    # installed copy is gone and no temporary copy runs.
    seen_copies = set()
    try:
        while yes.poll() is None or processes_running("vrel-uninstall-") or agent.installed.exists():
            seen_copies.update(temp_copies())
            check(time.monotonic() - t0 < 40, f"the uninstall did not end (copies seen: {sorted(seen_copies)})")
            time.sleep(0.01)
        seen_copies.update(arrivals.names())
    finally:
        arrivals.close()
    check(yes.returncode == 0, f"the uninstall ended with status {yes.returncode}")
    check(seen_copies, "no temporary copy was seen: the installed copy was not handed over")
    left = []

    def nothing_left():
        left[:] = traces(agent)
        return not left

    try:
        wait_for("nothing of the agent to be left", nothing_left, 30, 0.3)
    except JourneyError:
        raise JourneyError(f"the uninstall left {left}")
    say(f"  the temporary copy {sorted(seen_copies)} is gone too")
    ctx.timings["uninstall: Yes to nothing left"] = time.monotonic() - t0
    check(ctx.tray.icon(ctx.shot())[0] is None, "a dead icon was left in the tray")

    # Again, from the downloaded copy: nothing to remove, and nothing installed by asking.
    again = agent.start(win_path(elsewhere) + " /uninstall")
    answer(ctx, NOTHING_TO_REMOVE, "OK")
    check(again.wait(timeout=20) == 0, "the second uninstall did not end with status 0")
    check(not traces(agent), f"the second uninstall left {traces(agent)}")


# What Windows sends the tray's window on every resume, and the message the agent's own address
# watch posts to it for each address added or removed.
WM_POWERBROADCAST = 0x218
PBT_APMRESUMEAUTOMATIC = 0x12
TRAY_CLASS = "vrelTray"


def post_to_tray(ctx, msg, wparam, count=1, interval_ms=0):
    """Starts posting and returns at once; finish() waits for the poster and gives the time of its
    first post (Unix seconds, the service's clock)."""
    check(ctx.winmsg, "needs --winmsg")
    out_path = ctx.work / "winmsg-post.out"
    out = open(out_path, "wb")
    p = subprocess.Popen(["wine", ctx.winmsg, "post", TRAY_CLASS, hex(msg), hex(wparam), "0", str(count),
                          str(interval_ms)],
                         stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=wine_env())

    def finish():
        rc = p.wait(timeout=30 + count * interval_ms / 1000)
        out.close()
        text = out_path.read_text("utf-8", "replace")
        check(rc == 0, f"winmsg post failed ({rc}): {text}")
        m = re.search(r"first post at ([0-9.]+)", text)
        check(m, f"winmsg post said: {text}")
        return float(m.group(1))

    return finish


def journey_wake(ctx):
    """A resume from sleep posted to the tray's window as Windows sends it: the service sees the
    link drop at once and a new handshake a second later; a resume while nothing is connected
    changes nothing. (Address changes never reach the agent under Wine: they are tested through a
    stand-in of iphlpapi's calls.)"""
    agent = start_fresh(ctx, "wake")
    agent.seed_token(ctx.service.pair()["token"])
    agent.start_installed()
    device_id = wait_connected(ctx)["deviceId"]

    def events(kind):
        return ctx.service.events(device_id, kind)

    cases = (
        # A resume, once, as Windows sends it on every wake.
        ("resume", WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 1, 0, "resumed from sleep"),
    )
    for what, msg, wparam, posts, interval_ms, reason in cases:
        say(f"  {what}")
        log_before = len(agent.log_messages())
        connects, drops = len(events("connect")), len(events("disconnect"))
        finish = post_to_tray(ctx, msg, wparam, posts, interval_ms)
        # Well inside the 75 s watchdog: only the nudge can have ended the link this soon.
        wait_for("the service to see the link drop", lambda: len(events("disconnect")) > drops, 10, 0.05)
        wait_for("a new handshake", lambda: len(events("connect")) > connects, 10, 0.05)
        posted = finish()
        ctx.timings[f"wake: {what}: first post to link dropped"] = events("disconnect")[drops]["at"] - posted
        ctx.timings[f"wake: {what}: first post to new handshake"] = events("connect")[connects]["at"] - posted
        device = wait_connected(ctx)
        # A timer's round trip through the new link: the link's one thread, which any further
        # drop would come from, has taken in everything before it. Cancelled, it leaves no card.
        timer = ctx.service.request("/api/timer", {"deviceId": device["deviceId"], "message": "Marker",
                                                   "seconds": 600})
        wait_for("the marker timer's ack over the new link",
                 lambda: any(e["timerId"] == timer["timerId"] for e in events("ack")), 15, 0.1)
        ctx.service.request("/api/timer/cancel", {"timerId": timer["timerId"]})
        check((len(events("connect")), len(events("disconnect"))) == (connects + 1, drops + 1),
              f"{what}: {len(events('connect')) - connects} new links, {len(events('disconnect')) - drops} drops")
        new = agent.log_messages()[log_before:]
        check(new == [f"disconnected: {reason}; retry in 1s"], f"{what}: log lines {new}")

    # A resume while the service takes no new connections: the link that looked alive ends, and the
    # dot stays grey until a new one is made.
    log_before = len(agent.log_messages())
    drops = len(events("disconnect"))
    ctx.relay.stop_listening()
    post_to_tray(ctx, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC)()
    wait_for("the service to see the link drop", lambda: len(events("disconnect")) > drops, 10, 0.1)
    wait_for("the grey tray dot", lambda: ctx.tray.icon(ctx.shot())[0] == "grey", 10, 0)
    check(agent.log_messages()[log_before] == "disconnected: resumed from sleep; retry in 1s",
          f"log lines: {agent.log_messages()[log_before:]}")
    ctx.relay.come_back()
    wait_connected(ctx, timeout=20)

    # Nothing connected: the service is gone and the agent backs off 1 s, 2 s, 4 s... A resume in
    # between neither ends anything nor resets the back-off.
    log_before = len(agent.log_messages())
    ctx.relay.go_away()

    def retries():
        return [m for m in agent.log_messages()[log_before:] if m.startswith("disconnected: ")]

    wait_for("two retries in agent.log", lambda: len(retries()) >= 2, 15, 0.1)
    post_to_tray(ctx, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC)()
    wait_for("a third retry in agent.log", lambda: len(retries()) >= 3, 15, 0.1)
    waits = [m.rsplit("retry in ", 1)[1] for m in retries()]
    check(waits[:3] == ["1s", "2s", "4s"], f"back-off after a resume while offline: {waits}")
    check(not any("resumed from sleep" in m for m in agent.log_messages()[log_before:]),
          "a resume while offline was logged")
    ctx.relay.come_back()
    wait_connected(ctx, timeout=20)


LIBFAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")


def wound_clock(offset_file):
    """The environment that lets a Wine process's wall clock be wound through `offset_file` (an
    offset such as "-3600", read at every reading), while its monotonic clock goes on."""
    check(LIBFAKETIME.exists(), f"{LIBFAKETIME} is missing (Debian's faketime)")
    return {"LD_PRELOAD": str(LIBFAKETIME), "FAKETIME_TIMESTAMP_FILE": str(offset_file), "FAKETIME_NO_CACHE": "1",
            "DONT_FAKE_MONOTONIC": "1"}


def wall_clock_offset(env):
    """How far a Windows program started with `env` finds the time of day from this one's, in
    seconds, between -12 and +12 hours."""
    rc, out = wine(["cmd", "/c", "time /t"], env=wine_env(env))
    now = time.localtime()
    m = re.search(r"(\d+):(\d+)(?::(\d+))? *([AP]M)?", out)
    check(rc == 0 and m, f"cmd: {out!r}")
    hour = int(m.group(1)) % 12 + (12 if m.group(4) == "PM" else 0) if m.group(4) else int(m.group(1))
    theirs = hour * 3600 + int(m.group(2)) * 60 + int(m.group(3) or 0)
    ours = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec
    return (theirs - ours + 43200) % 86400 - 43200


def seconds_left(ctx):
    """The seconds left as the card tells assistive technology ("…, 9 minutes 5 seconds left")."""
    for title, cls, _ in ctx.texts():
        if cls == "vrelOverlay":
            m = re.search(r"(?:(\d+) minutes? ?)?(?:(\d+) seconds?)? left$", title)
            if m and (m.group(1) or m.group(2)):
                return int(m.group(1) or 0) * 60 + int(m.group(2) or 0)
    return None


def journey_clock(ctx):
    """A child winds the PC's clock back an hour, then forward two, while a ten-minute timer runs:
    the card goes on counting down the time that really passes. (The wall clock is wound for the
    agent alone, by libfaketime; sleep is tested through clocks a unit test sets.)"""
    offset = ctx.work / "clock-offset"
    offset.write_text("+0\n")
    env = wound_clock(offset)
    agent = start_fresh(ctx, "clock")
    agent.seed_token(ctx.service.pair()["token"])
    agent.start_installed(env)
    device = wait_connected(ctx)
    ctx.service.request("/api/timer", {"deviceId": device["deviceId"], "message": "Reading", "seconds": 600})
    t0 = time.monotonic()
    wait_for("the card's count", lambda: seconds_left(ctx), 15)
    for wind in ("-3600", "+3600"):
        offset.write_text(wind + "\n")
        # A Windows program with the same environment sees the wound clock, so a journey that passes
        # is not one whose clock never moved.
        moved = wall_clock_offset(env)
        check(abs(moved - int(wind)) < 120, f"a Wine program's clock is {moved} s off, not {wind} s")
        # The card's count moves on twice once the Wine program above saw the wound clock: each
        # move is a tick of the card's on the wound clock. A card that froze fails here.
        counts = []

        def counted_on():
            left_now = seconds_left(ctx)
            if left_now is not None and (not counts or left_now != counts[-1]):
                counts.append(left_now)
            return len(counts) >= 3
        try:
            wait_for(f"the card to count on with the clock wound {wind} s", counted_on, 15, 0.1)
        except JourneyError as e:
            raise JourneyError(f"{e}; the counts it showed: {counts}; windows: {ctx.texts()}") from None
        left, elapsed = counts[-1], time.monotonic() - t0
        say(f"  clock {wind} s: {left} s left after {elapsed:.1f} s")
        check(600 - elapsed - 3 <= left <= 600 - elapsed + 3, f"{left} s left after {elapsed:.1f} s, clock {wind} s")
    acks = ctx.service.events(device["deviceId"], "ack")
    check(len(acks) == 1, f"ack events: {acks}")


JOURNEYS = {"install": journey_install, "pair": journey_pair, "timer": journey_timer, "link": journey_link,
            "quit": journey_quit, "close": journey_close, "uninstall": journey_uninstall,
            "wake": journey_wake, "clock": journey_clock}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wintext", required=True)
    parser.add_argument("--winmsg", help="the helper that sends windows messages and presses buttons")
    parser.add_argument("--work", required=True)
    parser.add_argument("--shots", help="where screenshots go (default: WORK/shots)")
    parser.add_argument("--prefix", default="e2e-", help="put in front of every screenshot's name")
    parser.add_argument("journeys", nargs="+", choices=sorted(JOURNEYS))
    args = parser.parse_args()

    ctx = Context(args)
    budget(JOURNEY_BUDGET)
    try:
        failed = run_journeys(ctx, args.journeys, lambda name: JOURNEYS[name](ctx), start=ctx.agent)
    finally:
        signal.alarm(0)
        ctx.close()
    for what, seconds in ctx.timings.items():
        say(f"timing  {what}: {seconds:.2f} s")
    return 1 if failed else 0


def run_journeys(ctx, names, run, start=None, explain=None):
    """Runs the named journeys one after another, each reported alike: its start, then its verdict
    and time; a failure with what `explain` adds, a screenshot, the windows and the agent's log.
    `start(name)` makes a journey's agent beforehand, where the journey does not make its own.
    Each agent's log is kept in its folder and its files go. Returns the names that failed."""
    failed = []
    for name in names:
        say(f"journey {name}")
        t0 = time.monotonic()
        if start:
            start(name)
        try:
            run(name)
            say(f"journey {name}: passed in {time.monotonic() - t0:.1f} s")
        except Exception as e:  # a failed check, a time-out or a tool that broke: all reported alike
            failed.append(name)
            say(f"journey {name}: FAILED: {e}")
            if explain:
                explain()
            report_failure(ctx, ctx.agents.get(name), name)
        finally:
            agent = ctx.agents.get(name)
            if agent:
                if agent.log_path.exists():
                    shutil.copyfile(agent.log_path, agent.work / "agent.log")
                agent.clean()
    return failed


def report_failure(ctx, agent, name):
    try:
        shot = ctx.shot()
        shot.save(ctx.work / f"failure-{name}.png", f"{shot.width}x{shot.height}+0+0")
        say(f"  screenshot: {ctx.work / f'failure-{name}.png'}")
        for title, cls, controls in ctx.texts():
            say(f"  window {title!r} ({cls}) {controls}")
        say(f"  the display's keyboard focus: {display_focus()}")
        for line in input_state(ctx.wintext):
            say(f"  {line}")
    except Exception as e:  # the report must not hide the failure itself
        say(f"  (no screenshot: {e})")
    if agent is None:
        say("  no agent was started")
        return
    # An agent that ended by itself and one that something else ended look alike on the screen.
    for process, exe, out in agent.launched:
        status = process.poll()
        say(f"  {exe}: " + ("still running" if status is None else f"ended with status {status}"))
        # The checked agent ends with 97 on a broken documented rule and prints the rule.
        if status == CONTRACT_BROKEN:
            say("  " + Path(out.name).read_text(errors="replace").strip().replace("\n", "\n  "))
    say("  agent.log:\n" + agent.log())


if __name__ == "__main__":
    sys.exit(main())
