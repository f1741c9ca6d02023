#!/usr/bin/env bash
# Runs every test: the native tests under CTest, the pages' unit tests and the
# end-to-end tests against the real window. Assumes `make build` has run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
cd "$here"

status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || status=1
if [ -f pages/package.json ] && grep -q '"test"' pages/package.json; then
  (cd pages && npm test --silent) || status=1
  (cd pages && npm run check --silent) || status=1
fi
if [ -f tests/pages/run.mjs ]; then
  bash standins/with-standins.sh node tests/pages/run.mjs --build "$here/pages/build" || status=1
fi
# The exam views against the stand-ins (builds its own harness page), and the
# sign-in pages against the stand-ins on the ports the local build points at.
if [ -f tests/pages/exam-views.mjs ]; then
  node tests/pages/exam-views.mjs || status=1
fi
if [ -f tests/pages/sign-in.mjs ]; then
  bash standins/with-standins.sh node tests/pages/sign-in.mjs --build "$here/pages/build" || status=1
fi
if [ -f standins/package.json ]; then
  node --test standins/test/ || status=1
fi
# A short bounded fuzz run of the detector's decode path (clang, libFuzzer).
FUZZ_SECONDS=${FUZZ_SECONDS:-30} bash scripts/fuzz.sh || status=1
if [ -f tests/e2e/run.mjs ]; then
  bash standins/with-standins.sh node tests/e2e/run.mjs --build "$build" --skip 85-recording-faults || status=1
  # The object-store outage scenario runs an exam of its own from the seed data (about 10 minutes).
  bash standins/with-standins.sh node tests/e2e/run.mjs --build "$build" --filter 85-recording-faults || status=1
fi
exit $status
