"""End-to-end harness for the real window: Xvfb, WebKitWebDriver and the
program under test, driven over plain WebDriver HTTP (standard library only).

    from harness import AppSession, window_program
    with AppSession([window_program("build/bin")]) as s:
        s.wait_until(lambda: s.execute("return document.readyState") == "complete")
        print(s.title(), s.invoke("cancel_flash"))
        s.screenshot("main")

The command is what WebKitWebDriver starts as the browser: the program, or a
runner in front of it (["build/bin/tonvexa-emulate", "scenario.json", "--",
window_program("build/bin")]). The shipped program never allows automation;
window_program() names the test build of the same window that does
(tonvexa-suite-automation), and every window test takes it from there.

Every wait is bounded: HTTP requests have time-outs, wait_until() has a
deadline, and the processes are ended (by their own ids) when the session
closes: each one the harness starts leads a session of its own, and closing
ends every process of that session (the runner's command in its own group
included), also after a failure or when the leader is already gone. Each
AppSession runs a private D-Bus session bus (SessionBus: no service
activation, settings in memory), so GLib never forks dbus-launch and a
headless run prints no bus or dconf warnings. Every process of a session
carries its mark (RUN_MARK) in its environment: marked_processes() counts
what is left. Screenshots go to $TONVEXA_E2E_ARTIFACTS (CTest sets it to a
directory of the build tree), else to ./e2e-artifacts.

LocalServer serves one body over HTTP on 127.0.0.1 and records the paths
asked for. WindowTestCase is a unittest case whose tests share one session, `cls.s`,
opened on `command` and waited on until the page and its bridge are there.
"""

import base64
import http.server
import itertools
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

SCREEN = (1280, 1024)
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class HarnessError(Exception):
    pass


class WebDriverError(HarnessError):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error
        self.message = message


# The window program that the tests drive, inside a build's bin directory:
# the test build of tonvexa-suite, which allows WebDriver automation.
WINDOW_PROGRAM = "tonvexa-suite-automation"


