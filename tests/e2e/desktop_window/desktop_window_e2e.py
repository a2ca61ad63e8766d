#!/usr/bin/python3
"""End-to-end tests of corvane-desktop in its real GTK window, under Xvfb.

Run inside xvfb-run and dbus-run-session (CMakeLists.txt beside this file does so), with the
installation that tests/e2e/desktop lays out and a folder for screenshots:

  desktop_window_e2e.py INSTALL_DIR ARTEFACT_DIR [unittest arguments...]

The shell, its data directory and the fake backend are driven through the helpers of
tests/e2e/desktop/desktop_e2e.py; the self-test harness (CORVANE_DESKTOP_TEST_STEPS) acts in the
page, real key presses reach the window through the X server's XTEST extension, and screenshots
of the whole screen are taken with ImageMagick.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import desktop_e2e  # noqa: E402
from desktop_e2e import DesktopE2E, eventually  # noqa: E402

ARTEFACTS = None
START_PAGE_BG = (0x17, 0x17, 0x17)
PASS_THROUGH = ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                "WEBKIT_DISABLE_COMPOSITING_MODE", "GDK_BACKEND", "NO_AT_BRIDGE")


def window_env():
    env = {k: os.environ[k] for k in PASS_THROUGH if k in os.environ}
    # Software rendering and X11 keep the window's output the same on every machine.
    env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
    env.setdefault("GDK_BACKEND", "x11")
    env.setdefault("NO_AT_BRIDGE", "1")
    return env


def screenshot(name):
    """The whole screen as a PNG under ARTEFACTS, and its pixels sampled on a 320x200 grid."""
    path = os.path.join(ARTEFACTS, name)
    subprocess.run(["/usr/bin/import", "-window", "root", path], check=True, timeout=20,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # -sample picks pixels (no blending), so a colour in the picture is a colour on screen.
    raw = subprocess.run(["/usr/bin/convert", path, "-sample", "320x200!", "-depth", "8", "rgb:-"],
                         check=True, timeout=20, capture_output=True).stdout
    return path, [tuple(raw[i:i + 3]) for i in range(0, len(raw) - 2, 3)]


def centre_pixels(path):
    """Full-resolution pixels of the screen's middle, where the start page draws its column."""
    raw = subprocess.run(["/usr/bin/convert", path, "-gravity", "center", "-crop", "400x300+0+0",
                          "+repage", "-depth", "8", "rgb:-"],
                         check=True, timeout=20, capture_output=True).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw) - 2, 3)]


def warm(pixels):
    """Pixels of the accent's orange (the spinner); the page's texts are all grey."""
    return sum(r > 60 and r - b > 40 for r, g, b in pixels)


def share(pixels, colour):
    return sum(p == colour for p in pixels) / len(pixels)


def dominant(pixels):
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    colour, n = max(counts.items(), key=lambda kv: kv[1])
    return colour, n / len(pixels)


class Keyboard:
    """Key presses through XTEST, as a person at the keyboard would make them."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(None)
        if not self.dpy:
            raise OSError("no X display")

    def point_at(self, x, y):
        # Without a window manager the keyboard follows the pointer.
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.x11.XFlush(self.dpy)

    def press(self, *names):
        codes = [self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(n.encode()))
                 for n in names]
        for c in codes:
            self.xtst.XTestFakeKeyEvent(self.dpy, c, 1, 0)
        for c in reversed(codes):
            self.xtst.XTestFakeKeyEvent(self.dpy, c, 0, 0)
        self.x11.XFlush(self.dpy)

    def click(self, x, y, button=1):
        self.point_at(x, y)
        self.xtst.XTestFakeButtonEvent(self.dpy, button, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.dpy, button, 0, 0)
        self.x11.XFlush(self.dpy)

    def raise_window(self, xid):
        self.x11.XRaiseWindow(self.dpy, xid)
        self.x11.XFlush(self.dpy)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def docked_in(panel_name):
    """The panel window named `panel_name` and the windows docked in it, from xwininfo's tree:
    (panel id, [(x, y, width, height) of each docked window, in root coordinates]). The host's
    own windows under the panel have no name; a docked client's window has one."""
    out = subprocess.run(["/usr/bin/xwininfo", "-root", "-tree"], check=True, timeout=20,
                         capture_output=True, text=True).stdout.splitlines()
    for i, line in enumerate(out):
        if f'"{panel_name}":' not in line:
            continue
        depth = len(line) - len(line.lstrip())
        docked = []
        for child in out[i + 1:]:
            if not child.strip() or len(child) - len(child.lstrip()) <= depth:
                break
            m = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", child)
            if m and child.lstrip().startswith("0x") and "(has no name)" not in child:
                w, h, x, y = map(int, m.groups())
                docked.append((x, y, w, h))
        return int(line.split()[0], 16), docked
    return None, []


