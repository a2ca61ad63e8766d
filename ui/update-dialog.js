// The update dialog: draws the updater's view record and turns the user's choices into updater
// commands. `describe` is the whole presentation logic as one pure function; `start` binds it to
// the page. All texts from the record (version, notes, errors) are set as text, never as markup.

const VIEWS = new Set(["checking", "upToDate", "checkFailed", "available", "downloading", "ready",
  "failed", "waiting", "restarting", "installing"]);

function button(action, label, side, isDefault) {
  return { action, label, side, default: !!isDefault };
}

// Trims; upper-cases the first character; adds a full stop unless it ends in . ! or ?
export function sentence(text) {
  const t = String(text ?? "").trim();
  if (t === "") return "";
  const first = t[0].toUpperCase() + t.slice(1);
  return /[.!?]$/.test(first) ? first : first + ".";
}

function clampPercent(p) {
  const n = typeof p === "number" && Number.isFinite(p) ? Math.round(p) : 0;
  return Math.min(100, Math.max(0, n));
}

function notesOf(view) {
  const n = typeof view.notes === "string" ? view.notes.trim() : "";
  return n === "" ? null : n;
}

// The dialog model for a view record (or null), the page's step ("main", "busy", "error") and
// the error text of the error step.
export function describe(view, step, errorText) {
  if (step === "error") {
    const s = sentence(errorText);
    return {
      title: "Something went wrong",
      body: (s === "" ? "The update could not be started." : s) + " Nothing was changed.",
      buttons: [button("close", "OK", "right", true)],
      escape: "close", notes: null, checkbox: false, progress: null,
    };
  }
  if (step === "busy") {
    return {
      title: "An agent is still working",
      body: "Relaunching now stops that work. Corvane can install the update and relaunch as " +
        "soon as it finishes instead.",
      buttons: [button("back", "Cancel", "left"), button("restartAnyway", "Restart Anyway", "right"),
        button("whenFinished", "Restart When Finished", "right", true)],
      escape: "back", notes: null, checkbox: false, progress: null,
    };
  }
  const kind = view && VIEWS.has(view.view) ? view.view : "checking";
  const v = view && typeof view.version === "string" ? view.version : "";
  const current = view && typeof view.currentVersion === "string" ? view.currentVersion : "";
  const none = { notes: null, checkbox: false, progress: null };
  switch (kind) {
    case "ready":
      return {
        title: "A new version of Corvane is ready to install",
        body: `Corvane ${v} has been downloaded and is ready to use. Would you like to install it ` +
          "and relaunch Corvane now?",
        buttons: [button("skip", "Skip This Version", "left"), button("onQuit", "Install on Quit", "right"),
          button("install", "Install and Relaunch", "right", true)],
        escape: "onQuit", notes: notesOf(view), checkbox: true, progress: null,
      };
    case "available":
      return {
        title: "A new version of Corvane is available",
        body: `Corvane ${v} is available \u2014 you have ${current}. Would you like to download it now?`,
        buttons: [button("skip", "Skip This Version", "left"), button("close", "Remind Me Later", "right"),
          button("download", "Download", "right", true)],
        escape: "close", notes: notesOf(view), checkbox: true, progress: null,
      };
    case "downloading":
      return {
        title: `Downloading Corvane ${v}\u2026`,
        body: view.autoUpdate === true
          ? "When it\u2019s ready, Corvane installs it the next time you\u2019re away for a couple " +
            "of minutes, after a notice you can cancel."
          : "Corvane will ask before it installs anything.",
        buttons: [button("close", "Hide", "right", true)],
        escape: "close", notes: null, checkbox: false, progress: clampPercent(view.percent),
      };
    case "failed": {
      const failure = typeof view.failure === "string" && view.failure !== ""
        ? view.failure : "could not be downloaded";
      const advice = failure === "could not be downloaded"
        ? " Check your internet connection and try again." : "";
      return {
        title: `The update to Corvane ${v} failed`,
        body: `The update ${failure}. Nothing was changed.${advice}`,
        buttons: [button("skip", "Skip This Version", "left"), button("close", "Later", "right"),
          button("download", "Try Again", "right", true)],
        escape: "close", ...none,
      };
    }
    case "waiting":
      return {
        title: "Corvane will relaunch when the agent finishes",
        body: `Corvane ${v} installs as soon as no agent is working, then Corvane relaunches on its own.`,
        buttons: [button("restartAnyway", "Restart Anyway", "right"), button("close", "OK", "right", true)],
        escape: "close", ...none,
      };
    case "restarting": {
      const raw = typeof view.secondsLeft === "number" && Number.isFinite(view.secondsLeft)
        ? Math.round(view.secondsLeft) : 0;
      const secs = Math.max(0, raw);
      return {
        title: `Restarting to update to ${v}\u2026`,
        body: `Corvane restarts in ${secs} ${secs === 1 ? "second" : "seconds"} to install it, ` +
          "and reopens your tabs.",
        buttons: [button("cancelRestart", "Cancel", "right", true)],
        escape: "cancelRestart", ...none,
      };
    }
    case "installing":
      return {
        title: `Installing Corvane ${v}\u2026`, body: "Corvane will relaunch in a moment.",
        buttons: [], escape: null, notes: null, checkbox: false, progress: "indeterminate",
      };
    case "upToDate":
      return {
        title: "You\u2019re up to date!",
        body: `Corvane ${current} is currently the newest version available.`,
        buttons: [button("close", "OK", "right", true)],
        escape: "close", notes: null, checkbox: true, progress: null,
      };
    case "checkFailed":
      return {
        title: "Corvane couldn\u2019t check for updates",
        body: "The update server could not be reached. Check your internet connection and try again.",
        buttons: [button("checkAgain", "Try Again", "right"), button("close", "OK", "right", true)],
        escape: "close", notes: null, checkbox: true, progress: null,
      };
    default:
      return {
        title: "Checking for updates\u2026", body: "",
        buttons: [button("close", "Cancel", "right", true)],
        escape: "close", notes: null, checkbox: false, progress: "indeterminate",
      };
  }
}

