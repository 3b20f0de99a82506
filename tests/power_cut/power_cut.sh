#!/usr/bin/env bash
# Power cuts during and after an in-place run (`korvan f f`, or
# korvan-in-place on a batch of files), with a real kernel.
#
#   tests/power_cut/power_cut.sh KORVAN [FS[:MOUNT_OPTIONS]]...
#
# For each file system, each round makes a fresh image and boots Debian's
# user-mode kernel (linux.uml, an ordinary process) with the host's root as its
# root and the image as its disk. Its init (init.sh) writes a 3 MiB CRLF file
# there, flushes it, and runs KORVAN on it in place. The host kills the whole
# kernel with SIGKILL at a random moment, during the run or 0 to 2 s after it:
# whatever that kernel still held in its cache is lost, as at a power cut. The
# image is then read as after a reboot, twice: on the host (e2fsck -fy first
# for ext4; mounting replays the xfs and btrfs logs) and by booting the
# user-mode kernel again on a copy taken before, so the kernel that wrote the
# log replays it. Each time the file must hold exactly the original bytes or
# exactly the converted ones, must be the converted ones when the tool's
# status 0 was printed before the cut, and must be alone in its folder; but
# for a cut during the run, the whole converted file may be left beside it
# under the tool's temporary name (a cut between naming the new file and the
# rename reaching the disk leaves it so, whatever the sequence).
#
# POWER_CUT_FORM=two-names runs `KORVAN in file` instead, file holding 2 MiB
# of other bytes, written and flushed with the input before the run. The tool
# does not flush a second name (the input survives), so what file holds after
# a cut is counted, not judged: old, new, empty or mixed (in part), per cut
# during and after the run, with what else was left beside it. The round
# fails only when the input is not exactly as it was, file is missing, or a
# file other than the tool's temporary one is left.
#
# POWER_CUT_FORM=batch runs KORVAN, here korvan-in-place, on three CRLF files
# of about 1 MiB each, of bytes of their own, in two folders (a/x.txt,
# a/y.txt, b/z.txt), written and flushed before the run. korvan-in-place
# flushes as in place does, a group's flushes shared, so it is judged as in
# place is, file by file: each file exactly its own old or converted bytes,
# every one converted when status 0 was printed before the cut; during the
# run a file holding its old bytes may have its whole converted file beside
# it under the tool's temporary name, nothing else is left. 8 rounds per file
# system by default (2 cut during the run). POWER_CUT_JOBS (default 1) is
# korvan-in-place's -j: with 2, two threads convert the files, each in groups
# of its own, and the same is judged, as none of it depends on which thread
# was where.
#
# KORVAN runs inside the user-mode kernel: a static binary, or one whose
# libraries the host has (the host's root is the kernel's root).
# Default file systems: ext4:commit=1,noauto_da_alloc xfs btrfs:commit=1.
# Environment: POWER_CUT_SEED (default: random; printed, and a failure is
# replayed with the same seed and arguments, the moments of the cuts then
# being the same up to the machine's timing), POWER_CUT_ROUNDS (per file
# system, default 16, 8 for the batch: every fourth round, from the second,
# cuts during the run, the others after it, so 16 rounds give 12 cuts after
# the run).
# The kernel runs with ../crash_states/xstate_shim.c preloaded, built with cc.
# Needs root (loop mounts), linux.uml (user-mode-linux), mkfs.ext4, e2fsck,
# mkfs.xfs, mkfs.btrfs. Exit status 0 when every cut passed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# The init script's path goes on the kernel's command line, which splits at blanks.
[[ $here != *[[:space:]]* ]] || { echo "the test's folder has a blank in its path: $here" >&2; exit 2; }
# shellcheck source=entries.sh
source "$here/entries.sh"
# shellcheck source=files.sh
source "$here/files.sh"

