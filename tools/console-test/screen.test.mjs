// `make run` as a person at a browser uses it: the real agent under Wine on the run's own virtual
// display, shown in the parent console through noVNC. Everything on the PC's side is done through
// the screen view's canvas (its pixels, the mouse and the keyboard), nothing through xdotool.
// Needs the built agent (VREL_AGENT_EXE) and Wine's prefix (scripts/with-wine.sh exports it).
// Screenshots go to $CONSOLE_SCREENSHOT_DIR (default: a temporary folder).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, readFileSync, readdirSync, readlinkSync, existsSync, statSync } from "node:fs";
import { connect } from "node:net";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { Worker } from "node:worker_threads";
import { launchChromium } from "./chromium.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "..", "..");
const WAIT = 20000;
// How long `make run` may take to end after Ctrl-C: each step of its stop is bounded, about 40 s
// in all when every one of them hangs.
const STOP_WAIT = 60000;

// Where the agent draws on the 1920x1080 screen at 96 dpi, in the screen's own pixels.
const DIALOG = { x: 750, y: 415, w: 420, h: 250 };
const CARD_AREA = { x: 1400, y: 0, w: 520, h: 210 };   // the small and the big card
const BANNER_PROBE = { x: 100, y: 400 };
const GOT_IT_FACE = { x: 880, y: 350 + 274 };
const GOT_IT = { x: 960, y: 350 + 296 };
const ACCENT = [255, 90, 31];
const WHITE = [255, 255, 255];

const screenDir = process.env.CONSOLE_SCREENSHOT_DIR || mkdtempSync(join(tmpdir(), "vrel-screen-"));
mkdirSync(screenDir, { recursive: true });

const near = (px, want, tolerance = 40) => want.every((v, i) => Math.abs(px[i] - v) <= tolerance);

function deadline(ms, what) {
  let timer;
  const p = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return { p, clear: () => clearTimeout(timer) };
}

async function within(ms, what, promise) {
  const d = deadline(ms, what);
  try {
    return await Promise.race([promise, d.p]);
  } finally {
    d.clear();
  }
}

// Polls fn until it gives a true value; fails after `ms`.
async function until(what, fn, ms = WAIT, every = 250) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// The answer to a WebSocket upgrade sent with the given Origin: 101 when it is taken.
function upgradeStatus(port, origin) {
  return new Promise((res, rej) => {
    const req = request({ host: "127.0.0.1", port, path: "/websockify", headers: {
      Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
      "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Protocol": "binary", Origin: origin } });
    req.setTimeout(10000, () => req.destroy(new Error("no answer to the upgrade")));
    req.on("upgrade", (answer, socket) => { socket.destroy(); res(answer.statusCode); });
    req.on("response", (answer) => { answer.resume(); res(answer.statusCode); });
    req.on("error", rej);
    req.end();
  });
}

// The security types a VNC server on a Unix socket offers after the RFB 3.8 greeting.
function vncSecurityTypes(path) {
  return new Promise((res, rej) => {
    const s = connect({ path });
    let got = Buffer.alloc(0);
    s.setTimeout(10000, () => { s.destroy(); rej(new Error("no RFB greeting")); });
    s.on("data", (d) => {
      const first = got.length === 0;
      got = Buffer.concat([got, d]);
      if (first && got.length >= 12) {
        s.write("RFB 003.008\n");
        got = got.subarray(12);
      }
      if (got.length >= 1 && got.length >= 1 + got[0]) {
        s.destroy();
        res([...got.subarray(1, 1 + got[0])]);
      }
    });
    s.on("error", rej);
  });
}

// Every command line of every process on the machine, read again and again on a thread of its
// own from before the run starts: all users' command lines are open to everyone, which is why no
// secret may be there even for the few milliseconds of a short-lived helper. The secrets are
// known only once the run prints them, so every distinct command line seen is kept.
const watcherSource = `
const { parentPort } = require("node:worker_threads");
const { readdirSync, readFileSync } = require("node:fs");
const seen = new Map();
let sweeps = 0;
let stop = false;
parentPort.on("message", (m) => {
  if (m === "stop") stop = true;
});
function sweep() {
  for (const pid of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(pid)) continue;
    let line;
    try {
      line = readFileSync("/proc/" + pid + "/cmdline", "latin1");
    } catch {
      continue;  // ended meanwhile
    }
    if (!line || seen.has(line)) continue;
    let session = 0;
    try {
      session = Number(readFileSync("/proc/" + pid + "/stat", "latin1").split(") ")[1].split(" ")[3]);
    } catch {
      // ended meanwhile: its line still counts
    }
    seen.set(line, { pid, session });
  }
  sweeps++;
}
function loop() {
  // A few sweeps between looks at the stop message: each takes a few milliseconds.
  for (let i = 0; i < 20 && !stop; i++) sweep();
  if (stop) parentPort.postMessage({ sweeps, lines: [...seen] });
  else setImmediate(loop);
}
loop();
`;

