#!/usr/bin/env bash
# Crash states of an in-place run: every write and flush recorded with
# dm-log-writes under Debian's user-mode kernel, then the states a power cut
# on a disk that reorders writes can leave, checked on the host and in that
# kernel (tests/crash_states/crash_states.sh), on ext4 (commit=1,
# noauto_da_alloc), xfs, btrfs (commit=1) and f2fs. Sampled to stay within a
# few minutes on 2 cores: every subset of epochs up to 3 writes, else each
# write dropped alone and 6 random subsets. The tool tested is $1, else the
# release build. CRASH_STATES_SEED replays a run's samples; the seed is printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ gcc python3 user-mode-linux kmod dmsetup e2fsprogs xfsprogs btrfs-progs \
  f2fs-tools procps util-linux

tool=$(tool_to_test "${1:-}")
start=$SECONDS
CRASH_STATES_SMALL=${CRASH_STATES_SMALL:-3} CRASH_STATES_SAMPLE=${CRASH_STATES_SAMPLE:-6} \
  bash tests/crash_states/crash_states.sh "$tool"
echo "crash states: $((SECONDS - start)) s"
