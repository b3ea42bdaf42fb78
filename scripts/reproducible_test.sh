#!/usr/bin/env bash
# Builds the Debian packages a second time, with dpkg-buildpackage in a copy of the tree at
# another path (of another length, so that any path left in a binary shows), and checks that
# each package, -dbgsym ones included, is the same bytes as package.deb's in
# BUILD_DIR/debian-packages/. Both builds take their time stamps from debian/changelog.
#   reproducible_test.sh SOURCE_DIR BUILD_DIR
# Exit 77 (skipped) for a sanitizer build or when the Debian tools are missing.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
source "$source_dir/scripts/require_tools.sh"
source "$source_dir/scripts/debian_build.sh"
skip_sanitizer_build "$build"
require_tools dpkg-buildpackage dh dh_bash-completion dpkg-deb cmp
fail() { echo "FAIL: $*" >&2; exit 1; }
first="$build/debian-packages"
compgen -G "$first/*.deb" >/dev/null || fail "no packages in $first: package.deb builds them"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

second="$tmp/another/place/for/the/second/build"
build_packages "$source_dir" "$second"
names=$(cd "$first" && ls -- *.deb)
[ "$names" = "$(cd "$second" && ls -- *.deb)" ] || fail "the two builds give other packages"

status=0
for deb in $names; do
  if cmp -s "$first/$deb" "$second/$deb"; then
    echo "same bytes: $deb"
    continue
  fi
  status=1
  echo "FAIL: $deb differs between the two builds" >&2
  if command -v diffoscope >/dev/null; then
    diffoscope "$first/$deb" "$second/$deb" >&2 || true
  else
    diff <(dpkg-deb -c "$first/$deb") <(dpkg-deb -c "$second/$deb") >&2 || true
    rm -rf "$tmp/unpacked"
    dpkg-deb -x "$first/$deb" "$tmp/unpacked/first"
    dpkg-deb -x "$second/$deb" "$tmp/unpacked/second"
    diff -r "$tmp/unpacked/first" "$tmp/unpacked/second" >&2 || true
  fi
done
exit "$status"
