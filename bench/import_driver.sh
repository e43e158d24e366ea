#!/usr/bin/env bash
# The import runs of scripts/bench_import.sh (see there for what they measure and the
# environment), on a bench build that has copies_bench and the server, with the pictures already
# made in PHOTOS_DIR.
#
# usage: bench/import_driver.sh BUILD_DIR PHOTOS_DIR PHOTOS DISTINCT RUNS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
photos=$2
count=$3
distinct=$4
runs=$5
ticks=$(getconf CLK_TCK)
work=
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$work" ] && [ -z "${BENCH_WORK_DIR:-}" ] && rm -rf "$work"
  return 0
}
trap cleanup EXIT

# One import into a fresh data folder; prints "rate peak_mb cores" on its last line.
one_run() {
  trap cleanup EXIT
  work=${BENCH_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zv-bench-import.XXXXXX")}
  rm -rf "$work/inbox" "$work/data" "$work/staged"
  mkdir -p "$work/inbox" "$work/data"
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
  local mb load0 cpu0 start copied end cpu1 peak_kb ready failed
  mb=$(du -sm "$work/staged" | cut -f1)
  load0=$(cut -d' ' -f1 /proc/loadavg)
  cpu0=$(awk '{print $14 + $15}' "/proc/$server_pid/stat")
  start=$(date +%s.%N)
  # A camera's card reader copies one file after another.
  for f in "$work"/staged/*.jpg; do cp "$f" "$work/inbox/"; done
  copied=$(date +%s.%N)
  # Polls the database (read-only, as another process) until every photo is ready or failed.
  /usr/bin/python3 "$here/import_poll.py" "$work/data/zelvora.db" "$count" "$server_pid" >"$work/counts"
  end=$(date +%s.%N)
  cpu1=$(awk '{print $14 + $15}' "/proc/$server_pid/stat")
  peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
  read -r ready failed <"$work/counts"
  kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  server_pid=
  [ -z "${BENCH_WORK_DIR:-}" ] && rm -rf "$work"
  work=

  awk -v n="$count" -v mb="$mb" -v s="$start" -v c="$copied" -v e="$end" -v r="$ready" -v f="$failed" \
      -v kb="$peak_kb" -v c0="$cpu0" -v c1="$cpu1" -v t="$ticks" -v l0="$load0" -v l1="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    cpu = (c1 - c0) / t
    printf "photos          %d (%d MB), %d ready, %d failed\n", n, mb, r, f
    printf "copy into inbox %.1f s\n", c - s
    printf "until all ready %.1f s\n", e - s
    printf "throughput      %.2f photos/s (target >= 12, moonshot >= 16)\n", n / (e - s)
    printf "peak memory     %.0f MB (server VmHWM; target < 400, moonshot < 250)\n", kb / 1024
    printf "cores busy      %.2f on average (server CPU %.1f s over %.1f s)\n", cpu / (e - s), cpu, e - s
    printf "load average    %s at the start, %s at the end (other work on the machine)\n", l0, l1
    printf "RESULT %.2f %.0f %.2f\n", n / (e - s), kb / 1024, cpu / (e - s)
  }'
}

# The decode floor, measured on the same pictures in the same session.
decode_ms=$("$build/bench/copies_bench" floor "$photos" 4 3 | awk '/^decode_ms/ {print $2}')

results=()
for r in $(seq "$runs"); do
  [ "$runs" -gt 1 ] && echo "-- run $r of $runs"
  out=$(one_run)
  echo "$out" | grep -v '^RESULT'
  results+=("$(echo "$out" | awk '/^RESULT/ {print $2, $3, $4}')")
done

# Median and spread over the runs (mawk has no sort of its own).
column() { printf '%s\n' "${results[@]}" | awk -v c="$1" '{print $c}' | sort -g; }
rates=$(column 1)
n=$(echo "$rates" | wc -l)
median=$(echo "$rates" | awk -v n="$n" '{v[NR] = $1} END {print n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2}')
awk -v d="$decode_ms" -v med="$median" 'BEGIN {
  floor = 2000 / d
  printf "decode floor    %.2f photos/s (two workers decoding back to back, %.1f ms a 24 MP photo); the median run reached %.0f%% of it\n", floor, d, 100 * med / floor
}'
if [ "$runs" -gt 1 ]; then
  peaks=$(column 2)
  cores=$(column 3)
  printf 'spread          %d runs: %s to %s photos/s (median %s), peak %s to %s MB, %s to %s cores busy\n' "$n" \
    "$(echo "$rates" | head -1)" "$(echo "$rates" | tail -1)" "$median" "$(echo "$peaks" | head -1)" \
    "$(echo "$peaks" | tail -1)" "$(echo "$cores" | head -1)" "$(echo "$cores" | tail -1)"
fi
