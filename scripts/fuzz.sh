#!/usr/bin/env bash
# Fuzzes pelcroft's decode-and-letterbox path for a bounded time (default 45 s)
# from the committed seed corpus. Builds with clang-14 in build-fuzz; exits
# non-zero when the fuzzer finds a crash (the input is kept in
# build-fuzz/fuzz/artifacts: add it to pelcroft/tests/regressions with the fix).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$here/build-fuzz}
seconds=${FUZZ_SECONDS:-45}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DZELVANE_FUZZ=ON -DZELVANE_WITH_SHELL=OFF >/dev/null
cmake --build "$build" --target pelcroft_fuzz

# New inputs go to a scratch corpus so the committed seeds stay as they are.
work="$build/fuzz/corpus"
artifacts="$build/fuzz/artifacts/"
rm -rf "$work"
mkdir -p "$work" "$artifacts"
cp "$here"/pelcroft/fuzz/corpus/* "$work"/

status=0
"$build/fuzz/pelcroft_fuzz" "$work" -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts" \
  >"$build/fuzz/log.txt" 2>&1 || status=$?
tail -n 20 "$build/fuzz/log.txt"
if [ "$status" -ne 0 ]; then
  echo "fuzz: pelcroft_fuzz failed (exit $status); crash inputs in $artifacts" >&2
  exit 1
fi
echo "fuzz: no crash in ${seconds}s"
