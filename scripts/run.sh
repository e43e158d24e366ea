#!/usr/bin/env bash
# Builds everything (the server with the web app inside, and the desktop window) and runs it.
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) it opens the desktop window, brimvalent-desktop,
# which starts the server itself on the first free port of 8080-8089 and takes no arguments.
# Without a display it says so and runs the headless brimvalent-server, passing the arguments on
# (see --help): --data DIR, --import-dir DIR, --event ID_OR_SLUG, --port N.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$("$root/scripts/build.sh" release)
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  if [ $# -gt 0 ]; then
    echo "the window takes no arguments; for the server's options run $dir/server/brimvalent-server" >&2
  fi
  exec "$dir/desktop/brimvalent-desktop"
fi
echo "no display (DISPLAY and WAYLAND_DISPLAY are unset): running the headless server brimvalent-server" >&2
exec "$dir/server/brimvalent-server" "$@"
