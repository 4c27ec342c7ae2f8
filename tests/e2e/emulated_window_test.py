"""The program's window over an emulated boot loader (tonvexa-emulate): the
device listed to the page, and a dry-run flash whose events reach the page's
listeners before the command answers."""

import json
import os
import tempfile
import unittest

from harness import WindowTestCase, window_program

BIN = os.environ.get("TONVEXA_BIN", "../../build/bin")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IMAGE = os.path.join(SOURCE, "tests", "fuzz", "corpus", "mva", "all_parts")

FLASH = """
    const done = arguments[arguments.length - 1];
    const events = [];
    const bridge = window.__TONVEXA__;
    Promise.all(["flash-log", "flash-progress", "upload-flags"].map(
        (name) => bridge.listen(name, (e) => events.push(e))))
      .then(() => bridge.invoke("flash_mva", arguments[0]))
      .then((result) => done({result, events}), (e) => done({error: e.message, events}));
"""


class EmulatedWindow(WindowTestCase):
    session_name = "emulated"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="e2e-emulated-")
        cls.addClassCleanup(cls.dir.cleanup)
        scenario = os.path.join(cls.dir.name, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"devices": [{"id": "boot", "kind": "boot_loader", "bus": 1, "address": 5}], "timeout_ms": 120000}, f)
        cls.command = [os.path.join(BIN, "tonvexa-emulate"), scenario, "--", window_program(BIN)]
        super().setUpClass()

    def test_a_dry_run_flash_reports_to_the_page_through_events(self):
        kind, devices = self.s.invoke("list_devices")
        self.assertEqual(kind, "ok", devices)
        self.assertEqual([(d["bus"], d["address"], d["vendor_id"]) for d in devices], [(1, 5, 0)])
        answer = self.s.execute_async(
            FLASH, {"bus": 1, "address": 5, "path": IMAGE, "options": {"dry_run": True}}, timeout=60)
        self.assertNotIn("error", answer, answer)
        names = [e["event"] for e in answer["events"]]
        self.assertIn("flash-log", names)
        self.assertIn("flash-progress", names)
        self.assertEqual(names.count("upload-flags"), 1)
        first_log = next(e["payload"] for e in answer["events"] if e["event"] == "flash-log")
        self.assertEqual(first_log, {"level": "info", "msg": "Chip đã ở Boot mode (0000:2244) — bỏ qua reset"})
        self.assertEqual(answer["result"]["flags"]["raw"], [0, 0, 0, 0])  # a dry run asks nothing
        progress = [e["payload"] for e in answer["events"] if e["event"] == "flash-progress"]
        self.assertEqual(sorted(progress[-1]), ["bytes_done", "bytes_total", "chunk_index", "label", "total_chunks"])
        self.s.screenshot("after-flash")


if __name__ == "__main__":
    unittest.main()
