// Parent console: renders the service's state and sends the parent's timer commands.
// Device names and messages come from outside, so text only ever goes in through textContent.
"use strict";

const MAX_MESSAGE = 140;

const EVENT_TEXT = {
  connect: "PC connected",
  disconnect: "PC disconnected",
  hello: "agent started",
  ack: "timer is on the screen",
  dismiss: "kid clicked \u201cGot it\u201d",
};

const TIMER_TEXT = {
  running: "Timer running:",
  done: "VREL! Time is up; the banner is showing.",
  dismissed: "Done and dismissed.",
  cancelled: "Timer cancelled.",
  replaced: "Timer replaced.",
};

// The run's key comes in the address's fragment, which the browser never sends to any server.
const KEY = new URLSearchParams(location.hash.slice(1)).get("key") || "";
const NO_KEY = "This address has no console key: open the one that make run printed.";
const WRONG_KEY = "The service turned this console's key away: open the address that make run printed.";

const cards = new Map(); // deviceId -> {el, device, endsAt}
let codeExpiresAt = 0;
let pairingPausedUntil = 0;

function el(sel, root = document) {
  return root.querySelector(sel);
}

function clock(seconds) {
  seconds = Math.max(0, Math.ceil(seconds));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = String(seconds % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

function timeOfDay(epochSeconds) {
  return new Date(epochSeconds * 1000).toLocaleTimeString([], { hour12: false });
}

function codePoints(text) {
  return [...text].length;
}

async function post(path, body) {
  const res = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Console-Key": KEY },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw new Error((await res.text()) || `HTTP ${res.status}`);
  return res.json();
}

function say(card, text, isError = false) {
  const out = el(".result", card.el);
  out.textContent = text;
  out.classList.toggle("error", isError);
}

async function act(card, what, path, body, done) {
  try {
    const answer = await post(path, body);
    say(card, done(answer));
  } catch (e) {
    say(card, `${what} failed: ${e.message}`, true);
  }
}

function updateCount(card) {
  const input = el('input[name="message"]', card.el);
  const n = codePoints(input.value);
  const count = el(".count", card.el);
  count.textContent = `${n} / ${MAX_MESSAGE} characters`;
  count.classList.toggle("over", n > MAX_MESSAGE);
  input.setAttribute("aria-invalid", n > MAX_MESSAGE ? "true" : "false");
}

function makeCard(deviceId) {
  const li = document.getElementById("device-template").content.firstElementChild.cloneNode(true);
  const card = { el: li, device: null, endsAt: 0 };
  const form = el("form.start", li);
  const message = el('input[name="message"]', li);
  message.addEventListener("input", () => updateCount(card));
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const text = message.value.trim();
    const minutes = Number(el('input[name="minutes"]', li).value || 0);
    const secs = Number(el('input[name="seconds"]', li).value || 0);
    const seconds = Math.round(minutes * 60 + secs);
    if (codePoints(text) > MAX_MESSAGE) {
      say(card, `The message may have at most ${MAX_MESSAGE} characters.`, true);
      return;
    }
    if (!Number.isFinite(seconds) || seconds < 1 || seconds > 86400) {
      say(card, "Choose between 1 second and 24 hours.", true);
      return;
    }
    act(card, "Start", "/api/timer", { deviceId, message: text, seconds }, (a) =>
      a.delivered ? "Timer sent." : "The PC is offline; the timer starts when it connects.");
  });
  for (const b of li.querySelectorAll("button[data-add]")) {
    b.addEventListener("click", () => {
      const timer = card.device && card.device.timer;
      if (!timer) return;
      act(card, "Change", "/api/timer/update", { timerId: timer.timerId, add: Number(b.dataset.add) },
        (a) => `Time left is now ${clock(a.remainingS)}.`);
    });
  }
  el("button.cancel", li).addEventListener("click", () => {
    const timer = card.device && card.device.timer;
    if (!timer) return;
    act(card, "Cancel", "/api/timer/cancel", { timerId: timer.timerId }, () => "Timer cancelled.");
  });
  el("button.forget", li).addEventListener("click", () => {
    const name = card.device ? card.device.name : "this PC";
    if (!window.confirm(`Forget ${name}? It will have to be paired again.`)) return;
    act(card, "Forget", "/api/device/forget", { deviceId }, () => "");
  });
  updateCount(card);
  return card;
}

function renderEvents(list, events) {
  const items = [];
  for (const ev of [...events].reverse()) {
    const li = document.createElement("li");
    const t = document.createElement("time");
    t.textContent = timeOfDay(ev.at);
    const kind = document.createElement("span");
    kind.className = `kind ${ev.type}`;
    kind.textContent = ev.type;
    const what = document.createElement("span");
    what.textContent = EVENT_TEXT[ev.type] || "";
    li.append(t, kind, what);
    items.push(li);
  }
  list.replaceChildren(...items);
}

