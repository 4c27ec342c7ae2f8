#!/usr/bin/env python3
"""Sustained get_monitor_data readings per second through the command runner.

Runs `tonvexa-cmd` under `tonvexa-emulate SCENARIO.json -- ...` and asks for
one reading after another (the next call goes out when the previous one has
answered, as the page polls), for a fixed time after a short warm-up, once
with the emulated controller alone on the bus and once with ten other USB
devices attached. Prints readings per second and the latency of one reading.

    bench/monitor/monitor_rate.py [--bin build/bin] [--seconds 5] [--depth 1] [--kernel-driver]

--depth N keeps N calls in flight instead (readings that overlap, each on
its own thread of the blocking pool); failed readings are then counted, not
fatal. --kernel-driver binds the kernel's HID driver to the controller's HID
interface, as on a desktop (the readings then go through its hidraw node);
the kernel-driver detaches per reading are printed with the opens.
"""

import argparse
import json
import os
import selectors
import statistics
import subprocess
import sys
import tempfile
import time

SDK_VENDOR = 0x8888

# Ten devices that share a desk with a controller: input devices, a hub, a
# storage stick, an audio interface, a webcam, serial adapters... Only their
# descriptors matter; none is a controller. Interfaces: (class, subclass,
# protocol, endpoints: 0 control only, 1 interrupt IN, 2 IN and OUT).
OTHER_DEVICES = [
    (0x046D, 0xC52B, "Logitech", "USB Receiver", [(3, 1, 1, 1), (3, 1, 2, 1), (3, 0, 0, 1)]),
    (0x413C, 0x2113, "Dell", "KB216 Wired Keyboard", [(3, 1, 1, 1), (3, 0, 0, 1)]),
    (0x05E3, 0x0610, "GenesysLogic", "USB2.0 Hub", [(9, 0, 0, 1)]),
    (0x0781, 0x5567, "SanDisk", "Cruzer Blade", [(8, 6, 80, 2)]),
    (0x0D8C, 0x0014, "C-Media", "USB Audio Device", [(1, 1, 0, 0), (1, 2, 0, 1), (3, 0, 0, 1)]),
    (0x046D, 0x0825, "Logitech", "Webcam C270", [(14, 1, 0, 1), (14, 2, 0, 1), (1, 1, 0, 0), (1, 2, 0, 1)]),
    (0x0403, 0x6001, "FTDI", "FT232R USB UART", [(255, 255, 255, 2)]),
    (0x1A86, 0x7523, None, "USB2.0-Serial", [(255, 1, 2, 2)]),
    (0x0BDA, 0x8153, "Realtek", "USB 10/100/1000 LAN", [(255, 255, 0, 2), (2, 6, 0, 1), (10, 0, 0, 2)]),
    (0x1050, 0x0407, "Yubico", "YubiKey OTP+FIDO+CCID", [(3, 1, 1, 1), (3, 0, 0, 2), (11, 0, 0, 2)]),
]

# Steady levels: inputs at -6 dB, outputs at 0, -12 and -18 dB.
LEVELS = [4194304, 4194304, 8388607, 8388607, 2097152, 2097152, 1048576]


def scenario(others, kernel_driver=False):
    """A scenario file (format: tests/emulator/README.md): the controller at
    bus 1 address 5 with steady levels, then `others` unrelated devices."""
    devices = [{"id": "ctrl", "kind": "controller", "bus": 1, "address": 5,
                "kernel_driver": kernel_driver, "monitor": {"levels": LEVELS, "gate": 0}}]
    for i, (vid, pid, manufacturer, product, interfaces) in enumerate(OTHER_DEVICES[:others]):
        devices.append({
            "id": f"other{i}", "kind": "unrelated", "bus": 1 + (i % 2), "address": 10 + i,
            "vendor_id": vid, "product_id": pid, "manufacturer": manufacturer, "product": product,
            "serial": None, "hidraw": False,
            "interfaces": [{"number": n, "alternate": 0, "class": c, "subclass": sc, "protocol": p, "endpoints": e}
                           for n, (c, sc, p, e) in enumerate(interfaces)],
        })
    return {"devices": devices}


