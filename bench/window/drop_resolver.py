#!/usr/bin/env python3
"""Runs a program behind a name resolver that drops every query.

    drop_resolver.py [--count-file FILE] -- PROGRAM [ARGS...]

The program runs in a network namespace of its own (only the loopback
interface, so nothing it sends leaves the machine) and a mount namespace in
which /etc/resolv.conf names a resolver on 127.0.0.53. That resolver, this
script, reads every query and answers none, as a captive or broken network
does: each name lookup of the program waits for the resolver's time-out.
Unix sockets (the X server's) are reached as usual.

It needs `unshare` (util-linux) and `ip` (iproute2); as root it uses them
directly, otherwise inside a user namespace (where the system allows them).
The script stays the program's parent and ends with its exit status; the
number of queries dropped goes to --count-file at the end.
"""

import argparse
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

INSIDE = "TONVEXA_DROP_RESOLVER_INSIDE"
RESOLVER = "127.0.0.53"


def outside(opt, rest):
    if not shutil.which("unshare") or not shutil.which("ip"):
        sys.exit("drop_resolver: needs unshare and ip")
    user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    cmd = ["unshare", *user, "--net", "--mount", "--", sys.executable, os.path.abspath(__file__)]
    if opt.count_file:
        cmd += ["--count-file", opt.count_file]
    os.environ[INSIDE] = "1"
    os.execvp(cmd[0], cmd + ["--", *rest])


def inside(opt, rest):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # A second loopback address: the C library asks for IPv4 names only
    # where some address other than 127.0.0.1 is configured (AI_ADDRCONFIG);
    # with none it fails every lookup at once, without a query.
    subprocess.run(["ip", "addr", "add", f"{RESOLVER}/8", "dev", "lo"], check=True)
    conf = tempfile.NamedTemporaryFile("w", prefix="resolv-", suffix=".conf", delete=False)
    conf.write(f"nameserver {RESOLVER}\noptions timeout:5 attempts:2\n")
    conf.close()
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((RESOLVER, 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((RESOLVER, 53))
    tcp.listen(16)

    env = dict(os.environ)
    env.pop(INSIDE, None)
    child = subprocess.Popen(rest, env=env)
    # Passed on to the program, so that ending this script ends it in order.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda s, _f: child.send_signal(s))

    sel = selectors.DefaultSelector()
    sel.register(udp, selectors.EVENT_READ)
    sel.register(tcp, selectors.EVENT_READ)
    held = []  # accepted TCP connections, held open and never answered
    dropped = 0
    while child.poll() is None:
        for key, _ in sel.select(timeout=0.2):
            if key.fileobj is udp:
                udp.recvfrom(4096)
                dropped += 1
            elif key.fileobj is tcp:
                conn, _ = tcp.accept()
                held.append(conn)
                dropped += 1
    for conn in held:
        conn.close()
    os.unlink(conf.name)
    if opt.count_file:
        with open(opt.count_file, "w") as f:
            f.write(f"{dropped}\n")
    return child.returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count-file")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    opt = ap.parse_args()
    rest = opt.command[1:] if opt.command[:1] == ["--"] else opt.command
    if not rest:
        ap.error("no program given")
    if os.environ.get(INSIDE) != "1":
        outside(opt, rest)
    return inside(opt, rest)


if __name__ == "__main__":
    sys.exit(main())
