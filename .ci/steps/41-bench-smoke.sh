#!/usr/bin/env bash
# A few seconds of each benchmark (the 64 KiB sizes and the window's work), to
# see that they still build and run; the figures mean nothing here
# (docs/performance.md has the real runs), so the whole-run targets are
# reported, not enforced. The build is its own base, so
# that the comparison against a base runs too. The many-files benchmark runs
# once a case, on trees of 200 files, without find -exec and the 512 MiB
# file; its checks of every result still hold. It mounts a tmpfs and a loop
# file: only as root.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ libbenchmark-dev time

cmake --preset test >/dev/null
cmake --build --preset test -j2 --target korvan korvan-in-place strip_cr_bench
build/test/bench/strip_cr_bench --benchmark_min_time=0.001 --benchmark_filter='/(64|256)KiB$'
KORVAN_BENCH_RUNS=3 KORVAN_BENCH_TARGETS=0 bash bench/whole_run.sh build/test/korvan base=build/test/korvan 4K 1M
if (($(id -u) == 0)); then
  KORVAN_BENCH_RUNS=1 KORVAN_BENCH_FILES=200 KORVAN_BENCH_FIND_RUNS=0 KORVAN_BENCH_BIG=0 bash bench/in_place_many.sh build/test
else
  echo "bench/in_place_many.sh not run: it needs root for its mounts"
fi
