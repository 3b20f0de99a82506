#!/usr/bin/env bash
# Crash states of an in-place run: every write and flush recorded with
# dm-log-writes under Debian's user-mode kernel, then the states a power cut
# on a disk that reorders writes can leave, checked on the host and in that
# kernel (tests/crash_states/crash_states.sh), on ext4 (commit=1,
# noauto_da_alloc), xfs, btrfs (commit=1) and f2fs: `korvan file file`, then
# korvan-in-place on three files in two folders (CRASH_STATES_FORM=batch),
# each file judged as the one, the file systems split between -j 1 (btrfs,
# f2fs) and -j 2 (ext4, xfs; CRASH_STATES_JOBS), each recorded once: two
# jobs flush apart, so more epochs, and xfs has the fewest states. Sampled
# to stay within a few minutes each on 2 cores: every subset of epochs up to
# 3 writes, else, in place, each write dropped alone and 6 random subsets,
# and for the batch 2 writes dropped alone and 2 random subsets, each drawn
# at random. The tools tested are $1
# and $2 (korvan-in-place, by default the one beside $1), else the release
# build's. CRASH_STATES_SEED replays a run's samples; the seed is printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ gcc python3 user-mode-linux kmod dmsetup e2fsprogs xfsprogs btrfs-progs \
  f2fs-tools procps util-linux

tool=$(tool_to_test "${1:-}")
in_place=$(in_place_to_test "$tool" "${2:-}")
start=$SECONDS
status=0
CRASH_STATES_SMALL=${CRASH_STATES_SMALL:-3} CRASH_STATES_SAMPLE=${CRASH_STATES_SAMPLE:-6} \
  bash tests/crash_states/crash_states.sh "$tool" || status=$?
echo "crash states: $((SECONDS - start)) s"
start=$SECONDS
# shellcheck disable=SC2054 # the commas separate mount options
for split in "1 btrfs:commit=1 f2fs" "2 ext4:commit=1,noauto_da_alloc xfs"; do
  read -r jobs filesystems <<<"$split"
  # shellcheck disable=SC2086 # the file systems, one word each
  CRASH_STATES_FORM=batch CRASH_STATES_JOBS=$jobs CRASH_STATES_SMALL=${CRASH_STATES_SMALL:-3} CRASH_STATES_SAMPLE=2 \
    CRASH_STATES_DROPS=2 bash tests/crash_states/crash_states.sh "$in_place" $filesystems || status=$?
done
echo "crash states of a batch, -j 1 and -j 2: $((SECONDS - start)) s"
exit "$status"
