"""The window stays alive while a command waits: during a download that
trickles and during a long wait_for_boot the page keeps answering (its
script, the shell's built-in calls, events), and closing the window or
SIGTERM ends the program promptly. A message nested without bound is
refused by the bridge instead of taking the program down."""

import http.server
import json
import os
import signal
import tempfile
import threading
import time
import unittest

from harness import AppSession, window_program

BIN = os.environ.get("TONVEXA_BIN", "../../build/bin")

# Fired without waiting: the answer, when it comes, lands in window.__answer.
FIRE = """
    window.__answer = null;
    window.__TONVEXA__.invoke(arguments[0], arguments[1]).then(
        (v) => { window.__answer = ["ok", v]; }, (e) => { window.__answer = ["err", String(e.message || e)]; });
"""

ROUND_TRIP = """
    const done = arguments[arguments.length - 1];
    const bridge = window.__TONVEXA__;
    bridge.listen("responsive-probe", (e) => done(e.payload === undefined ? e : e.payload))
      .then(() => bridge.invoke("plugin:event|emit", {event: "responsive-probe", payload: 7}))
      .catch((e) => done("error: " + String(e.message || e)));
"""

# The message text written by hand (JSON.stringify itself gives up long
# before 100,000 levels) and posted to the bridge's own message handler,
# as any script in the page could.
DEEP = """
    const done = arguments[arguments.length - 1];
    const n = arguments[0];
    const text = '{"cmd": "plugin:event|emit", "args": {"event": "deep", "payload": ' +
        "[".repeat(n) + "0" + "]".repeat(n) + "}}";
    window.webkit.messageHandlers.tonvexa.postMessage(text).then(
        () => done(["ok", null]), (e) => done(["err", String(e.message || e)]));
"""


class Trickle(http.server.BaseHTTPRequestHandler):
    """Headers, then one byte a second: the stall time-out never trips."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(1 << 20))
        self.end_headers()
        end = time.monotonic() + 120
        try:
            while time.monotonic() < end and not self.server.stopping.is_set():
                self.wfile.write(b"x")
                self.wfile.flush()
                self.server.stopping.wait(1.0)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def find_program(root):
    """The window program's pid among the descendants of `root`."""
    name = os.path.basename(window_program(BIN))[:15]
    todo = [root]
    while todo:
        pid = todo.pop()
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == name:
                    return pid
        except OSError:
            pass
        todo.extend(children(pid))
    return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1].split()[0] != "Z"
    except OSError:
        return False


class ResponsiveWindow(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="e2e-responsive-")
        self.addCleanup(self.dir.cleanup)
        scenario = os.path.join(self.dir.name, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"devices": [{"id": "c", "kind": "controller", "bus": 1, "address": 5}],
                       "timeout_ms": 120000}, f)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Trickle)
        self.server.stopping = threading.Event()
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.addCleanup(self.server.stopping.set)
        self.s = AppSession([os.path.join(BIN, "tonvexa-emulate"), scenario, "--", window_program(BIN)],
                            env={"TMPDIR": self.dir.name}, name="responsive").__enter__()
        self.addCleanup(self.s.close)
        self.s.wait_for_page()
        self.pid = self.s.wait_until(lambda: find_program(self.s.driver.pid), what="the window program")

    def start_waiting(self, command, args):
        self.s.execute(FIRE, command, args)
        # The command is under way and holds the serial thread...
        time.sleep(1.5)
        self.assertIsNone(self.s.execute("return window.__answer"))
        # ...while the page, the built-in calls and the events all answer.
        self.assertEqual(self.s.execute("return 6 * 7"), 42)
        self.assertEqual(self.s.invoke("plugin:app|version", timeout=5), ("ok", "1.2.5"))
        self.assertEqual(self.s.execute_async(ROUND_TRIP, timeout=5), 7)
        self.assertIsNone(self.s.execute("return window.__answer"))

    def expect_program_ends(self, within=10):
        end = time.monotonic() + within
        while alive(self.pid) and time.monotonic() < end:
            time.sleep(0.1)
        self.assertFalse(alive(self.pid), f"the program still runs {within} s later")

    def close_window(self):
        try:
            self.s.cmd("DELETE", "/window")
        except (OSError, Exception):  # the session may end with the program
            pass

    def test_closing_the_window_during_a_trickling_download(self):
        url = f"http://127.0.0.1:{self.server.server_address[1]}/fw.mva"
        self.start_waiting("download_mva_url", {"url": url})
        self.close_window()
        self.expect_program_ends()
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "cloud_firmware.mva")))

    def test_sigterm_during_a_long_wait_for_boot(self):
        self.start_waiting("wait_for_boot", {"known": [], "timeoutMs": 600000})
        os.kill(self.pid, signal.SIGTERM)
        self.expect_program_ends()

    def test_closing_the_window_during_a_long_wait_for_boot(self):
        self.start_waiting("wait_for_boot", {"known": [], "timeoutMs": 600000})
        self.close_window()
        self.expect_program_ends()

    def test_a_message_nested_without_bound_is_refused_and_the_window_goes_on(self):
        kind, text = self.s.execute_async(DEEP, 100000, timeout=20)
        self.assertEqual((kind, text),
                         ("err", "the page sent a call the bridge cannot read: "
                                 "the message is nested deeper than 128 levels"))
        self.assertEqual(self.s.execute_async(DEEP, 100, timeout=5), ["ok", None])
        self.assertEqual(self.s.invoke("plugin:app|version", timeout=5), ("ok", "1.2.5"))
        self.assertTrue(alive(self.pid))


if __name__ == "__main__":
    unittest.main()
