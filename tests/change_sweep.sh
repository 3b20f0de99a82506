#!/usr/bin/env bash
# A change to the original after every system call of an in-place run that
# has no inotify watch.
#
#   tests/change_sweep.sh KORVAN_DYNAMIC FAULT_SHIM [ext4|ext4-128|tmpfs]...
#
# KORVAN_DYNAMIC is the tool linked dynamically, FAULT_SHIM the fault library
# (tests/fault_shim.cpp), preloaded with KORVAN_FAULT_NO_WATCH=1 so that no
# inotify instance can be had. One `KORVAN f f` is traced to list its system
# calls; then, for each call from the tool's first use of the file's name to
# the last one before the original is removed (NAME, its occurrence K), the
# run is made again on a fresh f under `strace -e
# inject=NAME:signal=STOP:when=K`: the tool stops right after that call, this
# script changes the original (found by its inode number, under whichever
# name it has then), and lets the tool go on (SIGCONT). The changes, each at
# every point:
#   chmod    chmod 600
#   xattr    setfattr -n user.x -v y
#   write    one byte overwritten, same size, its time of last write put back
# A change is lost when the run ends with status 0 and f does not show it (the
# mode, the attribute, or the converted written bytes). One made after the
# last read of the original (pread64), in the look that follows the exchange,
# may be: the original is removed right after that look, as any save through
# a new file would; such points are counted apart ("late"). A loss anywhere
# else fails. Status 1 must say
# "file changed while being converted" and leave f the original with the
# change; another status-1 message ("failed") must leave them too. Anything
# else fails. File systems, each mounted for the run: ext4
# on a loop image, ext4-128 the same with 128-byte inodes (times in whole
# seconds), tmpfs (default: all three). Needs root, strace and setfattr.
set -euo pipefail

(($# >= 2)) || { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
korvan=$(realpath "$1")
shim=$(realpath "$2")
shift 2
[[ -x $korvan ]] || { echo "not an executable: $korvan" >&2; exit 2; }
[[ -f $shim ]] || { echo "no fault library: $shim" >&2; exit 2; }
filesystems=("$@")
((${#filesystems[@]})) || filesystems=(ext4 ext4-128 tmpfs)
kinds=(chmod xattr write)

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
# action and none blocked, whatever this script inherited.
as_a_shell_would=(env --default-signal perl -MPOSIX -e
  'sigprocmask(SIG_SETMASK, POSIX::SigSet->new) or die "sigprocmask: $!"; exec @ARGV or die "exec: $!"')
# The library goes to the tool only, not to strace.
tool_env=(-E "LD_PRELOAD=$shim" -E KORVAN_FAULT_NO_WATCH=1)

name=f
printf 'first line\r\nsecond\r\n\r\nlast, no line end' >"$work/old"
tr -d '\r' <"$work/old" >"$work/new"
{ printf X; tail -c +2 "$work/old"; } >"$work/written"
tr -d '\r' <"$work/written" >"$work/written-new"

# Makes change $1 to the file with inode $2 in folder $3; false when it is gone.
change() {
  local kind=$1 inode=$2 folder=$3 path mtime
  path=$(find "$folder" -maxdepth 1 -inum "$inode" -print -quit)
  [[ -n $path ]] || return 1
  case $kind in
    chmod) chmod 600 "$path" ;;
    xattr) setfattr -n user.x -v y "$path" ;;
    write)
      mtime=$(stat -c %.9Y "$path")
      printf X | dd of="$path" bs=1 count=1 conv=notrunc status=none
      touch -m -d "@$mtime" "$path"
      ;;
  esac
}

# Whether f in folder $2 shows change $1.
shows() {
  local f=$2/$name
  case $1 in
    chmod) [[ $(stat -c %a "$f") == 600 ]] ;;
    xattr) [[ $(getfattr --only-values -n user.x "$f" 2>/dev/null) == y ]] ;;
    write) cmp -s "$f" "$work/written" || cmp -s "$f" "$work/written-new" ;;
  esac
}

