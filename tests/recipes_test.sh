#!/usr/bin/env bash
# Runs each recipe of README.md's "Recipes" section as it stands there, with
# KORVAN and KORVAN_IN_PLACE first on PATH as `korvan` and `korvan-in-place`,
# in a fresh folder, and checks what it did and its exit status, on success
# and on a failure.
#
#   tests/recipes_test.sh KORVAN KORVAN_IN_PLACE README.md
set -euo pipefail
korvan=$(realpath "$1")
korvan_in_place=$(realpath "$2")
readme=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$korvan" "$work/bin/korvan"
ln -s "$korvan_in_place" "$work/bin/korvan-in-place"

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
# Runs recipe $1 in a fresh folder $2 with sh, after the shell text $3 and
# before $4; its exit status is left in $status.
run() {
  rm -rf "$2" && mkdir -p "$2"
  status=0
  (cd "$2" && PATH="$work/bin:$PATH" TMPDIR="$2/tmp" sh -c "$3
$(recipe "$1")
${4:-}") >"$2.out" 2>&1 || status=$?
}
crlf=$'one\r\ntwo\r\n'
lf=$'one\ntwo\n'

# Many files in place: each line alone, then both; all converted, status 0.
d=$work/many
prepare="printf 'one\r\ntwo\r\n' >a.txt; cp a.txt b.txt; mkdir sub; cp a.txt sub/c.csv; cp a.txt d.csv"
converted() {
  for f in "$@"; do
    [[ -f $d/$f && $(cat "$d/$f"; echo .) == "$lf." ]] || fail 0 "$f not converted: $(od -c "$d/$f" 2>&1 | head -2)"
  done
}
run 0 "$d" "$prepare"
converted a.txt b.txt sub/c.csv d.csv
((status == 0)) || fail 0 "status $status when all converted: $(cat "$d.out")"
[[ ! -s $d.out ]] || fail 0 "said something when all converted: $(cat "$d.out")"
# A folder named like the files fails, among others that are converted: the
# first line says so and goes on, the second's status (the recipe's) is 1.
run 0 "$d" "$prepare; mkdir bad.txt bad.csv"
converted a.txt b.txt sub/c.csv d.csv
((status == 1)) || fail 0 "status $status with a failing file: $(cat "$d.out")"
[[ $(grep -c '^\./bad\.csv$' "$d.out") == 1 && $(grep -c '^\./bad\.txt$' "$d.out") == 1 ]] ||
  fail 0 "failing files not named once each: $(cat "$d.out")"
grep -q '^some files were not converted$' "$d.out" || fail 0 "no word on the failure: $(cat "$d.out")"
# No file matches either line: nothing is run, nothing said, status 0.
run 0 "$d" "mkdir sub; printf 'one\r\n' >sub/x.txt"
((status == 0)) || fail 0 "status $status with no file matching: $(cat "$d.out")"
[[ ! -s $d.out ]] || fail 0 "said something with no file matching: $(cat "$d.out")"
[[ $(cat "$d/sub/x.txt") == $'one\r' ]] || fail 0 "a .txt file below the folder was converted"

# What a command prints.
d=$work/pipe
run 1 "$d" "mkdir tmp; some_command() { printf 'one\r\ntwo\r\n'; }" 'exit $status'
[[ -f $d/clean.txt && $(cat "$d/clean.txt"; echo .) == "$lf." ]] || fail 1 "clean.txt: $(cat "$d.out")"
[[ -z $(ls -A "$d/tmp") ]] || fail 1 "left in TMPDIR: $(ls -A "$d/tmp")"
((status == 0)) || fail 1 "\$status is $status on success"
# The command fails, then korvan does (the output a folder): \$status says so each time.
run 1 "$d" "mkdir tmp; some_command() { return 3; }" 'exit $status'
((status != 0)) || fail 1 "\$status is 0 when the command failed"
[[ ! -e $d/clean.txt && -z $(ls -A "$d/tmp") ]] || fail 1 "files left after a failed command"
run 1 "$d" "mkdir tmp clean.txt; some_command() { printf 'one\r\n'; }" 'exit $status'
((status == 1)) || fail 1 "\$status is $status when korvan failed"
[[ -z $(ls -A "$d/tmp") ]] || fail 1 "left in TMPDIR after a failure: $(ls -A "$d/tmp")"

# A check first: plain text is converted, UTF-16 left as it is.
d=$work/check
run 2 "$d" "printf 'one\r\ntwo\r\n' >notes.txt"
[[ $(cat "$d/notes.txt"; echo .) == "$lf." ]] || fail 2 "plain text not converted: $(cat "$d.out")"
((status == 0)) || fail 2 "status $status when converted"
# korvan's failure is the recipe's: notes.txt a folder.
run 2 "$d" "mkdir notes.txt"
((status == 1)) || fail 2 "status $status when korvan failed: $(cat "$d.out")"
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
