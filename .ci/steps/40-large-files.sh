#!/usr/bin/env bash
# A 512 MiB text, and inputs just over 2 GiB and 4 GiB, each converted in 64
# MiB of memory: a memory cgroup, or an address-space limit (ctest label
# "large"), with the test build that .ci/run has made. The tool streams, so
# free memory is no concern; each case needs its output's size in free disk
# under TMPDIR (plus the input's for the text), and says so and skips when it
# lacks it, or the cgroup.
set -euo pipefail
cd "$(dirname "$0")/../.."

gib=$((1 << 30))
disk=$(df -P -B1 "${TMPDIR:-/tmp}" | awk 'NR == 2 {print $4}')
echo "free disk $((disk / (1 << 20))) MiB under ${TMPDIR:-/tmp}"
if ((disk < 2 * gib)); then
  echo "SKIPPED: the large-file tests need at least 2 GiB of free disk"
  exit 0
fi
if ((disk < 9 * gib / 2)); then
  echo "the 4 GiB case will be skipped: it needs 4.5 GiB of free disk"
fi

[[ -x build/test/tests/korvan_large_tests ]] || { cmake --preset test && cmake --build --preset test -j2; }
ctest --preset large
