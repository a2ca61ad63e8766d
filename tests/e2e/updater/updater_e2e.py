#!/usr/bin/python3
"""End-to-end tests of the updater: the real shell in its window under Xvfb, offered an update
by the fake backend's release channel and downloading it from the fake feed.

Each test copies the "current" installation (a shell whose configuration trusts the tests' own
key) to a directory of its own, so that an install swaps that copy. The update archive holds the
"next" installation, whose shell reports another version. Usage:

  updater_e2e.py INSTALL_DIR ARCHIVE NEXT_VERSION ARTEFACTS_DIR [unittest arguments...]
"""

import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "desktop_window"))
import desktop_e2e  # noqa: E402
import desktop_window_e2e  # noqa: E402
from desktop_e2e import Shell, alive, eventually  # noqa: E402
from desktop_window_e2e import DesktopWindowE2E, Keyboard, toplevel_titles  # noqa: E402

FAKE_FEED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers",
                         "update_feed", "fake_feed.py")
SOURCE_INSTALL = ARCHIVE = NEXT = None
MANUAL = {"autoUpdate": False}  # the dialog opens once the update is ready
DIALOG_AT = (40, 40)
WAIT = 40.0  # a download of the archive and an install fit well within it

# A step for the main window: polls the updater's status until it is ready, logs it, and then
# (when `then` names a command) invokes that command once.
def wait_ready_then(then=""):
    act = (f"i.invoke('{then}').then(function(){{}},function(e){{i.invoke('test_log',"
           f"{{line:'page: {then} refused: '+e}})}});") if then else ""
    return ("js:(function(){var i=window.__CORVANE_IPC__;var t=setInterval(function(){"
            "i.invoke('update_status').then(function(v){if(v&&v.state==='ready'){"
            "clearInterval(t);i.invoke('test_log',{line:'page: update status '+"
            "JSON.stringify(v)});" + act + "}})},200);return 'polling'})()")


DARK_WINDOW = (0x32, 0x32, 0x32)  # update.html's --win in its dark scheme


def dominant_colour(path, at, size):
    """The most frequent colour of a rectangle of the picture."""
    raw = subprocess.run(["/usr/bin/convert", path, "-crop", "%dx%d+%d+%d" % (size + at),
                          "+repage", "-depth", "8", "rgb:-"],
                         check=True, timeout=20, capture_output=True).stdout
    counts = {}
    for i in range(0, len(raw) - 2, 3):
        counts[raw[i:i + 3]] = counts.get(raw[i:i + 3], 0) + 1
    return tuple(max(counts, key=counts.get))


