#!/usr/bin/env python3
"""Browser test of the debug web console.

Starts the built zlxd with its web console on a free loopback port, opens
the console in headless Chromium driven over the DevTools protocol (the
--remote-debugging-pipe transport: NUL-ended JSON messages on fds 3 and 4),
types "show status" into the page's own console input, checks the reply the
page shows and keeps a screenshot as a test artefact.

usage: web_console_browser.py ZLXD_BINARY ARTEFACT_DIR
Exit status 0 passed, 1 failed, 77 skipped (no chromium).
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
# How long a wait for the daemon or the browser may last: generous, as a
# machine with busy processors may keep Chromium from running for long
# stretches; a condition that needs longer is a fault.
WAIT_S = 90


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, proc, seconds=WAIT_S):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


class DevTools:
    """A minimal DevTools client over the debugging pipe."""

    def __init__(self, exe, profile, extra_args=()):
        cmd_r, self.cmd_w = os.pipe()
        self.evt_r, evt_w = os.pipe()

        def child_fds():
            # Through spare numbers first: either end may already be 3 or 4,
            # and a dup2 onto itself would keep its close-on-exec flag.
            a, b = os.dup(cmd_r), os.dup(evt_w)
            os.dup2(a, 3)
            os.dup2(b, 4)
            os.close(a)
            os.close(b)

        args = [exe, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--window-size=1000,700",
                "--remote-debugging-pipe"] + list(extra_args) + ["about:blank"]
        self.proc = subprocess.Popen(args, preexec_fn=child_fds, close_fds=False,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(cmd_r)
        os.close(evt_w)
        self.buf = b""
        self.next_id = 0

    def _read_message(self):
        while b"\0" not in self.buf:
            chunk = os.read(self.evt_r, 65536)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.cmd_w, json.dumps(msg).encode() + b"\0")
        while True:
            reply = self._read_message()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    def evaluate(self, session, expression):
        res = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                        session)
        return res.get("result", {}).get("value")

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.cmd_w)
        os.close(self.evt_r)


def poll(fn, seconds=WAIT_S):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = fn()
        if value:
            return value
        time.sleep(0.1)
    return None


def open_console(browser, url):
    """Opens the console page at url in a new tab; its session, or None when
    the page did not load."""
    target = browser.call("Target.createTarget", {"url": url})["targetId"]
    session = browser.call("Target.attachToTarget",
                           {"targetId": target, "flatten": True})["sessionId"]
    browser.call("Page.enable", {}, session)
    if not poll(lambda: browser.evaluate(
            session, "document.readyState === 'complete' && "
                     "!!document.getElementById('cmdline')")):
        return None
    return session


def console_run(browser, session, line):
    """Types line into the page's console input and presses Enter; the text
    of the newest reply the page shows (None when none came)."""
    browser.evaluate(session, "document.getElementById('cmdline').focus()")
    browser.call("Input.insertText", {"text": line}, session)
    key = {"key": "Enter", "code": "Enter", "windowsVirtualKeyCode": 13,
           "nativeVirtualKeyCode": 13}
    browser.call("Input.dispatchKeyEvent", dict(key, type="keyDown", text="\r"), session)
    browser.call("Input.dispatchKeyEvent", dict(key, type="keyUp"), session)
    return poll(lambda: browser.evaluate(
        session, "(function(){var o=document.querySelectorAll('.out');"
                 "return o.length ? o[o.length-1].textContent : '';})()"))


def daemon_args(zlxd, work, port):
    """zlxd's arguments for a start with only the web console, on port."""
    with open(os.path.join(work, "zlxd.ini"), "w") as f:
        f.write("[zlxd]\nzlx_db_dir=%s\n" % os.path.join(work, "db"))
    # A cross build's zlxd runs through the build's emulator (the same
    # variable as the test programs' helpers read).
    emulator = os.environ.get("ZLX_TEST_EMULATOR", "").split()
    return emulator + [zlxd, "-q", "-c", os.path.join(work, "zlxd.ini"),
            "-s", "udp_syslog_port=%d" % free_port(socket.SOCK_DGRAM),
            "-s", "udp_dbglog_port=%d" % free_port(socket.SOCK_DGRAM),
            "-s", "qsvp_server_port=0", "-s", "debug_server_port=0",
            "-s", "http_server_port=%d" % port]


def stop_daemon(daemon):
    if daemon.poll() is None:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=15)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()


def run(zlxd, artefacts, work):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("SKIP: chromium is not installed (apt-get install chromium)")
        return SKIP
    port = free_port()
    args = daemon_args(zlxd, work, port)
    daemon = subprocess.Popen(args, cwd=work, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    browser = None
    try:
        if not wait_listening(port, daemon):
            print("FAIL: zlxd does not listen on port %d" % port)
            return 1
        browser = DevTools(chromium, os.path.join(work, "profile"))
        session = open_console(browser, "http://127.0.0.1:%d/" % port)
        if not session:
            print("FAIL: the console page did not load")
            return 1
        title = browser.evaluate(session, "document.title")
        prompt = browser.evaluate(session, "document.querySelector('.prompt').textContent")
        if title != "ZLXD Web Debug Tool" or prompt != "zlxd>":
            print("FAIL: title %r, prompt %r" % (title, prompt))
            return 1
        shown = console_run(browser, session, "show status")
        shot = browser.call("Page.captureScreenshot", {"format": "png"}, session)
        os.makedirs(artefacts, exist_ok=True)
        path = os.path.join(artefacts, "web_console.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        print("screenshot: %s" % path)
        want = ["udp_syslog_recv_error_count=0", "udp_dbglog_recv_error_count=0",
                "db_all_insert_count="]
        if not shown or any(w not in shown for w in want):
            print("FAIL: the console shows %r" % shown)
            return 1
        if "\0" in shown:
            print("FAIL: the reply's NUL bytes are shown")
            return 1
        lines = browser.evaluate(session, "document.querySelectorAll('.line').length")
        if lines != 2:
            print("FAIL: %r input lines after one command (a new one should follow)" % lines)
            return 1
        browser.evaluate(session, "document.getElementById('tab-settings').click()")
        setting = poll(lambda: browser.evaluate(
            session, "(function(){var d=document.querySelector('#settings tbody td');"
                     "return d ? d.textContent : '';})()"))
        if setting != "log.level":
            print("FAIL: the settings table shows %r" % setting)
            return 1
        browser.evaluate(session, "document.getElementById('tab-log').click()")
        def log_view():
            return browser.evaluate(session, "document.getElementById('logview').textContent")
        if not poll(lambda: "no database configured" in (log_view() or "")):
            print("FAIL: the log view shows %r" % log_view())
            return 1
        print("PASS: the console shows the reply of \"show status\", the settings and the log")
        return 0
    finally:
        if browser:
            browser.close()
        stop_daemon(daemon)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory(prefix="zlxd_web_") as work:
        return run(os.path.abspath(sys.argv[1]), sys.argv[2], work)


if __name__ == "__main__":
    sys.exit(main())
