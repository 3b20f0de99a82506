#!/usr/bin/env bash
# A signal at every system call of a run: in place, and to a second name.
#
#   tests/kill_sweep.sh KORVAN [ext4|tmpfs]...
#
# Traces one run with strace to list its system calls; then, for each call
# (its name and occurrence K), runs `strace -f -e
# inject=NAME:signal=SIG:when=K` on the same run from fresh files, once with
# SIGKILL and once with SIGTERM. The runs, each a form of its own:
#   in-place    `KORVAN f f`: f must hold exactly its old bytes or exactly the
#               converted ones.
#   two-names   `KORVAN f out`, out holding old bytes of its own (longer than
#               the result, so that a write through it shows): out must hold
#               exactly those or exactly the converted bytes.
#   new-name    `KORVAN f out`, no out before: out must be absent or hold
#               exactly the converted bytes.
#   two-names-named
#               two-names, with the unnamed new file refused (the fault
#               library's KORVAN_FAULT_NO_TMPFILE=1), as where the system has
#               none: the new file is named from the start. Only when
#               KILL_SWEEP_DYNAMIC names a dynamically linked build of the
#               tool (build/test/tests/korvan_dynamic) and KILL_SWEEP_SHIM the
#               library (build/test/tests/libkorvan_fault_shim.so).
# In every form the result must be the converted bytes when the run ended
# with status 0, and in the two-name forms f must keep its bytes. SIGTERM
# must leave no other file in the folder at any point; SIGKILL may leave the
# new file behind only at the points listed for the form below (in
# leaves_file and the lists after it), and the run fails when the points
# found differ from the list, either way. What a SIGKILL leaves must be
# whole (the converted bytes, or the old ones after the exchange), except in
# two-names-named, where the new file is named while it is written. Each file
# system is mounted for the run, in a folder of its own: ext4 on a loop
# image, tmpfs (default: both). Needs root and strace.
set -euo pipefail

# The points where a SIGKILL leaves the new file behind, as NAME:K, K counting
# the calls of NAME from the tool's first use of the file's name (the calls of
# process start-up before it differ between static and dynamic builds): from
# the linkat that names the unnamed new file to the unlinkat of the original,
# which the exchange has put under the new file's name (the old bytes there
# from renameat2 on, the new ones at the file's own name). Between the two, the
# original is looked at once more: its name (newfstatat), the watch's events
# (read) and its size and time of last write (newfstatat).
leaves_file=(fsync:2 close:1 renameat2:1 newfstatat:8 read:4 newfstatat:9 unlinkat:1)

# A second name, K counted from the tool's first use of f's name. No flush:
# the input survives. From the linkat that names the new file, complete, to
# the unlinkat of the old output, which the exchange has put under the new
# file's name: the new file closed, the exchange, the look at what came out.
leaves_file_two_names=(close:2 renameat2:1 newfstatat:12 unlinkat:1)
# A new name: from the linkat to the rename onto the free name.
leaves_file_new_name=(close:1 renameat:1)
# Named from the start: every call from the one after the openat that makes
# the new file (the signals let go again) to the unlinkat of the old output:
# its attributes taken from the old output, the bytes written (empty or in
# part until the last write), the mode set, then as above.
leaves_file_two_names_named=(rt_sigprocmask:2 openat:5 newfstatat:9 flistxattr:1 close:1 read:1 write:1
  read:2 write:2 read:3 write:3 read:4 newfstatat:10 newfstatat:11 fchmod:1 rt_sigprocmask:3 close:2
  renameat2:1 newfstatat:12 unlinkat:1)

