#!/usr/bin/env python3
"""The window's start-up time, memory and CPU, side by side with a floor,
under a private Xvfb.

The floor is bench/window/window_floor.cpp (`window-floor`): a bare GTK3 +
WebKitGTK program showing a small page. It runs in the same run as the
program, interleaved with it, twice: with the program's own compositing
decision ("floor"), which is the one to compare with, and with WebKit as it
comes ("floor, WebKit as it comes"). Ratios to the floor are the robust
figures on a shared machine; the load average is printed beside them.

1. Spawn to first paint: each program is started --runs times (default 5),
   in turn; the screen is read back from the X server every few
   milliseconds until the window is mapped, then until its pixels are no
   longer all one colour (the first frame with the page's content in it on
   the screen; the empty window is one plain colour). The figure is the
   median. Memory: the proportional set size (PSS, /proc/PID/smaps_rollup)
   summed over the process and all its descendants (the web engine's web
   and network processes), a few seconds after the first paint. PSS splits
   shared pages among every process that maps them, so it moves with what
   else runs on the machine (another program's web engine halves the share
   of the engine's libraries); USS (private pages) is given beside it, and,
   where the frame numbers can be read (root), the PSS "as if alone": each
   page split among the processes of the tree only, an upper bound that
   also charges the system's common libraries (the C library, GLib) whole.
2. Driven through WebKitWebDriver under `tonvexa-emulate` with one emulated
   controller: memory and CPU idle on the device view and while the "Live
   levels" panel polls get_monitor_data (about 10 readings a second). CPU
   is the user + system time of the program's processes (program, web
   process, network process) over the sampling time, in percent of one
   core; the emulator's own is given apart. Also the page's own timeline
   (navigation timing, first contentful paint) against the spawn.
3. A name resolver that drops every query (drop_resolver.py: a network
   namespace of its own with a silent resolver on the loopback interface):
   the page asks the web-font service for its fonts, and the first paint
   must not wait for the answer that never comes.

    bench/window/window_bench.py [--bin build/bin] [--floor build/bench/window-floor]
                                 [--runs 5] [--poll-seconds 10] [--shots DIR]
"""

import argparse
import array
import collections
import contextlib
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
from x11 import XWindowAttributes  # noqa: E402  (Xlib's struct, as the window tests read it)


# ---- X server and reading the screen back --------------------------------------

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


PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1


