#!/usr/bin/env bash
# Builds the Debian packages as Debian does, with dpkg-buildpackage in a copy of the tree,
# into BUILD_DIR/debian-packages/ (kept there for package.reproducible); then checks what each
# package holds and says, the programs as built (dynamic C library, stripped, debug
# information in the -dbgsym packages, hardening-check), the user unit (systemd-analyze) and
# lintian on the .changes file.
#   package_test.sh SOURCE_DIR BUILD_DIR
# Exit 77 (skipped) for a sanitizer build or when the Debian tools are missing.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
source "$source_dir/scripts/require_tools.sh"
source "$source_dir/scripts/debian_build.sh"
skip_sanitizer_build "$build"
require_tools dpkg-buildpackage dh dh_bash-completion dpkg-deb readelf hardening-check lintian \
  systemd-analyze
source "$build/project.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

out="$build/debian-packages"
build_packages "$source_dir" "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

arch=$(dpkg --print-architecture)
version=$JORV_VERSION
packages="jorv-biz jorv-proc-local jorv-biz-admin-stand-in"
want=""
for name in $packages; do want+="${name}_${version}_$arch.deb ${name}-dbgsym_${version}_$arch.deb "; done
got=$(cd "$out" && ls -- *.deb | tr '\n' ' ')
[ "$got" = "$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')" ] ||
  fail "expected the packages $want, got: ${got:-none}"

