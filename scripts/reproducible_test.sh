#!/usr/bin/env bash
# Builds the packaged programs once more, from the same tree into a fresh build directory
# elsewhere, packages both builds and checks that the Debian packages are the same bytes.
#   reproducible_test.sh SOURCE_DIR BUILD_DIR
# Exit 77 (skipped) for a sanitizer build, whose programs are not what ships, or when the
# Debian tools are missing.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
source "$(dirname "$0")/require_tools.sh"
require_tools dpkg-deb dpkg-shlibdeps cpack cmake cmp
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if [ "$(cache JORV_SANITIZE)" = ON ]; then
  echo "SKIPPED: a sanitizer build; the packages come from the default build"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The first build's time stamp: the tree may have had commits since it was configured.
epoch=$(sed -n 's/^ *set(ENV{SOURCE_DATE_EPOCH} \([0-9]*\))$/\1/p' \
  "$build/packaging/cpack_project_config.cmake")
[ -n "$epoch" ] || fail "no time stamp in $build/packaging/cpack_project_config.cmake"

# A path of another length than the first build's, so that any path left in a binary shows.
other="$tmp/another/build-directory"
if ! { SOURCE_DATE_EPOCH=$epoch cmake -S "$source_dir" -B "$other" -G Ninja -DJORV_BUILD_TESTS=OFF \
         -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" \
         -DCMAKE_CXX_COMPILER="$(cache CMAKE_CXX_COMPILER)" &&
       cmake --build "$other" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-2}"; } >"$tmp/build.log" 2>&1; then
  tail -50 "$tmp/build.log" >&2
  fail "the second build failed"
fi

# cpack gives the members of the .deb archive the modes of the files it writes.
umask 022
first="$tmp/packages/first"
second="$tmp/packages/second"
for pair in "$build:$first" "$other:$second"; do
  if ! cpack --config "${pair%%:*}/CPackConfig.cmake" -B "${pair#*:}" >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log" >&2
    fail "cpack failed in ${pair%%:*}"
  fi
done
names=$(cd "$first" && ls -- *.deb)
[ "$names" = "$(cd "$second" && ls -- *.deb)" ] || fail "the two builds give other packages"

status=0
for deb in $names; do
  if cmp -s "$first/$deb" "$second/$deb"; then
    echo "same bytes: $deb"
    continue
  fi
  status=1
  echo "FAIL: $deb differs between $build and $other" >&2
  if command -v diffoscope >/dev/null; then
    diffoscope "$first/$deb" "$second/$deb" >&2 || true
  else
    diff <(dpkg-deb -c "$first/$deb") <(dpkg-deb -c "$second/$deb") >&2 || true
    rm -rf "$tmp/unpacked"
    mkdir -p "$tmp/unpacked"
    dpkg-deb -x "$first/$deb" "$tmp/unpacked/first"
    dpkg-deb -x "$second/$deb" "$tmp/unpacked/second"
    diff -r "$tmp/unpacked/first" "$tmp/unpacked/second" >&2 || true
  fi
done
exit "$status"
