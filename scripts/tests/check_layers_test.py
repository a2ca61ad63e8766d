#!/usr/bin/env python3
"""The layer check against a small tree: allowed edges pass, each kind of crossing fails, and
a cycle between a layer's components fails with its members named."""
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
            # A header only tests include, beside the code it tests.
            "desktop/platform/p_test_support.h": '#include "corvane/shell/core/startup.h"\n',
            "desktop/platform/p_test.cpp": '#include "p_test_support.h"\n',
        })
        self.assertEqual((code, out), (0, ""))


    def test_acyclic_components_pass(self):
        # A tree: the source includes its own header and those below; a header includes the one
        # below it; a platform source pairs with its header by the _posix suffix; common's
        # sources pair with headers kept under include/.
        code, out = self.run_on({
            "desktop/framework/top.h": '#include "corvane/framework/mid.h"\n',
            "desktop/framework/top.cpp": '#include "corvane/framework/top.h"\n'
                                         '#include "corvane/framework/low.h"\n',
            "desktop/framework/mid.h": '#include "low.h"\n',
            "desktop/framework/mid.cpp": '#include "corvane/framework/mid.h"\n',
            "desktop/framework/low.h": "",
            "desktop/framework/low.cpp": '#include "corvane/framework/low.h"\n',
            "desktop/platform/job.h": '#include "corvane/platform/pipe.h"\n',
            "desktop/platform/job_posix.cpp": '#include "corvane/platform/job.h"\n',
            "desktop/platform/pipe.h": "",
            "desktop/platform/pipe_posix.cpp": '#include "corvane/platform/pipe.h"\n',
            "common/include/corvane/common/a.h": '#include "corvane/common/b.h"\n',
            "common/src/a.cpp": '#include "corvane/common/a.h"\n',
            "common/include/corvane/common/b.h": "",
            "common/src/b.cpp": '#include "corvane/common/b.h"\n',
        })
        self.assertEqual((code, out), (0, ""))

    def test_a_cycle_is_reported_with_its_components(self):
        # The classic case: a handle's source reaches its core, whose header includes the
        # handle; a third component that only uses them stays out of the report.
        cases = [
            ("through a source", {
                "desktop/framework/app.h": "",
                "desktop/framework/app.cpp": '#include "corvane/framework/app.h"\n'
                                             '#include "corvane/framework/core.h"\n',
                "desktop/framework/core.h": '#include "corvane/framework/app.h"\n',
                "desktop/framework/core.cpp": '#include "corvane/framework/core.h"\n',
                "desktop/framework/user.cpp": '#include "corvane/framework/app.h"\n',
            }, "cycle in framework: desktop/framework/app, desktop/framework/core"),
            ("between common's headers", {
                "common/include/corvane/common/a.h": "",
                "common/src/a.cpp": '#include "corvane/common/a.h"\n#include "corvane/common/b.h"\n',
                "common/include/corvane/common/b.h": '#include "corvane/common/a.h"\n',
                "common/src/b.cpp": '#include "corvane/common/b.h"\n',
            }, "cycle in common: common/include/corvane/common/a, common/include/corvane/common/b"),
            ("a known cycle that grew", {
                "services/rerudad/internal/yamux/session.h": '#include "stream.h"\n',
                "services/rerudad/internal/yamux/session.cpp": '#include "extra.h"\n',
                "services/rerudad/internal/yamux/stream.h": '#include "session.h"\n',
                "services/rerudad/internal/yamux/extra.h": '#include "yamux/session.h"\n',
            }, "cycle in rerudad/yamux: services/rerudad/internal/yamux/extra, "
               "services/rerudad/internal/yamux/session, services/rerudad/internal/yamux/stream"),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                code, out = self.run_on(files)
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(), [want])

    def test_a_known_cycle_passes(self):
        code, out = self.run_on({
            "services/rerudad/internal/yamux/session.h": "",
            "services/rerudad/internal/yamux/session.cpp": '#include "yamux/stream.h"\n',
            "services/rerudad/internal/yamux/stream.h": '#include "yamux/session.h"\n',
        })
        self.assertEqual((code, out), (0, ""))

    def test_includes_across_layers_are_not_cycle_edges(self):
        # Only a layer's own components make its graph; the platform's edge back to common is a
        # layer error reported as such, not a cycle.
        code, out = self.run_on({
            "common/include/corvane/common/a.h": '#include "corvane/platform/p.h"\n',
            "common/src/a.cpp": '#include "corvane/common/a.h"\n',
            "desktop/platform/p.h": '#include "corvane/common/a.h"\n',
            "desktop/platform/p_posix.cpp": '#include "corvane/platform/p.h"\n',
        })
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines(),
                         ["common/include/corvane/common/a.h:1: common -> platform "
                          "(corvane/platform/p.h)"])


if __name__ == "__main__":
    unittest.main()
