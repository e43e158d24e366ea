#!/usr/bin/env bash
# The server's costs on a library of many events: builds libraries of 1,500 / 30,000 / 150,000
# photos (events of 1,500; rows written straight into the server's own database, small stored
# files) and prints per size the start time (after a clean stop and after kill -9), the event list,
# the admin dashboard, a deep gallery page, a photo's deletion and an event's deletion (1,500 and
# 5,000 photos with three faces each, flushed to the disk first) with the slowest request answered
# meanwhile, what the server wrote and when the event's files were unlinked. Only the event's size
# should matter. --idle SECONDS also measures the CPU time of the idle server (its workers poll
# their queues every 15 s).
#
# usage: scripts/bench_library.sh [--sizes 1500,30000,150000] [--idle SECONDS]
#   ZV_SERVER_BIN=path  use this server binary instead of building the bench build's (build/bench,
#                       or BENCH_BUILD_DIR)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${ZV_SERVER_BIN:-}" ]; then
  bin=$ZV_SERVER_BIN
else
  bin=$("$here/scripts/build.sh" bench brimvalent-server)/server/brimvalent-server
fi
/usr/bin/python3 "$here/bench/library_bench.py" "$bin" "$@"
