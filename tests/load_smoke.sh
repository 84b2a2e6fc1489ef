#!/usr/bin/env bash
# A short run of the scale benchmark's load generator against natter-server
# and held_floor from a build with the benchmarks (argument: the build folder):
# every watcher sees every post, within the gap and a little, and no connect
# waits a second.
set -euo pipefail
build=${1:?the build folder}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "load smoke: $*" >&2; exit 1; }

for server in natter-server floor; do
  if [ "$server" = floor ]; then
    "$build/bench/held_floor" --hold 7000 2>"$work/$server.log" &
  else
    "$build/natter-server" --listen 127.0.0.1:0 --post-rate 0 2>"$work/$server.log" &
  fi
  pids+=($!)
  for _ in $(seq 100); do grep -q 'listening on' "$work/$server.log" && break; sleep 0.05; done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$server.log" | head -n 1)
  [ -n "$port" ] || fail "$server did not start"
  result=$("$build/bench/natter_load" --port "$port" --watchers 200 --addresses 25 --gap 20 \
    --post-every 300 --posts 5)
  echo "$server: $result"
  value() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" <<<"$result"; }
  [ "$(value pairs)" = 1000 ] || fail "$server: not every watcher saw every post"
  [ "$(value missed)" = 0 ] || fail "$server: posts missed"
  [ "$(value slow_connects)" = 0 ] || fail "$server: a connect waited a second"
  if [ "$server" = natter-server ]; then
    awk -v p99="$(value worst_watcher_p99)" 'BEGIN { exit !(p99 < 20 * 1.5 + 100) }' ||
      fail "$server: a watcher's p99 is $(value worst_watcher_p99) ms"
  fi
done