def resident_frames(pid):
    """The physical frame numbers of the pages `pid` has in memory, or
    None where they cannot be read (they need root)."""
    frames = []
    try:
        ranges = []
        with open(f"/proc/{pid}/smaps") as f:
            current = None
            for line in f:
                head = line.split(None, 1)[0]
                if "-" in head and not head.endswith(":"):
                    lo, hi = (int(x, 16) for x in head.split("-"))
                    current = (lo, hi)
                elif head == "Rss:" and current and int(line.split()[1]) > 0:
                    ranges.append(current)
        with open(f"/proc/{pid}/pagemap", "rb") as pm:
            for lo, hi in ranges:
                pm.seek(lo // PAGE * 8)
                left = (hi - lo) // PAGE * 8
                while left > 0:
                    chunk = pm.read(min(left, 1 << 16))
                    if not chunk:
                        break
                    left -= len(chunk)
                    if chunk.count(0) == len(chunk):
                        continue
                    entries = array.array("Q")
                    entries.frombytes(chunk)
                    frames.extend(e & PFN_MASK for e in entries if e & PRESENT)
    except OSError:
        return None
    if frames and not any(frames):
        return None  # frame numbers hidden: not root
    return frames


def alone_pss(pid):
    """PSS in MiB of `pid`'s tree as if no other process on the machine
    mapped the same pages: each resident page split among the processes of
    the tree that map it only. Other programs' web engines share the
    libraries and lower the plain PSS; this one does not move with them.
    None where the frame numbers cannot be read."""
    per_pid = {}
    for p in tree(pid):
        frames = resident_frames(p)
        if frames is None:
            return None
        per_pid[p] = frames
    mappers = collections.Counter()
    for frames in per_pid.values():
        mappers.update(set(frames))
    per = {}
    for p, frames in per_pid.items():
        share = sum(1.0 / mappers[f] for f in frames) * PAGE / 2**20
        per[comm(p)] = per.get(comm(p), 0.0) + share
    return {"pss": sum(per.values()), "per_process": per}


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




# ---- CPU time ---------------------------------------------------------------------

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    """User + system time of one process, in clock ticks (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def cpu_snapshot(pids):
    return {p: (comm(p), cpu_ticks(p)) for p in pids}


def cpu_percent(before, after, seconds):
    """Percent of one core used between two snapshots, in all and per name."""
    per = {}
    for p, (name, ticks) in after.items():
        used = ticks - before.get(p, (name, 0))[1]
        per[name] = per.get(name, 0.0) + used / CLK_TCK / seconds * 100
    return sum(per.values()), per


def web_engine_setting(pid, name="WEBKIT_DISABLE_COMPOSITING_MODE"):
    """The value of `name` in the environment of the web process below
    `pid`, which it inherits from the program after the program's own
    start-up decisions; None when it is not set, "?" when no web process."""
    for p in tree(pid):
        if comm(p) == "WebKitWebProcess"[:15]:
            try:
                with open(f"/proc/{p}/environ", "rb") as f:
                    for item in f.read().split(b"\0"):
                        key, _, value = item.partition(b"=")
                        if key.decode(errors="replace") == name:
                            return value.decode(errors="replace")
            except OSError:
                return "?"
            return None
    return "?"


# ---- 1: spawn to first paint ------------------------------------------------------

def first_paint(command, display, env, timeout=20.0, settle=3.0, measure=True):
    screen = XScreen(display)
    t0 = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    mapped = painted = None
    try:
        geom = None
        # The paint happened between the last read-back that saw none and
        # the one that saw it: that gap is the figure's resolution.
        before = 0.0
        while time.monotonic() - t0 < timeout:
            if proc.poll() is not None:
                raise RuntimeError(f"{command[0]} ended with {proc.returncode} before painting")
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
            return {"mapped_ms": None if mapped is None else mapped * 1000, "paint_ms": None}
        out = {"mapped_ms": mapped * 1000, "paint_ms": painted * 1000, "poll_ms": (painted - before) * 1000}
        if measure:
            time.sleep(settle)
            mem = memory(proc.pid)
            alone = alone_pss(proc.pid)
            out.update(pss_mib=mem["pss"], uss_mib=mem["uss"], per_process=mem["per_process"],
                       compositing_off=web_engine_setting(proc.pid), alone_mib=alone and alone["pss"])
        return out
    finally:
        _end(proc)


# ---- 2: memory and CPU while the page polls (WebDriver) -----------------------------

def parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return int(stat[stat.rindex(")") + 2:].split()[1])


def find_app(root_pid, name):
    for p in tree(root_pid):
        if comm(p) == name[:15]:
            return p
    return None


def sample(pid, seconds, every=1.0, outer=None):
    """Memory of `pid`'s tree every `every` seconds, and the CPU of that
    tree (and of `outer`'s tree beside it) over the whole time."""
    pss, uss, last = [], [], {}
    cpu0 = cpu_snapshot(tree(pid))
    outer0 = cpu_snapshot(tree(outer)) if outer else {}
    t0 = time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        mem = memory(pid)
        pss.append(mem["pss"])
        uss.append(mem["uss"])
        last = mem["per_process"]
        time.sleep(every)
    wall = time.monotonic() - t0
    cpu, cpu_per = cpu_percent(cpu0, cpu_snapshot(tree(pid)), wall)
    alone = alone_pss(pid)
    out = {"mean": statistics.mean(pss), "max": max(pss), "uss_mean": statistics.mean(uss),
           "uss_max": max(uss), "per_process": last, "series": pss, "cpu": cpu, "cpu_per_process": cpu_per,
           "alone": alone and alone["pss"]}
    if outer:
        whole, _ = cpu_percent(outer0, cpu_snapshot(tree(outer)), wall)
        out["cpu_outside"] = whole - cpu
    return out


def moving_levels(scen):
    """The controller's levels change every 100 ms, so that every reading
    the page shows differs from the one before and the meters move."""
    steps = [{"after_ms": 100, "levels_db": [-6 - i, -7 - i, -3 - i, -4 - i, -12 - i, -14 - i, -24 - i]}
             for i in range(0, 24, 3)]
    scen["devices"][0]["monitor"] = {"levels_db": steps[-1]["levels_db"], "steps": steps, "repeat": True}
    return scen


def floor_meters_cpu(floor, display, env, seconds):
    """CPU of the floor while its page moves eight meters ten times a second."""
    proc = subprocess.Popen([floor, "--same-compositing", "--meters"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(4)
        before, t0 = cpu_snapshot(tree(proc.pid)), time.monotonic()
        time.sleep(seconds)
        return cpu_percent(before, cpu_snapshot(tree(proc.pid)), time.monotonic() - t0)
    finally:
        _end(proc)


def polling_session(bindir, env, poll_seconds, shots=None):
    """Memory and CPU with the page idle and while its "Live levels" panel
    polls, the program driven through WebKitWebDriver under the emulator.
    With `shots`, screenshots of each panel are saved there."""
    with tempfile.TemporaryDirectory(prefix="window-bench-") as tmp:
        scen = os.path.join(tmp, "scenario.json")
        with open(scen, "w") as f:
            json.dump(moving_levels(scenario(0)), f)
        # The program is started through a shell that notes the wall-clock
        # time of the start, for the page's own timeline below.
        spawned = os.path.join(tmp, "spawned")
        start = os.path.join(tmp, "start-suite")
        with open(start, "w") as f:
            f.write(f"#!/bin/sh\ndate +%s%N > '{spawned}'\nexec '{window_program(bindir)}' \"$@\"\n")
        os.chmod(start, 0o755)
        command = [os.path.join(bindir, "tonvexa-emulate"), scen, "--", start]
        if shots:
            os.makedirs(shots, exist_ok=True)
            os.environ["TONVEXA_E2E_ARTIFACTS"] = os.path.abspath(shots)
        with AppSession(command, env=env, name="window") as s:
            app = s.wait_until(lambda: find_app(s.driver.pid, WINDOW_PROGRAM), what=f"{WINDOW_PROGRAM} to start")
            emulator = parent(app)  # the emulator runs the program as its child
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
            if shots:
                s.screenshot("devices")
            idle = sample(app, 5, outer=emulator)
            s.click(s.find("#tab-levels"))
            s.wait_until(lambda: s.execute("const v = document.querySelector('[data-meter-value]');"
                                           "return !!v && v.textContent.trim() !== '—';"),
                         timeout=15, what="the first reading on the meters")
            time.sleep(2)
            polling = sample(app, poll_seconds, outer=emulator)
            rate = s.execute("const r = document.getElementById('monitor-rate'); return r ? r.textContent : '';")
            if shots:
                s.screenshot("levels")
                for tab in ("hid", "firmware", "flash"):
                    with contextlib.suppress(Exception):
                        s.click(s.find(f"#tab-{tab}"))
                        time.sleep(0.5)
                        s.screenshot(tab)
            return {"idle": idle, "polling": polling, "page_rate": rate, "timeline": timeline}


# ---- report -----------------------------------------------------------------------------

def med(runs, key):
    values = [r[key] for r in runs if r.get(key) is not None]
    return statistics.median(values) if values else None


def fmt(v, digits=0):
    return "-" if v is None else f"{v:.{digits}f}"


def ratio(a, b):
    return None if a is None or not b else a / b


def per_process_text(per):
    return ", ".join(f"{k} {v:.0f}" for k, v in sorted(per.items(), key=lambda kv: -kv[1]))


def median_per_process(runs):
    names = {n for r in runs for n in r.get("per_process", {})}
    return {n: statistics.median([r["per_process"].get(n, 0.0) for r in runs if "per_process" in r]) for n in names}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    ap.add_argument("--floor", help="the floor program (default BIN/../bench/window-floor)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--drop-runs", type=int, default=3, help="starts behind the silent resolver")
    ap.add_argument("--poll-seconds", type=float, default=10.0)
    ap.add_argument("--app", help="program to spawn for the first-paint runs (default BIN/tonvexa-suite)")
    ap.add_argument("--no-polling", action="store_true", help="skip the WebDriver part")
    ap.add_argument("--no-drop", action="store_true", help="skip the silent-resolver part")
    ap.add_argument("--shots", metavar="DIR", help="save screenshots of each panel there (WebDriver part)")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="extra environment of the program and the floor (e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1)")
    opt = ap.parse_args()
    app = opt.app or os.path.join(opt.bin, "tonvexa-suite")
    floor = opt.floor or os.path.join(os.path.dirname(os.path.abspath(opt.bin)), "bench", "window-floor")
    for program in (app, floor):
        if not os.access(program, os.X_OK):
            print(f"window_bench: {program} not built", file=sys.stderr)
            return 2
    if not shutil.which("Xvfb"):
        print("window_bench: Xvfb not installed", file=sys.stderr)
        return 2

    extra = dict(item.partition("=")[::2] for item in opt.env)
    load_before = os.getloadavg()
    xvfb = Xvfb()
    env = dict(os.environ, DISPLAY=xvfb.display, GDK_BACKEND="x11", **extra)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("TONVEXA_AUTOMATION", None)
    kinds = [("program", [app]), ("floor", [floor, "--same-compositing"]), ("floor_webkit", [floor])]
    labels = {"program": "program", "floor": "floor", "floor_webkit": "floor, WebKit as it comes"}
    runs = {k: [] for k, _ in kinds}
    figures = {}
    try:
        for i in range(opt.runs):
            # In turn, each first in one run out of three.
            for k, command in kinds[i % 3:] + kinds[:i % 3]:
                r = first_paint(command, xvfb.display, env)
                if r["paint_ms"] is None:
                    raise RuntimeError(f"{labels[k]}: no first paint within the time-out")
                runs[k].append(r)
                print(f"run {i + 1} {labels[k]:26}: mapped {r['mapped_ms']:5.0f} ms  first paint {r['paint_ms']:5.0f} ms"
                      f" (± {r['poll_ms']:.1f})  PSS {r['pss_mib']:4.0f} MiB ({per_process_text(r['per_process'])}),"
                      f" USS {r['uss_mib']:.0f}", flush=True)

        drop = []
        if not opt.no_drop:
            helper = os.path.join(ROOT, "bench", "window", "drop_resolver.py")
            with tempfile.TemporaryDirectory(prefix="window-bench-drop-") as tmp:
                for i in range(opt.drop_runs):
                    count = os.path.join(tmp, f"count-{i}")
                    r = first_paint([sys.executable, helper, "--count-file", count, "--", app], xvfb.display, env,
                                    timeout=30.0, measure=False)
                    try:
                        with open(count) as f:
                            r["dropped"] = int(f.read())
                    except (OSError, ValueError):
                        r["dropped"] = None
                    drop.append(r)
                    print(f"run {i + 1} behind a silent resolver: first paint {fmt(r['paint_ms'])} ms "
                          f"({r['dropped']} queries dropped)", flush=True)

        floor_cpu = None
        if not opt.no_polling:
            floor_cpu = floor_meters_cpu(floor, xvfb.display, env, opt.poll_seconds)
        polled = None
        if not opt.no_polling:
            polled = polling_session(opt.bin, extra, opt.poll_seconds, opt.shots)
    finally:
        xvfb.close()
    load_after = os.getloadavg()

    # ---- the table
    p, f, w = runs["program"], runs["floor"], runs["floor_webkit"]
    rows = []

    def row(what, a, b=None, c=None, digits=0, show_ratio=True):
        rows.append((what, fmt(a, digits), fmt(b, digits), fmt(ratio(a, b), 2) if show_ratio else "", fmt(c, digits)))

    def comp(rs):
        values = {r.get("compositing_off") for r in rs}
        v = values.pop() if len(values) == 1 else "mixed"
        return "as WebKit decides" if v is None else f"variable = {v}"

    rows.append(("compositing (web process)", comp(p), comp(f), "", comp(w)))
    row("spawn to first paint, median ms", med(p, "paint_ms"), med(f, "paint_ms"), med(w, "paint_ms"))
    row("  fastest ms", *(min((r["paint_ms"] for r in rs), default=None) for rs in (p, f, w)))
    row("  slowest ms", *(max((r["paint_ms"] for r in rs), default=None) for rs in (p, f, w)))
    row("window mapped, median ms", med(p, "mapped_ms"), med(f, "mapped_ms"), med(w, "mapped_ms"))
    row("PSS idle, all processes, MiB", med(p, "pss_mib"), med(f, "pss_mib"), med(w, "pss_mib"))
    pp, fp, wp = median_per_process(p), median_per_process(f), median_per_process(w)
    floor_names = {"tonvexa-suite": "window-floor"}
    for name in sorted(pp, key=lambda n: -pp[n]):
        other = floor_names.get(name, name)
        row(f"  {name}", pp[name], fp.get(other), wp.get(other))
    row("USS idle, all processes, MiB", med(p, "uss_mib"), med(f, "uss_mib"), med(w, "uss_mib"))
    row("PSS idle as if alone on the machine, MiB", med(p, "alone_mib"), med(f, "alone_mib"), med(w, "alone_mib"))
    if polled:
        for what in ("idle", "polling"):
            s = polled[what]
            label = "device view idle" if what == "idle" else "levels polling"
            row(f"driven, {label}: PSS mean MiB", s["mean"], show_ratio=False)
            row(f"  PSS max MiB", s["max"], show_ratio=False)
            row(f"  PSS as if alone, at the end, MiB", s["alone"], show_ratio=False)
            for name, v in sorted(s["per_process"].items(), key=lambda kv: -kv[1]):
                row(f"  {name}", v, show_ratio=False)
            if what == "polling" and floor_cpu:
                row(f"  CPU, program's processes, % of one core", s["cpu"], floor_cpu[0], digits=1)
            else:
                row(f"  CPU, program's processes, % of one core", s["cpu"], digits=1, show_ratio=False)
            for name, v in sorted(s["cpu_per_process"].items(), key=lambda kv: -kv[1]):
                row(f"    {name}", v, digits=1, show_ratio=False)
            if "cpu_outside" in s:
                row(f"  CPU, the emulator, % of one core", s["cpu_outside"], digits=1, show_ratio=False)
        rows.append(("page's reading rate", polled["page_rate"] or "-", "", "", ""))
    if drop:
        painted = [r["paint_ms"] for r in drop if r["paint_ms"] is not None]
        row("silent resolver: first paint, median ms",
            statistics.median(painted) if len(painted) == len(drop) else None, show_ratio=False)
        row("  slowest ms (- : none within 30 s)", max(painted) if len(painted) == len(drop) else None,
            show_ratio=False)

    head = ("", labels["program"], labels["floor"], "ratio", labels["floor_webkit"])
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
    print(f"\nload average (1, 5, 15 min): before {load_before[0]:.1f} {load_before[1]:.1f} {load_before[2]:.1f}, "
          f"after {load_after[0]:.1f} {load_after[1]:.1f} {load_after[2]:.1f} ({os.cpu_count()} CPUs)")
    for r in [head] + rows:
        print("  ".join([r[0].ljust(widths[0])] + [r[i].rjust(widths[i]) for i in range(1, 5)]))
    if polled:
        for what in ("idle", "polling"):
            print(f"PSS samples {what}, 1 s apart (MiB): " + " ".join(f"{v:.0f}" for v in polled[what]["series"]))
        t = polled["timeline"]
        nav = t["origin"] - t["spawn"]
        print(f"the page's own timeline (one start, driven): navigation starts {nav:.0f} ms after the spawn; "
              f"document loaded +{t['load']:.0f} ms; {t['paint_kind']} +{t['paint']:.0f} ms "
              f"(= {nav + t['paint']:.0f} ms after the spawn)")

    figures["window.spawn_to_first_paint_ms"] = med(p, "paint_ms")
    figures["window.spawn_to_mapped_ms"] = med(p, "mapped_ms")
    figures["window.floor_first_paint_ms"] = med(f, "paint_ms")
    figures["window.first_paint_vs_floor"] = ratio(med(p, "paint_ms"), med(f, "paint_ms"))
    figures["window.floor_webkit_first_paint_ms"] = med(w, "paint_ms")
    figures["window.pss_idle_mib"] = med(p, "pss_mib")
    figures["window.uss_idle_mib"] = med(p, "uss_mib")
    figures["window.floor_pss_idle_mib"] = med(f, "pss_mib")
    figures["window.pss_idle_vs_floor"] = ratio(med(p, "pss_mib"), med(f, "pss_mib"))
    figures["window.floor_webkit_pss_idle_mib"] = med(w, "pss_mib")
    figures["window.alone_pss_idle_mib"] = med(p, "alone_mib")
    figures["window.floor_alone_pss_idle_mib"] = med(f, "alone_mib")
    figures["window.alone_pss_idle_vs_floor"] = ratio(med(p, "alone_mib"), med(f, "alone_mib"))
    if polled:
        t = polled["timeline"]
        figures["window.spawn_to_navigation_ms"] = t["origin"] - t["spawn"]
        figures["window.navigation_to_fcp_ms"] = t["paint"]
        figures["window.pss_emulated_idle_mib"] = polled["idle"]["mean"]
        figures["window.pss_polling_mib"] = polled["polling"]["mean"]
        figures["window.pss_polling_max_mib"] = polled["polling"]["max"]
        figures["window.uss_polling_mib"] = polled["polling"]["uss_mean"]
        figures["window.alone_pss_polling_mib"] = polled["polling"]["alone"]
        figures["window.cpu_idle_percent"] = polled["idle"]["cpu"]
        figures["window.cpu_polling_percent"] = polled["polling"]["cpu"]
        if floor_cpu:
            figures["window.floor_meters_cpu_percent"] = floor_cpu[0]
            figures["window.cpu_polling_vs_floor"] = ratio(polled["polling"]["cpu"], floor_cpu[0])
    if drop:
        painted = [r["paint_ms"] for r in drop if r["paint_ms"] is not None]
        # A start that never painted counts as the time-out.
        figures["window.silent_resolver_first_paint_ms"] = statistics.median(
            painted + [30000.0] * (len(drop) - len(painted)))
    print()
    for k, v in figures.items():
        if v is not None:
            print(f"figure {k} {v:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
