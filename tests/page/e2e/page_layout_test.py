"""The page's keyboard use, contrast and layout, in the real window against the
emulated controller: the tabs as a tab list, the levels as meters, every text
readable on its background, and the window's smallest size, at which nothing
runs off the edges.

Run by CTest like page_e2e_test (same environment); screenshots at the
smallest size are saved as page-min-*.png.
"""

import unittest

from page_e2e_test import PageTest, T_FLASH, T_UI

import scenarios

TABS = ["usb", "hid", "levels", "firmware", "flash"]
MIN_SIZE = (640, 480)
MIN_CONTRAST = 4.5

# Every visible text of the page with its colour and the colour behind it,
# both as the screen shows them: the element's colour painted over all the
# backgrounds from the root down to it, on a 1-pixel canvas (any CSS colour
# form, alpha included). Form controls count with their own value text.
# Gives [text, [r, g, b] text, [r, g, b] background], one per distinct case.
PAINT_JS = r"""
const canvas = document.createElement('canvas');
canvas.width = canvas.height = 1;
const cx = canvas.getContext('2d', { willReadFrequently: true });
const pixel = () => Array.from(cx.getImageData(0, 0, 1, 1).data.slice(0, 3));
const paint = (colour, alpha) => { cx.globalAlpha = alpha; cx.fillStyle = colour; cx.fillRect(0, 0, 1, 1); };
// [text, colour, background] of `el`: `colour` (its text colour unless
// given) over the backgrounds of `el` and its ancestors (of `from` on).
function sample(el, text, colour, from = el) {
  const chain = [];
  for (let e = from; e; e = e.parentElement) chain.unshift(e);
  cx.globalAlpha = 1; cx.fillStyle = '#fff'; cx.fillRect(0, 0, 1, 1);
  let opacity = 1;
  for (const e of chain) {
    const st = getComputedStyle(e);
    opacity *= Number(st.opacity);
    paint(st.backgroundColor, opacity);
  }
  const bg = pixel();
  paint(colour ?? getComputedStyle(el).color, opacity);
  return [text, pixel(), bg];
}
"""

TEXT_COLOURS_JS = PAINT_JS + r"""
const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === 'visible';
const seen = new Map();
const add = (s) => { const k = JSON.stringify([s[1], s[2]]); if (!seen.has(k)) seen.set(k, s); };
const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n = walk.nextNode(); n; n = walk.nextNode()) {
  const text = n.textContent.trim();
  const el = n.parentElement;
  if (!text || !el || el.closest('svg, script, style, option') || !shown(el)) continue;
  add(sample(el, text.slice(0, 60)));
}
for (const el of document.querySelectorAll('input:not([type=checkbox]), textarea, select')) {
  if (shown(el) && el.value) add(sample(el, `${el.id}: ${el.value.slice(0, 40)}`));
}
return [...seen.values()];
"""

# What runs off the edges: the document scrolling sideways or down, any
# element outside the window that no scroll box of its own holds, and any
# scroll box that scrolls sideways, other than the boxes meant to (tables,
# hex dumps and the log keep their lines and scroll inside themselves) and
# text cut off with an ellipsis.
# The focus ring of the focused element: its style, width, and colour
# against what lies around the element (its parent's background).
FOCUS_RING_JS = PAINT_JS + r"""
const el = document.activeElement;
const st = getComputedStyle(el);
return [el.id || el.tagName, st.outlineStyle, parseFloat(st.outlineWidth), ...sample(el, '', st.outlineColor, el.parentElement).slice(1)];
"""

OVERFLOW_JS = r"""
const doc = document.documentElement;
const out = [];
const name = (e) => e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}.${[...e.classList].slice(0, 4).join('.')}`;
if (doc.scrollWidth > doc.clientWidth) out.push(`document is ${doc.scrollWidth} px wide in ${doc.clientWidth}`);
if (doc.scrollHeight > doc.clientHeight) out.push(`document is ${doc.scrollHeight} px high in ${doc.clientHeight}`);
const clips = (e) => getComputedStyle(e).overflowX !== 'visible';
const meant = (e) => e.matches('.overflow-x-auto, pre, #flash-log') || getComputedStyle(e).textOverflow === 'ellipsis';
for (const e of document.body.querySelectorAll('*')) {
  if (e.closest('svg') && e.tagName.toLowerCase() !== 'svg') continue;
  const r = e.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) continue;
  if (clips(e) && !meant(e) && e.scrollWidth > e.clientWidth + 1)
    out.push(`${name(e)} scrolls sideways: ${e.scrollWidth} px in ${e.clientWidth}`);
  if (r.right > innerWidth + 0.5 || r.left < -0.5) {
    let held = false;
    for (let p = e.parentElement; p && p !== doc; p = p.parentElement) if (clips(p)) { held = true; break; }
    if (!held) out.push(`${name(e)} runs off the window: ${Math.round(r.left)}..${Math.round(r.right)} of ${innerWidth}`);
  }
}
return out;
"""


