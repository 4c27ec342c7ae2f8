#!/usr/bin/env python3
"""Measures (not a test) the program's start-up in a virtual X display:
spawn -> window mapped -> first paint of the page, and the memory of all
its processes (PSS, from /proc/<pid>/smaps_rollup, the program and every
process below it: the web and network processes).

The screen is sampled with XGetImage through ctypes at a few points of the
centred 1080 x 720 window, every millisecond or so: "mapped" is the first
sample that is not the bare root (black), "first paint" the first that
differs from the empty window shown at mapping: the page's own colours.

Usage: measure_startup.py [PROGRAM] [RUNS]   (default build/bin/tonvexa-suite, 5)
"""

import ctypes
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SCREEN, Xvfb, _end  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class XImage(ctypes.Structure):
    pass


def x_sampler(display, points):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XGetPixel.restype = ctypes.c_ulong
    x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x11.XDestroyImage = None
    dpy = None
    deadline = time.monotonic() + 10
    while dpy is None and time.monotonic() < deadline:
        dpy = x11.XOpenDisplay(display.encode()) or None
    root = x11.XDefaultRootWindow(dpy)
    x0 = min(p[0] for p in points)
    y0 = min(p[1] for p in points)
    w = max(p[0] for p in points) - x0 + 1
    h = max(p[1] for p in points) - y0 + 1

    def sample():
        image = x11.XGetImage(dpy, root, x0, y0, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        values = tuple(x11.XGetPixel(image, px - x0, py - y0) & 0xFFFFFF for px, py in points)
        # XDestroyImage is a macro; the image's own destroy function is the
        # first of its function pointers, after the fixed fields.
        destroy = ctypes.cast(ctypes.c_void_p(image + 88), ctypes.POINTER(ctypes.c_void_p))[0]
        ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(destroy)(image)
        return values

    return sample


def pss_kib(root_pid):
    """PSS of root_pid and all its descendants, in KiB, by process name."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out = {}
    todo = [root_pid]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/smaps_rollup") as f:
                pss = next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            continue
        out[f"{name}[{pid}]"] = pss
    return out


def one_run(program, env_extra):
    xvfb = Xvfb()
    try:
        width, height = 1080, 720
        left, top = (SCREEN[0] - width) // 2, (SCREEN[1] - height) // 2
        points = [(left + width // 2, top + height // 2), (left + 40, top + 40), (left + width - 40, top + height - 40),
                  (left + width // 4, top + height // 3)]
        sample = x_sampler(xvfb.display, points)
        env = dict(os.environ, DISPLAY=xvfb.display, GDK_BACKEND="x11")
        env.pop("WAYLAND_DISPLAY", None)
        env.update(env_extra)
        t0 = time.monotonic()
        proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        mapped = painted = None
        empty = None  # the mapped window before the page paints: one plain colour
        deadline = t0 + 20
        while time.monotonic() < deadline and painted is None:
            values = sample()
            now = time.monotonic() - t0
            if mapped is None and any(v != 0 for v in values):
                mapped, empty = now, values
            elif mapped is not None and values != empty and all(v != 0 for v in values):
                painted = now
            time.sleep(0.001)
        time.sleep(3)  # settle before the memory is read
        memory = pss_kib(proc.pid)
        _end(proc)
        return mapped, painted, memory
    finally:
        xvfb.close()


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin", "tonvexa-suite")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    for label, env in [("default", {}), ("WEBKIT_DISABLE_COMPOSITING_MODE=1", {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})]:
        maps, paints, totals = [], [], []
        last = {}
        for _ in range(runs):
            mapped, painted, memory = one_run(program, env)
            maps.append(mapped)
            paints.append(painted)
            totals.append(sum(memory.values()))
            last = memory
        ms = lambda xs: "n/a" if None in xs else f"{statistics.median(xs) * 1000:.0f} ms (min {min(xs) * 1000:.0f}, max {max(xs) * 1000:.0f})"
        print(f"[{label}] {runs} runs")
        print(f"  spawn -> window mapped: {ms(maps)}")
        print(f"  spawn -> first paint:   {ms(paints)}")
        print(f"  PSS of all processes:   {statistics.median(totals) / 1024:.1f} MiB (median)")
        for name, kib in sorted(last.items(), key=lambda kv: -kv[1]):
            print(f"    {name:32s} {kib / 1024:7.1f} MiB")


if __name__ == "__main__":
    main()
