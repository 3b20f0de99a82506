#!/usr/bin/env bash
# Every state a power cut can leave on a disk that reorders writes between
# flushes, for one in-place run: `TOOL file file`, or korvan-in-place on a
# batch of files.
#
#   tests/crash_states/crash_states.sh TOOL [FS[:MOUNT_OPTIONS]]...
#
# For each file system, Debian's user-mode kernel (linux.uml) boots with the
# host's root as its root, a fresh image as its disk and a second image as a
# log. Its init (init.sh) puts dm-log-writes between the two, so that every
# write and flush reaching the disk is recorded in order; writes an 8.5 MiB
# CRLF file and flushes it; marks the log; runs `TOOL file file`; marks the log
# again once the status is printed, and once more after a window of
# CRASH_STATES_WINDOW seconds (default 5) in which the file system's own
# commits and write-back go on. replay.py then rebuilds the states a power
# cut could have left between the first mark and the last, a write longer
# than 1 MiB counting as 1 MiB pieces (a disk's largest request; xfs sends the
# whole 8 MiB file as one write): at each flush, the disk holds every write
# logged before it; between two flushes (an epoch), any subset of the epoch's
# writes may have reached it, except that an FUA write is down once logged,
# so a subset holding a later write holds it too. An epoch of at most
# CRASH_STATES_SMALL writes (default 8) gives every subset; a larger one gives
# each write dropped alone (or, with CRASH_STATES_DROPS set, that many of
# them, drawn at random) and CRASH_STATES_SAMPLE random subsets (default 32),
# drawn with CRASH_STATES_SEED (printed; the same seed draws the same subsets
# from the same log).
#
# Each state is read as after a reboot, twice: on the host (its fsck, then a
# read-only mount, which replays the journal or log; f2fs, which the host
# kernel lacks, only by fsck.f2fs), and by the user-mode kernel that wrote it,
# booted on up to 16 states at a time. Each time the file must hold exactly
# the old bytes or exactly the new ones; the new ones in every state a crash
# after status 0 can leave (one holding every FUA write logged before the
# status, or any state of a later epoch); and nothing else may be left in its
# folder, but for the whole new file under `.korvan-` and six letters in a
# state that only a crash before the status can leave. The log must also
# replay to the disk the kernel left, byte for byte.
#
# What the model leaves out: a write torn part way (each write, or 1 MiB
# piece, is down whole or not at all); two writes to the same sector
# reordered (the later one wins); a write still in flight at an FUA write's
# completion and logged after it, so an ordinary write is never held without
# the FUA writes of its epoch logged before it (dm-log-writes logs ordinary
# writes only at the next flush); a discard reads back as zeros; and a flush
# that a disk ignores.
#
# CRASH_STATES_FORM=batch runs TOOL, here korvan-in-place, on three CRLF
# files of 384 to 512 KiB, of bytes of their own, in two folders (d/a/x.txt,
# d/a/y.txt, d/b/z.txt), written and flushed before the first mark. Each file
# is judged as the one file is: exactly its own old or new bytes, the new ones
# in every state a crash after status 0 can leave; beside a file holding its
# old bytes, its whole new file under `.korvan-` and six letters, in its own
# folder, one at most, in a state only a crash before the status can leave;
# nothing else. CRASH_STATES_JOBS (default 1) is korvan-in-place's -j: with
# 2, two threads convert the files, each in groups of its own, and the same
# is judged, as none of it depends on which thread was where.
#
# TOOL runs inside the user-mode kernel: a static binary or a script, or one
# whose libraries the host has. Default file systems:
# ext4:commit=1,noauto_da_alloc xfs btrfs:commit=1 f2fs (f2fs skipped, saying
# so, where its modules do not load). Needs root (loop mounts), linux.uml
# (user-mode-linux), insmod (kmod), dmsetup, python3, a C compiler, and the
# tools of each file system (e2fsprogs, xfsprogs, btrfs-progs, f2fs-tools).
# The kernel runs with xstate_shim.c preloaded, without which it cannot start
# a process on a CPU with AVX-512 or AMX. Exit status 0 when every state
# passed; one summary line per file system.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# The init script's path goes on the kernel's command line, which splits at blanks.
[[ $here != *[[:space:]]* ]] || { echo "the test's folder has a blank in its path: $here" >&2; exit 2; }
# shellcheck source=../power_cut/entries.sh
source "$here/../power_cut/entries.sh"
# shellcheck source=../power_cut/files.sh
source "$here/../power_cut/files.sh"

