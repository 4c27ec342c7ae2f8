"""The bridge in the real window, with the shell's probe program: answers,
error texts, raw bytes, the calling window, events from a worker thread and
events sent before the page listened, and pages that are not the
application's own."""

import os
import unittest

from harness import WindowTestCase

PROBE = os.path.join(os.environ.get("TONVEXA_TESTS_BIN", "../../build/tests"), "shell_probe")

LISTEN = """
    const [name, count] = [arguments[0], arguments[1]];
    const done = arguments[arguments.length - 1];
    const got = [];
    window.__TONVEXA__.listen(name, (e) => { got.push(e); if (got.length === count) done(got); });
    if (arguments.length > 3) window.__TONVEXA__.invoke("probe_emit", arguments[2]);
"""


class ShellWindow(WindowTestCase):
    command = [PROBE]

    def test_answers_and_error_texts_come_back_as_they_are(self):
        value = {"text": "Tiếng Việt — “quoted”\n", "n": [1, -2, 3.5, 9007199254740991], "none": None,
                 "nested": {"ok": True}}
        self.assertEqual(self.s.invoke("probe_echo", value), ("ok", value))
        for text in ["Device not opened", "luồng nạp lỗi: xyz", "a\nmultiline \"text\" \\ with `ticks`", ""]:
            self.assertEqual(self.s.invoke("probe_fail", {"text": text}), ("err", text))
        self.assertEqual(self.s.invoke("no_such_command"), ("err", "Command no_such_command not found"))

    def test_answers_keep_the_order_of_their_members(self):
        text = self.s.execute_async("""
            const done = arguments[arguments.length - 1];
            window.__TONVEXA__.invoke("probe_echo", {z: 1, a: {y: 2, b: [3, {k: 4, c: 5}]}, m: null})
                .then((v) => done(JSON.stringify(v)), (e) => done(String(e)));
        """)
        self.assertEqual(text, '{"z":1,"a":{"y":2,"b":[3,{"k":4,"c":5}]},"m":null}')

    def test_a_rejection_is_an_error_whose_message_is_the_text(self):
        script = """
            const done = arguments[arguments.length - 1];
            window.__TONVEXA__.invoke("probe_fail", {text: "HID write fail: broken"}).catch(
                (e) => done([e instanceof Error, e.message]));
        """
        self.assertEqual(self.s.execute_async(script), [True, "HID write fail: broken"])

    def test_raw_bytes_and_the_calling_window(self):
        script = """
            const done = arguments[arguments.length - 1];
            window.__TONVEXA__.invoke("probe_call", new Uint8Array([1, 2, 255])).then(done, (e) => done(String(e)));
        """
        self.assertEqual(self.s.execute_async(script),
                         {"window": "main", "origin": "tonvexa://localhost", "local": True, "bytes": 3, "sum": 258})
        self.assertEqual(self.s.execute("return window.__TONVEXA__.label"), "main")

    def test_an_event_sent_before_the_page_listened_waits_for_it(self):
        got = self.s.execute_async(LISTEN, "probe:early", 1, timeout=10)
        self.assertEqual(got, [{"event": "probe:early", "payload": {"sent": "at set-up"}}])

    def test_events_from_a_worker_thread_reach_the_page_in_order(self):
        script = """
            const done = arguments[arguments.length - 1];
            const got = [];
            window.__TONVEXA__.listen("probe/tick_1", (e) => { got.push(e.payload); if (got.length === 3) done(got); })
              .then(async () => {
                for (const n of [1, 2, 3]) await window.__TONVEXA__.invoke("probe_emit", {name: "probe/tick_1", payload: {n}});
              });
        """
        self.assertEqual(self.s.execute_async(script, timeout=10), [{"n": 1}, {"n": 2}, {"n": 3}])
        kind, text = self.s.invoke("probe_emit", {"name": "bad name!", "payload": 1})
        self.assertEqual(kind, "err")
        self.assertIn("bad name!", text)

    def test_navigation_elsewhere_is_refused_and_foreign_pages_get_no_command(self):
        start = self.s.url()
        self.s.execute("location.href = 'data:text/html,<p>elsewhere</p>'; return null")
        self.s.execute("window.open('https://example.invalid/'); return null")
        self.assertEqual(self.s.window_handles().__len__(), 1)
        self.assertEqual(self.s.url(), start)
        # A page outside the application's origin: no bridge, and a call
        # posted straight to the message handler is refused.
        self.s.cmd("POST", "/url", {"url": "about:blank"})
        self.assertEqual(self.s.execute("return typeof window.__TONVEXA__"), "undefined")
        script = """
            const done = arguments[arguments.length - 1];
            const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tonvexa;
            if (!h) { done(["no handler", null]); return; }
            h.postMessage(JSON.stringify({cmd: "probe_echo", args: {x: 1}})).then(
                (v) => done(["ok", v]), (e) => done(["err", e.message]));
        """
        kind, value = self.s.execute_async(script)
        self.assertEqual(kind, "err", value)
        self.assertIn("refused", value)
        self.s.cmd("POST", "/url", {"url": start})
        self.s.wait_for_page()
        self.assertEqual(self.s.invoke("probe_echo", {"back": 1}), ("ok", {"back": 1}))


if __name__ == "__main__":
    unittest.main()
