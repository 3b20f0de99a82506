#!/usr/bin/env bash
# The Debian package: build it from the release preset under a strict umask
# and the usual one, check each with lintian and its files' modes, unpack it
# into a temporary root, check its files and metadata, and run the
# installed program. lintian and its dependencies take about a minute to
# install on a fresh machine, and lintian about 10 s to run.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ dpkg-dev lintian libgtest-dev libgmock-dev libbenchmark-dev

# (That the manual pages render without a warning in groff and mandoc is
# checked by the tests ManPage.*, which the test preset runs.)

fail() { echo "FAIL: $*"; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target korvan korvan-in-place korvan_man korvan_in_place_man \
  korvan_changelog

# Makes the package under umask $1, from a staging tree made anew, and checks
# it: lintian finds no error or warning, every folder is 0755, every file 0644
# but the programs, 0755. Leaves its name in $deb.
package_under() {
  rm -rf build/release/_CPack_Packages build/release/korvan_*.deb
  (umask "$1" && cd build/release && cpack -G DEB >/dev/null)
  local debs=(build/release/korvan_*.deb)
  [[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "umask $1: expected one .deb, got: ${debs[*]}"
  deb="${debs[0]}"
  echo "package (umask $1): $deb"
  # Debian's checks. The overrides the package carries
  # (usr/share/lintian/overrides/korvan) are listed with their reasons; lintian
  # would count them as failures with --fail-on, so its verdict is read here.
  local report
  report=$(lintian --fail-on none --info --show-overrides "$deb" 2>&1) || fail "lintian: $report"
  echo "$report"
  ! grep -q '^[EW]: ' <<<"$report" || fail "umask $1: lintian: errors or warnings above"
  local modes
  modes=$(dpkg-deb -c "$deb" | awk '
    $1 ~ /^d/ && $1 != "drwxr-xr-x" { print "folder", $1, $6 }
    $1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x" { print "program", $1, $6 }
    $1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--" { print "file", $1, $6 }')
  [[ -z "$modes" ]] || fail "umask $1: modes other than 0755 and 0644:"$'\n'"$modes"
}

# A builder with a strict umask first; then the usual one, whose package the
# checks below unpack.
package_under 077
package_under 022

# Metadata.
info=$(dpkg-deb -I "$deb")
echo "$info"
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == korvan ]] || fail "Package is $(field Package)"
version=$(sed -n 's/^project(korvan VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ "$(field Version)" == "$version" ]] || fail "Version is $(field Version), not $version"
[[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] || fail "Architecture is $(field Architecture)"
[[ "$(field Section)" == utils ]] || fail "Section is $(field Section)"
[[ -n "$(field Maintainer)" && -n "$(field Description)" ]] || fail "no Maintainer or Description"
# Dependencies as dpkg-shlibdeps found them: exactly the packages that hold the
# shared libraries the program loads, whatever the linking (none when static).
depends=$(field Depends)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expected=$(objdump -p build/release/korvan | awk '/NEEDED/ {print $2}' | while read -r so; do
  dpkg -S "*/$so" | grep "/$multiarch/$so\$" | head -1 | cut -d: -f1
done | sort -u)
listed=$(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/ //g' | grep . | sort -u || true)
[[ "$listed" == "$expected" ]] || fail "Depends lists [$listed], the program needs [$expected]"
if [[ -n "$expected" ]]; then
  [[ "$depends" =~ (^|, )libc6\ \(\>=\ [0-9.]+\) ]] || fail "Depends lacks libc6 with a version: $depends"
fi

# Files, unpacked into a temporary root.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
(cd "$root" && find . -type f | sort)
[[ -x "$root/usr/bin/korvan" ]] || fail "usr/bin/korvan missing or not executable"
for page in korvan.1 korvan-in-place.1; do
  man_page=$(ls "$root/usr/share/man/man1/$page"* 2>/dev/null | head -1)
  [[ -n "$man_page" ]] || fail "usr/share/man/man1/$page missing"
  if [[ "$man_page" == *.gz ]]; then zcat "$man_page"; else cat "$man_page"; fi | cmp - "docs/$page" \
    || fail "packaged manual page differs from docs/$page"
done
[[ -x "$root/usr/bin/korvan-in-place" ]] || fail "usr/bin/korvan-in-place missing or not executable"
doc="$root/usr/share/doc/korvan"
zcat "$doc/changelog.gz" | head -1 | grep -q "^korvan ($version) " \
  || fail "changelog.gz does not start with version $version"
grep -qx "License: Expat" "$doc/copyright" || fail "copyright names no Expat (MIT) licence"

# The installed program, run once on a CRLF file.
work="$root/run"
mkdir "$work"
printf 'one\r\ntwo\r\n\r\nlast' >"$work/in.txt"
status=0
(cd "$work" && "$root/usr/bin/korvan" in.txt) >"$root/stdout" 2>"$root/stderr" || status=$?
[[ $status -eq 0 ]] || fail "installed korvan exited with $status: $(cat "$root/stderr")"
[[ ! -s "$root/stdout" && ! -s "$root/stderr" ]] || fail "installed korvan printed something"
printf 'one\ntwo\n\nlast' | cmp - "$work/KORVAN.txt" || fail "KORVAN.txt holds the wrong bytes"
status=0
"$root/usr/bin/korvan" -V 2>"$root/stderr" || status=$?
[[ $status -eq 1 ]] || fail "korvan -V exited with $status"
head -1 "$root/stderr" | grep -qx "KORVAN Version $version"0 || fail "korvan -V: $(head -1 "$root/stderr")"
echo "package OK: $(field Package) $(field Version) $(field Architecture), Depends: $depends"