function sample(view, extra) {
  return { view, version: "0.2.5", currentVersion: "0.2.4", notes: null, percent: 0,
    autoUpdate: true, failure: null, secondsLeft: 0, ...extra };
}
const READY = sample("ready", { notes: "Faster start-up.\nClearer update prompts.\nFixes for tabs.",
  percent: 100, autoUpdate: true });

// Preview samples: record, step, error text, and whether the notes start opened.
export const SAMPLES = {
  ready: { view: READY, step: "main" },
  readyNotes: { view: READY, step: "main", notesOpen: true },
  busy: { view: sample("ready", { percent: 100 }), step: "busy" },
  available: { view: sample("available", { notes: "Faster start-up.", autoUpdate: false }), step: "main" },
  downloading: { view: sample("downloading", { percent: 42 }), step: "main" },
  upToDate: { view: sample("upToDate", { version: null, currentVersion: "0.2.5" }), step: "main" },
  checking: { view: sample("checking", { version: null }), step: "main" },
  checkFailed: { view: sample("checkFailed", { version: null }), step: "main" },
  failed: { view: sample("failed", { failure: "could not be downloaded" }), step: "main" },
  waiting: { view: sample("waiting", { percent: 100 }), step: "main" },
  restarting: { view: sample("restarting", { secondsLeft: 10 }), step: "main" },
  error: { view: READY, step: "error", error: "The update could not be installed." },
};

