#!/usr/bin/env bash
# Runs README.md's examples (its "Use" section) and each recipe of its
# "Recipes" section as they stand there, with KORVAN and KORVAN_IN_PLACE
# first on PATH as `korvan` and `korvan-in-place`, in a fresh folder, and
# checks what each did and its exit status, on success and on a failure. The
# pre-commit recipe is run by Debian's pre-commit on a throwaway git
# repository, without a network where the system allows it. The examples of
# korvan-in-place(1) are run too.
#
#   tests/recipes_test.sh KORVAN KORVAN_IN_PLACE README.md korvan-in-place.1
set -euo pipefail
korvan=$(realpath "$1")
korvan_in_place=$(realpath "$2")
readme=$(realpath "$3")
in_place_page=$(realpath "$4")
source_dir=$(dirname "$readme")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$korvan" "$work/bin/korvan"
ln -s "$korvan_in_place" "$work/bin/korvan-in-place"

# The blocks of section $1: each run of indented lines is one, its lines
# joined by byte 1; the indent goes.
blocks() {
  awk -v section="## $1" '
    /^## / { inside = ($0 == section) }
    inside && /^    / { block = block (block == "" ? "" : "\001") substr($0, 5); next }
    block != "" { print block; block = "" }
    END { if (block != "") print block }' "$readme"
}
mapfile -t recipes < <(blocks Recipes)
mapfile -t uses < <(blocks Use)
if ((${#recipes[@]} != 4 || ${#uses[@]} != 1)); then
  echo "FAIL: README.md has ${#recipes[@]} recipes and ${#uses[@]} blocks of examples," \
    "the test knows 4 and 1" >&2
  exit 1
fi
recipe() { printf '%s' "${recipes[$1]//$'\001'/$'\n'}"; }
# The examples, one a line.
IFS=$'\001' read -r -a examples <<<"${uses[0]}"
if ((${#examples[@]} != 4)); then
  echo "FAIL: README.md has ${#examples[@]} examples, the test knows 4" >&2
  exit 1
fi

failures=0
fail() {
  echo "FAIL: recipe $1: $2" >&2
  failures=$((failures + 1))
}
# Runs the shell text $1 in a fresh folder $2 with sh, after the shell text
# $3 and before $4; its exit status is left in $status.
run_text() {
  rm -rf "$2" && mkdir -p "$2"
  status=0
  (cd "$2" && PATH="$work/bin:$PATH" TMPDIR="$2/tmp" sh -c "$3
$1
${4:-}") >"$2.out" 2>&1 || status=$?
}
# Runs recipe $1 so.
run() { run_text "$(recipe "$1")" "${@:2}"; }
crlf=$'one\r\ntwo\r\n'
lf=$'one\ntwo\n'
# Whether file $1 holds exactly the bytes $2.
holds() { [[ -f $1 && $(cat "$1"; echo .) == "$2." ]]; }

# The examples: one file to a second name, in place, every file git tracks,
# every .txt file below the folder. Each tree's first name begins with a
# dash, which a command that takes it for an option would stop at.
d=$work/use
prepare_use="printf 'one\r\ntwo\r\n' >notes.txt; mkdir sub; cp notes.txt sub/a.txt; cp notes.txt b.csv
  cp notes.txt untracked.txt; cp notes.txt ./-first.txt; git init -q
  git add -- -first.txt notes.txt sub/a.txt b.csv"
run_text "${examples[0]}" "$d" "$prepare_use"
holds "$d/clean.txt" "$lf" && holds "$d/notes.txt" "$crlf" && ((status == 0)) ||
  fail use "one file to clean.txt: status $status, $(cat "$d.out")"
run_text "${examples[1]}" "$d" "$prepare_use"
holds "$d/notes.txt" "$lf" && ((status == 0)) || fail use "one file in place: status $status, $(cat "$d.out")"
run_text "${examples[2]}" "$d" "$prepare_use"
holds "$d/notes.txt" "$lf" && holds "$d/sub/a.txt" "$lf" && holds "$d/b.csv" "$lf" &&
  holds "$d/-first.txt" "$lf" && holds "$d/untracked.txt" "$crlf" && ((status == 0)) ||
  fail use "every file git tracks: status $status, $(cat "$d.out")"
# No file tracked: nothing run, nothing said.
run_text "${examples[2]}" "$d" "git init -q"
((status == 0)) && [[ ! -s $d.out ]] || fail use "no file tracked: status $status, $(cat "$d.out")"
run_text "${examples[3]}" "$d" "$prepare_use"
holds "$d/notes.txt" "$lf" && holds "$d/sub/a.txt" "$lf" && holds "$d/untracked.txt" "$lf" &&
  holds "$d/-first.txt" "$lf" && holds "$d/b.csv" "$crlf" && ((status == 0)) ||
  fail use "every .txt file below: status $status, $(cat "$d.out")"

# Many files in place, by find: all converted, status 0.
d=$work/many
prepare="printf 'one\r\ntwo\r\n' >a.txt; cp a.txt b.txt; cp a.txt ./-first.txt; mkdir sub; cp a.txt sub/c.txt"
run 0 "$d" "$prepare"
for f in -first.txt a.txt b.txt; do holds "$d/$f" "$lf" || fail 0 "$f not converted: $(od -c "$d/$f" | head -2)"; done
holds "$d/sub/c.txt" "$crlf" || fail 0 "a .txt file below the folder was converted"
((status == 0)) || fail 0 "status $status when all converted: $(cat "$d.out")"
[[ ! -s $d.out ]] || fail 0 "said something when all converted: $(cat "$d.out")"
# A folder named like the files fails, among others that are converted: the
# word on the failure follows, once.
run 0 "$d" "$prepare; mkdir bad.txt"
for f in a.txt b.txt; do holds "$d/$f" "$lf" || fail 0 "$f not converted beside a failure"; done
((status == 0)) || fail 0 "status $status of the recipe's echo: $(cat "$d.out")"
grep -q 'bad\.txt' "$d.out" || fail 0 "the failing file not named: $(cat "$d.out")"
[[ $(grep -c '^some files were not converted$' "$d.out") == 1 ]] ||
  fail 0 "no word, or more than one, on the failure: $(cat "$d.out")"
# No file matches: nothing is run, nothing said.
run 0 "$d" "mkdir sub; printf 'one\r\n' >sub/x.txt"
((status == 0)) && [[ ! -s $d.out ]] || fail 0 "no file matching: status $status, $(cat "$d.out")"

# What a command prints (neither it nor the version's recipe takes a name
# from a tree).
d=$work/pipe
run 1 "$d" "mkdir tmp; some_command() { printf 'one\r\ntwo\r\n'; }" 'exit $status'
holds "$d/clean.txt" "$lf" || fail 1 "clean.txt: $(cat "$d.out")"
[[ -z $(ls -A "$d/tmp") ]] || fail 1 "left in TMPDIR: $(ls -A "$d/tmp")"
((status == 0)) || fail 1 "\$status is $status on success"
# Each failure sets $status and leaves nothing in TMPDIR: the command fails;
# it prints nothing (korvan refuses an empty input); it prints only CRs, an
# empty result that korvan writes; korvan fails (the output a folder).
for failing in "return 3" ":" "printf '\r\r'" "printf 'one\r\n'; mkdir clean.txt"; do
  run 1 "$d" "mkdir tmp; some_command() { $failing; }" 'exit $status'
  ((status != 0)) || fail 1 "\$status is 0 when the command did \"$failing\""
  [[ -z $(ls -A "$d/tmp") ]] || fail 1 "left in TMPDIR after \"$failing\": $(ls -A "$d/tmp")"
done

# The version in a script.
d=$work/version
rm -rf "$d" && mkdir -p "$d"
version=$(cd "$d" && PATH="$work/bin:$PATH" sh -c "$(recipe 2)
printf %s \"\$version\"")
[[ $version == 1.010 ]] || fail 2 "version is '$version'"

# korvan-in-place(1)'s examples, the page's escapes undone: every .txt file
# below by find, every file git tracks, those of them that hold a CR, and
# the files of a folder that would change, through --check -z.
mapfile -t page_examples < <(awk '
  /^\.SH / { inside = ($0 == ".SH EXAMPLES") }
  inside && /^\.EE/ { example = 0 }
  inside && example { print }
  inside && /^\.EX/ { example = 1 }' "$in_place_page" | sed 's/\\-/-/g; s/\\(aq/'"'"'/g')
if ((${#page_examples[@]} != 4)) || printf '%s\n' "${page_examples[@]}" | grep -q '\\'; then
  echo "FAIL: korvan-in-place(1) has ${#page_examples[@]} examples, the test knows 4:" \
    "$(printf '%s; ' "${page_examples[@]}")" >&2
  exit 1
fi
d=$work/page
prepare_page="printf 'one\r\ntwo\r\n' >notes.txt; cp notes.txt ./-first.txt; mkdir sub
  cp notes.txt sub/a.txt; cp notes.txt b.csv; git init -q; git add -- -first.txt notes.txt sub/a.txt"
run_text "${page_examples[0]}" "$d" "$prepare_page"
holds "$d/notes.txt" "$lf" && holds "$d/-first.txt" "$lf" && holds "$d/sub/a.txt" "$lf" &&
  holds "$d/b.csv" "$crlf" && ((status == 0)) ||
  fail page "${page_examples[0]}: status $status, $(cat "$d.out")"
run_text "${page_examples[1]}" "$d" "$prepare_page"
holds "$d/notes.txt" "$lf" && holds "$d/-first.txt" "$lf" && holds "$d/sub/a.txt" "$lf" &&
  holds "$d/b.csv" "$crlf" && ((status == 0)) ||
  fail page "${page_examples[1]}: status $status, $(cat "$d.out")"
# The check lists each tracked file with a CR, changes none, and xargs
# passes on its status 1 as 123.
run_text "${page_examples[2]}" "$d" "$prepare_page"
[[ $(cat "$d.out") == $'-first.txt\nnotes.txt\nsub/a.txt' ]] && holds "$d/-first.txt" "$crlf" &&
  holds "$d/notes.txt" "$crlf" && ((status == 123)) ||
  fail page "${page_examples[2]}: status $status, $(cat "$d.out")"
# The files of the folder that would change, converted, a name with a
# newline too; the folder sub is no file (--check's status 2), and its own
# file is not named.
run_text "${page_examples[3]}" "$d" "$prepare_page; cp notes.txt 'two
lines.txt'"
holds "$d/notes.txt" "$lf" && holds "$d/-first.txt" "$lf" && holds "$d/b.csv" "$lf" &&
  holds "$d/two"$'\n'"lines.txt" "$lf" && holds "$d/sub/a.txt" "$crlf" && ((status == 0)) ||
  fail page "${page_examples[3]}: status $status, $(cat "$d.out")"

# pre-commit: the recipe's configuration in a throwaway repository, the
# hooks at a commit, the checking hook by hand; then korvan's own
# .pre-commit-hooks.yaml, tried on that repository.
pre_commit_rows() {
  local repo=$work/pre-commit/repo
  mkdir -p "$repo" "$work/pre-commit/home"
  export HOME=$work/pre-commit/home PRE_COMMIT_HOME=$work/pre-commit/cache PATH="$work/bin:$PATH"
  export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@localhost GIT_COMMITTER_NAME=test \
    GIT_COMMITTER_EMAIL=test@localhost
  # Without a network where the system allows it: a hook that needs one fails.
  local offline=()
  if unshare --net true 2>/dev/null; then offline=(unshare --net); fi
  cd "$repo"
  git init -q
  recipe 3 >.pre-commit-config.yaml
  git add .pre-commit-config.yaml
  git commit -q -m config
  "${offline[@]}" pre-commit install >/dev/null
  # Staged CRLF files are converted and the commit stops; added again, they
  # pass. The first name the hook is given begins with a dash.
  printf '%s' "$crlf" >notes.txt
  printf '%s' "$crlf" >-first.txt
  git add -- -first.txt notes.txt
  status=0
  "${offline[@]}" git commit -q -m notes >"$work/pre-commit/out" 2>&1 || status=$?
  ((status != 0)) || fail 3 "the commit went on though the hook changed notes.txt"
  holds notes.txt "$lf" && holds ./-first.txt "$lf" ||
    fail 3 "notes.txt or -first.txt not converted: $(cat "$work/pre-commit/out")"
  [[ $(git rev-list --count HEAD) == 1 ]] || fail 3 "a commit was made though the hook changed notes.txt"
  git add -- -first.txt notes.txt
  "${offline[@]}" git commit -q -m notes >"$work/pre-commit/out" 2>&1 ||
    fail 3 "the second commit failed: $(cat "$work/pre-commit/out")"
  [[ $(git show HEAD:notes.txt; echo .) == "$lf." ]] || fail 3 "the commit holds notes.txt unconverted"

  # korvan's .pre-commit-hooks.yaml: valid, and its fixing hook, tried on this
  # repository (where korvan's sources are a git repository), converts.
  pre-commit validate-manifest "$source_dir/.pre-commit-hooks.yaml" ||
    fail 3 ".pre-commit-hooks.yaml is not valid"
  local try_repo=
  git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 && try_repo=yes
  if [[ -n $try_repo ]]; then
    printf '%s' "$crlf" >tried.txt
    printf '%s' "$crlf" >-tried.txt
    git add -- -tried.txt tried.txt
    "${offline[@]}" pre-commit try-repo "$source_dir" korvan-in-place --files ./-tried.txt tried.txt \
      >"$work/pre-commit/out" 2>&1 || true
    holds tried.txt "$lf" && holds ./-tried.txt "$lf" ||
      fail 3 "korvan-in-place from .pre-commit-hooks.yaml: $(cat "$work/pre-commit/out")"
    git rm -q -f -- -tried.txt tried.txt
  fi
  # A PNG (which pre-commit takes as binary), a text with a 0x01 byte and
  # one with a NUL byte (both named .txt, which pre-commit passes on as
  # text) come out byte for byte, and commit.
  printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89' >logo.png
  printf 'one\r\n\001two\r\n' >ctl.txt
  printf 'one\r\n\0two\r\n' >nul.txt
  cp logo.png ctl.txt nul.txt ..
  git add logo.png ctl.txt nul.txt
  "${offline[@]}" git commit -q -m binary >"$work/pre-commit/out" 2>&1 ||
    fail 3 "the commit of binary files failed: $(cat "$work/pre-commit/out")"
  for f in logo.png ctl.txt nul.txt; do
    cmp -s "$f" "../$f" || fail 3 "$f changed: $(od -c "$f" | head -3)"
  done
  # The checking hook fails on a CRLF file and changes nothing; the first
  # name it is given begins with a dash.
  printf '%s' "$crlf" >dos.txt
  printf '%s' "$crlf" >-dos.txt
  git add -- -dos.txt dos.txt
  status=0
  "${offline[@]}" pre-commit run --hook-stage manual korvan-in-place-check --all-files \
    >"$work/pre-commit/out" 2>&1 || status=$?
  ((status != 0)) || fail 3 "the checking hook passed a CRLF file: $(cat "$work/pre-commit/out")"
  grep -qx 'dos.txt' "$work/pre-commit/out" && grep -qx -- '-dos.txt' "$work/pre-commit/out" ||
    fail 3 "dos.txt or -dos.txt not listed: $(cat "$work/pre-commit/out")"
  holds ./-dos.txt "$crlf" || fail 3 "the checking hook changed -dos.txt"
  # Listed is a line of its own; a file left alone is only noted, on standard error.
  ! grep -qxE 'ctl.txt|nul.txt|notes.txt' "$work/pre-commit/out" ||
    fail 3 "the checking hook lists a file left alone: $(cat "$work/pre-commit/out")"
  holds dos.txt "$crlf" || fail 3 "the checking hook changed dos.txt"

  # korvan's .pre-commit-hooks.yaml, tried on this repository: its checking
  # hook lists a CRLF file and changes nothing.
  if [[ -n $try_repo ]]; then
    status=0
    "${offline[@]}" pre-commit try-repo "$source_dir" korvan-in-place-check --files ./-dos.txt dos.txt \
      >"$work/pre-commit/out" 2>&1 || status=$?
    ((status != 0)) && grep -qx 'dos.txt' "$work/pre-commit/out" &&
      grep -qx -- '-dos.txt' "$work/pre-commit/out" && holds dos.txt "$crlf" ||
      fail 3 "korvan-in-place-check from .pre-commit-hooks.yaml: $(cat "$work/pre-commit/out")"
  fi
}
if command -v pre-commit >/dev/null; then
  # In a subshell of its own (its folder, HOME and PATH); its failures count as one.
  (pre_commit_rows && ((failures == 0))) || failures=$((failures + 1))
else
  echo "SKIP: recipe 3: pre-commit is not installed (apt-get install pre-commit)"
fi

((failures == 0)) || exit 1
echo "README.md: the examples and all 4 recipes work"
