#!/usr/bin/env bash
# Resident memory of the renderer and the supervisor through a long supervised
# exam (moving 640x480 camera, recording, screen pictures, analysis), once with
# the object store up and once while it refuses every connection; printed at
# the checkpoints in EXAM_MEMORY_MINUTES (default 5,20,40) with the slope in MB a
# minute (goal: flat after the first minutes, under 1 MB a minute). Two runs of
# the last checkpoint's length (80 minutes by default), so it runs only when
# asked: EXAM_MEMORY=1 make bench (or set EXAM_MEMORY_MINUTES).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$here/build}
if [ "${EXAM_MEMORY:-}" != 1 ] && [ -z "${EXAM_MEMORY_MINUTES:-}" ]; then
  echo "exam_memory: skipped (long; run with EXAM_MEMORY=1, or EXAM_MEMORY_MINUTES=5,20,40)"
  exit 0
fi
if [ ! -x "$build/bin/supervisor" ]; then
  echo "exam_memory: skipped, $build/bin/supervisor is not built"
  exit 0
fi
cd "$here"
minutes=${EXAM_MEMORY_MINUTES:-5,20,40}
bash standins/with-standins.sh node tests/e2e/memory.mjs --build "$build" --minutes "$minutes"
bash standins/with-standins.sh node tests/e2e/memory.mjs --build "$build" --minutes "$minutes" --outage
