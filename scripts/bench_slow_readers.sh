#!/usr/bin/env bash
# Clients that ask for a large answer and never read it: the server's peak memory per connection.
# Connections from one loopback address, each with a 4 KB receive buffer and 1460-byte segments,
# each sending one request and reading nothing (bench/slow_readers_bench.py):
#  1. GET of the web app's script bundle, [clients] connections (2000): the one stored in the
#     program, then the one of the web build on disk (web/dist, as WEB_DIST serves it);
#  2. POST /api/g/bench/faces/download of three photos of an event without a PIN (originals of
#     15 MB, web copies of BENCH_WEB_MB, 4 MB, each), [zip clients] connections (600).
#
# usage: scripts/bench_slow_readers.sh [clients] [zip clients]
# Environment: BENCH_BUILD_DIR (the bench build, build/bench); ZV_SERVER_BIN (the server measured,
# by default the bench build's); BENCH_BASE_BIN (another server, an older commit's say, measured the
# same way in the same run, each of its rows printed before ours).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clients=${1:-2000}
zip_clients=${2:-600}
build=$("$root/scripts/build.sh" bench search_bench brimvalent-server)
server=${ZV_SERVER_BIN:-$build/server/brimvalent-server}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/search_bench" zip-setup "$work/data" 3 15 "${BENCH_WEB_MB:-4}" >/dev/null
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in bundle bundle-disk zip; do
  args=(--mode "${mode%-disk}" --clients "$clients")
  [ "$mode" = bundle-disk ] && args+=(--web-dist "$root/web/dist")
  [ "$mode" = zip ] && args=(--mode zip --clients "$zip_clients")
  for bin in ${BENCH_BASE_BIN:+"$BENCH_BASE_BIN"} "$server"; do
    echo "-- $bin"
    /usr/bin/python3 "$root/bench/slow_readers_bench.py" "$bin" "$work/data" "${args[@]}"
  done
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