def harness_values(shell, script):
    """The values the steps runner reported for one js step, each decoded from its JSON."""
    prefix = f"test: js {script} -> "
    out = []
    for line in shell.log_lines():
        if line.startswith(prefix):
            try:
                out.append(json.loads(line[len(prefix):]))
            except ValueError:
                out.append(line[len(prefix):])
    return out


# Harness scripts: each is one line of CORVANE_DESKTOP_TEST_STEPS.
STOP_OTHER = ("var i=window.__CORVANE_IPC__;i.invoke('stop_other_copy').then("
              "function(v){i.invoke('test_log',{line:'page: stop_other_copy answered '+"
              "JSON.stringify(v)})},function(e){i.invoke('test_log',"
              "{line:'page: stop_other_copy refused: '+e})});'called'")
CTRL_PLUS = ("window.dispatchEvent(new KeyboardEvent('keydown',{key:'+',ctrlKey:true,"
             "bubbles:true,cancelable:true}))")
CLICK_RESTART = ("(function(){var b=document.getElementById('restart');"
                 "if(!b||getComputedStyle(b).display==='none')return 'no restart button';"
                 "b.click();return 'clicked'})()")
READ_START_PAGE = ("JSON.stringify({page:location.protocol+'//'+location.host+location.pathname,"
                   "flags:document.body?document.body.className:'',"
                   "title:(document.getElementById('title')||{}).textContent||'',"
                   "details:(document.getElementById('details')||{}).textContent||''})")


GO_DOCS = "location.href='/docs/intro';'moved'"
GO_DOCS_ASK_MIC = "location.href='/docs/intro?askmic=1';'moved'"
GO_NO_TABS_ASK_MIC = "location.href='/?notabs=1&askmic=1';'plain'"
# Three restarts at once, asked for only by the first dashboard (the steps run again for every
# dashboard the shell opens).
RESTART_THRICE = ("(function(){if(localStorage.getItem('restarted'))return 'again';"
                  "localStorage.setItem('restarted','1');var i=window.__CORVANE_IPC__;"
                  "for(var n=0;n<3;n++)i.invoke('restart_backend');return 'asked'})()")


def toplevel_titles():
    """The titles of the X server's windows (xwininfo's tree, quoted names only).

    A window that goes away while xwininfo walks the tree makes it fail with BadWindow; that
    walk is read as no titles, so a waiting caller simply looks again."""
    done = subprocess.run(["/usr/bin/xwininfo", "-root", "-tree"], timeout=20,
                          capture_output=True, text=True)
    if done.returncode != 0:
        if "BadWindow" not in done.stderr and "BadDrawable" not in done.stderr:
            raise RuntimeError(f"xwininfo failed ({done.returncode}): {done.stderr.strip()}")
        return []
    out = done.stdout
    titles = []
    for line in out.splitlines():
        start = line.find(' "')
        if start >= 0:
            end = line.find('":', start + 2)
            if end > start:
                titles.append(line[start + 2:end])
    return titles


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def invoke(cmd, args, tag):
    """A harness script calling `cmd` from the page and logging "page: {tag} ok|err ..."."""
    return ("var i=window.__CORVANE_IPC__;i.invoke('" + cmd + "'," + json.dumps(args) +
            ").then(function(v){i.invoke('test_log',{line:'page: " + tag +
            " ok '+JSON.stringify(v)})},function(e){i.invoke('test_log',{line:'page: " + tag +
            " err '+e})});'called'")


def go(path):
    return "location.href='" + path + "';'going'"


COMPUTER_USE_COMMANDS = [
    ("computer_use_save", {"enabled": False}),
    ("computer_use_runtime", {"action": "stop"}),
    ("computer_use_permissions", {"action": "check"}),
    ("computer_use_approve_app", {"bundleId": "com.example.notes"}),
    ("computer_use_choose_apps", {}),
    ("computer_use_app_info", {"bundleId": "com.example.notes"}),
]

