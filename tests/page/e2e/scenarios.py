"""Scenarios of the emulator runner (format: tests/emulator/README.md) for the
page's end-to-end tests.

One controller on the bench in normal mode whose reset brings up the boot
loader at a new address, which then accepts a whole flash. Options shape the
few things a test is about.
"""

BUS = 1
ADDRESS = 5
LEVEL_STEP_S = 0.5  # how often the levels change, when they do

# in_l, in_r, out_l, out_r, out_sub, out_cen, out_mon in dB
LEVELS_A = [-12.0, -14.0, -6.0, -8.0, -20.0, -24.0, -30.0]
LEVELS_B = [-30.0, -26.0, -18.0, -3.0, -40.0, -10.0, -50.0]


def bench(product="DSP-408 Bench", serial="E2E-0001", slow_chunks_ms=0, levels_steps=False, flash_dump=None,
          in_boot_loader=False, monitor=None, flags=None, returns_ms=None):
    """slow_chunks_ms: the boot loader answers each chunk's acknowledgement this
    much later (time to cancel a flash half-way); levels_steps: the levels
    switch between two sets every LEVEL_STEP_S; flash_dump: where the runner
    writes what the boot loader received, at exit; in_boot_loader: the
    controller is on the bench in its boot loader already (at BUS:ADDRESS);
    monitor: the controller's MONITOR object, in place of the steady levels;
    flags: the boot loader's answers to the flag queries (hex texts);
    returns_ms: after the reboot that ends a flash the controller comes back
    in normal mode, with its serial, at a new address this much later."""
    boot = {}
    if flags is not None:
        boot["flags"] = flags
    if returns_ms is not None:
        boot["controller_returns_ms"] = returns_ms
    if slow_chunks_ms:
        boot["faults"] = [{"kind": "ack_read", "index": 0, "count": 1 << 20, "action": "late",
                           "delay_ms": slow_chunks_ms}]
    monitor = monitor or {"levels_db": LEVELS_A}
    if levels_steps:
        step_ms = int(LEVEL_STEP_S * 1000)
        monitor["steps"] = [{"after_ms": step_ms, "levels_db": LEVELS_B}, {"after_ms": step_ms, "levels_db": LEVELS_A}]
        monitor["repeat"] = True
    controller = {
        "id": "bench",
        "kind": "controller",
        "vendor_id": 0x8888,
        "product_id": 0x0001,
        "bus": BUS,
        "address": ADDRESS,
        "manufacturer": "Arvello",
        "product": product,
        "serial": serial,
        "monitor": monitor,
        "reset": {"reappear": "new_address", "boot_loader": boot},
    }
    if in_boot_loader:
        device = {"id": "bench", "kind": "boot_loader", "bus": BUS, "address": ADDRESS, **boot}
    else:
        device = controller
    scenario = {"devices": [device]}
    if flash_dump:
        scenario["flash_dump"] = flash_dump
    return scenario


STRAY_ADDRESS = 8


def with_stray_boot_loader(scenario):
    """Another controller sits in its boot loader on the same bus (at
    STRAY_ADDRESS) from the start: the case where a flash could go astray."""
    scenario["devices"].append({"id": "stray", "kind": "boot_loader", "bus": BUS, "address": STRAY_ADDRESS})
    return scenario
