#!/usr/bin/env bash
# Sources each completion as bash-completion would and checks what it offers for a table of
# command lines. Needs only bash.
set -euo pipefail
dir=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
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

[ "$failures" -eq 0 ] || exit 1
echo "completion ok"
