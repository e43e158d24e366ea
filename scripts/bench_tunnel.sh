#!/usr/bin/env bash
# Builds (Release) and runs the tunnel benchmark: the same requests straight to the server and
# through the agent and a loopback hub. Usage: scripts/bench_tunnel.sh [requests per case]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZV_BENCH_BUILD:-$here/build/bench-tunnel}
"$here/scripts/deps.sh" bench
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BENCH=ON -DZV_TESTS=OFF >/dev/null
ninja -C "$build" tunnel_bench brimvalent-server
ZV_SERVER_BIN="$build/server/brimvalent-server" "$build/bench/tunnel_bench" "${1:-2000}"