# check_package NAME SECTION SUMMARY PROGRAM...: control fields, documentation files, that
# /usr/bin holds exactly the programs given, each with its man page, and how each is built.
check_package() {
  local name=$1 section=$2 summary=$3
  shift 3
  local deb="$out/${name}_${version}_$arch.deb" root="$tmp/root/$name"
  mkdir -p "$root"
  dpkg-deb -x "$deb" "$root"
  local contents
  contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
  local doc=./usr/share/doc/$name
  for file in "$doc/copyright" "$doc/changelog.gz"; do
    grep -qx "$file" <<<"$contents" || fail "$file missing from $name"
  done
  ! grep -q '/lintian/overrides/' <<<"$contents" || fail "$name carries lintian overrides"
  local programs
  programs=$(grep '^\./usr/bin/.' <<<"$contents" | sed 's|^\./usr/bin/||' | sort | tr '\n' ' ')
  [ "$programs" = "$* " ] || fail "$name holds the programs '$programs', not '$* '"

  for license in not-yet-chosen BSL-1.0 Expat-with-embedded-exception Expat \
                 'GPL-3+ with GCC-Runtime-Library-exception-3.1' LGPL-2.1+; do
    grep -qxF "License: $license" "$root/usr/share/doc/$name/copyright" ||
      fail "$name: the copyright file lacks the terms $license"
  done
  zcat "$root/usr/share/doc/$name/changelog.gz" | head -1 |
    grep -q "^jorv-biz ($version) " || fail "$name: the changelog's newest entry is not $version"

  info=$(dpkg-deb -f "$deb")
  field() { sed -n "s/^$1: //p" <<<"$info"; }
  [ "$(field Package)" = "$name" ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "$name Version: $(field Version)"
  [ "$(field Architecture)" = "$arch" ] || fail "$name Architecture: $(field Architecture)"
  [ "$(field Section)" = "$section" ] || fail "$name Section: $(field Section)"
  [ "$(field Description)" = "$summary" ] || fail "$name Description: $(field Description)"
  [ "$(dpkg-deb -f "$deb" Description | sed 1d | wc -l)" -ge 4 ] ||
    fail "$name: no extended description"
  [[ "$(field Depends)" == *"libc6 ("* ]] || fail "$name Depends: $(field Depends), not libc6"

  local program dbgsym_contents
  dbgsym_contents=$(dpkg-deb -c "$out/${name}-dbgsym_${version}_$arch.deb" | awk '{print $NF}')
  for program in "$@"; do
    local binary="$root/usr/bin/$program" sections id
    grep -qx "./usr/share/man/man1/$program.1.gz" <<<"$contents" ||
      fail "$name: no man page for $program"
    readelf -d "$binary" | grep -q 'NEEDED.*\[libc\.so\.6\]' ||
      fail "$program does not load the C library"
    sections=$(readelf -S -W "$binary")
    ! grep -qE ' \.(comment|debug_[a-z]+|symtab) ' <<<"$sections" ||
      fail "$program is not stripped: $(grep -oE ' \.(comment|debug_[a-z]+|symtab) ' <<<"$sections" | tr '\n' ' ')"
    id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: //p')
    grep -qx "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" <<<"$dbgsym_contents" ||
      fail "${name}-dbgsym lacks the debug information of $program (build id $id)"
    # Debian 12 marks no program for control-flow protection: its C start files lack it.
    hardening-check --nocfprotection "$binary" >"$tmp/hardening" ||
      fail "hardening-check $program: $(cat "$tmp/hardening")"
  done
  echo "package ok: $(basename "$deb"), Depends: $(field Depends)"
}

check_package jorv-biz misc "$JORV_DESCRIPTION" jorv_biz
# What the README says of jorv_biz's link: no libm, none of libstdc++'s locale machinery.
biz=$tmp/root/jorv-biz/usr/bin/jorv_biz
! readelf -d "$biz" | grep -q 'NEEDED.*\[libm\.so' || fail "jorv_biz loads libm"
! nm -D --undefined-only "$biz" | grep -qw '__newlocale' ||
  fail "jorv_biz links libstdc++'s locale machinery (it imports __newlocale)"
check_package jorv-proc-local devel "development process supervisor for Jorv Biz" jorv_proc_dev
check_package jorv-biz-admin-stand-in misc \
  "labelled stand-in for the Jorv Biz administration program" jorv_biz_admin

control() { dpkg-deb -f "$out/${1}_${version}_$arch.deb" "$2"; }
[ "$(control jorv-biz Suggests)" = jorv-proc-local ] || fail "jorv-biz Suggests: $(control jorv-biz Suggests)"
for relation in Provides Conflicts; do
  [ "$(control jorv-biz-admin-stand-in "$relation")" = jorv-biz-admin ] ||
    fail "the stand-in's $relation: $(control jorv-biz-admin-stand-in "$relation")"
done
# GCC's C++ runtime is linked into jorv_biz, so its package needs no libstdc++, and names
# the runtime's source package as installed for the build, for rebuilds when it changes.
[[ "$(control jorv-biz Depends)" != *libstdc++* ]] || fail "jorv-biz Depends: $(control jorv-biz Depends)"
runtime_source=$(dpkg-query -f '${source:Package} (= ${source:Version})' -W "libstdc++-$(g++ -dumpversion)-dev")
[ "$(control jorv-biz Static-Built-Using)" = "$runtime_source" ] ||
  fail "jorv-biz Static-Built-Using: '$(control jorv-biz Static-Built-Using)', not '$runtime_source'"
for name in jorv-proc-local jorv-biz-admin-stand-in; do
  [ -z "$(control "$name" Static-Built-Using)" ] || fail "$name has a Static-Built-Using field"
done

# The programs as a user meets them.
[ "$("$tmp/root/jorv-biz/usr/bin/jorv_biz" --version)" = "jorv_biz $version" ] ||
  fail "jorv_biz --version"
[ "$("$tmp/root/jorv-proc-local/usr/bin/jorv_proc_dev" --version)" = "jorv_proc_dev $version" ] ||
  fail "jorv_proc_dev --version"
[ -f "$tmp/root/jorv-proc-local/usr/lib/systemd/user/jorv_proc_dev.service" ] ||
  fail "jorv-proc-local lacks the user unit jorv_proc_dev.service"
# The user unit as systemd reads it, its program and man page taken from the package: it
# passes `systemd-analyze verify`, and its exposure is the figure the README gives.
local_root=$tmp/root/jorv-proc-local
unit=$tmp/unit/jorv_proc_dev.service
mkdir -p "$tmp/unit" "$tmp/runtime"
chmod 700 "$tmp/runtime"
sed "s|^ExecStart=/usr/bin/|ExecStart=$local_root/usr/bin/|" \
  "$local_root/usr/lib/systemd/user/jorv_proc_dev.service" >"$unit"
grep -qx "ExecStart=$local_root/usr/bin/jorv_proc_dev" "$unit" || fail "the unit's ExecStart: $(grep ExecStart "$unit")"
grep -qx "Type=notify" "$unit" || fail "the unit is not Type=notify"
analyze() { XDG_RUNTIME_DIR=$tmp/runtime MANPATH=$local_root/usr/share/man systemd-analyze "$@" --user "$unit"; }
analyze verify >"$tmp/verify" 2>&1 && [ ! -s "$tmp/verify" ] ||
  fail "systemd-analyze verify: $(cat "$tmp/verify")"
exposure=$(analyze security --offline=true 2>&1 |
           sed -n 's/^→ Overall exposure level for jorv_proc_dev.service: \([0-9.]* [A-Z]*\).*/\1/p')
grep -qF "systemd-analyze security --offline=true --user\` rates it $exposure" "$source_dir/README.md" ||
  fail "the README does not give the unit's exposure, '${exposure:-none}'"
grep -aq 'jorv_biz_admin stand-in: running' "$tmp/root/jorv-biz-admin-stand-in/usr/bin/jorv_biz_admin" ||
  fail "/usr/bin/jorv_biz_admin is not the labelled stand-in"
zcat "$tmp/root/jorv-biz/usr/share/man/man1/jorv_biz.1.gz" | grep -q '^\.SH "EXIT STATUS"' ||
  fail "jorv_biz(1) lacks its EXIT STATUS section"

# lintian, which warns when it runs as root, runs as nobody then, on a copy of what the
# .changes names that nobody may read. It is told of Static-Built-Using (scripts/lintian),
# and must print nothing at all.
changes=$out/jorv-biz_${version}_$arch.changes
cp -r "$source_dir/scripts/lintian" "$tmp/lintian-data"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 711 "$tmp"
  mkdir -m 755 "$tmp/lintian"
  cp "$changes" "$out"/*.deb "$out"/*.buildinfo "$tmp/lintian/"
  changes=$tmp/lintian/$(basename "$changes")
  mkdir -m 700 "$tmp/lintian-home"
  chown nobody "$tmp/lintian-home"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups
           env HOME="$tmp/lintian-home" TMPDIR="$tmp/lintian-home")
fi
if ! "${as_user[@]}" lintian --include-dir "$tmp/lintian-data" --pedantic -I -E \
     --fail-on error,warning "$changes" \
     >"$tmp/lintian.log" 2>&1 || [ -s "$tmp/lintian.log" ]; then
  cat "$tmp/lintian.log" >&2
  fail "lintian prints something"
fi
echo "lintian: nothing to say${as_user:+ (run as nobody)}"
