#!/usr/bin/python3
"""The server-access grant in the real GTK window under Xvfb: the dashboard's Server connection
page asks, a warning dialog with "Allow" and "Don't Allow" appears, and the owner answers it
through the X keyboard (Alt+A is "Allow").

  grant_window_e2e.py INSTALL_DIR ARTEFACTS [unittest arguments...]

Run under xvfb-run and dbus-run-session with WEBKIT_DISABLE_COMPOSITING_MODE=1 GDK_BACKEND=x11.
"""

import json
import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, os.path.join(HERE, "..", "desktop_window"))
import desktop_e2e  # noqa: E402
import desktop_window_e2e  # noqa: E402
from desktop_e2e import eventually  # noqa: E402
from desktop_window_e2e import DesktopWindowE2E, Keyboard  # noqa: E402

TITLE = "Let Ada (u-17) use this computer?"
ENTRY = {"who": {"label": "Ada", "subject": "u-17", "kind": "user"}, "see": True,
         "address": False, "scopes": ["files", "excel"], "expires_at": "2026-03-01T00:00:00Z"}
REFUSAL = ("Only this launch's Corvane dashboard can manage this computer's server access. "
           "Open Settings \u2192 Server connection to open this computer to someone.")


def call(tag, delay_ms=0):
    """A page script that calls the command (after `delay_ms`) and logs "page: TAG -> answer"."""
    return ("setTimeout(function(){var i=window.__CORVANE_IPC__;"
            f"i.invoke('server_access_grant',{{entry:{json.dumps(ENTRY)}}}).then("
            f"function(v){{i.invoke('test_log',{{line:'page: {tag} -> '+JSON.stringify(v)}})}},"
            f"function(e){{i.invoke('test_log',{{line:'page: {tag} refused: '+e}})}})}},"
            f"{delay_ms});'called'")


def go(path):
    return f"location.href='{path}';'went'"


def dialog_geometry(title):
    """(x, y, width, height) of the top-level window titled `title`, or None."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if f'"{title}"' in line:
            m = re.search(r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)", line)
            if m:
                w, h, _, _, x, y = map(int, m.groups())
                if w > 1 and h > 1:
                    return x, y, w, h
    return None


class GrantWindowE2E(DesktopWindowE2E):
    def grant_shell(self, steps):
        shell = self.shell({"rerudad_launch": {"run": False, "org_name": "Acme"}},
                           extra_env={"CORVANE_DESKTOP_TEST_STEPS": "\n".join(steps)})
        shell.start()
        return shell

    def answer_dialog(self, shell, after_secs):
        """Waits for the dialog, then presses Alt+A `after_secs` after it appeared."""
        geometry = {}
        self.wait(shell, lambda: geometry.update(g=dialog_geometry(TITLE)) or geometry["g"],
                  "the confirmation dialog")
        seen = time.monotonic()
        x, y, w, h = geometry["g"]
        keys = Keyboard()
        try:
            keys.point_at(x + w // 2, y + h // 2)  # no window manager: focus follows the pointer
            eventually(lambda: time.monotonic() - seen >= after_secs, after_secs + 1)
            desktop_window_e2e.screenshot("grant-dialog.png")
            keys.press("Alt_L", "a")
        finally:
            keys.close()
        self.wait(shell, lambda: dialog_geometry(TITLE) is None, "the dialog closing")

    def saves(self, shell):
        return [r for r in shell.records("request")
                if r["path"] == "/api/desktop/server-link/access/entries"]

    def test_allow_after_a_second_saves_and_a_second_call_waits(self):
        shell = self.grant_shell([
            "wait:6",
            # Another page that the command's permission still covers: refused with its text.
            f"js:{go('/config/server-connection-old')}",
            f"js:{call('other page')}",
            f"js:{go('/config/server-connection')}",
            f"js:{call('grant')}",
            f"js:{call('second', 300)}",
        ])
        self.wait_log(shell, "page: other page refused: ")
        self.assertIn(f"page: other page refused: {REFUSAL}", shell.log_lines())
        self.wait_log(shell, "page: second refused: ", limit=40)
        self.assertIn("page: second refused: Another grant is waiting for your answer.",
                      shell.log_lines())
        self.answer_dialog(shell, after_secs=1.5)
        self.wait_log(shell, "page: grant -> ")
        self.assertIn('page: grant -> {"id":"grant-1"}', shell.log_lines())
        saves = self.saves(shell)
        self.assertEqual(len(saves), 1)
        self.assertEqual(saves[0]["body"],
                         '{"entry":{"address":false,"expires_at":"2026-03-01T00:00:00Z",'
                         '"scopes":["files","excel"],"see":true,"who":{"kind":"user",'
                         '"label":"Ada","subject":"u-17"}},"org_name":"Acme"}')
        self.assertEqual(saves[0]["headers"].get("X-Corvane-Desktop-Key"), desktop_e2e.SECRET)

    def test_allow_within_the_first_second_saves_nothing(self):
        shell = self.grant_shell([
            "wait:6", f"js:{go('/config/server-connection')}", f"js:{call('hasty')}"])
        self.answer_dialog(shell, after_secs=0)
        self.wait_log(shell, "page: hasty refused: ")
        self.assertIn("page: hasty refused: Not confirmed. Nothing was granted.",
                      shell.log_lines())
        self.assertEqual(self.saves(shell), [])


if __name__ == "__main__":
    desktop_e2e.INSTALL = os.path.abspath(sys.argv[1])
    desktop_window_e2e.ARTEFACTS = os.path.abspath(sys.argv[2])
    os.makedirs(desktop_window_e2e.ARTEFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
