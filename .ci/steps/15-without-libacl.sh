#!/usr/bin/env bash
# The tool built without libacl and libattr, as on a build machine that lacks
# them or a cross build, where it copies attributes itself: the in-place and
# fault tests run against it natively, not only under an emulator.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ libgtest-dev libgmock-dev acl attr

cmake -S . -B build/without-libacl -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAN_WERROR=ON \
  -DBUILD_TESTING=ON -DKORVAN_LIBACL=OFF >/dev/null
cmake --build build/without-libacl -j2 --target korvan korvan_dynamic korvan_fault_shim korvan_tests
nm build/without-libacl/korvan | grep -q perm_copy_fd && { echo "FAIL: the build without libacl links it"; exit 1; }
ctest --test-dir build/without-libacl -R '^(Faults|Changes|Convert)\.' --output-on-failure
