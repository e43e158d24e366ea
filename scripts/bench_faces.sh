#!/usr/bin/env bash
# The face step at the cost of real face models (Release build). The real models cannot be fetched
# here; scripts/make_bench_models.py makes two of the same inputs, outputs and compute (random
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
# Environment: BENCH_BUILD_DIR (build/bench), BENCH_MODELS_DIR and BENCH_FACE_PHOTOS_DIR (caches in
# $TMPDIR or /tmp, kept between runs), BENCH_STEP_ROUNDS (7), BENCH_SEARCH_FACES (20000).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-48}
requests=${2:-60}
tmp=${TMPDIR:-/tmp}
models=${BENCH_MODELS_DIR:-$tmp/zv-bench-models}
photos=${BENCH_FACE_PHOTOS_DIR:-$tmp/zv-bench-face-photos}
build=${BENCH_BUILD_DIR:-$root/$("$root/scripts/build.sh" bench)}
ninja -C "$build" face_step_bench brimvalent-server >/dev/null
bench="$build/bench/face_step_bench"
server="$build/server/brimvalent-server"

work=$(mktemp -d "$tmp/zv-bench-faces.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
# The models, made again only when the script that makes them changed.
script="$root/scripts/make_bench_models.py"
if [ ! "$models/w600k_r50.onnx" -nt "$script" ] || [ ! "$models/det_10g.onnx" -nt "$script" ]; then
  /usr/bin/python3 "$script" "$models" >"$models.cost" 2>&1 || { cat "$models.cost"; exit 1; }
fi
cat "$models.cost"

echo
echo "== face step per photo"
"$bench" step "$models" "${BENCH_STEP_ROUNDS:-7}"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Starts a server on a data folder with the models; waits until its face engine is ready.
start_server() {
  local data=$1 port=$2 log=$3
  shift 3
  mkdir -p "$data/models"
  ln -sf "$models/det_10g.onnx" "$models/w600k_r50.onnx" "$data/models/"
  "$server" --data "$data" --port "$port" "$@" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1200); do
    curl -fs "http://127.0.0.1:$port/api/meta" 2>/dev/null | grep -q '"face_ready":true' && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log"
  echo "the server's face engine did not become ready" >&2
  exit 1
}

echo
echo "== import with faces on: $count photos of 24 MP"
distinct=12
"$bench" photos "$photos" "$distinct" >"$work/faces-of"
mkdir -p "$work/inbox" "$work/staged"
expected=0
for i in $(seq 0 $((count - 1))); do
  base="photo-$((i % distinct)).jpg"
  { cat "$photos/$base"; printf 'copy %d' "$i"; } >"$work/staged/IMG_$((1000 + i)).jpg"
  expected=$((expected + $(awk -v f="$base" '$1 == f {print $2}' "$work/faces-of")))
done
port=$(free_port)
start_server "$work/import" "$port" "$work/import.log" --import-dir "$work/inbox"
for _ in $(seq 600); do grep -q "watching folder" "$work/import.log" && break; sleep 0.1; done
server_pid=${pids[-1]}
# Drops the photos one after another, as a card reader copies them, while a poller watches the
# database (read-only, as another process) and the server's CPU time until every photo is ready
# with its faces done (or failed).
/usr/bin/python3 - "$work/import/zelvora.db" "$count" "$server_pid" "$work/staged" "$work/inbox" "$expected" <<'PY'
import os, shutil, sqlite3, sys, time
db, want, pid, staged, inbox, expected = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6])
hz = os.sysconf("SC_CLK_TCK")
cores = os.cpu_count()

def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / hz  # utime + stime

def loadavg():
    return open("/proc/loadavg").read().split()[0]

c0, t0, l0 = cpu(), time.monotonic(), loadavg()
for name in sorted(os.listdir(staged)):
    shutil.copy(os.path.join(staged, name), inbox)
