#!/usr/bin/env bash
# Installs each program's component from a finished build directory and checks its man page
# and bash completion: where they land, that man(1) formats the page without a warning, and
# that the page has the sections an operator looks for. Exit 77 (skipped) when man, groff or
# help2man is missing.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
source "$source_dir/scripts/require_tools.sh"
require_tools man groff help2man
source "$build/project.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The environment variables that the README's Environment table lists.
readme_variables=$(sed -n '/^## Environment/,/^## /s/^| `\([A-Z_]*\)` |.*/\1/p' "$source_dir/README.md")
[ -n "$readme_variables" ] || fail "no variables found in the README's Environment table"

# check_component PROGRAM OTHER SECTION...: installs PROGRAM's component alone and checks it.
check_component() {
  local program=$1 other=$2
  shift 2
  local prefix="$tmp/$program"
  cmake --install "$build" --prefix "$prefix" --component "$program" >/dev/null
  local page="$prefix/share/man/man1/$program.1.gz"
  local file
  for file in "bin/$program" "share/man/man1/$program.1.gz" \
              "share/bash-completion/completions/$program"; do
    [ -e "$prefix/$file" ] || fail "$file missing from the $program component"
  done
  if find "$prefix" -name "$other*" | grep -q .; then
    fail "the $program component holds files of $other: $(find "$prefix" -name "$other*")"
  fi
  [ -e "$page" ] || return 0

  # Without a name or a time stamp in its header, the same page compresses to the same bytes.
  local header
  header=$(od -An -tx1 -j3 -N5 "$page" | tr -d ' ')
  [ "$header" = 0000000000 ] || fail "$program.1.gz has a name or time stamp in its header ($header)"

  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man --warnings on $program(1): $warnings"

  local text section
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES \
                 "SEE ALSO" "$@"; do
    grep -qx "$section" <<<"$text" || fail "$program(1) lacks the section $section"
  done
  grep -q "^$program $JORV_VERSION" <<<"$text" || fail "$program(1) does not name the version"
}

check_component jorv_biz jorv_proc_dev
check_component jorv_proc_dev jorv_biz SIGNALS SECURITY

# Every variable of the README's table, described in jorv_biz(1)'s ENVIRONMENT.
environment=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$tmp/jorv_biz/share/man/man1/jorv_biz.1.gz" \
  2>/dev/null | sed -n '/^ENVIRONMENT$/,/^FILES$/p')
for variable in $readme_variables; do
  grep -Eq "^ {7}$variable( |$)" <<<"$environment" || fail "jorv_biz(1) does not describe $variable"
done

[ "$failures" -eq 0 ] || exit 1
echo "man pages ok"
