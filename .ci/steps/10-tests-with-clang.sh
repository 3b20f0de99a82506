#!/usr/bin/env bash
# The same build and tests as the test workflow (CONTRIBUTING.md), compiled with clang 14.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages clang-14 cmake libgtest-dev libgmock-dev libbenchmark-dev

CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" cmake --workflow --preset test-clang
