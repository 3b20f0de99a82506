#!/usr/bin/env bash
# A signal at every system call of a run: in place, to a second name, and
# korvan-in-place on a batch of files.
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
#   batch       `korvan-in-place a/x.txt a/y.txt b/z.txt`, one group of three
#               CRLF files of different bytes in two folders (the
#               korvan-in-place beside KORVAN, or KILL_SWEEP_IN_PLACE): each
#               must hold exactly its own old bytes or exactly its own
#               converted ones; after a SIGTERM all three alike, as the
#               ending signals are held over the group's namings and
#               exchanges. With -j 1: one thread, whose calls come in one
#               order, that of the points listed below.
#   jobs        the batch with -j 2: two threads, each converting groups of
#               its own, their calls interleaved differently from run to run,
#               so that no list of points holds. A sample of the calls (see
#               below) is swept, each judged only by what holds in any order:
#               each file its own old or converted bytes, every one converted
#               after status 0, nothing else left after a SIGTERM, and after a
#               SIGKILL what the batch may leave.
# In every form the result must be the converted bytes when the run ended
# with status 0 (every file of the batch), and in the two-name forms f must
# keep its bytes. SIGTERM must leave no other file in the folder (either
# folder of the batch) at any point; SIGKILL may leave the new file behind
# only at the points listed for the form below (in leaves_file and the lists
# after it; jobs has none), and the run fails when the points found differ
# from the list, either way, printing the points found. What a SIGKILL leaves
# must be whole (the converted bytes, or the old ones after the exchange),
# except in two-names-named, where the new file is named while it is written;
# in the batch and jobs, at most one per file, in that file's folder, holding
# what its name does not (the converted bytes beside the old, or the old
# beside the converted). KILL_SWEEP_FORMS (space-separated) runs only the forms named.
#
# strace counts calls per thread, from the thread's start, and signals the
# thread making the call: in jobs, NAME:K is each thread's K-th NAME, the
# first thread there gets the signal and runs the handler. A thread reaching
# its own K-th NAME later gets one too, which after a SIGTERM (the handler
# reset on entry) ends the process as a kill would: such a run is judged as
# after a SIGKILL, and counted apart. Calls whose counts follow the threads'
# timing or the addresses the system gives (futex, sched_yield, munmap) are
# left out; of the rest, every point of the namings, exchanges, removals,
# flushes and exits is swept, and KILL_SWEEP_SAMPLE (default 100) of the
# others, drawn with KILL_SWEEP_SEED (default: random; printed, with the
# points drawn); KILL_SWEEP_POINTS (NAME:K, space-separated) sweeps those
# instead. The form fails when a signal misses its call (status 0, but for a
# SIGTERM at a thread's end, from its last block of every signal on, where
# it is never taken), and when no SIGTERM came alone to a job's thread.
# Each file system is mounted for the run, in a folder of its own: ext4 on a
# loop image, tmpfs (default: both). Needs root and strace.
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
# The batch (`korvan-in-place a/x.txt a/y.txt b/z.txt`, one group), K counted
# from the tool's first use of a/x.txt (the look at its name, before the
# openat2 that opens it); a list per file system, as ext4's
# flushes of the group's new files are submitted together (io_uring_enter:2,
# the one after the namings) and a tmpfs is not flushed at all. With the
# ending signals held, each unnamed new file is named in turn (linkat:1 to
# 3) and, on ext4, all are flushed again; then file by file: its new file closed, the
# original checked right before its exchange (the watch's events, read for
# the first file only; its size and times, newfstatat), the exchange
# (renameat2), the look at what came out (newfstatat, which is also the
# original's size and times; the watch's events, read), the unlinkat of the
# original, the original closed. From the call after x's linkat to z's
# unlinkat some file's new file is named and not yet removed: the whole new
# file before that file's exchange, the whole original after it. When the
# points found differ, the sweep prints this line as found: the one line to
# change, once each point is checked against src/posix/replace.cpp's protocol.
declare -A leaves_file_batch=([ext4]="linkat:2 linkat:3 io_uring_enter:2 close:1 read:7 newfstatat:15 renameat2:1 newfstatat:16 read:8 unlinkat:1 close:2 close:3 newfstatat:17 renameat2:2 newfstatat:18 read:9 unlinkat:2 close:4 close:5 newfstatat:19 renameat2:3 newfstatat:20 read:10 unlinkat:3" [tmpfs]="linkat:2 linkat:3 close:1 read:7 newfstatat:15 renameat2:1 newfstatat:16 read:8 unlinkat:1 close:2 close:3 newfstatat:17 renameat2:2 newfstatat:18 read:9 unlinkat:2 close:4 close:5 newfstatat:19 renameat2:3 newfstatat:20 read:10 unlinkat:3")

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
forms+=(batch jobs)
if [[ -n ${KILL_SWEEP_FORMS:-} ]]; then
  for form in $KILL_SWEEP_FORMS; do
    [[ " ${forms[*]} " == *" $form "* ]] || { echo "KILL_SWEEP_FORMS: no form $form here (${forms[*]})" >&2; exit 2; }
  done
  read -r -a forms <<<"$KILL_SWEEP_FORMS"
