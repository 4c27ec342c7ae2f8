#!/usr/bin/env python3
"""The udev rules file gives the seat's user access (the uaccess tag) to
exactly the controllers (8888:any) and the boot loader (0000:2244), their
USB device nodes and their hidraw nodes, and to nothing else; it changes no
mode, owner or group.

The rules are parsed and run against a table of devices as the kernel
describes them in sysfs (the device's own attributes, then its parents'),
with udev's matching: ATTR on the device, ATTRS on one device of the chain
(all ATTRS keys of a rule on the same one), glob patterns with "|"
alternatives, GOTO/LABEL. A key this evaluator does not know fails the test
rather than being passed over.

    udev_rules_test.py RULES_FILE
"""

import fnmatch
import os
import re
import sys

MATCH_KEYS = {"ACTION", "SUBSYSTEM", "KERNEL", "DEVPATH", "DRIVER", "ENV", "ATTR", "ATTRS", "SUBSYSTEMS", "KERNELS",
              "DRIVERS", "TAG"}
ASSIGN_KEYS = {"TAG", "GOTO", "LABEL", "MODE", "OWNER", "GROUP"}
PARENT_KEYS = {"ATTRS", "SUBSYSTEMS", "KERNELS", "DRIVERS"}
TOKEN = re.compile(r'\s*([A-Z_]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*(,|$)')


def parse(text):
    """The rules as lists of (key, attribute, operator, value), one per rule line."""
    rules = []
    logical = ""
    for number, line in enumerate(text.splitlines(), 1):
        if line.endswith("\\"):
            logical += line[:-1]
            continue
        logical += line
        stripped, logical = logical.strip(), ""
        if not stripped or stripped.startswith("#"):
            continue
        keys, pos = [], 0
        while pos < len(stripped):
            m = TOKEN.match(stripped, pos)
            if not m:
                raise SyntaxError(f"line {number}: cannot read {stripped[pos:]!r}")
            key, attr, op, value = m.group(1), m.group(2), m.group(3), m.group(4)
            known = MATCH_KEYS if op in ("==", "!=") else ASSIGN_KEYS
            if key not in known:
                raise SyntaxError(f"line {number}: key {key}{op} is not known here")
            keys.append((key, attr, op, value))
            pos = m.end()
        rules.append((number, keys))
    return rules


def glob(pattern, value):
    return value is not None and any(fnmatch.fnmatchcase(value, p) for p in pattern.split("|"))


def own_value(device, key, attr):
    if key == "ENV":
        return device["env"].get(attr)
    if key == "ATTR":
        return device["attrs"].get(attr)
    if key == "TAG":
        return None
    return {"ACTION": device["action"], "SUBSYSTEM": device["subsystem"], "KERNEL": device["kernel"],
            "DEVPATH": device.get("devpath"), "DRIVER": device.get("driver")}[key]


def chain_value(node, key, attr):
    if key == "ATTRS":
        return node["attrs"].get(attr)
    return {"SUBSYSTEMS": node["subsystem"], "KERNELS": node["kernel"], "DRIVERS": node.get("driver")}[key]


def run(rules, device):
    """Runs the rules on one event; the tags, mode, owner and group set."""
    result = {"tags": set(), "mode": None, "owner": None, "group": None}
    goto = None
    for _, keys in rules:
        label = next((v for k, _, _, v in keys if k == "LABEL"), None)
        if goto is not None:
            if label == goto:
                goto = None
            continue
        matches = [k for k in keys if k[2] in ("==", "!=")]
        own = [k for k in matches if k[0] not in PARENT_KEYS]
        ok = True
        for key, attr, op, pattern in own:
            value = own_value(device, key, attr)
            if key == "TAG":
                value_hit = any(glob(pattern, t) for t in result["tags"])
            else:
                value_hit = glob(pattern, value)
            ok = ok and (value_hit if op == "==" else not value_hit)
        parents = [k for k in matches if k[0] in PARENT_KEYS]
        if ok and parents:
            chain = [device] + device["parents"]
            ok = any(all(glob(p, chain_value(n, k, a)) == (op == "==") for k, a, op, p in parents) for n in chain)
        if not ok:
            continue
        for key, attr, op, value in keys:
            if op in ("==", "!="):
                continue
            if key == "TAG":
                if op == "-=":
                    result["tags"].discard(value)
                else:
                    if op in ("=", ":="):
                        result["tags"].clear()
                    result["tags"].add(value)
            elif key == "GOTO":
                goto = value
            elif key in ("MODE", "OWNER", "GROUP"):
                result[key.lower()] = value
    return result


# ---- the devices ----------------------------------------------------------

def usb_device(vid, pid, kernel="1-1"):
    return {"subsystem": "usb", "kernel": kernel, "driver": "usb", "env": {"DEVTYPE": "usb_device"},
            "attrs": {"idVendor": vid, "idProduct": pid, "busnum": "1", "devnum": "5", "bDeviceClass": "00"}}


def usb_interface(parent, number="00", cls="03"):
    return {"subsystem": "usb", "kernel": parent["kernel"] + ":1." + str(int(number)), "driver": "usbhid",
            "env": {"DEVTYPE": "usb_interface"},
            "attrs": {"bInterfaceNumber": number, "bInterfaceClass": cls}}


