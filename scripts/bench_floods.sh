#!/usr/bin/env bash
# Floods of expensive requests from one address, and whether everyone else still gets in
# (bench/flood_bench.py):
#   signin  600 connections from 127.0.0.2 posting {"username":"studio","password":"wrong"} to
#           /api/auth/login in a loop; meanwhile a guest's gallery page every 0.5 s from
#           127.0.0.3, and the administrator's sign-in with the right password from 127.0.0.4
#   selfie  300 connections from 127.0.0.2 posting a 3 MB 12 MP selfie to
#           /api/g/bench/faces/search (an event without a PIN and 20,000 stored faces, face models
#           of the real ones' size from bench/make_bench_models.py) in a loop; meanwhile the
#           gallery page every 0.5 s from 127.0.0.3, and a selfie from 127.0.0.4
# Targets: the gallery page p95 <= 0.5 s and >= 90% within 2 s; the right sign-in within 3 s,
# the other address's selfie within 2 s.
#
# usage: scripts/bench_floods.sh [signin|selfie|both] [seconds (20)] [flood_bench.py options...]
#   e.g. --sources 600 spreads the flood over 600 addresses, each within its own limits
#   ZV_SERVER_BIN=path   the server under test instead of the bench build's (build/bench, or
#                        BENCH_BUILD_DIR)
#   ZV_BEFORE_BIN=path   first run this server (an earlier build) on the same workload, for a
#                        "before" from the same session
#   BENCH_MODELS_DIR, BENCH_SEARCH_FACES (20000): as in scripts/bench_faces.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-both}
secs=${2:-20}
shift $(($# < 2 ? $# : 2))
tmp=${TMPDIR:-/tmp}
models=${BENCH_MODELS_DIR:-$tmp/zv-bench-models}

targets=()
[ -z "${ZV_SERVER_BIN:-}" ] && targets+=(brimvalent-server)
[ "$mode" != signin ] && targets+=(face_step_bench)
build=
[ ${#targets[@]} -gt 0 ] && build=$("$root/scripts/build.sh" bench "${targets[@]}")
bin=${ZV_SERVER_BIN:-$build/server/brimvalent-server}
servers=()
[ -n "${ZV_BEFORE_BIN:-}" ] && servers+=("$ZV_BEFORE_BIN")
servers+=("$bin")

if [ "$mode" = signin ] || [ "$mode" = both ]; then
  echo "== sign-in flood"
  /usr/bin/python3 "$root/bench/flood_bench.py" --mode signin --seconds "$secs" "$@" "${servers[@]}"
fi
if [ "$mode" = selfie ] || [ "$mode" = both ]; then
  echo "== selfie flood"
  work=$(mktemp -d "$tmp/zv-bench-floods.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$models"
  script="$root/bench/make_bench_models.py"
  if [ ! "$models/w600k_r50.onnx" -nt "$script" ] || [ ! "$models/det_10g.onnx" -nt "$script" ]; then
    /usr/bin/python3 "$script" "$models" >"$models.cost" 2>&1 || { cat "$models.cost"; exit 1; }
  fi
  "$build/bench/face_step_bench" selfie "$work/selfie.jpg"
  "$build/bench/face_step_bench" search-setup "$work/data" "${BENCH_SEARCH_FACES:-20000}" "$models" \
    "$work/selfie.jpg" >/dev/null
  /usr/bin/python3 "$root/bench/flood_bench.py" --mode selfie --seconds "$secs" --data "$work/data" \
    --models "$models" --selfie "$work/selfie.jpg" "$@" "${servers[@]}"
fi