def link_or_copy(src, dst):
    try:
        os.link(src, dst)
    except OSError:
        shutil.copy2(src, dst)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class UpdaterE2E(DesktopWindowE2E):
    def setUp(self):
        DesktopWindowE2E.setUp(self)
        # The installation this test's shell runs from and an install swaps.
        self.install = os.path.join(self.tmp.name, "Corvane")
        # Hard links where the file system allows: an install writes new files and renames
        # directories, never into a file in place.
        shutil.copytree(SOURCE_INSTALL, self.install, symlinks=True, copy_function=link_or_copy)
        desktop_e2e.INSTALL = self.install
        feed_dir = os.path.join(self.tmp.name, "feed")
        os.makedirs(feed_dir)
        self.feed_script = os.path.join(feed_dir, "script.json")
        self.feed_log = os.path.join(feed_dir, "requests.jsonl")
        open(self.feed_log, "w").close()
        self.feed = subprocess.Popen(["/usr/bin/python3", FAKE_FEED, self.feed_script,
                                      self.feed_log], stdout=subprocess.PIPE, text=True)
        self.feed_port = int(self.feed.stdout.readline().split()[1])
        with open(ARCHIVE + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        self.release = {"version": NEXT, "notes": "Fixes the tests' own fault.",
                        "pub_date": "2026-12-01T00:00:00Z",
                        "url": f"http://127.0.0.1:{self.feed_port}/dl/Corvane-{NEXT}.tar.gz",
                        "signature": signature}
        with open(self.feed_script, "w") as f:
            json.dump({"/latest.json": {"json": self.release},
                       f"/dl/Corvane-{NEXT}.tar.gz": {"file": ARCHIVE, "etag": '"n1"'}}, f)

    def tearDown(self):
        # A relaunch the test never saw (a failed run) still runs from this test's directory.
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    exe = os.readlink(f"/proc/{entry}/exe")
                except OSError:
                    continue
                if exe.startswith(self.tmp.name + os.sep):
                    self.leftover_pids.append(int(entry))
        self.feed.kill()
        self.feed.wait()
        self.feed.stdout.close()
        DesktopWindowE2E.tearDown(self)

    def updater_shell(self, steps="", settings=None, feed=True, theme=None):
        """A shell offered the release by the fake feed (a test launch's endpoint, which names
        the asking version) or else by the fake backend's release channel. Only a test launch's
        loopback feed may serve the archive over plain http."""
        env = {"CORVANE_DESKTOP_TEST_STEPS": steps,
               "CORVANE_DESKTOP_TEST_DIALOG_POSITION": "%d,%d" % DIALOG_AT}
        if theme is not None:
            env["CORVANE_DESKTOP_TEST_THEME"] = theme
        if feed:
            env["CORVANE_DESKTOP_TEST_UPDATE_ENDPOINT"] = (
                f"http://127.0.0.1:{self.feed_port}/latest.json?current={{{{current_version}}}}")
        shell = self.shell({"release": self.release}, extra_env=env)
        if settings is not None:
            with open(os.path.join(shell.data, "desktop-settings.json"), "w") as f:
                json.dump(settings, f)
        return shell

    def feed_requests(self, part):
        with open(self.feed_log) as f:
            return [r for r in map(json.loads, f) if part in r["path"]]

    def downloads(self):
        return self.feed_requests("/dl/")

    def feed_versions(self):
        """The current versions the shells named to the feed, in order."""
        return [r["path"].split("?current=", 1)[1] for r in self.feed_requests("/latest.json")]

    def relaunched(self, shell, launches):
        """Waits for the shell's next launch and its backend; returns the new shell's pid."""
        self.wait_log(shell, "launch pid=", count=launches, limit=WAIT)
        pid = int(shell.log_lines()[[i for i, l in enumerate(shell.log_lines())
                                     if l.startswith("launch pid=")][-1]]
                  .split()[1].split("=")[1])
        self.leftover_pids.append(pid)
        self.wait_log(shell, "fully started (/api/healthcheck) after", count=launches, limit=WAIT)
        self.leftover_pids.append(shell.records("start")[-1]["pid"])
        return pid

    def ready_dialog(self, shell):
        """With automatic updates off, the offer opens the dialog; its default button
        ("Download") fetches the update. Waits for the staged update and the dialog's ready view;
        returns the staged archive's path."""
        self.wait_log(shell, f"opening the update dialog for {NEXT}")
        self.wait(shell, lambda: "Software Update" in toplevel_titles(), "the update dialog")
        # The page reports its height once it has drawn its view.
        self.wait_log(shell, "update dialog sized: ")
        self.assertEqual(self.downloads(), [])
        self.press_in_dialog(shell, "Return", "download requested from the update dialog")
        self.wait_log(shell, f"update {NEXT} staged at", limit=WAIT)
        # The page reports its height again once it has drawn the ready view.
        staged_at = shell.index(f"update {NEXT} staged at")
        self.wait(shell, lambda: any(l.startswith("update dialog sized: ")
                                     for l in shell.log_lines()[staged_at:]),
                  "the dialog's ready view")
        return os.path.join(shell.data, "updates", f"Corvane-{NEXT}.app.tar.gz")

    def press_in_dialog(self, shell, key, outcome):
        """Presses `key` in the dialog until the log shows `outcome` (a page that is still
        drawing its view may miss the first press; the dialog acts once per view)."""
        # Without a window manager the keyboard follows the pointer: point into the dialog.
        keyboard = Keyboard()
        try:
            keyboard.point_at(DIALOG_AT[0] + 60, DIALOG_AT[1] + 60)
            for _ in range(5):
                keyboard.press(key)
                if eventually(lambda: shell.count(outcome) > 0, 3):
                    return
        finally:
            keyboard.close()
        self.fail(f"{key} in the dialog never led to {outcome!r}:\n" + shell.log_text())

    def assert_swapped_to_next(self, shell):
        # The installation is the archive's now, and the relaunched shell asks the feed as the
        # new version.
        self.wait(shell, lambda: NEXT in self.feed_versions()[1:],
                  f"a feed check by version {NEXT}", limit=WAIT)
        self.assertEqual(self.feed_versions()[0], "2.0.1-7")
        self.assertEqual(self.feed_versions()[-1], NEXT)
        self.assertEqual(sha256(os.path.join(self.install, "corvane-desktop")),
                         sha256(os.path.join(os.path.dirname(ARCHIVE), "install-next",
                                             "corvane-desktop")))

    def test_offered_update_downloads_verifies_stages_and_shows_ready(self):
        # Forced dark: the display's own appearance is light.
        shell = self.updater_shell(wait_ready_then(), settings=MANUAL, theme="dark")
        self.started(shell)
        staged = self.ready_dialog(shell)
        self.assertIn("update signature verified", shell.log_lines())
        self.assertEqual(sha256(staged), sha256(ARCHIVE))
        self.wait_log(shell, "page: update status ", limit=WAIT)
        line = shell.log_lines()[shell.index("page: update status ")]
        status = json.loads(line[len("page: update status "):])
        self.assertEqual((status["state"], status["version"], status["currentVersion"]),
                         ("ready", NEXT, "2.0.1-7"))
        # The dialog is up, in its ready view: kept as an artefact for a person to look at (the
        # deferred test shows the view's own key binding at work).
        path, _ = desktop_window_e2e.screenshot("update-ready.png")
        # The page drew its dark scheme: its window colour fills most of the dialog's top band.
        self.assertEqual(dominant_colour(path, DIALOG_AT, (540, 60)), DARK_WINDOW)
        # The launch secret stays with the backend: neither the feed nor the download hear it.
        self.assertTrue(self.downloads())
        for r in self.feed_requests("/"):
            self.assertNotIn(desktop_e2e.SECRET, json.dumps(r["headers"]))
        self.assertEqual(shell.stop(), 0)

    def test_restart_to_update_swaps_the_installation_and_relaunches(self):
        shell = self.updater_shell(settings=MANUAL)
        first = self.started(shell)
        self.ready_dialog(shell)
        # Enter is the ready view's default button, "Install and Relaunch".
        self.press_in_dialog(shell, "Return", "restart_to_update requested")
        self.wait_log(shell, f"update {NEXT} installed in", limit=WAIT)
        # The backend was stopped before the swap, and the first shell ended.
        self.assertLess(shell.index("backend stopped"), shell.index(f"update {NEXT} installed in"))
        self.assertTrue(eventually(lambda: not alive(first["pid"]), 10))
        self.assertTrue(eventually(lambda: shell.proc.poll() is not None, 10))
        new_pid = self.relaunched(shell, 2)
        self.assertNotEqual(new_pid, shell.proc.pid)
        # The relaunched shell runs the swapped-in program from the installation's own path.
        self.assertEqual(os.readlink(f"/proc/{new_pid}/exe"),
                         os.path.join(self.install, "corvane-desktop"))
        self.assert_swapped_to_next(shell)
        # The new one starts and removes the kept previous installation.
        self.assertTrue(eventually(lambda: not os.path.exists(self.install + ".previous"), 10),
                        os.listdir(self.tmp.name))
        os.kill(new_pid, signal.SIGTERM)
        self.assertTrue(eventually(lambda: not alive(new_pid), 20))

    def test_update_deferred_to_quit_installs_at_quit(self):
        shell = self.updater_shell(settings=MANUAL)
        first = self.started(shell)
        self.ready_dialog(shell)
        # Escape in the ready view is "Install on Quit"; nothing is installed yet.
        self.press_in_dialog(shell, "Escape", f"update {NEXT} will install at quit")
        self.wait(shell, lambda: "Software Update" not in toplevel_titles(), "the dialog closing")
        self.assertEqual(shell.index(f"update {NEXT} installed"), -1)
        self.assertEqual(self.feed_versions(), ["2.0.1-7"])
        self.assertTrue(alive(first["pid"]))

        self.assertEqual(shell.stop(signal.SIGTERM), 0)
        self.assertIn(f"update {NEXT} installed at quit", shell.log_lines())
        self.assertLess(shell.index("backend stopped"),
                        shell.index(f"quitting with update {NEXT} staged; installing it"))
        self.assertTrue(eventually(lambda: not alive(first["pid"]), 10))
        # No relaunch at quit: the next launch, by hand, runs the new version.
        self.assertEqual(shell.count("launch pid="), 1)
        again = Shell(os.path.dirname(shell.data), shell.port, {"release": self.release},
                      shell.env)
        self.shells.append(again)
        self.started(again)
        self.assert_swapped_to_next(again)
        self.assertEqual(again.stop(), 0)

    def test_skipped_version_is_not_offered_to_an_automatic_check(self):
        shell = self.updater_shell(settings={"autoUpdate": True, "skippedVersion": NEXT},
                                   feed=False)
        self.started(shell)
        self.wait_log(shell, f"update {NEXT} was skipped; not offering it", limit=WAIT)
        # The release channel offered it, asked with the launch secret by the current version.
        channel = [r for r in shell.records("request")
                   if r["path"].startswith("/api/desktop/update/")]
        self.assertEqual(channel[0]["path"], "/api/desktop/update/linux/x86_64/2.0.1-7")
        self.assertEqual(channel[0]["headers"].get("X-Corvane-Desktop-Key"), desktop_e2e.SECRET)
        self.assertEqual(shell.index("opening the update dialog"), -1)
        self.assertEqual(self.downloads(), [])
        self.assertNotIn("Software Update", toplevel_titles())
        self.assertFalse(os.path.exists(os.path.join(shell.data, "updates",
                                                     f"Corvane-{NEXT}.app.tar.gz")))
        self.assertEqual(shell.stop(), 0)


if __name__ == "__main__":
    SOURCE_INSTALL = os.path.abspath(sys.argv[1])
    ARCHIVE = os.path.abspath(sys.argv[2])
    NEXT = sys.argv[3]
    desktop_window_e2e.ARTEFACTS = os.path.abspath(sys.argv[4])
    os.makedirs(desktop_window_e2e.ARTEFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
