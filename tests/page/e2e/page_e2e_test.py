"""End-to-end tests of the page in the real window, against emulated controllers.

Each test starts the program under the emulator runner with a scenario of its
own (and an X server and a temporary directory of its own), and drives the
page through WebKitWebDriver as a service engineer would: pick the
controller, read its descriptor, open an image, flash it, watch the levels.

Set by the build (tests/page/CMakeLists.txt):
  TONVEXA_BIN             build/bin (tonvexa-emulate, tonvexa-suite-automation)
  TONVEXA_E2E_IMAGE_TOOL  writes the test image (page_e2e_image)
  TONVEXA_E2E_OUT         logs, scenarios, images and flash dumps of each case
  TONVEXA_E2E_ARTIFACTS   screenshots (read by the harness)
and PYTHONPATH holds tests/e2e (the window harness).
"""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import AppSession, HarnessError, LocalServer, window_program

import scenarios

BIN = os.environ.get("TONVEXA_BIN", "../../../build/bin")
EMULATE = os.path.join(BIN, "tonvexa-emulate")
SUITE = window_program(BIN)
IMAGE_TOOL = os.environ.get("TONVEXA_E2E_IMAGE_TOOL", "")
OUT = os.environ.get("TONVEXA_E2E_OUT", os.path.join(os.getcwd(), "page-e2e"))

PAGE_TITLE = "Tonvexa Suite — Arvello"

# Bounded waits, in seconds. The whole flash of the test image takes a few
# seconds on the emulated boot loader (erase waits included), the reset and
# the boot loader's arrival about one.
T_START = 30.0
T_UI = 10.0
T_FLASH = 90.0


class PageTest(unittest.TestCase):
    """Starts the program for each test; helpers that speak the page's terms."""

    def setUp(self):
        for what, path in (("emulator runner", EMULATE), ("program", SUITE), ("image tool", IMAGE_TOOL)):
            if not path or not os.access(path, os.X_OK):
                self.fail(f"the {what} is not built: {path!r}")
        self.name = self.id().rsplit(".", 1)[-1].removeprefix("test_")
        self.dir = os.path.join(OUT, self.name)
        os.makedirs(self.dir, exist_ok=True)
        # The program's (and the emulator's) temporary directory: short, as
        # the emulator's socket paths below it must fit a Unix socket address
        # (108 bytes), whatever TMPDIR this test was given.
        self.tmp = tempfile.mkdtemp(prefix="pe2e-", dir="/tmp" if os.path.isdir("/tmp") else None)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.image_path = os.path.join(self.dir, "DSP408_e2e.mva")
        subprocess.run([IMAGE_TOOL, self.image_path], check=True, timeout=30)
        with open(self.image_path, "rb") as f:
            self.image = f.read()
        self.s = None

    def start(self, scenario):
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f, indent=2)
        self.s = AppSession([EMULATE, path, "--", SUITE], env={"TMPDIR": self.tmp, "NO_AT_BRIDGE": "1"},
                            timeout=T_START, name="page")
        self.addCleanup(self._close)
        self.s.start()
        self.s.wait_for_page(timeout=T_START)
        self.wait_for("#device-list", T_START)
        self.assertFalse(self.s.find_all("#bridge-missing"), "the page found no native bridge")
        return self.s

    def signal_runner(self, sig=signal.SIGUSR1):
        """Signals the emulator runner (the scenario's on_signal changes). It is
        the driver's child, in the driver's process group, which the harness
        started."""
        # By its command line: it restarts itself (under umockdev's preload)
        # through /proc/self/exe, so its process name is not its own.
        found = subprocess.run(["pgrep", "-g", str(self.s.driver.pid), "-f", f"^{re.escape(EMULATE)} "],
                               capture_output=True, text=True, timeout=10).stdout.split()
        if len(found) == 1:
            os.kill(int(found[0]), sig)
            return
        self.fail(f"not one emulator runner in the driver's process group: {found}")

    def _close(self):
        # How the window looked at the end and what the program wrote: what
        # a failed case leaves to look at.
        try:
            with open(os.path.join(self.dir, "end.png"), "wb") as f:
                f.write(base64.b64decode(self.s.cmd("GET", "/screenshot")))
        except (OSError, HarnessError):
            pass
        log = self.s.driver_log()
        with open(os.path.join(self.dir, "program.log"), "w") as f:
            f.write(log)
        self.s.close()

    # -- the page ----------------------------------------------------------

    def wait(self, condition, timeout, what):
        return self.s.wait_until(condition, timeout=timeout, what=what)

    def wait_for(self, css, timeout=T_UI):
        """The first element that matches css, once there is one."""
        return self.wait(lambda: (self.s.find_all(css) or [None])[0], timeout, f"an element {css!r}")

    def text(self, css):
        return self.s.text(self.s.find(css))

    def content(self, css):
        """textContent: also the text of clipped (ellipsised) elements, which
        WebDriver's rendered text leaves out."""
        return self.prop(css, "textContent")

    def attr(self, css, name):
        return self.s.cmd("GET", f"/element/{self.s.find(css)}/attribute/{name}")

    def prop(self, css, name):
        return self.s.cmd("GET", f"/element/{self.s.find(css)}/property/{name}")

    def click(self, css):
        self.s.click(self.wait_for(css))

    def wait_text(self, css, predicate, timeout=T_UI, what=None):
        """Waits until the text of the element css satisfies predicate; returns the text."""
        def check():
            t = self.text(css)
            return t if predicate(t) else None
        return self.wait(check, timeout, what or f"the text of {css!r}")

    def type_into(self, css, text):
        el = self.s.find(css)
        self.s.cmd("POST", f"/element/{el}/clear", {})
        self.s.send_keys(el, text)

    def choose(self, css, value):
        """Picks an option of a select element (input and change fire, as for the user)."""
        self.s.execute(
            "const [css, v] = arguments; const el = document.querySelector(css); el.value = v;"
            "el.dispatchEvent(new Event('input', {bubbles: true})); el.dispatchEvent(new Event('change', {bubbles: true}));",
            css, value)
        self.assertEqual(self.prop(css, "value"), value)

    def hex_of(self, css):
        """The bytes a panel shows (the plain hex text of its dump), once it shows some."""
        self.wait_for(f"{css} pre[data-hex]")
        return self.attr(f"{css} pre[data-hex]", "data-hex")

    def shot(self, name, css=None, block="start"):
        if css:
            self.s.execute("document.querySelector(arguments[0]).scrollIntoView({block: arguments[1]});", css, block)
        # Once the page has painted what it now holds (two frames), so the
        # picture is not one from before the last change.
        self.s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        self.s.screenshot(name)

    def tab(self, tab_id):
        self.click(f"#tab-{tab_id}")
        self.wait(lambda: self.s.execute("return !document.getElementById(arguments[0]).hidden;", f"panel-{tab_id}"),
                  T_UI, f"the {tab_id} panel shown")

    CONTROLLER = "#device-list button[data-kind='sdk']"
    BOOT_LOADER = "#device-list button[data-kind='boot']"

    def pick_controller(self, css=CONTROLLER):
        self.click(css)
        # Looked up afresh on every poll: the list may be rebuilt meanwhile.
        self.wait(lambda: self.attr(css, "aria-pressed") == "true", T_UI, "the controller selected")
        return self.text("#chosen-device")

    def press(self, key):
        """One key pressed and released, sent to the focused element as the keyboard does."""
        self.s.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
        self.s.cmd("DELETE", "/actions")

    def drop_image(self, name="DSP408_e2e.mva", data=None):
        """Drops the test image (or data) onto the firmware panel, as a file dragged in."""
        self.tab("firmware")
        self.s.execute(
            "const [b64, name] = arguments;"
            "const raw = atob(b64); const bytes = new Uint8Array(raw.length);"
            "for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);"
            "const dt = new DataTransfer(); dt.items.add(new File([bytes], name));"
            "document.getElementById('fw-drop').dispatchEvent("
            "  new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));",
            base64.b64encode(self.image if data is None else data).decode(), name)
        self.wait_for("#fw-map [data-region]")

    def flash(self, dry_run, confirm=True):
        """Starts a flash (or a dry run) and, with confirm, says yes to the prompt."""
        self.tab("flash")
        if bool(self.prop("#opt-dry-run", "checked")) != dry_run:
            self.click("#opt-dry-run")
        self.wait(lambda: self.prop("#flash-start", "disabled") is False, T_UI, "Start flash enabled")
        self.click("#flash-start")
        self.wait_for("#flash-confirm[role='alertdialog']")
        if confirm:
            self.click("#flash-confirm-yes")

    def phase(self):
        return self.attr("#flash-phase", "data-phase")

    def read_flash_dump(self, path):
        """The runner's flash dump, once the program has ended and it is written: its boot loaders by id."""
        def written():
            try:
                with open(path) as f:
                    return ({b["id"]: b for b in json.load(f)["boot_loaders"]},)
            except (OSError, ValueError, KeyError):
                return None
        self.s.close()
        return self.wait(written, 15.0, "the runner's flash dump")[0]

    OUTCOME = "#flash-result [data-result], #flash-result [data-error]"

    def percent(self):
        return int(self.attr("#flash-overall", "data-percent") or "0")

    def parts(self, css, key, value):
        return {self.s.cmd("GET", f"/element/{e}/attribute/{key}"): self.s.cmd("GET", f"/element/{e}/attribute/{value}")
                for e in self.s.find_all(css)}