# Runs the tool in place in folder $1 on a fresh copy, stopped after call $2
# (NAME:K) to make change $3; prints "status;outcome" (outcome: lost, kept,
# refused, gone when the original was no longer there to change, or what else
# went wrong).
run_once() {
  local folder=$1 call=$2 kind=$3 status=0 pid inode child="" i gone=0
  rm -rf "$folder"
  mkdir "$folder"
  cp "$work/old" "$folder/$name"
  inode=$(stat -c %i "$folder/$name")
  : >"$work/stops"
  # strace says when the stop has taken hold; only the call stopped at is traced.
  (cd "$folder" && exec "${as_a_shell_would[@]}" strace -f -qq -o "$work/stops" \
    -e "trace=${call%%:*}" -e "inject=${call%%:*}:signal=STOP:when=${call##*:}" "${tool_env[@]}" \
    "$korvan" "$name" "$name" 2>"$work/err") &
  pid=$!
  for ((i = 0; i < 3000; i++)); do
    child=$(sed -n 's/^\([0-9]*\) *--- stopped by SIGSTOP ---$/\1/p' "$work/stops")
    [[ -z $child ]] || break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  if [[ -n $child ]]; then
    change "$kind" "$inode" "$folder" || gone=1
    kill -CONT "$child"
  elif kill -0 "$pid" 2>/dev/null; then
    # Stopped unseen, or hung: ended, and reported as never stopped.
    child=$(cat /proc/$pid/task/*/children 2>/dev/null) || true
    kill -KILL $child "$pid" 2>/dev/null || true
    child=""
  fi
  wait "$pid" || status=$?
  if [[ -z $child ]]; then
    echo "$status;never stopped"
  elif ((gone)); then
    echo "$status;gone"
  elif [[ $status == 0 ]]; then
    if ! cmp -s "$folder/$name" "$work/new" && ! cmp -s "$folder/$name" "$work/written-new"; then
      echo "$status;status 0, converted wrongly"
    elif shows "$kind" "$folder"; then
      echo "$status;kept"
    else
      echo "$status;lost"
    fi
  elif [[ $status == 1 ]] && grep -q "file changed while being converted" "$work/err" &&
    shows "$kind" "$folder" &&
    { cmp -s "$folder/$name" "$work/old" || cmp -s "$folder/$name" "$work/written"; }; then
    echo "$status;refused"
  elif [[ $status == 1 ]] && shows "$kind" "$folder" && cmp -s "$folder/$name" "$work/old"; then
    # Failed for another reason (the attribute copy meeting the change), the original kept.
    echo "$status;failed"
  else
    echo "$status;$(tr '\n' ' ' <"$work/err")"
  fi
}

failures=0
for fs in "${filesystems[@]}"; do
  mnt="$work/mnt-$fs"
  mkdir "$mnt"
  case $fs in
    ext4 | ext4-128)
      truncate -s 64M "$work/$fs.img"
      if [[ $fs == ext4-128 ]]; then
        mkfs.ext4 -q -F -I 128 "$work/$fs.img"
      else
        mkfs.ext4 -q -F "$work/$fs.img"
      fi
      mount -o loop "$work/$fs.img" "$mnt"
      ;;
    tmpfs) mount -t tmpfs -o size=16M tmpfs "$mnt" ;;
    *) echo "unknown file system $fs" >&2; exit 2 ;;
  esac
  folder="$mnt/d"

  # The calls of one whole run, as NAME:K (K counted from the start of the
  # process, as strace's "when" counts), from the first that names the file
  # to the last before the removal of the original.
  mkdir "$mnt/trace"
  cp "$work/old" "$mnt/trace/$name"
  (cd "$mnt/trace" && "${as_a_shell_would[@]}" strace -f -qq -o "$work/trace" "${tool_env[@]}" \
    "$korvan" "$name" "$name")
  cmp -s "$mnt/trace/$name" "$work/new" || { echo "the traced run did not convert the file" >&2; exit 1; }
  declare -A seen=()
  points=()
  last_read=""
  started=""
  while read -r line; do
    # The process id, padded to five places by as many blanks, then the call.
    [[ $line =~ ^[0-9]+[[:blank:]]+(([a-z0-9_]+)\(.*)$ ]] || continue
    line=${BASH_REMATCH[1]}
    call=${BASH_REMATCH[2]}
    seen[$call]=$((${seen[$call]:-0} + 1))
    [[ -z $started && $call != execve && $line == *"\"$name\""* ]] && started=1
    [[ $call == unlinkat && $line == *'".korvan-'* ]] && break
    [[ -n $started ]] && points+=("$call:${seen[$call]}")
    [[ $call == pread64 ]] && last_read=${#points[@]}
  done <"$work/trace"
  [[ -n ${last_read:-} ]] || { echo "the traced run never read the original again" >&2; exit 1; }
  ((${#points[@]})) || { echo "no calls found to stop at" >&2; exit 1; }
  echo "== $fs: a change after each of ${#points[@]} calls"

  for kind in "${kinds[@]}"; do
    declare -A count=()
    lost_at=()
    for i in "${!points[@]}"; do
      call=${points[i]}
      IFS=';' read -r status outcome <<<"$(run_once "$folder" "$call" "$kind")"
      [[ $outcome == lost ]] && ((i + 1 >= last_read)) && outcome=late
      case $outcome in
        kept | refused | failed | gone | late) ;;
        lost) lost_at+=("$call") ;;
        *)
          echo "FAIL: $fs, $kind after $call: status $status: $outcome"
          failures=$((failures + 1))
          outcome=other
          ;;
      esac
      count[$outcome]=$((${count[$outcome]:-0} + 1))
    done
    printf '%-9s %-6s points %3d: refused %3d, failed %d, kept %3d, gone %d, late %d, lost %d, other %d%s\n' \
      "$fs" "$kind" "${#points[@]}" "${count[refused]:-0}" "${count[failed]:-0}" "${count[kept]:-0}" \
      "${count[gone]:-0}" "${count[late]:-0}" "${count[lost]:-0}" "${count[other]:-0}" \
      "${lost_at[*]:+ (lost after: ${lost_at[*]})}"
    failures=$((failures + ${count[lost]:-0}))
    unset count
  done
  unset seen
  umount "$mnt"
done

if ((failures)); then
  echo "change sweep FAILED: $failures"
  exit 1
fi
echo "change sweep passed on ${filesystems[*]}: no change lost"
