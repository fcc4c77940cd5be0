# daemon_dir.sh -- sourced by the zlxd_view scripts: a zlxd folder of its
# own for one run, on loopback ports the system picks.
#
#   daemon_dir <dir> <store> <list_memory_mb>
#
# Sets qsvp, shell, dbglog and syslog to free loopback ports and writes
# <dir>/zlxd.ini (the daemon's store in <dir>/db first in [qsv_list], then
# <store> as "store") and an empty <dir>/qfilt.conf.
#
#   bench_store <script name>
#
#   as_user <dir>
#
# From $user (empty: none): sets as to the command prefix that runs the
# daemon as that user (setpriv, no supplementary groups), gives <dir> to
# the user (with the daemon's store folder <dir>/db made now) and lets the
# user's group read $store (bench_store's); the caller must be root.
#
# From $build, $zlxd (empty: the build's) and $rows: sets view, zlxd,
# cache and store, making the store of $rows rows in zlxd_view's cache
# when it is missing; ends the script when a program or the store is not
# there.

bench_store() {
  view=$build/bench/zlxd_view
  [ -n "$zlxd" ] || zlxd=$build/src/opt/zlx/zlxd/zlxd
  for f in "$view" "$zlxd"; do
    [ -x "$f" ] || { echo "$1: $f is missing (build the benchmarks)" >&2; exit 1; }
  done
  cache=${TMPDIR:-/tmp}/zlxd_view_stores
  store=$cache/store_$rows.db
  [ -f "$store" ] || "$view" -n "$rows" -s 0 -I 0 -d 0 -C "$cache" >/dev/null
  [ -f "$store" ] || { echo "$1: no store of $rows rows in $cache" >&2; exit 1; }
}

free_port() {  # free_port SOCK_STREAM|SOCK_DGRAM: a port free on 127.0.0.1 now
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}

daemon_dir() {
  qsvp=$(free_port SOCK_STREAM)
  shell=$(free_port SOCK_STREAM)
  dbglog=$(free_port SOCK_DGRAM)
  syslog=$(free_port SOCK_DGRAM)
  : >"$1/qfilt.conf"
  cat >"$1/zlxd.ini" <<INI
[zlxd]
zlx_db_dir=$1/db
udp_dbglog_addr=127.0.0.1
udp_syslog_addr=127.0.0.1
udp_dbglog_port=$dbglog
udp_syslog_port=$syslog
qexpr_filter_file=$1/qfilt.conf
[qsvd]
qsvp_server_addr=127.0.0.1
qsvp_server_port=$qsvp
list_memory_mb=$3
[qsv_list]
zlxd=$1/db/zlxd.db
store=$2
[debug]
shell_server_addr=127.0.0.1
shell_server_port=$shell
INI
}

as_user() {
  as=
  [ -n "${user:-}" ] || return 0
  # its store's folder too: a tool that writes there must not make it first
  mkdir -p "$1/db"
  chown -R "$user:$(id -g "$user")" "$1"
  chgrp "$(id -g "$user")" "$cache" "$store"
  chmod g+rx "$cache"
  chmod g+r "$store"
  as="setpriv --reuid=$user --regid=$(id -g "$user") --clear-groups"
}
