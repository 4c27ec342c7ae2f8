"""The native dialogs in the real window: the page's "plugin:dialog|..."
calls open GTK dialogs over window "main", and the page's call is answered
with what the user did (keys pressed through the X server's test extension)."""

import ctypes
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import AppSession, window_program

BIN = os.environ.get("TONVEXA_BIN", "../../../build/bin")
PROGRAM = window_program(BIN)

# Starts a call and keeps its answer in window.__answers[key].
START = """
    window.__answers = window.__answers || {};
    const key = arguments[0];
    window.__answers[key] = null;
    window.__TONVEXA__.invoke(arguments[1], arguments[2]).then(
        (v) => { window.__answers[key] = ["ok", v === undefined ? null : v]; },
        (e) => { window.__answers[key] = ["err", e && typeof e.message === "string" ? e.message : String(e)]; });
"""


class Keyboard:
    """Key presses sent to the X server as if typed (XTEST)."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")

    def close(self):
        self.x11.XCloseDisplay(self.dpy)

    def press(self, keysym_name):
        code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(keysym_name.encode()))
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x11.XFlush(self.dpy)


class DialogsInTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = AppSession([PROGRAM]).__enter__()
        cls.s.wait_for_page()
        cls.keys = Keyboard(cls.s.xvfb.display)
        cls.dir = tempfile.mkdtemp(prefix="tonvexa-dialogs-")

    @classmethod
    def tearDownClass(cls):
        cls.keys.close()
        cls.s.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def start(self, key, command, args):
        self.s.execute(START, key, command, args)

    def answer(self, key, timeout=10):
        return tuple(self.s.wait_until(lambda: self.s.execute("return window.__answers[arguments[0]]", key),
                                       timeout=timeout, what=f"the answer of {key}"))

    def press_until_answered(self, key, keysym, tries=10):
        """Presses the key until the call is answered: a press that comes
        before the dialog has the keyboard focus is lost, so it is repeated
        (at most `tries` times, a second apart)."""
        for _ in range(tries):
            self.keys.press(keysym)
            try:
                return self.answer(key, timeout=1)
            except Exception:
                continue
        return self.answer(key, timeout=1)

    def shown(self, title):
        """Waits for the dialog's top-level window (the X server's list) to appear."""
        def present():
            out = subprocess.run(["xwininfo", "-root", "-tree", "-display", self.s.xvfb.display],
                                 capture_output=True, text=True, timeout=10).stdout
            return f'"{title}"' in out
        self.s.wait_until(present, timeout=10, what=f"the dialog {title!r}")

    def test_message_dialog_answers_the_button(self):
        self.start("yes", "plugin:dialog|message",
                   {"message": "N\u1ea1p firmware?", "title": "Check one", "kind": "warning", "buttons": "OkCancel"})
        self.shown("Check one")
        # Return presses the default button: OK.
        self.assertEqual(self.press_until_answered("yes", "Return"), ("ok", True))

        self.start("no", "plugin:dialog|message", {"message": "Again?", "title": "Check two", "buttons": "YesNo"})
        self.shown("Check two")
        self.assertEqual(self.press_until_answered("no", "Escape"), ("ok", False))

    def test_open_dialog_gives_the_chosen_path(self):
        path = os.path.join(self.dir, "fw.mva")
        with open(path, "wb") as f:
            f.write(b"x")
        # As the page asks for a firmware image.
        # As the page asks for a firmware image; the default path selects
        # the file, and Return opens it.
        self.start("open", "plugin:dialog|open", {"options": {
            "title": "Open MVA firmware image", "multiple": False, "directory": False, "defaultPath": path,
            "filters": [{"name": "MVA firmware", "extensions": ["mva", "MVA"]}, {"name": "All files", "extensions": ["*"]}]}})
        self.shown("Open MVA firmware image")
        self.assertEqual(self.press_until_answered("open", "Return"), ("ok", path))

        self.start("cancel", "plugin:dialog|save", {"options": {"title": "Save image", "defaultPath": "out.mva"}})
        self.shown("Save image")
        self.assertEqual(self.press_until_answered("cancel", "Escape"), ("ok", None))


if __name__ == "__main__":
    unittest.main()
