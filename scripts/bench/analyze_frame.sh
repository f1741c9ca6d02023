#!/usr/bin/env bash
# The frame analysis client's own cost around the analyser: the median of
# invokeSpawnMs - analyzerTotalMs over 20 real calls (target <= 15 ms on 8 cores).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$here/build}
if [ ! -x "$build/bin/pelcroft" ]; then
  echo "analyze_frame: skipped, $build/bin/pelcroft is not built"
  exit 0
fi
cmake --build "$build" --target analyze_frame_bench >/dev/null
"$build/bench/analyze_frame_bench" --bin "$build/bin" --calls 20 2>/dev/null
