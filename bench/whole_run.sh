#!/usr/bin/env bash
# Whole-process timing of `korvan in out` against the plain copies
# `dd if=in of=out bs=256k` (a copy through user memory: the floor for a tool
# that reads, filters and writes) and `cat in > out` (which may copy inside
# the system), on CRLF text generated into a temporary folder, and against an
# older build of korvan when one is given as base=. Prints a table per size,
# then checks the targets:
#   - from 64 MiB: korvan at most 1.1 times dd;
#   - below 64 MiB, where start-up is most of the run: no loss against base
#     (at most 1 + KORVAN_BENCH_NOISE times its time; skipped without base=);
#   - at every size: a peak resident memory of at most 16 MiB.
# Exits 1 when a target is missed or an output is wrong. A benchmark, for a
# quiet machine: on a shared one, set KORVAN_BENCH_TARGETS=0 to report only.
#
# Times are taken side by side: each round runs every command once, under its
# own sh -c, in a new random order, so that a noisy spell of the shared
# machine hits them alike. Ratios are the median over rounds of the two
# commands' times in the same round. Peak memory is the largest of three
# runs' /usr/bin/time -f %M.
#
# usage: bench/whole_run.sh [korvan binary] [base=older korvan binary] [size...]
#   korvan: default build/release/korvan.
#   sizes: bytes, or with a K, M or G suffix (KiB, MiB, GiB); default 4K 1M 64M 512M.
#   KORVAN_BENCH_RUNS: timed rounds per size (default 9; five times as many
#   below 64 MiB, where one lost time slice is most of a run), after 2 untimed.
#   KORVAN_BENCH_NOISE: the loss against base taken as noise (default 0.05).
# Needs time (the Debian package of that name) and bash 5.
set -euo pipefail

korvan=
base=
sizes=()
for arg in "$@"; do
  case $arg in
    base=*) base=$(realpath "${arg#base=}") ;;
    *[!0-9KMG]* | "") korvan=$(realpath "$arg") ;;
    *) sizes+=("$arg") ;;
  esac
done
[[ -n $korvan ]] || korvan=$(realpath build/release/korvan)
((${#sizes[@]})) || sizes=(4K 1M 64M 512M)
runs=${KORVAN_BENCH_RUNS:-9}
noise=${KORVAN_BENCH_NOISE:-0.05}
enforce=${KORVAN_BENCH_TARGETS:-1}

max_dd_ratio=1.10
max_peak_kib=$((16 << 10))
large=$((64 << 20))  # from here the run is measured against dd; below, against base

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
    *G) echo $((${s%G} << 30)) ;;
    *) echo "$s" ;;
  esac
}

# The commands, korvan first; each runs under its own sh -c, so all pay the
# same shell start. The builds are also run directly, for their peak memory.
names=(korvan)
commands=("'$korvan' in out")
builds=("$korvan")
if [[ -n $base ]]; then
  names+=(base)
  commands+=("'$base' in out")
  builds+=("$base")
