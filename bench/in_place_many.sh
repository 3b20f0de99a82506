#!/usr/bin/env bash
# Many files converted in place: korvan-in-place against `sed -i 's/\r$//'`
# and `find ... -exec korvan {} {} \;`, on trees of 2,000 files of 100 CRLF
# lines (one folder of 2,000; 20 folders of 100), on a tmpfs and on ext4 (a
# loop file); the same trees already converted, through korvan-in-place
# (each left as it is) against `cat ... >/dev/null`; and one 512 MiB file
# through korvan-in-place against `korvan f f`. Beside the ext4 figures, the
# disk's fsync latency (a 4 KiB write and fsync, median of 200).
#
# Each run gets a fresh copy of the tree, made and flushed (sync) before the
# clock starts; the tools alternate within each round. Prints, per case, the
# median wall time of the runs, with the lowest and highest.
#
# usage (as root, for the mounts): bench/in_place_many.sh [build folder]
#   build folder: default build/release (korvan and korvan-in-place in it).
#   KORVAN_BENCH_RUNS: runs per case (default 11).
#   KORVAN_BENCH_FIND_RUNS: runs of find -exec korvan, which starts 2,000
#   processes per run (default as KORVAN_BENCH_RUNS).
#   KORVAN_BENCH_BIG=0 leaves out the 512 MiB file.
set -euo pipefail

build=$(realpath "${1:-build/release}")
runs=${KORVAN_BENCH_RUNS:-11}
find_runs=${KORVAN_BENCH_FIND_RUNS:-$runs}
big=${KORVAN_BENCH_BIG:-1}
export PATH="$build:$PATH"
command -v korvan-in-place >/dev/null

work=$(mktemp -d)
cleanup() {
  umount "$work/tmpfs" 2>/dev/null || true
  umount "$work/ext4" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/tmpfs" "$work/ext4"
mount -t tmpfs -o size=3g tmpfs "$work/tmpfs"
truncate -s 3G "$work/ext4.img"
mkfs.ext4 -q -F "$work/ext4.img"
mount -o loop "$work/ext4.img" "$work/ext4"

now() { date +%s%N; }
# Median, lowest and highest of the numbers (ns) on stdin, in ms.
summary() {
  sort -n | awk '{ t[NR] = $1 } END {
    m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "%9.1f ms  (%.1f to %.1f, %d runs)\n", m / 1e6, t[1] / 1e6, t[NR] / 1e6, NR }'
}

# The trees, made once per file system: flat/ and nested/, CRLF and converted.
line=$'a line of text in a file that came from another system, seventy bytes\r'
make_trees() {
  local root=$1/src
  mkdir -p "$root/flat" "$root/nested"
  local one
  one=$(for ((i = 0; i < 100; i++)); do printf '%s\n' "$line"; done)
  printf '%s\n' "$one" >"$root/one.txt"
  for ((i = 0; i < 2000; i++)); do cp "$root/one.txt" "$root/flat/f$i.txt"; done
  for ((d = 0; d < 20; d++)); do
    mkdir "$root/nested/d$d"
    for ((i = 0; i < 100; i++)); do cp "$root/one.txt" "$root/nested/d$d/f$i.txt"; done
  done
  rm "$root/one.txt"
  for tree in flat nested; do
    cp -a "$root/$tree" "$root/$tree-lf"
    find "$root/$tree-lf" -type f -exec sed -i 's/\r$//' {} +
  done
}

# The commands, each run in the copy's folder; $files is the list of names.
tool_cmd() {
  case $1 in
    korvan-in-place) echo 'korvan-in-place $files' ;;
    sed) echo "sed -i 's/\\r\$//' \$files" ;;
    find-korvan) echo 'find . -type f -exec korvan {} {} \;' ;;
    korvan-in-place-converted) echo 'korvan-in-place $files' ;;
    cat-converted) echo 'cat $files >/dev/null' ;;
  esac
}

fsync_latency() {
  python3 - "$1" <<'EOF'
import os, sys, time
p = os.path.join(sys.argv[1], "fsync-probe")
fd = os.open(p, os.O_WRONLY | os.O_CREAT, 0o600)
t = []
for i in range(200):
    os.pwrite(fd, b"x" * 4096, 0)
    s = time.perf_counter_ns(); os.fsync(fd); t.append(time.perf_counter_ns() - s)
os.close(fd); os.unlink(p)
t.sort()
print("fsync of a 4 KiB write: median %.3f ms (%.3f to %.3f, 200 runs)" % (t[100] / 1e6, t[0] / 1e6, t[-1] / 1e6))
EOF
}

for fs in tmpfs ext4; do
  base=$work/$fs
  make_trees "$base"
  sync
  echo "== $fs"
  [[ $fs == ext4 ]] && fsync_latency "$base"
  for tree in flat nested; do
    tools=(korvan-in-place sed find-korvan korvan-in-place-converted cat-converted)
    declare -A times=()
    for ((r = 0; r < runs; r++)); do
      for tool in "${tools[@]}"; do
        [[ $tool == find-korvan ]] && ((r >= find_runs)) && continue
        src=$base/src/$tree
        [[ $tool == *converted ]] && src=$base/src/$tree-lf
        rm -rf "$base/run" && cp -a "$src" "$base/run" && sync
        cd "$base/run"
        files=$(find . -type f | sort)
        cmd=$(tool_cmd "$tool")
        t0=$(now)
        files=$files sh -c "files=\$files; $cmd" >/dev/null
        t1=$(now)
        cd "$work"
        times[$tool]+="$((t1 - t0)) "
        # Each result checked once: no CR left, 2,000 files.
        if ((r == 0)) && [[ $tool != cat-converted ]]; then
          [[ $(find "$base/run" -type f | wc -l) == 2000 ]] || { echo "$tool: files lost" >&2; exit 1; }
          ! grep -rlq $'\r' "$base/run" || { echo "$tool: CR left" >&2; exit 1; }
        fi
      done
    done
    for tool in "${tools[@]}"; do
      printf '%-6s %-7s %-27s' "$fs" "$tree" "$tool"
      tr ' ' '\n' <<<"${times[$tool]}" | grep . | summary
    done
    unset times
  done
  rm -rf "$base/run" "$base/src"
  if ((big)); then
    awk 'BEGIN { for (i = 0; i < 8; i++) printf "%s\r\n", "a line of CRLF text, sixty-four bytes long with its line end.." }' >"$work/block"
    while (($(stat -c %s "$work/block") < (1 << 20))); do cat "$work/block" "$work/block" >"$work/block2" && mv "$work/block2" "$work/block"; done
    head -c $((1 << 20)) "$work/block" >"$work/mib"
    for ((i = 0; i < 512; i++)); do cat "$work/mib"; done >"$base/big.src"
    rm "$work/block" "$work/mib"
    declare -A times=()
    for ((r = 0; r < runs; r++)); do
      for tool in korvan-in-place korvan; do
        cp "$base/big.src" "$base/big" && sync
        t0=$(now)
        if [[ $tool == korvan ]]; then korvan "$base/big" "$base/big"; else korvan-in-place "$base/big"; fi
        t1=$(now)
        times[$tool]+="$((t1 - t0)) "
      done
    done
    for tool in korvan-in-place korvan; do
      printf '%-6s %-7s %-27s' "$fs" "512MiB" "$tool"
      tr ' ' '\n' <<<"${times[$tool]}" | grep . | summary
    done
    unset times
    rm -f "$base/big" "$base/big.src"
  fi
done
