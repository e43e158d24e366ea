#!/usr/bin/env bash
# Builds (Release) and runs the tunnel benchmark: the same requests straight to the server and
# through the agent and a loopback hub. Usage: scripts/bench_tunnel.sh [requests per case]
# Environment: BENCH_BUILD_DIR (the bench build, build/bench).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$("$here/scripts/build.sh" bench tunnel_bench brimvalent-server)
ZV_SERVER_BIN="$build/server/brimvalent-server" "$build/bench/tunnel_bench" "${1:-2000}"
