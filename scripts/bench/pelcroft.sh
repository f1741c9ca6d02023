#!/usr/bin/env bash
# pelcroft: the whole process on a 640x360 and a 1280x720 JPEG (quality 80), 25
# runs each; prints the medians of the metrics line, of its own stages, wall
# time and peak memory. Figures only.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$here/build}
photo=${PELCROFT_BENCH_PHOTO:-$here/../shared/testdata/images/astronaut.png}
bench=$build/bench/pelcroft_bench
if [ ! -x "$bench" ]; then
  cmake --build "$build" --target pelcroft_bench >/dev/null || { echo "pelcroft_bench could not be built"; exit 0; }
fi
"$bench" "$build/bin/pelcroft" "$build/bin/yolov8n.onnx" "$photo" "${PELCROFT_BENCH_RUNS:-25}" || true