function watchCommandLines() {
  const worker = new Worker(watcherSource, { eval: true });
  const result = new Promise((res, rej) => { worker.once("message", res); worker.once("error", rej); });
  return {
    // Ends the watch: { sweeps, lines: [[command line, { pid, session }], ...] }.
    async stop() {
      worker.postMessage("stop");
      const r = await result;
      await worker.terminate();
      return r;
    },
  };
}

// The command lines that hold one of the secrets. Those of the run's own session (the run's
// process group, which everything it starts stays in) also must not hold its 6-digit code, which
// elsewhere could be any number.
function commandLinesWith(lines, secrets, session, code) {
  const found = [];
  for (const [line, { pid, session: s }] of lines) {
    const shown = `process ${pid}: ${line.split("\0").join(" ")}`;
    for (const [name, secret] of Object.entries(secrets)) {
      if (line.includes(secret)) found.push(`${name} in ${shown}`);
    }
    if (s === session && new RegExp(`(^|\\D)${code}(\\D|$)`).test(line)) found.push(`pairing code in ${shown}`);
  }
  return found;
}

// Whether an X client run this way can open the display.
function opensDisplay(command, env) {
  const r = spawnSync(command[0], command.slice(1), { env, timeout: 15000, stdio: "ignore" });
  return r.status === 0;
}

// The TCP ports that processes of the given session listen on, from the kernel's tables: a
// listening socket's inode, found among a process's open files.
function listenedPorts(session) {
  const ports = new Map();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const row of readFileSync(table, "latin1").trim().split("\n").slice(1)) {
      const f = row.trim().split(/\s+/);
      if (f[3] === "0A") ports.set(`socket:[${f[9]}]`, parseInt(f[1].split(":").pop(), 16));
    }
  }
  const found = new Set();
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (Number(readFileSync(`/proc/${pid}/stat`, "latin1").split(") ")[1].split(" ")[3]) !== session) continue;
      for (const fd of readdirSync(`/proc/${pid}/fd`)) {
        const port = ports.get(readlinkSync(`/proc/${pid}/fd/${fd}`, { encoding: "latin1" }));
        if (port !== undefined) found.add(port);
      }
    } catch {
      continue;  // ended meanwhile
    }
  }
  return [...found].sort((a, b) => a - b);
}

// "pid command" of every process still alive in the session.
function sessionProcesses(session) {
  const left = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
      const [, rest] = stat.split(") ");
      const fields = rest.split(" ");
      if (Number(fields[3]) === session && fields[0] !== "Z") left.push(`${pid} ${stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"))}`);
    } catch {
      continue;  // ended meanwhile
    }
  }
  return left;
}

function refused(port) {
  return new Promise((res) => {
    const s = connect({ host: "127.0.0.1", port });
    s.on("connect", () => { s.destroy(); res(false); });
    s.on("error", () => res(true));
  });
}

let run;            // `make run` (scripts/run-agent.sh) in a process group of its own
let watch;          // every command line from before the run until it prints its addresses
let runOut = "";
let runExited;
let state;
let passed = false;
let context;
let browser;
const appdataDir = "vrel-screen-test";

function stopRun(signal) {
  if (run && run.exitCode === null && run.signalCode === null) {
    try { process.kill(-run.pid, signal); } catch { /* already gone */ }
  }
}

before(async () => {
  const exe = process.env.VREL_AGENT_EXE || join(root, "build", "windows", "vrel-agent.exe");
  assert.ok(existsSync(exe), `no agent at ${exe}`);
  state = mkdtempSync(join(tmpdir(), "vrel-screen-run-"));
  const prefix = process.env.WINEPREFIX || join(root, "build", "wine", "prefix");
  rmSync(join(prefix, "drive_c", appdataDir), { recursive: true, force: true });
  const env = { ...process.env, VREL_AGENT_EXE: exe, VREL_RUN_DIR: state,
    VREL_RUN_APPDATA: `C:\\${appdataDir}` };
  delete env.DISPLAY;  // so that the run brings its own display and serves it to the browser
  watch = watchCommandLines();
  run = spawn("bash", [join(root, "scripts", "run-agent.sh")], { env, detached: true,
    stdio: ["ignore", "pipe", "pipe"] });
  run.stdout.on("data", (d) => { runOut += d; });
  run.stderr.on("data", (d) => { runOut += d; });
  runExited = new Promise((r) => run.on("exit", r));
  browser = await launchChromium({ width: 1100, height: 1000 });
  ({ context } = browser);
});

