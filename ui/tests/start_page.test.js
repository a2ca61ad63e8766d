// Runs the start page's inline script against a small stand-in DOM.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createHash } from "node:crypto";
import vm from "node:vm";

const html = readFileSync(new URL("../index.html", import.meta.url), "utf8");
const script = html.match(/<script>([\s\S]*?)<\/script>/)[1];

class Element {
  constructor(id) { this.id = id; this.textContent = ""; this.disabled = false; this.listeners = {}; this.classes = new Set(); }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  dispatch(type, ev = {}) { for (const fn of this.listeners[type] || []) fn({ button: 0, detail: 1, ...ev }); }
  get classList() {
    const c = this.classes;
    return { toggle: (n, on) => { const want = on === undefined ? !c.has(n) : on; want ? c.add(n) : c.delete(n); return want; },
      contains: (n) => c.has(n) };
  }
}

function load(search, answers = {}) {
  const ids = ["title", "hint", "details", "restart", "stop-other", "toggle"];
  const els = Object.fromEntries(ids.map((i) => [i, new Element(i)]));
  const drag = new Element("drag");
  const body = new Element("body");
  const timers = [];
  const calls = [];
  const window = {
    location: { search },
    __CORVANE_IPC__: {
      invoke(cmd, args) {
        calls.push(cmd);
        const a = answers[cmd];
        return a instanceof Error ? Promise.reject(a.message) : Promise.resolve(a ?? null);
      },
    },
  };
  const ctx = {
    window, URLSearchParams, String, Promise,
    document: { body, getElementById: (i) => els[i], querySelector: () => drag },
    setTimeout: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length - 1; },
    clearTimeout: (h) => { if (timers[h]) timers[h].live = false; },
  };
  vm.runInNewContext(script, ctx);
  const fire = () => timers.filter((t) => t.live).forEach((t) => { t.live = false; t.fn(); });
  const flags = () => [...body.classes].sort().join(" ");
  return { els, body, drag, window, calls, fire, flags, timers };
}
const tick = () => new Promise((r) => setImmediate(r));

test("states chosen by the query", () => {
  const cases = [
    ["", "Starting Corvane\u2026", "Getting things ready\u2026", ""],
    ["?state=starting", "Starting Corvane\u2026", "Getting things ready\u2026", ""],
    ["?state=updating", "Updating Corvane\u2026", "Installing the update \u2014 Corvane will reopen in a moment.", ""],
    ["?state=quitting", "Quitting Corvane\u2026", "Saving your work and shutting down.", ""],
    ["?state=stopped&logs=/home/a/My+Logs", "Corvane stopped unexpectedly",
      "Your conversations are saved. Restart Corvane to continue.", "failed stopped"],
  ];
  for (const [q, title, hint, flags] of cases) {
    const p = load(q);
    assert.equal(p.els.title.textContent, title, q);
    assert.equal(p.els.hint.textContent, hint, q);
    assert.equal(p.flags(), flags, q);
  }
  assert.equal(load("?state=stopped&logs=/home/a/My+Logs").els.details.textContent, "Logs: /home/a/My Logs");
  assert.equal(load("?state=stopped").els.details.textContent, "Logs: ");
});

test("the starting hint changes after 8 s; other states cancel the timer", () => {
  const starting = load("");
  assert.equal(starting.timers[0].ms, 8000);
  starting.fire();
  assert.equal(starting.els.hint.textContent, "Almost there\u2026");
  const quitting = load("?state=quitting");
  quitting.fire();
  assert.equal(quitting.els.hint.textContent, "Saving your work and shutting down.");
});

test("failure hook: texts by reason, flags follow the latest reason", () => {
  const p = load("?state=stopped");
  p.window.corvaneFailed("port 47080 taken", "another_copy");
  assert.equal(p.els.title.textContent, "Corvane is already open");
  assert.equal(p.flags(), "another-copy failed stopped");
  assert.equal(p.els.details.textContent, "port 47080 taken");
  p.window.corvaneFailed("<b>x</b>", "ports_busy");
  assert.equal(p.els.title.textContent, "Corvane couldn\u2019t start");
  assert.match(p.els.hint.textContent, /^Up to 4 people/);
  assert.equal(p.flags(), "failed stopped");
  assert.equal(p.els.details.textContent, "<b>x</b>", "details are text, not markup");
  p.window.corvaneFailed("d", "bogus");
  assert.equal(p.els.hint.textContent,
    "Quit Corvane and open it again. If it keeps happening, send the logs below to support.");
});

test("a failed restart re-enables the button and shows the error with the logs line", async () => {
  const p = load("?state=stopped&logs=L", { restart_backend: new Error("no port chosen") });
  p.els.restart.dispatch("click");
  assert.equal(p.els.restart.disabled, true);
  await tick();
  assert.deepEqual(p.calls, ["restart_backend"]);
  assert.equal(p.els.restart.disabled, false);
  assert.equal(p.els.hint.textContent, "Corvane couldn\u2019t restart. Quit Corvane and open it again.");
  assert.equal(p.els.details.textContent, "no port chosen. Logs: L");
});

test("stop-other: spinner returns, a failure puts the refusal in the details", async () => {
  const refusal = "Stopping another copy from this page is not available on Windows.";
  const p = load("", { stop_other_copy: new Error(refusal) });
  p.window.corvaneFailed("", "another_copy");
  p.els["stop-other"].dispatch("click");
  assert.equal(p.flags(), "another-copy failed stopping-other");
  assert.equal(p.els.title.textContent, "Stopping the other Corvane\u2026");
  await tick();
  assert.equal(p.els.title.textContent, "Corvane couldn\u2019t stop the other copy");
  assert.equal(p.els.details.textContent, refusal);
  assert.equal(p.els["stop-other"].disabled, false);
  assert.equal(p.flags(), "another-copy failed");
});

test("details toggle and drag strip", () => {
  const p = load("");
  p.els.toggle.dispatch("click");
  assert.equal(p.body.classList.contains("show-details"), true);
  p.els.toggle.dispatch("click");
  assert.equal(p.body.classList.contains("show-details"), false);
  p.drag.dispatch("mousedown");
  p.drag.dispatch("mousedown", { detail: 2 });
  assert.deepEqual(p.calls, ["plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"]);
});

test("the content-security policy names the inline script's hash", () => {
  const hash = "sha256-" + createHash("sha256").update(script).digest("base64");
  assert.ok(html.includes(`'${hash}'`), `index.html must allow '${hash}'`);
});
