#!/usr/bin/env python3
"""The layer check against a small tree: allowed edges pass, each kind of crossing fails."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "check_layers.py")


class CheckLayersTest(unittest.TestCase):
    def run_on(self, files):
        with tempfile.TemporaryDirectory() as root:
            commands = []
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                if rel.endswith(".cpp"):
                    commands.append({"directory": root, "file": rel, "command": "c++ -c " + rel})
            db = os.path.join(root, "compile_commands.json")
            with open(db, "w", encoding="utf-8") as f:
                json.dump(commands, f)
            done = subprocess.run([sys.executable, SCRIPT, db, root], capture_output=True,
                                  text=True)
            return done.returncode, done.stdout

    def test_allowed_edges_pass(self):
        code, out = self.run_on({
            "desktop/shell/core/a.cpp": '#include "corvane/platform/process.h"\n'
                                        '#include "corvane/framework/gtk/gtk_runtime.h"\n'
                                        '#include "a.h"\n#include <vector>\n',
            "desktop/shell/core/a.h": '#include "corvane/config/app_context.h"\n',
            "desktop/framework/gtk/w.cpp": '#include <gtk/gtk.h>\n'
                                           '#include "corvane/platform/pipe.h"\n',
            "services/rerudad/internal/tunnel/m.cpp": '#include "yamux/session.h"\n',
        })
        self.assertEqual((code, out), (0, ""))

    def test_each_crossing_is_reported(self):
        cases = [
            ("desktop/platform/p.cpp", '#include "corvane/shell/core/startup.h"\n',
             "platform -> shell"),
            ("desktop/shell/window/w.cpp", "#include <webkit2/webkit2.h>\n",
             "shell -> GUI toolkit <webkit2/webkit2.h>"),
            ("desktop/shell/window/g.cpp", '#include "corvane/framework/gtk/gtk_window.h"\n',
             "shell -> framework_gtk"),
            ("desktop/framework/gtk/x.cpp", '#include "corvane/shell/core/startup.h"\n',
             "framework_gtk -> shell"),
            ("desktop/framework/core.cpp", '#include "corvane/platform/process.h"\n',
             "framework -> platform"),
            ("desktop/log_redaction/r.cpp", '#include "corvane/common/error.h"\n',
             "log_redaction -> common"),
            # A header with no translation unit of its own is read too.
            ("services/rerudad/internal/guard/g.h", '#include "tunnel/manager.h"\n',
             "rerudad/guard -> rerudad/tunnel"),
        ]
        for rel, text, want in cases:
            with self.subTest(rel=rel):
                files = {rel: text}
                if rel.endswith(".h"):
                    files[os.path.join(os.path.dirname(rel), "g.cpp")] = '#include "g.h"\n'
                code, out = self.run_on(files)
                self.assertEqual(code, 1)
                self.assertIn(f"{rel}:1: {want}", out)

    def test_tests_are_outside_the_layers(self):
        code, out = self.run_on({
            "desktop/platform/tests/p_test.cpp": '#include "corvane/shell/core/startup.h"\n',
        })
        self.assertEqual((code, out), (0, ""))


if __name__ == "__main__":
    unittest.main()
