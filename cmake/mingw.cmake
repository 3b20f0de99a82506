# Shared by the mingw-w64 toolchain files, which set KORVAN_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_CXX_COMPILER ${KORVAN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVAN_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KORVAN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C runtime's own printf lacks %lld on older Windows: use mingw's, so that
# 64-bit sizes print right. GCC does not align the stack to 32 or 64 bytes on
# Windows, so a vector it spills there must be moved with unaligned moves, or
# the AVX filter kernels would fault.
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1 -Wa,-muse-unaligned-vector-move")
# Everything linked in, so korvan.exe runs without any mingw DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
