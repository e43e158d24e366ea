#!/usr/bin/env bash
# HTTP throughput of the server against nginx on the same machine: wrk with keep-alive and 64
# connections against GET /api/health, and against nginx serving the same small JSON from a static
# file. Both servers get the same cores (taskset) and as many worker threads as cores; wrk runs on
# other cores. Prints both request rates, the ratio and the p99 latencies.
#
# usage: scripts/bench_http.sh [seconds] [server cores, e.g. 0-3] [wrk cores, e.g. 4-7]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}
n=$(nproc)
half=$((n / 2))
srv_cores=${2:-0-$((half - 1))}
wrk_cores=${3:-$half-$((n - 1))}
threads=$(taskset -c "$srv_cores" nproc)

# ZV_SERVER_BIN names an already built (optimised) server; otherwise the server of the bench build
# (build/bench, or BENCH_BUILD_DIR) is built.
if [ -n "${ZV_SERVER_BIN:-}" ]; then
  bin=$ZV_SERVER_BIN
else
  bin=$("$root/scripts/build.sh" bench brimvalent-server)/server/brimvalent-server
fi
exec bash "$root/bench/http_driver.sh" "$bin" "$secs" "$srv_cores" "$wrk_cores" "$threads"
