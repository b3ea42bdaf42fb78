#!/usr/bin/env bash
# Builds the program and runs its backend mode in a temporary socket directory until SIGINT.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target jorv_biz
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo "demo: backend mode with JORV_SOCKET_DIR=$dir; press Ctrl-C to stop it"
JORV_SOCKET_DIR="$dir" ./build/src/jorv_biz/jorv_biz || true
