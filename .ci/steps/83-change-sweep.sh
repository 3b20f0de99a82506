#!/usr/bin/env bash
# A change of mode, of an attribute, or of a byte with the time of last write
# put back, after each system call of an in-place run that can have no
# inotify watch, on ext4 (default and 128-byte inodes, loop images) and tmpfs
# (tests/change_sweep.sh): none may be undone with status 0. Builds the test
# preset's dynamically linked tool and fault library.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ libgtest-dev libgmock-dev libbenchmark-dev libacl1-dev libattr1-dev strace attr \
  e2fsprogs util-linux perl

cmake --preset test >/dev/null
cmake --build --preset test -j2 --target korvan_dynamic korvan_fault_shim
start=$SECONDS
bash tests/change_sweep.sh build/test/tests/korvan_dynamic build/test/tests/libkorvan_fault_shim.so
echo "change sweep: $((SECONDS - start)) s"
