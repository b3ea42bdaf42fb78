#!/usr/bin/env bash
# Builds the program and runs its backend mode in a temporary socket directory until SIGINT
# (Ctrl-C). With DEMO_SECONDS=n the interrupt is sent after n seconds instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target jorv_biz
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo "demo: backend mode with JORV_SOCKET_DIR=$dir; press Ctrl-C to stop it"
status=0
if [ -n "${DEMO_SECONDS:-}" ]; then
  JORV_SOCKET_DIR="$dir" ./build/src/jorv_biz/jorv_biz &
  pid=$!
  sleep "$DEMO_SECONDS"
  kill -INT "$pid"
  wait "$pid" || status=$?
else
  # The terminal's Ctrl-C reaches the program; the script only reports how it ended.
  trap 'true' INT
  JORV_SOCKET_DIR="$dir" ./build/src/jorv_biz/jorv_biz || status=$?
fi
echo "demo: jorv_biz exited with status $status; left in $dir:"
(cd "$dir" && find . -mindepth 1 | sort)
