#!/usr/bin/env bash
# The tool and every test built with AddressSanitizer and UBSan; the first
# report ends the run with a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ensure_packages cmake g++ libgtest-dev libgmock-dev

cmake --workflow --preset asan
