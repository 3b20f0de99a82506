#!/usr/bin/env bash
# Whole-process timing: `korvan in out` (one or more builds of it) against
# `cat in > out` (the copy limit), `dd bs=2M` and `tr -d '\r' < in > out`, on CRLF text
# generated into a temporary folder. The commands take turns, each round in a
# new random order, so that a noisy spell of the shared machine hits them
# alike; each round also gives korvan's time over cat's, over tr's
# and over the first build's in that round. Peak resident memory from
# /usr/bin/time -f %M, beside the bound README gives: the input plus 5 MiB.
#
# usage: bench/whole_run.sh [[label=]korvan binary...] [size...]
#   binaries: default build/release/korvan; a label names the build in the table.
#   sizes in bytes or with a K/M suffix (KiB, MiB); default 4K 1M 64M 512M.
#   KORVAN_BENCH_RUNS: timed rounds per size (default 9; five times as many
#   below 64 MiB, where one lost time slice is most of a run), after 2 untimed.
# Needs time (the Debian package of that name) and bash 5.
set -euo pipefail

builds=()
sizes=()
for arg in "$@"; do
  if [[ $arg =~ ^[0-9]+[KM]?$ ]]; then
    sizes+=("$arg")
  elif [[ $arg == *=* ]]; then
    builds+=("${arg%%=*}=$(realpath "${arg#*=}")")
  else
    builds+=("korvan=$(realpath "$arg")")
  fi
done
((${#builds[@]})) || builds=("korvan=$(realpath build/release/korvan)")
((${#sizes[@]})) || sizes=(4K 1M 64M 512M)
runs=${KORVAN_BENCH_RUNS:-9}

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

# Each command runs under its own sh -c, so all pay the same shell start.
names=()
commands=()
for build in "${builds[@]}"; do
  names+=("${build%%=*}")
  commands+=("'${build#*=}' in out")
done
# dd copies through a buffer of its own, where cat may have the system copy
# in place (copy_file_range): the cost of a pass through memory without the filter.
names+=("dd if=in of=out bs=2M" "cat in > out" "tr -d '\\r' < in > out")
commands+=("dd if=in of=out bs=2M status=none" "cat in > out" "tr -d '\\r' < in > out")
count=${#commands[@]}

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for build in "${builds[@]}"; do echo "${build%%=*}: ${build#*=}"; done
for size in "${sizes[@]}"; do
  n=$(bytes "$size")
  # Whole copies of the block, then its start, up to n bytes.
  : >in
  while (($(stat -c %s in) < n)); do cat block >>in; done
  truncate -s "$n" in
  tr -d '\r' <in >expected
  for build in "${builds[@]}"; do
    "${build#*=}" in out
    cmp -s out expected || { echo "${build%%=*}: output differs from tr's" >&2; exit 1; }
  done
  rm -f expected

  rounds=$runs
  ((n >= 64 << 20)) || rounds=$((runs * 5))
  : >times
  RANDOM=1
  for ((round = -2; round < rounds; round++)); do
    # A new order each round: with a fixed cycle, each command would always
    # follow the same one, and pay for what that one leaves behind (its
    # output's pages to drop, its dirty cache to write back).
    order=($(seq 0 $((count - 1))))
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
      ((round < 0)) || echo "$round $i $start $end" >>times
    done
  done

  peaks=()
  for build in "${builds[@]}"; do
    peak=0
    for _ in 1 2 3; do
      m=$(/usr/bin/time -f %M "${build#*=}" in out 2>&1)
      ((m > peak)) && peak=$m
    done
    peaks+=("$peak")
  done
  rm -f in out

  echo
  echo "#### $size ($n bytes), $rounds rounds, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| command | median ms | worst ms | / ${names[0]}: median, worst | / cat: median, worst | / tr: median, worst | peak KiB | input + 5 MiB |"
  echo "|:---|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${names[@]}" >names
  printf '%s\n' "${peaks[@]}" >peaks
  awk -v commands="$count" -v cat_i="$((count - 2))" -v tr_i="$((count - 1))" \
    -v limit="$(((n >> 10) + 5 * 1024))" '
    function median(a, m,   s, i, j, t) {
      for (i = 1; i <= m; i++) s[i] = a[i]
      for (i = 2; i <= m; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) {
        t = s[j]; s[j] = s[j - 1]; s[j - 1] = t
      }
      return m % 2 ? s[(m + 1) / 2] : (s[m / 2] + s[m / 2 + 1]) / 2
    }
    function worst(a, m,   i, w) { w = a[1]; for (i = 2; i <= m; i++) if (a[i] > w) w = a[i]; return w }
    FILENAME == "names" { name[FNR - 1] = $0; next }
    FILENAME == "peaks" { peak[FNR - 1] = $0; next }
    { ms[$1, $2] = ($4 - $3) * 1000; if ($1 + 1 > r) r = $1 + 1 }
    END {
      for (c = 0; c < commands; c++) {
        for (i = 0; i < r; i++) {
          t[i + 1] = ms[i, c]; vf[i + 1] = ms[i, c] / ms[i, 0]
          vc[i + 1] = ms[i, c] / ms[i, cat_i]; vt[i + 1] = ms[i, c] / ms[i, tr_i]
        }
        if (c < cat_i - 1)
          printf "| %s | %.2f | %.2f | %.2f, %.2f | %.2f, %.2f | %.2f, %.2f | %d | %d |\n", name[c],
            median(t, r), worst(t, r), median(vf, r), worst(vf, r), median(vc, r), worst(vc, r),
            median(vt, r), worst(vt, r), peak[c], limit
        else
          printf "| `%s` | %.2f | %.2f | | | | | |\n", name[c], median(t, r), worst(t, r)
      }
    }' names peaks times
done
