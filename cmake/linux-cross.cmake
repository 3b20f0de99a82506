# Shared by the Linux cross toolchain files, which set KORVAN_CROSS_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR first. Uses Debian's cross compilers
# (g++-<triple with dashes>, e.g. g++-aarch64-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)

# C too, for GoogleTest, whose project also enables C.
set(CMAKE_C_COMPILER ${KORVAN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KORVAN_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${KORVAN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program static: the tool is one static executable on every Linux, and
# a static test program runs under qemu-user without the target's libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs (GoogleTest's listing of tests at build time, and ctest) run
# under qemu-user where it is installed (Debian package qemu-user).
find_program(KORVAN_QEMU_${CMAKE_SYSTEM_PROCESSOR} qemu-${CMAKE_SYSTEM_PROCESSOR})
if(KORVAN_QEMU_${CMAKE_SYSTEM_PROCESSOR})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVAN_QEMU_${CMAKE_SYSTEM_PROCESSOR}})
endif()