class DevicesRawUsbHid(PageTest):
    def test_device_list_shows_the_emulated_controller_and_its_panels_work(self):
        self.start(scenarios.bench(product="DSP-408 Bench", serial="E2E-0001"))
        text = self.wait(lambda: (lambda t: t if "DSP-408 Bench" in t else None)(self.content(self.CONTROLLER)), T_UI,
                         "the product string")
        self.assertIn("8888:0001", text)
        self.assertIn(f"bus {scenarios.BUS} · addr {scenarios.ADDRESS}", text)
        self.assertIn("Arvello · S/N E2E-0001", text)
        self.assertRegex(text, r"IF0 HID 00/00 · 1 ep")
        self.assertIn("HID: interface 0", text)
        self.assertIn("DSP-408 Bench", self.pick_controller())

        # On demand: listed again at once (the time of the listing changes).
        before = self.attr("#device-status", "data-listed-at")
        self.click("#device-refresh")
        self.wait(lambda: self.attr("#device-status", "data-listed-at") not in (before, None), 5.0, "a fresh listing")
        self.assertRegex(self.text("#device-status"), r"^1 controller · updated ")

        # Raw USB: the HID report descriptor, as hex.
        self.tab("usb")
        self.click("#descriptor-read")
        hexed = self.hex_of("#descriptor-out")
        self.assertRegex(hexed, r"^[0-9a-f]{2}( [0-9a-f]{2})+$")
        self.assertTrue(hexed.endswith("c0"), hexed)  # the end of its collection
        # A feature report round trip: sent padded to 16 bytes, read back.
        self.choose("#send-kind", "feature")
        self.type_into("#send-data", "01 02 03")
        self.type_into("#send-pad", "16")
        self.click("#send-run")
        self.wait_text("#panel-usb", lambda t: "16 bytes transferred" in t, T_UI, "the send result")
        self.choose("#get-kind", "feature")
        self.type_into("#get-len", "16")
        self.click("#get-run")
        self.assertEqual(self.hex_of("#get-out"), "01 02 03" + " 00" * 13)
        self.shot("01-devices-rawusb")

        # HID: connect by vendor/product ID (filled in from the selection), check.
        self.tab("hid")
        self.assertEqual((self.prop("#hid-vid", "value"), self.prop("#hid-pid", "value")), ("8888", "0001"))
        self.click("#hid-connect")
        self.wait_text("#panel-hid", lambda t: "HID device open." in t, T_UI, "the HID device open")
        self.click("#hid-check")
        self.wait_text("#panel-hid", lambda t: "The device answers." in t, T_UI, "the check's answer")
        self.type_into("#hid-out-data", "a5 5a 01")
        self.click("#hid-send")
        self.wait_text("#panel-hid", lambda t: "Sent report 0 with 3 data byte(s)." in t, T_UI, "the output report sent")
        # The feature report the raw USB panel set above, through the HID device.
        self.type_into("#hid-feat-len", "8")
        self.click("#hid-feat-read")
        self.assertEqual(self.hex_of("#hid-feat-out"), "01 02 03 00 00 00 00 00")
        self.shot("02-hid")
        self.click("#hid-disconnect")
        self.wait_text("#hid-state", lambda t: "not connected" in t, T_UI, "the HID device closed")

        # Last, as the controller leaves the bus for its boot loader: the
        # reset's outcome, shown whole.
        self.tab("usb")
        self.type_into("#reset-len", "256")
        if self.prop("#reset-and-wait", "checked"):
            self.click("#reset-and-wait")
        self.click("#reset-run")
        self.wait_for("#reset-out [data-ack]")
        self.assertEqual(self.attr("#reset-out [data-ack]", "data-ack"), "true")
        result = self.text("#reset-out")
        for expected in ("256 bytes", "55 00 00", "yes · 0x55"):
            self.assertIn(expected, result)
        self.wait_text("#panel-usb", lambda t: "The controller acknowledged (0x55)." in t, T_UI, "the reset's status")
        self.shot("01-rawusb-reset", "#reset-out", "end")


    def test_the_list_follows_the_bench_on_its_own(self):
        # A second controller is plugged in after the page has listed the
        # first one, then the first is pulled out: no click needed.
        scenario = scenarios.bench()
        second = dict(scenario["devices"][0], id="second", address=scenarios.ADDRESS + 3, product="DSP-816 Rack",
                      serial="E2E-0002", present=False)
        scenario["devices"].append(second)
        # Times from the runner's start (the window is up within about 2 s),
        # far enough apart for a few listings in between on a loaded machine.
        scenario["steps"] = [{"at_ms": 5000, "plug": "second"}, {"at_ms": 14000, "unplug": "bench"}]
        self.start(scenario)
        self.pick_controller(f"#device-list button[data-location='{scenarios.BUS}:{scenarios.ADDRESS}']")
        self.wait(lambda: self.s.find_all(f"#device-list button[data-location='{scenarios.BUS}:{scenarios.ADDRESS + 3}']"),
                  T_UI, "the controller plugged later")
        self.assertIn("DSP-816 Rack", self.content("#device-list"))
        self.wait_text("#device-status", lambda t: t.startswith("2 controllers"), T_UI, "two controllers counted")
        # The chosen one leaves: it stays chosen, shown as disconnected.
        self.wait(lambda: len(self.s.find_all("#device-list button[data-location]")) == 1, 2 * T_UI, "the first one gone")
        self.wait_text("#chosen-device", lambda t: "disconnected" in t, T_UI, "the choice shown as disconnected")
        self.assertIn("DSP-408 Bench", self.text("#chosen-device"))


