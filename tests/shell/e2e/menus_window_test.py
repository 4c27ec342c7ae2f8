"""The shell's images, menus and dropped files in the real window: a menu
of every kind of item as the window's bar (in GTK's window, seen from the X
server), its items activated by accelerator, keyboard and mouse and heard by
the page's channel, a pop-up shown and dismissed, a PNG through the image
commands and back, resources closed, argument errors; and files dragged
onto the window (XDND, as a file manager drags) reaching the page as drag
events with their real paths, an MVA file inspected where it lies."""

import os
import struct
import subprocess
import tempfile
import unittest
import zlib

from harness import WindowTestCase, window_program
from x11 import XServer

BIN = os.environ.get("TONVEXA_BIN", "../../../build/bin")
TESTS_BIN = os.environ.get("TONVEXA_TESTS_BIN", "../../../build/tests")
PROGRAM = window_program(BIN)
XDND = os.path.join(TESTS_BIN, "xdnd_drag")
IMAGE_TOOL = os.path.join(TESTS_BIN, "page_e2e_image")
TITLE = "Tonvexa Suite \u2014 Arvello Portal"

# 3 x 2 pixels, each different, alpha included.
PIXELS = [255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40, 200, 100, 50, 255, 1, 2, 3, 4]


def png(width, height, rgba):
    """A PNG file of RGBA pixels, written here so the test relies on no encoder of the program's."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# Calls in order inside the page; each answer as [kind, value]. A "$name"
# text in the arguments stands for the channel of that name, whose messages
# gather in window.__heard[name].
CALLS = """
    const done = arguments[arguments.length - 1];
    window.__heard = window.__heard || {};
    const channel = (name) => window.__TONVEXA__.channel((m) => (window.__heard[name] = window.__heard[name] || []).push(m));
    const fill = (v) => typeof v === "string" && v.startsWith("$") ? channel(v.slice(1))
        : Array.isArray(v) ? v.map(fill)
        : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fill(x)])) : v;
    (async () => {
        const out = [];
        for (const [name, args] of arguments[0]) {
            try { out.push(["ok", await window.__TONVEXA__.invoke(name, fill(args))]); }
            catch (e) { out.push(["err", e && typeof e.message === "string" ? e.message : String(e)]); }
        }
        return out;
    })().then(done, (e) => done([["err", String(e)]]));
