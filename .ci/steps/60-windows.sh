#!/usr/bin/env bash
# Windows: cross-compile korvan.exe and korvan-in-place.exe for x86-64 and i686
# with mingw-w64, then run the end-to-end tests on the x86-64 programs under
# wine64, a replace that fails part way (forced by a stand-in), console events
# and a kill mid-run (delivered by another stand-in), and a check of the memory
# a run holds. The i686 programs are only built and checked: this kernel cannot
# run 32-bit programs.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ libgtest-dev libgmock-dev libbenchmark-dev mingw-w64 \
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 time

fail() { echo "FAIL: $*"; exit 1; }

for preset in windows-x64 windows-x86; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j2
done
# The x86-64 program once more, with a stand-in for the system's replace; and
# again with stand-ins that deliver a console event or a kill mid-run, with a
# program that starts it with Ctrl-C ignored.
cmake --build --preset windows-x64 -j2 --target korvan_replace_double korvan_event_double \
  ignoring_ctrl_c
x64=build/windows-x64/korvan.exe
x86=build/windows-x86/korvan.exe
x86_64-w64-mingw32-objdump -f "$x64" | grep -q 'file format pei-x86-64' || fail "$x64 is no x86-64 program"
i686-w64-mingw32-objdump -f "$x86" | grep -q 'file format pei-i386' || fail "$x86 is no i386 program"
# Runtimes are linked in: a bare Windows has every DLL the programs import.
for exe in "$x64" "$x86" build/windows-x64/korvan-in-place.exe build/windows-x86/korvan-in-place.exe; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}' | sort -u | tr '\n' ' ')
  echo "$exe imports: $dlls"
  for dll in $dlls; do
    [[ "$dll" =~ ^(KERNEL32|msvcrt)\.dll$ ]] || fail "$exe needs $dll"
  done
done

# The test program stays a Linux program; it runs korvan.exe through wine64.
cmake --preset test >/dev/null
cmake --build --preset test -j2 --target korvan_tests korvan_windows_replace_tests

# wine decodes the Linux command line, names included, in the locale's
# character set: UTF-8 carries any name to the program whole.
export LC_ALL=C.UTF-8

# A private wine prefix, and one wine server kept up for all the runs, started
# before any of them: a server that wine starts on its own inherits the test's
# pipes and holds them for a few seconds after the tool ends, which made the
# table about 30 times slower.
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d /tmp/korvan-wine-XXXXXX)
big=""
mem=""
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" ${big:+"$big"} ${mem:+"$mem"}
}
trap cleanup EXIT
/usr/lib/wine/wineserver -p
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1

start=$SECONDS
KORVAN_WINDOWS=1 KORVAN_BIN="$PWD/$x64" KORVAN_RUNNER=/usr/lib/wine/wine64 \
  KORVAN_IN_PLACE_BIN="$PWD/build/windows-x64/korvan-in-place.exe" build/test/tests/korvan_tests
echo "end-to-end tests under wine64: $((SECONDS - start)) s"
KORVAN_WINDOWS=1 KORVAN_BIN="$PWD/build/windows-x64/korvan_replace_double.exe" \
  KORVAN_EVENT_BIN="$PWD/build/windows-x64/korvan_event_double.exe" \
  KORVAN_IGNORING_BIN="$PWD/build/windows-x64/ignoring_ctrl_c.exe" \
  KORVAN_RUNNER=/usr/lib/wine/wine64 build/test/tests/korvan_windows_replace_tests

# The peak resident memory of a run under wine, in KiB, of the program at $1
# converting $2 to $3 in folder $4 (GNU time's maximum resident set size, from
# wait4). wine runs a Windows program in one Linux process, the one started
# here: its peak is the program's peak working set, wine's own code and data
# included. The wine server, started above, is no child of it and not counted.
peak_kib() {
  local status=0
  (cd "$4" && /usr/bin/time -f %M -o peak /usr/lib/wine/wine64 "$1" "$2" "$3") || status=$?
  ((status == 0)) || fail "$2 under wine exited with $status" >&2
  tail -n 1 "$4/peak"
}

# A run holds two 256 KiB windows, whatever the file's size, and wine its own
# memory (about 8 MiB for a tiny file): at most 16 MiB in all.
limit_kib=$((16 * 1024))
mem=$(mktemp -d)
size=$((256 << 20))
yes $'a line of text, ended the Windows way\r' | head -c "$size" >"$mem/in" || true
[[ $(stat -c %s "$mem/in") -eq $size ]] || fail "cannot write a $size-byte file"
start=$SECONDS
peak=$(peak_kib "$PWD/$x64" in out "$mem")
echo "memory under wine: peak $peak KiB converting $((size >> 10)) KiB, $((SECONDS - start)) s"
((peak <= limit_kib)) || fail "peak $peak KiB, over $limit_kib KiB"
tr -d '\r' <"$mem/in" | cmp - "$mem/out" || fail "256 MiB output under wine is wrong"
rm -rf "$mem"

# A file past 2 GiB, sparse so it costs no disk until converted: every size and
# seek must be 64-bit. The output takes 2 GiB of disk.
need_kb=$((3 * 1024 * 1024))
avail_kb=$(df -P -k "${TMPDIR:-/tmp}" | awk 'NR == 2 {print $4}')
if ((avail_kb < need_kb)); then
  echo "SKIP 2 GiB test under wine: $((avail_kb / 1024)) MiB of disk free, it needs $((need_kb / 1024))"
  exit 0
fi
big=$(mktemp -d)
size=$(((1 << 31) + 3 * 1024 * 1024))
truncate -s "$size" "$big/in"
printf 'a\r\nb' | dd of="$big/in" bs=1 conv=notrunc status=none
printf 'x\r\ny\r' | dd of="$big/in" bs=1 seek=$(((1 << 31) + 100)) conv=notrunc status=none
start=$SECONDS
peak=$(peak_kib "$PWD/$x64" in out "$big")
echo "2 GiB test under wine: $((SECONDS - start)) s, peak $peak KiB"
((peak <= limit_kib)) || fail "2 GiB run: peak $peak KiB, over $limit_kib KiB"
[[ $(stat -c %s "$big/out") -eq $((size - 3)) ]] || fail "2 GiB output is $(stat -c %s "$big/out") bytes"
[[ "$(head -c 3 "$big/out")" == $'a\nb' ]] || fail "2 GiB output starts wrong"
[[ "$(tail -c +$(((1 << 31) + 100)) "$big/out" | head -c 3)" == $'x\ny' ]] \
  || fail "2 GiB output wrong past 2 GiB"
[[ "$(tail -c 1 "$big/out" | od -An -c | tr -d ' ')" == '\0' ]] || fail "2 GiB output ends wrong"
echo "2 GiB test under wine: OK"