class Firmware(PageTest):
    def test_inspection_shows_the_image_whole_with_its_flash_map_to_scale(self):
        self.start(scenarios.bench())
        self.drop_image()
        # Rendered text: headings may be shown in capitals.
        panel = self.text("#fw-inspection").lower()
        for expected in ("mt166", "crc ok", "blocks", "code metadata", "flash map", "upload plan",
                         "flashboot mini-mva", "basic command body (56 bytes)"):
            self.assertIn(expected, panel)
        self.assertEqual(self.attr("#fw-crc", "data-ok"), "true")
        path = self.prop("#fw-path", "textContent")
        self.assertEqual(path, os.path.join(self.tmp, "cloud_firmware.mva"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.image)

        # The map as drawn, against the regions the native side reports.
        kind, answer = self.s.invoke("inspect_mva", {"path": path})
        self.assertEqual(kind, "ok", answer)
        regions = answer["mva"]["flash_map"]
        lo = min(r["flash_start"] for r in regions)
        hi = max(r["flash_start"] + r["size"] for r in regions)
        drawn = self.s.execute(
            "const track = document.querySelector('#fw-map [data-region]').parentElement.getBoundingClientRect();"
            "return [...document.querySelectorAll('#fw-map [data-region]')].map((e) => {"
            "  const r = e.getBoundingClientRect();"
            "  return {name: e.dataset.region, left: (r.left - track.left) / track.width, width: r.width / track.width,"
            "          px: track.width};"
            "});")
        self.assertEqual([d["name"] for d in drawn], [r["name"] for r in regions])
        for d, r in zip(drawn, regions):
            tol = 2.0 / d["px"]  # two pixels
            self.assertAlmostEqual(d["left"], (r["flash_start"] - lo) / (hi - lo), delta=tol, msg=r["name"])
            # A thin region keeps a visible width of 3 pixels.
            self.assertAlmostEqual(d["width"], max(r["size"] / (hi - lo), 3.0 / d["px"]), delta=tol, msg=r["name"])
        self.shot("03-firmware-inspection", "#fw-inspection")
        self.shot("03-firmware-map", "#fw-map")

    def test_open_file_through_the_native_dialog(self):
        from dialogs_window_test import Keyboard  # XTEST key presses (the shell's dialog tests)
        # A path that plain key presses can type: lower case, digits, "/" and ".".
        folder = f"/tmp/pe2e{os.getpid()}"
        os.makedirs(folder, exist_ok=True)
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "dsp408.mva")
        with open(path, "wb") as f:
            f.write(self.image)
        self.start(scenarios.bench())
        keys = Keyboard(self.s.xvfb.display)
        self.addCleanup(keys.close)
        self.tab("firmware")

        def dialog_shown():
            out = subprocess.run(["xwininfo", "-root", "-tree", "-display", self.s.xvfb.display],
                                 capture_output=True, text=True, timeout=10).stdout
            return '"Open MVA firmware image"' in out

        # The path is typed into the chooser ("/" opens its location field),
        # then Return. Key presses that come before the dialog takes them are
        # lost, so a try that does not open the file is cancelled and made again.
        for attempt in range(3):
            self.click("#fw-open")
            self.wait(dialog_shown, T_UI, "the open dialog")
            for i, ch in enumerate(path):
                keys.press({"/": "slash", ".": "period"}.get(ch, ch))
                time.sleep(0.3 if i == 0 else 0.02)  # typing pace: the location field opens on the first key
            keys.press("Return")
            try:
                self.wait(lambda: self.prop("#fw-path", "textContent") == path if self.s.find_all("#fw-path") else None,
                          5.0, "the chosen file opened")
                break
            except HarnessError:
                def closed():
                    keys.press("Escape")  # pressed again until the dialog has gone
                    return not dialog_shown()
                self.s.wait_until(closed, timeout=T_UI, interval=0.5, what="the dialog closed")
        else:
            self.fail("the file chosen in the dialog was never opened")
        self.wait_for("#fw-map [data-region]")
        self.assertIn("file", self.text("#fw-current"))
        self.assertEqual(self.attr("#fw-crc", "data-ok"), "true")

    def test_download_then_dry_run_then_real_flash_reach_100_percent_with_results(self):
        server = LocalServer(self.image, "application/octet-stream")
        self.addCleanup(server.close)
        dump = os.path.join(self.dir, "flash-dump.json")
        self.start(scenarios.bench(flash_dump=dump, in_boot_loader=True))
        self.pick_controller(self.BOOT_LOADER)
        self.tab("firmware")
        self.type_into("#fw-url", server.url + "firmware/DSP408_e2e.mva")
        self.click("#fw-download")
        self.wait_for("#fw-map [data-region]")
        self.assertIn("downloaded", self.text("#fw-current"))

        # Dry run: every part walked through, nothing sent to the boot loader.
        self.flash(dry_run=True)
        self.wait_for(self.OUTCOME, T_FLASH)
        self.assertEqual(self.attr("#flash-result [data-result]", "data-result"), "dry-run", self.text("#flash-result"))
        self.assertIn("Dry run finished", self.text("#flash-result"))
        self.assertEqual(self.percent(), 100)
        self.assertEqual(self.parts("#flash-flags [data-flag]", "data-flag", "data-on"),
                         {"Code": "false", "Const": "false", "Config": "false", "FlashBoot": "false"})
        self.assertIn("dry-run", self.text("#flash-log"))
        self.shot("04-flash-dry-run")

        # The real flash: reset into the boot loader, the parts written, the result.
        self.flash(dry_run=False)
        seen = set()

        def ended():
            seen.add(self.percent())
            return (self.s.find_all(self.OUTCOME) or [None])[0]
        self.wait(ended, T_FLASH, "the flash to end")
        log = self.text("#flash-log")
        self.assertTrue(self.s.find_all("#flash-result [data-result='ok']"), self.text("#flash-result") + "\n" + log)
        self.assertIn("Flash finished", self.text("#flash-result"))
        self.assertEqual(self.percent(), 100)
        self.assertTrue(any(0 < p < 100 for p in seen), f"progress seen: {sorted(seen)}")
        sections = {k: v for k, v in self.parts("#flash-sections [data-section]", "data-section", "data-percent").items()}
        self.assertEqual({k: sections.get(k) for k in ("Code", "Const", "Config")},
                         {"Code": "100", "Const": "100", "Config": "100"}, sections)
        wrote = self.parts("#flash-result [data-part]", "data-part", "data-wrote")
        self.assertEqual(wrote, {"FlashBoot": "false", "Code": "true", "Const": "true", "Config": "true"})
        self.assertEqual(self.parts("#flash-flags [data-flag]", "data-flag", "data-on"),
                         {"Code": "true", "Const": "true", "Config": "true", "FlashBoot": "true"})
        levels = {self.s.cmd("GET", f"/element/{e}/attribute/data-level") for e in self.s.find_all("#flash-log [data-level]")}
        self.assertIn("info", levels)
        self.assertLessEqual(levels, {"info", "warn", "page"})
        self.shot("05-flash-result")

        # What reached the emulated flash: each part's bytes from the image.
        kind, inspected = self.s.invoke("inspect_mva", {"path": self.prop("#fw-path", "textContent")})
        self.assertEqual(kind, "ok", inspected)
        self.s.close()

        def dump_written():
            try:
                with open(dump) as f:
                    loaders = json.load(f)["boot_loaders"]
            except (OSError, ValueError, KeyError):
                return None
            return loaders if loaders and loaders[0]["finished"] and loaders[0]["flash"] else None
        loaders = self.wait(dump_written, 15.0, "the runner's flash dump")
        self.assertEqual(len(loaders), 1, [b["id"] for b in loaders])
        flash = loaders[0]["flash"]
        self.assertEqual(sorted(flash), ["Code", "Config", "Const"])
        payload = {b["name"]: self.image[b["payload_file_offset"]:b["payload_file_offset"] + b["payload_len"]].hex()
                   for b in inspected["mva"]["blocks"]}
        self.assertEqual(flash["Const"], payload["Const"])
        self.assertEqual(flash["Config"], payload["Config"])
        code = next(v for k, v in payload.items() if k.startswith("Code"))
        self.assertGreater(len(flash["Code"]), 0)
        self.assertIn(flash["Code"], code)  # the Code part, FlashBoot left out

    def test_cancel_mid_flash_shows_upload_cancelled(self):
        self.start(scenarios.bench(slow_chunks_ms=40, in_boot_loader=True))
        self.pick_controller(self.BOOT_LOADER)
        self.drop_image()
        self.flash(dry_run=False)
        # Cancelled once chunks are flowing, not before the first one.
        self.wait(lambda: 0 < self.percent() < 100, T_FLASH, "the flash under way")
        self.click("#flash-cancel")
        self.wait_for(self.OUTCOME, T_FLASH)
        self.assertIn("Upload cancelled", self.attr("#flash-result [data-error]", "data-error") or "",
                      self.text("#flash-result"))
        # Told in its own colour as a cancellation, not as a failure or a success.
        self.assertEqual(self.attr("#flash-result [data-error]", "data-outcome"), "cancelled")
        self.assertLess(self.percent(), 100)
        self.assertEqual(len(self.s.find_all("#flash-sections [data-status='stopped']")), 1, self.text("#flash-sections"))
        self.shot("06-flash-cancelled")


