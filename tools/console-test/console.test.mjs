// The parent console in Debian's headless Chromium, against the real local service and a
// stand-in agent. Screenshots go to $CONSOLE_SCREENSHOT_DIR (default: a temporary folder).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { launchChromium } from "./chromium.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const serviceDir = join(here, "..", "service");
const python = "/usr/bin/python3";
const WAIT = 15000;

const screenDir = process.env.CONSOLE_SCREENSHOT_DIR || mkdtempSync(join(tmpdir(), "vrel-console-"));
mkdirSync(screenDir, { recursive: true });

// A child process whose stdout is JSON lines; `next(pred)` waits for a matching line.
// `input`, when given, is its standard input: the way a secret reaches it.
function jsonProcess(args, input) {
  const proc = spawn(python, args, { stdio: [input === undefined ? "ignore" : "pipe", "pipe", "pipe"] });
  if (input !== undefined) proc.stdin.end(input);
  const lines = [];
  const waiters = [];
  let stderr = "";
  proc.stderr.on("data", (d) => { stderr += d; });
  createInterface({ input: proc.stdout }).on("line", (line) => {
    const rec = JSON.parse(line);
    lines.push(rec);
    for (const w of [...waiters]) {
      if (w.pred(rec)) {
        waiters.splice(waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(rec);
      }
    }
  });
  function next(pred, what) {
    const seen = lines.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      w.timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reject(new Error(`no ${what} within ${WAIT} ms; stderr: ${stderr}`));
      }, WAIT);
      waiters.push(w);
    });
  }
  const stop = () => { if (proc.exitCode === null) proc.kill("SIGTERM"); };
  return { proc, lines, next, stop };
}

let service;
let url;
let consoleKey;
let context;
let page;
let browser;
const agents = [];

function startAgent(code, name, ...extra) {
  // The code on standard input: any local user can read a command line.
  const agent = jsonProcess([join(serviceDir, "fake_agent.py"), "--url", url, "--code", "-",
    "--name", name, ...extra], `${code}\n`);
  agents.push(agent);
  return agent;
}

before(async () => {
  service = jsonProcess([join(serviceDir, "timer_service.py"), "--port", "0", "--memory",
    "--ping-interval", "2"]);
  ({ url, consoleKey } = await service.next((r) => r.url, "service address"));
  browser = await launchChromium({ width: 1100, height: 820 });
  ({ context } = browser);
  page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(WAIT);
});

after(async () => {
  for (const a of agents) a.stop();
  if (browser) await browser.close();
  if (service) service.stop();
});

