"""The program's own window: exactly one window "main" with its title, inner
size and centred position, the page served from the compiled-in table, and
the program's commands answered through the bridge."""

import os
import re
import subprocess
import unittest

from harness import AppSession, WindowTestCase, window_program

BIN = os.environ.get("TONVEXA_BIN", "../../build/bin")
PROGRAM = window_program(BIN)
SHIPPED = os.path.join(BIN, "tonvexa-suite")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TITLE = "Tonvexa Suite \u2014 Arvello Portal"

FETCH = """
    const done = arguments[arguments.length - 1];
    fetch(arguments[0]).then(async (r) => {
        const body = new Uint8Array(await r.arrayBuffer());
        done({status: r.status, type: r.headers.get("content-type"), size: body.length,
              head: new TextDecoder().decode(body.slice(0, 200))});
    }, (e) => done({error: String(e)}));
"""


def x_windows(display):
    """(title, width, height, x, y) of the named top-level windows."""
    out = subprocess.run(["xwininfo", "-root", "-children", "-display", display],
                         capture_output=True, text=True, timeout=10).stdout
    found = []
    for m in re.finditer(r'0x[0-9a-f]+ "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', out):
        found.append((m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4)), int(m.group(5))))
    return found


class ProgramWindow(WindowTestCase):
    command = [PROGRAM]

    def test_one_window_main_titled_1080_by_720_centred(self):
        self.assertEqual(len(self.s.window_handles()), 1)
        self.assertEqual(self.s.execute("return window.__TONVEXA__.label"), "main")
        inner = self.s.execute("return [window.innerWidth, window.innerHeight, screen.width, screen.height]")
        self.assertEqual(inner[:2], [1080, 720])
        windows = [w for w in x_windows(self.s.xvfb.display) if w[0] == TITLE]
        self.assertEqual(len(windows), 1, x_windows(self.s.xvfb.display))
        _, width, height, x, y = windows[0]
        self.assertEqual((width, height), (1080, 720))
        screen_w, screen_h = inner[2:]
        self.assertLessEqual(abs(x - (screen_w - width) // 2), 1)
        self.assertLessEqual(abs(y - (screen_h - height) // 2), 1)
        self.s.screenshot("main")

    def test_the_page_comes_from_the_table(self):
        self.assertTrue(self.s.url().startswith("tonvexa://localhost/"), self.s.url())
        self.assertEqual(self.s.title(), "Tonvexa Suite \u2014 Arvello")
        # The script built the interface into #root.
        self.s.wait_until(lambda: self.s.execute("return document.getElementById('root').childElementCount > 0"),
                          what="the page's interface")
        logo = self.s.execute_async(FETCH, "/logo/144.png")
        with open(os.path.join(SOURCE, "icons", "logo", "144.png"), "rb") as f:
            expected_size = len(f.read())
        self.assertEqual((logo["status"], logo["type"], logo["size"]), (200, "image/png", expected_size))
        script = self.s.execute("return document.querySelector('script[type=module]').getAttribute('src')")
        self.assertTrue(script.startswith("/assets/") and script.endswith(".js"), script)
        self.assertEqual(self.s.execute_async(FETCH, script)["type"], "text/javascript")
        # A route of the page, and the root, are answered with the document.
        index = self.s.execute_async(FETCH, "/index.html")
        self.assertEqual((index["status"], index["type"]), (200, "text/html"))
        for path in ["/some/route/of/the/page", "/", "tonvexa://localhost//"]:
            self.assertEqual(self.s.execute_async(FETCH, path), index, path)

    def test_built_in_queries_answer_from_the_window_and_the_identity(self):
        main = {"label": "main"}
        self.assertEqual(self.s.invoke("plugin:window|title", main), ("ok", TITLE))
        self.assertEqual(self.s.invoke("plugin:window|inner_size", main), ("ok", {"width": 1080, "height": 720}))
        self.assertEqual(self.s.invoke("plugin:window|outer_position", main), ("ok", {"x": 100, "y": 152}))
        kind, monitor = self.s.invoke("plugin:window|current_monitor", main)
        self.assertEqual((kind, monitor["size"]), ("ok", {"width": 1280, "height": 1024}))
        self.assertEqual(self.s.invoke("plugin:app|name"), ("ok", "Tonvexa"))
        self.assertEqual(self.s.invoke("plugin:app|identifier"), ("ok", "com.arvello.tonvexa"))

    def test_commands_answer_and_error_texts_are_rejected_as_they_are(self):
        self.assertEqual(self.s.invoke("cancel_flash"), ("ok", None))
        self.assertEqual(self.s.invoke("get_report", {}),
                         ("err", "invalid args `bus` for command `get_report`: command get_report missing required key bus"))
        self.assertEqual(self.s.invoke("Cancel_Flash"), ("err", "Command Cancel_Flash not found"))
        self.assertEqual(self.s.invoke("plugin:app|version"), ("ok", "1.2.5"))
        self.assertEqual(self.s.invoke("plugin:nothing|here"), ("err", "Command plugin:nothing|here not allowed by ACL"))


class ShippedProgram(unittest.TestCase):
    def test_the_shipped_program_never_lets_webdriver_drive_it(self):
        # Whatever its environment says (the variable that once opened it
        # included), the program a user runs answers no automation session.
        with self.assertRaises(OSError):
            with AppSession([SHIPPED], env={"TONVEXA_AUTOMATION": "1"}, timeout=10):
                pass


if __name__ == "__main__":
    unittest.main()
