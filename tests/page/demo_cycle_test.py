"""The README's demo, end to end without a window: under the demo scenario the
sample image flashes from normal mode (reset, boot loader, every part) and
the controller comes back in normal mode afterwards, so the device list is
not left empty.

    demo_cycle_test.py EMULATE CMD SCENARIO SAMPLE
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

EMULATE, CMD, SCENARIO, SAMPLE = (sys.argv[1:5] + [None] * 4)[:4]
SDK_VENDOR = 0x8888
BOOT = (0x0000, 0x2244)


class Runner:
    """tonvexa-cmd under tonvexa-emulate, fed line by line; answers by id."""

    def __init__(self):
        self.proc = subprocess.Popen([EMULATE, "--timeout", "120", SCENARIO, "--", CMD],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.events = []
        self.next_id = 1

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def call(self, cmd, args=None, timeout=60.0):
        n = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{cmd}: no answer within {timeout} s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"{cmd}: the runner ended: {self.proc.stderr.read()[-2000:]}")
            try:
                msg = json.loads(line)
            except ValueError:
                continue  # a line the program prints itself
            if "event" in msg:
                self.events.append(msg)
            elif msg.get("id") == n:
                return msg

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def kinds(devices):
    return sorted("sdk" if d["vendor_id"] == SDK_VENDOR else "boot" if (d["vendor_id"], d["product_id"]) == BOOT
                  else "other" for d in devices)


class DemoCycle(unittest.TestCase):
    def test_the_demo_controller_takes_the_sample_image_and_comes_back(self):
        self.assertTrue(os.path.isfile(SAMPLE), SAMPLE)
        r = Runner()
        self.addCleanup(r.close)
        before = r.call("list_devices")
        self.assertEqual(kinds(before["ok"]), ["sdk"])
        ctrl = next(d for d in before["ok"] if d["vendor_id"] == SDK_VENDOR)

        inspected = r.call("inspect_mva", {"path": SAMPLE})
        self.assertTrue(inspected["ok"]["mva"]["crc_ok"], inspected)

        flashed = r.call("flash_mva", {"bus": ctrl["bus"], "address": ctrl["address"], "path": SAMPLE,
                                       "options": {}}, timeout=90)
        self.assertIn("ok", flashed, flashed)
        report = flashed["ok"]
        self.assertTrue(report["wrote_code"] and report["wrote_const"] and report["wrote_config"], report)
        progress = [e for e in r.events if e["event"] == "flash-progress"]
        self.assertTrue(progress and progress[-1]["payload"]["bytes_done"] == progress[-1]["payload"]["bytes_total"])

        # The controller reboots out of its boot loader into normal mode.
        deadline = time.monotonic() + 15
        while True:
            now = kinds(r.call("list_devices")["ok"])
            if now == ["sdk"]:
                break
            self.assertLess(time.monotonic(), deadline, f"the controller did not come back: {now}")
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
