#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12, only when missing.
# Usage: scripts/deps.sh [build|test|bench]
set -euo pipefail
mode=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(build-essential cmake ninja-build pkg-config git lld
  libboost1.81-dev libssl-dev libcurl4-openssl-dev ca-certificates
  libsqlite3-dev nlohmann-json3-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev libexif-dev zlib1g-dev libdeflate-dev libtbb-dev
  libargon2-dev libqrencode-dev librust-blake3-dev
  libwebkit2gtk-4.1-dev libglib2.0-dev-bin librsvg2-bin  # the desktop window, its resources and icons
  # Fonts for every text of the window's page: DejaVu for the Latin text and the signs (✓ ▸ ▾),
  # Loma for Thai, Sawarabi Gothic for the full-width plus of the folder button (U+FF0B), the
  # smallest Debian packages that cover them.
  fonts-dejavu-core fonts-tlwg-loma-otf fonts-sawarabi-gothic)
# Node.js and npm may come from elsewhere than Debian; only ask apt when they are absent.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
if [ "$mode" = test ] || [ "$mode" = bench ]; then
  pkgs+=(libgtest-dev libgmock-dev python3-onnx python3-numpy unzip zip chromium xvfb zbar-tools)
  pkgs+=(fonts-noto-core)  # Thai glyphs for the browser tests' screenshots
  # The desktop window's tests: WebKitWebDriver, a virtual display, the folder picker answered with
  # xdotool, screenshots, and a font with the full-width plus of the folder button.
  pkgs+=(webkit2gtk-driver xauth xdotool imagemagick fonts-droid-fallback)
  # The test build compiles every benchmark (Google Benchmark, and FAISS for the search one).
  pkgs+=(libbenchmark-dev libfaiss-dev)
fi
if [ "$mode" = bench ]; then
  pkgs+=(libvips-tools nginx wrk hyperfine imagemagick time)
  pkgs+=(libmimalloc2.0 libjemalloc2)  # allocators the memory figures are compared with
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root=(env DEBIAN_FRONTEND=noninteractive)
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "installing packages needs root: run this script as root, or install sudo" >&2
      exit 1
    fi
    echo "installing packages needs root: running apt-get with sudo, which may ask for your password"
    as_root=(sudo "${as_root[@]}")
  fi
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
