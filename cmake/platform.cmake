# The system's file operations: one unit per platform. On Linux, converting in
# place copies ACLs and extended attributes with the system's own libraries,
# linked statically so the tool stays one file. Without them (a bare build
# machine, a cross build) the tool still builds, and refuses to convert in
# place a file that has extended attributes rather than drop them.
if(WIN32)
  target_sources(korvan PRIVATE src/platform_windows.cpp)
  # Starts at wmain, which is given the arguments as UTF-16, whole.
  target_link_options(korvan PRIVATE -municode)
  return()
endif()
target_sources(korvan PRIVATE src/platform_posix.cpp)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_path(KORVAN_LIBACL_INCLUDE acl/libacl.h)
  find_path(KORVAN_LIBATTR_INCLUDE attr/libattr.h)
  find_library(KORVAN_LIBACL NAMES libacl.a)
  find_library(KORVAN_LIBATTR NAMES libattr.a)
  if(KORVAN_LIBACL_INCLUDE AND KORVAN_LIBATTR_INCLUDE AND KORVAN_LIBACL AND KORVAN_LIBATTR)
    target_compile_definitions(korvan PRIVATE KORVAN_HAVE_LIBACL)
    target_include_directories(korvan PRIVATE ${KORVAN_LIBACL_INCLUDE} ${KORVAN_LIBATTR_INCLUDE})
    target_link_libraries(korvan PRIVATE ${KORVAN_LIBACL} ${KORVAN_LIBATTR})
    message(STATUS "korvan: ACLs and extended attributes copied with libacl and libattr")
  elseif(CMAKE_CROSSCOMPILING)
    message(STATUS "korvan: no libacl/libattr for this target: files with ACLs or extended "
                   "attributes will be refused in place instead of converted")
  else()
    message(WARNING "korvan: libacl/libattr static libraries not found (Debian: libacl1-dev "
                    "libattr1-dev); files with ACLs or extended attributes will be refused "
                    "in place instead of converted")
  endif()
endif()
