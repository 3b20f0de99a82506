# Install rules and the Debian package (cpack -G DEB in a build folder).
include(GNUInstallDirs)

install(TARGETS korvan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Manual pages are installed compressed where gzip is at hand, as Debian's are.
set(korvan_man ${CMAKE_CURRENT_SOURCE_DIR}/docs/korvan.1)
find_program(KORVAN_GZIP gzip)
if(KORVAN_GZIP)
  add_custom_command(
    OUTPUT korvan.1.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${korvan_man} korvan.1
    COMMAND ${KORVAN_GZIP} -9nf korvan.1
    DEPENDS ${korvan_man}
    VERBATIM)
  add_custom_target(korvan_man ALL DEPENDS korvan.1.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvan.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${korvan_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvan)
set(CPACK_PACKAGE_VENDOR "korvan developers")
set(CPACK_PACKAGE_CONTACT "korvan developers <korvan@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remove every carriage return from a file")
# The package's long description; CPack puts the summary line above it.
set(CPACK_PACKAGE_DESCRIPTION
    "korvan reads a file whole and writes its bytes, less every carriage-return
byte (0x0D), to a second file or to KORVAN.txt in the current folder. CR LF
line ends become LF; every other byte is copied unchanged, so it is safe on
any file. A file named as its own output is converted in place, safely.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The architecture comes from dpkg --print-architecture, which CPack runs itself.
# Dependencies come from dpkg-shlibdeps, so they follow however the program is
# linked: with the C++ runtime linked statically only libc remains.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

# The manual page must render without a single warning. groff comes with every
# Debian system; mandoc is checked too where it is installed (CI installs it).
if(KORVAN_TESTS)
  add_test(NAME ManPage.Groff COMMAND groff -man -ww -z ${korvan_man})
  set_tests_properties(ManPage.Groff PROPERTIES FAIL_REGULAR_EXPRESSION ".")
  # The page is written by hand: its title line must follow the project's version.
  add_test(NAME ManPage.Version COMMAND grep -q "^\\.TH KORVAN 1 .* \"korvan ${PROJECT_VERSION}\""
                                        ${korvan_man})
  find_program(KORVAN_MANDOC mandoc)
  if(KORVAN_MANDOC)
    add_test(NAME ManPage.Mandoc COMMAND ${KORVAN_MANDOC} -T lint ${korvan_man})
    set_tests_properties(ManPage.Mandoc PROPERTIES FAIL_REGULAR_EXPRESSION ".")
  endif()
endif()