con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
t_ready = c_ready = None
window, marks = 5.0, [(t0, c0)]  # CPU time at every full window, for the timeline
while True:
    ready, failed, faces_done = con.execute(
        "SELECT COALESCE(SUM(status='ready'),0), COALESCE(SUM(status='failed'),0), "
        "COALESCE(SUM(status='ready' AND face_status IN ('done','failed')),0) FROM photos").fetchone()
    now = time.monotonic()
    if now - marks[-1][0] >= window:
        marks.append((now, cpu()))
    if t_ready is None and ready + failed >= want:
        t_ready, c_ready = now, cpu()
    if faces_done + failed >= want:
        break
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit("server ended")
    time.sleep(0.05)
t1, c1 = time.monotonic(), cpu()
found, face_failed = con.execute(
    "SELECT (SELECT COUNT(*) FROM faces), (SELECT COUNT(*) FROM photos WHERE face_status='failed')").fetchone()
peak = [l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmHWM")][0]
wall, busy = t1 - t0, (c1 - c0) / (t1 - t0)
print(f"photos            {want}, {ready} ready, {failed} failed, face step failed on {face_failed}")
print(f"faces             {found} stored ({expected} drawn; 1, 5 and 24 per photo in turn)")
print(f"all ready         {t_ready - t0:.1f} s ({want / (t_ready - t0):.2f} photos/s without waiting for faces)")
print(f"all faces done    {wall:.1f} s: {want / wall:.2f} photos/s, {found / wall:.1f} faces/s")
print(f"server CPU        {c1 - c0:.1f} s in {wall:.1f} s: {busy:.1f} of {cores} cores busy on average "
      f"({(c_ready - c0) / (t_ready - t0):.1f} until all ready, "
      f"{(c1 - c_ready) / max(t1 - t_ready, 1e-9):.1f} after, while only faces were left)")
timeline = " ".join(f"{(b[1] - a[1]) / (b[0] - a[0]):.1f}" for a, b in zip(marks, marks[1:]))
print(f"cores busy        per {window:.0f} s: {timeline}")
print(f"peak memory       {int(peak) / 1024:.0f} MB (server VmHWM)")
print(f"load average      {l0} at the start, {loadavg()} at the end")
PY

echo
faces_stored=${BENCH_SEARCH_FACES:-20000}
echo "== selfie search: a phone selfie against $faces_stored stored faces, $requests requests one after another"
"$bench" selfie "$work/selfie.jpg"
"$bench" search-setup "$work/search" "$faces_stored" "$models" "$work/selfie.jpg" >/dev/null
port=$(free_port)
start_server "$work/search" "$port" "$work/search.log"
url="http://127.0.0.1:$port/api/g/bench/faces/search"
# As a browser posts it: the body at once. curl would otherwise announce it with "Expect:
# 100-continue" and wait up to a second for an interim reply before sending it.
post() { curl -fs -H 'Expect:' -F "selfie=@$work/selfie.jpg;type=image/jpeg" "$@" "$url"; }
reply=$(post)
case "$reply" in
  '{"count":'*) ;;
  *) echo "unexpected reply: $reply" >&2; exit 1 ;;
esac
echo "reply: ${reply:0:90}..."
for _ in 1 2; do post -o /dev/null; done
for _ in $(seq "$requests"); do post -o /dev/null -w '%{time_total}\n'; done >"$work/times"
/usr/bin/python3 - "$work/times" <<'PY'
import sys
t = sorted(float(x) * 1000 for x in open(sys.argv[1]))
pick = lambda q: t[min(len(t) - 1, int(q * len(t)))]
print(f"selfie search     p50 {pick(0.5):.0f} ms, p95 {pick(0.95):.0f} ms, slowest {t[-1]:.0f} ms (target p50 < 500 ms)")
PY
"$bench" selfie-parts "$models" "$work/selfie.jpg" | sed 's/^/in process        /'
echo "load average      $(cut -d' ' -f1-3 /proc/loadavg)"
