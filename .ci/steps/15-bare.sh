#!/usr/bin/env bash
# The tool built without libacl and libattr, as on a bare or cross build
# machine, where it copies attributes itself: the in-place and fault tests
# run against it natively, not only under an emulator.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ libgtest-dev libgmock-dev acl attr

cmake -S . -B build/bare -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAN_WERROR=ON -DBUILD_TESTING=ON \
  -DKORVAN_LIBACL=OFF >/dev/null
cmake --build build/bare -j2 --target korvan korvan_dynamic korvan_fault_shim korvan_tests
nm build/bare/korvan | grep -q perm_copy_fd && { echo "FAIL: the bare build links libacl"; exit 1; }
ctest --test-dir build/bare -R '^(Faults|Convert)\.' --output-on-failure
