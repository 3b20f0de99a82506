#!/usr/bin/env bash
# A few seconds of each benchmark, to see that they still build and run; the
# figures mean nothing here (docs/performance.md has the real runs), so the
# whole-run targets are reported, not enforced. The build is its own base, so
# that the comparison against a base runs too.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages cmake g++ libbenchmark-dev time

cmake --preset test >/dev/null
cmake --build --preset test -j2 --target korvan strip_cr_bench
build/test/bench/strip_cr_bench --benchmark_min_time=0.001 --benchmark_filter='/64KiB$'
KORVAN_BENCH_RUNS=3 KORVAN_BENCH_TARGETS=0 bash bench/whole_run.sh build/test/korvan base=build/test/korvan 4K 1M
