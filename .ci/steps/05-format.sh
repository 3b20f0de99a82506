#!/usr/bin/env bash
# Formatting (.clang-format) of every C++ source, and clang-tidy (.clang-tidy) on src/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
ensure_packages clang-format clang-tidy cmake g++ libgtest-dev libgmock-dev libbenchmark-dev \
  mingw-w64 g++-mingw-w64-x86-64-posix

mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
clang-format --dry-run -Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files formatted"

# clang-tidy reads the compile commands the dev preset exports. Each system's
# platform unit is checked in the build that compiles it.
cmake --preset dev >/dev/null
mapfile -t tidy < <(git ls-files -- 'src/*.cpp' ':!src/platform_windows.cpp')
clang-tidy --quiet -p build/dev "${tidy[@]}"
echo "clang-tidy: ${#tidy[@]} files clean"

# The Windows code of src/ too, as the x86-64 Windows build compiles it: clang
# takes mingw-w64's C++ and system headers, and its own for the compiler's.
cmake --preset windows-x64 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mingw_includes=()
while read -r dir; do
  [[ "$dir" =~ /include(-fixed)?$ && "$dir" == /usr/lib/gcc/* ]] && continue
  mingw_includes+=("--extra-arg=-isystem$dir")
done < <(x86_64-w64-mingw32-g++-posix -x c++ -E -v - </dev/null 2>&1 |
  sed -n '/#include <...> search starts here/,/End of search/p' | sed -n 's/^ //p')
mapfile -t tidy < <(git ls-files -- 'src/*.cpp' ':!src/platform_posix.cpp')
clang-tidy --quiet -p build/windows-x64 --extra-arg=--target=x86_64-w64-mingw32 \
  "${mingw_includes[@]}" "${tidy[@]}"
echo "clang-tidy: ${#tidy[@]} files clean for Windows"