after(async () => {
  if (watch) await watch.stop().catch(() => {});
  if (browser) await browser.close();
  // What is left of the run when it failed, before anything more is ended.
  if (!passed && run) {
    const left = spawnSync("ps", ["-o", "pid,stat,etime,args", "-s", String(run.pid)], { encoding: "utf8" });
    console.log(`make run's processes:\n${left.stdout}`);
  }
  stopRun("SIGINT");
  if (run) {
    await within(STOP_WAIT, "end of make run", runExited).catch(() => stopRun("SIGKILL"));
  }
  // What `make run` said, and its folder (logs of the service, x11vnc, websockify and Wine) when
  // the test failed.
  console.log(`make run said:\n${runOut}`);
  if (state && passed) rmSync(state, { recursive: true, force: true });
  else if (state) {
    console.log(`make run's folder: ${state}`);
    const stopLog = join(state, "stop.log");
    if (existsSync(stopLog)) console.log(`its stop, step by step:\n${readFileSync(stopLog, "utf8")}`);
  }
});

test("a person pairs, watches and dismisses a timer through the console's screen view", { timeout: 200000 }, async () => {
  const [, url, key] = await until("the console's address from make run",
    () => {
      if (run.exitCode !== null) throw new Error("make run ended");
      return runOut.match(/^parent console:\s+(http:\/\/127\.0\.0\.1:\d+)\/#key=([0-9a-f]{32})$/m);
    }, 90000, 200)
    .catch((e) => { throw new Error(`${e.message}; make run said:\n${runOut}`); });
  const watched = await watch.stop();
  watch = undefined;
  const code = runOut.match(/^pairing code:\s+(\d{6})/m)[1];
  const display = runOut.match(/^display:\s+(:\d+), a virtual one/m)[1];
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(WAIT);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${url}/#key=${key}`);
  await page.getByRole("heading", { name: "This PC's screen" }).waitFor();
  const screenUrl = await page.locator("#screen-view").getAttribute("src");
  assert.match(screenUrl, /^http:\/\/127\.0\.0\.1:\d+\/vnc_lite\.html\?scale=true#/);
  assert.equal(await page.locator("#screen-open").getAttribute("href"), screenUrl);

  // The viewer's page in the frame; its canvas holds the whole screen, scaled down.
  const frame = await until("the screen view's frame", () => page.frames().find((f) => f.url().startsWith(screenUrl.split("#")[0])));
  const canvas = frame.locator("#screen canvas");
  await until("the remote screen in the canvas", () => canvas.evaluate((c) => c.width === 1920 && c.height === 1080).catch(() => false));

  const pixel = (p) => canvas.evaluate((c, { x, y }) => [...c.getContext("2d").getImageData(x, y, 1, 1).data], p);
  const anyPixel = (area, want) => canvas.evaluate((c, { area, want }) => {
    const d = c.getContext("2d").getImageData(area.x, area.y, area.w, area.h).data;
    for (let i = 0; i < d.length; i += 4) {
      if (want.every((v, k) => Math.abs(d[i + k] - v) <= 40)) return true;
    }
    return false;
  }, { area, want });
  // A point on the screen, as a position on the canvas element as the page lays it out.
  const at = async ({ x, y }) => {
    const box = await canvas.boundingBox();
    return { x: (x * box.width) / 1920, y: (y * box.height) / 1080 };
  };

  // The pairing window shows in the picture; a person clicks into it and types the console's code.
  await until("the pairing window in the screen view", async () => {
    const centre = await pixel({ x: DIALOG.x + DIALOG.w / 2, y: DIALOG.y + DIALOG.h / 2 });
    return !near(centre, [0, 0, 0], 8);
  }, 60000, 500);
  await page.waitForFunction(() => /^\d{6}$/.test(document.querySelector("#code").textContent));
  assert.equal(await page.locator("#code").textContent(), code);

  // With everything running: the run's secrets are in no command line, the service hands its state
  // to no one without the key, and no one without the cookie opens the display.
  const xauthority = join(state, "display", "Xauthority");
  const cookie = spawnSync("xauth", ["-f", xauthority, "list"], { encoding: "utf8" }).stdout.trim().split(/\s+/).pop();
  assert.match(cookie, /^[0-9a-f]{32}$/);
  const secrets = { "console key": key, "viewer password": new URLSearchParams(new URL(screenUrl).hash.slice(1)).get("password"),
    "display cookie": cookie };
  assert.match(secrets["viewer password"], /^[A-Za-z0-9]{8}$/);
  // The watch ran from the run's start to its last helpers: it saw the run's own shell, and the
  // screen viewer's two programs, which start once every secret is made. How many sweeps that took
  // depends on the machine's load, so the count is only reported.
  for (const program of ["run-agent.sh", "x11vnc", "websockify"]) {
    assert.ok(watched.lines.some(([line, { session }]) => line.includes(program) && session === run.pid),
      `the watch saw no ${program} of the run in ${watched.sweeps} sweeps of the command lines`);
  }
  assert.deepEqual(commandLinesWith(watched.lines, secrets, run.pid, code), []);
  console.log(`the command-line watch: ${watched.sweeps} sweeps of every process, ${watched.lines.length} distinct command lines, none with a secret`);
  for (const [headers, status] of [[{}, 401], [{ "X-Console-Key": key }, 200]]) {
    assert.equal((await fetch(url + "/api/state", { headers })).status, status, JSON.stringify(headers));
  }
  const { XAUTHORITY: _, ...noCookie } = { ...process.env, HOME: state };
  const clients = [
    // who, command, environment, opens the display
    ["the owner, with the run's XAUTHORITY", ["xdpyinfo", "-display", display], { ...noCookie, XAUTHORITY: xauthority }, true],
    ["the owner, without it", ["xdpyinfo", "-display", display], noCookie, false],
  ];
  if (process.getuid() === 0) {
    clients.push(["another user (nobody)", ["runuser", "-u", "nobody", "--", "xdpyinfo", "-display", display],
      noCookie, false]);
  }
  for (const [who, command, env, opens] of clients) {
    assert.equal(opensDisplay(command, env), opens, who);
  }
  for (const [file, present] of [["display/Xauthority", true], ["service/service.json", true],
    ["screen/url", false], ["screen/passwd", false]]) {
    const path = join(state, file);
    assert.equal(existsSync(path), present, file);
    if (present) assert.equal(statSync(path).mode & 0o077, 0, `${file} is open to others`);
  }

  await canvas.click({ position: await at({ x: DIALOG.x + DIALOG.w / 2, y: DIALOG.y + 12 }) });
  await page.keyboard.type(code, { delay: 60 });
  await page.keyboard.press("Enter");

  const card = page.locator("li.device").first();
  await card.getByText(/^Connected/).waitFor({ timeout: 30000 });
  await page.screenshot({ path: join(screenDir, "screen-paired.png"), fullPage: true });

  // A timer from the console; its card, in the brand's orange, shows in the picture.
  assert.equal(await anyPixel(CARD_AREA, ACCENT), false, "orange on the screen before any timer");
  await card.getByLabel("Message").fill("Screen time is over");
  await card.getByLabel("Minutes").fill("0");
  await card.getByLabel("Seconds").fill("14");
  await card.getByRole("button", { name: "Start timer" }).click();
  await card.locator(".events .kind.ack").waitFor();
  await until("the card's orange in the screen view", () => anyPixel(CARD_AREA, ACCENT), 15000, 200);
  await page.screenshot({ path: join(screenDir, "screen-card.png"), fullPage: true });

  // The banner with its white "Got it", clicked in the picture.
  await until("the banner and its Got it button in the screen view", async () =>
    near(await pixel(BANNER_PROBE), ACCENT) && near(await pixel(GOT_IT_FACE), WHITE), 30000, 200);
  await page.screenshot({ path: join(screenDir, "screen-banner.png"), fullPage: true });
  assert.equal(await card.locator(".events .kind.dismiss").count(), 0, "dismissed before the click");
  await canvas.click({ position: await at(GOT_IT) });
  await card.locator(".events .kind.dismiss").waitFor();
  await card.getByText("Done and dismissed.").waitFor();
  await until("the banner gone from the screen view", async () => !near(await pixel(BANNER_PROBE), ACCENT), 10000);
  assert.deepEqual(errors, []);

  // The run listens on two TCP ports, the service's and the viewer's page; x11vnc only on a Unix
  // socket in a folder of the owner's alone, and it wants the run's password (VNC authentication,
  // type 2) from any client. Another web page open in the browser cannot reach the screen.
  const ports = [url, screenUrl].map((u) => Number(new URL(u).port));
  assert.deepEqual(listenedPorts(run.pid), [...ports].sort((a, b) => a - b));
  const sockets = join(state, "screen", "sockets");
  assert.equal(statSync(sockets).mode & 0o777, 0o700);
  const viewer = new URL(screenUrl).origin;
  for (const [origin, status] of [[viewer, 101], ["http://evil.example", 403], [url, 403]]) {
    assert.equal(await upgradeStatus(ports[1], origin), status, `upgrade from ${origin}`);
  }
  assert.deepEqual(await vncSecurityTypes(join(sockets, "vnc")), [2]);

  // Ctrl-C: the service, the viewer and x11vnc all stop; nothing is left listening.
  stopRun("SIGINT");
  const status = await within(STOP_WAIT, "make run to end after Ctrl-C", runExited);
  assert.equal(status, 0, runOut);
  assert.match(runOut, /stopped the agent, the service and the screen viewer/);
  for (const port of ports) assert.equal(await refused(port), true, `port ${port} still answers`);
  // Every process of the run has ended, its Xvfb among them. (Whether the display's number still
  // answers says nothing: another user's new Xvfb may take the number as soon as it is free.)
  // Wine's processes that the run started may take a moment to go after its server ended.
  await until("the run's processes to end", () => sessionProcesses(run.pid).length === 0, 10000, 100)
    .catch((e) => { throw new Error(`${e.message}: ${sessionProcesses(run.pid).join(", ")}`); });
  // Nor is any System V shared memory left: the kernel's few thousand segments run out, and then
  // x11vnc, Xvfb's clients and Wine fail to start for every user of the machine.
  const runPids = new Set(watched.lines.filter(([, { session }]) => session === run.pid).map(([, { pid }]) => String(pid)));
  const leftShm = readFileSync("/proc/sysvipc/shm", "utf8").trim().split("\n").slice(1).map((l) => l.trim().split(/\s+/))
    .filter((f) => runPids.has(f[4])).map((f) => `segment ${f[1]} of process ${f[4]}, ${f[3]} bytes`);
  assert.deepEqual(leftShm, [], "shared memory the run left behind");
  passed = true;
});

// Another user who listens on the viewer's port first would serve the page that the address with
// the password opens. The run then ends, says whose the port is, and prints no address.
test("a port another user listens on ends the run before any address", { timeout: 120000,
  skip: process.getuid() !== 0 && "needs root to listen as another user" }, async () => {
  const taker = spawn("runuser", ["-u", "nobody", "--", "/usr/bin/python3", "-c",
    "import socket, sys; s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(); print(s.getsockname()[1], flush=True); sys.stdin.read()"],
  { stdio: ["pipe", "pipe", "inherit"] });
  try {
    const [line] = await within(10000, "the other user's port", new Promise((res) => createInterface({ input: taker.stdout }).once("line", (l) => res([l]))));
    const port = Number(line);
    const takenState = mkdtempSync(join(tmpdir(), "vrel-screen-taken-"));
    const env = { ...process.env, VREL_AGENT_EXE: process.env.VREL_AGENT_EXE || join(root, "build", "windows", "vrel-agent.exe"),
      VREL_RUN_DIR: takenState, VREL_RUN_APPDATA: `C:\\${appdataDir}`, VREL_SCREEN_PORT: String(port) };
    delete env.DISPLAY;
    const taken = spawn("bash", [join(root, "scripts", "run-agent.sh")], { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    let said = "";
    // The run must end; one that prints an address instead fails at once.
    const addressed = new Promise((res) => {
      const hear = (d) => {
        said += d;
        if (/parent console:|http:\/\//.test(said)) res("printed an address");
      };
      taken.stdout.on("data", hear);
      taken.stderr.on("data", hear);
    });
    const ended = new Promise((r) => taken.on("exit", r));
    const killRun = () => { try { process.kill(-taken.pid, "SIGKILL"); } catch { /* gone */ } };
    const status = await within(STOP_WAIT, "end of the run", Promise.race([ended, addressed]))
      .catch((e) => { killRun(); throw e; });
    if (status === "printed an address") {
      process.kill(-taken.pid, "SIGINT");
      await within(STOP_WAIT, "end of the run after Ctrl-C", ended).catch(killRun);
      assert.fail(`the run printed an address while another user held the port:\n${said}`);
    }
    assert.notEqual(status, 0, said);
    assert.match(said, new RegExp(`port ${port} on 127\\.0\\.0\\.1 is taken by another program \\(user nobody, process \\d+\\)`), said);
    assert.doesNotMatch(said, /parent console:|http:\/\//, said);
    rmSync(takenState, { recursive: true, force: true });
  } finally {
    taker.kill();
  }
});