class ThroughTheReset(PageTest):
    """The controller starts in normal mode: the boot loader comes from its reset."""

    def test_reset_and_wait_selects_the_boot_loader(self):
        self.start(scenarios.bench())
        self.pick_controller()
        self.tab("usb")
        self.type_into("#reset-len", "256")
        if not self.prop("#reset-and-wait", "checked"):
            self.click("#reset-and-wait")
        self.click("#reset-run")
        self.wait_for("#reset-out [data-ack='true']")
        self.wait_text("#wait-out", lambda t: "0000:2244" in t, T_UI, "the boot loader found")
        self.wait(lambda: self.attr(self.BOOT_LOADER, "aria-pressed") == "true", T_UI, "the boot loader selected")
        self.assertIn("Boot loader", self.text("#chosen-device"))
        self.shot("01-rawusb-reset-and-wait", "#wait-out", "end")

    def test_flash_from_normal_mode_resets_then_writes(self):
        dump = os.path.join(self.dir, "flash-dump.json")
        self.start(scenarios.bench(flash_dump=dump))
        self.pick_controller()
        self.drop_image()
        self.flash(dry_run=False)
        self.wait_for(self.OUTCOME, T_FLASH)
        log = self.text("#flash-log")
        self.assertTrue(self.s.find_all("#flash-result [data-result='ok']"), self.text("#flash-result") + "\n" + log)
        self.assertEqual(self.percent(), 100)
        self.assertIn("0x55", log)  # the reset was acknowledged
        self.assertEqual(self.parts("#flash-result [data-part]", "data-part", "data-wrote"),
                         {"FlashBoot": "false", "Code": "true", "Const": "true", "Config": "true"})
        self.shot("05-flash-through-reset")


