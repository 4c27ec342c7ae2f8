#!/usr/bin/env python3
"""The window's start-up time and memory, under a private Xvfb.

1. Spawn to first paint: `tonvexa-suite` is started --runs times (default 5);
   the screen is read back from the X server every few milliseconds until
   the window is mapped, then until its pixels are no longer all one colour
   (the first frame with the page's content in it on the screen; the empty
   window is one plain colour). The first run starts with whatever the page
   cache holds; the figure is the median. tests/e2e/measure_startup.py
   samples a few points instead and counts the page's first colours.
2. Memory: the proportional set size (PSS, /proc/PID/smaps_rollup) summed
   over the program's process and all its descendants (the web engine's
   web and network processes), measured with the page idle a few seconds
   after the first paint, and then, driven through WebKitWebDriver under
   `tonvexa-emulate` with one emulated controller, idle on the device view
   and while the "Live levels" panel polls get_monitor_data. PSS splits
   shared pages among every process that maps them, so it moves with what
   else runs on the machine; USS (private pages) is given beside it.
3. The page's own timeline of that driven start (navigation timing and the
   first-contentful-paint entry, against the moment the program was
   spawned): how much of the start is the program and the web engine's
   processes, how much the page. The web process's paint time comes before
   the frame reaches the screen.

    bench/window/window_bench.py [--bin build/bin] [--runs 5] [--poll-seconds 10]
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "monitor"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import WINDOW_PROGRAM, AppSession, Xvfb, _end, window_program  # noqa: E402  (the window tests' harness)
from monitor_rate import scenario  # noqa: E402  (the same emulated controller)


# ---- X server and reading the screen back --------------------------------------

class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
        ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
        ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p),
    ]


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
    ]


IS_VIEWABLE = 2
Z_PIXMAP = 2
ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)


class XScreen:
    """Window lookup and read-back of screen pixels through Xlib."""

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                      ctypes.POINTER(ctypes.c_uint)]
        self.x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        # A window that goes away between the lookup and the read-back is
        # an X error: keep it from ending the process.
        self._handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        self.x.XSetErrorHandler(self._handler)
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def viewable_window(self, min_width=400):
        """Geometry (x, y, w, h) of the first viewable top-level window at
        least `min_width` wide, or None."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(n)):
            return None
        try:
            for i in range(n.value):
                a = XWindowAttributes()
                if not self.x.XGetWindowAttributes(self.dpy, children[i], ctypes.byref(a)):
                    continue
                if a.map_state == IS_VIEWABLE and a.width >= min_width and not a.override_redirect:
                    return (a.x, a.y, a.width, a.height)
        finally:
            if children:
                self.x.XFree(children)
        return None

    def pixels(self, geom):
        """The screen's bytes inside `geom`, or None."""
        x, y, w, h = geom
        img = self.x.XGetImage(self.dpy, self.root, x, y, w, h, ALL_PLANES, Z_PIXMAP)
        if not img:
            return None
        try:
            return ctypes.string_at(img.contents.data, img.contents.bytes_per_line * img.contents.height), \
                img.contents.bits_per_pixel // 8
        finally:
            self.x.XFree(img.contents.data)
            self.x.XFree(img)


