#!/usr/bin/env bash
# Fetches the ONNX Runtime 1.22.0 shared library once into a cache outside the repository and
# prints the folder that holds libonnxruntime.so.1 (pass it to CMake as -DZV_ORT_DIR=...).
#
# The library comes from the npm package onnxruntime-node@1.22.0. A plain `npm install` of that
# package fails here because its install script downloads a GPU provider, so the package is packed
# and unpacked instead. Running the script again only re-checks the cached file.
set -euo pipefail

version=1.22.0
want_size=30948272
want_md5=c1e8cedcabb1f5a2d0dde9da5917f758
cache=${XDG_CACHE_HOME:-$HOME/.cache}/brimvalent/onnxruntime-$version
lib=$cache/libonnxruntime.so.1

matches() {
  [ -f "$1" ] || return 1
  [ "$(stat -c %s "$1")" = "$want_size" ] || return 1
  [ "$(md5sum "$1" | cut -d' ' -f1)" = "$want_md5" ]
}

if ! matches "$lib"; then
  command -v npm >/dev/null 2>&1 || { echo "onnxruntime.sh: npm is needed to fetch the library" >&2; exit 1; }
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/.fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "fetching onnxruntime-node@$version ..." >&2
  (cd "$work" && npm pack --silent "onnxruntime-node@$version" >/dev/null)
  tar -xzf "$work/onnxruntime-node-$version.tgz" -C "$work" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  got=$work/package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  if ! matches "$got"; then
    echo "onnxruntime.sh: the fetched library has an unexpected size or checksum" >&2
    exit 1
  fi
  # Rename into place so that a build running meanwhile never sees a half-written library.
  mv -f "$got" "$lib.tmp"
  mv -f "$lib.tmp" "$lib"
fi

echo "$cache"
