#!/usr/bin/env python3
"""Browser test: other sites cannot drive the debug web console.

Starts the built zlxd with its web console on a free loopback port and a
small web server on another loopback port whose page fires an image, a GET
form, a POST form and a fetch at the console's /cmd?command=exit; then
opens the console through a name of another site that Chromium resolves to
127.0.0.1 (as DNS rebinding would). The daemon must keep running and log a
refusal for each of them, and the console's own page must still run
"show status". Chromium is driven over the DevTools protocol with the
helpers of web_console_browser.py.

usage: web_console_cross_site.py ZLXD_BINARY
Exit status 0 passed, 1 failed, 77 skipped (no chromium).
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from web_console_browser import (SKIP, WAIT_S, DevTools, console_run, daemon_args, free_port,
                                 open_console, poll, stop_daemon, wait_listening)

ATTACK_PAGE = """<!doctype html>
<html><head><title>elsewhere</title></head><body>
<img src="http://127.0.0.1:%(port)d/cmd?command=exit">
<iframe name="f1"></iframe><iframe name="f2"></iframe>
<form id="get" target="f1" method="GET" action="http://127.0.0.1:%(port)d/cmd">
<input name="command" value="exit"></form>
<form id="post" target="f2" method="POST" action="http://127.0.0.1:%(port)d/cmd?command=exit">
<input name="command" value="exit"></form>
<script>
document.getElementById("get").submit();
document.getElementById("post").submit();
fetch("http://127.0.0.1:%(port)d/cmd?command=exit", {mode: "no-cors"})
  .then(function () { document.title += " fetched"; },
        function () { document.title += " fetch failed"; });
</script>
</body></html>
"""

REBIND_NAME = "console.rebind.test"


def serve_attack_page(port):
    """A web server on another loopback port serving the attack page; it
    runs on a daemon thread. The server object."""
    page = (ATTACK_PAGE % {"port": port}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class ConsoleLog:
    """The console's log records, read through its /log route as a script
    would (no browser headers)."""

    def __init__(self, port):
        self.url = "http://127.0.0.1:%d/log" % port
        self.lines = []

    def refusals(self):
        try:
            # A reply cut short by the time-out would lose its lines (the
            # console hands each line out once): the time-out is generous.
            with urllib.request.urlopen(self.url, timeout=WAIT_S) as r:
                for rec in json.loads(r.read().decode("utf-8", "replace")):
                    self.lines.append(rec.get("log", ""))
        except OSError:
            pass  # the console is gone: no new lines
        return [line for line in self.lines if "request refused" in line]


def run(zlxd, work):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("SKIP: chromium is not installed (apt-get install chromium)")
        return SKIP
    port = free_port()
    daemon = subprocess.Popen(daemon_args(zlxd, work, port), cwd=work,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    attack = None
    browser = None
    try:
        if not wait_listening(port, daemon):
            print("FAIL: zlxd does not listen on port %d" % port)
            return 1
        log = ConsoleLog(port)
        log.refusals()  # what the start logged
        attack = serve_attack_page(port)
        browser = DevTools(chromium, os.path.join(work, "profile"),
                           ["--host-resolver-rules=MAP %s 127.0.0.1" % REBIND_NAME])

        target = browser.call("Target.createTarget", {
            "url": "http://127.0.0.1:%d/" % attack.server_address[1]})["targetId"]
        session = browser.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
        if not poll(lambda: "fetch" in (browser.evaluate(session, "document.title") or "")):
            print("FAIL: the other site's page did not fire its requests")
            return 1
        # The image, both forms and the fetch: four refusals.
        fired = time.monotonic()
        got = poll(lambda: len(log.refusals()) >= 4 and log.refusals())
        if not got:
            print("FAIL: %d refusals logged for the other site's four requests in %d s "
                  "(the daemon %s): %r" % (len(log.refusals()), WAIT_S,
                                           "runs" if daemon.poll() is None else "ended",
                                           log.lines))
            return 1
        print("the four refusals logged %.1f s after the page fired its last request"
              % (time.monotonic() - fired))

        rebound = "http://%s:%d/cmd?command=exit" % (REBIND_NAME, port)
        browser.call("Target.createTarget", {"url": rebound})
        if not poll(lambda: any(REBIND_NAME in line for line in log.refusals())):
            print("FAIL: no refusal logged for the rebound name: %r" % log.lines)
            return 1

        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/cmd?command=show%%20info" % port,
                                        timeout=WAIT_S) as r:
                alive = "ver=" in r.read().decode("utf-8", "replace")
        except OSError:
            alive = False
        if not alive or daemon.poll() is not None:
            print("FAIL: the daemon ended (status %s)" % daemon.returncode)
            return 1
        for line in log.refusals():
            print("logged: %s" % line.strip())

        session = open_console(browser, "http://127.0.0.1:%d/" % port)
        if not session:
            print("FAIL: the console page did not load")
            return 1
        shown = console_run(browser, session, "show status")
        if not shown or "udp_syslog_recv_error_count=0" not in shown:
            print("FAIL: the console's own page shows %r" % shown)
            return 1
        if daemon.poll() is not None:
            print("FAIL: the daemon ended (status %s)" % daemon.returncode)
            return 1
        print("PASS: the other site's image, forms and fetch and the rebound name were "
              "refused and logged; the console's own page runs \"show status\"")
        return 0
    finally:
        if browser:
            browser.close()
        if attack:
            attack.shutdown()
        stop_daemon(daemon)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory(prefix="zlxd_xsite_") as work:
        return run(os.path.abspath(sys.argv[1]), work)


if __name__ == "__main__":
    sys.exit(main())
