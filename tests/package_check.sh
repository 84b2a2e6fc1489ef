#!/usr/bin/env bash
# The Debian packages and the installed units, checked without systemd as PID 1:
# the packages' contents and dependencies, lintian, the programs run from the
# unpacked package, systemd-analyze verify on units (and the README's drop-in)
# installed under a prefix of the check's own, the maintainer scripts run by
# dpkg in a mount namespace of their own, and a client-only build.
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
for file in ./usr/bin/natter ./usr/share/man/man1/natter.1.gz ./usr/share/doc/natter/copyright \
  ./usr/share/doc/natter/changelog.gz; do
  grep -qx "$file" <<<"$client_files" || fail "natter lacks $file"
done
for file in ./usr/bin/natter-server ./usr/share/man/man1/natter-server.1.gz \
  ./usr/bin/natter-admin ./usr/share/man/man1/natter-admin.1.gz \
  ./usr/share/doc/natter-server/copyright ./usr/share/doc/natter-server/changelog.gz \
  ./usr/lib/systemd/system/natter-server.service ./usr/lib/systemd/system/natter-server.socket \
  ./etc/default/natter-server ./etc/natter/natter-server.conf; do
  grep -qx "$file" <<<"$server_files" || fail "natter-server lacks $file"
done
grep -q "natter-server" <<<"$client_files" && fail "natter holds server files"
for conffile in /etc/default/natter-server /etc/natter/natter-server.conf; do
  dpkg-deb --ctrl-tarfile "$server" | tar -xO ./conffiles | grep -qx "$conffile" ||
    fail "$conffile is not a conffile"
done

# lintian accepts both: no error, no warning (the informational tags left
# are Debian's helpers' business: a .comment section that only dh_strip
# removes, fortify-able calls that natter does not make with known sizes,
# and a default file that suggests an init script).
command -v lintian >/dev/null || fail "lintian is not installed"
tags=$(lintian --fail-on error,warning "$client" "$server" 2>&1) || {
  printf '%s\n' "$tags"
  fail "lintian"
}

# The programs, run from the unpacked packages: stripped, and they start.
dpkg-deb -x "$client" "$work/root"
dpkg-deb -x "$server" "$work/root"
for program in natter natter-server natter-admin; do
  file "$work/root/usr/bin/$program" | grep -q ", stripped" || fail "$program is not stripped"
done
# natter-admin names its default socket, where the unit puts it, when nothing is there.
admin_status=0
"$work/root/usr/bin/natter-admin" --socket "$work/none.sock" bans 2>"$work/admin.err" || admin_status=$?
[ "$admin_status" = 1 ] && grep -q "$work/none.sock" "$work/admin.err" || fail "natter-admin unreachable"
"$work/root/usr/bin/natter-admin" --help | grep -q "/run/natter/admin.sock" || fail "natter-admin --help"
[ "$("$work/root/usr/bin/natter-server" --version)" = "natter-server $version" ] ||
  fail "natter-server --version"
printf '' | "$work/root/usr/bin/natter" >/dev/null || fail "natter did not end at the end of input"
# The shipped options file is one the server takes.
"$work/root/usr/bin/natter-server" --config "$work/root/etc/natter/natter-server.conf" \
  --listen 127.0.0.1:0 --version >/dev/null || fail "the shipped options file"

# The units as cmake --install puts them, verified.
cmake -S . -B "$work/build" -G Ninja -DNATTER_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
cmake --install "$work/build" >/dev/null
systemd-analyze verify --man=no "$work/prefix/lib/systemd/system/natter-server.socket" \
  "$work/prefix/lib/systemd/system/natter-server.service" || fail "systemd-analyze verify"

# The drop-in that the README and the socket unit give for serving other
# machines: the empty ListenStream= clears the packaged list first.
mkdir -p "$work/prefix/lib/systemd/system/natter-server.socket.d"
printf '[Socket]\nListenStream=\nListenStream=0.0.0.0:11234\nListenStream=[::]:11234\n' \
  >"$work/prefix/lib/systemd/system/natter-server.socket.d/listen.conf"
systemd-analyze verify --man=no "$work/prefix/lib/systemd/system/natter-server.socket" ||
  fail "systemd-analyze verify with the drop-in"

# The maintainer scripts, as dpkg really runs them: installed, upgraded,
# removed and purged in a mount namespace whose /etc, /usr and /var are
# overlays on a tmpfs, so that nothing reaches this machine's own. Without
# systemd as PID 1 the scripts load, start and stop nothing; what they do to
# the units' enablement and the state directory shows.
if unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private sh -euc '
    deb=$1
    w=$(mktemp -d)
    mount -t tmpfs tmpfs "$w"
    for d in etc usr var; do
      mkdir -p "$w/$d-up" "$w/$d-work"
      mount -t overlay overlay -o "lowerdir=/$d,upperdir=$w/$d-up,workdir=$w/$d-work" "/$d"
    done
    say() { echo "package check: maintainer scripts: $*" >&2; exit 1; }
    wants=/etc/systemd/system/sockets.target.wants/natter-server.socket
    dpkg -i "$deb" >/dev/null 2>&1 || say "dpkg -i failed"
    [ -L "$wants" ] || say "the socket is not enabled on install"
    # A chat served for a while: its history where the unit keeps it.
    mkdir -p /var/lib/private/natter
    echo "a line" >/var/lib/private/natter/history.txt
    ln -s private/natter /var/lib/natter
    dpkg -i "$deb" >/dev/null 2>&1 || say "an upgrade failed"
    [ -L "$wants" ] || say "an upgrade disabled the socket"
    dpkg -r natter-server >/dev/null 2>&1 || say "dpkg -r failed"
    [ -e /var/lib/natter/history.txt ] || say "a removal took the history"
    dpkg -P natter-server >/dev/null 2>&1 || say "dpkg -P failed"
    [ ! -e /var/lib/private/natter ] && [ ! -L /var/lib/natter ] || say "a purge left the history"
    [ ! -L "$wants" ] || say "a purge left the socket enabled"
    [ ! -L /etc/systemd/system/natter-server.socket ] || say "a purge left the socket masked"
  ' sh "$server" || fail "maintainer scripts"
else
  echo "package check: no mount namespace here; the maintainer scripts were not run" >&2
fi

# The client alone builds without the server's libraries in the build.
cmake -S . -B "$work/client" -G Ninja -DNATTER_SERVER=OFF >/dev/null
cmake --build "$work/client" >/dev/null
[ -x "$work/client/natter" ] && [ ! -e "$work/client/natter-server" ] || fail "client-only build"
if grep -q -i "hiredis\|systemd" "$work/client/CMakeCache.txt"; then fail "client-only build looked for server libraries"; fi
echo "package check: passed"
