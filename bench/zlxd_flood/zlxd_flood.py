#!/usr/bin/env python3
"""zlxd_flood -- what connections that never log in cost the daemon.

    bench/zlxd_flood/zlxd_flood.py [-b build/src/opt/zlx/zlxd/zlxd]
                                   [-n 1000] [-H 20] [-w 60] [-u user:pwd] [-s 64] [-W 12]

Starts the built zlxd on ephemeral loopback ports from a temporary
directory, with the shipped configuration's settings (qsvp server without a
user unless -u gives one, network shell, web console), and for each of the
qsvp server and the network shell in turn:

  1. measures the idle daemon: resident memory (VmRSS) and threads;
  2. opens n TCP connections to the server and sends nothing on them,
     holding them for H seconds while sampling the daemon every 100 ms;
  3. closes them all and samples for w seconds more.

and prints, per server:

  idle      resident memory and threads before the connections
  held      highest resident memory and thread count while they were open
            (peak), and at their end
  daemon    connections it refused at accept and sessions it ended for
            waiting too long, counted in its log
  open      the server's side of the connections at the end of the hold:
            established ones (sessions, and connections waiting in the
            listen queue) and half-open ones (the kernel retries their
            handshake while the listen queue is full)
  after     resident memory 1 s after the close, at the end of the wait,
            and the first time it was back within 2x the idle figure

With -u (a qsvp user) a third run shows what sessions that ended give back
while others still run: -s sessions (default 64) log in and each send one
request of 2 MiB (an unknown code, answered with an error), which makes
each session's receive buffer grow to that size; all are closed; then a
second round of them, of which every other one is closed first and the
rest after it. The resident memory is printed -W seconds (default 12)
after each close. (Left to itself, glibc maps the first round's buffers
of their own and unmaps them when they are freed, but then raises its
mapping bound and carves later ones out of per-thread heaps, whose free end
stays resident: round 2 shows whether the daemon gets those back.)

Figures depend on the machine and on what else runs: the load average is
printed with them. The daemon is always stopped (SIGTERM) at the end.
"""

