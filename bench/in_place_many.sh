#!/usr/bin/env bash
# Many files converted in place: korvan-in-place against the least that the
# job takes, and against its peers, side by side in one run.
#
# The floor is bench/bare_replace.cpp (built here, g++ -O2 -static): per file
# open, read, drop CRs with a plain loop, write a new file in the same
# folder, rename it over; with no flush on tmpfs, and on ext4 once with the
# flushes korvan-in-place makes (each new file, then each folder) and once
# with the folders' only. Peers: `sed -i 's/\r$//'` and
# `find . -type f -exec korvan {} {} \;`.
#
# Trees (bench/crlf_tree.py): 2,000 CRLF files of 100 B to 64 KiB, sizes
# log-uniform, in one folder and in 20; and the same trees CR-free, which
# korvan-in-place reads and leaves as they are, against `cat` reading them.
# On a tmpfs and on ext4 (a loop file). On ext4 also "dirty": the tree just
# copied, its pages not yet written out, as a tree is right after a checkout.
# Where korvan-in-place has --check, that too, against `grep -l $'\r'`.
# One 512 MiB CRLF file: korvan-in-place against `korvan f f` and the floor.
# Beside the ext4 figures, the disk's fsync latency (a 4 KiB write and
# fsync, median of 200).
#
# Each run gets a fresh copy of the tree (or file), made and flushed (sync)
# before the clock starts, except the dirty ones, whose copy is not flushed;
# every result is checked once against the CR-free tree. Each round runs
# every command once, in a new random order, so that a noisy spell of the
# shared machine hits them alike and none always follows the same one.
# Prints, per case, the median wall time of the runs with the lowest and
# highest, then each ratio: the median over rounds of the two commands'
# times in the same round, with the lowest and highest.
#
# usage (as root, for the mounts): bench/in_place_many.sh [build folder]
#   build folder: default build/release (korvan and korvan-in-place in it).
#   KORVAN_BENCH_RUNS: runs per case (default 11).
#   KORVAN_BENCH_FIND_RUNS: runs of find -exec korvan, which starts a process
#   per file (default as KORVAN_BENCH_RUNS; 0 leaves it out). Never run on
#   trees of more than 2,000 files.
#   KORVAN_BENCH_BIG=0 leaves out the 512 MiB file.
#   KORVAN_BENCH_FILES: files a tree (default 2000; CI's smoke run takes fewer).
#   KORVAN_BENCH_LARGE=1 adds trees of 20,000 and 200,000 files (about 10
#   KiB each: the file systems grow to hold three such trees), or a list of
#   counts, e.g. KORVAN_BENCH_LARGE=20000.
#   KORVAN_BENCH_DIRTY=1 adds, on ext4, one small CRLF file converted right
#   after another program wrote 1 GiB that is not yet written out (dd, no
#   flush; again every run): `korvan-in-place one.txt` against
#   `korvan one.txt one.txt` and the floor.
#   CXX: the compiler for the floor (default g++).
# Needs python3, bash 5, and a compiler for C++20.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-build/release}")
runs=${KORVAN_BENCH_RUNS:-11}
find_runs=${KORVAN_BENCH_FIND_RUNS:-$runs}
big=${KORVAN_BENCH_BIG:-1}
dirty_one=${KORVAN_BENCH_DIRTY:-0}
counts=("${KORVAN_BENCH_FILES:-2000}")
case ${KORVAN_BENCH_LARGE:-0} in
  0 | "") ;;
  1) counts+=(20000 200000) ;;
  *) read -ra extra <<<"${KORVAN_BENCH_LARGE//,/ }" && counts+=("${extra[@]}") ;;
esac
most=0
for count in "${counts[@]}"; do ((count > most)) && most=$count; done
export PATH="$build:$PATH"
command -v korvan-in-place korvan >/dev/null