# The property-list tool as a script: the identifier by the app's folder name.
PLIST_TOOL = """#!/bin/sh
case "$3" in
  */Notes.app/Contents/Info.plist) echo com.example.notes ;;
  */Mail.app/Contents/Info.plist) echo com.example.mail ;;
  *) exit 1 ;;
esac
"""


class DesktopWindowE2E(unittest.TestCase):
    # The headless suite's set-up, clean-up and start helpers, without its test cases.
    setUp = DesktopE2E.setUp
    tearDown = DesktopE2E.tearDown
    started = DesktopE2E.started

    def shell(self, script=None, port=None, extra_env=None, name="a"):
        env = window_env()
        env.update(extra_env or {})
        return DesktopE2E.shell(self, script, port, env, name)

    def wait(self, shell, pred, what, limit=desktop_e2e.WAIT):
        if not eventually(pred, limit):
            tail = "\n".join(shell.log_lines()[-60:])
            raise AssertionError(f"{what} did not happen; desktop.log tail:\n{tail}")

    def wait_log(self, shell, prefix, count=1, limit=desktop_e2e.WAIT):
        # Lines are matched by their start: the harness echoes each script it runs, and a
        # script may hold the words of the line it is waiting for.
        self.wait(shell, lambda: shell.count(prefix) >= count,
                  f"log line {prefix!r} (x{count})", limit)

    def shot_until(self, shell, name, pred, what, limit=15):
        """Screenshots until `pred` holds for the pixels (a page may paint a moment late)."""
        last = {}

        def take():
            last["path"], last["pixels"] = screenshot(name)
            return pred(last["pixels"])

        ok = eventually(take, limit, step=0.3)
        if not ok:
            colour, part = dominant(last["pixels"])
            tail = "\n".join(shell.log_lines()[-40:])
            raise AssertionError(f"{what}: {last['path']} shows mostly {colour} ({part:.0%});"
                                 f"\ndesktop.log tail:\n{tail}")
        return last["pixels"]

    def test_start_page_dashboard_tab_key_zoom_and_acl(self):
        port = desktop_e2e.free_port()
        shell = self.shell({"ready_after_secs": 6}, port=port, extra_env={
            "CORVANE_DESKTOP_TEST_STEPS": f"js:{STOP_OTHER}\njs:{CTRL_PLUS}\n"})
        shell.start()

        # The start page, painted dark while the backend is not ready yet.
        self.wait_log(shell, "page load Finished corvane://localhost/index.html")
        self.assertEqual(shell.index("ready (/api/desktop/status)"), -1,
                         "the backend answered before the start page could be seen")
        # Not a flat fill: the title and hint are drawn on it, and the spinner turns. The
        # spinner may paint a frame after the background, so it is part of what is waited for.
        def start_page_drawn(pixels):
            return share(pixels, START_PAGE_BG) > 0.5 and warm(
                centre_pixels(os.path.join(ARTEFACTS, "start-page.png"))) > 20

        start = self.shot_until(shell, "start-page.png", start_page_drawn,
                                "the start page with its spinner is not on screen")
        self.assertGreater(1 - share(start, START_PAGE_BG), 0.001)
        self.assertEqual(shell.index(f"page load Finished http://127.0.0.1:{port}/"), -1)

        # Then the dashboard, which looks different.
        self.wait_log(shell, f"page load Finished http://127.0.0.1:{port}/")
        dash = self.shot_until(shell, "dashboard.png",
                               lambda px: share(px, START_PAGE_BG) < 0.1,
                               "the dashboard never replaced the start page on screen")
        # The demo page paints its own light background behind dark text.
        colour, part = dominant(dash)
        self.assertEqual(colour, (0xfa, 0xfa, 0xfa))
        self.assertLess(part, 0.999, "the dashboard screenshot is one flat colour")

        # The page registered its listeners and told the shell its tabs are ready.
        self.wait_log(shell, "page: tabs ready")
        self.assertIn("dashboard tabs enabled", shell.log_lines())

        # Ctrl+T on the keyboard reaches the menu's tab-new and the page gets the tab command.
        try:
            keys = Keyboard()
        except OSError as e:
            self.skipTest(f"no XTEST: {e}")
        try:
            keys.point_at(640, 400)
            keys.press("Control_L", "t")
            self.wait_log(shell, 'page: event corvane://tab-command {"command":"new"}')

            # The harness: a dashboard page may not stop another copy (the ACL refuses it)...
            self.wait_log(shell, "page: stop_other_copy ")
            self.assertIn("page: stop_other_copy refused: Command stop_other_copy not allowed by ACL",
                          shell.log_lines())
            # ...and Ctrl with plus inside the page zooms in through zoom_in_shortcut.
            self.wait_log(shell, "zoom: 110%")
            # The step's own report may come after the zoom's line.
            self.wait_log(shell, f"test: js {CTRL_PLUS} -> ")
            self.assertEqual(harness_values(shell, CTRL_PLUS), [False])  # default prevented
            with open(os.path.join(shell.data, "desktop-settings.json")) as f:
                self.assertAlmostEqual(json.load(f)["zoom"], 1.1)

            # The menu's own accelerator, Ctrl+=, takes the next step.
            keys.press("Control_L", "equal")
            self.wait_log(shell, "zoom: 125%")
        finally:
            keys.close()

        self.wait_log(shell, "test: steps done", limit=30)
        probes = [l for l in shell.log_lines() if l.startswith("test: state after js visible=")]
        self.assertTrue(probes and all("visible=true" in p for p in probes), probes)
        self.assertEqual(shell.count("tab command not sent"), 0)
        self.assertEqual(shell.stop(signal.SIGTERM), 0)

    def test_page_loads_move_docs_to_a_tab_or_the_docs_window_and_only_main_hears(self):
        port = desktop_e2e.free_port()
        base = f"http://127.0.0.1:{port}"
        shell = self.shell({}, port=port, extra_env={
            "CORVANE_DESKTOP_TEST_STEPS":
                f"wait:2\njs:{GO_DOCS}\nwait:2\njs:{GO_NO_TABS_ASK_MIC}\nwait:2\n"
                f"js:{GO_DOCS_ASK_MIC}\n"})
        self.started(shell)

        # With the dashboard's tabs ready, the documentation page becomes a tab frame of a fresh
        # dashboard.
        self.wait_log(shell, f"main window left the dashboard for {base}/docs/intro; moving it "
                             "to the Tab", limit=30)
        self.wait_log(shell, f"page load Finished {base}/tab-frame?src=")
        # On a page that never announced its tabs, it opens in the docs window and the main
        # window goes back to the dashboard's root.
        self.wait_log(shell, "page: tabs not announced", limit=30)
        # The dashboard in the main window may use the microphone.
        self.wait_log(shell, "page: mic ")
        self.assertIn("page: mic allowed", shell.log_lines())
        left = (f"main window left the dashboard for {base}/docs/intro?askmic=***; moving it to "
                "the DocsWindow")
        self.wait_log(shell, left, limit=30)
        moved = shell.index(left)
        self.wait(shell, lambda: any(l.startswith(f"page load Finished {base}/?desktop=")
                                     for l in shell.log_lines()[moved:]),
                  "the main window back on the dashboard")
        # The docs window shows the page, which may not use the microphone (its title tells).
        self.wait(shell, lambda: "mic NotAllowedError" in toplevel_titles(),
                  "the docs window refused the microphone")
        self.wait_log(shell, "test: steps done", limit=30)

        # The flag is good for one page load: one "dashboard tabs enabled" for every dashboard
        # page that announced its tabs.
        announced = shell.count("page: tabs ready")
        self.assertGreaterEqual(announced, 2)
        self.assertEqual(shell.count("dashboard tabs enabled"), announced)
        self.assertEqual(shell.stop(signal.SIGTERM), 0)

    def test_three_restarts_in_a_row_supervise_one_backend(self):
        port = desktop_e2e.free_port()
        shell = self.shell({}, port=port, extra_env={
            "CORVANE_DESKTOP_TEST_STEPS": f"wait:1\njs:{RESTART_THRICE}\n"})
        self.started(shell)
        self.wait_log(shell, "restart_backend requested", count=3, limit=30)
        lines = shell.log_lines()
        first_restart = lines.index("restart_backend requested")
        self.assertEqual(lines.count("restart_backend requested"), 3)
        self.wait(shell, lambda: shell.count("fully started (/api/healthcheck) after") >= 2,
                  "the final backend fully started", limit=30)
        # The steps ran again for the final dashboard; they ask for nothing more.
        self.wait(shell, lambda: "again" in harness_values(shell, RESTART_THRICE),
                  "the steps on the final dashboard", limit=30)

        after = shell.log_lines()[first_restart:]
        self.assertEqual(sum(l.startswith("ready (/api/desktop/status) after") for l in after),
                         1, "\n".join(after))
        # The status report, the update checks and the connector follow "fully started".
        self.assertEqual(sum(l.startswith("fully started (/api/healthcheck)") for l in after), 1)
        self.assertEqual(sum(l.startswith("backend exited") for l in after), 0)
        # One dashboard session for the first backend and one for the final one.
        sessions = [r for r in shell.records("request")
                    if r["path"].startswith("/api/desktop/session/start")]
        self.assertEqual(len(sessions), 2, sessions)
        # One backend is left, the last one started, and the pid file names it.
        starts = shell.records("start")
        for start in starts:
            self.leftover_pids.append(start["pid"])
        self.assertTrue(eventually(lambda: not any(alive(s["pid"]) for s in starts[:-1])))
        self.assertTrue(alive(starts[-1]["pid"]))
        with open(shell.pid_file()) as f:
            self.assertEqual(int(f.read()), starts[-1]["pid"])

    def test_computer_use_and_voice_commands_from_the_dashboard(self):
        tool = os.path.join(self.tmp.name, "plist-tool")
        with open(tool, "w") as f:
            f.write(PLIST_TOOL)
        os.chmod(tool, 0o700)
        steps = [
            "js:" + go("/config/advanced-settings"),
            "js:" + invoke("computer_use_choose_apps", {}, "choose"),
            "pick:/Apps/Notes.app|/Apps/Mail.app",
            "js:" + invoke("computer_use_save", {"enabled": True}, "save"),
            "js:" + invoke("computer_use_runtime", {"action": "start"}, "start"),
            "js:" + invoke("computer_use_runtime", {"action": "stop"}, "stop"),
            # A page the ACL admits but the commands' own page rule refuses.
            "js:" + go("/config/advanced-settings/other"),
        ] + ["js:" + invoke(cmd, args, "refused " + cmd) for cmd, args in COMPUTER_USE_COMMANDS] + [
            "js:" + invoke("voice_tray_update", {
                "listening": True, "speaking": False, "agent": " Ada ", "agentId": "b7",
                "agents": [{"name": "Ann", "botId": "b1"}, ["b7", "Bo"]]}, "voice"),
            "tray",
            "tray-click:voice-agent:b7",
            "tray-click:voice-mute",
            "js:" + invoke("voice_snapshot_main_window", {}, "snapshot"),
        ]
        shell = self.shell({"computer_use": {"status": 200, "body": {"success": True, "data": {
            "enabled": True, "state": "granted", "apps": [{"bundle_id": "a.b", "name": "A"}] * 3}}}},
            extra_env={"CORVANE_DESKTOP_TEST_STEPS": "\n".join(steps) + "\n",
                       "CORVANE_DESKTOP_TEST_PLIST_TOOL": tool})
        shell.start()
        self.wait_log(shell, "test: steps done", limit=90)
        lines = shell.log_lines()

        self.assertIn('test: file dialog "Choose apps Corvane may control" answered 2', lines)
        pick = [{"bundle_id": "com.example.notes", "name": "Notes"},
                {"bundle_id": "com.example.mail", "name": "Mail"}]
        def answered(tag):
            """The decoded value of the page's "ok" line for `tag`."""
            found = [l[len(f"page: {tag} ok "):] for l in lines if l.startswith(f"page: {tag} ok ")]
            self.assertEqual(len(found), 1, f"{tag}: {found}")
            return json.loads(found[0])

        self.assertEqual(answered("choose"), pick)
        puts = [r for r in shell.records("request") if r["method"] == "PUT"]
        self.assertEqual([(r["path"], r["body"]) for r in puts], [(
            "/api/desktop/computer-use",
            '{"apps":[{"bundle_id":"com.example.notes","name":"Notes"},'
            '{"bundle_id":"com.example.mail","name":"Mail"}],"enabled":true}')])
        self.assertEqual(puts[0]["headers"].get("X-Corvane-Desktop-Key"), desktop_e2e.SECRET)
        self.assertEqual(answered("save"), {"apps": pick, "enabled": True})
        self.assertIn("page: start err Computer Use currently requires macOS 13 or later.", lines)
        self.assertIn("page: stop ok null", lines)
        for cmd, _ in COMPUTER_USE_COMMANDS:
            self.assertIn(f"page: refused {cmd} err Only this launch's Corvane dashboard can "
                          "manage Computer Use.", lines)

        self.assertIn("page: voice ok null", lines)
        self.assertIn("test: tray voice-talk-to:Talk to,>voice-agent:b1:Ann,>voice-agent:b7:Bo,"
                      "voice-mute:Mute Ada,voice-mic-off:Turn mic off,-,open:Open Corvane,"
                      "login:Open at Login,updater-check:Check for Updates\u2026,-,"
                      "quit:Quit Corvane icon=62x54", lines)
        # A click on the agent's entry reaches the page as the event; the mute item cannot be
        # clicked while the agent does not speak.
        self.assertIn('page: event corvane://voice-tray-action "voice-agent:b7"', lines)
        self.assertEqual(shell.count("page: event corvane://voice-tray-action"), 1)
        self.assertIn("test: tray click voice-mute the tray menu item voice-mute is disabled",
                      lines)
        self.assertIn("page: snapshot err Looking at the screen is available on macOS only.", lines)
        self.assertEqual(shell.stop(signal.SIGTERM), 0)

    def test_restart_from_the_stopped_page_then_a_failed_start(self):
        port = desktop_e2e.free_port()
        shell = self.shell({}, port=port, extra_env={
            "CORVANE_DESKTOP_TEST_STEPS":
                f"wait:4\njs:{CLICK_RESTART}\nwait:10\njs:{READ_START_PAGE}\n"})
        start = self.started(shell)
        first_pid = start["pid"]

        # The backend dies while serving: the start page's stopped view replaces the dashboard.
        self.wait_log(shell, "test: state start visible=true")
        os.kill(first_pid, signal.SIGKILL)
        self.wait_log(shell, "backend exited unexpectedly (exit code: 137)")
        self.wait_log(shell, "page load Finished corvane://localhost/index.html?state=")
        self.shot_until(shell, "stopped-page.png", lambda px: share(px, START_PAGE_BG) > 0.5,
                        "the stopped view is not on screen")

        # The harness presses its Restart button: restart_backend from the start page.
        self.wait(shell, lambda: "clicked" in harness_values(shell, CLICK_RESTART),
                  "a click on the Restart button")
        self.wait_log(shell, "restart_backend requested")
        self.wait_log(shell, "backend respawned pid=")
        self.wait(shell, lambda: len(shell.records("start")) >= 2, "a second backend start")
        second_pid = shell.records("start")[1]["pid"]
        self.leftover_pids.append(second_pid)
        self.assertNotEqual(second_pid, first_pid)
        self.assertIn(f"backend respawned pid={second_pid} port={port}", shell.log_lines())
        lines = shell.log_lines()
        self.assertLess(lines.index("restart_backend requested"),
                        lines.index(f"backend respawned pid={second_pid} port={port}"))
        self.wait_log(shell, f"page load Finished http://127.0.0.1:{port}/", count=2)

        # The next backend exits while it starts: the start page shows its failure hook.
        with open(os.path.join(shell.data, "fake-backend-script.json"), "w") as f:
            json.dump({"ready_after_secs": 60, "exit_after_secs": 1, "exit_code": 3}, f)
        self.wait_log(shell, "test: state start visible=true", count=2)
        os.kill(second_pid, signal.SIGKILL)
        self.wait_log(shell, "backend exited unexpectedly (exit code: 137)", count=2)
        self.wait_log(shell, "restart_backend requested", count=2)
        self.wait_log(shell, "backend exited during startup (exit code: 3)")

        def failed_view():
            for value in harness_values(shell, READ_START_PAGE):
                try:
                    view = json.loads(value)
                except (TypeError, ValueError):
                    continue
                if view.get("title") == "Corvane couldn\u2019t start":
                    return view
            return None

        self.wait(shell, failed_view, "the start page's failed view", limit=30)
        view = failed_view()
        self.assertEqual(view["page"], "corvane://localhost/index.html")
        self.assertIn("failed", view["flags"].split())
        self.assertNotIn("another-copy", view["flags"].split())
        self.assertEqual(view["details"], f"Logs: {os.path.join(shell.data, 'logs')}")
        self.shot_until(shell, "start-failed.png", lambda px: share(px, START_PAGE_BG) > 0.5,
                        "the failed view is not on screen")
        # The failed third backend never became ready: two ready lines, for the first two.
        self.assertEqual(shell.count("ready (/api/desktop/status) after"), 2)
        self.assertEqual(shell.stop(signal.SIGTERM), 0)

    def test_refused_launch_shows_the_failure_on_the_start_page(self):
        # An installation without its Python: the backend cannot be spawned at all.
        install = os.path.join(self.tmp.name, "install")
        os.makedirs(install)
        os.link(os.path.join(desktop_e2e.INSTALL, "corvane-desktop"),
                os.path.join(install, "corvane-desktop"))
        shell = self.shell({})
        saved, desktop_e2e.INSTALL = desktop_e2e.INSTALL, install
        try:
            shell.start()
        finally:
            desktop_e2e.INSTALL = saved
        self.wait_log(shell, "backend spawn failed: ")
        self.wait_log(shell, "page load Finished corvane://localhost/index.html")
        self.assertEqual(shell.count("backend spawned pid="), 0)
        self.assertEqual(shell.records("start"), [])

        # The failure hook turns the starting view (with its spinner) into the failed view. Its
        # background can paint a frame before its text does, so wait for the text as well.
        def failed_view(pixels):
            return (share(pixels, START_PAGE_BG) > 0.5
                    and 1 - share(pixels, START_PAGE_BG) > 0.001
                    and warm(centre_pixels(os.path.join(ARTEFACTS, "start-refused.png"))) == 0)
        self.shot_until(shell, "start-refused.png", failed_view,
                        "the failed view, with its text, never replaced the starting view")
        # No backend ever answered, so the start page stays: no dashboard was opened.
        self.assertEqual(shell.index("page load Started http://127.0.0.1:"), -1)
        self.assertEqual(shell.stop(signal.SIGTERM), 0)


    def start_xembed_host(self, trayer):
        """An XEmbed tray host (trayer) with its panel up, stopped when the test ends."""
        host = subprocess.Popen([trayer, "--edge", "top", "--align", "left", "--widthtype",
                                 "pixel", "--width", "200", "--height", "32"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(host.wait)
        self.addCleanup(host.kill)
        self.assertTrue(eventually(lambda: docked_in("panel")[0] is not None, 10),
                        "the tray host never showed its panel")

    def test_tray_docks_once_in_an_xembed_host_and_its_menu_quits(self):
        # A tray host of the old kind (XEmbed), no StatusNotifier host on the bus.
        trayer = shutil.which("trayer")
        if not trayer:
            self.skipTest("trayer is not installed")
        self.start_xembed_host(trayer)
        port = desktop_e2e.free_port()
        shell = self.shell({}, port=port, name="tray")
        shell.start()
        self.wait_log(shell, f"page load Finished http://127.0.0.1:{port}/")
        self.wait(shell, lambda: len(docked_in("panel")[1]) == 1, "the tray icon docking")
        panel, docked = docked_in("panel")
        self.assertEqual(len(docked), 1, docked)
        try:
            keys = Keyboard()
        except OSError as e:
            self.skipTest(f"no XTEST: {e}")
        try:
            # The main window covers the panel; without a window manager nothing raises it.
            keys.raise_window(panel)
            before = self.shot_until(shell, "tray-icon.png", lambda px: True, "a screenshot")
            x, y, w, h = docked[0]
            keys.click(x + w // 2, y + h // 2)
            # The menu opens under the icon; its last item is "Quit Corvane".
            self.shot_until(shell, "tray-menu.png",
                            lambda px: sum(a != b for a, b in zip(px, before)) > 50,
                            "the tray menu never opened")
            keys.press("Up")
            keys.press("Return")
        finally:
            keys.close()
        self.assertTrue(eventually(lambda: shell.proc.poll() is not None, desktop_e2e.WAIT),
                        "the tray menu's Quit did not end the shell:\n" + shell.log_text())
        self.assertEqual(shell.proc.returncode, 0)
        output = b"".join(shell.output).decode(errors="replace")
        self.assertNotIn("CRITICAL", output)

    def test_tray_registers_with_a_status_notifier_host_and_its_menu_quits(self):
        # A StatusNotifier host on the bus, and an XEmbed host beside it that must stay empty.
        trayer, gdbus = shutil.which("trayer"), shutil.which("gdbus")
        watcher = os.environ.get("CORVANE_TEST_SNI_WATCHER")
        if not trayer or not gdbus or not watcher:
            self.skipTest("needs trayer, gdbus and the test watcher")
        items = os.path.join(self.tmp.name, "sni-items")
        host = subprocess.Popen([watcher, items], stdout=subprocess.PIPE, text=True)
        self.addCleanup(host.wait)
        self.addCleanup(host.kill)
        self.assertEqual(host.stdout.readline().strip(), "watcher up")
        host.stdout.close()
        self.start_xembed_host(trayer)
        port = desktop_e2e.free_port()
        shell = self.shell({}, port=port, name="sni")
        shell.start()
        self.wait(shell, lambda: os.path.exists(items) and open(items).read().strip(),
                  "the tray's registration with the watcher")
        sender, item = open(items).read().split()[:2]

        def call(path, method, *args):
            return subprocess.run([gdbus, "call", "--session", "--dest", sender, "--object-path",
                                   path, "--method", method, "--", *args], check=True,
                                  timeout=20, capture_output=True, text=True).stdout

        menu = re.search(r"'(/[^']*)'", call(item, "org.freedesktop.DBus.Properties.Get",
                                             "org.kde.StatusNotifierItem", "Menu")).group(1)
        layout = call(menu, "com.canonical.dbusmenu.GetLayout", "0", "-1", "@as []")
        ids = {}
        for m in re.finditer(r"\((\d+), \{([^{}]*)\}", layout):
            label = re.search(r"'label': <'([^']*)'>", m.group(2))
            if label:
                ids[label.group(1)] = m.group(1)
        self.assertEqual(sorted(ids), ["Check for Updates\u2026", "Open Corvane", "Open at Login",
                                       "Quit Corvane"])
        # The host shows it: nothing falls back to the XEmbed tray.
        self.assertEqual(docked_in("panel")[1], [])
        call(menu, "com.canonical.dbusmenu.Event", ids["Quit Corvane"], "clicked", "<0>", "0")
        self.assertTrue(eventually(lambda: shell.proc.poll() is not None, desktop_e2e.WAIT),
                        "the exported menu's Quit did not end the shell:\n" + shell.log_text())
        self.assertEqual(shell.proc.returncode, 0)
        self.assertNotIn("CRITICAL", b"".join(shell.output).decode(errors="replace"))

    def test_the_page_is_whole_again_after_a_menu_closes(self):
        # Without the switch the suite sets elsewhere: the shell itself must choose not to
        # composite on this display's software rasteriser.
        env = window_env()
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
        port = desktop_e2e.free_port()
        shell = DesktopE2E.shell(self, {}, port, env, "menu")
        shell.start()
        self.wait_log(shell, f"page load Finished http://127.0.0.1:{port}/")
        self.wait_log(shell, "page: tabs ready")
        before = self.shot_until(shell, "before-menu.png",
                                 lambda px: dominant(px)[0] == (0xfa, 0xfa, 0xfa),
                                 "the dashboard never showed")
        try:
            keys = Keyboard()
        except OSError as e:
            self.skipTest(f"no XTEST: {e}")
        try:
            keys.point_at(640, 400)
            keys.press("F10")  # opens the menu bar's first menu
            self.shot_until(shell, "menu-open.png",
                            lambda px: sum(a != b for a, b in zip(px, before)) > 50,
                            "the menu never opened over the page")
            keys.press("Escape")
        finally:
            keys.close()

        def whole_again(px):
            return sum(a != b for a, b in zip(px, before)) <= len(px) // 200

        self.shot_until(shell, "after-menu.png", whole_again,
                        "the page was not drawn whole again after the menu closed", limit=10)
        self.assertEqual(shell.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    desktop_e2e.INSTALL = os.path.abspath(sys.argv[1])
    ARTEFACTS = os.path.abspath(sys.argv[2])
    os.makedirs(ARTEFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[2 + 1:], verbosity=2)
