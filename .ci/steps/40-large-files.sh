#!/usr/bin/env bash
# Inputs just over 2 GiB and 4 GiB, and a 512 MiB text converted inside a
# memory cgroup limited to 1.25 times its size plus 32 MiB (ctest label
# "large"), with the test build that .ci/run has made. The tool holds about one
# copy of its input, so the 4 GiB file needs about 4.5 GiB of free memory (2.5
# GiB for the 2 GiB one, 1.2 GiB for the cgroup case) and the output's size in
# free disk under TMPDIR; each case that lacks them, or the cgroup, says so and
# skips.
set -euo pipefail
cd "$(dirname "$0")/../.."

gib=$((1 << 30))
mem=$(($(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) * 1024))
disk=$(df -P -B1 "${TMPDIR:-/tmp}" | awk 'NR == 2 {print $4}')
echo "free memory $((mem / (1 << 20))) MiB, free disk $((disk / (1 << 20))) MiB under ${TMPDIR:-/tmp}"
if ((mem < 2 * gib || disk < 2 * gib)); then
  echo "SKIPPED: the large-file tests need at least 2 GiB of free memory and 2 GiB of free disk"
  exit 0
fi
if ((mem < 9 * gib / 2 || disk < 5 * gib)); then
  echo "the 4 GiB case will be skipped: it needs 4.5 GiB of free memory and 5 GiB of free disk"
fi

[[ -x build/test/tests/korvan_large_tests ]] || { cmake --preset test && cmake --build --preset test -j2; }
ctest --preset large
