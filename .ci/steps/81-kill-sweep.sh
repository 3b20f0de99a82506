#!/usr/bin/env bash
# SIGKILL and SIGTERM at each system call of a run, in place, to a second
# name (one there before, none, and one whose new file is named from the
# start), and korvan-in-place on three files in two folders, with -j 1 at
# every call and with -j 2 at a sample of them, on ext4 (a loop image) and
# tmpfs (tests/kill_sweep.sh). The tools tested are $1 and $2
# (korvan-in-place, by default the one beside $1), else the release build's;
# the named-from-the-start form runs the test build's dynamically linked tool
# with its fault library. About 10 minutes on a quiet 2-CPU machine, 3 of
# them the batch's; on 15 shared CPUs 134 s, 18 of them the -j 2 sample's.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ strace e2fsprogs util-linux perl

tool=$(tool_to_test "${1:-}")
in_place=$(in_place_to_test "$tool" "${2:-}")
cmake --preset test >/dev/null
cmake --build --preset test --target korvan_dynamic korvan_fault_shim >&2
start=$SECONDS
KILL_SWEEP_DYNAMIC=build/test/tests/korvan_dynamic KILL_SWEEP_SHIM=build/test/tests/libkorvan_fault_shim.so \
  KILL_SWEEP_IN_PLACE=$in_place bash tests/kill_sweep.sh "$tool"
echo "kill sweep: $((SECONDS - start)) s"
