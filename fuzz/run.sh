#!/usr/bin/env bash
# Runs the decode_response fuzzer for SECONDS (default 300) on a copy of the seed corpus.
# Usage: fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
[ -x fuzz/out/decode_response_fuzz ] || bash fuzz/build.sh
mkdir -p fuzz/out/corpus fuzz/out/artifacts
cp -n fuzz/corpus/decode_response/* fuzz/out/corpus/ 2>/dev/null || true
exec fuzz/out/decode_response_fuzz fuzz/out/corpus \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix=fuzz/out/artifacts/ -print_final_stats=1