def luminance(rgb):
    def channel(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


class LayoutTest(PageTest):
    def press(self, key):
        """One key pressed and released, sent to the focused element as the keyboard does."""
        self.s.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
        self.s.cmd("DELETE", "/actions")

    def selected_tab(self):
        return self.s.execute(
            "return [...document.querySelectorAll('[role=tab]')].filter((t) => t.getAttribute('aria-selected') === 'true')"
            ".map((t) => [t.dataset.tab, document.activeElement === t]);")

    def resize(self, width, height):
        """Asks for a window size, as a user dragging its edge; waits until the page has its new width."""
        self.s.cmd("POST", "/window/rect", {"width": width, "height": height})
        expected = max(width, MIN_SIZE[0])
        self.wait(lambda: self.s.execute("return innerWidth;") == expected, T_UI, f"the page {expected} px wide")

    def inner_size(self):
        kind, size = self.s.invoke("plugin:window|inner_size")
        self.assertEqual(kind, "ok", size)
        return size["width"], size["height"]

    def panel_scroll(self):
        return self.s.execute("return document.getElementById('panels').scrollTop;")

    def fill_every_panel(self):
        """A controller chosen, an image open and a dry run done: every panel shows its content."""
        self.pick_controller()
        self.drop_image()
        self.flash(dry_run=True)
        self.wait_for("#flash-result [data-result]", T_FLASH)


class TabList(LayoutTest):
    def assert_focus_ring(self, element_id=None):
        """The focused element (element_id, when given) shows a solid ring of at least
        2 px that stands out from its surroundings (3:1, as for any control's outline)."""
        name, style, width, ring, around = self.s.execute(FOCUS_RING_JS)
        if element_id:
            self.assertEqual(name, element_id)
        self.assertEqual(style, "solid", name)
        self.assertGreaterEqual(width, 2, name)
        self.assertGreaterEqual(contrast(ring, around), 3.0, f"{name}: ring {ring} around {around}")

    def test_tabs_are_a_tab_list_the_arrow_keys_move_through_and_each_opens_at_its_top(self):
        self.start(scenarios.bench())
        roles = self.s.execute(
            "const list = document.querySelector('[role=tablist]');"
            "return [...list.querySelectorAll('[role=tab]')].map((t) => {"
            "  const p = document.getElementById(t.getAttribute('aria-controls'));"
            "  return [t.dataset.tab, t.getAttribute('aria-selected'), t.tabIndex,"
            "          p && p.getAttribute('role'), p && p.getAttribute('aria-labelledby') === t.id];"
            "});")
        self.assertEqual(roles, [[t, "true" if t == "usb" else "false", 0 if t == "usb" else -1, "tabpanel", True]
                                 for t in TABS])
        self.assertEqual(self.s.cmd("GET", f"/element/{self.s.find('#tab-usb')}/computedrole"), "tab")

        # Keys move the selection and the focus together, wrapping at the ends.
        self.s.execute("document.getElementById('tab-usb').focus();")
        for key, tab in (("\ue014", "hid"), ("\ue014", "levels"), ("\ue012", "hid"), ("\ue011", "usb"),
                         ("\ue012", "flash"), ("\ue014", "usb"), ("\ue010", "flash")):
            self.press(key)
            self.assertEqual(self.selected_tab(), [[tab, True]], f"after key {key!r}")
            self.assertFalse(self.s.execute("return document.getElementById(arguments[0]).hidden;", f"panel-{tab}"))
        self.assert_focus_ring("tab-flash")
        self.shot("focus-tab")
        # Tab leaves the tab list for the panel instead of walking the other tabs.
        self.press("\ue004")
        self.assertFalse(self.s.execute("return document.activeElement.getAttribute('role') === 'tab';"))
        self.assert_focus_ring()

        # A long panel scrolled to its end, then another tab: it opens at its top.
        self.pick_controller()
        self.drop_image()
        self.s.execute("const p = document.getElementById('panels'); p.scrollTop = p.scrollHeight;")
        self.assertGreater(self.panel_scroll(), 0, "the firmware panel is long enough to scroll")
        self.tab("flash")
        self.assertEqual(self.panel_scroll(), 0)
        self.assertTrue(self.s.execute(
            "const r = document.getElementById('flash-start').getBoundingClientRect();"
            "const p = document.getElementById('panels').getBoundingClientRect();"
            "return r.top >= p.top && r.bottom <= p.bottom;"), "Start flash is in view when the tab opens")
        self.tab("firmware")
        self.assertEqual(self.panel_scroll(), 0)


class Meters(LayoutTest):
    def test_every_level_is_a_labelled_meter_with_its_reading_in_words(self):
        self.start(scenarios.bench())
        self.pick_controller()
        self.tab("levels")
        self.wait(lambda: self.text("[data-meter-value='out_l']") == "-6.0", T_UI, "a first reading")
        meters = self.s.execute(
            "return [...document.querySelectorAll('#panel-levels [role=meter]')].map((m) =>"
            "  [m.getAttribute('aria-label'), Number(m.getAttribute('aria-valuemin')), Number(m.getAttribute('aria-valuemax')),"
            "   Number(m.getAttribute('aria-valuenow')), m.getAttribute('aria-valuetext')]);")
        by_label = {m[0]: m[1:] for m in meters}
        levels = dict(zip(["In L", "In R", "Out L", "Out R", "Sub", "Centre", "Monitor"], scenarios.LEVELS_A))
        self.assertEqual(set(by_label), {f"{k} level" for k in levels} | {"Compression gain reduction"})
        for name, db in levels.items():
            self.assertEqual(by_label[f"{name} level"], [-60, 6, db, f"{db:.1f} dB"], name)
        low, high, now, _ = by_label["Compression gain reduction"]
        self.assertEqual((low, high), (0, 30))
        self.assertTrue(low <= now <= high)
        # What assistive technology is given, as WebKit computes it.
        meter = self.s.find("[data-meter='out_l'] [role=meter]")
        self.assertEqual(self.s.cmd("GET", f"/element/{meter}/computedrole"), "meter")
        self.assertEqual(self.s.cmd("GET", f"/element/{meter}/computedlabel"), "Out L level")


class Contrast(LayoutTest):
    def low_contrast(self, where):
        return [f"{where}: {text!r} {fg} on {bg}: {contrast(fg, bg):.2f}"
                for text, fg, bg in self.s.execute(TEXT_COLOURS_JS) if contrast(fg, bg) < MIN_CONTRAST]

    def every_tab(self, state):
        found = []
        for tab in TABS:
            self.tab(tab)
            found += self.low_contrast(f"{state}, {tab}")
        return found

    def test_every_text_stands_out_from_its_background(self):
        self.start(scenarios.bench())
        found = self.every_tab("nothing chosen")
        self.pick_controller()
        # Outcomes in their colours: an error, a warning, bytes read.
        self.tab("usb")
        self.type_into("#get-len", "99999")
        self.click("#get-run")
        self.wait_for("#panel-usb [role=status][data-tone='bad']")
        self.click("#descriptor-read")
        self.wait_for("#descriptor-out pre")
        self.tab("hid")
        self.type_into("#hid-pid", "0bad")
        self.click("#hid-connect")
        self.wait_for("#panel-hid [role=status][data-tone]")
        self.tab("levels")
        self.wait(lambda: self.text("[data-meter-value='out_l']") == "-6.0", T_UI, "a first reading")
        found += self.every_tab("in use")
        # The inspection, the flash's log and results.
        self.drop_image()
        self.flash(dry_run=True)
        self.wait_for("#flash-result [data-result]", T_FLASH)
        found += self.every_tab("after a dry run")
        self.assertEqual(found, [], "\n".join(found))


class Layout(LayoutTest):
    def fits(self, tab, *shots):
        """What runs off the edges of tab's panel (and screenshots of it: name, or (name, css) to scroll to)."""
        self.tab(tab)
        found = [f"{tab}: {x}" for x in self.s.execute(OVERFLOW_JS)]
        for shot in shots:
            name, css = shot if isinstance(shot, tuple) else (shot, None)
            self.shot(name, css)
        return found

    def test_the_window_stops_at_its_minimum_and_the_page_fits_there(self):
        self.start(scenarios.bench())
        self.assertEqual(self.inner_size(), (1080, 720))
        self.resize(*MIN_SIZE)
        self.assertEqual(self.inner_size(), MIN_SIZE)
        self.resize(MIN_SIZE[0] - 160, MIN_SIZE[1] - 120)
        self.assertEqual(self.inner_size(), MIN_SIZE, "the window went below its minimum size")
        self.assertEqual(self.s.execute("return [innerWidth, innerHeight];"), list(MIN_SIZE))

        # Each panel in use, at the smallest size.
        found = self.fits("usb")
        self.pick_controller()
        self.click("#descriptor-read")
        self.wait_for("#descriptor-out pre")
        found += self.fits("usb", "min-usb")
        found += self.fits("hid", "min-hid")
        self.tab("levels")
        self.wait(lambda: self.text("[data-meter-value='out_l']") == "-6.0", T_UI, "a first reading")
        found += self.fits("levels", "min-levels")
        self.drop_image()
        found += self.fits("firmware", "min-firmware", ("min-firmware-map", "#fw-map"), ("min-firmware-blocks", "#fw-plan"))
        self.flash(dry_run=True)
        self.wait_for("#flash-result [data-result]", T_FLASH)
        found += self.fits("flash", "min-flash", ("min-flash-progress", "#flash-sections"), ("min-flash-log", "#flash-log"))
        self.assertEqual(found, [], "\n".join(found))

        # Back to the default size: the layout follows.
        self.resize(1080, 720)
        self.assertEqual(self.inner_size(), (1080, 720))
        self.assertEqual(self.fits("flash") + self.fits("firmware", ("default-firmware-blocks", "#fw-plan")), [])


if __name__ == "__main__":
    unittest.main()
