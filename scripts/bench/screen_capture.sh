#!/usr/bin/env bash
# Screen recorder: the median CPU time of one picture (capture scaled while
# read, PNG, the event's JSON text) of a 1920x1080 screen (desktop-like content
# on a private Xvfb), and the PNG size.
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
