# Cross-compiles korvan.exe for i686 Windows with Debian's mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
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
