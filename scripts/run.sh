#!/usr/bin/env bash
# Builds the server (with the web app inside) and runs it. Arguments go to brimvalent-server
# (see --help): --data DIR, --import-dir DIR, --event ID_OR_SLUG, --port N.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$("$root/scripts/build.sh" release)
exec "$root/$dir/server/brimvalent-server" "$@"
