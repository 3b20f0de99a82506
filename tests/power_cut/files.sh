# shellcheck shell=bash
# Shared by the host sides of the power-cut and crash-state tests: the file
# they convert, what a folder read back after a cut holds, and the kernel.

# Writes $1/original, about $2 bytes of CRLF lines of varied lengths, and
# $1/converted, what the tool makes of it; sets old_sum, new_sum and
# empty_sum, the SHA-256 of each and of nothing.
make_files() {
  awk -v size="$2" 'BEGIN { for (i = 0; n < size; ++i) { s = sprintf("line %d of the original, %*s\r\n", i, i % 61, "x"); printf "%s", s; n += length(s) } }' \
    >"$1/original"
  tr -d '\r' <"$1/original" >"$1/converted"
  old_sum=$(sha256sum <"$1/original" | cut -d' ' -f1)
  new_sum=$(sha256sum <"$1/converted" | cut -d' ' -f1)
  empty_sum=$(sha256sum </dev/null | cut -d' ' -f1)
}

# For a run to a second name: writes $1/prior, the bytes that name holds
# before the run (about $2 bytes of LF lines, none of them the input's), and
# from then on old means those and input the original's: sets old_sum to
# prior's SHA-256 and input_sum to the original's.
make_prior() {
  awk -v size="$2" 'BEGIN { for (i = 0; n < size; ++i) { s = sprintf("what the output held before, line %d\n", i); printf "%s", s; n += length(s) } }' \
    >"$1/prior"
  input_sum=$old_sum
  old_sum=$(sha256sum <"$1/prior" | cut -d' ' -f1)
}

# For korvan-in-place on a batch: writes, for each of x, y and z, $1/x.orig,
# about $2 bytes of CRLF lines of its own (y 64 KiB more, z 128 KiB more, so
# that no file's bytes are another's), and $1/x.conv, what the tool makes of
# it; sets batch_sums, each SHA-256 mapped to x:old, x:new, y:old... The
# batch converts a/x.txt, a/y.txt and b/z.txt (batch_files).
batch_files=(a/x.txt a/y.txt b/z.txt)
make_batch() {
  local t size=$2
  declare -gA batch_sums=()
  for t in x y z; do
    awk -v size="$size" -v tag="$t" 'BEGIN { for (i = 0; n < size; ++i) { s = sprintf("line %d of %s, %*s\r\n", i, tag, i % 53, "x"); printf "%s", s; n += length(s) } }' \
      >"$1/$t.orig"
    tr -d '\r' <"$1/$t.orig" >"$1/$t.conv"
    batch_sums[$(sha256sum <"$1/$t.orig" | cut -d' ' -f1)]=$t:old
    batch_sums[$(sha256sum <"$1/$t.conv" | cut -d' ' -f1)]=$t:new
    size=$((size + 65536))
  done
  empty_sum=$(sha256sum </dev/null | cut -d' ' -f1)
}

