#!/bin/sh
# own_session.sh -- viewers opening a store of zlxd beside busy work that
# shares the daemon's session: the daemon, one busy process for each
# processor the script may use, and the viewers all start from this
# script, in one session of their own (setsid), so that a scheduler that
# groups by session puts the busy work in the daemon's group, as a
# machine without that grouping, or a cgroup shared with other work, does.
#
#   bench/zlxd_view/own_session.sh [-b build] [-n rows] [-s sessions] [-T secs]
#                                  [-m MB] [-k secs] [-B busy] [-O] [-Z zlxd]
#                                  [-U user]
#
# Makes the store of -n rows (default 1000000) in zlxd_view's cache when
# it is missing, starts zlxd from an ini in a new temporary directory
# (loopback ports, list_memory_mb of -m, default 256, the store as
# "store") and -B busy loops (default: as many as `nproc` counts, so run
# it under taskset to set both), then runs
#   zlxd_view -A qsvp,dbglog,shell -W <its store> -n rows -s sessions -I 0 -K 1 -T secs
# (default 1 session, 120 s), which prints the first items' and the ready
# lists' times. -k secs: SIGTERM to the daemon that many seconds after
# zlxd_view started, and the time until the daemon has ended with its exit
# status (after 90 s, a service manager's stop time-out, it is killed).
# -O: the busy loops in a session of their own instead. -Z: another zlxd
# program than the build's (a tree to compare with). -U user: the daemon
# runs as that user (setpriv; its folder is the user's; run the script as
# root). The daemon's warnings and errors follow.
set -eu
. "$(dirname "$0")/daemon_dir.sh"
if [ -z "${OWN_SESSION_IN:-}" ]; then
  OWN_SESSION_IN=1 exec setsid -w "$0" "$@"
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build-bench
rows=1000000
sessions=1
secs=120
kill_after=
memory=256
busy=$(nproc)
apart=
zlxd=
user=
while getopts b:n:s:T:m:k:B:OZ:U: opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) rows=$OPTARG ;;
    s) sessions=$OPTARG ;;
    T) secs=$OPTARG ;;
    m) memory=$OPTARG ;;
    k) kill_after=$OPTARG ;;
    B) busy=$OPTARG ;;
    O) apart=1 ;;
    Z) zlxd=$OPTARG ;;
    U) user=$OPTARG ;;
    *) sed -n '2,27p' "$0"; exit 1 ;;
  esac
done
bench_store own_session

now() { date +%s.%N; }

pid=
busy_pids=
dir=$(mktemp -d "${TMPDIR:-/tmp}/zlxd_own_XXXXXX")
trap '[ -n "$pid" ] && kill -9 $pid 2>/dev/null; for b in $busy_pids; do kill $b 2>/dev/null; done; rm -rf "$dir"' EXIT INT TERM
daemon_dir "$dir" "$store" $memory
as_user "$dir"
$as "$zlxd" -c "$dir/zlxd.ini" -q -l warn </dev/null >"$dir/zlxd.log" 2>&1 &
pid=$!
i=0
while [ "$i" -lt "$busy" ]; do
  if [ -n "$apart" ]; then
    setsid sh -c 'while :; do :; done' &
  else
    sh -c 'while :; do :; done' &
  fi
  busy_pids="$busy_pids $!"
  i=$((i + 1))
done
echo "own_session: zlxd pid $pid${user:+ as $user}, load average $(cut -d' ' -f1 /proc/loadavg), $busy busy loops $([ -n "$apart" ] && echo 'in sessions of their own' || echo "in the daemon's session"), $sessions sessions on $rows rows"
"$view" -A "$qsvp,$dbglog,$shell" -W "$dir/db/zlxd.db" -n "$rows" -s "$sessions" -I 0 -K 1 \
  -T "$secs" -C "$cache" &
vpid=$!
if [ -n "$kill_after" ]; then
  sleep "$kill_after"
  t0=$(now)
  kill -TERM "$pid"
  # a service manager's stop time-out (systemd's default: 90 s), then SIGKILL
  until=$(($(date +%s) + 90))
  while kill -0 "$pid" 2>/dev/null && [ "$(date +%s)" -lt "$until" ]; do
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "own_session: SIGTERM ${kill_after} s after the viewers began: the daemon had not ended after 90 s; SIGKILL"
    kill -9 "$pid"
  fi
  status=0
  wait "$pid" || status=$?
  t1=$(now)
  echo "own_session: SIGTERM ${kill_after} s after the viewers began: the daemon ended after $(awk "BEGIN { printf \"%.2f\", $t1 - $t0 }") s with status $status"
  pid=
  kill "$vpid" 2>/dev/null || true
fi
wait "$vpid" 2>/dev/null || true
for b in $busy_pids; do kill "$b" 2>/dev/null || true; done
busy_pids=
if [ -n "$pid" ]; then
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
fi
sed 's/\x1b\[[0-9;]*m//g' "$dir/zlxd.log" | grep -v '^Type `help`' | grep -v '^$' | sed 's/^/    zlxd: /' | head -20