def event(node, parents, action="add"):
    return dict(node, action=action, parents=parents)


def hidraw_of(usb, bus_type="0003"):
    intf = usb_interface(usb)
    vid = usb["attrs"]["idVendor"].upper()
    pid = usb["attrs"]["idProduct"].upper()
    hid = {"subsystem": "hid", "kernel": f"{bus_type}:{vid}:{pid}.0001", "driver": "hid-generic", "env": {},
           "attrs": {"country": "00"}}
    node = {"subsystem": "hidraw", "kernel": "hidraw0", "env": {"DEVNAME": "/dev/hidraw0"}, "attrs": {"dev": "243:0"}}
    return event(node, [hid, intf, usb])


def input_of(usb):
    intf = usb_interface(usb)
    node = {"subsystem": "input", "kernel": "event5", "env": {"DEVNAME": "/dev/input/event5"}, "attrs": {}}
    return event(node, [intf, usb])


def bluetooth_hidraw(vid, pid):
    hid = {"subsystem": "hid", "kernel": f"0005:{vid.upper()}:{pid.upper()}.0002", "driver": "hid-generic",
           "env": {}, "attrs": {}}
    node = {"subsystem": "hidraw", "kernel": "hidraw1", "env": {}, "attrs": {"dev": "243:1"}}
    host = {"subsystem": "bluetooth", "kernel": "hci0", "env": {}, "attrs": {}}
    return event(node, [hid, host])


ctrl = usb_device("8888", "0001")
boot = usb_device("0000", "2244")
CASES = [
    # (what, event, uaccess expected)
    ("controller 8888:0001", event(ctrl, []), True),
    ("controller 8888:0000", event(usb_device("8888", "0000"), []), True),
    ("controller 8888:ffff", event(usb_device("8888", "ffff"), []), True),
    ("boot loader 0000:2244", event(boot, []), True),
    ("controller's hidraw node", hidraw_of(ctrl), True),
    ("boot loader's hidraw node", hidraw_of(boot), True),
    ("controller changed", event(ctrl, [], action="change"), True),
    ("controller bound", event(ctrl, [], action="bind"), True),
    ("controller removed", event(ctrl, [], action="remove"), False),
    ("controller's interface (no node)", event(usb_interface(ctrl), [ctrl]), False),
    ("controller's input device", input_of(ctrl), False),
    ("vendor 0000, product 2245", event(usb_device("0000", "2245"), []), False),
    ("vendor 0000, product 0000", event(usb_device("0000", "0000"), []), False),
    ("vendor 2244, product 0000", event(usb_device("2244", "0000"), []), False),
    ("vendor 2244, product 2244", event(usb_device("2244", "2244"), []), False),
    ("vendor 1234, product 2244", event(usb_device("1234", "2244"), []), False),
    ("hidraw node of 1234:2244", hidraw_of(usb_device("1234", "2244")), False),
    ("vendor 8889", event(usb_device("8889", "0001"), []), False),
    ("vendor 0888", event(usb_device("0888", "0001"), []), False),
    ("root hub 1d6b:0002", event(usb_device("1d6b", "0002", kernel="usb1"), []), False),
    ("a mouse 046d:c077", event(usb_device("046d", "c077"), []), False),
    ("a mouse's hidraw node", hidraw_of(usb_device("046d", "c077")), False),
    ("a Bluetooth HID device with vendor 8888", bluetooth_hidraw("8888", "0001"), False),
]


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = sys.argv[1]
    with open(path) as f:
        rules = parse(f.read())
    failures = []

    # Before 73-seat-late.rules, which turns the uaccess tag into ACLs.
    name = os.path.basename(path)
    if not re.match(r"^\d\d-.*\.rules$", name) or int(name[:2]) >= 73:
        failures.append(f"{name}: must be numbered below 73 and end in .rules")
    # Access only through the tag: no mode, owner or group of its own.
    for number, keys in rules:
        for key, _, op, value in keys:
            if op not in ("==", "!=") and key not in ("TAG", "GOTO", "LABEL"):
                failures.append(f"line {number}: sets {key}={value!r}")
            if key == "TAG" and op not in ("==", "!=") and value != "uaccess":
                failures.append(f"line {number}: tag {value!r}")

    for what, ev, expected in CASES:
        got = run(rules, ev)
        if ("uaccess" in got["tags"]) != expected:
            failures.append(f"{what}: uaccess {'missing' if expected else 'given'}")
        if got["mode"] or got["owner"] or got["group"]:
            failures.append(f"{what}: sets mode/owner/group {got}")

    # The evaluator itself: a rule it cannot read is a failure, not a pass.
    try:
        parse('SUBSYSTEM=="usb", RUN+="/bin/true"\n')
        failures.append("the evaluator accepted a key it does not know")
    except SyntaxError:
        pass

    for f in failures:
        print("FAIL", f)
    print(f"{len(CASES)} devices, {len(rules)} rules: {'ok' if not failures else f'{len(failures)} failures'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
