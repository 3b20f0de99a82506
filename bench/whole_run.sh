#!/usr/bin/env bash
# Whole-process timing: `korvan in out` against `tr -d '\r' < in > out` and
# against `cat in > out` (the copy limit), on CRLF text generated into a
# temporary folder; hyperfine gives medians and ratios, /usr/bin/time -v the
# peak memory of korvan.
#
# usage: bench/whole_run.sh [korvan binary] [size...]
#   sizes in bytes or with a K/M suffix (KiB, MiB); default 4K 1M 64M 512M.
# Needs hyperfine and time (Debian packages of those names).
set -euo pipefail

korvan=$(realpath "${1:-build/release/korvan}")
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(4K 1M 64M 512M)
runs=${KORVAN_BENCH_RUNS:-10}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

# 1 MiB of text: lines of 0 to 120 printable bytes, each ended by CR LF.
awk 'BEGIN {
  srand(1)
  while (total < 1048576) {
    len = int(rand() * 121); line = ""
    for (i = 0; i < len; i++) line = line sprintf("%c", 32 + int(rand() * 95))
    printf "%s\r\n", line; total += len + 2
  }
}' >block
truncate -s 1M block

bytes() {
  local s=$1
  case $s in
    *K) echo $((${s%K} << 10)) ;;
    *M) echo $((${s%M} << 20)) ;;
    *) echo "$s" ;;
  esac
}

echo "korvan: $korvan"
echo "runs per command: at least $runs"
for size in "${sizes[@]}"; do
  n=$(bytes "$size")
  # Whole copies of the block, then its start, up to n bytes.
  : >in
  while (($(stat -c %s in) < n)); do cat block >>in; done
  truncate -s "$n" in

  echo
  echo "## $size ($n bytes)"
  "$korvan" in out
  tr -d '\r' <in >expected
  cmp out expected || { echo "korvan's output differs from tr's" >&2; exit 1; }
  rm -f expected

  # Each command runs under its own sh -c, so all three pay the same shell
  # start and hyperfine has no shell time to subtract (which, on a noisy
  # machine, can leave a small command at 0 ms).
  hyperfine -N --style basic --warmup 3 --min-runs "$runs" --export-csv times.csv \
    --command-name "korvan in out" "sh -c \"'$korvan' in out\"" \
    --command-name "tr -d '\\r' < in > out" "sh -c \"tr -d '\\r' < in > out\"" \
    --command-name "cat in > out" "sh -c 'cat in > out'" >hyperfine.log 2>&1 ||
    { cat hyperfine.log >&2; exit 1; }
  # Medians, and each command's median over korvan's: the ratios are what
  # this shared, noisy machine can be trusted for.
  awk -F, 'NR > 1 {
      name[NR] = $1; median[NR] = $4 * 1000; low[NR] = $7 * 1000
      if ($1 == "korvan in out") k = $4
    }
    END {
      print "| command | median [ms] | min [ms] | korvan / command |"
      print "|:---|---:|---:|---:|"
      for (i = 2; i <= NR; i++)
        printf "| `%s` | %.2f | %.2f | %.2f |\n", name[i], median[i], low[i], k * 1000 / median[i]
    }' times.csv

  peak=$(/usr/bin/time -v "$korvan" in out 2>&1 | awk -F': ' '/Maximum resident set size/ {print $2}')
  limit=$(((n * 21 / 10 + (4 << 20)) >> 10))
  echo
  echo "korvan peak memory: ${peak} KiB; 2.1 x input + 4 MiB = ${limit} KiB"
  rm -f in out
done
