#!/usr/bin/env bash
# korvan-in-place's tests of many files, its jobs threads, built with
# ThreadSanitizer; the first report fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ensure_packages cmake g++ libgtest-dev libgmock-dev

cmake --workflow --preset tsan