fi
names+=("dd bs=256k" cat)
commands+=("dd if=in of=out bs=256k status=none" "cat in > out")
count=${#commands[@]}
dd_i=$((count - 2))
cat_i=$((count - 1))

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "korvan: $korvan"
[[ -z $base ]] || echo "base: $base"
: >verdicts.txt
for size in "${sizes[@]}"; do
  n=$(bytes "$size")
  # Whole copies of the block, then its start, up to n bytes.
  : >in
  while (($(stat -c %s in) < n)); do cat block >>in; done
  truncate -s "$n" in
  tr -d '\r' <in >expected
  for build in "${builds[@]}"; do
    rm -f out
    "$build" in out
    cmp -s out expected || { echo "$build: output differs from tr's" >&2; exit 1; }
  done
  rm -f expected

  rounds=$runs
  ((n >= large)) || rounds=$((runs * 5))
  : >times.txt
  RANDOM=1
  for ((round = -2; round < rounds; round++)); do
    # A new order each round: with a fixed cycle, each command would always
    # follow the same one, and pay for what that one leaves behind (its
    # output's pages to drop, its dirty cache to write back).
    mapfile -t order < <(seq 0 $((count - 1)))
    for ((k = count - 1; k > 0; k--)); do
      j=$((RANDOM % (k + 1)))
      t=${order[k]} order[k]=${order[j]} order[j]=$t
    done
    for i in "${order[@]}"; do
      # Each command makes a new file: none pays for emptying another's output.
      rm -f out
      start=$EPOCHREALTIME
      sh -c "${commands[i]}"
      end=$EPOCHREALTIME
      ((round < 0)) || echo "$round $i $start $end" >>times.txt
    done
  done

  : >peaks.txt
  for build in "${builds[@]}"; do
    peak=0
    for _ in 1 2 3; do
      rm -f out
      m=$(/usr/bin/time -f %M "$build" in out 2>&1)
      ((m > peak)) && peak=$m
    done
    echo "$peak" >>peaks.txt
  done
  rm -f in out

  echo
  echo "#### $size ($n bytes), $rounds rounds, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| command | median ms | worst ms | / dd: median, worst | / cat: median, worst | / base: median, worst | peak KiB |"
  echo "|:---|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${names[@]}" >names.txt
  # The table, and one verdict line per target for this size.
  awk -v commands="$count" -v dd_i="$dd_i" -v cat_i="$cat_i" -v has_base="${base:+1}" \
    -v size="$size" -v large="$((n >= large))" -v max_dd="$max_dd_ratio" \
    -v max_peak="$max_peak_kib" -v noise="$noise" '
    function median(a, m,   s, i, j, t) {
      for (i = 1; i <= m; i++) s[i] = a[i]
      for (i = 2; i <= m; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) {
        t = s[j]; s[j] = s[j - 1]; s[j - 1] = t
      }
      return m % 2 ? s[(m + 1) / 2] : (s[m / 2] + s[m / 2 + 1]) / 2
    }
    function worst(a, m,   i, w) { w = a[1]; for (i = 2; i <= m; i++) if (a[i] > w) w = a[i]; return w }
    # "median, worst" of command c over command d, round by round.
    function over(c, d,   i, v) {
      for (i = 0; i < r; i++) v[i + 1] = ms[i, c] / ms[i, d]
      ratio = median(v, r)
      return sprintf("%.3f, %.2f", ratio, worst(v, r))
    }
    function verdict(what, got, limit) {
      printf "%s %s %s %s\n", size, what, got, limit >>"verdicts.txt"
    }
    FILENAME == "names.txt" { name[FNR - 1] = $0; next }
    FILENAME == "peaks.txt" { peak[FNR - 1] = $0; next }
    { ms[$1, $2] = ($4 - $3) * 1000; if ($1 + 1 > r) r = $1 + 1 }
    END {
      for (c = 0; c < commands; c++) {
        for (i = 0; i < r; i++) t[i + 1] = ms[i, c]
        row = sprintf("| %s | %.2f | %.2f |", name[c], median(t, r), worst(t, r))
        if (c < dd_i) {
          row = row " " over(c, dd_i) " |"; vs_dd[c] = ratio
          row = row " " over(c, cat_i) " |"; vs_cat[c] = ratio
          row = row " " (has_base ? over(c, 1) : "") " |"; vs_base[c] = ratio
          row = row " " peak[c] " |"
        } else {
          row = row " | | | |"
        }
        print row
      }
      if (large) {
        verdict("korvan/dd", sprintf("%.3f", vs_dd[0]), max_dd)
        verdict("korvan/cat", sprintf("%.3f", vs_cat[0]), "none")
      } else if (has_base) {
        verdict("korvan/base", sprintf("%.3f", vs_base[0]), 1 + noise)
      } else {
        verdict("korvan/base", "-", "none")
      }
      verdict("peak_KiB", peak[0], max_peak)
    }' names.txt peaks.txt times.txt
done

echo
echo "#### Targets"
echo
missed=0
while read -r size what got limit; do
  if [[ $got == - ]]; then
    status="not checked: no base= given"
  elif [[ $limit == none ]]; then
    status="reported, no target"
  elif awk -v got="$got" -v limit="$limit" 'BEGIN { exit !(got <= limit) }'; then
    status="met (at most $limit)"
  else
    status="MISSED (at most $limit)"
    missed=$((missed + 1))
  fi
  printf '%-6s %-12s %-8s %s\n' "$size" "$what" "$got" "$status"
done <verdicts.txt
if ((missed == 0)); then
  echo "every target checked is met"
elif ((enforce)); then
  echo "$missed target(s) missed"
  exit 1
else
  echo "$missed target(s) missed (not enforced: KORVAN_BENCH_TARGETS=0)"
fi
