#!/bin/sh
# rsyslog_compare.sh -- the same senders into rsyslog, for a side-by-side
# figure with zlxd_load.
#
#   bench/zlxd_load/rsyslog_compare.sh [-b build-bench] [-P senders] [-r rate,...] [-d secs]
#
# Runs Debian's rsyslogd in the foreground with one UDP input (imudp, on a
# free loopback port, a 32 MiB receive buffer as the intake asks for) that
# writes every line to a plain file, and for each rate sends -P senders of
# 200-byte syslog lines at that rate each for -d seconds (zlxd_load -U,
# paced as zlx_send paces its packets). After each rate it waits until the
# file stops growing and prints the lines sent, stored and lost, and
# rsyslogd's processor time over the sending in cores (and per 100,000
# lines a second), beside the load average. rsyslog is installed with
# apt-get when it is missing. Run it under the same taskset as zlxd_load
# to compare like with like.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build-bench
senders=1
rates=100000
secs=10
while getopts b:P:r:d: opt; do
  case $opt in
    b) build=$OPTARG ;;
    P) senders=$OPTARG ;;
    r) rates=$OPTARG ;;
    d) secs=$OPTARG ;;
    *) sed -n '2,16p' "$0"; exit 1 ;;
  esac
done
load=$build/bench/zlxd_load
[ -x "$load" ] || { echo "rsyslog_compare: $load is missing (build the benchmarks)" >&2; exit 1; }
if ! command -v rsyslogd >/dev/null 2>&1 && [ ! -x /usr/sbin/rsyslogd ]; then
  echo "rsyslog_compare: installing rsyslog" >&2
  apt-get install -y rsyslog >/dev/null
fi
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)

dir=$(mktemp -d "${TMPDIR:-/tmp}/rsyslog_compare_XXXXXX")
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="$port" rcvbufSize="32m")
*.* action(type="omfile" file="$dir/out.log")
EOF
"$rsyslogd" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT INT TERM
sleep 2

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
lines() { [ -f "$dir/out.log" ] && wc -l <"$dir/out.log" || echo 0; }

echo "rsyslog $("$rsyslogd" -v | head -1 | awk '{print $2}' | tr -d ,), imudp to a plain file, $senders sender(s), $secs s per rate"
printf '%13s %9s %9s %9s %20s  %s\n' "senders x r/s" sent stored lost "rsyslogd cores" "load avg (start, end)"
for rate in $(echo "$rates" | tr , ' '); do
  before=$(lines)
  load0=$(cut -d' ' -f1-3 /proc/loadavg)
  c0=$(cpu)
  t0=$(date +%s.%N)
  sent=$("$load" -U "$port" -P "$senders" -r "$rate" -d "$secs" | awk '{print $NF}')
  t1=$(date +%s.%N)
  c1=$(cpu)
  # settle: the file stops growing for 2 s
  prev=-1; still=0
  while [ "$still" -lt 20 ]; do
    now=$(lines)
    if [ "$now" = "$prev" ]; then still=$((still + 1)); else still=0; prev=$now; fi
    sleep 0.1
  done
  stored=$((prev - before))
  cores=$(awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$ticks" -v s="$sent" \
    'BEGIN { w = t1 - t0; c = (c1 - c0) / hz / w; r = s / w / 100000; printf("%.2f (%.3f)", c, (r > 0 ? c / r : 0)) }')
  printf '%13s %9s %9s %9s %20s  %s, %s\n' "$senders x $rate" "$sent" "$stored" $((sent - stored)) \
    "$cores" "$load0" "$(cut -d' ' -f1-3 /proc/loadavg)"
done
