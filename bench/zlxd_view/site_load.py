#!/usr/bin/env python3
"""site_load -- the viewers' load of a busy site, from one Python client.

    taskset -c 0-5 bench/zlxd_view/site_load.py [-b build-bench] [-R runs]
        [-r rounds] [-n rows] [-Z zlxd] [-W secs] [-k] [-U user] [-D cpus]
        [-S secs]

Each of -R runs (default 5) starts a daemon of its own and plays -r rounds
(default 2) against it; a run stops at its first round that loses records.

The daemon: started by this client in a session of its own (setsid), with
loopback ports, list_memory_mb 256, a qsvp user and password, its own
store as the list "zlxd", and its standard error read by this client. Once
it runs, -n rows (default 1,000,000) go into its net_log_table straight
through SQLite, 50,000 to a transaction: msg "row N of the viewers check",
hostname "host", tag "viewers", file "f.c", func "fn", tid_name "t", every
other column 0.

A round: four processes spinning on time.time() and one writing 64 x 1 MiB
into the daemon's folder, syncing, removing and starting again, all for
25 s and in this client's session; then 64 threads, one a session, under
this one interpreter: each connects, logs in with the password, asks for
LZ4 packing and waits at a barrier. At its release zlx_send starts
(-t 1 -n 0 -d 10 -r 100000 to the dbglog port) and the 64 open the list at
once; each then polls GET_READY every 0.2 s until its list is ready (120 s
at most). Once the sender is done and the store has settled, the 64
sessions close.

Printed a round: records sent, stored and lost (sent - stored), the
machine's receive-buffer drops in the round, the seconds until each list
was ready (median/highest), and the daemon's warn and error lines. -W secs:
bench/zlxd_view/thread_wait.py on the daemon for secs from one second after
the round began, printed after it. -Z: another zlxd program against the
same load (the tree before a change). -k keeps each run's folder.
"""
import argparse
import os
import pwd
import queue
import shutil
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
USER, PWD = "viewer", "site-load-pw"
SESSIONS = 64
C_INIT, C_EXIT, C_OPEN, C_IOCTL = 1, 2, 3, 5
IOCTL_PACK, IOCTL_GET_READY = 10001, 10005
T_BINARY, T_STRING, T_INT64, T_INT32 = 3, 4, 5, 6


# ---- the wire: frames of blobmsg fields, LZ4 blocks ------------------------------

def field(name, ftype, value):
    nb = name.encode()
    head = struct.pack(">H", len(nb)) + nb + b"\0"
    head += b"\0" * (-(4 + len(head)) % 4)
    raw = 4 + len(head) + len(value)
    a = struct.pack(">I", 0x80000000 | (ftype << 24) | raw) + head + value
    return a + b"\0" * (-len(a) % 4)


def f_str(name, v):
    return field(name, T_STRING, v.encode() + b"\0")


def f_i32(name, v):
    return field(name, T_INT32, struct.pack(">i", v))


def f_i64(name, v):
    return field(name, T_INT64, struct.pack(">q", v))


def frame(code, fields):
    body = b"".join(fields)
    attr = struct.pack(">I", 4 + len(body)) + body
    return b"QVT\x01" + struct.pack(">HH", code, 1) + attr + b"\0" * (-len(attr) % 4)


def parse_fields(p):
    out = {}
    while len(p) >= 4:
        word = struct.unpack(">I", p[:4])[0]
        raw = word & 0xFFFFFF
        padded = (raw + 3) & ~3
        if raw < 4 or padded > len(p):
            break
        ftype = (word >> 24) & 0x7F
        nl = struct.unpack(">H", p[4:6])[0]
        hdr = (2 + nl + 1 + 3) & ~3
        name = p[6:6 + nl].decode(errors="replace")
        out[name] = (ftype, p[4 + hdr:raw])
        p = p[padded:]
    return out


