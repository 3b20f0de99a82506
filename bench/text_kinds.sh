#!/usr/bin/env bash
# What the text rule costs a large file: korvan-in-place against `korvan f f`
# on a UTF-8 CRLF file (both remove the same bytes; korvan-in-place also
# classifies every byte), and korvan-in-place on the same text in UTF-16LE
# and UTF-32LE (with their marks) against the UTF-8 file.
#
# Files on a tmpfs (/dev/shm), so the page cache is the disk; each run gets a
# fresh copy, made before its clock starts. Each round runs every command
# once, in a new random order; prints each command's median time, and each
# ratio as the median over rounds of the two times in the same round.
#
# usage: bench/text_kinds.sh [build folder]   (default build/release)
#   KORVAN_BENCH_RUNS: rounds (default 11). KORVAN_BENCH_MIB: size (default 256).
set -euo pipefail
build=${1:-build/release}
runs=${KORVAN_BENCH_RUNS:-11}
mib=${KORVAN_BENCH_MIB:-256}
korvan=$(realpath "$build/korvan")
in_place=$(realpath "$build/korvan-in-place")
work=$(mktemp -d /dev/shm/korvan-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$mib" <<'EOF'
import random, sys
work, mib = sys.argv[1], int(sys.argv[2])
random.seed(1)
words = ["the", "line", "of", "text", "café", "naïve", "日本語", "and", "more", "words", "résumé"]
lines, size = [], 0
while size < mib << 20:
    line = " ".join(random.choice(words) for _ in range(random.randint(0, 14))) + "\r\n"
    lines.append(line)
    size += len(line.encode())
text = "".join(lines)
open(f"{work}/utf8", "wb").write(text.encode()[: mib << 20])
open(f"{work}/utf16le", "wb").write(b"\xff\xfe" + text.encode("utf-16-le")[: (mib << 20) - 2])
open(f"{work}/utf32le", "wb").write(b"\xff\xfe\0\0" + text.encode("utf-32-le")[: (mib << 20) - 4])
EOF

names=("korvan f f, UTF-8" "korvan-in-place, UTF-8" "korvan-in-place, UTF-16LE" "korvan-in-place, UTF-32LE")
sources=(utf8 utf8 utf16le utf32le)
run() {
  case $1 in
    0) "$korvan" "$work/f" "$work/f" ;;
    *) "$in_place" "$work/f" ;;
  esac
}
declare -A times
for ((round = 0; round < runs; round++)); do
  for i in $(shuf -e 0 1 2 3); do
    cp "$work/${sources[$i]}" "$work/f"
    start=$(date +%s%N)
    run "$i"
    end=$(date +%s%N)
    if grep -q $'\r' "$work/f" && [[ ${sources[$i]} == utf8 ]]; then
      echo "not converted: ${names[$i]}" >&2
      exit 1
    fi
    times[$i]+="$(((end - start) / 1000)) "
  done
done

python3 - "${times[0]}" "${times[1]}" "${times[2]}" "${times[3]}" "${names[@]}" <<'EOF'
import statistics, sys
t = [list(map(int, s.split())) for s in sys.argv[1:5]]
names = sys.argv[5:]
for name, ts in zip(names, t):
    print(f"{name:28} median {statistics.median(ts) / 1000:8.1f} ms  (min {min(ts) / 1000:.1f}, max {max(ts) / 1000:.1f})")
def ratio(a, b, label):
    r = [x / y for x, y in zip(t[a], t[b])]
    print(f"{label:60} {statistics.median(r):.3f}  (min {min(r):.3f}, max {max(r):.3f})")
ratio(1, 0, "korvan-in-place / korvan f f, UTF-8")
ratio(2, 1, "korvan-in-place UTF-16LE / korvan-in-place UTF-8, same size")
ratio(3, 1, "korvan-in-place UTF-32LE / korvan-in-place UTF-8, same size")
EOF
