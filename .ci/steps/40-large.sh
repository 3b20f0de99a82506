#!/usr/bin/env bash
# Inputs just over 2 GiB and 4 GiB (ctest label "large"), with the test build
# that .ci/run has made. The tool holds its input twice, so this needs about
# 9 GiB of free memory for the 4 GiB file (4.5 GiB for the 2 GiB one) and the
# output's size in free disk under TMPDIR; without them it says so and skips.
set -euo pipefail
cd "$(dirname "$0")/../.."

gib=$((1 << 30))
mem=$(($(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) * 1024))
disk=$(df -P -B1 "${TMPDIR:-/tmp}" | awk 'NR == 2 {print $4}')
echo "free memory $((mem / (1 << 20))) MiB, free disk $((disk / (1 << 20))) MiB under ${TMPDIR:-/tmp}"
if ((mem < 5 * gib || disk < 5 * gib)); then
  echo "SKIPPED: the large-file tests need 5 GiB of free memory (9 GiB for the 4 GiB file)" \
    "and 5 GiB of free disk"
  exit 0
fi
if ((mem < 9 * gib)); then
  echo "the 4 GiB case will be skipped: it needs 9 GiB of free memory"
fi

[[ -x build/test/tests/korvan_large_tests ]] || { cmake --preset test && cmake --build --preset test -j2; }
ctest --preset large
