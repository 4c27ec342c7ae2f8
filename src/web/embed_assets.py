#!/usr/bin/env python3
"""Builds the compiled-in asset table of the embedded page.

Every file below the page directory becomes one entry keyed by its path
("/index.html", "/logo/144.png"), stored as one Brotli stream of its own
(the `brotli` tool, quality 11). The keys go into a hash-and-displace
perfect-hash table, so a lookup is one keyed hash, one step in the
displacement table and one key comparison. Written alongside: the
content-security-policy hashes (the global one of the bridge script, and the
inline scripts of each HTML page).

The C++ file is only rewritten when its content changes, and compressed
files are cached by the SHA-256 of their input, so an unchanged page costs
nothing on the next build.

Usage: embed_assets.py --out FILE --cache DIR --bridge-script FILE
                       DIR[=PREFIX] [DIR[=PREFIX] ...]
Directories later on the line add only the keys the earlier ones lack.
"""

import argparse
import base64
import hashlib
import os
import re
import subprocess
import sys

MASK64 = (1 << 64) - 1
FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
LAMBDA = 5  # keys per displacement bucket


def splitmix(x):
    x = (x + 0x9E3779B97F4A7C15) & MASK64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK64
    return x ^ (x >> 31)


def key_hashes(key: bytes, seed: int):
    """The same three values as phf_hashes() in web/asset_table.cpp."""
    h = FNV_OFFSET ^ seed
    for b in key:
        h ^= b
        h = (h * FNV_PRIME) & MASK64
    a = splitmix(h)
    b = splitmix(a)
    return a >> 32, a & 0xFFFFFFFF, b & 0xFFFFFFFF


def build_phf(keys):
    n = len(keys)
    buckets_len = max(1, (n + LAMBDA - 1) // LAMBDA)
    for seed in range(1, 1 << 16):
        hashes = [key_hashes(k, seed) for k in keys]
        buckets = [[] for _ in range(buckets_len)]
        for i, (g, _, _) in enumerate(hashes):
            buckets[g % buckets_len].append(i)
        order = sorted(range(buckets_len), key=lambda b: -len(buckets[b]))
        disps = [(0, 0)] * buckets_len
        slots = [None] * n
        ok = True
        for b in order:
            if not buckets[b]:
                continue
            placed = False
            for d1 in range(n):
                for d2 in range(n):
                    idx = [((hashes[i][1] + d1 * hashes[i][2] + d2) & MASK64) % n for i in buckets[b]]
                    if len(set(idx)) != len(idx) or any(slots[j] is not None for j in idx):
                        continue
                    for i, j in zip(buckets[b], idx):
                        slots[j] = i
                    disps[b] = (d1, d2)
                    placed = True
                    break
                if placed:
                    break
            if not placed:
                ok = False
                break
        if ok:
            return seed, disps, slots
    sys.exit("embed_assets: no perfect hash found")


def csp_hash(data: bytes) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode() + "'"


INLINE_SCRIPT = re.compile(rb"<script(?![^>]*\bsrc=)[^>]*>(.*?)</script>", re.S | re.I)


def compress(path: str, cache: str) -> bytes:
    with open(path, "rb") as f:
        plain = f.read()
    digest = hashlib.sha256(plain).hexdigest()
    cached = os.path.join(cache, digest + ".br")
    if not os.path.exists(cached):
        out = subprocess.run(["brotli", "-c", "-q", "11", "-w", "24", path], check=True, stdout=subprocess.PIPE).stdout
        tmp = cached + ".tmp"
        with open(tmp, "wb") as f:
            f.write(out)
        os.replace(tmp, cached)
    return cached


def collect(sources):
    files = {}
    for source in sources:
        directory, _, prefix = source.partition("=")
        prefix = "/" + prefix.strip("/") if prefix.strip("/") else ""
        for root, dirs, names in os.walk(directory):
            dirs.sort()
            for name in sorted(names):
                full = os.path.join(root, name)
                rel = os.path.relpath(full, directory).replace(os.sep, "/")
                key = prefix + "/" + rel
                files.setdefault(key, full)
    return files


def c_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--bridge-script", required=True)
    ap.add_argument("sources", nargs="+")
    args = ap.parse_args()
    os.makedirs(args.cache, exist_ok=True)

    files = collect(args.sources)
    if "/index.html" not in files:
        sys.exit("embed_assets: the page has no index.html")
    keys = sorted(files)
    seed, disps, slots = build_phf([k.encode() for k in keys])

    with open(args.bridge_script, "rb") as f:
        global_hashes = [csp_hash(f.read())]
    page_hashes = {}
    for key in keys:
        if key.endswith(".html"):
            with open(files[key], "rb") as f:
                found = [csp_hash(m) for m in INLINE_SCRIPT.findall(f.read()) if m.strip()]
            if found:
                page_hashes[key] = found

    out = []
    out.append("// Generated by src/web/embed_assets.py from the page's built files. Do not edit.")
    out.append('#include "web/asset_table.hpp"')
    out.append("")
    # The compressed bytes go in read-only data as they are.
    out.append("__asm__(")
    out.append('    ".section .rodata\\n"')
    for i, key in enumerate(keys):
        cached = compress(files[key], args.cache)
        out.append(f'    ".balign 16\\n.globl tonvexa_asset_{i}\\ntonvexa_asset_{i}:\\n"')
        out.append(f'    ".incbin \\"{os.path.abspath(cached)}\\"\\n"')
        out.append(f'    "tonvexa_asset_{i}_end:\\n.globl tonvexa_asset_{i}_end\\n"')
    out.append('    ".previous\\n");')
    out.append("")
    out.append('extern "C" {')
    for i in range(len(keys)):
        out.append(f"extern const unsigned char tonvexa_asset_{i}[];")
        out.append(f"extern const unsigned char tonvexa_asset_{i}_end[];")
    out.append("}")
    out.append("")
    out.append("namespace tonvexa {")
    out.append("")
    out.append("namespace {")
    out.append("const AssetEntry entries[] = {")
    for j in range(len(keys)):
        i = slots[j]
        out.append(f"    {{{c_string(keys[i])}, tonvexa_asset_{i}, tonvexa_asset_{i}_end}},")
    out.append("};")
    out.append("const PhfDisplacement displacements[] = {")
    for d1, d2 in disps:
        out.append(f"    {{{d1}u, {d2}u}},")
    out.append("};")
    out.append("const std::string_view global_hashes[] = {")
    for h in global_hashes:
        out.append(f"    {c_string(h)},")
    out.append("};")
    page_lists = []
    for n, (key, hashes) in enumerate(sorted(page_hashes.items())):
        out.append(f"const std::string_view page_hashes_{n}[] = {{{', '.join(c_string(h) for h in hashes)}}};")
        page_lists.append((key, n, len(hashes)))
    out.append("const PageHashes pages[] = {")
    for key, n, count in page_lists:
        out.append(f"    {{{c_string(key)}, {{page_hashes_{n}, {count}}}}},")
    if not page_lists:
        out.append('    {"", {}},  // no page has inline scripts')
    out.append("};")
    out.append("}  // namespace")
    out.append("")
    out.append("const AssetTable& embedded_asset_table() {")
    out.append("    static const AssetTable table{")
    out.append(f"        {seed}u, entries, displacements, global_hashes,")
    out.append(f"        std::span<const PageHashes>(pages, {len(page_lists)}),")
    out.append("    };")
    out.append("    return table;")
    out.append("}")
    out.append("")
    out.append("}  // namespace tonvexa")
    text = "\n".join(out) + "\n"

    try:
        with open(args.out) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