"""


class MenusImagesAndDrops(WindowTestCase):
    command = [PROGRAM]
    session_name = "menus"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.x = XServer(cls.s.xvfb.display)
        cls.addClassCleanup(cls.x.close)

    def calls(self, *calls):
        return [tuple(a) for a in self.s.execute_async(CALLS, [list(c) for c in calls], timeout=30)]

    def ok(self, name, args=None):
        (answer,) = self.calls((name, args or {}))
        self.assertEqual(answer[0], "ok", f"{name}: {answer[1]}")
        return answer[1]

    def heard(self, name):
        return self.s.execute("return (window.__heard || {})[arguments[0]] || []", name)

    def geometry(self):
        inner = self.ok("plugin:window|inner_position")
        outer = self.ok("plugin:window|outer_position")
        size = self.ok("plugin:window|inner_size")
        return inner, outer, size

    def root_screenshot(self, name):
        directory = os.environ.get("TONVEXA_E2E_ARTIFACTS", os.path.join(os.getcwd(), "e2e-artifacts"))
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, f"menus-{name}.png")
        subprocess.run(["import", "-display", self.s.xvfb.display, "-window", "root", path],
                       check=True, timeout=30, capture_output=True)
        return path

    def test_1_a_menu_of_every_kind_is_the_window_bar_and_its_items_reach_the_page(self):
        icon = self.ok("plugin:image|from_bytes", {"bytes": list(png(3, 2, PIXELS))})
        bar, bar_id = self.ok("plugin:menu|new", {"kind": "Menu", "handler": "$bar", "options": {"id": "bar", "items": [
            {"text": "File", "id": "file", "items": [
                {"id": "open", "text": "Open image", "accelerator": "CmdOrCtrl+Shift+O"},
                {"id": "verbose", "text": "Verbose log", "checked": False},
                {"id": "flash", "text": "Flash", "icon": icon},
                {"item": "Separator"},
                {"item": "Copy"},
                {"item": {"About": {"version": "1.2.5", "comments": "Arvello DSP service tool"}}},
            ]},
            {"text": "Help", "id": "help", "items": [{"id": "docs", "text": "Documentation"}]},
        ]}})
        self.assertEqual(bar_id, "bar")
        (_, outer, size_before) = self.geometry()
        self.assertEqual(self.ok("plugin:menu|set_as_window_menu", {"rid": bar}), None)
        # The bar stands above the page: the web view is moved down and made shorter by its height.
        # The three answers are read one after another while GTK lays the window out anew, so the
        # wait is for a reading in which they agree.
        def settled():
            inner, outer, size = self.geometry()
            shrunk = size_before["height"] - size["height"]
            return (inner, outer, size) if shrunk > 0 and inner["y"] - outer["y"] == shrunk else None
        inner, outer, size = self.s.wait_until(settled, timeout=10, what="the menu bar above the page")
        bar_height = inner["y"] - outer["y"]
        self.assertGreater(bar_height, 10)
        self.root_screenshot("bar")

        # The accelerator: the item's id reaches the channel handed to `new`.
        self.x.click(inner["x"] + 200, inner["y"] + 200)  # the keyboard goes to the window under the pointer
        self.x.keys("Control_L", "Shift_L", "o")
        self.s.wait_until(lambda: self.heard("bar") == ["open"], timeout=10, what="the accelerator's activation")
        # The keyboard: F10 opens the bar's first menu, Return takes its first item.
        self.x.keys("F10")
        self.s.wait_until(lambda: self.x.popups(), timeout=10, what="the File menu open")
        self.root_screenshot("file-menu")
        self.x.keys("Down")
        self.x.keys("Return")
        self.s.wait_until(lambda: self.heard("bar") == ["open", "open"], timeout=10, what="the keyboard's activation")
        # The mouse: "File" in the bar, then the check item (the menu's second row).
        self.x.click(outer["x"] + 20, outer["y"] + bar_height // 2)
        popup = self.s.wait_until(lambda: self.x.popups(), timeout=10, what="the File menu open")[0]
        rows = 6  # the rows of the menu, the separator a thin one: the second row is within the top third
        self.x.click(popup[0] + 40, popup[1] + popup[3] * 3 // (2 * rows + 2))
        self.s.wait_until(lambda: self.heard("bar") == ["open", "open", "verbose"], timeout=10,
                          what="the mouse's activation")
        file_menu = self.ok("plugin:menu|get", {"rid": bar, "id": "file"})
        verbose = self.ok("plugin:menu|get", {"rid": file_menu[0], "id": "verbose"})
        self.assertEqual(self.ok("plugin:menu|is_checked", {"rid": verbose[0]}), True)
        self.s.wait_until(lambda: not self.x.popups(), timeout=10, what="the menu closed")

        # Changes show in the bar at once; closing the ids leaves the bar as it is.
        self.assertEqual(self.ok("plugin:menu|set_text", {"rid": file_menu[0], "text": "Tệp"}), None)
        self.assertEqual(self.calls(("plugin:resources|close", {"rid": bar}), ("plugin:menu|items", {"rid": bar})),
                         [("ok", None), ("err", f"invalid args `rid` for command `plugin:menu|items`: no resource with id {bar}")])
        self.assertEqual(self.geometry()[2]["height"], size["height"])

    def test_2_a_popup_shows_over_the_window_and_goes_when_dismissed(self):
        menu, _ = self.ok("plugin:menu|new", {"kind": "Menu", "handler": "$pop", "options": {"items": [
            {"id": "pick-a", "text": "First choice"}, {"id": "pick-b", "text": "Second choice"}]}})
        inner, _, _ = self.geometry()
        self.assertEqual(self.x.popups(), [])
        self.assertEqual(self.ok("plugin:menu|popup", {"rid": menu, "at": {"x": 100, "y": 120}}), None)
        (x, y, w, h) = self.s.wait_until(lambda: self.x.popups(), timeout=10, what="the pop-up")[0]
        self.assertLessEqual(abs(x - (inner["x"] + 100)), 8)
        self.assertLessEqual(abs(y - (inner["y"] + 120)), 8)
        self.root_screenshot("popup")
        self.x.keys("Escape")
        self.s.wait_until(lambda: not self.x.popups(), timeout=10, what="the pop-up dismissed")
        self.assertEqual(self.heard("pop"), [])
        # Again, and the second item chosen with the mouse.
        self.assertEqual(self.ok("plugin:menu|popup", {"rid": menu, "at": {"x": 100, "y": 120}}), None)
        (x, y, w, h) = self.s.wait_until(lambda: self.x.popups(), timeout=10, what="the pop-up")[0]
        self.x.move(x + 30, y + h * 3 // 4)
        self.x.click(x + 30, y + h * 3 // 4)
        self.s.wait_until(lambda: self.heard("pop") == ["pick-b"], timeout=10, what="the chosen item")
        self.s.wait_until(lambda: not self.x.popups(), timeout=10, what="the pop-up gone")

    def test_3_a_png_goes_through_the_image_commands_and_back(self):
        rid = self.ok("plugin:image|from_bytes", {"bytes": list(png(3, 2, PIXELS))})
        self.assertEqual(self.calls(("plugin:image|size", {"rid": rid}), ("plugin:image|rgba", {"rid": rid}),
                                    ("plugin:resources|close", {"rid": rid}), ("plugin:image|rgba", {"rid": rid})),
                         [("ok", {"width": 3, "height": 2}), ("ok", PIXELS), ("ok", None),
                          ("err", f"no resource with id {rid}")])

    def test_4_argument_errors(self):
        cases = [
            (("plugin:image|new", {"rgba": [0] * 7, "width": 1, "height": 2}),
             "7 bytes of RGBA do not make a 1 x 2 image: that takes 8 bytes (4 per pixel)"),
            (("plugin:image|new", {"rgba": [], "width": 5000, "height": 1}),
             "the image is 5000 x 1 pixels: at most 4096 x 4096 are taken"),
            (("plugin:image|from_bytes", {"bytes": [1, 2, 3]}),
             "the bytes are no image that can be read: Unrecognized image file format"),
            (("plugin:image|from_path", {"path": "/nonexistent.png"}),
             "cannot read the image file /nonexistent.png: No such file or directory"),
            (("plugin:menu|new", {"kind": "Tray"}), "invalid args `kind` for command `plugin:menu|new`: invalid value: "
             "string \"Tray\", expected one of Menu, Submenu, MenuItem, Check, Icon, Predefined"),
            (("plugin:menu|new", {"kind": "MenuItem", "options": {"accelerator": "Hyper+Q"}}),
             "invalid args `options` for command `plugin:menu|new`: invalid accelerator \"Hyper+Q\": unknown "
             "modifier Hyper at `accelerator`"),
            (("plugin:menu|popup", {}), "invalid args `rid` for command `plugin:menu|popup`: command "
             "plugin:menu|popup missing required key rid"),
            (("plugin:app|register_listener", {"event": "reopen", "handler": 5}),
             "invalid args `handler` for command `plugin:app|register_listener`: invalid type: integer `5`, expected "
             "a channel of the page (window.__TONVEXA__.channel)"),
            (("plugin:window|activity_name", {}), "activity_name is not supported on this platform"),
            (("plugin:window|scene_identifier", {}), "scene_identifier is not supported on this platform"),
            (("plugin:tray|new", {}), "Command plugin:tray|new not found"),
        ]
        answers = self.calls(*[c for c, _ in cases])
        for (call, text), answer in zip(cases, answers):
            self.assertEqual(answer, ("err", text), call[0])
        self.assertEqual(self.calls(("plugin:app|register_listener", {"event": "reopen", "handler": "$app"}))[0][0], "ok")

    def drag(self, *args):
        return subprocess.run([XDND, "--title", TITLE, *args], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, DISPLAY=self.s.xvfb.display))

    def test_5_files_dropped_on_the_window_reach_the_page_with_their_real_paths(self):
        self.s.execute("""
            window.__drags = [];
            for (const e of ["enter", "over", "drop", "leave"])
                window.__TONVEXA__.listen("tonvexa://drag-" + e, (ev) => window.__drags.push([e, ev.payload]));
        """)
        folder = tempfile.mkdtemp(prefix="tonvexa-drop-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        image = os.path.join(folder, "Dropped DSP408.mva")
        subprocess.run([IMAGE_TOOL, image], check=True, timeout=30)
        notes = os.path.join(folder, "notes.txt")
        with open(notes, "w") as f:
            f.write("not firmware")

        left = self.drag("--at", "300,300", "--leave", notes)
        self.assertEqual(left.returncode, 0, left.stderr)
        self.s.wait_until(lambda: [e for e, _ in self.s.execute("return window.__drags")][-1:] == ["leave"],
                          timeout=10, what="the leave event")
        events = self.s.execute("return window.__drags")
        self.assertEqual(events[0][0], "enter", events)
        self.assertEqual(events[0][1]["paths"], [notes])
        # Pixels of the web view, below the bar; the pointer moves a little as the drag goes.
        position = events[0][1]["position"]
        self.assertLessEqual(abs(position["x"] - 300), 4, position)
        self.assertLessEqual(abs(position["y"] - (300 - self.bar())), 4, position)
        self.assertTrue(all(e == "over" for e, _ in events[1:-1]) and len(events) >= 3, events)

        self.s.execute("window.__drags = []")
        dropped = self.drag("--at", "400,350", notes, image)
        self.assertEqual(dropped.returncode, 0, dropped.stdout + dropped.stderr)
        self.s.wait_until(lambda: [e for e, _ in self.s.execute("return window.__drags")][-1:] == ["drop"],
                          timeout=10, what="the drop event")
        events = self.s.execute("return window.__drags")
        self.assertEqual(events[0][0], "enter")
        self.assertEqual(events[-1], ["drop", {"paths": [notes, image], "position": events[-1][1]["position"]}])
        self.assertNotIn("leave", [e for e, _ in events])
        # The firmware view inspects the MVA file from where it lies.
        self.s.execute("document.querySelector('[data-tab=\"firmware\"], #tab-firmware')?.click()")
        self.s.wait_until(lambda: self.s.execute(
            "const p = document.getElementById('fw-path'); return p && p.title"), timeout=15, what="the dropped image")
        self.assertEqual(self.s.execute("return document.getElementById('fw-path').title"), image)
        self.s.wait_until(lambda: self.s.execute("return !!document.querySelector('#fw-map [data-region]')"),
                          timeout=15, what="the inspection of the dropped image")
        self.s.screenshot("dropped")

    def bar(self):
        inner, outer, _ = self.geometry()
        return inner["y"] - outer["y"]


if __name__ == "__main__":
    unittest.main()
