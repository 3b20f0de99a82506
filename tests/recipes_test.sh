#!/usr/bin/env bash
# Runs each recipe of README.md's "Recipes" section as it stands there, with
# KORVAN first on PATH as `korvan`, in a fresh folder, and checks what it did.
#
#   tests/recipes_test.sh KORVAN README.md
set -euo pipefail
korvan=$(realpath "$1")
readme=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$korvan" "$work/bin/korvan"

# The recipes: each run of indented lines in the section is one, its lines
# joined; the indent goes.
mapfile -t recipes < <(awk '
  /^## / { inside = ($0 == "## Recipes") }
  inside && /^    / { block = block (block == "" ? "" : "\001") substr($0, 5); next }
  block != "" { print block; block = "" }
  END { if (block != "") print block }' "$readme")
# (Each is one line above, its line ends written as byte 1.)
if ((${#recipes[@]} != 4)); then
  echo "FAIL: README.md has ${#recipes[@]} recipes, the test knows 4" >&2
  exit 1
fi
recipe() { printf '%s' "${recipes[$1]//$'\001'/$'\n'}"; }

failures=0
fail() {
  echo "FAIL: recipe $1: $2" >&2
  failures=$((failures + 1))
}
# Runs recipe $1 in a fresh folder $2 with sh, after the shell text $3.
run() {
  rm -rf "$2" && mkdir -p "$2"
  (cd "$2" && PATH="$work/bin:$PATH" TMPDIR="$2/tmp" sh -c "$3
$(recipe "$1")") >"$2.out" 2>&1 || true
}
crlf=$'one\r\ntwo\r\n'
lf=$'one\ntwo\n'

# Many files in place.
d=$work/many
prepare="printf 'one\r\ntwo\r\n' >a.txt; cp a.txt b.txt; mkdir sub; cp a.txt sub/c.csv; cp a.txt d.csv"
run 0 "$d" "$prepare"
for f in a.txt b.txt sub/c.csv d.csv; do
  [[ -f $d/$f && $(cat "$d/$f"; echo .) == "$lf." ]] || fail 0 "$f not converted: $(od -c "$d/$f" 2>&1 | head -2)"
done

# What a command prints.
d=$work/pipe
run 1 "$d" "mkdir tmp; some_command() { printf 'one\r\ntwo\r\n'; }"
[[ -f $d/clean.txt && $(cat "$d/clean.txt"; echo .) == "$lf." ]] || fail 1 "clean.txt: $(cat "$d.out")"
[[ -z $(ls -A "$d/tmp") ]] || fail 1 "left in TMPDIR: $(ls -A "$d/tmp")"

# A check first: plain text is converted, UTF-16 left as it is.
d=$work/check
run 2 "$d" "printf 'one\r\ntwo\r\n' >notes.txt"
[[ $(cat "$d/notes.txt"; echo .) == "$lf." ]] || fail 2 "plain text not converted: $(cat "$d.out")"
run 2 "$d" "printf 'o\0n\0e\0\r\0\n\0' >notes.txt"
[[ $(od -An -tx1 "$d/notes.txt" | tr -d ' \n') == 6f006e0065000d000a00 ]] || fail 2 "UTF-16 changed"
grep -q 'notes.txt: NUL bytes, left as it is' "$d.out" || fail 2 "no word on the UTF-16 file: $(cat "$d.out")"

# The version in a script.
d=$work/version
rm -rf "$d" && mkdir -p "$d"
version=$(cd "$d" && PATH="$work/bin:$PATH" sh -c "$(recipe 3)
printf %s \"\$version\"")
[[ $version == 1.010 ]] || fail 3 "version is '$version'"

((failures == 0)) || exit 1
echo "README.md: all 4 recipes work"
