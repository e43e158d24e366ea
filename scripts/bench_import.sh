#!/usr/bin/env bash
# End to end import: N 24-megapixel JPEGs (6000 x 4000, half of them with orientation 6) dropped
# into the watched folder of a running server (Release build, no face models) until every photo is
# `ready`. Prints photos per second and the server's peak memory (VmHWM).
# Usage: scripts/bench_import.sh [photos (200)] [distinct pictures (40)]
# Making a 24-megapixel picture takes a while, so the photos are the distinct pictures repeated,
# each copy made unique by a few bytes after the end of its JPEG data (decoders stop before them;
# the content hash sees a new photo).
# Environment: BENCH_BUILD_DIR (build/bench), BENCH_PHOTOS_DIR (a folder in $TMPDIR or /tmp; the
# pictures are made once by copies_bench and kept), BENCH_WORK_DIR (where the data folder and the
# inbox go; default a fresh folder in $TMPDIR or /tmp, removed afterwards).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-200}
distinct=${2:-40}
build=${BENCH_BUILD_DIR:-$here/build/bench}
photos=${BENCH_PHOTOS_DIR:-${TMPDIR:-/tmp}/zv-bench-photos}

"$here/scripts/deps.sh" bench
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BENCH=ON -DZV_TESTS=OFF >/dev/null
ninja -C "$build" copies_bench brimvalent-server
"$build/bench/copies_bench" make "$photos" "$distinct" >/dev/null

work=${BENCH_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zv-bench-import.XXXXXX")}
mkdir -p "$work/inbox" "$work/data"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -z "${BENCH_WORK_DIR:-}" ] && rm -rf "$work"
}
trap cleanup EXIT

"$build/server/brimvalent-server" --data "$work/data" --import-dir "$work/inbox" --port 0 >"$work/server.log" 2>&1 &
server_pid=$!
# Ready to take photos once the watch is announced.
for _ in $(seq 600); do grep -q "watching folder" "$work/server.log" && break; sleep 0.1; done
grep -q "watching folder" "$work/server.log" || { cat "$work/server.log"; exit 1; }

# The photos to drop, made before the clock starts.
mkdir -p "$work/staged"
for i in $(seq 0 $((count - 1))); do
  base="$photos/photo-$((i % distinct)).jpg"
  { cat "$base"; printf 'copy %d' "$i"; } >"$work/staged/IMG_$((1000 + i)).jpg"
done
mb=$(du -sm "$work/staged" | cut -f1)
start=$(date +%s.%N)
# A camera's card reader copies one file after another.
for f in "$work"/staged/*.jpg; do cp "$f" "$work/inbox/"; done
copied=$(date +%s.%N)
# Polls the database (read-only, as another process) until every photo is ready or failed.
/usr/bin/python3 - "$work/data/zelvora.db" "$count" "$server_pid" >"$work/counts" <<'PY'
import os, sqlite3, sys, time
db, want, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
while True:
    ready, failed = con.execute(
        "SELECT COALESCE(SUM(status='ready'),0), COALESCE(SUM(status='failed'),0) FROM photos").fetchone()
    if ready + failed >= want:
        print(ready, failed)
        break
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit("server ended")
    time.sleep(0.05)
PY
read -r ready failed <"$work/counts"
end=$(date +%s.%N)
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")

awk -v n="$count" -v mb="$mb" -v s="$start" -v c="$copied" -v e="$end" -v r="$ready" -v f="$failed" -v kb="$peak_kb" 'BEGIN {
  printf "photos          %d (%d MB), %d ready, %d failed\n", n, mb, r, f
  printf "copy into inbox %.1f s\n", c - s
  printf "until all ready %.1f s\n", e - s
  printf "throughput      %.2f photos/s\n", n / (e - s)
  printf "peak memory     %.0f MB (server VmHWM; target < 1536 MB)\n", kb / 1024
}'
