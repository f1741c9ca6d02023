#!/usr/bin/env bash
# Screen recorder: the median CPU time of one picture (capture scaled while
# read, PNG, the file's bytes handed on) of a 1920x1080 screen (desktop-like content
# on a private Xvfb), and the PNG size; then the whole path in the real window
# (capture to the page's reading of the bytes), per thread of the supervisor and
# the renderer.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$here/build}
bench=$build/bench/screen_capture_bench
if [ ! -x "$bench" ]; then
  echo "screen_capture_bench not built (cmake --build $build --target screen_capture_bench)"
  exit 1
fi
photos=()
for p in "$here"/../shared/testdata/images/{astronaut,coffee,chelsea}.png; do
  [ -f "$p" ] && photos+=("$p")
done
"$bench" "${photos[@]}"
if [ -x "$build/bin/supervisor" ]; then
  cd "$here"
  bash standins/with-standins.sh node tests/e2e/screen-cost.mjs --build "$build" --seconds "${SCREEN_COST_SECONDS:-40}"
fi