function errorMessage(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

// The dialog's state machine, independent of the DOM: `shell` has invoke(cmd, args) → Promise;
// `render(model, state)` draws. Exposed for tests.
export class Dialog {
  constructor(shell, render) {
    this.shell = shell;
    this.render = render;
    this.view = null;
    this.step = "main";
    this.error = "";
    this.running = false;
    this.notesOpen = false;
  }

  model() { return describe(this.view, this.step, this.error); }
  draw() { this.render(this.model(), this); }

  receive(view) {
    this.view = view;
    if (this.step === "busy" && (!view || view.view !== "ready")) this.step = "main";
    this.draw();
  }

  async call(cmd, args) {
    this.running = true;
    this.draw();
    try {
      return await this.shell.invoke(cmd, args);
    } finally {
      this.running = false;
    }
  }

  async act(action) {
    if (this.running || !action) return;
    const handlers = {
      skip: () => this.call("skip_update_version"),
      onQuit: () => this.call("install_update_on_quit"),
      install: async () => {
        let busy = false;
        try { busy = (await this.call("agents_busy")) === true; } catch (_) { busy = false; }
        if (busy) { this.step = "busy"; return; }
        await this.call("restart_to_update");
      },
      restartAnyway: () => this.call("restart_to_update"),
      whenFinished: async () => {
        await this.call("restart_to_update_when_idle");
        await this.call("close_update_dialog");
      },
      back: async () => { this.step = "main"; },
      download: () => this.call("download_update"),
      checkAgain: () => this.call("show_update_dialog"),
      cancelRestart: () => this.call("cancel_auto_install"),
      close: () => this.call("close_update_dialog"),
    };
    const handler = handlers[action];
    if (!handler) return;
    try {
      await handler();
    } catch (e) {
      this.step = "error";
      this.error = errorMessage(e);
    }
    this.draw();
  }

  async setAutoUpdate(enabled) {
    if (this.running) return false;
    try {
      await this.call("set_auto_update", { enabled });
      if (this.view) this.view = { ...this.view, autoUpdate: enabled };
      this.draw();
      return true;
    } catch (_) {
      this.draw();
      return false;
    }
  }
}

function ipcOf(win) {
  const ipc = win.__CORVANE_IPC__;
  return ipc && typeof ipc.invoke === "function" ? ipc : null;
}

// A stand-in shell for previews: sizing and closing still reach the real shell.
function previewShell(ipc) {
  return {
    invoke(cmd, args) {
      if (ipc && (cmd === "fit_update_dialog" || cmd === "close_update_dialog")) {
        return ipc.invoke(cmd, args);
      }
      return Promise.resolve(null);
    },
  };
}

function domRenderer(win, ipc) {
  const doc = win.document;
  const $ = (id) => doc.getElementById(id);
  let lastHeight = 0;
  return (model, dialog) => {
    const body = doc.body;
    body.dataset.view = dialog.step !== "main" ? dialog.step : (dialog.view ? dialog.view.view : "checking");
    $("title").textContent = model.title;
    $("body").textContent = model.body;
    $("body").hidden = model.body === "";
    const notes = $("notes");
    notes.hidden = model.notes === null;
    $("notes-text").textContent = model.notes ?? "";
    $("notes-text").hidden = !dialog.notesOpen;
    $("notes-toggle").setAttribute("aria-expanded", dialog.notesOpen ? "true" : "false");
    const bar = $("progress");
    bar.hidden = model.progress === null;
    if (model.progress === "indeterminate") bar.removeAttribute("value");
    else if (model.progress !== null) bar.value = model.progress;
    $("auto-row").hidden = !model.checkbox;
    const box = $("auto");
    box.checked = !(dialog.view && dialog.view.autoUpdate === false);
    box.disabled = dialog.running;
    for (const side of ["left", "right"]) {
      const group = $(`buttons-${side}`);
      group.replaceChildren();
      for (const b of model.buttons.filter((x) => (x.side === "left") === (side === "left"))) {
        const el = doc.createElement("button");
        el.type = "button";
        el.textContent = b.label;
        el.disabled = dialog.running;
        if (b.default) el.classList.add("default");
        el.addEventListener("click", () => dialog.act(b.action));
        group.appendChild(el);
      }
    }
    const height = Math.ceil($("dialog").getBoundingClientRect().height);
    if (height !== 0 && height !== lastHeight && ipc) {
      lastHeight = height;
      ipc.invoke("fit_update_dialog", { height, viewport: win.innerHeight }).catch(() => {});
    }
  };
}

export async function start(win) {
  const ipc = ipcOf(win);
  const preview = new URLSearchParams(win.location.search).get("preview");
  const chosen = preview !== null && Object.hasOwn(SAMPLES, preview) ? SAMPLES[preview] : null;
  if (!chosen && !ipc) return null;
  const dialog = new Dialog(chosen ? previewShell(ipc) : ipc, domRenderer(win, ipc));
  const doc = win.document;
  doc.getElementById("notes-toggle").addEventListener("click", () => {
    dialog.notesOpen = !dialog.notesOpen;
    dialog.draw();
  });
  const box = doc.getElementById("auto");
  box.addEventListener("change", async () => {
    const wanted = box.checked;
    if (!(await dialog.setAutoUpdate(wanted))) box.checked = !wanted;
  });
  win.addEventListener("keydown", (ev) => {
    const model = dialog.model();
    if (ev.key === "Enter") {
      ev.preventDefault();
      const d = model.buttons.find((b) => b.default);
      if (d) dialog.act(d.action);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      if (model.escape) dialog.act(model.escape);
    }
  });
  win.addEventListener("contextmenu", (ev) => ev.preventDefault());

  if (chosen) {
    dialog.view = chosen.view;
    dialog.step = chosen.step;
    dialog.error = chosen.error ?? "";
    dialog.notesOpen = !!chosen.notesOpen;
    dialog.draw();
    return dialog;
  }
  try {
    const handler = ipc.transformCallback((event) => dialog.receive(event && event.payload));
    await ipc.invoke("plugin:event|listen",
      { event: "corvane://update-dialog", target: { kind: "Any" }, handler });
  } catch (_) {
    return dialog;  // stays at its initial markup
  }
  try {
    dialog.view = await ipc.invoke("update_dialog_state");
  } catch (e) {
    dialog.step = "error";
    dialog.error = errorMessage(e);
  }
  dialog.draw();
  return dialog;
}

if (typeof window !== "undefined" && window.document) {
  start(window);
}
