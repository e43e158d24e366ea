#!/usr/bin/env bash
# Copy generation per photo (decode, turn upright, 480 thumbnail, 2048 web copy, both encoded) of
# 24-megapixel JPEGs, against vips doing the same work on the same files in the same run. Prints
# both medians and the ratio, the decode alone (the serial floor of the copy step) and the copy
# step's time against it, the cores the copy step keeps busy, and the rate of two photos at once
# (as the two processing workers run) against the floor of two decodes at once.
# Usage: scripts/bench_copies.sh [rounds (3)] [photos (4)]
# Environment: BENCH_BUILD_DIR (the bench build, build/bench), BENCH_PHOTOS_DIR (a folder in $TMPDIR
# or /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
count=${2:-4}
photos=${BENCH_PHOTOS_DIR:-${TMPDIR:-/tmp}/zv-bench-photos}

build=$("$here/scripts/build.sh" bench copies_bench)
# The photos are generated once and kept: they are the same for every run.
"$build/bench/copies_bench" make "$photos" "$count"
"$build/bench/copies_bench" run "$photos" "$rounds"