work=$(mktemp -d)
cleanup() {
  cd /
  umount "$work/tmpfs" 2>/dev/null || true
  umount "$work/ext4" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
bare=$work/bare_replace
"${CXX:-g++}" -O2 -std=c++20 -static -o "$bare" "$here/bare_replace.cpp"

# Room for a tree, its CR-free twin and the copy being converted (about 12
# KiB a file each, with the blocks' rounding), or for the 512 MiB file twice
# and the 1 GiB of the dirty file.
gib=$((most * 36 / 1048576 + 3))
mkdir "$work/tmpfs" "$work/ext4"
mount -t tmpfs -o "size=${gib}g" tmpfs "$work/tmpfs"
truncate -s "${gib}G" "$work/ext4.img"
inodes=()
((most <= 2000)) || inodes=(-N $((most * 4 + 100000)))
mkfs.ext4 -q -F "${inodes[@]}" "$work/ext4.img"
mount -o loop "$work/ext4.img" "$work/ext4"

# Whether this korvan-in-place has --check: it must name the file with a CR,
# not the one without, and leave it as it was.
check=0
probe=$work/probe
mkdir "$probe"
printf 'a\r\n' >"$probe/cr"
printf 'a\n' >"$probe/lf"
said=$(cd "$probe" && korvan-in-place --check cr lf 2>&1) || true
if [[ $said == cr ]] && grep -q $'\r' "$probe/cr"; then
  check=1
else
  echo "no --check rows: korvan-in-place --check cr lf printed '${said//$'\n'/\\n}', not 'cr'$(
    grep -q $'\r' "$probe/cr" || echo ', and converted cr')"
fi
rm -rf "$probe"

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

# What each command is: sets label; tree (crlf or lf: the tree it runs on,
# in $base/run) or file (the one file it converts); prep (clean: copied and
# flushed; dirty: copied, not flushed; ballast: and then 1 GiB written beside
# it, not flushed); verify (converted, unchanged, list: prints the files
# with a CR, or none); and cmd: on a tree, the command the file names follow
# (a prefix), else the whole command.
describe() {
  local tool=${1%-dirty}
  prep=clean
  [[ $1 == *-dirty ]] && prep=dirty
  tree=crlf file= verify=converted
  case $tool in
    korvan-in-place) cmd='korvan-in-place' ;;
    bare) cmd="'$bare'" ;;
    bare-each-folders) cmd="'$bare' --fsync-each --fsync-folders" ;;
    bare-folders) cmd="'$bare' --fsync-folders" ;;
    sed) cmd="sed -i 's/\\r\$//'" ;;
    find-korvan) cmd='find . -type f -exec korvan {} {} \;' ;;
    lf-korvan-in-place) tree=lf verify=unchanged cmd='korvan-in-place' ;;
    lf-cat) tree=lf verify=none cmd='cat' ;;
    check-korvan-in-place) verify=list cmd='korvan-in-place --check' ;;
    check-grep) verify=list cmd='grep -l "$CR"' ;;
    lf-check-korvan-in-place) tree=lf verify=list cmd='korvan-in-place --check' ;;
    lf-check-grep) tree=lf verify=list cmd='grep -l "$CR"' ;;
    big-korvan-in-place) file=big cmd='korvan-in-place big' ;;
    big-korvan) file=big cmd='korvan big big' ;;
    big-bare) file=big cmd="'$bare' big" ;;
    big-bare-each-folders) file=big cmd="'$bare' --fsync-each --fsync-folders big" ;;
    one-korvan-in-place) file=one.txt prep=ballast cmd='korvan-in-place one.txt' ;;
    one-korvan) file=one.txt prep=ballast cmd='korvan one.txt one.txt' ;;
    one-bare-each-folders) file=one.txt prep=ballast cmd="'$bare' --fsync-each --fsync-folders one.txt" ;;
    *) echo "no such command: $1" >&2; exit 1 ;;
  esac
  # The label: the command, and before it what it runs on.
  label=${tool#lf-}
  label=${label#big-}
  label=${label#one-}
  label=${label#check-}
  case $label in
    bare-each-folders) label='bare --fsync-each --fsync-folders' ;;
    bare-folders) label='bare --fsync-folders' ;;
    sed) label='sed -i' ;;
    find-korvan) label='find -exec korvan {} {} \;' ;;
  esac
  if [[ $tool == *check-* ]]; then
    label=${label/korvan-in-place/korvan-in-place --check}
    label=${label/grep/grep -l CR}
  fi
  [[ $verify != unchanged && $verify != none && $tree == crlf ]] || label="CR-free: $label"
  [[ $prep != dirty ]] || label="dirty: $label"
  [[ -z $file ]] || label=${cmd//\'$bare\'/bare}
  return 0
}

