#!/usr/bin/env bash
# Builds the Debian packages from a finished build directory, unpacks them and checks what
# each holds and says; runs lintian when it is installed. Exit 77 (skipped) when the Debian
# tools are missing.
set -euo pipefail
build=$(cd "$1" && pwd)
source "$(dirname "$0")/require_tools.sh"
require_tools dpkg-deb dpkg-shlibdeps cpack readelf
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack failed"
fi
arch=$(dpkg --print-architecture)
version=0.5.0
got=$(cd "$tmp/out" && ls -- *.deb | tr '\n' ' ')
[ "$got" = "jorv-biz_${version}_$arch.deb jorv-proc-dev_${version}_$arch.deb " ] ||
  fail "expected the packages jorv-biz and jorv-proc-dev, got: ${got:-none}"

# check_package NAME SECTION SUMMARY PROGRAM...: the control fields, the documentation
# files, and that /usr/bin holds exactly the programs given.
check_package() {
  local name=$1 section=$2 summary=$3
  shift 3
  local deb="$tmp/out/${name}_${version}_$arch.deb" root="$tmp/root/$name"
  mkdir -p "$root"
  dpkg-deb -x "$deb" "$root"
  contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
  for want in ./usr/share/doc/"$name"/copyright ./usr/share/doc/"$name"/changelog.gz; do
    grep -qx "$want" <<<"$contents" || fail "$want missing from $name"
  done
  local programs
  programs=$(grep '^\./usr/bin/.' <<<"$contents" | sed 's|^\./usr/bin/||' | sort | tr '\n' ' ')
  [ "$programs" = "$* " ] || fail "$name holds the programs '$programs', not '$* '"

  head -1 "$root/usr/share/doc/$name/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$name: the copyright file is not machine-readable"
  for license in not-yet-chosen BSL-1.0 Expat-with-embedded-exception Expat \
                 'GPL-3+ with GCC-Runtime-Library-exception-3.1' LGPL-2.1+; do
    grep -qxF "License: $license" "$root/usr/share/doc/$name/copyright" ||
      fail "$name: the copyright file lacks the terms $license"
  done
  zcat "$root/usr/share/doc/$name/changelog.gz" | head -1 |
    grep -q "^jorv-biz ($version) " || fail "$name: the changelog's newest entry is not $version"

  info=$(dpkg-deb --info "$deb")
  field() { sed -n "s/^ $1: //p" <<<"$info"; }
  [ "$(field Package)" = "$name" ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "$name Version: $(field Version)"
  [ "$(field Architecture)" = "$arch" ] || fail "$name Architecture: $(field Architecture)"
  [ "$(field Maintainer)" = "Jorv Biz developers <dev@jorv-biz.invalid>" ] ||
    fail "$name Maintainer: $(field Maintainer)"
  [ "$(field Section)" = "$section" ] || fail "$name Section: $(field Section)"
  [ "$(field Priority)" = optional ] || fail "$name Priority: $(field Priority)"
  [ "$(field Description)" = "$summary" ] || fail "$name Description: $(field Description)"
  [ "$(dpkg-deb -f "$deb" Description | sed 1d | wc -l)" -ge 4 ] ||
    fail "$name: no extended description"
  # Depends follows the binaries: none for static programs, else from the libraries they need.
  local needed="" program
  for program in "$@"; do
    needed+=$(readelf -d "$root/usr/bin/$program" | grep NEEDED || true)
  done
  if [ -n "$needed" ]; then
    [ -n "$(field Depends)" ] || fail "$name: shared libraries needed but no Depends"
  else
    [ -z "$(field Depends)" ] || fail "$name Depends: $(field Depends) for static programs"
  fi
  echo "package ok: $(basename "$deb"), Depends: $(field Depends)"
}

check_package jorv-biz misc "Jorv Biz — business data management backend" jorv_biz
check_package jorv-proc-dev devel "development supervisor and jorv_biz_admin stand-in for Jorv Biz" \
  jorv_biz_admin jorv_proc_dev
[ "$(dpkg-deb -f "$tmp/out/jorv-proc-dev_${version}_$arch.deb" Source)" = jorv-biz ] ||
  fail "jorv-proc-dev does not name its source jorv-biz"

# The programs as a user meets them.
[ "$("$tmp/root/jorv-biz/usr/bin/jorv_biz" --version)" = "jorv_biz $version" ] ||
  fail "jorv_biz --version"
[ "$("$tmp/root/jorv-proc-dev/usr/bin/jorv_proc_dev" --version)" = "jorv_proc_dev $version" ] ||
  fail "jorv_proc_dev --version"
grep -aq 'jorv_biz_admin stand-in: running' "$tmp/root/jorv-proc-dev/usr/bin/jorv_biz_admin" ||
  fail "/usr/bin/jorv_biz_admin is not the labelled stand-in"
zcat "$tmp/root/jorv-biz/usr/share/man/man1/jorv_biz.1.gz" | grep -q '^\.SH "EXIT STATUS"' ||
  fail "man page lacks its EXIT STATUS section"

# The sanitizer build's programs are not what ships; lintian judges the default build's.
if grep -q '^JORV_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "lintian: not run on a sanitizer build"
elif command -v lintian >/dev/null; then
  # Errors and warnings fail; the README lists the info-level tags that remain.
  if ! lintian --fail-on error,warning "$tmp"/out/*.deb >"$tmp/lintian.log" 2>&1; then
    cat "$tmp/lintian.log" >&2
    fail "lintian reports errors or warnings"
  fi
  echo "lintian: no errors, no warnings"
else
  echo "lintian: not installed (bash scripts/setup.sh installs it), not run"
fi
