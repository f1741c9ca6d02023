#!/usr/bin/env bash
# CPU of the whole client in a steady supervised exam (recording, analysis and
# every watcher running), per process and per thread, with the machine's load
# average beside it; target: all processes together <= 60 % of one core on an
# idle machine. The stored camera chunks are decoded with ffmpeg afterwards.
# Takes about 90 s and holds the stand-ins' lock meanwhile.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$here/build}
if [ ! -x "$build/bin/supervisor" ]; then
  echo "exam_cpu: skipped, $build/bin/supervisor is not built"
  exit 0
fi
cd "$here"
bash standins/with-standins.sh node tests/e2e/measure.mjs --build "$build" --seconds "${EXAM_CPU_SECONDS:-60}"