# Runs one command once, in $base: the clock reads its whole sh -c (which
# every command pays alike). Sets elapsed (µs). A first run is checked.
run_one() {
  local tool=$1 first=$2 status=0 start end full
  describe "$tool"
  if [[ -z $file ]]; then
    rm -rf "$base/run"
    [[ $prep == dirty ]] && sync
    cp -a "$base/src/$tree" "$base/run"
    [[ $prep == dirty ]] || sync
    cd "$base/run"
    if [[ $cmd == find* ]]; then
      full=$cmd
    elif ((many)); then
      # Past what one command line holds: in as few commands as fit.
      full="xargs -d '\\n' -s 1000000 -a \"\$LIST\" $cmd"
    else
      full="$cmd \$FILES"
    fi
  else
    cp "$base/$file.src" "$base/$file"
    if [[ $prep == ballast ]]; then
      rm -f "$base/ballast"
      sync
      dd if=/dev/zero of="$base/ballast" bs=1M count=1024 status=none
    else
      sync
    fi
    cd "$base"
    full=$cmd
  fi
  local names=$files out=/dev/null
  ((many)) && names=
  # Only the lists are kept, to be checked: cat's output is not written.
  [[ $verify != list ]] || out=$work/out
  start=$EPOCHREALTIME
  FILES=$names LIST=$work/list CR=$'\r' sh -c "$full" >"$out" 2>"$work/err" || status=$?
  end=$EPOCHREALTIME
  cd "$work"
  elapsed=$((${end/./} - ${start/./}))
  # grep -l finds none in a CR-free tree: status 1 (123 through xargs).
  local ok=0
  if [[ $verify == list ]]; then
    [[ $status =~ ^(0|1|123)$ ]] && ok=1
  else
    ((status == 0)) && ok=1
  fi
  if ((!ok)); then
    echo "$label: failed ($status): $(head -c 500 "$work/err")" >&2
    exit 1
  fi
  ((first)) || return 0
  local wrong=
  case $verify in
    converted | unchanged)
      if [[ -n $file ]]; then
        cmp -s "$base/$file" "$base/$file.lf" || wrong="$file is not the CR-free file"
      else
        diff -r "$base/run" "$base/src/lf" >/dev/null || wrong="the tree is not the CR-free tree"
      fi
      ;;
    list)
      if [[ $tree == crlf ]]; then
        sort "$work/out" | cmp -s - "$work/list" || wrong="it did not print each file (each holds a CR)"
      else
        [[ ! -s $work/out ]] || wrong="it printed a CR-free file"
      fi
      diff -r "$base/run" "$base/src/$tree" >/dev/null || wrong="it changed the tree"
      ;;
  esac
  if [[ -n $wrong ]]; then
    echo "$label: $wrong" >&2
    exit 1
  fi
}

