#!/usr/bin/env bash
# Builds (Release) and runs the photos benchmark: upload throughput of 20 MB photos with 4 clients
# and the server's peak memory, then delivery of web copies with wrk against nginx serving the same
# files in the same run. Usage: scripts/bench_photos.sh [extra arguments of bench/photos_bench.py]
# Environment: BENCH_BUILD_DIR (the bench build, build/bench).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$("$here/scripts/build.sh" bench brimvalent-server)
/usr/bin/python3 "$here/bench/photos_bench.py" "$build/server/brimvalent-server" "$@"