def lz4_length(src, i, n):
    """An LZ4 length: n, and when it is 15 the bytes that follow at i added;
    the length and where the next field begins."""
    if n == 15:
        while True:
            b = src[i]
            i += 1
            n += b
            if b != 255:
                break
    return n, i


def lz4_unpack(src, size):
    """An LZ4 block unpacked (only as much as a short answer needs)."""
    out = bytearray()
    i = 0
    while i < len(src):
        token = src[i]
        n, i = lz4_length(src, i + 1, token >> 4)
        out += src[i:i + n]
        i += n
        if i >= len(src) or len(out) >= size:
            break
        off = src[i] | (src[i + 1] << 8)
        m, i = lz4_length(src, i + 2, token & 15)
        for _ in range(m + 4):
            out.append(out[-off])
    return bytes(out[:size])


class Session:
    """One logged-in qsvp connection with LZ4 packing."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.fd = -1

    def call(self, code, fields):
        self.s.sendall(frame(code, fields))
        head = self._read(12)
        raw = struct.unpack(">I", head[8:12])[0] & 0xFFFFFF
        rest = self._read(((raw + 3) & ~3) - 4)
        return parse_fields(rest[:raw - 4])

    def _read(self, n):
        b = b""
        while len(b) < n:
            chunk = self.s.recv(n - len(b))
            if not chunk:
                raise ConnectionError("closed")
            b += chunk
        return b

    @staticmethod
    def i32(r, name):
        return struct.unpack(">i", r[name][1])[0] if name in r else -99999

    def login(self):
        r = self.call(C_INIT, [f_str("user", USER), f_str("passwd", PWD)])
        if self.i32(r, "errno") != 0:
            raise RuntimeError(f"login errno {self.i32(r, 'errno')}")
        r = self.ioctl(0, IOCTL_PACK, "lz4", 0, packed=False)
        if r[0] != 0:
            raise RuntimeError(f"IOCTL_PACK: {r[1]}")

    def ioctl(self, fd, cmd, arg, olen, packed=True):
        r = self.call(C_IOCTL, [f_i64("fd", fd), f_i32("cmd", cmd),
                                field("data", T_BINARY, arg.encode() + b"\0"), f_i32("olen", olen)])
        err = self.i32(r, "errno")
        text = r.get("errno_str", (0, b""))[1].rstrip(b"\0").decode(errors="replace")
        n = self.i32(r, "olen")
        data = r.get("data", (0, b""))[1]
        out = lz4_unpack(data, n) if packed and n > 0 else data[:max(n, 0)]
        return err, text, out.split(b"\0")[0].decode(errors="replace")

    def open(self, alias):
        r = self.call(C_OPEN, [f_str("path", alias)])
        if "fd" in r:
            self.fd = struct.unpack(">q", r["fd"][1])[0]
        return self.i32(r, "errno")

    def ready(self):
        err, _, out = self.ioctl(self.fd, IOCTL_GET_READY, "", 32)
        return err == 0 and out.strip() == "1"

    def close(self):
        try:
            self.s.sendall(frame(C_EXIT, []))
        except OSError:
            pass
        self.s.close()


# ---- the other work ------------------------------------------------------------

SPIN = "import time\nend = time.time() + 25\nwhile time.time() < end:\n    pass\n"
SYNCER = """import os, sys, time
d = sys.argv[1]
block = os.urandom(1 << 20)
end = time.time() + 25
n = 0
while time.time() < end:
    path = os.path.join(d, "site_load_sync.%d" % (n % 2))
    with open(path, "wb") as f:
        for _ in range(64):
            f.write(block)
        f.flush()
        os.fsync(f.fileno())
    os.remove(path)
    n += 1
