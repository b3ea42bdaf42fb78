#!/usr/bin/env bash
# Builds the Debian package from a finished build directory, unpacks it and checks what it
# holds and says. Exit 77 (skipped) when the Debian tools are missing.
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in dpkg-deb dpkg-shlibdeps cpack readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool not found (bash scripts/setup.sh installs it)"
    exit 77
  fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack failed"
fi
shopt -s nullglob
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package, got: ${debs[*]:-none}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "jorv-biz_0.5.0_$arch.deb" ] || fail "package file $(basename "$deb")"

dpkg-deb -x "$deb" "$tmp/root"
version=$("$tmp/root/usr/bin/jorv_biz" --version)
[ "$version" = "jorv_biz 0.5.0" ] || fail "--version printed '$version'"

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for want in ./usr/bin/jorv_biz ./usr/share/man/man1/jorv_biz.1.gz; do
  grep -qx "$want" <<<"$contents" || fail "$want missing from the package"
done
if grep -Eq 'jorv_proc_dev|jorv_biz_admin' <<<"$contents"; then
  fail "the package holds more than the product: $contents"
fi
zcat "$tmp/root/usr/share/man/man1/jorv_biz.1.gz" | grep -q '^\.SH "EXIT STATUS"' ||
  fail "man page lacks its EXIT STATUS section"

info=$(dpkg-deb --info "$deb")
field() { sed -n "s/^ $1: //p" <<<"$info"; }
[ "$(field Package)" = "jorv-biz" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "0.5.0" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Maintainer)" = "Jorv Biz developers <dev@jorv-biz.invalid>" ] ||
  fail "Maintainer: $(field Maintainer)"
[ "$(field Description)" = "Jorv Biz — business data management backend" ] ||
  fail "Description: $(field Description)"
# The program is linked statically, so it needs no other package; a shared library
# creeping in would need a Depends line.
if readelf -d "$tmp/root/usr/bin/jorv_biz" | grep -q NEEDED; then
  [ -n "$(field Depends)" ] || fail "shared libraries needed but no Depends"
else
  [ -z "$(field Depends)" ] || fail "Depends: $(field Depends) for a static program"
fi
echo "package ok: $(basename "$deb"), Depends: $(field Depends)"
