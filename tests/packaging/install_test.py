#!/usr/bin/env python3
"""`cmake --install` of a build into a temporary prefix, and staged with
DESTDIR as a package build does: the program and nothing else in bin, the
desktop entry (naming the installed program, accepted by
desktop-file-validate), the icon in every hicolor size, the udev rules as
they stand in the source; nothing world-writable.

    install_test.py BUILD_DIR SOURCE_DIR
"""

import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

APP_ID = "com.arvello.tonvexa"
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]
RULES = "70-tonvexa-suite.rules"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def desktop_entry(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if not lines or lines[0] != "[Desktop Entry]":
        return None
    for line in lines[1:]:
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            values[key] = value
    return values


def check_tree(root, prefix, source, failures):
    """The installed files under `root` (the prefix, or DESTDIR + prefix);
    `prefix` is what the entry must name."""
    def fail(text):
        failures.append(f"{root}: {text}")

    bindir = os.path.join(root, "bin")
    programs = sorted(os.listdir(bindir)) if os.path.isdir(bindir) else []
    if programs != ["tonvexa-suite"]:
        fail(f"bin holds {programs}, expected only tonvexa-suite")
    program = os.path.join(bindir, "tonvexa-suite")
    if not os.access(program, os.X_OK):
        fail("bin/tonvexa-suite is not executable")

    entry_path = os.path.join(root, "share", "applications", APP_ID + ".desktop")
    entry = desktop_entry(entry_path) if os.path.exists(entry_path) else None
    if entry is None:
        fail(f"no desktop entry at {entry_path}")
    else:
        expected_exec = os.path.join(prefix, "bin", "tonvexa-suite")
        for key, want in (("Type", "Application"), ("Name", "Tonvexa Suite"), ("Exec", expected_exec),
                          ("Icon", APP_ID), ("Terminal", "false"), ("StartupWMClass", "tonvexa-suite")):
            if entry.get(key) != want:
                fail(f"desktop entry {key}={entry.get(key)!r}, expected {want!r}")
        validator = shutil.which("desktop-file-validate")
        if validator:
            r = subprocess.run([validator, entry_path], capture_output=True, text=True)
            if r.returncode != 0 or r.stdout.strip():
                fail(f"desktop-file-validate: {r.stdout.strip()} {r.stderr.strip()}")
        else:
            print("note: desktop-file-validate not installed (scripts/setup-deps installs it)")

    for size in ICON_SIZES:
        icon = os.path.join(root, "share", "icons", "hicolor", f"{size}x{size}", "apps", APP_ID + ".png")
        if not os.path.exists(icon):
            fail(f"no {size}x{size} icon")
        elif png_size(icon) != (size, size):
            fail(f"{icon} is {png_size(icon)}, not {size}x{size}")

    rules = os.path.join(root, "lib", "udev", "rules.d", RULES)
    if not os.path.exists(rules):
        fail(f"no udev rules at {rules}")
    else:
        with open(rules, "rb") as a, open(os.path.join(source, "packaging", "udev", RULES), "rb") as b:
            if a.read() != b.read():
                fail("the installed udev rules differ from the source")

    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(top, name)
            if os.lstat(p).st_mode & stat.S_IWOTH and not os.path.islink(p):
                fail(f"{p} is world-writable")


def install(build, prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    r = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(f"cmake --install failed: {r.stdout}{r.stderr}")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, source = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="tonvexa-install-") as tmp:
        os.umask(0o022)
        prefix = os.path.join(tmp, "prefix")
        install(build, prefix)
        check_tree(prefix, prefix, source, failures)

        stage = os.path.join(tmp, "stage")
        install(build, "/usr", destdir=stage)
        check_tree(os.path.join(stage, "usr"), "/usr", source, failures)
        outside = sorted(os.listdir(stage))
        if outside != ["usr"]:
            failures.append(f"staged install wrote outside /usr: {outside}")
    for f in failures:
        print("FAIL", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
