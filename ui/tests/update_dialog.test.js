import { test } from "node:test";
import assert from "node:assert/strict";
import { describe, sentence, Dialog, SAMPLES } from "../update-dialog.js";

const rec = (view, extra = {}) => ({ view, version: "0.2.5", currentVersion: "0.2.4", notes: null,
  percent: 0, autoUpdate: true, failure: null, secondsLeft: 0, ...extra });
const labels = (m) => m.buttons.map((b) => `${b.side}:${b.label}${b.default ? "*" : ""}`);

test("describe: buttons, escape, checkbox and progress per view", () => {
  const cases = [
    [rec("ready"), "main", ["left:Skip This Version", "right:Install on Quit", "right:Install and Relaunch*"], "onQuit", true, null],
    [rec("available"), "main", ["left:Skip This Version", "right:Remind Me Later", "right:Download*"], "close", true, null],
    [rec("downloading", { percent: 42.6 }), "main", ["right:Hide*"], "close", false, 43],
    [rec("failed"), "main", ["left:Skip This Version", "right:Later", "right:Try Again*"], "close", false, null],
    [rec("waiting"), "main", ["right:Restart Anyway", "right:OK*"], "close", false, null],
    [rec("restarting", { secondsLeft: 10 }), "main", ["right:Cancel*"], "cancelRestart", false, null],
    [rec("installing"), "main", [], null, false, "indeterminate"],
    [rec("upToDate"), "main", ["right:OK*"], "close", true, null],
    [rec("checkFailed"), "main", ["right:Try Again", "right:OK*"], "close", true, null],
    [rec("checking"), "main", ["right:Cancel*"], "close", false, "indeterminate"],
    [null, "main", ["right:Cancel*"], "close", false, "indeterminate"],
    [rec("ready"), "busy", ["left:Cancel", "right:Restart Anyway", "right:Restart When Finished*"], "back", false, null],
    [rec("ready"), "error", ["right:OK*"], "close", false, null],
  ];
  for (const [view, step, buttons, escape, checkbox, progress] of cases) {
    const m = describe(view, step, "");
    const name = `${view ? view.view : "none"}/${step}`;
    assert.deepEqual(labels(m), buttons, name);
    assert.equal(m.escape, escape, name);
    assert.equal(m.checkbox, checkbox, name);
    assert.equal(m.progress, progress, name);
  }
});

test("describe: texts fill in versions and counts", () => {
  assert.equal(describe(rec("available"), "main").body,
    "Corvane 0.2.5 is available \u2014 you have 0.2.4. Would you like to download it now?");
  assert.equal(describe(rec("upToDate", { version: null, currentVersion: "0.2.5" }), "main").body,
    "Corvane 0.2.5 is currently the newest version available.");
  assert.equal(describe(rec("downloading"), "main").title, "Downloading Corvane 0.2.5\u2026");
  assert.equal(describe(rec("downloading", { autoUpdate: false }), "main").body,
    "Corvane will ask before it installs anything.");
  for (const [secs, text] of [[1, "1 second"], [0, "0 seconds"], [2, "2 seconds"], [-4, "0 seconds"], [1.4, "1 second"]]) {
    assert.match(describe(rec("restarting", { secondsLeft: secs }), "main").body,
      new RegExp(`^Corvane restarts in ${text} to install it`), String(secs));
  }
  assert.equal(describe(rec("restarting", { version: null }), "main").title, "Restarting to update to \u2026");
});

test("describe: percent is rounded and clamped", () => {
  for (const [p, want] of [[150, 100], [-3, 0], [42.6, 43], [undefined, 0], [NaN, 0]]) {
    assert.equal(describe(rec("downloading", { percent: p }), "main").progress, want, String(p));
  }
});

test("describe: failure texts and advice", () => {
  assert.equal(describe(rec("failed", { failure: null }), "main").body,
    "The update could not be downloaded. Nothing was changed. Check your internet connection and try again.");
  assert.equal(describe(rec("failed", { failure: "could not be verified" }), "main").body,
    "The update could not be verified. Nothing was changed.");
});

test("describe: notes trimmed, blank notes count as none", () => {
  assert.equal(describe(rec("ready", { notes: "  line\n" }), "main").notes, "line");
  assert.equal(describe(rec("ready", { notes: " \n\t " }), "main").notes, null);
  assert.equal(describe(rec("downloading", { notes: "x" }), "main").notes, null);
});