def uniform(data, bpp):
    return data == data[:bpp] * (len(data) // bpp)


# ---- processes and their memory -------------------------------------------------

def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def tree(pid):
    """`pid` and all its descendants."""
    kids, out, todo = children_map(), [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def rollup_kib(pid):
    """(PSS, USS) of one process in KiB; USS = its private pages."""
    pss = uss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                field, _, rest = line.partition(":")
                if field == "Pss":
                    pss = int(rest.split()[0])
                elif field in ("Private_Clean", "Private_Dirty"):
                    uss += int(rest.split()[0])
    except OSError:
        pass
    return pss, uss


def memory(pid):
    """PSS and USS in MiB summed over `pid`'s tree, and PSS per process name.
    PSS shares every page among the processes that map it, so it drops when
    other programs (another web engine on the machine) map the same
    libraries; USS, the private pages alone, does not depend on them."""
    per, uss = {}, 0.0
    for p in tree(pid):
        name = comm(p)
        kib_pss, kib_uss = rollup_kib(p)
        per[name] = per.get(name, 0) + kib_pss / 1024
        uss += kib_uss / 1024
    return {"pss": sum(per.values()), "uss": uss, "per_process": per}


# ---- 1: spawn to first paint ------------------------------------------------------

def first_paint(app, display, env, timeout=20.0, settle=3.0):
    screen = XScreen(display)
    t0 = time.monotonic()
    proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    mapped = painted = None
    try:
        geom = None
        # The paint happened between the last read-back that saw none and
        # the one that saw it: that gap is the figure's resolution.
        before = 0.0
        while time.monotonic() - t0 < timeout:
            if proc.poll() is not None:
                raise RuntimeError(f"{app} ended with {proc.returncode} before painting")
            if geom is None:
                geom = screen.viewable_window()
                if geom is None:
                    time.sleep(0.001)
                    continue
                mapped = time.monotonic() - t0
            start = time.monotonic() - t0
            got = screen.pixels(geom)
            if got and not uniform(*got):
                painted = start
                break
            before = start
        if painted is None:
            raise RuntimeError(f"no first paint within {timeout} s")
        resolution = painted - before
        time.sleep(settle)
        mem = memory(proc.pid)
        return {"mapped_ms": mapped * 1000, "paint_ms": painted * 1000, "poll_ms": resolution * 1000,
                "pss_mib": mem["pss"], "uss_mib": mem["uss"], "per_process": mem["per_process"], "geometry": geom}
    finally:
        _end(proc)


# ---- 2: memory while the page polls (WebDriver) ---------------------------------------

def find_app(root_pid, name):
    for p in tree(root_pid):
        if comm(p) == name[:15]:
            return p
    return None


def sample(pid, seconds, every=1.0):
    pss, uss, last = [], [], {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        mem = memory(pid)
        pss.append(mem["pss"])
        uss.append(mem["uss"])
        last = mem["per_process"]
        time.sleep(every)
    return {"mean": statistics.mean(pss), "max": max(pss), "uss_mean": statistics.mean(uss), "uss_max": max(uss),
            "per_process": last, "series": pss}


def polling_memory(bindir, env, poll_seconds):
    """Memory with the page idle and while its "Live levels" panel polls,
    the program driven through WebKitWebDriver under the emulator."""
    with tempfile.TemporaryDirectory(prefix="window-bench-") as tmp:
        scen = os.path.join(tmp, "scenario.json")
        with open(scen, "w") as f:
            json.dump(scenario(0), f)
        # The program is started through a shell that notes the wall-clock
        # time of the start, for the page's own timeline below.
        spawned = os.path.join(tmp, "spawned")
        start = os.path.join(tmp, "start-suite")
        with open(start, "w") as f:
            f.write(f"#!/bin/sh\ndate +%s%N > '{spawned}'\nexec '{window_program(bindir)}' \"$@\"\n")
        os.chmod(start, 0o755)
        command = [os.path.join(bindir, "tonvexa-emulate"), scen, "--", start]
        with AppSession(command, env=env, name="window-bench") as s:
            app = s.wait_until(lambda: find_app(s.driver.pid, WINDOW_PROGRAM), what=f"{WINDOW_PROGRAM} to start")
            s.wait_for_page()
            s.wait_until(lambda: s.execute("return performance.getEntriesByType('paint').length > 0"),
                         timeout=15, what="the first paint")
            timeline = s.execute("""
                const n = performance.getEntriesByType('navigation')[0];
                const p = performance.getEntriesByType('paint');
                return {origin: performance.timeOrigin, dom: n ? n.domContentLoadedEventEnd : null,
                        load: n ? n.loadEventEnd : null,
                        paint: p.length ? p[0].startTime : null, paint_kind: p.length ? p[0].name : null};""")
            with open(spawned) as f:
                timeline["spawn"] = int(f.read().strip()) / 1e6
            # The controller listed (and, being the only one, chosen).
            s.wait_until(lambda: s.execute("return !!document.getElementById('tab-levels') && "
                                           "document.querySelectorAll('[aria-pressed]').length > 0"),
                         timeout=15, what="the device list")
            time.sleep(3)
            idle = sample(app, 5)
            s.click(s.find("#tab-levels"))
            s.wait_until(lambda: s.execute("const v = document.querySelector('[data-meter-value]');"
                                           "return !!v && v.textContent.trim() !== '—';"),
                         timeout=15, what="the first reading on the meters")
            time.sleep(2)
            polling = sample(app, poll_seconds)
            rate = s.execute("const r = document.getElementById('monitor-rate'); return r ? r.textContent : '';")
            return {"idle": idle, "polling": polling, "page_rate": rate, "timeline": timeline}


# ---- report -----------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--poll-seconds", type=float, default=10.0)
    ap.add_argument("--app", help="program to spawn for the first-paint runs (default BIN/tonvexa-suite)")
    ap.add_argument("--no-polling", action="store_true", help="skip the WebDriver part")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="extra environment of the program (e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1)")
    opt = ap.parse_args()
    app = opt.app or os.path.join(opt.bin, "tonvexa-suite")
    if not os.access(app, os.X_OK):
        print(f"window_bench: {app} not built", file=sys.stderr)
        return 2
    for tool in ("Xvfb",):
        if not shutil.which(tool):
            print(f"window_bench: {tool} not installed", file=sys.stderr)
            return 2

    extra = dict(item.partition("=")[::2] for item in opt.env)
    xvfb = Xvfb()
    env = dict(os.environ, DISPLAY=xvfb.display, GDK_BACKEND="x11", **extra)
    env.pop("WAYLAND_DISPLAY", None)
    try:
        runs = []
        for i in range(opt.runs):
            r = first_paint(app, xvfb.display, env)
            runs.append(r)
            per = ", ".join(f"{k} {v:.0f}" for k, v in sorted(r["per_process"].items(), key=lambda kv: -kv[1]))
            print(f"run {i + 1}: mapped {r['mapped_ms']:6.0f} ms  first paint {r['paint_ms']:6.0f} ms "
                  f"(± {r['poll_ms']:.1f} ms)  PSS {r['pss_mib']:.0f} MiB ({per}), USS {r['uss_mib']:.0f} MiB",
                  flush=True)
        paint = [r["paint_ms"] for r in runs]
        mapped = [r["mapped_ms"] for r in runs]
        pss = [r["pss_mib"] for r in runs]
        uss = [r["uss_mib"] for r in runs]
        print(f"\nspawn to first paint: median {statistics.median(paint):.0f} ms, "
              f"min {min(paint):.0f}, max {max(paint):.0f}; mapped median {statistics.median(mapped):.0f} ms")
        print(f"PSS idle, all processes: median {statistics.median(pss):.0f} MiB (USS {statistics.median(uss):.0f} MiB)")
        figures = {
            "window.spawn_to_first_paint_ms": statistics.median(paint),
            "window.spawn_to_mapped_ms": statistics.median(mapped),
            "window.pss_idle_mib": statistics.median(pss),
            "window.uss_idle_mib": statistics.median(uss),
        }

        if not opt.no_polling:
            m = polling_memory(opt.bin, extra, opt.poll_seconds)
            for what in ("idle", "polling"):
                s = m[what]
                per = ", ".join(f"{k} {v:.0f}" for k, v in sorted(s["per_process"].items(), key=lambda kv: -kv[1]))
                print(f"under the emulator, {what:7}: PSS mean {s['mean']:.0f} MiB, max {s['max']:.0f} MiB; "
                      f"USS mean {s['uss_mean']:.0f} MiB, max {s['uss_max']:.0f} MiB (last PSS: {per})")
                print("  samples, 1 s apart (MiB): " + " ".join(f"{v:.0f}" for v in s["series"]))
            print(f"page's own reading rate: {m['page_rate']}")
            t = m["timeline"]
            nav = t["origin"] - t["spawn"]
            print(f"the page's own timeline (one start, driven): navigation starts {nav:.0f} ms after the spawn; "
                  f"document loaded +{t['load']:.0f} ms; {t['paint_kind']} +{t['paint']:.0f} ms "
                  f"(= {nav + t['paint']:.0f} ms after the spawn)")
            figures["window.spawn_to_navigation_ms"] = nav
            figures["window.navigation_to_fcp_ms"] = t["paint"]
            figures["window.pss_emulated_idle_mib"] = m["idle"]["mean"]
            figures["window.pss_polling_mib"] = m["polling"]["mean"]
            figures["window.pss_polling_max_mib"] = m["polling"]["max"]
            figures["window.uss_emulated_idle_mib"] = m["idle"]["uss_mean"]
            figures["window.uss_polling_mib"] = m["polling"]["uss_mean"]
        print()
        for k, v in figures.items():
            print(f"figure {k} {v:.1f}")
    finally:
        xvfb.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