(($# >= 1)) || { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
korvan=$(realpath "$1")
shift
[[ -x $korvan ]] || { echo "not an executable: $korvan" >&2; exit 2; }
filesystems=("$@")
((${#filesystems[@]})) || filesystems=(ext4 tmpfs)

forms=(in-place two-names new-name)
if [[ -n ${KILL_SWEEP_DYNAMIC:-} && -n ${KILL_SWEEP_SHIM:-} ]]; then
  dynamic=$(realpath "$KILL_SWEEP_DYNAMIC")
  shim=$(realpath "$KILL_SWEEP_SHIM")
  [[ -x $dynamic && -f $shim ]] || { echo "KILL_SWEEP_DYNAMIC or KILL_SWEEP_SHIM is no such file" >&2; exit 2; }
  forms+=(two-names-named)
else
  echo "two-names-named left out: KILL_SWEEP_DYNAMIC and KILL_SWEEP_SHIM not both set"
fi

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
# A second name's input spans several reads and writes, so that a write
# through the name could be caught part way; the old output is longer than
# the result, so that one not cut to length shows too.
input=in.txt
output=out.txt
awk 'BEGIN { for (i = 0; i < 12000; ++i) printf "line %d of the input, %*s\r\n", i, i % 37, "x" }' >"$work/input"
tr -d '\r' <"$work/input" >"$work/converted"
awk 'BEGIN { for (i = 0; i < 30000; ++i) printf "old output, line %d\n", i }' >"$work/out-old"

# Fills folder $1 with the form's files.
set_up() {
  rm -rf "$1"
  mkdir "$1"
  case $form in
    in-place) cp "$work/old" "$1/$name" ;;
    two-names | two-names-named)
      cp "$work/input" "$1/$input"
      cp "$work/out-old" "$1/$output"
      ;;
    new-name) cp "$work/input" "$1/$input" ;;
  esac
}

# The form's tool, its arguments, and any strace options it needs.
form_command() {
  case $form in
    in-place) command=("$korvan" "$name" "$name") ;;
    two-names | new-name) command=("$korvan" "$input" "$output") ;;
    two-names-named) command=(-E "LD_PRELOAD=$shim" -E KORVAN_FAULT_NO_TMPFILE=1 "$dynamic" "$input" "$output") ;;
  esac
}

# What path $1 holds: absent, new (the result), old (what the name held
# before), or other:SIZE.
kind() {
  local old=$work/out-old new=$work/converted
  [[ $form != in-place ]] || { old=$work/old; new=$work/new; }
  if [[ ! -e $1 && ! -L $1 ]]; then
    echo absent
  elif cmp -s "$1" "$new"; then
    echo new
  elif cmp -s "$1" "$old"; then
    echo old
  else
    echo "other:$(stat -c %s "$1")"
  fi
}

