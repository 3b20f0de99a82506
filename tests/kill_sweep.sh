#!/usr/bin/env bash
# A signal at every system call of an in-place run.
#
#   tests/kill_sweep.sh KORVAN [ext4|tmpfs]...
#
# Traces one `KORVAN f f` with strace to list its system calls; then, for each
# call (its name and occurrence K), runs `strace -f -e
# inject=NAME:signal=SIG:when=K KORVAN f f` on a fresh copy of f, once with
# SIGKILL and once with SIGTERM. After each, f must hold exactly its old bytes
# or exactly the converted ones (the converted ones when the run ended with
# status 0). SIGTERM must leave no other file in the folder at any point;
# SIGKILL may leave the new file behind only at the points listed in
# leaves_file below, and the run fails when the points found differ from that
# list, either way. Each file system is mounted for the run, in a folder of its
# own: ext4 on a loop image, tmpfs (default: both). Needs root and strace.
set -euo pipefail

# The points where a SIGKILL leaves the new file behind, as NAME:K, K counting
# the calls of NAME from the tool's first use of the file's name (the calls of
# process start-up before it differ between static and dynamic builds): from
# the linkat that names the unnamed new file to the unlinkat of the original,
# which the exchange has put under the new file's name (the old bytes there
# from renameat2 on, the new ones at the file's own name). Between the two, the
# original is looked at once more: its name (newfstatat), the watch's events
# (read) and its size and time of last write (newfstatat).
leaves_file=(fsync:2 close:1 renameat2:1 newfstatat:12 read:4 newfstatat:13 unlinkat:1)

