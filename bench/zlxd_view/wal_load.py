#!/usr/bin/env python3
"""wal_load -- the store's write-ahead log while viewers re-open the live store.

    bench/zlxd_view/wal_load.py [-b build] [-s senders] [-r rate] [-d secs]
        [-V viewers] [-D cpus] [-a secs] [-Z zlxd] [-k]

Starts a daemon (site_load.py's: its own folder, a qsvp user, its own new
store as the list "zlxd", list_memory_mb 256) on the processors -D (default
0,1; "" leaves it where this script runs). -V viewers (default 1), each one
qsvp session after another, open the daemon's own store, ask GET_READY every
0.2 s until the list is ready (or 120 s have passed), end the session and
open it again, all along: during the load and during the -a seconds after
it. -s zlx_send processes (default 4) each send -r records a second
(default 60,000) for -d seconds (default 120), record types 1 and 2 in both
byte orders, to the dbglog port.

Once a second the size of the store's -wal file is sampled. Printed: a line
every 10 s (stored rows, the log's size and its highest size so far, the
viewers' opens and ready lists), then the highest size during the load and
after it, how long after the load the log was first below 64 MiB (within
-a seconds, default 60), the records sent, stored and lost, the machine's
receive-buffer drops, the load average, and the daemon's warn and error
lines. Run it under taskset on processors other than the daemon's.
"""
import argparse
import os
import subprocess
import sys
import threading
import time

import site_load
from site_load import Daemon, Session, sent_by, stored, udp_rcvbuf_errors

MIB = 1 << 20
BELOW = 64 * MIB


def wal_size(db):
    try:
        return os.stat(db + "-wal").st_size
    except FileNotFoundError:
        return 0


class Reopener:
    """One viewer that opens the live store again and again."""

    def __init__(self, port):
        self.port = port
        self.stop = False
        self.opens = 0
        self.ready = []     # seconds from each open to its ready list
        self.never = 0      # opens not ready within 120 s
        self.errors = set()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop:
            s = None
            try:
                s = Session(self.port)
                s.login()
                t0 = time.time()
                e = s.open("zlxd")
                self.opens += 1
                if e != 0:
                    self.errors.add(f"open errno {e}")
                    time.sleep(0.2)
                    continue
                while not self.stop and time.time() - t0 < 120:
                    if s.ready():
                        self.ready.append(time.time() - t0)
                        break
                    time.sleep(0.2)
                else:
                    if not self.stop:
                        self.never += 1
            except Exception as ex:  # the next session goes on
                self.errors.add(str(ex))
                time.sleep(0.2)
            finally:
                if s:
                    s.close()

    def text(self):
        r = sorted(self.ready)
        med = f"{r[len(r) // 2]:.1f}/{r[-1]:.1f}" if r else "-"
        return f"{self.opens} opens, {len(r)} ready (median/highest s {med}), {self.never} never ready"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("-b", default=os.path.join(site_load.TOP, "build"))
    ap.add_argument("-s", type=int, default=4)
    ap.add_argument("-r", type=int, default=60000)
    ap.add_argument("-d", type=float, default=120)
    ap.add_argument("-V", type=int, default=1)
    ap.add_argument("-D", default="0,1")
    ap.add_argument("-a", type=float, default=60)
    ap.add_argument("-Z", default="")
    ap.add_argument("-k", action="store_true")
    a = ap.parse_args()
    zlxd = a.Z or os.path.join(a.b, "src/opt/zlx/zlxd/zlxd")
    sender = os.path.join(a.b, "tools/zlx_send/zlx_send")
    for f in (zlxd, sender):
        if not os.access(f, os.X_OK):
            sys.exit(f"wal_load: {f} is missing (build it)")
    cpus = {int(c) for c in a.D.split(",")} if a.D else None
    print(f"wal_load: {zlxd}, daemon on cpus {a.D or 'as this script'}, this script on "
          f"{sorted(os.sched_getaffinity(0))}; {a.s} senders x {a.r}/s for {a.d:.0f} s, "
          f"{a.V} re-opening viewer(s); load avg {os.getloadavg()}", flush=True)
    d = Daemon(zlxd, 0, cpus=cpus)
    base = stored(d.db)
    drops0 = udp_rcvbuf_errors()
    viewers = [Reopener(d.qsvp) for _ in range(a.V)]
    snd = [subprocess.Popen([sender, "-p", str(d.dbglog), "-t", "1,2", "-e", "both", "-n", "0",
                             "-d", str(a.d), "-r", str(a.r)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for _ in range(a.s)]
    t0 = time.time()
    top_load = top_after = 0
    below_at = None
    next_line = 10
    ended = None
    while True:
        time.sleep(max(0.0, 1 - (time.time() - t0) % 1))
        size = wal_size(d.db)
        now = time.time() - t0
        if ended is None:
            top_load = max(top_load, size)
            if all(p.poll() is not None for p in snd):
                ended = now
                print(f"  {now:5.0f} s: sending ended; log {size / MIB:.1f} MiB", flush=True)
        else:
            top_after = max(top_after, size)
            if below_at is None and size < BELOW:
                below_at = now - ended
            if now - ended >= a.a:
                break
        if now >= next_line:
            next_line += 10
            print(f"  {now:5.0f} s: stored {stored(d.db) - base:9d}, log {size / MIB:7.1f} MiB "
                  f"(highest {max(top_load, top_after) / MIB:7.1f}); "
                  f"{'; '.join(v.text() for v in viewers)}; load avg {os.getloadavg()[0]:.2f}",
                  flush=True)
    sent = sum(max(sent_by(p), 0) for p in snd)
    got = stored(d.db) - base
    drops = udp_rcvbuf_errors() - drops0
    for v in viewers:
        v.stop = True
    for v in viewers:
        v.t.join(130)
    after = f"{below_at:.0f} s after the load" if below_at is not None else f"not within {a.a:.0f} s"
    print(f"  log: highest {top_load / MIB:.1f} MiB during the load (goal <= 512: "
          f"{'met' if top_load <= 512 * MIB else 'missed'}), {top_after / MIB:.1f} MiB after it; "
          f"below 64 MiB {after} (goal within 60 s: "
          f"{'met' if below_at is not None and below_at <= 60 else 'missed'})")
    print(f"  intake: sent {sent}, stored {got}, lost {sent - got}; receive-buffer drops on the "
          f"machine {drops}")
    for v in viewers:
        print(f"  viewer: {v.text()}" + (f"; errors {sorted(v.errors)}" if v.errors else ""))
    print(f"  load avg {os.getloadavg()}", flush=True)
    for ln in d.drain() + d.stop(a.k):
        print(f"    zlxd: {ln}")
    if a.k:
        print(f"  kept {d.dir}")


if __name__ == "__main__":
    main()
