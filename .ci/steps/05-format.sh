#!/usr/bin/env bash
# Formatting (.clang-format) of every C++ source, and clang-tidy (.clang-tidy) on src/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages clang-format clang-tidy cmake g++ libgtest-dev libgmock-dev libbenchmark-dev

mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
clang-format --dry-run -Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files formatted"

# clang-tidy reads the compile commands the dev preset exports.
cmake --preset dev >/dev/null
mapfile -t tidy < <(git ls-files -- 'src/*.cpp')
clang-tidy --quiet -p build/dev "${tidy[@]}"
echo "clang-tidy: ${#tidy[@]} files clean"
