#!/usr/bin/env bash
# Formatting (.clang-format) of every C++ source, and clang-tidy (.clang-tidy) on src/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages clang-format clang-tidy cmake g++ libgtest-dev libgmock-dev libbenchmark-dev \
  mingw-w64 g++-mingw-w64-x86-64-posix g++-aarch64-linux-gnu

mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
clang-format --dry-run -Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files formatted"

# clang-tidy reads the compile commands the dev preset exports. Each system's
# platform unit is checked in the build that compiles it; the NEON kernel with
# the ARM64 build's, below.
cmake --preset dev >/dev/null
mapfile -t tidy < <(git ls-files -- 'src/*.cpp' ':!src/windows/*' ':!src/strip_cr/neon.cpp')
clang-tidy --quiet -p build/dev "${tidy[@]}"
echo "clang-tidy: ${#tidy[@]} files clean"

# Arguments for clang-tidy to take a cross compiler's C++ and system headers,
# and clang's own for the compiler's.
cross_includes() {
  local dir
  while read -r dir; do
    [[ "$dir" =~ /include(-fixed)?$ && "$dir" == /usr/lib/gcc* ]] && continue
    echo "--extra-arg=-isystem$dir"
  done < <("$1" -x c++ -E -v - </dev/null 2>&1 |
    sed -n '/#include <...> search starts here/,/End of search/p' | sed -n 's/^ //p')
}

# The Windows code of src/ too, as the x86-64 Windows build compiles it.
cmake --preset windows-x64 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t mingw_includes < <(cross_includes x86_64-w64-mingw32-g++-posix)
mapfile -t tidy < <(git ls-files -- 'src/*.cpp' ':!src/posix/*' ':!src/strip_cr/neon.cpp')
clang-tidy --quiet -p build/windows-x64 --extra-arg=--target=x86_64-w64-mingw32 \
  "${mingw_includes[@]}" "${tidy[@]}"
echo "clang-tidy: ${#tidy[@]} files clean for Windows"

# The filter as the ARM64 Linux build compiles it, with its NEON kernel.
cmake --preset linux-aarch64 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t arm_includes < <(cross_includes aarch64-linux-gnu-g++)
mapfile -t arm_tidy < <(git ls-files -- 'src/strip_cr/*.cpp' ':!src/strip_cr/avx*.cpp')
clang-tidy --quiet -p build/linux-aarch64 --extra-arg=--target=aarch64-linux-gnu \
  "${arm_includes[@]}" "${arm_tidy[@]}"
echo "clang-tidy: ${#arm_tidy[@]} files clean for ARM64"
