#!/usr/bin/env bash
# Starts supervisor from the build folder (`make run`; `make build` first).
# Extra arguments go to the program, e.g. a deep link: scripts/run.sh supervisor-app://open/x
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${BUILD:-$here/build}
program="$build/bin/supervisor"
if [ ! -x "$program" ]; then
  echo "run: $program is missing; run \`make build\` first" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY is not set); the window needs an X server" >&2
  exit 1
fi
# Chromium's sandbox refuses to run as root.
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

# The pages of a local build talk to the local stand-ins of the cloud services:
# start them (their data is kept in standins/.data between runs) unless they
# already listen or ZELVANE_NO_STANDINS=1.
standins=
if [ "${ZELVANE_NO_STANDINS:-0}" != 1 ] && [ -f standins/start.mjs ] && [ -d standins/node_modules ] &&
   ! (exec 3<>/dev/tcp/127.0.0.1/9323) 2>/dev/null; then
  # The log holds the printed endpoints, admin token included: readable by this user only.
  (umask 077; exec node standins/start.mjs >"${TMPDIR:-/tmp}/zelvane-standins.log" 2>&1) &
  standins=$!
  trap 'kill $standins 2>/dev/null; wait $standins 2>/dev/null' EXIT
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/9323) 2>/dev/null && break
    sleep 0.2
  done
  echo "run: local cloud stand-ins started (log: ${TMPDIR:-/tmp}/zelvane-standins.log; sign-in users in standins/README.md)"
fi
"$program" "$@"
