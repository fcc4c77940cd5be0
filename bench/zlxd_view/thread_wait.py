#!/usr/bin/env python3
"""thread_wait -- what the daemon's intake and writer threads wait for.

    bench/zlxd_view/thread_wait.py PID SECONDS [--go]

For SECONDS, samples every 5 ms the state of every thread of process PID
(its state, the kernel function it sleeps in, the system call it is in)
and then names two of them: the intake (the event thread, whose stack
holds sock_listen_proc) and the writer (db_worker_thread). The threads
have no names of their own in the system, so they are found once at the
start from gdb's backtraces of the threads; without gdb, by behaviour:
the intake is the thread most often in recvmmsg and the writer the one
most often writing. For each it prints the time it ran and the time it
was ready but waited for a processor (the scheduler's own counts,
/proc/.../schedstat), and its most frequent samples: R (running or
ready), D (waiting for the disk) or S (sleeping: a lock, a condition, a
sleep), each with the kernel function and the system call. gdb stops the
daemon for a moment while it takes the backtraces: with --go the threads
are found first, "found" is printed, and the sampling begins once a line
comes on standard input, so that a load can start after that stop.
"""
import collections
import os
import platform
import re
import subprocess
import sys
import time

# the system calls that tell the threads apart, by machine
CALLS = {
    "x86_64": {299: "recvmmsg", 18: "pwrite64", 17: "pread64", 35: "nanosleep", 202: "futex",
               23: "select", 270: "pselect6", 7: "poll", 271: "ppoll", 232: "epoll_wait",
               281: "epoll_pwait", 0: "read", 1: "write", 9: "mmap", 11: "munmap", 12: "brk",
               28: "madvise", 74: "fsync", 75: "fdatasync", 230: "clock_nanosleep"},
    "aarch64": {243: "recvmmsg", 68: "pwrite64", 67: "pread64", 101: "nanosleep", 98: "futex",
                72: "pselect6", 73: "ppoll", 22: "epoll_pwait", 63: "read", 64: "write",
                222: "mmap", 215: "munmap", 214: "brk", 233: "madvise", 82: "fsync",
                83: "fdatasync", 115: "clock_nanosleep"},
}.get(platform.machine(), {})


def read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def schedstat(pid, tid):
    parts = read(f"/proc/{pid}/task/{tid}/schedstat").split()
    return (int(parts[0]), int(parts[1])) if len(parts) >= 2 else (0, 0)


def sample(pid, tid):
    stat = read(f"/proc/{pid}/task/{tid}/stat")
    state = stat[stat.rfind(")") + 2:][:1] if stat else "?"
    call = read(f"/proc/{pid}/task/{tid}/syscall").split(" ")[0]
    name = "user" if call in ("running", "-1") else CALLS.get(int(call), call) if call.isdigit() else "?"
    where = read(f"/proc/{pid}/task/{tid}/wchan") if state in "DS" else ""
    return state, name, where


def roles_by_stack(pid):
    """{role: tid} from one gdb backtrace of every thread (a short stop)."""
    try:
        out = subprocess.run(["gdb", "-batch", "-p", pid, "-ex", "thread apply all bt"],
                             capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return {}
    roles, tid = {}, None
    for line in out.splitlines():
        m = re.match(r"Thread \d+ .*\(LWP (\d+)\)", line)
        if m:
            tid = m.group(1)
        elif tid and "sock_listen_proc" in line:
            roles["intake"] = tid
        elif tid and "db_worker_thread" in line:
            roles["writer"] = tid
    return roles


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 1
    pid, secs = sys.argv[1], float(sys.argv[2])
    roles = {}
    for _ in range(50):  # a daemon just started: its threads come soon
        roles = roles_by_stack(pid)
        if len(roles) == 2:
            break
        time.sleep(0.1)
    if "--go" in sys.argv[3:]:
        print("found", flush=True)
        sys.stdin.readline()
    start, seen = {}, {}
    end = time.monotonic() + secs
    while time.monotonic() < end:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            break
        for t in tids:
            if t not in start:
                start[t] = schedstat(pid, t)
                seen[t] = collections.Counter()
            seen[t][sample(pid, t)] += 1
        time.sleep(0.005)

    def calls(t, names):
        return sum(c for (s, n, w), c in seen[t].items() if n in names)

    taken = set()
    for role, names in (("intake", {"recvmmsg"}),
                        ("writer", {"pwrite64", "write", "fdatasync", "fsync"})):
        t = roles.get(role) or max((t for t in seen if t not in taken),
                                   key=lambda t: calls(t, names), default=None)
        if t not in seen or (role not in roles and calls(t, names) == 0):
            print(f"  {role}: not found (no thread in {', '.join(sorted(names))})")
            continue
        taken.add(t)
        run0, wait0 = start[t]
        run1, wait1 = schedstat(pid, t)
        total = sum(seen[t].values()) or 1
        top = ", ".join(f"{st} {call_name}{' in ' + w if w else ''} {100 * c / total:.0f}%"
                        for (st, call_name, w), c in seen[t].most_common(6))
        print(f"  {role} (thread {t}): ran {(run1 - run0) / 1e6:.0f} ms, waited for a processor "
              f"{(wait1 - wait0) / 1e6:.0f} ms; samples: {top}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
