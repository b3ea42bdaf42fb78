#!/usr/bin/env bash
# Runs the fuzz targets side by side for SECONDS each (default 300), each on a working copy
# of its seed corpus, and fails when any of them finds something.
# Usage: fuzz/run.sh [SECONDS] [TARGET...]   (default: all of them)
# Builds them first with fuzz/build.sh (nothing to do when they are up to date). Logs go to
# fuzz/out/<target>.log, findings to fuzz/out/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${1:-300}
shift || true
targets=("$@")
bash fuzz/build.sh "${targets[@]}"
[ ${#targets[@]} -eq 0 ] && mapfile -t targets <"$build/fuzz/targets.txt"
mkdir -p fuzz/out
echo "*" >fuzz/out/.gitignore  # what the runs leave stays out of git

declare -A pids
for t in "${targets[@]}"; do
  mkdir -p "fuzz/out/corpus/$t" "fuzz/out/artifacts/$t"
  cp -n "fuzz/corpus/$t"/* "fuzz/out/corpus/$t/" 2>/dev/null || true
  max_len=4096
  rss_limit_mb=2048
  extra=()
  case "$t" in
    # Every failed exchange writes the transport's line on standard error.
    # Long answers from the start: growing the length step by step never got past a few KiB.
    # Answers without end: a body held past its limit soon takes more memory than this.
    transport) max_len=65536; rss_limit_mb=768; extra=(-close_fd_mask=2 -len_control=0) ;;
    command_line) max_len=1024 ;;
  esac
  "$build/fuzz/${t}_fuzz" "fuzz/out/corpus/$t" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb="$rss_limit_mb" \
    -artifact_prefix="fuzz/out/artifacts/$t/" -print_final_stats=1 "${extra[@]}" \
    >"fuzz/out/$t.log" 2>&1 &
  pids[$t]=$!
done

status=0
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then result=clean; else result=FAILED; status=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "fuzz/out/$t.log" | grep -o '[0-9]*$' || echo "?")
  echo "fuzz $t: $result, $runs executions in ${seconds}s"
  [ "$result" = clean ] || tail -n 40 "fuzz/out/$t.log"
done
exit $status
