# Instrumented builds. Included before any target, so every target gets the flags.

# AddressSanitizer and UndefinedBehaviorSanitizer on the tool, the library and
# the tests; the first report ends the process.
option(KORVAN_SANITIZE "Build everything with AddressSanitizer and UBSan" OFF)

# libFuzzer targets in fuzz/ (clang only). Everything is built with the
# coverage hooks the fuzzer steers by, and with the sanitizers above.
option(KORVAN_FUZZ "Build the libFuzzer targets in fuzz/ (needs clang)" OFF)

set(KORVAN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)

# The fuzz targets want the sanitizers too (and so does everything they link).
if(KORVAN_FUZZ AND NOT KORVAN_SANITIZE)
  message(STATUS "KORVAN_FUZZ turns KORVAN_SANITIZE on")
  set(KORVAN_SANITIZE ON CACHE BOOL "Build everything with AddressSanitizer and UBSan" FORCE)
endif()

if(KORVAN_SANITIZE)
  add_compile_options(${KORVAN_SANITIZER_FLAGS})
  add_link_options(${KORVAN_SANITIZER_FLAGS})
endif()

# ThreadSanitizer, for korvan-in-place's jobs: the first report fails the run.
option(KORVAN_TSAN "Build everything with ThreadSanitizer" OFF)
if(KORVAN_TSAN)
  if(KORVAN_SANITIZE)
    message(FATAL_ERROR "KORVAN_TSAN and KORVAN_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(KORVAN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KORVAN_FUZZ needs clang (e.g. CMAKE_CXX_COMPILER=clang++), not "
                        "${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