import argparse
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def proc_status(pid):
    """(resident KiB, threads) of pid."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def wait_listen(port, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def settle(pid, secs=3.0):
    """Resident memory and threads after secs of quiet (the lowest seen)."""
    best = None
    end = time.time() + secs
    while time.time() < end:
        st = proc_status(pid)
        best = st if best is None or st[0] < best[0] else best
        time.sleep(0.1)
    return best


def server_side(port):
    """(established, half-open) TCP sockets on the server's side of port:
    accepted or queued connections, and handshakes the kernel has not
    completed because the listen queue was full."""
    est = half = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            next(f)
            for line in f:
                cols = line.split()
                if int(cols[1].split(":")[1], 16) != port:
                    continue
                est += cols[3] == "01"
                half += cols[3] == "03"
    return est, half


def qsvp_frame(code, fields):
    """A qsvp request frame: head, then one attribute holding the blobmsg
    fields [(name, type, value bytes)]."""
    payload = b""
    for name, typ, value in fields:
        nb = struct.pack(">H", len(name)) + name.encode() + b"\0"
        nb += b"\0" * (-len(nb) % 4)
        raw = 4 + len(nb) + len(value)
        a = struct.pack(">I", 0x80000000 | (typ << 24) | raw) + nb + value
        payload += a + b"\0" * (-len(a) % 4)
    attr = struct.pack(">I", 4 + len(payload)) + payload
    return b"QVT\x01" + struct.pack(">HH", code, 1) + attr


def qsvp_reply(s):
    """Reads one reply frame; False when the connection ended first."""
    def need(n):
        b = b""
        while len(b) < n:
            got = s.recv(n - len(b))
            if not got:
                return None
            b += got
        return b
    head = need(12)
    if head is None:
        return False
    raw = struct.unpack(">I", head[8:12])[0] & 0xFFFFFF
    return need(((raw + 3) & ~3) - 4) is not None


def logged_in(pid, port, n, wait, user, pwd):
    """Two rounds of n sessions that log in and send a 2 MiB request each:
    the first closes them all, the second every other one, then the rest.
    The resident memory (KiB) at each step."""
    login = qsvp_frame(1, [("user", 4, user.encode() + b"\0"), ("passwd", 4, pwd.encode() + b"\0")])
    big = qsvp_frame(99, [("pad", 3, b"x" * (2 << 20))])

    def open_sessions():
        conns = []
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(login)
            if not qsvp_reply(s):
                sys.exit("zlxd_flood: no login reply (is -u right?)")
            conns.append(s)
        for s in conns:
            s.sendall(big)
            if not qsvp_reply(s):
                sys.exit("zlxd_flood: no reply to the 2 MiB request")
        return conns

    def close_and_wait(conns):
        for s in conns:
            s.close()
        time.sleep(wait)
        return proc_status(pid)[0]

    r = {"idle": settle(pid)[0]}
    conns = open_sessions()
    r["held1"] = proc_status(pid)[0]
    r["closed1"] = close_and_wait(conns)
    conns = open_sessions()
    r["held2"] = proc_status(pid)[0]
    r["half"] = close_and_wait(conns[0::2])
    r["closed2"] = close_and_wait(conns[1::2])
    return r


def report_logged_in(n, wait, r):
    mb = lambda kib: "%.1f MB" % (kib / 1024.0)
    print("qsvp, %d sessions logged in with one 2 MiB request each (resident memory, each"
          " step %d s after its close):" % (n, wait))
    print("  idle %s; round 1: held %s, all closed %s; round 2: held %s, every other one"
          " closed %s, all closed %s" % (mb(r["idle"]), mb(r["held1"]), mb(r["closed1"]),
                                         mb(r["held2"]), mb(r["half"]), mb(r["closed2"])))
    sys.stdout.flush()


def flood(pid, port, n, hold, wait):
    idle = settle(pid)
    conns = []
    peak_rss, peak_thr = idle
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        conns.append(s)
    end = time.time() + hold
    while time.time() < end:
        rss, thr = proc_status(pid)
        peak_rss, peak_thr = max(peak_rss, rss), max(peak_thr, thr)
        time.sleep(0.1)
    held_end = proc_status(pid)
    kept, pending = server_side(port)
    for s in conns:
        s.close()
    closed_at = time.time()
    after1 = None
    back_at = None
    last = None
    while time.time() - closed_at < wait:
        last = proc_status(pid)
        t = time.time() - closed_at
        if after1 is None and t >= 1.0:
            after1 = last
        if back_at is None and last[0] <= 2 * idle[0]:
            back_at = t
        time.sleep(0.1)
    return {
        "idle": idle, "peak": (peak_rss, peak_thr), "held_end": held_end, "kept": kept,
        "pending": pending,
        "after1": after1, "after": last, "back_at": back_at,
    }


def log_count(path, text):
    with open(path, errors="replace") as f:
        return sum(text in line for line in f)


REFUSED = "There are too many connected users please try later"
ENDED = ("not logged in within", "no command within")


def report(name, n, hold, wait, r):
    mb = lambda kib: "%.1f MB" % (kib / 1024.0)
    print("%s, %d connections held %d s:" % (name, n, hold))
    print("  idle      %s, %d threads" % (mb(r["idle"][0]), r["idle"][1]))
    print("  held      peak %s, %d threads; at the end %s, %d threads"
          % (mb(r["peak"][0]), r["peak"][1], mb(r["held_end"][0]), r["held_end"][1]))
    if "refused" in r:
        print("  daemon    refused %d connections at accept (client limit), ended %d sessions"
              " that waited too long (its log)" % (r["refused"], r["ended"]))
    print("  open      at the end of the hold, on the daemon's side: %d established (sessions and"
          " the listen queue), %d half-open (queue full)" % (r["kept"], r["pending"]))
    back = "after %.1f s" % r["back_at"] if r["back_at"] is not None else "not within %d s" % wait
    print("  after     1 s: %s; %d s: %s; within 2x idle %s"
          % (mb(r["after1"][0]), wait, mb(r["after"][0]), back))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-b", default=os.path.join(TOP, "build/src/opt/zlx/zlxd/zlxd"),
                    help="the zlxd executable")
    ap.add_argument("-n", type=int, default=1000, help="connections")
    ap.add_argument("-H", type=int, default=20, help="seconds they are held")
    ap.add_argument("-w", type=int, default=60, help="seconds sampled after the close")
    ap.add_argument("-u", default="", help="qsvp user:password (default: none)")
    ap.add_argument("-s", type=int, default=64, help="logged-in sessions of the third run")
    ap.add_argument("-W", type=int, default=12, help="seconds after each close of the third run")
    a = ap.parse_args()
    a.b = os.path.abspath(a.b)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, a.n + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < a.n + 64:
        sys.exit("zlxd_flood: the descriptor limit (%d) is below %d connections" % (hard, a.n))

    qsvp, shell, http = free_port(), free_port(), free_port()
    dbg, sysl = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
    user, _, pwd = a.u.partition(":")
    with tempfile.TemporaryDirectory(prefix="zlxd_flood.") as d:
        ini = os.path.join(d, "zlxd.ini")
        with open(ini, "w") as f:
            f.write("[zlxd]\nzlx_db_dir=%s/db\nudp_dbglog_addr=127.0.0.1\n"
                    "udp_syslog_addr=127.0.0.1\nudp_dbglog_port=%d\nudp_syslog_port=%d\n"
                    "qexpr_filter_file=%s/qfilt.conf\n"
                    "[qsv_list]\nzlxd=%s/db/zlxd.db\n"
                    "[qsvd]\nqsvp_server_port=%d\n%s"
                    "[debug]\nshell_server_addr=127.0.0.1\nshell_server_port=%d\n"
                    "http_server_addr=127.0.0.1\nhttp_server_port=%d\n"
                    % (d, dbg, sysl, d, d, qsvp,
                       "qsvp_server_user=%s\nqsvp_server_pwd=%s\n" % (user, pwd) if user else "",
                       shell, http))
        with open(os.path.join(d, "qfilt.conf"), "w") as f:
            f.write("")
        log = open(os.path.join(d, "zlxd.log"), "w", buffering=1)
        p = subprocess.Popen([a.b, "-c", ini, "-q"], cwd=d, stdin=subprocess.PIPE,
                             stdout=log, stderr=subprocess.STDOUT)
        try:
            if not wait_listen(qsvp) or not wait_listen(shell):
                sys.exit("zlxd_flood: the daemon did not start (log in %s)" % log.name)
            print("zlxd %s, %d cores, load average %s" % (
                a.b, os.cpu_count(), " ".join("%.2f" % x for x in os.getloadavg())))
            for name, port in (("qsvp", qsvp), ("network shell", shell)):
                refused = log_count(log.name, REFUSED)
                ended = sum(log_count(log.name, t) for t in ENDED)
                r = flood(p.pid, port, a.n, a.H, a.w)
                r["refused"] = log_count(log.name, REFUSED) - refused
                r["ended"] = sum(log_count(log.name, t) for t in ENDED) - ended
                report(name, a.n, a.H, a.w, r)
            if user:
                report_logged_in(a.s, a.W, logged_in(p.pid, qsvp, a.s, a.W, user, pwd))
            print("load average %s" % " ".join("%.2f" % x for x in os.getloadavg()))
        finally:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            log.close()


if __name__ == "__main__":
    main()
