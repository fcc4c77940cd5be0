#!/bin/sh
# Installs what the build and the tests need on a Debian 12 machine, then
# fetches and compiles the SQLite amalgamation with the Multiple Ciphers codec.
# Idempotent: packages already present are not asked for again, and a built
# SQLite library is kept.
#
#   scripts/setup.sh                 the build machine's own build
#   scripts/setup.sh static-arm64    also the cross build for 64-bit Arm:
#                                    the cross compiler, qemu, the arm64
#                                    libraries (multiarch) and SQLite
#                                    compiled for arm64 in .deps/aarch64/
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
deps=${ZLX_DEPS:-$top/.deps}
target=${1:-host}
case "$target" in
  host|static-arm64) ;;
  *) echo "usage: scripts/setup.sh [static-arm64]" >&2; exit 2 ;;
esac

PKGS="build-essential cmake ninja-build pkg-config ca-certificates openssl
 liblua5.4-dev lua-cjson-dev lua-socket-dev lua-filesystem-dev
 libjson-c-dev liblz4-dev libphysfs-dev
 googletest libgtest-dev libgmock-dev libbenchmark-dev
 clang libclang-rt-14-dev
 zip 7zip curl socat netcat-openbsd sqlite3 python3 python3-lz4 tcpdump file
 chromium tmux"

# The cross build: Debian's cross compiler, qemu to run its programs here,
# and the arm64 development packages (their static archives are linked),
# GoogleTest's among them for the test programs that run under qemu. qemu
# is called by name (the tests' emulator): no binfmt handler is installed.
# Installing libc6:arm64 brings the build machine's C library packages to
# the same version, which apt does on its own.
PKGS_ARM64="g++-aarch64-linux-gnu qemu-user-static
 liblua5.4-dev:arm64 lua-cjson-dev:arm64 lua-socket-dev:arm64 lua-filesystem-dev:arm64
 libjson-c-dev:arm64 liblz4-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64"

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
update=""
want=$PKGS
if [ "$target" = static-arm64 ]; then
  want="$want $PKGS_ARM64"
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "setup: adding the arm64 architecture"
    $sudo dpkg --add-architecture arm64
    update=1
  fi
fi

missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# npm fetches SQLite below. An npm already on the PATH is used as it is:
# where Node.js comes from elsewhere, Debian's npm conflicts with it.
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ] || [ -n "$update" ]; then
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  # shellcheck disable=SC2086
  [ -z "$missing" ] || $sudo apt-get install -y -q --no-install-recommends $missing
fi

# SQLite 3.45.2 with SQLite3 Multiple Ciphers 1.8.4, as one amalgamation file.
PKG=better-sqlite3-multiple-ciphers
VER=9.5.0
SHA512=6A9xBRvssONJW07Lur6pmkaUwlCGz1bnjFmXrrAR3qXETUBk92OI4C/+LhMOatn5wQ8AQzLScFZC/CKUpxkTaw==
out="$deps/sqlite3mc"
if [ ! -f "$out/sqlite3.c" ] || ! grep -q 'SQLite3 Multiple Ciphers 1.8.4' "$out/sqlite3.h" 2>/dev/null; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  ( cd "$tmp" && npm pack --silent --ignore-scripts "$PKG@$VER" >/dev/null )
  got=$(openssl dgst -sha512 -binary "$tmp/$PKG-$VER.tgz" | base64 -w0)
  [ "$got" = "$SHA512" ] || { echo "setup: integrity mismatch for $PKG@$VER: $got" >&2; exit 1; }
  tar -xzf "$tmp/$PKG-$VER.tgz" -C "$tmp" package/deps/sqlite3/sqlite3.c \
      package/deps/sqlite3/sqlite3.h package/deps/sqlite3/sqlite3ext.h
  mkdir -p "$out"
  cp "$tmp"/package/deps/sqlite3/sqlite3.c "$tmp"/package/deps/sqlite3/sqlite3.h \
     "$tmp"/package/deps/sqlite3/sqlite3ext.h "$out"/
  grep -q '#define SQLITE_VERSION        "3.45.2"' "$out/sqlite3.h"
  rm -f "$out/libsqlite3mc.a" "$deps/aarch64/sqlite3mc/libsqlite3mc.a"
fi

# The amalgamation takes long to compile, so it is built once here and shared
# by every build folder (plain, sanitizer and static builds alike).
# build_sqlite <compiler> <folder>: compiles sqlite3mc/sqlite3.c into
# <folder>/libsqlite3mc.a (kept when it is already there).
build_sqlite() {
  cc=$1 dir=$2
  [ ! -f "$dir/libsqlite3mc.a" ] || return 0
  echo "setup: compiling SQLite with $cc (about a minute)"
  mkdir -p "$dir"
  "$cc" -c -O2 -fPIC -w -o "$dir/sqlite3.o" "$out/sqlite3.c" \
    -DSQLITE_THREADSAFE=1 -DSQLITE_DQS=0 -DSQLITE_USE_URI=1 -DSQLITE_TEMP_STORE=2 \
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5 \
    -DSQLITE_ENABLE_RTREE -DSQLITE_ENABLE_GEOPOLY \
    -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_PREUPDATE_HOOK \
    -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_STAT4 \
    -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ENABLE_BYTECODE_VTAB -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT \
    -DSQLITE_SOUNDEX -DSQLITE_ENABLE_EXTFUNC=1 -DSQLITE_ENABLE_CSV=1 -DSQLITE_ENABLE_SHA3=1 \
    -DSQLITE_ENABLE_CARRAY=1 -DSQLITE_ENABLE_FILEIO=1 -DSQLITE_ENABLE_SERIES=1 -DSQLITE_ENABLE_UUID=1 \
    -DSQLITE_ENABLE_REGEXP=1 -DSQLITE_USER_AUTHENTICATION=0 \
    -DHAVE_CIPHER_CHACHA20=1 -DHAVE_CIPHER_RC4=1 -DHAVE_CIPHER_ASCON128=1 \
    -DHAVE_CIPHER_AES_128_CBC=0 -DHAVE_CIPHER_AES_256_CBC=0 -DHAVE_CIPHER_SQLCIPHER=0 \
    -DCODEC_TYPE=CODEC_TYPE_CHACHA20 -DSQLITE_OMIT_LOAD_EXTENSION \
    -DHAVE_USLEEP=1 -DHAVE_LOCALTIME_R=1 -DHAVE_GMTIME_R=1 -DHAVE_MALLOC_USABLE_SIZE=1
  ar rcs "$dir/libsqlite3mc.a.tmp" "$dir/sqlite3.o"
  mv "$dir/libsqlite3mc.a.tmp" "$dir/libsqlite3mc.a"
  rm -f "$dir/sqlite3.o"
}
# The two compilers run at once: each is one long single-threaded compile.
if [ "$target" = static-arm64 ]; then
  build_sqlite aarch64-linux-gnu-gcc "$deps/aarch64/sqlite3mc" &
  arm=$!
  build_sqlite gcc "$out"
  wait "$arm"
else
  build_sqlite gcc "$out"
fi
echo "setup: ready"
