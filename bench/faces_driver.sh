#!/usr/bin/env bash
# The face benchmarks of scripts/bench_faces.sh (see there for what they measure and the
# environment), run on a bench build that has face_step_bench and the server.
#
# usage: bench/faces_driver.sh BUILD_DIR IMPORT_PHOTOS SEARCH_REQUESTS MODELS_DIR FACE_PHOTOS_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
count=$2
requests=$3
models=$4
photos=$5
tmp=${TMPDIR:-/tmp}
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
script="$here/make_bench_models.py"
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
/usr/bin/python3 "$here/faces_import_poll.py" "$work/import/zelvora.db" "$count" "$server_pid" "$work/staged" "$work/inbox" "$expected"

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
/usr/bin/python3 "$here/search_percentiles.py" "$work/times"
"$bench" selfie-parts "$models" "$work/selfie.jpg" | sed 's/^/in process        /'
echo "load average      $(cut -d' ' -f1-3 /proc/loadavg)"
