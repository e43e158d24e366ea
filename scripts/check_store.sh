#!/usr/bin/env bash
# Crashes and a full disk against the real server: kills it (SIGKILL) at random moments of an
# event's deletion (with contents shared between events, and the same bytes under another
# extension), of uploads of the same content during a deletion, of parallel uploads, of imports and
# of photo deletions, mixes them all, and deletes an event on a small file system filled to 60 KB
# free and to nothing (mounted here: needs root, else skipped). After every round the server is
# restarted and checked: every acknowledged photo keeps its row and its original, byte for byte;
# nothing is left queued; every file in the store is named by a photo. Prints per scenario the
# rounds, photos checked, lost, corrupted, left queued, unnamed and set-aside files; exits 1 on a
# fault. The full run takes a while; --quick takes about 2-3 minutes on an idle machine.
#
# usage: scripts/check_store.sh [--quick] [--scenarios deletion,reupload,uploads,imports,
#                               photo-deletions,chaos,full-disk] [--rounds NAME=N,...]
#                               [--photos NAME=N,...] [--shared NAME=N,...] [--seed N] [--keep]
#   (every option of bench/store_faults.py, whose header tells what each scenario does)
#   ZV_SERVER_BIN=path  use this server binary instead of building the bench build's (build/bench,
#                       or BENCH_BUILD_DIR)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${ZV_SERVER_BIN:-}" ]; then
  bin=$ZV_SERVER_BIN
else
  bin=$("$here/scripts/build.sh" bench brimvalent-server)/server/brimvalent-server
fi
exec /usr/bin/python3 "$here/bench/store_faults.py" "$bin" "$@"
