#!/usr/bin/env bash
# Power cuts during and after a run, under Debian's user-mode kernel
# (tests/power_cut/power_cut.sh): 16 rounds each on ext4 (commit=1,
# noauto_da_alloc), xfs and btrfs (commit=1), 12 or more of them cut after the
# run; in place first, then to a second name that held other bytes before
# (POWER_CUT_FORM=two-names), whose counts of old, new, empty and mixed
# outputs are printed, not judged: the tool does not flush a second name;
# then korvan-in-place on three files in two folders (POWER_CUT_FORM=batch),
# 8 rounds each, 4 with -j 1 and 4 with -j 2 (POWER_CUT_JOBS), judged file
# by file as in place. About 13 minutes on a
# quiet 2-CPU machine, 3 of them the batch's; more under load. The tools
# tested are $1 and $2 (korvan-in-place, by default the one beside $1), else
# the release build's. POWER_CUT_SEED replays a run; the seed is printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ gcc user-mode-linux e2fsprogs xfsprogs btrfs-progs procps util-linux

tool=$(tool_to_test "${1:-}")
in_place=$(in_place_to_test "$tool" "${2:-}")
start=$SECONDS
status=0
bash tests/power_cut/power_cut.sh "$tool" || status=$?
echo "power cuts in place: $((SECONDS - start)) s"
start=$SECONDS
POWER_CUT_FORM=two-names bash tests/power_cut/power_cut.sh "$tool" || status=$?
echo "power cuts to a second name: $((SECONDS - start)) s"
start=$SECONDS
for jobs in 1 2; do
  POWER_CUT_FORM=batch POWER_CUT_ROUNDS=4 POWER_CUT_JOBS=$jobs bash tests/power_cut/power_cut.sh "$in_place" || status=$?
done
echo "power cuts to a batch, -j 1 and -j 2: $((SECONDS - start)) s"
exit "$status"
