#!/usr/bin/env bash
# The Debian packages and the installed units, checked without systemd as PID 1:
# the packages' contents and dependencies, the programs run from the unpacked
# package, systemd-analyze verify on units installed under a prefix of the
# check's own, and a client-only build.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

NATTER_PACKAGE_DIR="$work/debs" tools/package >/dev/null
client=$(ls "$work"/debs/natter_*.deb)
server=$(ls "$work"/debs/natter-server_*.deb)
version=$(sed -n 's/^project(natter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(dpkg-deb -f "$client" Version)" = "$version" ] || fail "natter's version is not $version"
[ "$(dpkg-deb -f "$server" Version)" = "$version" ] || fail "natter-server's version is not $version"

# Someone who only chats installs no server libraries.
client_depends=$(dpkg-deb -f "$client" Depends)
case "$client_depends" in *hiredis*|*systemd*) fail "natter depends on $client_depends" ;; esac
server_depends=$(dpkg-deb -f "$server" Depends)
for lib in libhiredis libsystemd0 libstdc++6; do
  case "$server_depends" in *"$lib"*) ;; *) fail "natter-server does not depend on $lib" ;; esac
done
client_files=$(dpkg-deb -c "$client" | awk '{print $NF}')
server_files=$(dpkg-deb -c "$server" | awk '{print $NF}')
for file in ./usr/bin/natter ./usr/share/man/man1/natter.1; do
  grep -qx "$file" <<<"$client_files" || fail "natter lacks $file"
done
for file in ./usr/bin/natter-server ./usr/share/man/man1/natter-server.1 \
  ./usr/lib/systemd/system/natter-server.service ./usr/lib/systemd/system/natter-server.socket \
  ./etc/default/natter-server; do
  grep -qx "$file" <<<"$server_files" || fail "natter-server lacks $file"
done
grep -q "natter-server" <<<"$client_files" && fail "natter holds server files"
dpkg-deb --ctrl-tarfile "$server" | tar -xO ./conffiles | grep -qx /etc/default/natter-server ||
  fail "/etc/default/natter-server is not a conffile"

# The programs, run from the unpacked packages: stripped, and they start.
dpkg-deb -x "$client" "$work/root"
dpkg-deb -x "$server" "$work/root"
for program in natter natter-server; do
  file "$work/root/usr/bin/$program" | grep -q ", stripped" || fail "$program is not stripped"
done
[ "$("$work/root/usr/bin/natter-server" --version)" = "natter-server $version" ] ||
  fail "natter-server --version"
printf '' | "$work/root/usr/bin/natter" >/dev/null || fail "natter did not end at the end of input"

# The units as cmake --install puts them, verified.
cmake -S . -B "$work/build" -G Ninja -DNATTER_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
cmake --install "$work/build" >/dev/null
systemd-analyze verify --man=no "$work/prefix/lib/systemd/system/natter-server.socket" \
  "$work/prefix/lib/systemd/system/natter-server.service" || fail "systemd-analyze verify"

# The client alone builds without the server's libraries in the build.
cmake -S . -B "$work/client" -G Ninja -DNATTER_SERVER=OFF >/dev/null
cmake --build "$work/client" >/dev/null
[ -x "$work/client/natter" ] && [ ! -e "$work/client/natter-server" ] || fail "client-only build"
if grep -q -i "hiredis\|systemd" "$work/client/CMakeCache.txt"; then fail "client-only build looked for server libraries"; fi
echo "package check: passed"