"""


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def udp_rcvbuf_errors():
    with open("/proc/net/snmp") as f:
        lines = [ln.split() for ln in f if ln.startswith("Udp:")]
    return int(lines[1][lines[0].index("RcvbufErrors")])


def stored(db):
    c = sqlite3.connect(db, timeout=60)
    try:
        return c.execute("SELECT max(rowid) FROM net_log_table").fetchone()[0] or 0
    finally:
        c.close()


def sent_by(snd):
    """What zlx_send said it sent, once it has ended (-1: it did not say)."""
    out = snd.communicate()[0].decode()
    return int(out.split("sent=")[1].split()[0]) if "sent=" in out else -1


def settled(db, base, sent):
    """The rows stored since base once the store has settled: it holds
    what was sent, or has stored nothing for 20 s."""
    now, still = stored(db) - base, 0
    while now < sent and still < 20:
        time.sleep(1)
        last, now = now, stored(db) - base
        still = still + 1 if now == last else 0
    return now


# ---- the daemon -------------------------------------------------------------------

class Daemon:
    def __init__(self, zlxd, rows, user="", cpus="", other=False):
        """A daemon with rows rows in its store, run as user (empty: this
        client's) on the processors cpus (a taskset list or a set of numbers;
        empty: this client's); other: a second store for the stall run."""
        self.dir = tempfile.mkdtemp(prefix="zlxd_site_")
        self.other = os.path.join(self.dir, "other.db")
        self.qsvp = free_port(socket.SOCK_STREAM)
        self.dbglog = free_port(socket.SOCK_DGRAM)
        syslog = free_port(socket.SOCK_DGRAM)
        shell = free_port(socket.SOCK_STREAM)
        self.db = os.path.join(self.dir, "db", "zlxd.db")
        open(os.path.join(self.dir, "qfilt.conf"), "w").close()
        with open(os.path.join(self.dir, "zlxd.ini"), "w") as f:
            f.write(f"""[zlxd]
zlx_db_dir={self.dir}/db
udp_dbglog_addr=127.0.0.1
udp_syslog_addr=127.0.0.1
udp_dbglog_port={self.dbglog}
udp_syslog_port={syslog}
qexpr_filter_file={self.dir}/qfilt.conf
[qsvd]
qsvp_server_addr=127.0.0.1
qsvp_server_port={self.qsvp}
qsvp_server_user={USER}
qsvp_server_pwd={PWD}
list_memory_mb=256
[qsv_list]
zlxd={self.db}
other={self.other}
[debug]
shell_server_addr=127.0.0.1
shell_server_port={shell}
""")
        self.lines = queue.Queue()
        cmd = [zlxd, "-c", os.path.join(self.dir, "zlxd.ini"), "-q", "-l", "warn"]
        self.user = user
        self.gid = pwd.getpwnam(user).pw_gid if user else 0
        if user:
            self._own()
            cmd = ["setpriv", f"--reuid={user}", f"--regid={self.gid}", "--clear-groups"] + cmd
        if cpus:
            cpus = cpus if isinstance(cpus, str) else ",".join(map(str, sorted(cpus)))
            cmd = ["taskset", "-c", cpus] + cmd
        self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, start_new_session=True)
        threading.Thread(target=self._read_err, daemon=True).start()
        self._wait_store()
        self._fill(rows)
        if other:
            src, dst = sqlite3.connect(self.db, timeout=60), sqlite3.connect(self.other)
            src.backup(dst)
            src.close()
            dst.close()
        if user:
            self._own()

    def _own(self):
        """The folder and everything in it the daemon's user's."""
        for root, dirs, files in os.walk(self.dir):
            for n in [root] + [os.path.join(root, x) for x in dirs + files]:
                shutil.chown(n, self.user, self.gid)

    def _read_err(self):
        for ln in self.p.stderr:
            self.lines.put(ln.decode(errors="replace").rstrip())

    def _wait_store(self):
        end = time.time() + 30
        while time.time() < end:
            try:
                c = sqlite3.connect(self.db, timeout=5)
                c.execute("SELECT 1 FROM net_log_table LIMIT 1").fetchall()
                c.close()
                s = socket.create_connection(("127.0.0.1", self.qsvp), timeout=1)
                s.close()
                return
            except (sqlite3.Error, OSError):
                time.sleep(0.2)
        raise RuntimeError("the daemon did not start: " + " | ".join(self.drain()))

    def _fill(self, rows):
        c = sqlite3.connect(self.db, timeout=60)
        cols = [r[1] for r in c.execute("PRAGMA table_info(net_log_table)")]
        text = {"hostname": "host", "tag": "viewers", "file": "f.c", "func": "fn", "tid_name": "t"}
        named = [x for x in cols if x != "id"]
        sql = "INSERT INTO net_log_table (%s) VALUES (%s)" % (",".join(named), ",".join("?" * len(named)))
        done = 0
        while done < rows:
            batch = []
            for i in range(done, min(rows, done + 50000)):
                batch.append([f"row {i} of the viewers check" if x == "msg" else text.get(x, 0) for x in named])
            with c:
                c.executemany(sql, batch)
            done += len(batch)
        c.close()

    def drain(self):
        out = []
        while True:
            try:
                out.append(self.lines.get_nowait())
            except queue.Empty:
                return out

    def stop(self, keep):
        self.p.terminate()
        try:
            self.p.wait(20)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        time.sleep(0.2)
        tail = self.drain()
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)
        return tail


