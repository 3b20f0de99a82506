# Install rules and the Debian package (cpack -G DEB in a build folder).
include(GNUInstallDirs)

install(TARGETS ${KORVAN_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Installs source as name in destination, compressed where gzip is at hand, as
# Debian's manual pages and changelogs are (-n: the same bytes on every build);
# target makes the compressed file.
find_program(KORVAN_GZIP gzip)
function(korvan_install_gzipped target source name destination)
  if(NOT KORVAN_GZIP)
    install(FILES ${source} DESTINATION ${destination} RENAME ${name})
    return()
  endif()
  add_custom_command(
    OUTPUT ${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${name}
    COMMAND ${KORVAN_GZIP} -9nf ${name}
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${name}.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz DESTINATION ${destination})
endfunction()

set(korvan_man ${CMAKE_CURRENT_SOURCE_DIR}/docs/korvan.1)
korvan_install_gzipped(korvan_man ${korvan_man} korvan.1 ${CMAKE_INSTALL_MANDIR}/man1)
set(korvan_in_place_man ${CMAKE_CURRENT_SOURCE_DIR}/docs/korvan-in-place.1)
if(TARGET korvan-in-place)
  korvan_install_gzipped(korvan_in_place_man ${korvan_in_place_man} korvan-in-place.1
                         ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The licence and the changelog where Debian keeps them. The copyright file is
# LICENSE's permission text in Debian's machine-readable format.
korvan_install_gzipped(korvan_changelog ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog changelog
                       ${CMAKE_INSTALL_DOCDIR})
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE korvan_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
string(FIND "${korvan_license}" "Permission is hereby granted" korvan_at)
string(SUBSTRING "${korvan_license}" ${korvan_at} -1 korvan_license)
string(STRIP "${korvan_license}" korvan_license)
string(REPLACE "\n\n" "\n.\n" korvan_license "${korvan_license}")
string(REPLACE "\n" "\n " korvan_license "${korvan_license}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: korvan

Files: *
Copyright: 2026 The korvan developers
License: Expat
 ${korvan_license}
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# For the package only: the reason it is linked statically, for lintian.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME korvan
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvan)
set(CPACK_PACKAGE_VENDOR "korvan developers")
set(CPACK_PACKAGE_CONTACT "korvan developers <korvan@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy a file less every carriage return, or convert it in place")
# The package's long description; CPack puts the summary line above it.
set(CPACK_PACKAGE_DESCRIPTION
    "korvan writes a file's bytes, less every carriage-return byte (0x0D), to
a second file or to KORVAN.txt in the current folder. CR LF line ends become
LF; every other byte is copied unchanged. A file named as its own output is
converted in place, safely. Every 0x0D goes, whatever the file: UTF-16 text
and binary files are damaged. korvan-in-place converts many files in place,
and leaves those with a NUL byte or a UTF-16 or UTF-32 byte-order mark as
they are.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The project's own package, made from its own sources: a native one, whose
# version is the project's and whose changelog is changelog.gz.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};korvan;ALL;/"
                                 "${CMAKE_BINARY_DIR};korvan;debian;/")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The architecture comes from dpkg --print-architecture, which CPack runs itself.
# Dependencies come from dpkg-shlibdeps, so they follow however the program is
# linked: the static program (KORVAN_STATIC, the default) has none.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Folders 0755 whatever the builder's umask.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/folder-modes.cmake)
include(CPack)

# The manual pages must render without a single warning, in groff and, where
# it is installed, mandoc (.ci/run installs both).
if(BUILD_TESTING)
  find_program(KORVAN_GROFF groff)
  if(KORVAN_GROFF)
    add_test(NAME ManPage.Groff COMMAND ${KORVAN_GROFF} -man -ww -z ${korvan_man})
    set_tests_properties(ManPage.Groff PROPERTIES FAIL_REGULAR_EXPRESSION ".")
    add_test(NAME ManPage.InPlace.Groff COMMAND ${KORVAN_GROFF} -man -ww -z ${korvan_in_place_man})
    set_tests_properties(ManPage.InPlace.Groff PROPERTIES FAIL_REGULAR_EXPRESSION ".")
  endif()
  find_program(KORVAN_MANDOC mandoc)
  if(KORVAN_MANDOC)
    add_test(NAME ManPage.Mandoc COMMAND ${KORVAN_MANDOC} -T lint ${korvan_man})
    set_tests_properties(ManPage.Mandoc PROPERTIES FAIL_REGULAR_EXPRESSION ".")
    add_test(NAME ManPage.InPlace.Mandoc COMMAND ${KORVAN_MANDOC} -T lint ${korvan_in_place_man})
    set_tests_properties(ManPage.InPlace.Mandoc PROPERTIES FAIL_REGULAR_EXPRESSION ".")
  endif()
  # The pages and the changelog are written by hand: the version they show
  # must be the project's, as the programs print it.
  set(korvan_check_version ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION}
      -DCHANGELOG=${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog)
  if(NOT CMAKE_CROSSCOMPILING)
    set(korvan_shown -DPROGRAM=$<TARGET_FILE:korvan>)
    set(korvan_in_place_shown -DPROGRAM=$<TARGET_FILE:korvan-in-place>)
  endif()
  add_test(NAME ManPage.Version
           COMMAND ${korvan_check_version} -DPAGE=${korvan_man} -DTITLE=KORVAN ${korvan_shown}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_version.cmake)
  if(TARGET korvan-in-place)
    add_test(NAME ManPage.InPlace.Version
             COMMAND ${korvan_check_version} -DPAGE=${korvan_in_place_man} -DTITLE=KORVAN-IN-PLACE
                     ${korvan_in_place_shown} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_version.cmake)
  endif()
endif()
