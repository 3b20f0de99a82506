#!/usr/bin/env bash
# SIGKILL and SIGTERM at each system call of an in-place run, on ext4 (a loop
# image) and tmpfs (tests/kill_sweep.sh). 30 s to a minute here. The tool
# tested is $1, else the release build.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ strace e2fsprogs util-linux

tool=$(tool_to_test "${1:-}")
start=$SECONDS
bash tests/kill_sweep.sh "$tool"
echo "kill sweep: $((SECONDS - start)) s"