# run_case TITLE TOOL... -- A/B...: the tools' runs, round by round, then
# their times and the ratios A over B.
run_case() {
  local title=$1 tools=() ratios=() tool r k j t
  shift
  while (($#)) && [[ $1 != -- ]]; do tools+=("$1"); shift; done
  (($#)) && shift
  ratios=("$@")
  : >"$work/times"
  RANDOM=1
  for ((r = 0; r < runs; r++)); do
    local order=("${tools[@]}")
    for ((k = ${#order[@]} - 1; k > 0; k--)); do
      j=$((RANDOM % (k + 1)))
      t=${order[k]} order[k]=${order[j]} order[j]=$t
    done
    for tool in "${order[@]}"; do
      [[ $tool == find-korvan* ]] && ((r >= find_runs)) && continue
      run_one "$tool" $((r == 0))
      echo "$r $tool $elapsed" >>"$work/times"
    done
  done
  [[ ! -e $base/ballast ]] || { rm -f "$base/ballast"; sync; }
  : >"$work/labels"
  for tool in "${tools[@]}"; do describe "$tool"; echo "$tool $label" >>"$work/labels"; done
  echo
  echo "#### $title"
  echo
  awk -v ratios="${ratios[*]}" '
    function sorted(a, m,   i, j, t) {
      for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
        t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
      }
    }
    function median(a, m) { return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2 }
    FILENAME ~ /labels$/ { k = $1; $1 = ""; label[k] = substr($0, 2); order[++n] = k; next }
    { t[$1, $2] = $3 / 1000; if ($1 + 1 > rounds) rounds = $1 + 1; seen[$2] = 1 }
    END {
      print "| command | median ms | lowest | highest | runs |"
      print "|:---|---:|---:|---:|---:|"
      for (i = 1; i <= n; i++) {
        k = order[i]; if (!(k in seen)) continue
        m = 0; delete v
        for (r = 0; r < rounds; r++) if ((r, k) in t) v[++m] = t[r, k]
        sorted(v, m)
        printf "| %s | %.1f | %.1f | %.1f | %d |\n", label[k], median(v, m), v[1], v[m], m
      }
      c = split(ratios, pair, " ")
      if (c) {
        print ""
        print "| ratio, round by round | median | lowest | highest | rounds |"
        print "|:---|---:|---:|---:|---:|"
      }
      for (i = 1; i <= c; i++) {
        split(pair[i], ab, "/"); a = ab[1]; b = ab[2]
        if (!(a in seen) || !(b in seen)) continue
        m = 0; delete v
        for (r = 0; r < rounds; r++) if ((r, a) in t && (r, b) in t) v[++m] = t[r, a] / t[r, b]
        sorted(v, m)
        printf "| %s / %s | %.3f | %.3f | %.3f | %d |\n", label[a], label[b], median(v, m), v[1], v[m], m
      }
    }' "$work/labels" "$work/times"
}

echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs"
echo "korvan-in-place: $(command -v korvan-in-place); work tree at $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "$(date -u '+%Y-%m-%d %H:%M UTC'); load average $(cut -d' ' -f1-3 /proc/loadavg); $runs runs a case"

for fs in tmpfs ext4; do
  base=$work/$fs
  echo
  echo "### $fs"
  if [[ $fs == ext4 ]]; then
    echo
    fsync_latency "$base"
  fi
  for count in "${counts[@]}"; do
    for folders in 1 20; do
      rm -rf "$base/src"
      python3 "$here/crlf_tree.py" "$base/src" "$count" "$folders"
      sync
      (cd "$base/src/crlf" && find . -type f | sort) >"$work/list"
      files=$(<"$work/list")
      many=0
      (($(stat -c %s "$work/list") > 100000)) && many=1
      if [[ $fs == tmpfs ]]; then
        tools=(korvan-in-place bare sed)
        ratios=(korvan-in-place/bare korvan-in-place/sed)
      else
        tools=(korvan-in-place bare-each-folders bare-folders sed)
        ratios=(korvan-in-place/bare-each-folders korvan-in-place/bare-folders korvan-in-place/sed)
      fi
      ((count > 2000 || find_runs == 0)) || tools+=(find-korvan)
      tools+=(lf-korvan-in-place lf-cat)
      ratios+=(lf-korvan-in-place/lf-cat)
      if [[ $fs == ext4 ]]; then
        tools+=(korvan-in-place-dirty bare-each-folders-dirty bare-folders-dirty sed-dirty)
        ratios+=(korvan-in-place-dirty/bare-each-folders-dirty korvan-in-place-dirty/bare-folders-dirty
          korvan-in-place-dirty/sed-dirty)
      fi
      if ((check)); then
        tools+=(check-korvan-in-place check-grep lf-check-korvan-in-place lf-check-grep)
        ratios+=(check-korvan-in-place/check-grep lf-check-korvan-in-place/lf-check-grep)
      fi
      where="in one folder"
      ((folders == 1)) || where="in $folders folders"
      run_case "$fs: $count files $where ($(du -sb "$base/src/crlf" | awk '{ printf "%.1f MiB", $1 / 1048576 }') CRLF)" \
        "${tools[@]}" -- "${ratios[@]}"
    done
  done
  rm -rf "$base/run" "$base/src"
  files= many=0
  if ((big)); then
    awk 'BEGIN { for (i = 0; i < 8; i++) printf "%s\r\n", "a line of CRLF text, sixty-four bytes long with its line end.." }' >"$work/block"
    while (($(stat -c %s "$work/block") < (1 << 20))); do cat "$work/block" "$work/block" >"$work/block2" && mv "$work/block2" "$work/block"; done
    head -c $((1 << 20)) "$work/block" >"$work/mib"
    for ((i = 0; i < 512; i++)); do cat "$work/mib"; done >"$base/big.src"
    rm "$work/block" "$work/mib"
    tr -d '\r' <"$base/big.src" >"$base/big.lf"
    floor=big-bare
    [[ $fs == tmpfs ]] || floor=big-bare-each-folders
    run_case "$fs: one 512 MiB CRLF file" big-korvan-in-place big-korvan $floor -- \
      big-korvan-in-place/big-korvan big-korvan-in-place/$floor
    rm -f "$base/big" "$base/big.src" "$base/big.lf"
  fi
  if [[ $fs == ext4 ]] && ((dirty_one)); then
    for ((i = 0; i < 100; i++)); do
      printf '%s\r\n' 'a line of text in a file that came from another system, seventy bytes'
    done >"$base/one.txt.src"
    tr -d '\r' <"$base/one.txt.src" >"$base/one.txt.lf"
    run_case "ext4: one CRLF file of $(stat -c %s "$base/one.txt.src") bytes, just after 1 GiB not yet written out" \
      one-korvan-in-place one-korvan one-bare-each-folders -- \
      one-korvan-in-place/one-korvan one-korvan-in-place/one-bare-each-folders
    rm -f "$base/one.txt" "$base/one.txt.src" "$base/one.txt.lf"
  fi
done