# What a folder's listing says of the batch: "x=KIND,y=KIND,z=KIND" for
# a/x.txt, a/y.txt and b/z.txt, each old or new (its own bytes), missing,
# empty, mixed:SIZE, or another file's (y:old...); then "+left:NAME=KIND"
# for each other file, KIND as batch_sums says (x:new...), empty or
# mixed:SIZE.
batch_verdict() {
  local name size sum what i t left="" results=()
  results=(missing missing missing)
  while read -r name size sum; do
    [[ $name != a/ && $name != b/ ]] || continue
    if [[ -n ${batch_sums[$sum]:-} ]]; then
      what=${batch_sums[$sum]}
    elif [[ $sum == "$empty_sum" ]]; then
      what=empty
    else
      what=mixed:$size
    fi
    for i in "${!batch_files[@]}"; do
      [[ $name == "${batch_files[i]}" ]] || continue
      t=${batch_files[i]##*/}
      t=${t%.txt}
      # Its own bytes are old or new; another file's keep their tag.
      [[ $what != "$t":* ]] || what=${what#*:}
      results[i]=$what
      continue 2
    done
    left+="+left:$name=$what"
  done
  echo "x=${results[0]},y=${results[1]},z=${results[2]}$left"
}

# Judges a batch verdict $2 read by $1; $3 is during or after (the cut came
# before or after the status was printed), $4 the status. As in place, each
# file old or new, all new after status 0; during the run a file's whole
# converted bytes may be left beside it under `.korvan-` and six letters,
# while it holds its old bytes, one at most per file. Prints what is wrong,
# or nothing.
batch_judge() {
  local reader=$1 files=${2%%+*} left=${2#"${2%%+*}"} when=$3 status=$4 entry t f kind seen=" "
  for entry in ${files//,/ }; do
    t=${entry%%=*}
    kind=${entry#*=}
    case $kind in
      old) [[ $when == during || $status != 0 ]] || echo "$reader: $t old after status 0" ;;
      new) ;;
      *) echo "$reader: $t $kind" ;;
    esac
  done
  for entry in ${left//+left:/ }; do
    if [[ $when != during || ! $entry =~ ^([ab])/\.korvan-[^/=]{6}=([xyz]):new$ ]]; then
      echo "$reader: left $entry"
      continue
    fi
    t=${BASH_REMATCH[2]}
    for f in "${batch_files[@]}"; do
      [[ $f != */$t.txt ]] || break
    done
    [[ $f == "${BASH_REMATCH[1]}"/* ]] || echo "$reader: left $entry, not in $f's folder"
    [[ ,$files, == *",$t=old,"* ]] || echo "$reader: left $entry beside $f, which is not old"
    [[ $seen != *" $t "* ]] || echo "$reader: left more than one file for $f"
    seen+="$t "
  done
}

# What bytes of size $1 and SHA-256 $2 are: old, new, empty, input (a second
# name's input, as it was) or mixed:SIZE.
kind() {
  case $2 in
    "$old_sum") echo old ;;
    "$new_sum") echo new ;;
    "$empty_sum") echo empty ;;
    "${input_sum:-}") echo input ;;
    *) echo "mixed:$1" ;;
  esac
}

# What a folder's listing (lines "name size sum", from entries.sh) says: the
# file's kind, or missing, then "+left:NAME=KIND" for each other entry; for a
# run to a second name (input_sum set), then "@in=KIND", the input's kind.
verdict() {
  local name size sum what=missing left="" input=missing
  while read -r name size sum; do
    if [[ $name == file ]]; then
      what=$(kind "$size" "$sum")
    elif [[ $name == in && -n ${input_sum:-} ]]; then
      input=$(kind "$size" "$sum")
    else
      left+="+left:$name=$(kind "$size" "$sum")"
    fi
  done
  echo "$what$left${input_sum:+@in=$input}"
}

# Boots Debian's user-mode kernel in the background, in a process group of its
# own (job control), with the host's root as its root, init $1 given the
# kernel parameter $2 (NAME=VALUE, which the kernel hands to init), its
# console to $3, and the images after those as its disks. Preloads
# $work/xstate_shim.so, without which the kernel cannot start a process on a
# CPU with AVX-512 or AMX. Sets uml_pid.
boot_kernel() {
  local init=$1 param=$2 console=$3 disks=() i=0 image
  shift 3
  for image in "$@"; do
    disks+=("ubd$i=$image")
    i=$((i + 1))
  done
  set -m
  # pty.legacy_count=0: the old-style terminals took most of the boot time.
  # uml_dir: the kernel's control socket, left behind when it is killed.
  LD_PRELOAD=$work/xstate_shim.so linux.uml root=/dev/root rootfstype=hostfs rootflags=/ rw \
    mem=192M pty.legacy_count=0 uml_dir="$work/uml" init="$init" "$param" "${disks[@]}" \
    con0=null,fd:1 con=null </dev/null >"$console" 2>&1 &
  uml_pid=$!
  set +m
}