class Levels(PageTest):
    def test_meters_follow_the_emulated_levels(self):
        self.start(scenarios.bench(levels_steps=True))
        self.pick_controller()
        self.tab("levels")

        def reading():
            # In one script: the page may show the next reading between two calls.
            return self.s.execute(
                "return Object.fromEntries(['in_l', 'out_l', 'out_r'].map((k) =>"
                "  [k, document.querySelector(`[data-meter-value='${k}']`).dataset.db ?? null]));")

        first = self.wait(lambda: (lambda r: r if None not in r.values() else None)(reading()), T_UI, "a first reading")
        # The gate word is 0 in this scenario: the reduction has no reading,
        # though the native value (100 dB) stays in the data.
        self.assertEqual((self.text("#gr-value"), self.attr("#gr-value", "data-db")), ("no reading", "100"))
        self.assertEqual(self.s.execute("return document.querySelector('[data-meter=comp_reduction] .absolute').style.width;"), "0%", "a bar drawn without a reading")
        # The emulated levels switch between two sets: the meters follow.
        moved = self.wait(lambda: (lambda r: r if r["out_l"] != first["out_l"] else None)(reading()),
                          scenarios.LEVEL_STEP_S * 4 + T_UI, "the out_l meter to move")
        sets = [(L[0], L[2], L[3]) for L in (scenarios.LEVELS_A, scenarios.LEVELS_B)]
        seen = [tuple(round(float(r[k]), 1) for k in ("in_l", "out_l", "out_r")) for r in (first, moved)]
        self.assertEqual(sorted(seen), sorted(sets))
        # One call at a time at a steady rate: never more than the ten a
        # second the panel asks for.
        rate = self.wait_text("#monitor-rate", lambda t: re.search(r"[\d.]+ readings/s", t) is not None, 5.0,
                              "the polling rate")
        per_second = float(re.search(r"([\d.]+) readings/s", rate).group(1))
        self.assertGreater(per_second, 0.0)
        self.assertLessEqual(per_second, 10.5)
        self.shot("07-levels")


    def test_a_bad_reply_is_shown_and_the_polling_recovers(self):
        # Good readings; at the first signal replies one byte short (36), at
        # the second good ones again.
        self.start(scenarios.bench(monitor={"levels_db": scenarios.LEVELS_A, "on_signal": [
            {"reply_length": 36}, {"reply_length": 256}]}))
        self.pick_controller()
        self.tab("levels")
        value = "[data-meter-value='out_l']"
        self.wait(lambda: self.text(value) == "-6.0", T_UI, "a first reading")
        self.signal_runner()
        self.wait_text("#panel-levels", lambda t: "Invalid monitor response" in t, T_UI, "the error shown")
        self.assertEqual(self.text(value), "—")
        self.shot("07-levels-error")
        self.signal_runner()
        self.wait(lambda: "Invalid monitor response" not in self.text("#panel-levels") and self.text(value) == "-6.0",
                  T_UI, "readings again after the error")


