#!/usr/bin/env bash
# The face step at the cost of real face models (Release build). The real models cannot be fetched
# here; bench/make_bench_models.py makes two of the same inputs, outputs and compute (random
# weights; the detector finds the test faces drawn into the photos) into a cache folder.
#  1. The face step of one web-size copy with 1, 5 and 24 faces (face_step_bench step).
#  2. Import with faces on: 24 MP photos (1, 5 and 24 faces in turn, half stored sideways) dropped
#     into the watched folder of a running server until every photo is `ready` with faces `done`;
#     photos per second, and the server's CPU use over that time (user + system CPU seconds per
#     wall second: the number of cores kept busy).
#  3. Selfie search end to end: a 3 MB phone selfie posted to /api/g/bench/faces/search of an
#     event with 20,000 stored faces, one request after another; p50 and p95.
#
# usage: scripts/bench_faces.sh [import photos (48)] [search requests (60)]
# Environment: BENCH_BUILD_DIR (the bench build, build/bench), BENCH_MODELS_DIR and BENCH_FACE_PHOTOS_DIR (caches in
# $TMPDIR or /tmp, kept between runs), BENCH_STEP_ROUNDS (7), BENCH_SEARCH_FACES (20000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-48}
requests=${2:-60}
tmp=${TMPDIR:-/tmp}
models=${BENCH_MODELS_DIR:-$tmp/zv-bench-models}
photos=${BENCH_FACE_PHOTOS_DIR:-$tmp/zv-bench-face-photos}
build=$("$root/scripts/build.sh" bench face_step_bench brimvalent-server)
exec bash "$root/bench/faces_driver.sh" "$build" "$count" "$requests" "$models" "$photos"
