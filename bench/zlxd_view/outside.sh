#!/bin/sh
# outside.sh -- zlxd_view's sessions against a zlxd started on its own: the
# daemon runs as a program of its own, as a deployment starts it, and the
# sessions, the sender and the other work come from zlxd_view, a separate
# process that neither starts nor watches it.
#
#   bench/zlxd_view/outside.sh [-b build-bench] [-n rows] [-R runs] [-V] [-Z zlxd]
#                              [-U user] [-- zlxd_view options]
#
# For each of -R runs (default 5): makes the store of -n rows (default
# 1000000) in zlxd_view's cache when it is missing, starts zlxd from an
# ini in a new temporary directory (loopback ports, list_memory_mb=256,
# its own store first in [qsv_list], the store of -n as "store"), runs
#   zlxd_view -A qsvp,dbglog,shell -W <its store> -n rows -s 64 -I 10 -K 2 -L
# with the options after "--" added, then stops the daemon and prints its
# warnings and errors. Run it under taskset to hold the daemon and the
# load to the same processors, as for zlxd_view.
#
# -V: the load of a viewer's site (open_load.sh): the daemon runs in a
# session of its own, so the busy loops, which run in the tool's session,
# are not its siblings; the syncing writer writes into the daemon's
# folder; the sessions poll GET_READY alone every 0.2 s; the intake gets
# log records alone (zlx_send -t 1) from 1 s after the opens begin.
# -Z: another zlxd program than the build's (a tree to compare with).
# -U user: the daemon runs as that user (setpriv; its folder is the
# user's; run the script as root).
set -eu
. "$(dirname "$0")/daemon_dir.sh"
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build-bench
rows=1000000
runs=5
site=
zlxd=
user=
while getopts b:n:R:VZ:U: opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) rows=$OPTARG ;;
    R) runs=$OPTARG ;;
    V) site=1 ;;
    Z) zlxd=$OPTARG ;;
    U) user=$OPTARG ;;
    *) sed -n '2,26p' "$0"; exit 1 ;;
  esac
done
shift $((OPTIND - 1))
bench_store outside

pid=
dir=
trap '[ -n "$pid" ] && kill -9 $pid 2>/dev/null; [ -n "$dir" ] && rm -rf "$dir"' EXIT INT TERM
run=1
while [ "$run" -le "$runs" ]; do
  dir=$(mktemp -d "${TMPDIR:-/tmp}/zlxd_outside_XXXXXX")
  daemon_dir "$dir" "$store" 256
  as_user "$dir"
  echo "outside run $run: zlxd pid follows, ports qsvp $qsvp dbglog $dbglog shell $shell${user:+, as $user}, load average $(cut -d' ' -f1 /proc/loadavg)"
  if [ -n "$site" ]; then
    # setsid execs the daemon in place (a background job leads no group)
    setsid $as "$zlxd" -c "$dir/zlxd.ini" -q -l warn </dev/null >"$dir/zlxd.log" 2>&1 &
    pid=$!
    set -- -P 200 -Y -D 1 -t 1 -w "$dir/db" "$@"
  else
    $as "$zlxd" -c "$dir/zlxd.ini" -q -l warn </dev/null >"$dir/zlxd.log" 2>&1 &
    pid=$!
  fi
  echo "  zlxd pid $pid"
  # ZLXD_THREAD_WAIT=secs: what the intake and the writer waited for in
  # the run's first secs seconds (thread_wait.py), printed after the run
  # gdb stops the daemon for a moment while it finds the threads: that is
  # done before the load begins, and the sampling starts with it
  if [ -n "${ZLXD_THREAD_WAIT:-}" ]; then
    mkfifo "$dir/go"
    python3 "$top/bench/zlxd_view/thread_wait.py" "$pid" "$ZLXD_THREAD_WAIT" --go <"$dir/go" >"$dir/wait.txt" 2>&1 &
    wpid=$!
    exec 3>"$dir/go"
    while ! grep -q '^found$' "$dir/wait.txt" && kill -0 "$wpid" 2>/dev/null; do sleep 0.1; done
    echo go >&3
    exec 3>&-
  fi
  "$view" -A "$qsvp,$dbglog,$shell" -W "$dir/db/zlxd.db" -n "$rows" -s 64 -I 10 -K 2 -L -C "$cache" "$@" || true
  [ -n "$site" ] && shift 9
  if [ -n "${ZLXD_THREAD_WAIT:-}" ]; then
    wait "$wpid" 2>/dev/null || true
    echo "  what the intake and the writer waited for in the first $ZLXD_THREAD_WAIT s:"
    grep -v '^found$' "$dir/wait.txt"
  fi
  echo "  zlxd peak resident memory: $(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status 2>/dev/null)"
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  pid=
  sed 's/\x1b\[[0-9;]*m//g' "$dir/zlxd.log" | grep -v '^Type `help`' | grep -v '^$' | sed 's/^/    zlxd: /' | head -20
  rm -rf "$dir"
  dir=
  run=$((run + 1))
done