fi
if [[ " ${forms[*]} " == *" batch "* || " ${forms[*]} " == *" jobs "* ]]; then
  in_place=$(realpath "${KILL_SWEEP_IN_PLACE:-$(dirname "$korvan")/korvan-in-place}")
  [[ -x $in_place ]] ||
    { echo "no korvan-in-place at $in_place: KILL_SWEEP_IN_PLACE names one, KILL_SWEEP_FORMS can leave the batch out" >&2; exit 2; }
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
# The batch: three files of different bytes and sizes, so that each file's
# bytes, and a new file left beside it, are told apart; each spans more than
# one 256 KiB window, so that a part written shows.
batch_files=(a/x.txt a/y.txt b/z.txt)
batch_tags=(x y z)
# What each batch file's old and converted bytes are, by SHA-256: one
# sha256sum a run tells every file apart.
declare -A batch_sums=()
n=9000
for t in "${batch_tags[@]}"; do
  awk -v tag="$t" -v n="$n" 'BEGIN { for (i = 0; i < n; ++i) printf "line %d of %s, %*s\r\n", i, tag, i % 41, "x" }' \
    >"$work/batch-$t.old"
  tr -d '\r' <"$work/batch-$t.old" >"$work/batch-$t.new"
  for k in old new; do
    sum=$(sha256sum <"$work/batch-$t.$k")
    batch_sums[${sum%% *}]=$t:$k
  done
  n=$((n + 1000))
done
mkdir -p "$work/batch-tree"/{a,b}
for i in "${!batch_files[@]}"; do
  cp "$work/batch-${batch_tags[i]}.old" "$work/batch-tree/${batch_files[i]}"
done

# Fills folder $1 with the form's files.
set_up() {
  rm -rf "$1"
  [[ $form == batch || $form == jobs ]] || mkdir "$1"
  case $form in
    in-place) cp "$work/old" "$1/$name" ;;
    two-names | two-names-named)
      cp "$work/input" "$1/$input"
      cp "$work/out-old" "$1/$output"
      ;;
    new-name) cp "$work/input" "$1/$input" ;;
    batch | jobs) cp -a "$work/batch-tree" "$1" ;;
  esac
}

# The form's tool, its arguments, and any strace options it needs.
form_command() {
  case $form in
    in-place) command=("$korvan" "$name" "$name") ;;
    two-names | new-name) command=("$korvan" "$input" "$output") ;;
    two-names-named) command=(-E "LD_PRELOAD=$shim" -E KORVAN_FAULT_NO_TMPFILE=1 "$dynamic" "$input" "$output") ;;
    batch) command=("$in_place" -j 1 "${batch_files[@]}") ;;
    jobs) command=("$in_place" -j 2 "${batch_files[@]}") ;;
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

