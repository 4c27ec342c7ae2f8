"""The program's window and pages of other origins: the page cannot navigate
the window to a web server (a loopback one here) nor frame it, so nothing of
that origin even loads; a page of another origin that the automation puts in
the window gets no bridge, and whatever it posts to the window's message
handler, the program's commands and the shell's built-ins alike, is refused
without running. Back on the program's own page every command answers again."""

import os
import tempfile
import time
import unittest

from harness import LocalServer, WindowTestCase, window_program

BIN = os.environ.get("TONVEXA_BIN", "../../build/bin")
PROGRAM = window_program(BIN)

FOREIGN_PAGE = b"<!doctype html><title>elsewhere</title><p>a page of another origin</p>"

POST = """
    const done = arguments[arguments.length - 1];
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tonvexa;
    if (!h) { done(["no handler", null]); return; }
    try {
        h.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]})).then(
            (v) => done(["ok", v === undefined ? null : v]),
            (e) => done(["err", e && typeof e.message === "string" ? e.message : String(e)]));
    } catch (e) {
        done(["thrown", String(e)]);
    }
"""

# Commands of the program (one of each kind: a state change, a device call,
# a file write, an asynchronous task) and built-ins the page is granted.
CALLS = [
    ("cancel_flash", {}),
    ("list_devices", {}),
    ("save_temp_mva", {"bytes": [1, 2, 3]}),
    ("flash_mva", {"bus": 1, "address": 2, "path": "/nonexistent.mva", "options": {"dry_run": True}}),
    ("plugin:app|version", {}),
    ("plugin:window|title", {}),
    ("plugin:path|join", {"paths": ["/a", "b"]}),
    ("plugin:fs|exists", {"path": "/etc/hostname"}),
]


class NavigatedWindow(WindowTestCase):
    command = [PROGRAM]

    @classmethod
    def setUpClass(cls):
        cls.server = LocalServer(FOREIGN_PAGE)
        cls.addClassCleanup(cls.server.close)
        cls.tmp = tempfile.TemporaryDirectory(prefix="acl-window-")
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.env = {"TMPDIR": cls.tmp.name}
        super().setUpClass()

    def test_the_page_cannot_take_the_window_or_a_frame_to_another_origin(self):
        start = self.s.url()
        self.s.execute("location.href = arguments[0]; return null", self.server.url + "navigated")
        self.s.execute("""
            const f = document.createElement('iframe');
            f.src = arguments[0];
            document.body.appendChild(f);
            window.open(arguments[1]);
            return null""", self.server.url + "framed", self.server.url + "opened")
        # Bounded look: nothing may arrive within two seconds.
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline and not self.server.requests:
            time.sleep(0.05)
        self.assertEqual(self.server.requests, [])
        self.assertEqual(self.s.url(), start)
        self.assertEqual(len(self.s.window_handles()), 1)
        self.assertEqual(self.s.invoke("plugin:app|version"), ("ok", "1.2.5"))

    def test_a_page_of_another_origin_reaches_no_command(self):
        start = self.s.url()
        self.s.cmd("POST", "/url", {"url": "about:blank"})
        self.assertEqual(self.s.url(), "about:blank")
        self.assertEqual(self.s.execute("return typeof window.__TONVEXA__"), "undefined")
        for cmd, args in CALLS:
            with self.subTest(cmd=cmd):
                # The shell's built-ins answer as refused by the permission
                # set; the program's commands name the page they refuse.
                if cmd.startswith("plugin:"):
                    want = f"Command {cmd} not allowed by ACL"
                else:
                    want = (f"Command {cmd} refused: the page at an unknown origin"
                            " is not one of the application's own")
                self.assertEqual(self.s.execute_async(POST, cmd, args), ["err", want])

        # The refused save_temp_mva wrote nothing; the program's own page
        # gets its commands again, and there the same call writes the file.
        written = os.path.join(self.tmp.name, "cloud_firmware.mva")
        self.assertFalse(os.path.exists(written))
        self.s.cmd("POST", "/url", {"url": start})
        self.s.wait_for_page()
        self.assertEqual(self.s.invoke("plugin:app|version"), ("ok", "1.2.5"))
        self.assertEqual(self.s.invoke("save_temp_mva", {"bytes": [1, 2, 3]}), ("ok", written))
        with open(written, "rb") as f:
            self.assertEqual(f.read(), bytes([1, 2, 3]))


if __name__ == "__main__":
    unittest.main()
