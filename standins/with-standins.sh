#!/usr/bin/env bash
# Runs a command while the stand-ins listen on their default ports (the ports the
# pages' local build points at), with fresh data. Runs that need those ports wait
# for each other through a lock, so test suites may call this side by side.
#   bash standins/with-standins.sh [start.mjs options --] command [args...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
opts=()
if [[ " $* " == *" -- "* ]]; then
  while [ "$1" != "--" ]; do opts+=("$1"); shift; done
  shift
fi
exec 9>"${TMPDIR:-/tmp}/zelvane-standins.lock"
flock 9
data=$(mktemp -d)
node "$here/start.mjs" --data-dir "$data" --reset "${opts[@]}" >"$data/standins.log" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$data"; }
trap cleanup EXIT
for _ in $(seq 1 150); do
  [ -f "$data/standins-endpoints.json" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$data/standins.log" >&2; exit 1; }
  sleep 0.2
done
[ -f "$data/standins-endpoints.json" ] || { echo "with-standins: the stand-ins did not start" >&2; cat "$data/standins.log" >&2; exit 1; }
export ZELVANE_STANDINS_ENDPOINTS="$data/standins-endpoints.json"
set +e
"$@"
status=$?
set -e
exit $status
