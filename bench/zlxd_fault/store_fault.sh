#!/bin/bash
# store_fault.sh -- the writer's store fails while records arrive: its
# disk fills, it turns immutable, or its file is removed; then the fault
# ends. Tells what was sent, what the store holds, what "show status"
# counted, what the daemon's warn lines said, and the store's integrity.
#
#   store_fault.sh full|ro|ro-wal|rm [-Z zlxd] [-b build] [-n records] [-r rate] [-f secs] [-w secs]
#                             [-s size] [-k] [-K key]
#
# full: the store's folder is a tmpfs of -s bytes (32m: 21,000 records and
#       their write-ahead log fit once space is freed; 4m does not hold
#       them); after 1,000 records the disk
#       is filled by a file, records are sent, and the file is removed -f
#       seconds (10) after the filling.
# ro:   the store's folder is a 64 MiB ext4 image on a loop device; after
#       1,000 records the store is made immutable (chattr +i) for -f
#       seconds while records are sent (the writer's commits go to the
#       write-ahead log, which stays writable).
# ro-wal: as ro, with the store's write-ahead log made immutable too.
# rm:   the store's folder is a plain temporary folder; after 1,000
#       records the store file is removed while records are sent.
# -n records (20000) at -r per second (5000) are sent once the fault is
# set; -w seconds (70) after the fault ended the status is read and the
# daemon stopped with SIGTERM. -k: the daemon is stopped while the fault
# lasts instead, -f seconds after it was set (the stop must end within its
# bound and tell what it could not store). -K key: the store is encrypted
# with key (its rows are then not read from outside). Needs root for full
# and ro (mount, chattr).
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../zlxd_view/daemon_dir.sh"
mode=${1:?full, ro, ro-wal or rm}
shift
build=$here/../../build
zlxd=
n=20000
rate=5000
fault_s=10
wait_s=70
size=32m
stop_in_fault=
key=
while getopts Z:b:n:r:f:w:s:kK: o; do
  case $o in
    Z) zlxd=$OPTARG ;;
    b) build=$OPTARG ;;
    n) n=$OPTARG ;;
    r) rate=$OPTARG ;;
    f) fault_s=$OPTARG ;;
    w) wait_s=$OPTARG ;;
    s) size=$OPTARG ;;
    k) stop_in_fault=1 ;;
    K) key=$OPTARG ;;
    *) exit 2 ;;
  esac
done
[ -n "$zlxd" ] || zlxd=$build/src/opt/zlx/zlxd/zlxd
send=$build/tools/zlx_send/zlx_send
dir=$(mktemp -d /tmp/store_fault.XXXXXX)
mkdir -p "$dir/db"
loopimg=
cleanup() {
  [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null
  chattr -i "$dir/db/zlxd.db" "$dir/db/zlxd.db-wal" 2>/dev/null
  mountpoint -q "$dir/db" && umount "$dir/db"
  [ -n "$loopimg" ] && rm -f "$loopimg"
  rm -rf "$dir"
}
trap cleanup EXIT
case $mode in
  full) mount -t tmpfs -o size=$size tmpfs "$dir/db" || exit 1 ;;
  ro|ro-wal) loopimg=$dir.img
      truncate -s 64M "$loopimg" && mkfs.ext4 -q "$loopimg" && mount -o loop "$loopimg" "$dir/db" || exit 1 ;;
  rm) ;;
  *) echo "store_fault: full, ro, ro-wal or rm" >&2; exit 2 ;;
esac
daemon_dir "$dir" "$dir/none.db" 64
[ -n "$key" ] && sed -i "s|^zlxd=.*|zlxd=$dir/db/zlxd.db?key=$key|" "$dir/zlxd.ini"
"$zlxd" -c "$dir/zlxd.ini" -q -l warn </dev/null >"$dir/zlxd.log" 2>&1 &
pid=$!
status() {  # the daemon's "show status" over the network shell
  python3 - "$shell" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"show status\0")
got = b""
while not got.endswith(b"\0"):
    b = s.recv(65536)
    if not b:
        break
    got += b
