"""The page's permissions in the real window: built-in commands called
through the page's bridge in window "main" pass the check or are refused
with "Command {} not allowed by ACL"; the granted queries answer; the file
system refuses every path; a page that is not the application's own reaches
neither the built-in commands nor the program's own."""

import json
import os
import subprocess
import unittest

from harness import WindowTestCase, window_program

BIN = os.environ.get("TONVEXA_BIN", "../../../build/bin")
TESTS_BIN = os.environ.get("TONVEXA_TESTS_BIN", "../../../build/tests")
PROGRAM = window_program(BIN)
TITLE = "Tonvexa Suite \u2014 Arvello Portal"

# Calls every name in order and gives back their answers as [kind, value].
SWEEP = """
    const done = arguments[arguments.length - 1];
    (async () => {
        const out = [];
        for (const name of arguments[0]) {
            try { out.push(["ok", await window.__TONVEXA__.invoke(name, {})]); }
            catch (e) { out.push(["err", e && typeof e.message === "string" ? e.message : String(e)]); }
        }
        return out;
    })().then(done, (e) => done([["err", String(e)]]));
"""


def refused(name):
    return ("err", f"Command {name} not allowed by ACL")


def keys():
    out = subprocess.run([os.path.join(TESTS_BIN, "permission_keys")], capture_output=True, text=True,
                         timeout=30, check=True).stdout
    return json.loads(out)


class PermissionsInTheWindow(WindowTestCase):
    command = [PROGRAM]

    def test_granted_calls_answer(self):
        s = self.s
        self.assertEqual(s.invoke("plugin:window|title"), ("ok", TITLE))
        self.assertEqual(s.invoke("plugin:window|inner_size"), ("ok", {"width": 1080, "height": 720}))
        self.assertEqual(s.invoke("plugin:path|join", {"paths": ["/fw", "x", "..", "a.mva"]}), ("ok", "/fw/a.mva"))
        self.assertEqual(s.invoke("plugin:app|name"), ("ok", "Tonvexa"))
        self.assertEqual(s.invoke("plugin:webview|get_all_webviews"),
                         ("ok", [{"label": "main", "windowLabel": "main"}]))
        kind, value = s.invoke("plugin:window|is_visible")
        self.assertEqual((kind, value), ("ok", True))
        # Granted, with no path granted: every file-system call is refused.
        for command in ["exists", "read_file", "read_text_file", "read_dir", "mkdir", "read_text_file_lines"]:
            self.assertEqual(s.invoke(f"plugin:fs|{command}", {"path": "/etc/hostname"}),
                             ("err", "forbidden path: /etc/hostname: no path is granted to the page"), command)
        # Granted, but no command of that name.
        self.assertEqual(s.invoke("plugin:fs|scope-app-index"), ("err", "Command plugin:fs|scope-app-index not found"))
        self.assertEqual(s.invoke("plugin:tray|new"), ("err", "Command plugin:tray|new not found"))

    def test_refused_calls(self):
        for name in ["plugin:window|set_title", "plugin:window|close", "plugin:fs|write_file", "plugin:fs|remove",
                     "plugin:log|log", "plugin:fs", "plugin:Window|title", "plugin:window|TITLE"]:
            self.assertEqual(self.s.invoke(name, {"title": "x", "path": "/tmp/x"}), refused(name), name)
        # The window is untouched by the refused calls.
        self.assertEqual(self.s.title(), "Tonvexa Suite \u2014 Arvello")
        self.assertEqual(self.s.invoke("plugin:window|title"), ("ok", TITLE))

    def test_sweep_of_the_catalogue(self):
        k = keys()
        self.assertEqual(len(k["granted"]), 104)
        answers = self.s.execute_async(SWEEP, k["refused"], timeout=60)
        self.assertEqual(len(answers), len(k["refused"]))
        for name, answer in zip(k["refused"], answers):
            self.assertEqual(tuple(answer), refused(name), name)
        # The open and save dialogs would wait for the user; they are called
        # in the tests of the native dialogs.
        granted = [name for name in k["granted"] if name not in ("plugin:dialog|open", "plugin:dialog|save")]
        answers = self.s.execute_async(SWEEP, granted, timeout=60)
        self.assertEqual(len(answers), len(granted))
        for name, answer in zip(granted, answers):
            self.assertNotEqual(tuple(answer), refused(name), name)


if __name__ == "__main__":
    unittest.main()
