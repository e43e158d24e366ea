#!/usr/bin/env bash
# Guest portal benchmarks, each against its anchor in the same run.
#  1. Selfie search without inference at 10,000, 100,000 and 1,000,000 stored faces (512 floats,
#     one event): the step as a search runs it (SQLite read, scoring, ranking, reply), the scoring
#     alone, and FAISS IndexFlatIP over the same vectors in memory.
#  2. The administrator's ZIP of about 2 GB of originals streamed by the real server to curl writing
#     to /dev/null, against `zip -0 -q -r -` over the same files to /dev/null; with the server's peak
#     memory (VmHWM) before and after the download.
#
# usage: scripts/bench_guest.sh [search sizes...]      (ZIP size: BENCH_ZIP_COUNT x BENCH_ZIP_MB)
# Environment: BENCH_BUILD_DIR (the bench build, build/bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$("$root/scripts/build.sh" bench search_bench brimvalent-server)
exec bash "$root/bench/guest_driver.sh" "$build" "$@"
