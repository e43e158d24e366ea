#!/usr/bin/env bash
# End to end import: N 24-megapixel JPEGs (6000 x 4000, half of them with orientation 6) dropped
# into the watched folder of a running server (Release build, no face models) until every photo is
# `ready`. Prints, per run: photos per second, the server's peak memory (VmHWM), how many cores the
# server kept busy (its CPU time over the wall time), and the decode floor: the rate if the two
# workers did nothing but decode, one photo each at a time, back to back (decoding is the one part of
# a photo that cannot be spread over cores). With several runs, also the spread.
# Usage: scripts/bench_import.sh [photos (120)] [distinct pictures (40)] [runs (1)]
# Making a 24-megapixel picture takes a while, so the photos are the distinct pictures repeated,
# each copy made unique by a few bytes after the end of its JPEG data (decoders stop before them;
# the content hash sees a new photo).
# Environment: BENCH_BUILD_DIR (the bench build, build/bench), BENCH_PHOTOS_DIR (a folder in $TMPDIR or /tmp; the
# pictures are made once by copies_bench and kept), BENCH_WORK_DIR (where the data folder and the
# inbox go; default a fresh folder in $TMPDIR or /tmp, removed afterwards).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-120}
distinct=${2:-40}
runs=${3:-1}
photos=${BENCH_PHOTOS_DIR:-${TMPDIR:-/tmp}/zv-bench-photos}

build=$("$here/scripts/build.sh" bench copies_bench brimvalent-server)
"$build/bench/copies_bench" make "$photos" "$distinct" >/dev/null
exec bash "$here/bench/import_driver.sh" "$build" "$photos" "$count" "$distinct" "$runs"
