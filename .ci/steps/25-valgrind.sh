#!/usr/bin/env bash
# The end-to-end tests with the tool run under valgrind's memcheck. Any error
# it finds gives status 99, which no test expects (1 is the tool's own failure
# status, so it could hide an error on a failure path). Tests that put a
# resource limit on the tool skip themselves under a wrapper. The tool runs as
# korvan_dynamic, the same sources linked dynamically: memcheck checks heap
# blocks only where it can replace malloc, which a static binary does not allow.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ensure_packages cmake g++ libgtest-dev libgmock-dev valgrind

tests=build/test/tests/korvan_tests
tool=build/test/tests/korvan_dynamic
[[ -x $tests && -x $tool ]] || { cmake --preset test && cmake --build --preset test -j2; }

runner="valgrind -q --error-exitcode=99 --leak-check=no"

# First make sure valgrind can run the tool at all (it does not know every
# instruction set extension): a failure here is not a memory error.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'one\r\ntwo\r\n' >"$work/in"
if ! $runner "$tool" "$work/in" "$work/out" || [[ $(cat "$work/out") != $'one\ntwo' ]]; then
  echo "valgrind cannot run $tool on a small file (see above); memcheck run not possible" >&2
  exit 1
fi

KORVAN_RUNNER=$runner KORVAN_BIN=$PWD/$tool "$tests" --gtest_filter='CommandLine.*:Convert.*:Faults.*:Changes.*:Messages.*' --gtest_brief=1
