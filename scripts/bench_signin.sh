#!/usr/bin/env bash
# Sign-in cost and its effect on the other routes. Starts the server with 100 events, then:
#   1. GET /api/events (100 events with their counts) alone: one client, keep-alive, latency;
#   2. POST /api/auth/login from 8 concurrent clients (each one Argon2id computation), sign-ins
#      per second, with the same GET /api/events client running at the same time.
# Because hashing runs on the blocking pool, the list's latency during sign-ins should stay within
# 2x of its idle latency. Prints both latencies (average and p99), the ratio and the sign-in rate,
# and the server's resident memory at its peak and 10 s after the flood (each sign-in hashes
# through 19 MiB; none of it may stay).
#
# usage: scripts/bench_signin.sh [seconds]
#   ZV_SERVER_BIN=path  use this server binary instead of building the bench build's (build/bench,
#                       or BENCH_BUILD_DIR)
#   ZV_ALLOCATOR=mimalloc|jemalloc  run the server on that allocator from Debian (LD_PRELOAD), to
#                       compare it with the built-in glibc settings
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}

if [ -n "${ZV_SERVER_BIN:-}" ]; then
  bin=$ZV_SERVER_BIN
else
  bin=$("$root/scripts/build.sh" bench brimvalent-server)/server/brimvalent-server
fi
exec bash "$root/bench/signin_driver.sh" "$bin" "$secs"
