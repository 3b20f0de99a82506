#!/usr/bin/env bash
# Linux on 64-bit ARM (the NEON kernel), on IBM Z (big-endian; the portable
# kernel) and on 64-bit RISC-V (the portable kernel): cross-compile the tool and the filter's unit tests, run the unit
# tests under qemu-user, then the end-to-end tests, a program of this machine,
# on the cross-built tool through KORVAN_RUNNER and KORVAN_BIN.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ libgtest-dev libgmock-dev googletest qemu-user \
  g++-aarch64-linux-gnu g++-s390x-linux-gnu g++-riscv64-linux-gnu \
  gcc-aarch64-linux-gnu gcc-s390x-linux-gnu gcc-riscv64-linux-gnu

fail() { echo "FAIL: $*"; exit 1; }

cmake --preset test >/dev/null
cmake --build --preset test -j2 --target korvan_tests

for arch in aarch64 s390x riscv64; do
  start=$SECONDS
  preset=linux-$arch-test
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  tool=build/$preset/korvan

  # One static executable for the target: qemu-user needs no libraries of it.
  machine=$(readelf -h "$tool" | awk -F': +' '/Machine:/ {print $2}')
  case $arch in
    aarch64) [[ $machine == AArch64 ]] || fail "$tool is built for $machine" ;;
    s390x) [[ $machine == "IBM S/390" ]] || fail "$tool is built for $machine" ;;
    riscv64) [[ $machine == "RISC-V" ]] || fail "$tool is built for $machine" ;;
  esac
  ! readelf -l "$tool" | grep -q INTERP || fail "$tool is dynamically linked"

  # The filter's unit tests, under qemu-$arch (the preset's emulator).
  ctest --preset "$preset"

  # The end-to-end tests. Those that preload a fault library skip: it and the
  # dynamically linked build it goes into are this machine's, not the target's.
  KORVAN_RUNNER=qemu-$arch KORVAN_BIN=$PWD/$tool KORVAN_IN_PLACE_BIN=$PWD/build/$preset/korvan-in-place \
    KORVAN_FOREIGN=1 build/test/tests/korvan_tests --gtest_brief=1
  echo "$arch: built and tested in $((SECONDS - start)) s"
done
