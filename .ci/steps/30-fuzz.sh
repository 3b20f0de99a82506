#!/usr/bin/env bash
# A bounded fuzz run (about a minute): every filter kernel against the scalar
# reference, then the whole conversion run on files. Seeds come from
# fuzz/corpus; what the fuzzer finds goes to a scratch folder, crashes to
# build/fuzz/artifacts. docs/testing.md has the command for longer runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

ensure_packages cmake clang libclang-rt-14-dev

cmake --workflow --preset fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/artifacts "$work/strip_cr" "$work/convert" "$work/tmp"
export TMPDIR=$work/tmp
build/fuzz/fuzz/strip_cr_fuzz -max_total_time=45 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/artifacts/ "$work/strip_cr" fuzz/corpus
build/fuzz/fuzz/convert_fuzz -max_total_time=15 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/artifacts/ "$work/convert" fuzz/corpus