class Assets(PageTest):
    def test_every_asset_is_served_with_its_type_and_routes_fall_back_to_the_page(self):
        s = self.start(scenarios.bench())
        self.assertEqual(s.title(), PAGE_TITLE)
        script = s.execute("return document.querySelector('script[type=module]').getAttribute('src');")
        style = s.execute("return document.querySelector('link[rel=stylesheet]').getAttribute('href');")
        self.assertRegex(script, r"^/assets/index-[A-Za-z0-9_-]{8}\.js$")
        self.assertRegex(style, r"^/assets/index-[A-Za-z0-9_-]{8}\.css$")
        self.assertEqual(s.execute("return [...document.querySelectorAll('script[src], link[rel=stylesheet][href^=\"/\"]')]"
                                   ".map((e) => e.crossOrigin);"), ["anonymous", "anonymous"])

        want = {"/index.html": "text/html", script: "text/javascript", style: "text/css",
                "/favicon.svg": "image/svg+xml", "/icons.svg": "image/svg+xml"}
        for size in (20, 29, 40, 50, 57, 58, 60, 72, 76, 80, 87, 100, 114, 120, 144, 152, 167, 180, 1024):
            want[f"/logo/{size}.png"] = "image/png"
        self.assertEqual(len(want), 24)
        got = s.execute_async(
            "const [keys, done] = arguments;"
            "Promise.all(keys.map((k) => fetch(k).then(async (r) => {"
            "  const b = new Uint8Array(await r.arrayBuffer());"
            "  return [k, r.status, r.headers.get('content-type'), b.length, Array.from(b.slice(0, 24))];"
            "}, (e) => [k, 0, String(e), 0, []]))).then(done);",
            list(want))
        for key, status, ctype, length, head in got:
            with self.subTest(key=key):
                self.assertEqual((status, ctype), (200, want[key]))
                self.assertGreater(length, 0)
                if key.endswith(".png"):
                    self.assertEqual(bytes(head[:8]), b"\x89PNG\r\n\x1a\n")
                    side = int(key.rsplit("/", 1)[1].split(".")[0])
                    self.assertEqual((int.from_bytes(bytes(head[16:20]), "big"), int.from_bytes(bytes(head[20:24]), "big")),
                                     (side, side))

        # A route of the page, and the root, are answered with the document.
        origin = s.execute("return location.origin;")
        for route in ("/flash", "/firmware/inspect", "/", "//"):
            with self.subTest(route=route):
                status, text = s.execute_async(
                    "const [k, done] = arguments;"
                    "fetch(k).then(async (r) => done([r.status, await r.text()]), (e) => done([0, String(e)]));",
                    origin + route)
                self.assertEqual(status, 200)
                self.assertIn('<div id="root"></div>', text)
                self.assertIn(f"<title>{PAGE_TITLE}</title>", text)

        # As the window itself takes them: the page built at a route, the
        # icon opened as an image.
        s.cmd("POST", "/url", {"url": origin + "/firmware"})
        self.wait_for("#device-list")
        self.assertEqual(s.title(), PAGE_TITLE)
        s.cmd("POST", "/url", {"url": origin + "/logo/144.png"})
        self.assertEqual(s.execute("return document.contentType;"), "image/png")
        self.assertEqual(s.execute("return [document.images[0].naturalWidth, document.images[0].naturalHeight];"),
                         [144, 144])


