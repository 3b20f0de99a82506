#!/usr/bin/env bash
# Power cuts during and after an in-place run, under Debian's user-mode kernel
# (tests/power_cut/power_cut.sh): 16 rounds each on ext4 (commit=1,
# noauto_da_alloc), xfs and btrfs (commit=1), 12 or more of them cut after the
# run. About 6 to 10 minutes here. The tool tested is $1, else the release build.
# POWER_CUT_SEED replays a run; the seed is printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ gcc user-mode-linux e2fsprogs xfsprogs btrfs-progs procps util-linux

tool=$(tool_to_test "${1:-}")
start=$SECONDS
bash tests/power_cut/power_cut.sh "$tool"
echo "power cuts: $((SECONDS - start)) s"
