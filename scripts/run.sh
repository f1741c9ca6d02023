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
exec "$program" "$@"