test("error step makes a sentence of the error text", () => {
  assert.equal(describe(null, "error", "no update is ready").body, "No update is ready. Nothing was changed.");
  assert.equal(describe(null, "error", "").body, "The update could not be started. Nothing was changed.");
  assert.equal(describe(null, "error", " Done! ").body, "Done! Nothing was changed.");
  assert.equal(sentence("why?"), "Why?");
  assert.equal(sentence(undefined), "");
});

// A scripted shell: answers per command, records the calls.
function shell(answers = {}) {
  const calls = [];
  return {
    calls,
    invoke(cmd, args) {
      calls.push(args === undefined ? cmd : [cmd, args]);
      const a = answers[cmd];
      if (a instanceof Error) return Promise.reject(a.message);
      if (typeof a === "function") return a();
      return Promise.resolve(a ?? null);
    },
  };
}

test("install with agent work enters the busy step; cancel returns without a command", async () => {
  const s = shell({ agents_busy: true });
  const d = new Dialog(s, () => {});
  d.receive(rec("ready"));
  await d.act("install");
  assert.equal(d.model().title, "An agent is still working");
  assert.deepEqual(s.calls, ["agents_busy"]);
  await d.act("back");
  assert.equal(d.model().title, "A new version of Corvane is ready to install");
  assert.deepEqual(s.calls, ["agents_busy"]);
});

test("restart when finished asks for the idle restart, then closes", async () => {
  const s = shell({ agents_busy: true });
  const d = new Dialog(s, () => {});
  d.receive(rec("ready"));
  await d.act("install");
  await d.act("whenFinished");
  assert.deepEqual(s.calls, ["agents_busy", "restart_to_update_when_idle", "close_update_dialog"]);
});

test("a failed agents_busy counts as no work", async () => {
  const s = shell({ agents_busy: new Error("backend down") });
  const d = new Dialog(s, () => {});
  d.receive(rec("ready"));
  await d.act("install");
  assert.deepEqual(s.calls, ["agents_busy", "restart_to_update"]);
  assert.equal(d.step, "main");
});

test("a failed command shows the error step; a new non-ready record ends the busy step", async () => {
  const s = shell({ download_update: new Error("no update to download") });
  const d = new Dialog(s, () => {});
  d.receive(rec("available"));
  await d.act("download");
  assert.equal(d.model().body, "No update to download. Nothing was changed.");
  d.step = "busy";
  d.receive(rec("downloading"));
  assert.equal(d.step, "main");
});

test("while a command runs, actions are ignored and every button is disabled", async () => {
  let release;
  const s = shell({ skip_update_version: () => new Promise((r) => { release = r; }) });
  const drawn = [];
  const d = new Dialog(s, (m, st) => drawn.push(st.running));
  d.receive(rec("ready"));
  const pending = d.act("skip");
  await d.act("onQuit");
  assert.deepEqual(s.calls, ["skip_update_version"]);
  assert.equal(drawn.at(-1), true);
  release(null);
  await pending;
  assert.equal(drawn.at(-1), false);
});

test("auto-update checkbox: success stores the value, failure reports it", async () => {
  const ok = new Dialog(shell(), () => {});
  ok.receive(rec("ready", { autoUpdate: true }));
  assert.equal(await ok.setAutoUpdate(false), true);
  assert.equal(ok.view.autoUpdate, false);
  const bad = new Dialog(shell({ set_auto_update: new Error("could not save the setting: disk") }), () => {});
  bad.receive(rec("ready", { autoUpdate: true }));
  assert.equal(await bad.setAutoUpdate(false), false);
  assert.equal(bad.view.autoUpdate, true);
});

test("every preview sample draws its named view", () => {
  const expected = { ready: "A new version of Corvane is ready to install", busy: "An agent is still working",
    error: "Something went wrong", restarting: "Restarting to update to 0.2.5\u2026",
    upToDate: "You\u2019re up to date!", checking: "Checking for updates\u2026" };
  for (const [name, title] of Object.entries(expected)) {
    const s = SAMPLES[name];
    assert.equal(describe(s.view, s.step, s.error ?? "").title, title, name);
  }
  assert.equal(SAMPLES.readyNotes.notesOpen, true);
  assert.equal(SAMPLES.downloading.view.percent, 42);
});