test("parent pairs a PC, starts a timer and sees it acknowledged and dismissed", { timeout: 90000 }, async () => {
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${url}/#key=${consoleKey}`);
  await assert.doesNotReject(page.getByRole("heading", { name: "Add device" }).waitFor());
  await page.getByText("loopback").waitFor();
  // No screen viewer given to the service: no screen view.
  assert.equal(await page.locator("#screen").isHidden(), true);

  // The code on the card is the one the service hands out.
  const codeBox = page.locator("#code");
  await page.waitForFunction(() => /^\d{6}$/.test(document.querySelector("#code").textContent));
  const code = await codeBox.textContent();
  const state = await (await fetch(url + "/api/state", { headers: { "X-Console-Key": consoleKey } })).json();
  assert.equal(code, state.code);

  // The agent's name is outside text: it must show as text, never as markup.
  const hostile = '<img src=x onerror="window.pwned=1">KID-PC';
  const agent = startAgent(code, hostile, "--dismiss");
  const { paired } = await agent.next((r) => r.paired, "pairing");
  await agent.next((r) => r.connected, "connection");
  const card = page.locator(`li.device[data-device-id="${paired}"]`);
  await card.getByText(/^Connected/).waitFor();
  assert.equal(await card.locator(".device-name").textContent(), hostile);
  assert.equal(await card.locator("img").count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  // The used code is replaced on the card.
  await page.waitForFunction((old) => document.querySelector("#code").textContent !== old, code);

  // Start a timer with the keyboard only: type, Tab between fields, Enter on the button.
  await card.getByLabel("Message").focus();
  await page.keyboard.type("Zeit fürs Abendessen 🍝");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("0");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("3");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Start timer");
  await page.keyboard.press("Enter");

  const start = await agent.next((r) => r.received && r.received.type === "timer.start", "timer.start");
  assert.equal(start.received.message, "Zeit fürs Abendessen 🍝");
  assert.equal(start.received.remainingS, 3);
  await card.locator(".events .kind.ack").waitFor();
  await card.getByText("Timer running:").waitFor();
  assert.equal(await card.locator(".timer-message").textContent(), "\u201cZeit fürs Abendessen 🍝\u201d");
  await page.screenshot({ path: join(screenDir, "console.png") });

  // The stand-in clicks "Got it" when the time is up; the console shows it live.
  await card.locator(".events .kind.dismiss").waitFor();
  await card.getByText("Done and dismissed.").waitFor();

  // Add and cancel on a second timer; both reach the agent.
  await card.getByLabel("Seconds").fill("30");
  await card.getByRole("button", { name: "Start timer" }).click();
  const second = await agent.next((r) => r.received && r.received.type === "timer.start" &&
    r.received.timerId !== start.received.timerId, "second timer.start");
  await card.getByRole("button", { name: "+1 min" }).click();
  const update = await agent.next((r) => r.received && r.received.type === "timer.update", "timer.update");
  assert.equal(update.received.timerId, second.received.timerId);
  assert.ok(update.received.remainingS > 60 && update.received.remainingS <= 90, update.received.remainingS);
  await card.getByRole("button", { name: "Cancel timer" }).click();
  await agent.next((r) => r.received && r.received.type === "timer.cancel", "timer.cancel");
  await card.getByText("Timer cancelled.", { exact: false }).first().waitFor();
  assert.equal(await card.getByRole("button", { name: "+1 min" }).isDisabled(), true);

  // Too long a message is refused on the page, counted in characters, not UTF-16 units.
  await card.getByLabel("Message").fill("🎮".repeat(141));
  await card.getByText("141 / 140 characters").waitFor();
  await card.getByRole("button", { name: "Start timer" }).click();
  await card.getByText("at most 140 characters").waitFor();

  assert.deepEqual(errors, []);
});

test("console fits a phone screen", { timeout: 30000 }, async () => {
  await page.setViewportSize({ width: 375, height: 812 });
  await page.goto(`${url}/#key=${consoleKey}`);
  await page.locator("li.device").first().waitFor();
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
  await page.screenshot({ path: join(screenDir, "console-phone.png"), fullPage: true });
});

test("without the run's key the console shows nothing of the service and says where the key is", { timeout: 30000 }, async () => {
  const wrong = consoleKey.replace(/.$/, (c) => (c === "0" ? "1" : "0"));
  const cases = [
    // address, what the page says
    ["/", /has no console key/],
    ["/#key=", /has no console key/],
    [`/#key=${wrong}`, /turned this console's key away/],
  ];
  for (const [path, says] of cases) {
    await page.goto("about:blank");  // a change of fragment alone would not load the page anew
    await page.goto(url + path);
    await page.locator("#link").filter({ hasText: says }).waitFor();
    assert.equal(await page.locator("#code").textContent(), "––––––", path);
    assert.equal(await page.locator("li.device").count(), 0, path);
  }
});

// Last: it leaves pairing paused for a minute.
test("after ten wrong codes the console says pairing is paused and keeps its code", { timeout: 30000 }, async () => {
  await page.goto("about:blank");
  await page.goto(`${url}/#key=${consoleKey}`);
  await page.waitForFunction(() => /^\d{6}$/.test(document.querySelector("#code").textContent));
  const code = await page.locator("#code").textContent();
  assert.equal(await page.locator("#pairing-paused").isHidden(), true);
  const wrong = String((Number(code) + 1) % 1000000).padStart(6, "0");
  const pair = () => fetch(`${url}/api/pair`, { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code: wrong, deviceName: "GUESSER" }) });
  for (let i = 0; i < 10; i++) assert.equal((await pair()).status, 403);
  assert.equal((await pair()).status, 429);
  await page.locator("#pairing-paused").filter({ hasText: /^Pairing is paused: too many wrong codes were tried\. It goes on in 0:[0-5]\d\.$/ }).waitFor();
  assert.equal(await page.locator("#code").textContent(), code);
  await page.screenshot({ path: join(screenDir, "console-paused.png"), fullPage: true });
});