function renderDevice(card, device) {
  card.device = device;
  const li = card.el;
  li.dataset.deviceId = device.deviceId;
  li.classList.toggle("online", device.connected);
  el(".device-name", li).textContent = device.name;
  el(".conn-text", li).textContent = device.connected
    ? `Connected${device.agentVersion ? ` (agent ${device.agentVersion})` : ""}`
    : "Offline";
  const timer = device.timer;
  const running = !!timer && (timer.status === "running" || timer.status === "done");
  card.endsAt = timer && timer.status === "running" ? performance.now() + timer.remainingS * 1000 : 0;
  let state = "No timer.";
  if (timer) {
    state = TIMER_TEXT[timer.status] || timer.status;
    if (timer.status === "running" && !timer.acked) state = "Timer sent, waiting for the PC:";
  }
  el(".timer-state", li).textContent = state;
  el(".timer-message", li).textContent = timer && timer.message ? `\u201c${timer.message}\u201d` : "";
  el(".timer-left", li).textContent = "";
  for (const b of li.querySelectorAll(".adjust button")) b.disabled = !running;
  renderEvents(el(".events", li), device.events);
  tickDevice(card);
}

function tickDevice(card) {
  if (!card.endsAt) return;
  const left = (card.endsAt - performance.now()) / 1000;
  if (left > 0) {
    el(".timer-left", card.el).textContent = `${clock(left)} left`;
  } else {
    el(".timer-state", card.el).textContent = TIMER_TEXT.done;
    el(".timer-left", card.el).textContent = "";
    card.endsAt = 0;
  }
}

// The viewer page is set once: setting its address again would reconnect it on every change.
function renderScreen(url) {
  const section = el("#screen");
  section.hidden = !url;
  el("main").classList.toggle("with-screen", Boolean(url));
  if (!url || section.dataset.url === url) return;
  section.dataset.url = url;
  el("#screen-view").src = url;
  el("#screen-open").href = url;
}

function render(state) {
  el("#code").textContent = state.code;
  renderScreen(state.screenUrl || "");
  codeExpiresAt = performance.now() + state.codeExpiresS * 1000;
  pairingPausedUntil = performance.now() + (state.pairingPausedS || 0) * 1000;
  tickCode();

  const list = el("#devices");
  const seen = new Set();
  for (const device of state.devices) {
    seen.add(device.deviceId);
    let card = cards.get(device.deviceId);
    if (!card) {
      card = makeCard(device.deviceId);
      cards.set(device.deviceId, card);
      list.append(card.el);
    }
    renderDevice(card, device);
  }
  for (const [id, card] of cards) {
    if (!seen.has(id)) {
      card.el.remove();
      cards.delete(id);
    }
  }
  el("#no-devices").hidden = state.devices.length > 0;
}

function tickCode() {
  const left = (codeExpiresAt - performance.now()) / 1000;
  el("#code-expiry").textContent =
    left > 0 ? `Valid once, for ${clock(left)} more. A new code follows.` : "Getting a new code…";
  // The service pauses pairing after too many wrong codes; the code itself stays the same.
  const paused = (pairingPausedUntil - performance.now()) / 1000;
  const note = el("#pairing-paused");
  note.hidden = paused <= 0;
  note.textContent = paused > 0
    ? `Pairing is paused: too many wrong codes were tried. It goes on in ${clock(paused)}.` : "";
}

function setLink(text) {
  el("#link").textContent = text;
}

// The service pushes its whole state on every change; on a drop, read it once and reconnect.
// A WebSocket in the browser sends no header of its own: the key travels as a subprotocol.
function listen() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const ws = new WebSocket(`${scheme}//${location.host}/api/events`, ["vrel-console", `key.${KEY}`]);
  ws.onopen = () => setLink("Live");
  ws.onmessage = (ev) => render(JSON.parse(ev.data));
  ws.onclose = () => {
    setLink("Service unreachable, retrying…");
    setTimeout(async () => { if (await refresh()) listen(); }, 2000);
  };
}

// Whether to keep listening: not when the service refuses the key, as no retry can change that.
async function refresh() {
  try {
    const res = await fetch("/api/state", { headers: { "X-Console-Key": KEY } });
    if (res.ok) render(await res.json());
    if (res.status === 401 || res.status === 403) {
      setLink(WRONG_KEY);
      return false;
    }
  } catch (e) {
    setLink("Service unreachable, retrying…");
  }
  return true;
}

document.addEventListener("DOMContentLoaded", async () => {
  if (!/^[A-Za-z0-9_-]+$/.test(KEY)) {
    setLink(NO_KEY);
    return;
  }
  if (!(await refresh())) return;
  listen();
  setInterval(() => {
    tickCode();
    for (const card of cards.values()) tickDevice(card);
  }, 250);
});