(($# >= 1)) || { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
korvan=$(realpath "$1")
shift
[[ -x $korvan ]] || { echo "not an executable: $korvan" >&2; exit 2; }
filesystems=("$@")
((${#filesystems[@]})) || filesystems=(ext4 tmpfs)

work=$(mktemp -d)
cleanup() {
  local m
  for m in "$work"/mnt-*; do
    if mountpoint -q "$m"; then umount "$m"; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a command as a user's shell would: every signal at its default
# action and none blocked, whatever this script inherited (strace passes both
# on; an ignored SIGTERM would make every SIGTERM point pass).
as_a_shell_would=(env --default-signal perl -MPOSIX -e
  'sigprocmask(SIG_SETMASK, POSIX::SigSet->new) or die "sigprocmask: $!"; exec @ARGV or die "exec: $!"')

name=in-place.txt
printf 'first line\r\nsecond\r\n\r\nlast, no line end' >"$work/old"
tr -d '\r' <"$work/old" >"$work/new"

# Runs the tool in place in folder $1 on a fresh copy, with any strace options
# in the rest; prints "status;result;left" (result: old, new or other; left:
# the other names in the folder, space-separated).
run_once() {
  local folder=$1 status=0 result=other left="" entry
  shift
  rm -rf "$folder"
  mkdir "$folder"
  cp "$work/old" "$folder/$name"
  (cd "$folder" && "${as_a_shell_would[@]}" strace -f -qq -o /dev/null "$@" "$korvan" "$name" "$name") 2>/dev/null ||
    status=$?
  if cmp -s "$folder/$name" "$work/old"; then
    result=old
  elif cmp -s "$folder/$name" "$work/new"; then
    result=new
  fi
  for entry in "$folder"/* "$folder"/.[!.]* "$folder"/..?*; do
    [[ -e $entry || -L $entry ]] && [[ ${entry##*/} != "$name" ]] && left+=" ${entry##*/}"
  done
  echo "$status;$result;${left# }"
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for fs in "${filesystems[@]}"; do
  mnt="$work/mnt-$fs"
  mkdir "$mnt"
  case $fs in
    ext4)
      truncate -s 64M "$work/ext4.img"
      mkfs.ext4 -q -F "$work/ext4.img"
      mount -o loop "$work/ext4.img" "$mnt"
      ;;
    tmpfs) mount -t tmpfs -o size=16M tmpfs "$mnt" ;;
    *) echo "unknown file system $fs" >&2; exit 2 ;;
  esac
  folder="$mnt/d"

  # The calls of one whole run, in order, each as NAME:K (K counted from the
  # start of the process, as strace's "when" counts).
  mkdir "$mnt/trace"
  cp "$work/old" "$mnt/trace/$name"
  (cd "$mnt/trace" && "${as_a_shell_would[@]}" strace -f -qq -o "$work/trace" "$korvan" "$name" "$name")
  cmp -s "$mnt/trace/$name" "$work/new" || { echo "the traced run did not convert the file" >&2; exit 1; }
  declare -A seen=() base=()
  calls=()
  labels=()
  lines=()
  landmark=""
  while read -r line; do
    line=${line#[0-9]* }
    line=${line# }
    [[ $line =~ ^([a-z0-9_]+)\( ]] || continue
    call=${BASH_REMATCH[1]}
    if [[ -z $landmark && $call != execve && $line == *"\"$name\""* ]]; then
      landmark=${#calls[@]}
      for c in "${!seen[@]}"; do base[$c]=${seen[$c]}; done
    fi
    seen[$call]=$((${seen[$call]:-0} + 1))
    calls+=("$call:${seen[$call]}")
    lines+=("$line")
    if [[ -n $landmark ]]; then
      labels+=("$call:$((seen[$call] - ${base[$call]:-0}))")
    else
      labels+=("start-up $call:${seen[$call]}")
    fi
  done <"$work/trace"
  [[ -n $landmark ]] || { echo "the trace never names $name" >&2; exit 1; }
  echo "== $fs: ${#calls[@]} system calls, $landmark of them before the tool first names the file"

  # A signal at each of them.
  left_at=()
  left_lines=()
  for i in "${!calls[@]}"; do
    call=${calls[i]}
    # The start itself: strace injects nothing there.
    [[ $call != execve:* ]] || continue
    label=${labels[i]}
    IFS=';' read -r status result left <<<"$(run_once "$folder" -e "inject=${call%%:*}:signal=KILL:when=${call##*:}")"
    [[ $status == 137 ]] || fail "$fs, SIGKILL at $label: status $status, not 137 (the signal missed its call)"
    [[ $result == old || $result == new ]] || fail "$fs, SIGKILL at $label: the file is neither old nor new"
    if [[ -n $left ]]; then
      left_at+=("$label")
      left_lines+=("  $label  ${lines[i]}")
    fi
    kill_result="$result${left:+ + $left}"

    IFS=';' read -r status result left <<<"$(run_once "$folder" -e "inject=${call%%:*}:signal=TERM:when=${call##*:}")"
    # The tool ends by the signal, unless it came at the very last call, which ends the process first.
    if [[ $status == 0 && $call == exit_group:* ]]; then
      [[ $result == new ]] || fail "$fs, SIGTERM at $label: status 0 but the file is $result"
    elif [[ $status == 143 ]]; then
      [[ $result == old || $result == new ]] || fail "$fs, SIGTERM at $label: the file is neither old nor new"
    else
      fail "$fs, SIGTERM at $label: status $status, not 143"
    fi
    [[ -z $left ]] || fail "$fs, SIGTERM at $label left $left"
    printf '%-28s SIGKILL: %-30s SIGTERM: %s %s\n' "$label" "$kill_result" "$status" "$result${left:+ + $left}"
  done

  if [[ "${left_at[*]}" != "${leaves_file[*]}" ]]; then
    fail "$fs: SIGKILL left a file at [${left_at[*]}], expected at [${leaves_file[*]}]; the calls:"
    printf '%s\n' "${left_lines[@]}"
  else
    echo "$fs: SIGKILL left a file at exactly the ${#leaves_file[@]} expected points: ${leaves_file[*]}"
  fi
  unset seen base
  umount "$mnt"
done

if ((failures)); then
  echo "kill sweep FAILED: $failures"
  exit 1
fi
echo "kill sweep passed on ${filesystems[*]}"