class TrustedFlash(PageTest):
    """A flash goes to the controller chosen, does what the prompt showed, and is told truthfully."""

    def written_to(self):
        return self.attr("#flash-written-to", "data-boot-device")

    def test_a_boot_loader_attached_before_is_never_written(self):
        dump = os.path.join(self.dir, "flash-dump.json")
        self.start(scenarios.with_stray_boot_loader(scenarios.bench(flash_dump=dump, slow_chunks_ms=15)))
        stray = f"{scenarios.BUS}:{scenarios.STRAY_ADDRESS}"
        self.pick_controller()
        self.drop_image()
        self.tab("flash")
        # Told before: another boot loader is there, and it will not be written.
        notice = self.wait_for("#flash-warnings [data-notice='other-boot']")
        self.assertIn(f"bus {scenarios.BUS} addr {scenarios.STRAY_ADDRESS}", self.s.text(notice))
        self.assertIn("will not be written", self.s.text(notice))
        self.shot("flash-before")
        self.flash(dry_run=False, confirm=False)
        prompt = self.text("#flash-confirm")
        for expected in ("DSP-408 Bench · S/N E2E-0001 · bus 1 addr 5", "DSP408_e2e.mva",
                         "FlashBoot will not be written.", f"Another boot loader is attached (bus 1 addr {scenarios.STRAY_ADDRESS})"):
            self.assertIn(expected, prompt)
        self.shot("flash-prompt")
        self.click("#flash-confirm-yes")
        # The wait for the boot loader, with its time left, then the sections.
        self.wait(lambda: self.phase() == "wait-boot", T_UI, "the wait for the boot loader")
        self.assertRegex(self.text("#flash-phase"), r"^Waiting for the boot loader — \d s left$")
        self.shot("flash-waiting")
        self.wait(lambda: self.phase() == "write" and 10 < self.percent() < 90, T_FLASH, "the flash under way")
        self.assertRegex(self.text("#flash-phase"), r"^Writing (Code|Const|Config)$")
        self.assertRegex(self.text("#flash-bytes"), r"^[\d,]+ of [\d,]+ bytes$")
        self.assertRegex(self.text("#flash-time"), r"^elapsed \d+:\d\d · about \d+:\d\d left$")
        self.assertEqual(self.attr("#flash-overall-bar", "role"), "progressbar")
        self.shot("flash-during")
        self.wait_for(self.OUTCOME, T_FLASH)
        self.assertEqual(self.attr("#flash-result [data-outcome]", "data-outcome"), "written", self.text("#flash-result"))
        ours = self.written_to()
        self.assertNotEqual(ours, stray)
        self.assertNotEqual(ours, f"{scenarios.BUS}:{scenarios.ADDRESS}")
        self.assertIn(f"Boot loader written: Arvello USB Boot 0000:2244 at bus {ours.replace(':', ' addr ')}",
                      self.text("#flash-result"))
        self.shot("flash-after", "#flash-result", "end")

        loaders = self.read_flash_dump(dump)
        self.assertEqual(loaders["stray"]["frames"], [], "the other controller's boot loader was written")
        self.assertTrue(loaders["bench.boot"]["finished"])
        self.assertEqual(sorted(loaders["bench.boot"]["flash"]), ["Code", "Config", "Const"])

    def test_an_image_refused_for_its_crc_never_resets_the_controller(self):
        dump = os.path.join(self.dir, "flash-dump.json")
        self.start(scenarios.bench(flash_dump=dump))
        self.pick_controller()
        bad = bytearray(self.image)
        bad[len(bad) // 2] ^= 0xFF  # inside a payload: the blocks stand, the CRC does not match
        self.drop_image(data=bytes(bad))
        self.assertEqual(self.attr("#fw-crc", "data-ok"), "false")
        self.tab("flash")
        notice = self.wait_for("#flash-warnings [data-notice='crc']")
        self.assertRegex(self.s.text(notice), r'This image will be refused: "CRC file MVA sai: tính 0x[0-9A-F]{4}, trong file 0x[0-9A-F]{4}"')
        self.assertIs(self.prop("#flash-start", "disabled"), True)

        # A file that changed on disk after it was inspected: the native side
        # refuses it before it touches the controller, and the page says why.
        self.drop_image()
        self.wait(lambda: self.s.execute("return document.querySelector('#fw-crc')?.dataset.ok === 'true';"), T_UI,
                  "the good image inspected")
        path = self.prop("#fw-path", "textContent")
        self.flash(dry_run=False, confirm=False)
        with open(path, "wb") as f:
            f.write(bad)
        self.click("#flash-confirm-yes")
        box = self.wait_for("#flash-result [data-error]", T_FLASH)
        text = self.s.cmd("GET", f"/element/{box}/attribute/data-error")
        self.assertRegex(text, r"^CRC file MVA sai: tính 0x[0-9A-F]{4}, trong file 0x[0-9A-F]{4}$")
        self.assertEqual(self.text("#flash-error-text"), text)
        self.assertIn("What to do: Download or copy the image again", self.text("#flash-result"))
        self.assertNotIn("0x55", self.text("#flash-log"))  # no reset
        self.assertEqual(len(self.s.find_all("#flash-result [data-error]")), 1)
        self.assertEqual(self.s.find_all("#panel-flash [role='status'][data-tone='bad']"), [], "the error told twice")
        self.wait_for("#flash-warnings [data-notice='refused']")
        self.assertIs(self.prop("#flash-start", "disabled"), True)
        self.shot("flash-error", "#flash-result", "end")
        kind, devices = self.s.invoke("list_devices")
        self.assertEqual(kind, "ok", devices)
        self.assertEqual([(d["vendor_id"], d["address"]) for d in devices], [(0x8888, scenarios.ADDRESS)])
        self.assertEqual(self.read_flash_dump(dump), {}, "a boot loader came up: the controller was reset")

    def test_what_the_prompt_shows_is_what_runs(self):
        dump = os.path.join(self.dir, "flash-dump.json")
        self.start(scenarios.bench(flash_dump=dump, in_boot_loader=True))
        self.pick_controller(self.BOOT_LOADER)
        self.drop_image()
        self.tab("flash")
        self.click("#opt-allow-flashboot")
        self.flash(dry_run=False, confirm=False)
        # Focus moves into the prompt; it names the risk; nothing can change under it.
        self.assertEqual(self.s.execute("return document.activeElement.id;"), "flash-confirm-no")
        self.assertIn("FlashBoot WILL be written", self.text("#flash-confirm"))
        for css in ("#opt-allow-flashboot", "#opt-dry-run", "#opt-ignore-flags", self.BOOT_LOADER):
            self.assertIs(self.prop(css, "disabled"), True, css)
        self.s.execute("document.getElementById('opt-allow-flashboot').click();")
        self.assertIs(self.prop("#opt-allow-flashboot", "checked"), True)
        self.press("\ue00c")  # Escape: back
        self.wait(lambda: not self.s.find_all("#flash-confirm[role='alertdialog']"), T_UI, "the prompt closed")
        self.assertEqual(self.s.execute("return document.activeElement.id;"), "flash-start")
        self.assertIs(self.prop("#opt-allow-flashboot", "disabled"), False)

        # Changed after going back: the new prompt and the run follow.
        self.click("#opt-allow-flashboot")
        self.flash(dry_run=False, confirm=False)
        self.assertIn("FlashBoot will not be written.", self.text("#flash-confirm"))
        self.assertNotIn("FlashBoot WILL", self.text("#flash-confirm"))
        self.click("#flash-confirm-yes")
        self.wait_for(self.OUTCOME, T_FLASH)
        self.assertEqual(self.parts("#flash-result [data-part]", "data-part", "data-wrote")["FlashBoot"], "false")
        self.assertTrue(self.s.find_all("#flash-skipped [data-skipped='FlashBoot (allow_flashboot tắt)']"))
        loaders = self.read_flash_dump(dump)
        self.assertNotIn("FlashBoot", loaders["bench"]["flash"])
        self.assertEqual(loaders["bench"]["frame_counts"].get("bootdat", 0), 0)

    def test_a_run_that_writes_nothing_says_so(self):
        self.start(scenarios.bench(in_boot_loader=True, flags=["00 00 00 00"]))
        self.pick_controller(self.BOOT_LOADER)
        self.drop_image()
        self.flash(dry_run=False)
        self.wait_for(self.OUTCOME, T_FLASH)
        self.assertEqual(self.attr("#flash-result [data-outcome]", "data-outcome"), "nothing")
        self.assertFalse(self.s.find_all("#flash-result [data-result='ok']"))
        self.assertIn("Nothing was written", self.text("#flash-result"))
        self.assertIn("tất cả (4 cờ đều 0) — the controller asks for nothing", self.text("#flash-skipped"))
        self.assertEqual(set(self.parts("#flash-result [data-part]", "data-part", "data-wrote").values()), {"false"})
        self.assertIn("bg-amber-500", self.attr("#flash-overall-bar > div", "class"))
        self.shot("flash-nothing-written", "#flash-result", "end")
        # The log: a labelled log region that can be copied whole and cleared.
        self.assertEqual((self.attr("#flash-log", "role"), self.attr("#flash-log", "aria-label")), ("log", "Flash log"))
        lines = len(self.s.find_all("#flash-log [data-level]"))
        self.click("#flash-log-copy")
        copied = self.wait(lambda: self.attr("#flash-log", "data-copied"), T_UI, "the log copied")
        self.assertEqual(len(copied.splitlines()), lines)
        self.assertIn("WARN Device says nothing needs upgrade (all flags 0)", copied)
        self.click("#flash-log-clear")
        self.wait(lambda: not self.s.find_all("#flash-log [data-level]"), T_UI, "the log cleared")
        self.assertEqual(self.text("#flash-log-count"), "0 lines")

    def test_a_dry_run_from_normal_mode_warns_and_selects_the_boot_loader_it_leaves(self):
        self.start(scenarios.bench())
        self.pick_controller()
        self.drop_image()
        self.tab("flash")
        self.click("#opt-dry-run")
        notice = self.wait_for("#flash-warnings [data-notice='dry-run-reset']")
        self.assertIn("left in its boot loader", self.s.text(notice))
        self.flash(dry_run=True, confirm=False)
        self.assertIn("The controller WILL be reset and left in its boot loader.", self.text("#flash-confirm"))
        self.click("#flash-confirm-yes")
        self.wait_for(self.OUTCOME, T_FLASH)
        self.assertEqual(self.attr("#flash-result [data-outcome]", "data-outcome"), "dry-run")
        boot_at = self.written_to()
        self.assertIn("left in its boot loader", self.text("#flash-after"))
        # The choice moves to the boot loader the controller is left in.
        self.wait(lambda: self.s.find_all(f"{self.BOOT_LOADER}[data-location='{boot_at}'][aria-pressed='true']"),
                  T_UI, "the boot loader selected")
        self.assertIn("Boot loader", self.text("#chosen-device"))
        self.shot("flash-dry-run-from-normal-mode")

    def test_the_controller_that_comes_back_is_selected(self):
        self.start(scenarios.bench(returns_ms=600))
        self.pick_controller()
        self.drop_image()
        self.flash(dry_run=False)
        self.wait_for(self.OUTCOME, T_FLASH)
        self.assertEqual(self.attr("#flash-result [data-outcome]", "data-outcome"), "written", self.text("#flash-result"))
        self.assertIn("selected again when it comes back (S/N E2E-0001)", self.text("#flash-after"))
        # Back in normal mode at another address, with its serial: chosen again.
        back = f"{self.CONTROLLER}[aria-pressed='true']:not([data-location='{scenarios.BUS}:{scenarios.ADDRESS}'])"
        self.wait(lambda: self.s.find_all(back), 3 * T_UI, "the controller back and selected")
        self.assertNotIn("disconnected", self.text("#chosen-device"))
        self.assertIn("DSP-408 Bench", self.text("#chosen-device"))
        self.wait(lambda: self.prop("#flash-start", "disabled") is False, T_UI, "Start enabled again")
        # The flash screen at the smallest window size: nothing runs off to the side.
        self.s.cmd("POST", "/window/rect", {"width": 640, "height": 480})
        self.wait(lambda: self.s.execute("return innerWidth;") == 640, T_UI, "the page 640 px wide")
        self.assertLessEqual(*self.s.execute("const p = document.getElementById('panels'); return [p.scrollWidth, p.clientWidth];"))
        self.shot("flash-min-size")
        self.shot("flash-min-size-result", "#flash-result")


if __name__ == "__main__":
    unittest.main()
