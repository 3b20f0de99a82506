# The system's operations: for each platform, a unit for the plain file calls,
# the replace, the watch and the signals. On Linux, converting in
# place copies ACLs and extended attributes with the system's own libraries,
# linked statically so the tool stays one file: they know which attributes
# are not to be copied (/etc/xattr.conf). Without them (a bare build machine,
# a cross build) the tool copies every attribute itself, and refuses a file
# with one the system will not set.
set(KORVAN_WINDOWS_SOURCES src/windows/files.cpp src/windows/replace.cpp src/windows/second_name.cpp
  src/windows/temp_file.cpp src/windows/watch.cpp src/windows/signals.cpp src/windows/flushes.cpp
  src/windows/folders.cpp src/windows/cpus.cpp src/windows/jobs.cpp)
if(WIN32)
  target_sources(korvan_run PRIVATE ${KORVAN_WINDOWS_SOURCES})
  # Both programs start at wmain, which is given the arguments as UTF-16, whole.
  target_link_options(korvan PRIVATE -municode)
  target_link_options(korvan-in-place PRIVATE -municode)
  # For the tests: the program once more, with a stand-in for the system's
  # replace that fails part way (tests/windows/replace_double.cpp).
  add_executable(korvan_replace_double EXCLUDE_FROM_ALL src/main.cpp src/program.cpp
    ${KORVAN_RUN_SOURCES} ${KORVAN_WINDOWS_SOURCES} tests/windows/replace_double.cpp)
  target_link_libraries(korvan_replace_double PRIVATE strip_cr)
  target_include_directories(korvan_replace_double PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(korvan_replace_double PRIVATE KORVAN_REPLACE_DOUBLE
    KORVAN_VERSION=${PROJECT_VERSION})
  target_link_options(korvan_replace_double PRIVATE -municode)
  # And once more with a stand-in for the write and the replace that raises a
  # console event, or ends the process, at a chosen point
  # (tests/windows/event_double.cpp); with a program that starts it with
  # Ctrl-C ignored.
  add_executable(korvan_event_double EXCLUDE_FROM_ALL src/main.cpp src/program.cpp
    ${KORVAN_RUN_SOURCES} ${KORVAN_WINDOWS_SOURCES} tests/windows/event_double.cpp)
  target_link_libraries(korvan_event_double PRIVATE strip_cr)
  target_include_directories(korvan_event_double PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(korvan_event_double PRIVATE KORVAN_REPLACE_DOUBLE KORVAN_EVENT_DOUBLE
    KORVAN_VERSION=${PROJECT_VERSION})
  target_link_options(korvan_event_double PRIVATE -municode)
  add_executable(ignoring_ctrl_c EXCLUDE_FROM_ALL tests/windows/ignoring_ctrl_c.cpp)
  target_link_options(ignoring_ctrl_c PRIVATE -municode)
  return()
endif()
target_sources(korvan_run PRIVATE src/posix/files.cpp src/posix/replace.cpp src/posix/second_name.cpp
  src/posix/temp_file.cpp src/posix/attributes.cpp src/posix/flushes.cpp src/posix/watch.cpp
  src/posix/signals.cpp src/posix/folders.cpp src/posix/cpus.cpp src/jobs.cpp)
# korvan-in-place's jobs are threads.
find_package(Threads REQUIRED)
target_link_libraries(korvan_run PUBLIC Threads::Threads)

# A group's flushes submitted together through io_uring, with liburing linked
# statically where found (Debian: liburing-dev); else one after another.
option(KORVAN_LIBURING "Flush a group's files together with io_uring, where liburing is found" ON)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND KORVAN_LIBURING)
  find_path(KORVAN_LIBURING_INCLUDE liburing.h)
  find_library(KORVAN_LIBURING_A NAMES liburing.a)
  if(KORVAN_LIBURING_INCLUDE AND KORVAN_LIBURING_A)
    target_compile_definitions(korvan_run PRIVATE KORVAN_HAVE_LIBURING)
    target_include_directories(korvan_run PRIVATE ${KORVAN_LIBURING_INCLUDE})
    target_link_libraries(korvan_run PUBLIC ${KORVAN_LIBURING_A})
    message(STATUS "korvan: a group's flushes submitted together with io_uring (liburing)")
  else()
    message(STATUS "korvan: no static liburing (Debian: liburing-dev); a group's flushes one by one")
  endif()
endif()

option(KORVAN_LIBACL "Copy ACLs and attributes with libacl and libattr, where found" ON)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND KORVAN_LIBACL)
  find_path(KORVAN_LIBACL_INCLUDE acl/libacl.h)
  find_path(KORVAN_LIBATTR_INCLUDE attr/libattr.h)
  find_library(KORVAN_LIBACL_A NAMES libacl.a)
  find_library(KORVAN_LIBATTR_A NAMES libattr.a)
  if(KORVAN_LIBACL_INCLUDE AND KORVAN_LIBATTR_INCLUDE AND KORVAN_LIBACL_A AND KORVAN_LIBATTR_A)
    target_compile_definitions(korvan_run PRIVATE KORVAN_HAVE_LIBACL)
    target_include_directories(korvan_run PRIVATE ${KORVAN_LIBACL_INCLUDE} ${KORVAN_LIBATTR_INCLUDE})
    target_link_libraries(korvan_run PUBLIC ${KORVAN_LIBACL_A} ${KORVAN_LIBATTR_A})
    message(STATUS "korvan: ACLs and extended attributes copied with libacl and libattr")
  else()
    message(STATUS "korvan: no static libacl/libattr (Debian: libacl1-dev libattr1-dev); "
                   "ACLs and extended attributes copied one by one")
  endif()
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(STATUS "korvan: KORVAN_LIBACL is OFF; ACLs and extended attributes copied one by one")
endif()
