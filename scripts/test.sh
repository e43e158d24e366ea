#!/usr/bin/env bash
# Builds everything with the sanitizers and runs every test: the C++ unit and HTTP tests and the
# desktop window driven under a virtual display (ctest), the web app's unit tests and its browser
# tests against the real server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=$(scripts/build.sh test)

status=0
# Sanitizer reports fail the test that triggered them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 900 || status=1

cd web
npm test --silent || status=1
ZV_SERVER_BIN="$dir/server/brimvalent-server" npm run e2e --silent || status=1
exit $status