# Runs the form in folder $1 from fresh files, with any strace options in the
# rest; prints "status;result;left;input" (result: the kind of the name
# written; left: the other names in the folder as NAME=KIND, space-separated;
# input: intact or changed, in place always intact).
run_once() {
  local folder=$1 status=0 result left="" entry target=$name input_state=intact
  shift
  set_up "$folder"
  form_command
  [[ $form == in-place ]] || target=$output
  (cd "$folder" && "${as_a_shell_would[@]}" strace -f -qq -o /dev/null "$@" "${command[@]}") 2>/dev/null ||
    status=$?
  result=$(kind "$folder/$target")
  # in place the only name is the file's; the result's absence is "other".
  [[ $form != in-place || $result != absent ]] || result=other
  if [[ $form != in-place ]] && ! cmp -s "$folder/$input" "$work/input"; then
    input_state=changed
  fi
  for entry in "$folder"/* "$folder"/.[!.]* "$folder"/..?*; do
    [[ -e $entry || -L $entry ]] || continue
    [[ ${entry##*/} != "$target" && ${entry##*/} != "$input" ]] || continue
    left+=" ${entry##*/}=$(kind "$entry")"
  done
  echo "$status;$result;${left# };$input_state"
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

  for form in "${forms[@]}"; do
    case $form in
      in-place) expected=("${leaves_file[@]}") landmark_name=$name ;;
      two-names) expected=("${leaves_file_two_names[@]}") landmark_name=$input ;;
      new-name) expected=("${leaves_file_new_name[@]}") landmark_name=$input ;;
      two-names-named) expected=("${leaves_file_two_names_named[@]}") landmark_name=$input ;;
    esac
    # The name a run writes, and what it may hold after a signal.
    target=$name
    allowed="old new"
    if [[ $form != in-place ]]; then
      target=$output
      [[ $form == new-name ]] && allowed="absent new"
    fi

    # The calls of one whole run, in order, each as NAME:K (K counted from the
    # start of the process, as strace's "when" counts).
    set_up "$mnt/trace"
    form_command
    (cd "$mnt/trace" && "${as_a_shell_would[@]}" strace -f -qq -o "$work/trace" "${command[@]}")
    [[ $(kind "$mnt/trace/$target") == new ]] || { echo "the traced $form run did not convert the file" >&2; exit 1; }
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
      if [[ -z $landmark && $call != execve && $line == *"\"$landmark_name\""* ]]; then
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
    [[ -n $landmark ]] || { echo "the trace never names $landmark_name" >&2; exit 1; }
    echo "== $fs, $form: ${#calls[@]} system calls, $landmark of them before the tool first names the file"

    # A signal at each of them.
    left_at=()
    left_lines=()
    declare -A tally=()
    for i in "${!calls[@]}"; do
      call=${calls[i]}
      # The start itself: strace injects nothing there.
      [[ $call != execve:* ]] || continue
      label=${labels[i]}
      IFS=';' read -r status result left input_state <<<"$(run_once "$folder" -e "inject=${call%%:*}:signal=KILL:when=${call##*:}")"
      [[ $status == 137 ]] || fail "$fs, $form, SIGKILL at $label: status $status, not 137 (the signal missed its call)"
      [[ " $allowed " == *" $result "* ]] || fail "$fs, $form, SIGKILL at $label: the name holds $result"
      [[ $input_state == intact ]] || fail "$fs, $form, SIGKILL at $label: the input changed"
      if [[ -n $left ]]; then
        left_at+=("$label")
        left_lines+=("  $label  ${lines[i]}")
        # One new file, by the tool's temporary name; whole unless named while written.
        if [[ ! $left =~ ^\.korvan-[A-Za-z0-9]{6}=([a-z]+)(:[0-9]+)?$ ]]; then
          fail "$fs, $form, SIGKILL at $label left $left"
        elif [[ $form != two-names-named && ${BASH_REMATCH[1]} == other ]]; then
          fail "$fs, $form, SIGKILL at $label left a file in part: $left"
        fi
        tally["left ${left#*=}"]=$((${tally["left ${left#*=}"]:-0} + 1))
      fi
      tally[$result]=$((${tally[$result]:-0} + 1))
      kill_result="$result${left:+ + $left}"

      IFS=';' read -r status result left input_state <<<"$(run_once "$folder" -e "inject=${call%%:*}:signal=TERM:when=${call##*:}")"
      # The tool ends by the signal, unless it came at the very last call, which ends the process first.
      if [[ $status == 0 && $call == exit_group:* ]]; then
        [[ $result == new ]] || fail "$fs, $form, SIGTERM at $label: status 0 but the name holds $result"
      elif [[ $status == 143 ]]; then
        [[ " $allowed " == *" $result "* ]] || fail "$fs, $form, SIGTERM at $label: the name holds $result"
      else
        fail "$fs, $form, SIGTERM at $label: status $status, not 143"
      fi
      [[ $input_state == intact ]] || fail "$fs, $form, SIGTERM at $label: the input changed"
      [[ -z $left ]] || fail "$fs, $form, SIGTERM at $label left $left"
      printf '%-28s SIGKILL: %-30s SIGTERM: %s %s\n' "$label" "$kill_result" "$status" "$result${left:+ + $left}"
    done

    summary=""
    while IFS= read -r key; do
      summary+=", ${tally[$key]} $key"
    done < <(printf '%s\n' "${!tally[@]}" | sort)
    echo "$fs, $form: SIGKILL at $((${#calls[@]} - 1)) calls: ${summary#, }"
    if [[ "${left_at[*]}" != "${expected[*]}" ]]; then
      fail "$fs, $form: SIGKILL left a file at [${left_at[*]}], expected at [${expected[*]}]; the calls:"
      printf '%s\n' "${left_lines[@]}"
    else
      echo "$fs, $form: SIGKILL left a file at exactly the ${#expected[@]} expected points: ${expected[*]}"
    fi
    unset seen base tally
  done
  umount "$mnt"
done

if ((failures)); then
  echo "kill sweep FAILED: $failures"
  exit 1
fi
echo "kill sweep passed on ${filesystems[*]}, forms ${forms[*]}"