(($# >= 1)) || { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
tool=$(realpath "$1")
shift
[[ -x $tool ]] || { echo "not an executable: $tool" >&2; exit 2; }
filesystems=("$@")
# shellcheck disable=SC2054 # the commas separate mount options
((${#filesystems[@]})) || filesystems=(ext4:commit=1,noauto_da_alloc xfs btrfs:commit=1 f2fs)
small=${CRASH_STATES_SMALL:-8}
sample=${CRASH_STATES_SAMPLE:-32}
drops=${CRASH_STATES_DROPS:-}
window=${CRASH_STATES_WINDOW:-5}
seed=${CRASH_STATES_SEED:-$((RANDOM * 32768 + RANDOM))}
form=${CRASH_STATES_FORM:-in-place}
[[ $form == in-place || $form == batch ]] || { echo "CRASH_STATES_FORM: in-place or batch, not $form" >&2; exit 2; }
jobs=${CRASH_STATES_JOBS:-1}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "CRASH_STATES_JOBS: a number of jobs, not $jobs" >&2; exit 2; }
echo "crash states: $form$([[ $form != batch ]] || echo " -j $jobs"), seed $seed (CRASH_STATES_SEED=$seed to replay), every subset of epochs up to $small writes, else ${drops:-every} write${drops:+s} dropped alone and $sample samples; tool $tool"

# A folder path without spaces: it goes on the kernel's command line.
work=$(mktemp -d /tmp/korvan-crash-XXXXXX)
uml_pid=""
loop=""
cleanup() {
  if [[ -n $uml_pid ]]; then kill -KILL -- "-$uml_pid" 2>/dev/null || true; fi
  mountpoint -q "$work/host" && umount "$work/host"
  [[ -z $loop ]] || losetup -d "$loop"
  [[ -n ${CRASH_STATES_KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir "$work/mnt" "$work/host" "$work/states"
cc -O2 -shared -fPIC -o "$work/xstate_shim.so" "$here/xstate_shim.c" -ldl
if [[ $form == batch ]]; then
  make_batch "$work" 393216
else
  make_files "$work" 8912896
fi

# The verdict on a folder's listing, for the form.
form_verdict() {
  if [[ $form == batch ]]; then batch_verdict; else verdict; fi
}

# Boots the user-mode kernel with this test's init and the images "$@" as its
# disks; the console goes to $work/console.
boot() { boot_kernel "$here/init.sh" "cs_env=$work/env" "$work/console" "$@"; }

# Waits up to $1 s for the kernel to power off; false if it does not.
await_uml() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$uml_pid" 2>/dev/null; do
    if ((SECONDS > deadline)); then
      kill -KILL -- "-$uml_pid" 2>/dev/null || true
      wait "$uml_pid" 2>/dev/null || true
      uml_pid=""
      return 1
    fi
    sleep 0.1
  done
  wait "$uml_pid" 2>/dev/null || true
  uml_pid=""
  tr -d '\r' <"$work/console" >"$work/console.txt"
}

# Reads a state on the host as after a reboot: fsck (which replays ext4's
# journal), then a read-only mount (which replays the xfs and btrfs logs),
# the folder's listing, and for xfs its check, which needs the log replayed.
# Prints the verdict, or what failed; "-" for f2fs, which the host cannot mount.
host_read() {
  local image=$1 fs=$2 status=0 listing
  case $fs in
    ext4) e2fsck -fy "$image" >"$work/fsck.log" 2>&1 || status=$? ;;
    btrfs) btrfs check --readonly "$image" >"$work/fsck.log" 2>&1 || status=$? ;;
    f2fs) fsck.f2fs --dry-run "$image" >"$work/fsck.log" 2>&1 || status=$? ;;
  esac
  # e2fsck: 1 is errors corrected (the journal replayed, orphans freed).
  if ((status > 1)) || { [[ $fs != ext4 ]] && ((status)); }; then
    echo "fsck-status-$status"
    return
  fi
  [[ $fs != f2fs ]] || { echo -; return; }
  loop=$(losetup -f --show "$image")
  if ! mount -o ro -t "$fs" "$loop" "$work/host" 2>"$work/mount.log"; then
    losetup -d "$loop"
    loop=""
    echo mount-failed
    return
  fi
  listing=$(entries "$work/host/d" | form_verdict)
  umount "$work/host"
  if [[ $fs == xfs ]] && ! xfs_repair -n "$loop" >"$work/fsck.log" 2>&1; then
    listing=xfs_repair-failed
  fi
  losetup -d "$loop"
  loop=""
  echo "$listing"
}

# Judges one reading $2 of a state; $1 is 1 where a crash after the status
# can leave the state. Prints what is wrong, or nothing.
judge() {
  if [[ $form == batch ]]; then
    # batch_judge's "during": a state a crash before the status can leave.
    batch_judge "" "$2" "$( (($1)) && echo after || echo during)" "$status" | sed 's/^: //'
    return
  fi
  local late=$1 file=${2%%+*} left=${2#"${2%%+*}"}
  case $file in
    old) [[ $late == 0 || $status != 0 ]] || echo "old after status 0" ;;
    new) ;;
    *) echo "$file" ;;
  esac
  if [[ -n $left && ! ($late == 0 && $left =~ ^\+left:\.korvan-[^+=]{6}=new$) ]]; then
    echo "left ${left#+left:}"
  fi
}

failures=0
summary=()
for choice in "${filesystems[@]}"; do
  fs=${choice%%:*}
  opts=${choice#"$fs"}
  opts=${opts#:}
  # shellcheck disable=SC2054 # the commas separate extended options
  case $fs in
    ext4) mkfs=(mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0) ;;
    xfs) mkfs=(mkfs.xfs -q -f) ;;
    btrfs) mkfs=(mkfs.btrfs -q -f) ;;
    f2fs) mkfs=(mkfs.f2fs -q -f) ;;
    *) echo "unknown file system $fs" >&2; exit 2 ;;
  esac
  name="$fs (${opts:-defaults})"
  echo "== $name"
  start=$SECONDS
  rm -f "$work"/states/* "$work/log" "$work/disk" "$work/cache"
  truncate -s 320M "$work/disk"
  "${mkfs[@]}" "$work/disk" >/dev/null
  cp --sparse=always "$work/disk" "$work/before"
  truncate -s 512M "$work/log"
  printf 'mode=record\nform=%s\nfs=%s\nopts=%s\nmnt=%s\noriginal=%s\nbatch=%s\njobs=%s\ntool=%s\nwindow=%s\n' \
    "$form" "$fs" "${opts:-defaults}" "$work/mnt" "$work/original" "$work" "$jobs" "$tool" "$window" >"$work/env"
  boot "$work/disk" "$work/log"
  if ! await_uml $((120 + window)) || ! grep -q '^CRASH-RECORDED' "$work/console.txt"; then
    if [[ $fs == f2fs ]] && grep -q '^CRASH-ERROR f2fs modules' "$work/console.txt"; then
      echo "$name: skipped, its modules do not load in the user-mode kernel"
      summary+=("$name: skipped, its modules do not load")
      continue
    fi
    echo "$name: the user-mode kernel did not record the run; its console:" >&2
    cat "$work/console" >&2
    exit 1
  fi
  status=$(sed -n 's/^CRASH-STATUS //p' "$work/console.txt")
  python3 "$here/replay.py" final "$work/log" "$work/before" "$work/final"
  if ! cmp -s "$work/final" "$work/disk"; then
    echo "$name: the log does not replay to the disk the kernel left" >&2
    exit 1
  fi
  rm "$work/final"
  python3 "$here/replay.py" plan "$work/log" "$seed" "$small" "$sample" ${drops:+"$drops"} >"$work/plan"
  mapfile -t plan <"$work/plan"
  ((${#plan[@]})) || { echo "$name: no crash states drawn from the log" >&2; exit 1; }
  declare -A count=()
  bad=0
  differ=0
  for ((first = 0; first < ${#plan[@]}; first += 16)); do
    batch=("${plan[@]:first:16}")
    printf '%s\n' "${batch[@]}" | python3 "$here/replay.py" build "$work/log" "$work/before" "$work/cache" "$work/states"
    images=()
    for line in "${batch[@]}"; do
      state=${line%% *}
      cp --sparse=always "$work/states/$state" "$work/states/$state.host"
      images+=("$work/states/$state")
    done
    printf 'mode=read\nfs=%s\nmnt=%s\ncount=%s\n' "$fs" "$work/mnt" "${#batch[@]}" >"$work/env"
    boot "${images[@]}"
    on_host=()
    for line in "${batch[@]}"; do
      state=${line%% *}
      # Not in a subshell: the loop device it attaches must be known to cleanup.
      host_read "$work/states/$state.host" "$fs" >"$work/verdict"
      on_host+=("$(<"$work/verdict")")
      rm "$work/states/$state.host"
    done
    if ! await_uml 300 || ! grep -q '^CRASH-DONE' "$work/console.txt"; then
      echo "$name: the user-mode kernel did not read the states back; its console:" >&2
      cat "$work/console" >&2
      exit 1
    fi
    for ((i = 0; i < ${#batch[@]}; ++i)); do
      read -r state late entry writes <<<"${batch[i]}"
      if grep -q "^CRASH-READ $i\$" "$work/console.txt"; then
        in_uml=$(sed -n "s/^CRASH-ENTRY $i //p" "$work/console.txt" | form_verdict)
      else
        in_uml=mount-failed
      fi
      host=${on_host[i]}
      [[ $host == - ]] && host=$in_uml
      wrong=$(judge "$late" "$host" | sed 's/^/host: /'; judge "$late" "$in_uml" | sed 's/^/uml: /')
      if [[ -n $wrong ]]; then
        bad=$((bad + 1))
        echo "FAIL $fs state $state (epoch from entry $entry, writes ${writes}$( ((late)) && echo ', after the status')): ${wrong//$'\n'/; }"
      elif [[ $in_uml == *+left:* ]]; then
        count[leftovers]=$((${count[leftovers]:-0} + 1))
      elif [[ $form == batch ]]; then
        # All old, all new, or some of each (part).
        case $in_uml in
          x=old,y=old,z=old) count[old]=$((${count[old]:-0} + 1)) ;;
          x=new,y=new,z=new) count[new]=$((${count[new]:-0} + 1)) ;;
          *) count[part]=$((${count[part]:-0} + 1)) ;;
        esac
      else
        count[$in_uml]=$((${count[$in_uml]:-0} + 1))
      fi
      [[ $host == "$in_uml" ]] || differ=$((differ + 1))
    done
    rm -f "${images[@]}"
  done
  ((status == 0)) || { echo "FAIL $fs: the tool's status was ${status:-not printed}"; bad=$((bad + 1)); }
  failures=$((failures + bad))
  line="$name: ${#plan[@]} states, ${count[old]:-0} old, ${count[new]:-0} new,"
  [[ $form != batch ]] || line+=" ${count[part]:-0} part converted,"
  line+=" ${count[leftovers]:-0} leftovers, $bad bad"
  if [[ $fs == f2fs ]]; then
    line+="; read by the kernel, checked by fsck.f2fs on the host"
  else
    line+="; host and kernel read $( ((differ)) && echo "$differ differently" || echo alike)"
  fi
  line+="; status $status; $((SECONDS - start)) s"
  echo "$line"
  summary+=("$line")
  unset count
done

echo "== crash states, $form$([[ $form != batch ]] || echo " -j $jobs"), seed $seed"
printf '%s\n' "${summary[@]}"
if ((failures)); then
  echo "FAILED: $failures states (CRASH_STATES_SEED=$seed to draw the same samples)"
  exit 1
fi
echo "all states passed"
