#!/usr/bin/env bash
# Makes web/dist current: installs the npm packages with `npm ci` when web/node_modules is
# missing or package-lock.json changed since the last install, and builds with `npm run build`
# when web/dist is missing or any input of the build changed since it was made. Does nothing
# (quickly) when everything is current.
#
# usage: scripts/web.sh [--force]   (--force rebuilds even when the build looks current)
#
# The fingerprints live in web/node_modules/, never in web/dist: everything in web/dist is
# embedded into the server executable.
set -euo pipefail
web=$(cd "$(dirname "$0")/../web" && pwd)
cd "$web"
force=${1:-}

for tool in node npm; do
  command -v "$tool" >/dev/null 2>&1 || { echo "web.sh: $tool is not installed (scripts/deps.sh installs it)" >&2; exit 1; }
done

lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
lock_stamp=node_modules/.zv-lock.sha256
if [ ! -d node_modules ] || [ "$(cat "$lock_stamp" 2>/dev/null)" != "$lock_sum" ]; then
  echo "web.sh: installing npm packages (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" >"$lock_stamp"
fi

# Everything the build reads, tests excepted; file names are part of the fingerprint so that
# a removed or renamed file also counts as a change.
inputs_sum=$(
  {
    printf '%s\n' package.json package-lock.json index.html vite.config.ts tsconfig.json
    find src public -type f ! -name '*.test.ts' ! -name '*.test.tsx'
  } | LC_ALL=C sort | while read -r f; do printf '%s  ' "$f"; sha256sum <"$f"; done | sha256sum | cut -d' ' -f1
)
dist_stamp=node_modules/.zv-dist.sha256
if [ "$force" = --force ] || [ ! -f dist/index.html ] || [ "$(cat "$dist_stamp" 2>/dev/null)" != "$inputs_sum" ]; then
  echo "web.sh: building web/dist (npm run build)"
  rm -f "$dist_stamp"
  npm run build --silent
  echo "$inputs_sum" >"$dist_stamp"
fi
