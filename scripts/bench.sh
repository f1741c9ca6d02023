#!/usr/bin/env bash
# Runs every benchmark and prints its figures. Benchmarks never fail the build.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export BUILD=${BUILD:-$here/build}
for b in "$here"/scripts/bench/*.sh; do
  [ -e "$b" ] || continue
  echo "== $(basename "$b" .sh)"
  bash "$b" || echo "(benchmark $(basename "$b") did not finish)"
done
