#!/usr/bin/env bash
# Sources each completion as bash-completion would and checks what it offers for a table of
# command lines. Needs only bash. Given the built jorv_proc_dev, jorv_biz and jorv_biz_admin
# stand-in too, it also completes the names of what a real supervisor runs, and nothing once
# none runs.
#   bash completion_test.sh DIR [JORV_PROC_DEV JORV_BIZ JORV_BIZ_ADMIN]
set -euo pipefail
dir=$1
tmp=$(mktemp -d)
supervisors=()
cleanup() {
  local pid
  for pid in "${supervisors[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir "$tmp/run dir" "$tmp/logs"
touch "$tmp/run.sock"

source "$dir/jorv_biz"
source "$dir/jorv_proc_dev"

failures=0
# check EXPECTED WORD...: completes the last WORD of the command line WORD... and compares
# the sorted offers, one per line, with EXPECTED (words separated by "|").
check() {
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  local function
  function=$(complete -p "$1" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd '|')
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$*' offers '$got', expected '$expected'" >&2
    failures=$((failures + 1))
  fi
}

check "--start|--stop" jorv_biz --st
check "--stop" jorv_biz --start --st
check "--help|--start|--stop|--version|-V|-h" jorv_biz ""
check "" jorv_biz --start --stop --st
check "--socket|--state-dir" jorv_proc_dev --s
check "--state-dir" jorv_proc_dev --socket "$tmp/run.sock" --s
check "--socket" jorv_proc_dev --state-dir = "$tmp" --so
check "$tmp/run dir|$tmp/run.sock" jorv_proc_dev --socket "$tmp/ru"
check "$tmp/run dir|$tmp/run.sock" jorv_proc_dev --socket = "$tmp/ru"
check "$tmp/run dir" jorv_proc_dev --state-dir "$tmp/ru"
check "$tmp/logs" jorv_proc_dev --state-dir = "$tmp/l"
check "--log-backups|--log-file|--log-max-bytes" jorv_proc_dev --log
check "$tmp/run dir|$tmp/run.sock" jorv_proc_dev --log-file "$tmp/ru"
check "" jorv_proc_dev --log-backups ""
check "--no-restore" jorv_proc_dev --n
check "" jorv_proc_dev --no-restore --n
check "--restart-unhealthy" jorv_proc_dev --r
check "start|status|stop" jorv_proc_dev st
check "start|status|stop" jorv_proc_dev --socket x st
check "start|status|stop" jorv_proc_dev --socket = x st
check "--help|--json|--socket" jorv_proc_dev status web --
check "--help|--json" jorv_proc_dev --socket x status --
check "--help|--log-backups|--log-file|--log-max-bytes|--no-restore|--restart-unhealthy|--socket|--state-dir|--version|-V|-h|logs|restart|start|status|stop" jorv_proc_dev ""
check "--color|--follow|--help|--lines|--socket" jorv_proc_dev logs web --
check "--color|--help|--socket" jorv_proc_dev -n 3 logs -f --
check "always|auto" jorv_proc_dev logs --color a
check "never" jorv_proc_dev logs --color = n
check "" jorv_proc_dev logs -n ""
check "restart" jorv_proc_dev --socket x re
check "--help|--socket" jorv_proc_dev restart web --

if [ $# -ge 4 ]; then
  # jorv_biz registers the stand-in beside itself; the completion runs jorv_proc_dev from PATH.
  mkdir "$tmp/bin"
  cp "$2" "$tmp/bin/jorv_proc_dev"
  cp "$3" "$tmp/bin/jorv_biz"
  cp "$4" "$tmp/bin/jorv_biz_admin"
  export PATH="$tmp/bin:$PATH" JORV_SOCKET_DIR="$tmp/sock" NO_COLOR=1
  unset JORV_PROC_SOCKET
  socket="$JORV_SOCKET_DIR/jorv_proc/rpc.sock"
  # Nothing answers at the default socket yet.
  check "" jorv_proc_dev status ""
  jorv_proc_dev 2>"$tmp/supervisor.log" &
  supervisors+=($!)
  for _ in $(seq 300); do [ -S "$socket" ] && break; sleep 0.1; done
  jorv_biz --start >/dev/null
  mkdir "$tmp/other"
  jorv_proc_dev --socket "$tmp/other/rpc.sock" 2>"$tmp/other.log" &
  supervisors+=($!)
  for _ in $(seq 300); do [ -S "$tmp/other/rpc.sock" ] && break; sleep 0.1; done

  check "jorv_biz" jorv_proc_dev status ""
  check "jorv_biz" jorv_proc_dev --socket "$socket" start j
  check "jorv_biz" jorv_proc_dev stop --socket = "$socket" ""
  check "" jorv_proc_dev stop jorv_biz ""
  check "" jorv_proc_dev status jorv_biz ""  # each once
  check "jorv_biz|jorv_biz/jorv_biz|jorv_biz/jorv_biz_admin" jorv_proc_dev restart ""
  check "jorv_biz/jorv_biz|jorv_biz/jorv_biz_admin" jorv_proc_dev restart jorv_biz/
  check "jorv_biz|jorv_biz_admin" jorv_proc_dev logs -n 3 ""
  check "jorv_biz_admin" jorv_proc_dev logs jorv_biz ""
  check "--help|--json|--socket" jorv_proc_dev status --
  # Another supervisor, as the line names it, has nothing.
  check "" jorv_proc_dev status --socket "$tmp/other/rpc.sock" ""
  check "" jorv_proc_dev status --socket "$tmp/none.sock" ""
  for pid in "${supervisors[@]}"; do kill -TERM "$pid"; wait "$pid"; done
  supervisors=()
  if type -P python3 >/dev/null; then
    # Something that accepts and never answers: the completion gives up within its bound.
    python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8)
conns = []
while True: conns.append(s.accept())' "$tmp/silent.sock" &
    supervisors+=($!)
    for _ in $(seq 100); do [ -S "$tmp/silent.sock" ] && break; sleep 0.1; done
    began=$SECONDS
    check "" jorv_proc_dev status --socket "$tmp/silent.sock" ""
    if ((SECONDS - began > 5)); then
      echo "FAIL: completing against a silent socket took $((SECONDS - began)) s" >&2
      failures=$((failures + 1))
    fi
  fi
  check "" jorv_proc_dev status ""
  check "" jorv_proc_dev restart jorv_biz/
fi

[ "$failures" -eq 0 ] || exit 1
echo "completion ok"