# What the paths after folder $1 hold in the batch, into the array kinds, in
# their order: absent, TAG:old or TAG:new (the old or converted bytes of the
# batch's file TAG), or other:SIZE. One sha256sum for all: each process
# started costs more here than the tool's run.
batch_kinds() {
  local folder=$1 path sum found=()
  shift
  declare -A by_path=()
  for path in "$@"; do
    [[ ! -e $folder/$path && ! -L $folder/$path ]] || found+=("$path")
  done
  if ((${#found[@]})); then
    while read -r sum path; do
      by_path[$path]=${batch_sums[$sum]:-}
    done < <(cd "$folder" && sha256sum -- "${found[@]}" 2>/dev/null)
  fi
  kinds=()
  for path in "$@"; do
    if [[ ! -e $folder/$path && ! -L $folder/$path ]]; then
      kinds+=(absent)
    elif [[ -n ${by_path[$path]:-} ]]; then
      kinds+=("${by_path[$path]}")
    else
      kinds+=("other:$(stat -c %s "$folder/$path")")
    fi
  done
}

# Runs the batch in folder $1 from fresh files, with any strace options in
# the rest, strace's output to strace_log if set; prints
# "status;results;left" (results: each file's kind, space-separated, in the
# order of batch_files; left: every other name in either folder as
# FOLDER/NAME=KIND, those of x first, then y, z, and any other).
run_batch() {
  local folder=$1 status=0 results left="" f i t entry kinds others=()
  shift
  set_up "$folder"
  form_command
  (cd "$folder" && "${as_a_shell_would[@]}" strace -f -qq -o "${strace_log:-/dev/null}" "$@" "${command[@]}") \
    2>/dev/null || status=$?
  for entry in "$folder"/* "$folder"/.[!.]* "$folder"/..?* "$folder"/[ab]/* "$folder"/[ab]/.[!.]* "$folder"/[ab]/..?*; do
    [[ -e $entry || -L $entry ]] || continue
    f=${entry#"$folder"/}
    [[ $f == a || $f == b || " ${batch_files[*]} " == *" $f "* ]] || others+=("$f")
  done
  batch_kinds "$folder" "${batch_files[@]}" "${others[@]}"
  results="${kinds[*]:0:${#batch_files[@]}}"
  kinds=("${kinds[@]:${#batch_files[@]}}")
  # In the order of the files they belong to, not of their random names.
  for t in "${batch_tags[@]}" ""; do
    for i in "${!others[@]}"; do
      [[ -n ${others[i]} ]] || continue
      [[ -z $t || ${kinds[i]} == "$t":* ]] || continue
      left+=" ${others[i]}=${kinds[i]}"
      others[i]=""
    done
  done
  echo "$status;$results;${left# }"
}

# Judges what a SIGKILL left in the batch ($1: the results, $2: what was
# left) at call $3; adds to failures.
judge_batch_kill() {
  local results leftovers label=$3 i f t entry seen=" "
  read -r -a results <<<"$1"
  read -r -a leftovers <<<"$2"
  for i in "${!batch_files[@]}"; do
    t=${batch_tags[i]}
    [[ ${results[i]} == "$t:old" || ${results[i]} == "$t:new" ]] ||
      fail "$fs, $form, SIGKILL at $label: ${batch_files[i]} holds ${results[i]}"
  done
  for entry in "${leftovers[@]}"; do
    # A new file of one of the batch's files, whole, in that file's folder,
    # holding what the file's name does not; one at most per file.
    if [[ ! $entry =~ ^([ab])/\.korvan-[A-Za-z0-9]{6}=([xyz]):(old|new)$ ]]; then
      fail "$fs, $form, SIGKILL at $label left $entry"
      continue
    fi
    t=${BASH_REMATCH[2]}
    for i in "${!batch_files[@]}"; do
      [[ ${batch_tags[i]} != "$t" ]] || f=$i
    done
    [[ ${batch_files[f]} == "${BASH_REMATCH[1]}"/* ]] ||
      fail "$fs, $form, SIGKILL at $label left $entry, not in ${batch_files[f]}'s folder"
    [[ ${results[f]} != "$t:${BASH_REMATCH[3]}" ]] ||
      fail "$fs, $form, SIGKILL at $label left $entry beside ${batch_files[f]} holding the same"
    [[ $seen != *" $t "* ]] || fail "$fs, $form, SIGKILL at $label left more than one file for ${batch_files[f]}: $2"
    seen+="$t "
  done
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

# SIGKILL, then SIGTERM, at call $call (label $label) of the batch; adds to
# left_at, left_lines and tally, and prints a line.
sweep_batch_call() {
  local status results left kill_result kinds converted k t
  IFS=';' read -r status results left <<<"$(run_batch "$folder" -e "inject=${call%%:*}:signal=KILL:when=${call##*:}")"
  [[ $status == 137 ]] || fail "$fs, $form, SIGKILL at $label: status $status, not 137 (the signal missed its call)"
  judge_batch_kill "$results" "$left" "$label"
  if [[ -n $left ]]; then
    left_at+=("$label")
    left_lines+=("  $label  ${lines[i]}")
    tally["left ${left//[ab]\/.korvan-??????=/}"]=$((${tally["left ${left//[ab]\/.korvan-??????=/}"]:-0} + 1))
  fi
  tally["$results"]=$((${tally["$results"]:-0} + 1))
  kill_result="$results${left:+ + $left}"

  IFS=';' read -r status results left <<<"$(run_batch "$folder" -e "inject=${call%%:*}:signal=TERM:when=${call##*:}")"
  read -r -a kinds <<<"$results"
  converted=0
  for k in "${kinds[@]}"; do
    [[ $k != *:new ]] || converted=$((converted + 1))
  done
  if [[ $status == 0 && $call == exit_group:* ]]; then
    ((converted == ${#batch_files[@]})) || fail "$fs, batch, SIGTERM at $label: status 0 but the files hold $results"
  elif [[ $status != 143 ]]; then
    fail "$fs, batch, SIGTERM at $label: status $status, not 143"
  fi
  for k in "${!batch_files[@]}"; do
    t=${batch_tags[k]}
    [[ ${kinds[k]} == "$t:old" || ${kinds[k]} == "$t:new" ]] ||
      fail "$fs, batch, SIGTERM at $label: ${batch_files[k]} holds ${kinds[k]}"
  done
  # The signal waits over the namings and exchanges: the group ends all old or all new.
  ((converted == 0 || converted == ${#batch_files[@]})) ||
    fail "$fs, batch, SIGTERM at $label: the group ended part converted: $results"
  [[ -z $left ]] || fail "$fs, batch, SIGTERM at $label left $left"
  printf '%-20s SIGKILL: %-48s SIGTERM: %s %s\n' "$label" "$kill_result" "$status" "$results${left:+ + $left}"
}

# The jobs form's calls that are always swept, and those never: their counts
# follow the threads' timing, or the addresses the system gives (a thread's
# memory, mapped, is trimmed at one end or at both).
jobs_always=" linkat renameat2 unlinkat io_uring_enter fsync fdatasync exit exit_group "
jobs_never=" futex sched_yield munmap "
jobs_seed=${KILL_SWEEP_SEED:-$((RANDOM * 32768 + RANDOM))}

# The jobs form in folder $1: traces a run, picks the points, and signals each.
sweep_jobs() {
  local folder=$1 line tid call main="" point points=() always=() rest=() chosen=() ends=() i j tmp
  local status results left kill_result kinds converted k t hits where summary log=$work/jobs-log
  local -A count=() role=() tally=() where_tally=() ending=() late=()
  set_up "$mnt/trace"
  form_command
  (cd "$mnt/trace" && "${as_a_shell_would[@]}" strace -f -qq -o "$work/trace" "${command[@]}")
  batch_kinds "$mnt/trace" "${batch_files[@]}"
  [[ "${kinds[*]}" == "x:new y:new z:new" ]] || { echo "the traced jobs run did not convert every file" >&2; exit 1; }
  while read -r line; do
    [[ $line =~ ^([0-9]+)[[:blank:]]+(([a-z0-9_]+)\(.*)$ ]] || continue
    tid=${BASH_REMATCH[1]}
    line=${BASH_REMATCH[2]}
    call=${BASH_REMATCH[3]}
    main=${main:-$tid}
    count[$tid:$call]=$((${count[$tid:$call]:-0} + 1))
    # A job's thread ends by blocking every signal, then its stack given
    # back and its exit: a signal from its last block on is never taken.
    [[ $tid == "$main" || $line != "rt_sigprocmask(SIG_BLOCK,"* ]] || ending[$tid]=""
    [[ $call != execve && $jobs_never != *" $call "* ]] || continue
    point=$call:${count[$tid:$call]}
    [[ $tid == "$main" ]] && t=main || t=job
    [[ " ${role[$point]:-} " == *" $t "* ]] || role[$point]+=" $t"
    [[ $tid == "$main" ]] || ending[$tid]+=" $point"
  done <"$work/trace"
  late[exit_group:1]=1
  for tid in "${!ending[@]}"; do
    read -r -a ends <<<"${ending[$tid]}"
    for point in "${ends[@]}"; do
      late[$point]=1
    done
  done
  [[ " ${!count[*]} " != *":syncfs "* ]] || fail "$fs, $form: the run calls syncfs"
  mapfile -t points < <(printf '%s\n' "${!role[@]}" | sort -t: -k1,1 -k2,2n)
  if [[ -n ${KILL_SWEEP_POINTS:-} ]]; then
    read -r -a chosen <<<"$KILL_SWEEP_POINTS"
  else
    for point in "${points[@]}"; do
      if [[ $jobs_always == *" ${point%%:*} "* ]]; then always+=("$point"); else rest+=("$point"); fi
    done
    # A seeded shuffle of the rest; then every call's first drawn, then its
    # second...: the first KILL_SWEEP_SAMPLE taken, so that the many calls of
    # one kind (rt_sigaction, as the handler is set) do not crowd out others.
    RANDOM=$jobs_seed
    for ((i = ${#rest[@]} - 1; i > 0; --i)); do
      j=$((RANDOM % (i + 1)))
      tmp=${rest[i]}
      rest[i]=${rest[j]}
      rest[j]=$tmp
    done
    local -A drawn=()
    for i in "${!rest[@]}"; do
      call=${rest[i]%%:*}
      drawn[$call]=$((${drawn[$call]:-0} + 1))
      rest[i]="${drawn[$call]} $i ${rest[i]}"
    done
    mapfile -t rest < <(printf '%s\n' "${rest[@]}" | sort -k1,1n -k2,2n | cut -d' ' -f3)
    chosen=("${always[@]}" "${rest[@]:0:${KILL_SWEEP_SAMPLE:-100}}")
  fi
  echo "== $fs, $form: ${#points[@]} points (NAME:K of a thread), ${#chosen[@]} swept; seed $jobs_seed" \
    "(KILL_SWEEP_SEED=$jobs_seed draws the same from the same points); KILL_SWEEP_POINTS='${chosen[*]}';" \
    "a thread's end, where a SIGTERM may come too late: $(printf '%s\n' "${!late[@]}" | sort | tr '\n' ' ')"

  for point in "${chosen[@]}"; do
    IFS=';' read -r status results left <<<"$(run_batch "$folder" -e "inject=${point%%:*}:signal=KILL:when=${point##*:}")"
    [[ $status == 137 ]] || fail "$fs, $form, SIGKILL at $point: status $status, not 137 (the signal missed its call)"
    judge_batch_kill "$results" "$left" "$point"
    if [[ -n $left ]]; then
      tally["left ${left//[ab]\/.korvan-??????=/}"]=$((${tally["left ${left//[ab]\/.korvan-??????=/}"]:-0} + 1))
    fi
    tally["$results"]=$((${tally["$results"]:-0} + 1))
    kill_result="$results${left:+ + $left}"

    IFS=';' read -r status results left <<<"$(strace_log=$log run_batch "$folder" \
      -e "inject=${point%%:*}:signal=TERM:when=${point##*:}")"
    # The threads the signal came to: the first line's is the main thread's.
    main=$(sed -n '1s/ .*//p' "$log")
    hits=$(sed -n 's/^\([0-9]*\) *--- SIGTERM .*/\1/p' "$log" | sort -u)
    case $(wc -w <<<"$hits") in
      0) where=none ;;
      1) [[ $hits == "$main" ]] && where=main || where=job ;;
      *) where=twice ;;
    esac
    where_tally[$where]=$((${where_tally[$where]:-0} + 1))
    read -r -a kinds <<<"$results"
    converted=0
    for k in "${kinds[@]}"; do
      [[ $k != *:new ]] || converted=$((converted + 1))
    done
    if [[ $status == 0 ]]; then
      ((converted == ${#batch_files[@]})) || fail "$fs, $form, SIGTERM at $point: status 0 but the files hold $results"
      # Only at a thread's end can the signal come too late to end the process.
      [[ -n ${late[$point]:-} ]] ||
        fail "$fs, $form, SIGTERM at $point: status 0 (the signal missed its call)"
    elif [[ $status != 143 ]]; then
      fail "$fs, $form, SIGTERM at $point: status $status, not 143"
    fi
    if [[ $where == twice ]]; then
      # The second ended the process as a kill would.
      judge_batch_kill "$results" "$left" "$point (SIGTERM to two threads)"
    else
      for k in "${!batch_files[@]}"; do
        t=${batch_tags[k]}
        [[ ${kinds[k]} == "$t:old" || ${kinds[k]} == "$t:new" ]] ||
          fail "$fs, $form, SIGTERM at $point: ${batch_files[k]} holds ${kinds[k]}"
      done
      [[ -z $left ]] || fail "$fs, $form, SIGTERM at $point (to the $where thread) left $left"
    fi
    printf '%-18s %-9s SIGKILL: %-48s SIGTERM to %-5s %s %s\n' "$point" "(${role[$point]# })" "$kill_result" \
      "$where:" "$status" "$results${left:+ + $left}"
  done

  summary=""
  while IFS= read -r k; do
    summary+=", ${tally[$k]} $k"
  done < <(printf '%s\n' "${!tally[@]}" | sort)
  echo "$fs, $form: SIGKILL at ${#chosen[@]} points: ${summary#, }"
  echo "$fs, $form: SIGTERM came alone to a job's thread ${where_tally[job]:-0} times, to the main thread's" \
    "${where_tally[main]:-0}, to two threads ${where_tally[twice]:-0}, to none ${where_tally[none]:-0}"
  ((${where_tally[job]:-0})) || fail "$fs, $form: no SIGTERM came alone to a job's thread"
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

declare -A found_batch=()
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
    if [[ $form == jobs ]]; then
      sweep_jobs "$folder"
      continue
    fi
    case $form in
      in-place) expected=("${leaves_file[@]}") landmark_name=$name ;;
      two-names) expected=("${leaves_file_two_names[@]}") landmark_name=$input ;;
      new-name) expected=("${leaves_file_new_name[@]}") landmark_name=$input ;;
      two-names-named) expected=("${leaves_file_two_names_named[@]}") landmark_name=$input ;;
      batch) read -r -a expected <<<"${leaves_file_batch[$fs]}"; landmark_name=${batch_files[0]} ;;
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
    if [[ $form == batch ]]; then
      batch_kinds "$mnt/trace" "${batch_files[@]}"
      [[ "${kinds[*]}" == "x:new y:new z:new" ]] ||
        { echo "the traced batch run did not convert every file" >&2; exit 1; }
    else
      [[ $(kind "$mnt/trace/$target") == new ]] || { echo "the traced $form run did not convert the file" >&2; exit 1; }
    fi
    declare -A seen=() base=()
    calls=()
    labels=()
    lines=()
    landmark=""
    while read -r line; do
      # The process id, padded to five places by as many blanks, then the call.
      [[ $line =~ ^[0-9]+[[:blank:]]+(([a-z0-9_]+)\(.*)$ ]] || continue
      line=${BASH_REMATCH[1]}
      call=${BASH_REMATCH[2]}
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
    # A group flushes its own files and folders, never the whole file system.
    [[ " ${calls[*]} " != *" syncfs:"* ]] || fail "$fs, $form: the run calls syncfs"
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
      if [[ $form == batch ]]; then
        sweep_batch_call
        continue
      fi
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
      [[ $form != batch ]] || found_batch[$fs]="${left_at[*]}"
    else
      echo "$fs, $form: SIGKILL left a file at exactly the ${#expected[@]} expected points: ${expected[*]}"
    fi
    unset seen base tally
  done
  umount "$mnt"
done

if ((${#found_batch[@]})); then
  # The batch's list as found, ready to take the place of its line above.
  line="declare -A leaves_file_batch=("
  for fs in ext4 tmpfs; do
    if [[ -v found_batch[$fs] ]]; then
      line+="[$fs]=\"${found_batch[$fs]}\" "
    else
      line+="[$fs]=\"${leaves_file_batch[$fs]}\" "
    fi
  done
  echo "the batch's points as found, to replace the line in $0 once each point is checked against the protocol:"
  echo "${line% })"
fi
if ((failures)); then
  echo "kill sweep FAILED: $failures"
  exit 1
fi
echo "kill sweep passed on ${filesystems[*]}, forms ${forms[*]}"
