#!/usr/bin/env bash
# korvan-in-place on several cores: -j 1 against -j N, and against the same
# work split by xargs -P N, side by side in one run, on tmpfs.
#
# Trees (bench/crlf_tree.py, 20 folders): COUNT CRLF files of 100 B to
# 64 KiB; and "mostly LF", the same tree with 95 % of its files CR-free.
# Commands, each round in a new random order, each run on a fresh copy:
#   j1, jN        korvan-in-place -j 1 / -j N on every file, in one run
#                 (xargs -s: a user's find -exec {} + passes as many)
#   bareN         bench/bare_replace.cpp (no flush: tmpfs) under xargs -P N
#   sedN          sed -i 's/\r$//' under xargs -P N
#   grep1, grepN  grep -l $'\r' over the files (mostly LF tree only), alone
#                 and under xargs -P N: what finding the few CRLF files costs
# Prints each command's median wall time (lowest, highest), then the ratios
# that matter, each the median over rounds of the two commands' times in
# the same round.
#
# usage (as root, for the tmpfs): bench/jobs.sh [build folder]
#   build folder: default build/release.
#   KORVAN_BENCH_RUNS: rounds (default 11).
#   KORVAN_BENCH_FILES: files a tree, or a list (default "2000 20000").
#   KORVAN_BENCH_JOBS: N, or a list (default: 2, and 4 where the process may
#   run on 4 CPUs or more).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build/release}")
runs=${KORVAN_BENCH_RUNS:-11}
read -ra counts <<<"${KORVAN_BENCH_FILES:-2000 20000}"
cpus=$(nproc)
default_jobs="2"
((cpus < 4)) || default_jobs="2 4"
read -ra jobs_list <<<"${KORVAN_BENCH_JOBS:-$default_jobs}"
in_place=$build/korvan-in-place
[[ -x $in_place ]] || { echo "no korvan-in-place in $build" >&2; exit 2; }

work=$(mktemp -d /tmp/korvan-jobs-XXXXXX)
mounted=
cleanup() {
  [[ -z $mounted ]] || umount "$work/t"
  rm -rf "$work"
}
trap cleanup EXIT
bare=$work/bare_replace
"${CXX:-g++}" -O2 -std=c++20 -static -o "$bare" "$here/bare_replace.cpp"
mkdir "$work/t"
mount -t tmpfs -o size=4g tmpfs "$work/t"
mounted=1

median() { sort -n | awk '{ v[NR] = $1 } END { m = v[int((NR + 1) / 2)]; printf "%.1f (%.1f-%.1f)", m, v[1], v[NR] }'; }
ratio() { paste -d' ' "$1" "$2" | awk '{ print $1 / $2 }' | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f (%.2f-%.2f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

# Runs "$@" in the fresh copy, the time in ms on stdout.
timed() {
  local start end
  start=$(date +%s%N)
  (cd "$work/t/run" && "$@" >/dev/null 2>&1) || true
  end=$(date +%s%N)
  echo $(((end - start) / 100000)) | awk '{ printf "%.1f\n", $1 / 10 }'
}

for count in "${counts[@]}"; do
  for kind in crlf mostly-lf; do
    src=$work/t/src
    rm -rf "$src" "$work/t/run"
    python3 "$here/crlf_tree.py" "$src" "$count" 20 >/dev/null
    if [[ $kind == mostly-lf ]]; then
      # 95 % of the files given their CR-free form.
      i=0
      while IFS= read -r -d '' f; do
        rel=${f#"$src/crlf/"}
        ((i++ % 20 == 0)) || cp "$src/lf/$rel" "$f"
      done < <(find "$src/crlf" -type f -print0 | sort -z)
    fi
    (cd "$src/crlf" && find . -type f -print0 | sort -z) >"$work/names"
    cmds=(j1)
    for n in "${jobs_list[@]}"; do
      cmds+=("j$n" "bare$n" "sed$n")
      [[ $kind != mostly-lf ]] || cmds+=("grep$n")
    done
    [[ $kind != mostly-lf ]] || cmds+=(grep1)
    for c in "${cmds[@]}"; do : >"$work/time.$c"; done
    for ((round = 0; round < runs; ++round)); do
      for c in $(printf '%s\n' "${cmds[@]}" | shuf); do
        rm -rf "$work/t/run"
        cp -a "$src/crlf" "$work/t/run"
        sync
        n=${c//[a-z]/}
        case $c in
          j1) t=$(timed xargs -0 -s 1000000 -a "$work/names" "$in_place" -q -j 1 --) ;;
          j*) t=$(timed xargs -0 -s 1000000 -a "$work/names" "$in_place" -q -j "$n" --) ;;
          bare*) t=$(timed xargs -0 -a "$work/names" -P "$n" -n $((count / n / 4 + 1)) "$bare") ;;
          sed*) t=$(timed xargs -0 -a "$work/names" -P "$n" -n $((count / n / 4 + 1)) sed -i 's/\r$//') ;;
          grep1) t=$(timed xargs -0 -s 1000000 -a "$work/names" grep -l $'\r') ;;
          grep*) t=$(timed xargs -0 -a "$work/names" -P "$n" -n $((count / n / 4 + 1)) grep -l $'\r') ;;
        esac
        echo "$t" >>"$work/time.$c"
        if ((round == 0)) && [[ $c == j* ]]; then
          diff -r "$src/lf" "$work/t/run" >/dev/null || { echo "$c: the tree is not the CR-free one" >&2; exit 1; }
        fi
      done
    done
    echo "== $count files, $kind, tmpfs, $runs rounds, $(nproc) CPUs; ms: median (lowest-highest)"
    for c in "${cmds[@]}"; do printf '  %-7s %s\n' "$c" "$(median <"$work/time.$c")"; done
    for n in "${jobs_list[@]}"; do
      printf '  -j %s / -j 1: %s   / bare -P %s: %s   / sed -P %s: %s' "$n" "$(ratio "$work/time.j$n" "$work/time.j1")" \
        "$n" "$(ratio "$work/time.j$n" "$work/time.bare$n")" "$n" "$(ratio "$work/time.j$n" "$work/time.sed$n")"
      [[ $kind != mostly-lf ]] || printf '   / grep -P %s: %s' "$n" "$(ratio "$work/time.j$n" "$work/time.grep$n")"
      echo
    done
    [[ $kind != mostly-lf ]] || echo "  -j 1 / grep: $(ratio "$work/time.j1" "$work/time.grep1")"
  done
done
