#!/usr/bin/env bash
# Process control: the CPU time of one forbidden-program pass over about 2 000
# processes (children of the benchmark that wait), median of 20 passes; run as
# the system administrator, also as the user nobody, who can read no executable
# (the first pass, which learns every process's names, printed apart).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$here/build}
bench=$build/bench/process_pass_bench
if [ ! -x "$bench" ]; then
  echo "process_pass_bench not built (cmake --build $build --target process_pass_bench)"
  exit 1
fi
"$bench" 2000
