#!/usr/bin/env python3
"""Compiles the Windows resource script with the MinGW resource compiler and
checks what the executable would carry: the version block 1.2.5.0 with its
string table (language 1033), icon group 32512 with six 32-bit PNG images of
32, 16, 24, 48, 64 and 256 pixels in this order, and the manifest with its
common-controls 6.0.0.0 dependency.

Usage: windows_resources_test.py WINDRES SOURCE_DIR WORK_DIR
"""

import os
import struct
import subprocess
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def read_id(data, at):
    if struct.unpack_from("<H", data, at)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, at + 2)[0], at + 4
    end = at
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[at:end].decode("utf-16-le"), end + 2


def parse_res(data):
    """The resources of a .res file: {(type, name): (language, bytes)}."""
    out = {}
    at = 0
    while at < len(data):
        size, header = struct.unpack_from("<II", data, at)
        kind, p = read_id(data, at + 8)
        name, p = read_id(data, p)
        p = (p + 3) & ~3
        _, _, language = struct.unpack_from("<IHH", data, p)
        body = data[at + header : at + header + size]
        if size:
            out[(kind, name)] = (language, body)
        at = (at + header + size + 3) & ~3
    return out


def version_strings(block):
    """The key/value texts of a VS_VERSIONINFO block, walked recursively."""
    found = {}

    def walk(at, end):
        while at + 6 <= end:
            length, value_length, kind = struct.unpack_from("<HHH", block, at)
            if length == 0:
                return
            key, p = read_id(block, at + 6)
            p = (p + 3) & ~3
            if kind == 1 and value_length:
                found[key] = block[p : p + 2 * value_length].decode("utf-16-le").rstrip("\0")
                p += 2 * value_length
            else:
                p += value_length
            p = (p + 3) & ~3
            walk(p, at + length)
            at = (at + length + 3) & ~3

    walk(0, len(block))
    return found


def main():
    windres, source, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "tonvexa.res")
    rc_dir = os.path.join(source, "src", "config", "resources")
    subprocess.run(
        [windres, "--preprocessor=cpp", "-I", os.path.join(source, "icons"), "-I", rc_dir,
         "-i", os.path.join(rc_dir, "tonvexa.rc"), "-O", "res", "-o", out],
        check=True, timeout=60)
    with open(out, "rb") as f:
        res = parse_res(f.read())
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    # Version block.
    language, block = res.get((RT_VERSION, 1), (None, b""))
    check(language == 1033, f"version block language {language}")
    fixed = block.find(struct.pack("<I", 0xFEEF04BD))
    check(fixed > 0, "no fixed file info")
    if fixed > 0:
        _, fv_ms, fv_ls, pv_ms, pv_ls = struct.unpack_from("<IIIII", block, fixed + 4)
        check((fv_ms, fv_ls) == ((1 << 16) | 2, 5 << 16), f"file version {fv_ms:#x} {fv_ls:#x}")
        check((pv_ms, pv_ls) == ((1 << 16) | 2, 5 << 16), f"product version {pv_ms:#x} {pv_ls:#x}")
        file_type = struct.unpack_from("<I", block, fixed + 4 + 32)[0]
        check(file_type == 1, f"file type {file_type} (want an application)")
    strings = version_strings(block)
    want = {"CompanyName": "Arvello Technology", "FileDescription": "Tonvexa", "FileVersion": "1.2.5",
            "ProductName": "Tonvexa", "ProductVersion": "1.2.5"}
    for key, value in want.items():
        check(strings.get(key) == value, f"{key} = {strings.get(key)!r}")
    check("040904b0" in block.decode("utf-16-le", "replace"), "string table not in language 1033")

    # Icon group 32512: six images, 32-bit, PNG, in the given order.
    _, group = res.get((RT_GROUP_ICON, 32512), (None, b""))
    check(len(group) >= 6, "no icon group 32512")
    if len(group) >= 6:
        _, kind, count = struct.unpack_from("<HHH", group, 0)
        check(kind == 1 and count == 6, f"icon group kind {kind} count {count}")
        sizes = []
        for i in range(count):
            w, h, _, _, planes, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            image = res.get((RT_ICON, icon_id), (None, b""))[1]
            check(image.startswith(b"\x89PNG\r\n\x1a\n"), f"icon {icon_id} is not a PNG")
            check(bits == 32, f"icon {icon_id} has {bits} bits")
            check(len(image) == size, f"icon {icon_id} size {len(image)} != {size}")
            png_w, png_h = struct.unpack_from(">II", image, 16) if len(image) >= 24 else (0, 0)
            check((png_w, png_h) == (w or 256, h or 256), f"icon {icon_id}: {png_w}x{png_h} vs {w}x{h}")
            sizes.append(png_w)
        check(sizes == [32, 16, 24, 48, 64, 256], f"icon sizes {sizes}")

    # Manifest: the common-controls 6.0.0.0 dependency, any processor, any language.
    _, manifest = res.get((RT_MANIFEST, 1), (None, b""))
    text = manifest.decode("utf-8", "replace")
    for piece in ['name="Microsoft.Windows.Common-Controls"', 'version="6.0.0.0"', 'processorArchitecture="*"',
                  'language="*"', 'type="win32"']:
        check(piece in text, f"manifest lacks {piece}")

    for f in failures:
        print("FAIL:", f)
    print("windows resources:", "bad" if failures else "ok", f"({len(res)} resources)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