class Runner:
    """The command runner under the emulator, fed one JSON call per line."""

    def __init__(self, bindir, scenario_path, record_path):
        self.proc = subprocess.Popen(
            [os.path.join(bindir, "tonvexa-emulate"), "--record", record_path, scenario_path, "--",
             os.path.join(bindir, "tonvexa-cmd")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.proc.stdout, selectors.EVENT_READ)
        self.buf = b""
        self.next_id = 1

    def send(self, cmd, args):
        call_id = self.next_id
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n").encode())
        self.proc.stdin.flush()
        return call_id

    def reply(self, timeout):
        """The next reply line ({"id", "ok"|"err"}); events and the program's
        own lines are skipped. Fails after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                try:
                    msg = json.loads(line)
                except ValueError:
                    continue  # e.g. "gate_state_raw = ..."
                if isinstance(msg, dict) and "id" in msg:
                    return msg
            left = deadline - time.monotonic()
            if left <= 0 or not self.sel.select(left):
                raise TimeoutError(f"no reply within {timeout} s")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"the runner ended (exit {self.proc.wait(5)})")
            self.buf += chunk

    def call(self, cmd, args, timeout=10):
        call_id = self.send(cmd, args)
        msg = self.reply(timeout)
        if msg.get("id") != call_id:
            raise RuntimeError(f"reply to {msg.get('id')} while waiting for {call_id}")
        return msg

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except (subprocess.TimeoutExpired, BrokenPipeError):
            self.proc.kill()
            self.proc.wait(5)


def measure(bindir, others, seconds, depth, kernel_driver=False):
    with tempfile.TemporaryDirectory(prefix="monitor-bench-") as tmp:
        path = os.path.join(tmp, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario(others, kernel_driver), f, indent=1)
        record = os.path.join(tmp, "record.json")
        runner = Runner(bindir, path, record)
        try:
            listed = runner.call("list_devices", {})
            if "ok" not in listed:
                raise RuntimeError(f"list_devices: {listed.get('err')}")
            ctrl = [d for d in listed["ok"] if d["vendor_id"] == SDK_VENDOR]
            if not ctrl:
                raise RuntimeError("the emulated controller is not listed")
            args = {"bus": ctrl[0]["bus"], "address": ctrl[0]["address"]}

            for _ in range(20):  # warm-up: libusb started, pool threads up
                r = runner.call("get_monitor_data", args)
                if "ok" not in r:
                    raise RuntimeError(f"get_monitor_data: {r.get('err')}")

            sent, readings, errors, latencies, last_error = {}, 0, 0, [], None
            start = time.monotonic()
            end = start + seconds
            while True:
                now = time.monotonic()
                while now < end and len(sent) < depth:
                    sent[runner.send("get_monitor_data", args)] = now
                    now = time.monotonic()
                if not sent:
                    break
                msg = runner.reply(10)
                latencies.append(time.monotonic() - sent.pop(msg["id"]))
                if "ok" in msg:
                    readings += 1
                else:
                    errors += 1
                    last_error = msg.get("err")
            elapsed = time.monotonic() - start
        finally:
            runner.close()
        # What the emulated devices saw: that all of them were on the bus,
        # and how often each was opened.
        with open(record) as f:
            seen = json.load(f)["devices"]
        if len([d for d in seen if d.get("present")]) != 1 + others:
            raise RuntimeError(f"{len(seen)} devices on the emulated bus, {1 + others} expected")
        calls = readings + errors + 20
        opens = {d["id"]: d["stats"]["opens"] for d in seen}
        detaches = sum(d["stats"]["detaches"] for d in seen if d["id"] == "ctrl")
    if errors and depth == 1:
        raise RuntimeError(f"{errors} readings failed ({last_error})")
    return {
        "devices": 1 + others,
        "readings": readings,
        "failed": errors,
        "last_error": last_error,
        "per_s": readings / elapsed,
        "median_ms": statistics.median(latencies) * 1000,
        "p99_ms": sorted(latencies)[int(len(latencies) * 0.99)] * 1000,
        "ctrl_opens_per_reading": opens.get("ctrl", 0) / calls,
        "other_opens_per_reading": sum(v for k, v in opens.items() if k != "ctrl") / calls,
        "detaches_per_reading": detaches / calls,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--bin", default=os.path.join(root, "build", "bin"), help="directory of tonvexa-emulate and tonvexa-cmd")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--depth", type=int, default=1)
    ap.add_argument("--kernel-driver", action="store_true", help="the kernel's HID driver bound to the controller")
    opt = ap.parse_args()
    for tool in ("tonvexa-emulate", "tonvexa-cmd"):
        if not os.access(os.path.join(opt.bin, tool), os.X_OK):
            print(f"monitor_rate: {opt.bin}/{tool} not built", file=sys.stderr)
            return 2

    results = {}
    for name, others in (("one_controller", 0), ("ten_others", 10)):
        r = measure(opt.bin, others, opt.seconds, opt.depth, opt.kernel_driver)
        results[name] = r
        failed = f"  {r['failed']} failed ({r['last_error']})" if r["failed"] else ""
        print(f"{name:15} {r['devices']:2} devices  {r['readings']:6} readings{failed}  {r['per_s']:8.1f}/s  "
              f"median {r['median_ms']:.2f} ms  p99 {r['p99_ms']:.2f} ms  (depth {opt.depth}); opens per reading: "
              f"controller {r['ctrl_opens_per_reading']:.2f}, other devices {r['other_opens_per_reading']:.2f}; "
              f"driver detaches per reading {r['detaches_per_reading']:.2f}")
    print()
    for name, r in results.items():
        print(f"figure monitor.{name}.readings_per_s {r['per_s']:.1f}")
        print(f"figure monitor.{name}.median_ms {r['median_ms']:.2f}")
    print(f"figure monitor.ten_others_vs_one {results['ten_others']['per_s'] / results['one_controller']['per_s']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