print(got.decode(errors="replace").replace("\r", "").strip("\0"))
PY
}
field() { status | sed -n "s/^$1=//p" | tr -d "'"; }
rows() {  # rows of the store, or what stands in the way
  [ -n "$key" ] && { echo "- encrypted"; return; }
  python3 - "$1" <<'PY'
import sqlite3, sys
try:
    c = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=10)
    print(c.execute("SELECT count(*) FROM net_log_table").fetchone()[0],
          c.execute("PRAGMA integrity_check").fetchone()[0])
except Exception as e:
    print("-", e)
PY
}
for i in $(seq 100); do status >/dev/null 2>&1 && break; sleep 0.1; done
"$send" -p "$dbglog" -t 1 -n 1000 -r 2000 >/dev/null
for i in $(seq 100); do [ "$(field db_all_insert_count)" = 1000 ] && break; sleep 0.1; done
echo "store_fault $mode: $(field db_all_insert_count) stored before the fault ($(date -u +%T))"
t0=$(date +%s.%N)
case $mode in
  full) dd if=/dev/zero of="$dir/db/fill" bs=64k status=none 2>/dev/null; echo "  disk filled: $(df -h "$dir/db" | tail -1)" ;;
  ro) chattr +i "$dir/db/zlxd.db" && echo "  store immutable: $(lsattr "$dir/db/zlxd.db")" ;;
  ro-wal) chattr +i "$dir/db/zlxd.db" "$dir/db/zlxd.db-wal" && echo "  store and log immutable: $(lsattr "$dir/db/" | tr '\n' ' ')" ;;
  rm) rm -f "$dir/db/zlxd.db" && echo "  store removed" ;;
esac
"$send" -p "$dbglog" -t 1 -n "$n" -r "$rate" >/dev/null &
sender=$!
sleep "$fault_s"
if [ -n "$stop_in_fault" ]; then
  echo "  $(field db_all_insert_count) counted, $(rows "$dir/db/zlxd.db" | cut -d' ' -f1) rows; SIGTERM during the fault"
  kill -TERM "$pid"
  t=$(date +%s.%N)
  wait "$pid"; rc=$?
  pid=
  echo "  stopped with status $rc in $(python3 -c "print('%.1f' % ($(date +%s.%N) - $t))") s"
  kill "$sender" 2>/dev/null
  echo "  warn lines:"
  sed 's/\x1b\[[0-9;]*m//g' "$dir/zlxd.log" | grep -v '^Type `help`' | grep -v '^$' | sed 's/^/    /' | head -30
  exit 0
fi
case $mode in
  full) rm -f "$dir/db/fill"; echo "  space freed after ${fault_s} s" ;;
  ro) chattr -i "$dir/db/zlxd.db"; echo "  store writable again after ${fault_s} s" ;;
  ro-wal) chattr -i "$dir/db/zlxd.db" "$dir/db/zlxd.db-wal"; echo "  store and log writable again after ${fault_s} s" ;;
esac
wait $sender
sent=$((1000 + n))
echo "  all $sent sent at $(date -u +%T); status every 5 s for ${wait_s} s (counted / rows):"
end=$(( $(date +%s) + wait_s ))
while [ "$(date +%s)" -lt "$end" ]; do
  c=$(field db_all_insert_count); r=$(rows "$dir/db/zlxd.db")
  echo "    $(date -u +%T) db_all_insert_count=$c db_rbuf_drop_count=$(field db_rbuf_drop_count) rows=${r%% *}"
  sleep 5
done
status | sed 's/^/    status: /' | grep -E 'insert_count|drop_count'
kill -TERM "$pid"
t=$(date +%s.%N)
wait "$pid"; rc=$?
pid=
echo "  stopped with status $rc in $(python3 -c "print('%.1f' % ($(date +%s.%N) - $t))") s"
echo "  store: rows and integrity_check: $(rows "$dir/db/zlxd.db")"
echo "  files: $(ls "$dir/db" | tr '\n' ' ')"
echo "  warn lines:"
sed 's/\x1b\[[0-9;]*m//g' "$dir/zlxd.log" | grep -v '^Type `help`' | grep -v '^$' | sed 's/^/    /' | head -30