def window_program(bin_dir):
    return os.path.join(bin_dir, WINDOW_PROGRAM)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _session_members(sid):
    """Pids of the processes in session `sid` (by /proc), zombies left out."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid pgrp session ...: comm may hold anything.
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 3 and int(fields[3]) == sid and fields[0] != b"Z":
            members.append(int(entry))
    return members


def _end(proc, grace=5.0):
    """Ends a process the harness started in a session of its own, with
    everything in that session (every process group: an emulator runner puts
    its command in one of its own), also when the leader has already gone."""
    if proc is None:
        return
    sid = proc.pid
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        members = _session_members(sid)
        if proc.poll() is None and proc.pid not in members:
            members.append(proc.pid)
        if not members:
            break
        for pid in members:
            try:
                os.kill(pid, sig)
            except (ProcessLookupError, PermissionError):
                pass
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            proc.poll()
            if not _session_members(sid):
                break
            time.sleep(0.02)
    try:
        proc.wait(timeout=5.0)
    except subprocess.TimeoutExpired:
        pass


def _read_line(proc, fd, timeout, what):
    """The first line a process writes to the pipe `fd` (its read end), within `timeout`."""
    import select
    deadline = time.monotonic() + timeout
    text = b""
    while not text.endswith(b"\n"):
        if time.monotonic() > deadline or proc.poll() is not None:
            raise HarnessError(f"{what} did not start")
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            chunk = os.read(fd, 256)
            if not chunk:
                raise HarnessError(f"{what} closed its pipe")
            text += chunk
    return text.decode().strip()


class Xvfb:
    """A virtual X display of SCREEN size; `.display` is ":N"."""

    def __init__(self, size=SCREEN, timeout=15.0):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{size[0]}x{size[1]}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_fd)
        try:
            self.display = ":" + _read_line(self.proc, read_fd, timeout, "Xvfb")
        except BaseException:
            _end(self.proc)
            raise
        finally:
            os.close(read_fd)

    def close(self):
        _end(self.proc)


# A session bus of the session's own: no service activation (nothing is
# started on demand), anyone of this user may talk to anyone.
_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class SessionBus:
    """A private D-Bus session bus (dbus-daemon in a temporary directory);
    `.env` is what a process needs to use it and nothing else: GLib then
    never autolaunches a bus (a fork of dbus-launch), settings stay in
    memory (no dconf), and the accessibility bridge is not loaded."""

    def __init__(self, timeout=10.0):
        self.dir = tempfile.mkdtemp(prefix="tonvexa-bus-")
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(_BUS_CONFIG.format(dir=self.dir))
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", f"--print-address={write_fd}"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_fd)
        try:
            self.address = _read_line(self.proc, read_fd, timeout, "dbus-daemon")
        except BaseException:
            self.close()
            raise
        finally:
            os.close(read_fd)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.address, "GSETTINGS_BACKEND": "memory",
                    "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"}

    def close(self):
        _end(self.proc)
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)


# Every process a session starts carries RUN_MARK=<the session's mark> in
# its environment (the driver, the program, its web processes, whatever they
# start): marked_processes() finds what is left of a session.
RUN_MARK = "TONVEXA_E2E_SESSION"
_session_numbers = itertools.count(1)


def marked_processes(mark=None):
    """Pids of live processes whose environment holds RUN_MARK (= mark, when given)."""
    want = f"{RUN_MARK}={mark}".encode() if mark else f"{RUN_MARK}=".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        zombie = stat[stat.rfind(b")") + 2:stat.rfind(b")") + 3] == b"Z"
        if not zombie and any(v == want or (mark is None and v.startswith(want)) for v in env):
            found.append(int(entry))
    return found


class AppSession:
    """One WebDriver session with the program's window.

    command: [binary, *args] for the driver to start.
    env: extra environment for the driver and the program.
    """

    def __init__(self, command, env=None, timeout=30.0, name=None):
        self.command = list(command)
        self.extra_env = dict(env or {})
        self.timeout = timeout
        self.name = name or os.path.basename(self.command[0])
        self.xvfb = None
        self.bus = None
        self.driver = None
        self.session = None
        self.mark = f"{os.getpid()}-{next(_session_numbers)}-{time.monotonic_ns()}"
        self.base = None
        self.log = None

    # -- lifecycle ---------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        self.xvfb = Xvfb()
        self.bus = SessionBus()
        env = dict(os.environ)
        env.update({"DISPLAY": self.xvfb.display, "GDK_BACKEND": "x11", RUN_MARK: self.mark})
        env.update(self.bus.env)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(self.extra_env)
        port = free_port()
        self.log = tempfile.NamedTemporaryFile(prefix="e2e-driver-", suffix=".log", delete=False)
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.base = f"http://127.0.0.1:{port}"
        self.wait_until(self._driver_ready, timeout=15, what="WebKitWebDriver to answer")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.command[0], "args": self.command[1:]}}}}
        started = time.monotonic()
        try:
            answer = self._request("POST", "/session", caps, timeout=self.timeout)
        except TimeoutError as e:  # say how long, and what the driver saw
            raise TimeoutError(f"no session with {self.name} after {time.monotonic() - started:.1f} s "
                               f"(limit {self.timeout} s): {e}; driver log: {self.driver_log()}") from None
        self.session = answer["sessionId"]

    def _driver_ready(self):
        if self.driver.poll() is not None:
            raise HarnessError(f"WebKitWebDriver ended with {self.driver.returncode}: {self.driver_log()}")
        try:
            return bool(self._request("GET", "/status", timeout=2).get("ready"))
        except (OSError, HarnessError):
            return False

    def close(self):
        if self.session is not None:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except (OSError, HarnessError):
                pass
            self.session = None
        _end(self.driver)
        self.driver = None
        if self.bus is not None:
            self.bus.close()
            self.bus = None
        if self.xvfb is not None:
            self.xvfb.close()
            self.xvfb = None
        if self.log is not None:
            self.log.close()
            try:
                os.unlink(self.log.name)
            except OSError:
                pass
            self.log = None

    def driver_log(self):
        if self.log is None:
            return ""
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read()[-4000:]

    # -- WebDriver ---------------------------------------------------------

    def _request(self, method, path, body=None, timeout=10.0):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(e.code, value.get("error", "?"), value.get("message", "")) from None
        value = payload.get("value", payload)
        return value if value is not None else None

    def cmd(self, method, path, body=None, timeout=None):
        """A command of the session: path relative to /session/{id}."""
        return self._request(method, f"/session/{self.session}{path}", body, timeout or self.timeout)

    def title(self):
        return self.cmd("GET", "/title")

    def url(self):
        return self.cmd("GET", "/url")

    def window_handles(self):
        return self.cmd("GET", "/window/handles")

    def window_rect(self):
        return self.cmd("GET", "/window/rect")

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=None):
        """Runs `script` with its callback as the last argument."""
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def invoke(self, command, args=None, timeout=None):
        """Calls a command through the page's bridge: ("ok", value) or ("err", message)."""
        script = """
            const done = arguments[arguments.length - 1];
            window.__TONVEXA__.invoke(arguments[0], arguments[1]).then(
                (value) => done(["ok", value === undefined ? null : value]),
                (e) => done(["err", e && typeof e.message === "string" ? e.message : String(e)]));
        """
        kind, value = self.execute_async(script, command, args if args is not None else {}, timeout=timeout)
        return kind, value

    def find(self, css):
        ref = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return ref[ELEMENT_KEY]

    def find_all(self, css):
        return [r[ELEMENT_KEY] for r in self.cmd("POST", "/elements", {"using": "css selector", "value": css})]

    def text(self, element):
        return self.cmd("GET", f"/element/{element}/text")

    def click(self, element):
        return self.cmd("POST", f"/element/{element}/click", {})

    def send_keys(self, element, text):
        return self.cmd("POST", f"/element/{element}/value", {"text": text})

    def screenshot(self, name):
        """Saves a PNG of the page; its path."""
        directory = os.environ.get("TONVEXA_E2E_ARTIFACTS", os.path.join(os.getcwd(), "e2e-artifacts"))
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, f"{self.name}-{name}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.cmd("GET", "/screenshot")))
        return path

    # -- waiting -----------------------------------------------------------

    def wait_until(self, condition, timeout=10.0, interval=0.05, what="the condition"):
        """Polls `condition` until it gives a true value (returned) or the time is up."""
        deadline = time.monotonic() + timeout
        last_error = None
        while True:
            try:
                value = condition()
                if value:
                    return value
            except WebDriverError as e:
                last_error = e
            if time.monotonic() > deadline:
                detail = f" (last error: {last_error})" if last_error else ""
                raise HarnessError(f"timed out after {timeout} s waiting for {what}{detail}")
            time.sleep(interval)

    def wait_for_page(self, timeout=15.0):
        """Until the document is loaded and the bridge is there."""
        return self.wait_until(
            lambda: self.execute("return document.readyState === 'complete' && !!window.__TONVEXA__"),
            timeout=timeout, what="the page and its bridge")


class LocalServer:
    """Answers every GET on 127.0.0.1 with `body`; `.url` is its root, `.requests` the paths asked for."""

    def __init__(self, body, content_type="text/html"):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class WindowTestCase(unittest.TestCase):
    """Tests sharing one session with the window (`cls.s`), started once for the class.

    Subclasses set `command` (and `env`, `session_name` if needed). One that
    prepares something first overrides setUpClass, registers its own clean-up
    with cls.addClassCleanup and then calls super().setUpClass(): the session
    is closed first, and it is closed even when the page never came up.
    """

    command = None
    env = None
    session_name = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s = AppSession(cls.command, env=cls.env, name=cls.session_name).__enter__()
        cls.addClassCleanup(cls.s.close)
        cls.s.wait_for_page()