(($# >= 1)) || { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
korvan=$(realpath "$1")
shift
[[ -x $korvan ]] || { echo "not an executable: $korvan" >&2; exit 2; }
filesystems=("$@")
# shellcheck disable=SC2054 # the commas separate mount options
((${#filesystems[@]})) || filesystems=(ext4:commit=1,noauto_da_alloc xfs btrfs:commit=1)
rounds=${POWER_CUT_ROUNDS:-16}
form=${POWER_CUT_FORM:-in-place}
[[ $form == in-place || $form == two-names || $form == batch ]] ||
  { echo "POWER_CUT_FORM: in-place, two-names or batch, not $form" >&2; exit 2; }
[[ $form != batch ]] || rounds=${POWER_CUT_ROUNDS:-8}
jobs=${POWER_CUT_JOBS:-1}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "POWER_CUT_JOBS: a number of jobs, not $jobs" >&2; exit 2; }
seed=${POWER_CUT_SEED:-$((RANDOM * 32768 + RANDOM))}
RANDOM=$seed
echo "power cuts: seed $seed (POWER_CUT_SEED=$seed to replay), $rounds rounds per file system, $form$([[ $form != batch ]] || echo " -j $jobs"), tool $korvan"

# A folder path without spaces: it goes on the kernel's command line.
work=$(mktemp -d /tmp/korvan-power-XXXXXX)
uml_pid=""
cleanup() {
  if [[ -n $uml_pid ]]; then kill -KILL -- "-$uml_pid" 2>/dev/null || true; fi
  mountpoint -q "$work/host" && umount "$work/host"
  [[ -n ${POWER_CUT_KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir "$work/mnt" "$work/host"
# Without it the kernel cannot start a process on a CPU with AVX-512 or AMX.
cc -O2 -shared -fPIC -o "$work/xstate_shim.so" "$here/../crash_states/xstate_shim.c" -ldl

# The original, 3 MiB, and what it converts to.
make_files "$work" 3145728
[[ $form != two-names ]] || make_prior "$work" 2097152
[[ $form != batch ]] || make_batch "$work" 1048576

# The verdict on a folder's listing, for the form.
form_verdict() {
  if [[ $form == batch ]]; then batch_verdict; else verdict; fi
}

now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

# Boots the user-mode kernel with this test's init; the console goes to $1,
# the images after it are its disks.
boot() { boot_kernel "$here/init.sh" "pc_env=$work/env" "$@"; }

# Kills the user-mode kernel and every process of it, and waits until none is left.
cut_power() {
  kill -KILL -- "-$uml_pid" 2>/dev/null || true
  wait "$uml_pid" 2>/dev/null || true
  while pgrep -g "$uml_pid" >/dev/null; do sleep 0.01; done
  uml_pid=""
}

# Waits until the console file $1 has a line that starts with $2; false after $3 s.
wait_for() {
  local deadline=$(($(now_ms) + $3 * 1000))
  until grep -q "^$2" "$1"; do
    (($(now_ms) < deadline)) || return 1
    sleep 0.01
  done
}

# Reads the image $1 on the host as after a reboot; prints the verdict.
host_read() {
  local image=$1 fs=$2 status=0
  if [[ $fs == ext4 ]]; then
    e2fsck -fy "$image" >"$work/fsck.log" 2>&1 || status=$?
    # 1: errors corrected (the journal replayed, orphans freed); 4 and up: left uncorrected.
    if ((status >= 4)); then
      echo "e2fsck-status-$status"
      return
    fi
  fi
  if ! mount -o loop -t "$fs" "$image" "$work/host" 2>"$work/mount.log"; then
    echo "mount-failed"
    return
  fi
  entries "$work/host/d" | form_verdict
  umount "$work/host"
}

# A cut at a second name, read by $reader as $what: counts what the name
# held, by whether the cut came during or after the run, and what was left
# beside it; adds to bad what breaks the promise: the input changed, the name
# gone, a file left that is not the tool's.
two_names_check() {
  local input=${what##*@in=} file left
  what=${what%@in=*}
  file=${what%%+*}
  left=${what#"$file"}
  [[ $input == input ]] || bad+=" $reader: the input is $input"
  case $file in
    old | new | empty | mixed:*) ;;
    *) bad+=" $reader: the output is $file" ;;
  esac
  [[ $file != mixed:* ]] || file=mixed
  local entry shown=""
  for entry in ${left//+left:/ }; do
    [[ $entry == .korvan-??????=* ]] || bad+=" $reader: left $entry"
    # The temporary name's letters and a mixed file's size vary from cut to cut.
    entry=${entry/#.korvan-??????=/.korvan-*=}
    shown+=" + ${entry%%:*}"
  done
  left=$shown
  key="$reader:$file $when the run${left:+ (beside it:$left)}"
  count[$key]=$((${count[$key]:-0} + 1))
}

failures=0
summary=()
for choice in "${filesystems[@]}"; do
  fs=${choice%%:*}
  opts=${choice#"$fs"}
  opts=${opts#:}
  case $fs in
    ext4) mkfs=(mkfs.ext4 -q -F) ;;
    xfs) mkfs=(mkfs.xfs -q -f) ;;
    btrfs) mkfs=(mkfs.btrfs -q -f) ;;
    *) echo "unknown file system $fs" >&2; exit 2 ;;
  esac
  echo "== $fs (${opts:-defaults})"
  declare -A count=()
  cuts_after=0
  fs_failures=0
  results=()
  images=()
  run_ms=400 # how long the run takes here; measured by each cut after it
  start=$SECONDS
  for ((round = 1; round <= rounds; ++round)); do
    image="$work/image-$round"
    truncate -s 320M "$image"
    "${mkfs[@]}" "$image" >/dev/null
    printf 'mode=cut\nform=%s\nfs=%s\nopts=%s\nmnt=%s\noriginal=%s\nprior=%s\nbatch=%s\njobs=%s\nkorvan=%s\n' \
      "$form" "$fs" "${opts:-defaults}" "$work/mnt" "$work/original" "$work/prior" "$work" "$jobs" "$korvan" >"$work/env"
    console="$work/console-$round"
    boot "$console" "$image"
    if ! wait_for "$console" POWERCUT-READY 120; then
      cut_power
      echo "round $round: the user-mode kernel never got ready; its console:" >&2
      cat "$console" >&2
      exit 1
    fi
    ready=$(now_ms)
    if ((round % 4 == 2)); then
      when=during
      delay=$((RANDOM % (run_ms + 1)))
    else
      when=after
      wait_for "$console" POWERCUT-STATUS 60 || true
      run_ms=$(($(now_ms) - ready))
      delay=$((RANDOM % 2001))
    fi
    sleep "$((delay / 1000)).$(printf %03d $((delay % 1000)))"
    cut_power
    # What the tool's run had printed before the cut (the console ends lines with CR LF).
    status=$(tr -d '\r' <"$console" | sed -n 's/^POWERCUT-STATUS //p')
    if grep -q '^POWERCUT-ERROR' "$console"; then
      echo "round $round: the user-mode kernel could not prepare the file; its console:" >&2
      cat "$console" >&2
      exit 1
    fi
    cp --sparse=always "$image" "$image.uml"
    on_host=$(host_read "$image" "$fs")
    rm "$image"
    images+=("$image.uml")
    echo "round $round: cut $when, ${delay} ms after $([[ $when == after ]] && echo "the run (${run_ms} ms)" || echo "its start"), status ${status:-not yet printed}; host: $on_host"
    results[round]="$when ${status:-none} $on_host"
  done

  # The user-mode kernel reads the images again, as many at a time as it has
  # disks (16), replaying each log itself.
  in_uml=()
  for ((first = 0; first < rounds; first += 16)); do
    batch=("${images[@]:first:16}")
    printf 'mode=read\nfs=%s\nmnt=%s\ncount=%s\n' "$fs" "$work/mnt" "${#batch[@]}" >"$work/env"
    boot "$work/console-read" "${batch[@]}"
    wait_for "$work/console-read" POWERCUT-DONE 300 || {
      cut_power
      echo "the user-mode kernel did not read the images back; its console:" >&2
      cat "$work/console-read" >&2
      exit 1
    }
    wait "$uml_pid" 2>/dev/null || true
    uml_pid=""
    tr -d '\r' <"$work/console-read" >"$work/read"
    for ((i = 0; i < ${#batch[@]}; ++i)); do
      if grep -q "^POWERCUT-READ $i\$" "$work/read"; then
        in_uml[first + i + 1]=$(sed -n "s/^POWERCUT-ENTRY $i //p" "$work/read" | form_verdict)
      else
        in_uml[first + i + 1]=mount-failed
      fi
    done
  done
  for ((round = 1; round <= rounds; ++round)); do
    read -r when status on_host <<<"${results[round]}"
    # A cut counts as after the run when the tool's status was printed before it.
    [[ $status == none ]] && when=during || when=after
    [[ $when == during ]] || cuts_after=$((cuts_after + 1))
    bad=""
    for seen in "host:$on_host" "uml:${in_uml[round]}"; do
      reader=${seen%%:*}
      what=${seen#*:}
      if [[ $form == two-names ]]; then
        two_names_check
        continue
      fi
      if [[ $form == batch ]]; then
        wrong=$(batch_judge "$reader" "$what" "$when" "$status")
        [[ -z $wrong ]] || bad+=" ${wrong//$'\n'/ }"
        # The temporary name's letters vary from cut to cut.
        key="$reader:${what%%+*}"
        [[ $what != *+left:* ]] || key+=" and $(grep -o '+left:' <<<"$what" | wc -l) file(s) under temporary names"
        count[$key]=$((${count[$key]:-0} + 1))
        continue
      fi
      file=${what%%+*}
      left=${what#"$file"}
      key="$reader:$file"
      case $file in
        old) [[ $status != 0 ]] || bad+=" $reader: old after status 0" ;;
        new) ;;
        *) bad+=" $reader: $file" ;;
      esac
      # The new file has a name of its own from just before the rename until
      # the rename is on disk: a cut in between leaves it there, under its
      # temporary name, whatever the sequence. Allowed during the run when it
      # holds the whole converted file; nothing else, and nothing after the run.
      if [[ $when == during && $left =~ ^(\+left:\.korvan-[^+=]*=new)$ ]]; then
        key+=" and the converted file under its temporary name"
      elif [[ -n $left ]]; then
        key+=" and left a file"
        bad+=" $reader: left ${left#+left:}"
      fi
      count[$key]=$((${count[$key]:-0} + 1))
    done
    if [[ -n $bad ]]; then
      echo "FAIL $fs round $round (cut $when, status $status):$bad"
      fs_failures=$((fs_failures + 1))
    fi
  done
  rm -f "${images[@]}"
  failures=$((failures + fs_failures))
  line="$fs (${opts:-defaults}): $cuts_after cuts after the run, $((rounds - cuts_after)) during it;"
  for reader in host uml; do
    [[ $reader == host ]] && line+=" read on the host:" || line+=" read by the user-mode kernel:"
    sep=""
    while IFS= read -r key; do
      [[ $key == "$reader:"* ]] || continue
      line+="$sep ${count[$key]} ${key#*:}"
      sep=","
    done < <(printf '%s\n' "${!count[@]}" | sort)
    line+=";"
  done
  line+=" $fs_failures rounds failed ($((SECONDS - start)) s)"
  echo "$line"
  summary+=("$line")
  unset count
done

echo "== power cuts, seed $seed, $rounds rounds per file system, $form$([[ $form != batch ]] || echo " -j $jobs")"
printf '%s\n' "${summary[@]}"
if ((failures)); then
  echo "FAILED: $failures rounds (POWER_CUT_SEED=$seed to replay)"
  exit 1
fi
echo "all cuts passed"
