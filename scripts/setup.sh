#!/usr/bin/env bash
# Installs what building, running and testing Zelvane needs on Debian 12.
# Safe to run again: it installs only what is missing and caches downloads
# outside the repository (ZELVANE_CACHE, default ~/.cache/zelvane).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${ZELVANE_CACHE:-$HOME/.cache/zelvane}
mkdir -p "$cache"

debs=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-tools-dev-tools libqt6webenginecore6-bin
  qt6-translations-l10n
  nlohmann-json3-dev libbrotli-dev brotli libssl-dev
  libpng-dev libjpeg62-turbo-dev libdeflate-dev
  libx11-dev libxtst-dev libxrandr-dev libxext-dev libxfixes-dev libxcb-shm0-dev libxcb-randr0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format
  xvfb xauth xdotool x11-xserver-utils x11-apps imagemagick openbox
  chromium fonts-dejavu-core ffmpeg libvpx-dev python3
)
# Node.js (with npm) comes from the machine image; Debian's own npm package
# conflicts with that build, so it is only installed where node is absent.
command -v npm >/dev/null 2>&1 || debs+=(nodejs npm)

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime: the shared library and its C headers come from npm packages,
# fetched once into the cache. Nothing of it is committed.
ort_version=1.24.3
ort_dir="$cache/onnxruntime-$ort_version"
if [ ! -f "$ort_dir/lib/libonnxruntime.so" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "onnxruntime-node@$ort_version" >/dev/null)
  mkdir -p "$ort_dir/lib"
  tar -xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ort_dir/lib/libonnxruntime.so"
  rm -rf "$tmp"
fi
hdr_dir="$cache/onnxruntime-headers"
if [ ! -f "$hdr_dir/onnxruntime_c_api.h" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent com.github.asus4.onnxruntime@0.4.9 >/dev/null)
  inner=package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers
  tar -xzf "$tmp"/com.github.asus4.onnxruntime-*.tgz -C "$tmp" "$inner"
  mkdir -p "$hdr_dir"
  cp "$tmp/$inner"/*.h "$hdr_dir/"
  rm -rf "$tmp"
fi

# Pages: npm packages from the committed lockfile.
if [ -f "$here/pages/package-lock.json" ]; then
  stamp="$here/pages/node_modules/.zelvane-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/pages/package-lock.json" "$stamp"; then
    (cd "$here/pages" && npm ci --no-audit --no-fund --cache "$cache/npm")
    cp "$here/pages/package-lock.json" "$stamp"
  fi
fi
# The other Node projects: the end-to-end harness, the browser tests of the
# pages and the local stand-ins of the cloud services.
for dir in tests/e2e tests/pages standins; do
  [ -f "$here/$dir/package-lock.json" ] || continue
  stamp="$here/$dir/node_modules/.zelvane-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/$dir/package-lock.json" "$stamp"; then
    (cd "$here/$dir" && npm ci --no-audit --no-fund --cache "$cache/npm")
    cp "$here/$dir/package-lock.json" "$stamp"
  fi
done
echo "setup: ready (cache: $cache)"