# ---- a round ----------------------------------------------------------------------

def session_thread(port, barrier, t0, results, i):
    res = {"ready": None, "err": ""}
    results[i] = res
    s = None
    try:
        s = Session(port)
        s.login()
    except Exception as e:  # the round goes on without it
        res["err"] = f"begin: {e}"
        barrier.wait()
        return
    try:
        barrier.wait()
        e = s.open("zlxd")
        if e != 0:
            res["err"] = f"open errno {e}"
            return
        end = time.time() + 120
        while time.time() < end:
            if s.ready():
                res["ready"] = time.time() - t0[0]
                break
            time.sleep(0.2)
        else:
            res["err"] = "not ready in 120 s"
        # the session stays open until the round's end
        results[i]["sess"] = s
        s = None
    except Exception as e:
        res["err"] = f"{e}"
    finally:
        if s:
            s.close()


def play_round(d, sender, wait_secs):
    waiter = None
    if wait_secs:
        # its gdb stops the daemon a moment: before the load, not in it
        waiter = subprocess.Popen([sys.executable, os.path.join(HERE, "thread_wait.py"), str(d.p.pid),
                                   str(wait_secs), "--go"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        waiter.stdout.readline()
        time.sleep(2)
    others = [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(4)]
    others.append(subprocess.Popen([sys.executable, "-c", SYNCER, os.path.dirname(d.db)]))
    base = stored(d.db)
    drops0 = udp_rcvbuf_errors()
    barrier = threading.Barrier(SESSIONS + 1)
    t0 = [0.0]
    results = [None] * SESSIONS
    threads = [threading.Thread(target=session_thread, args=(d.qsvp, barrier, t0, results, i))
               for i in range(SESSIONS)]
    for t in threads:
        t.start()
    barrier.wait()
    t0[0] = time.time()
    snd = subprocess.Popen([sender, "-p", str(d.dbglog), "-t", "1", "-n", "0", "-d", "10", "-r", "100000"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if waiter:
        time.sleep(1)
        waiter.stdin.write(b"go\n")
        waiter.stdin.flush()
    sent = sent_by(snd)
    for t in threads:
        t.join()
    now = settled(d.db, base, sent)
    drops = udp_rcvbuf_errors() - drops0
    for r in results:
        if r and r.get("sess"):
            r["sess"].close()
    for p in others:
        p.kill()
        p.wait()
    waited = waiter.communicate()[0].decode().replace("found\n", "") if waiter else ""
    ready = [r["ready"] for r in results if r and r["ready"] is not None]
    errs = sorted({r["err"] for r in results if r and r["err"]})
    return sent, now, drops, ready, errs, waited


LOCKER = """import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
c.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
c.execute("COMMIT")
c.close()
"""


def play_stall(d, sender, secs):
    """The stall run: the seconds until the other store's list was ready
    (None: not in 120 s), whether the lock still held then, records sent
    and stored, the receive-buffer drops."""
    base = stored(d.db)
    drops0 = udp_rcvbuf_errors()
    s = Session(d.qsvp)
    s.login()
    lock = subprocess.Popen([sys.executable, "-c", LOCKER, d.db, str(secs)], stdout=subprocess.PIPE)
    lock.stdout.readline()
    snd = subprocess.Popen([sender, "-p", str(d.dbglog), "-t", "1", "-n", "0", "-d", str(secs),
                            "-r", "20000"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    time.sleep(3)
    t0 = time.time()
    ready, held = None, None
    if s.open("other") == 0:
        while time.time() < t0 + 120:
            if s.ready():
                ready = time.time() - t0
                held = lock.poll() is None
                break
            time.sleep(0.2)
    sent = sent_by(snd)
    lock.wait()
    now = settled(d.db, base, sent)
    s.close()
    return ready, held, sent, now, udp_rcvbuf_errors() - drops0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-b", default=os.path.join(TOP, "build-bench"))
    ap.add_argument("-R", type=int, default=5)
    ap.add_argument("-r", type=int, default=2)
    ap.add_argument("-n", type=int, default=1000000)
    ap.add_argument("-Z", default="")
    ap.add_argument("-W", type=int, default=0)
    ap.add_argument("-k", action="store_true")
    ap.add_argument("-U", default="")
    ap.add_argument("-D", default="")
    ap.add_argument("-S", type=int, default=0)
    a = ap.parse_args()
    zlxd = a.Z or os.path.join(a.b, "src/opt/zlx/zlxd/zlxd")
    sender = os.path.join(a.b, "tools/zlx_send/zlx_send")
    for f in (zlxd, sender):
        if not os.access(f, os.X_OK):
            sys.exit(f"site_load: {f} is missing (build the benchmarks)")
    for run in range(1, a.R + 1):
        d = Daemon(zlxd, a.n, a.U, a.D, a.S > 0)
        who = f", as {a.U}" if a.U else ""
        where = f", on processors {a.D}" if a.D else ""
        print(f"site run {run}: zlxd pid {d.p.pid}{who}{where}, {a.n} rows in its store, "
              f"load average {os.getloadavg()[0]:.2f}", flush=True)
        if a.S:
            ready, held, sent, got, drops = play_stall(d, sender, a.S)
            when = "-" if ready is None else f"{ready:.2f}"
            print(f"  stall of {a.S} s: other store's list ready after {when} s "
                  f"({'the lock still held' if held else 'after the lock went'}); sent {sent} "
                  f"stored {got} lost {sent - got} receive-buffer drops {drops}", flush=True)
            for ln in d.drain():
                print(f"    zlxd: {ln}")
        for rnd in range(1, (a.r if not a.S else 0) + 1):
            sent, got, drops, ready, errs, waited = play_round(d, sender, a.W)
            lost = sent - got
            times = f"{statistics.median(ready):.2f}/{max(ready):.2f}" if ready else "-"
            print(f"  round {rnd}: sent {sent} stored {got} lost {lost} receive-buffer drops {drops}"
                  f" ready s (median/highest) {times} ({len(ready)} of {SESSIONS})", flush=True)
            for e in errs:
                print(f"    sessions: {e}")
            for ln in d.drain():
                print(f"    zlxd: {ln}")
            if waited:
                print("    " + waited.strip().replace("\n", "\n    "))
            if lost > 0:
                break
        for ln in d.stop(a.k):
            print(f"    zlxd: {ln}")
        if a.k:
            print(f"  kept {d.dir}")


if __name__ == "__main__":
    main()
