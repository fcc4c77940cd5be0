#!/bin/sh
# open_load.sh -- the load a viewer's site puts on the daemon: one client
# process holding 64 qsvp sessions (LZ4 packing on) that open the list of
# a 1,000,000-row store at once and each poll GET_READY every 0.2 s until
# their list is ready; from 1 s after the opens begin, zlx_send sends log
# records at 100,000 a second for 10 s to the dbglog port; four busy loops
# and a process writing and syncing 64 MiB files in 1 MiB writes into the
# daemon's folder run for the whole run; list_memory_mb is 256 and the
# daemon runs in a session of its own. Two rounds on one daemon a run;
# each round prints what was sent and stored and the daemon's drops.
#
#   taskset -c 0-5 bench/zlxd_view/open_load.sh [-b build-bench] [-R runs] [-Z zlxd] [-U user]
#
# Build the benchmarks first (README, "Benchmarks"). -Z runs another
# zlxd program against the same load (the tree before a change). -U
# runs the daemon as that user (run the script as root).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../../build-bench
runs=5
zlxd=
user=
while getopts b:R:Z:U: opt; do
  case $opt in
    b) build=$OPTARG ;;
    R) runs=$OPTARG ;;
    Z) zlxd=$OPTARG ;;
    U) user=$OPTARG ;;
    *) sed -n '2,17p' "$0"; exit 1 ;;
  esac
done
exec "$here/outside.sh" -V -b "$build" -n 1000000 -R "$runs" ${zlxd:+-Z "$zlxd"} ${user:+-U "$user"}
