#!/usr/bin/env bash
# The Debian package: build it from the release preset, check it with lintian,
# unpack it into a temporary root, check its files and metadata, and run the
# installed program. lintian and its dependencies take about a minute to
# install on a fresh machine, and lintian about 10 s to run.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ dpkg-dev lintian libgtest-dev libgmock-dev libbenchmark-dev

# (That the manual page renders without a warning in groff and mandoc is
# checked by the tests ManPage.*, which README's test command runs.)

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target korvan korvan_man korvan_changelog
rm -f build/release/korvan_*.deb
(cd build/release && cpack -G DEB >/dev/null)
debs=(build/release/korvan_*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || { echo "expected one .deb, got: ${debs[*]}"; exit 1; }
deb="${debs[0]}"
echo "package: $deb"

fail() { echo "FAIL: $*"; exit 1; }

# Debian's checks: no error or warning. The overrides the package carries
# (usr/share/lintian/overrides/korvan) are listed with their reasons; lintian
# would count them as failures with --fail-on, so its verdict is read here.
report=$(lintian --fail-on none --info --show-overrides "$deb" 2>&1) || fail "lintian: $report"
echo "$report"
! grep -q '^[EW]: ' <<<"$report" || fail "lintian: errors or warnings above"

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
man_page=$(ls "$root"/usr/share/man/man1/korvan.1* 2>/dev/null | head -1)
[[ -n "$man_page" ]] || fail "usr/share/man/man1/korvan.1 missing"
if [[ "$man_page" == *.gz ]]; then zcat "$man_page"; else cat "$man_page"; fi | cmp - docs/korvan.1 \
  || fail "packaged manual page differs from docs/korvan.1"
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
