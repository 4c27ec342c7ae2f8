"""Twenty windows at once, each under its own emulated controller, started
and closed through the harness: every one comes up, answers a device
listing through its page, closes within its bounds, and nothing any of them
started (runner, program, web processes, session bus, driver, X server) is
left afterwards.
"""

import os
import threading
import time
import unittest

from harness import AppSession, marked_processes, window_program

BIN = os.environ.get("TONVEXA_BIN", os.path.join(os.getcwd(), "build", "bin"))
SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "emulator", "scenarios", "demo.json")
LAUNCHES = int(os.environ.get("TONVEXA_PARALLEL_LAUNCHES", "20"))


class ParallelLaunches(unittest.TestCase):
    def test_twenty_emulated_launches_come_up_and_leave_nothing_behind(self):
        command = [os.path.join(BIN, "tonvexa-emulate"), "--timeout", "240", SCENARIO, "--", window_program(BIN)]
        marks = [None] * LAUNCHES
        results = [None] * LAUNCHES
        logs = [""] * LAUNCHES

        def launch(i):
            session = AppSession(command, timeout=90, name=f"parallel-{i}")
            marks[i] = session.mark
            try:
                with session:
                    session.wait_for_page(timeout=90)
                    kind, devices = session.invoke("list_devices", timeout=60)
                    results[i] = (kind, len(devices) if kind == "ok" else devices)
                    logs[i] = session.driver_log()
            except Exception as e:  # every launch reports, none may stop the others
                results[i] = ("failed", repr(e))

        started = time.monotonic()
        threads = [threading.Thread(target=launch, args=(i,)) for i in range(LAUNCHES)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=400)
        hung = [i for i, t in enumerate(threads) if t.is_alive()]
        elapsed = time.monotonic() - started

        left = {m: marked_processes(m) for m in marks if m}
        left = {m: pids for m, pids in left.items() if pids}
        print(f"{LAUNCHES} launches in {elapsed:.1f} s; processes left after: {sum(map(len, left.values()))}")
        self.assertEqual(hung, [], "launches that did not end")
        self.assertEqual([r for r in results if r != ("ok", 1)], [], "launches that failed")
        self.assertEqual(left, {}, "processes left behind")
        # Headless and with a bus of its own, nothing complains of a missing
        # session bus or settings store.
        noise = [line for log in logs for line in log.splitlines()
                 if any(w in line.lower() for w in ("dbus", "d-bus", "dconf", "autolaunch", "at-spi"))]
        self.assertEqual(noise, [])


if __name__ == "__main__":
    unittest.main()
