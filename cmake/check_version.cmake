# A test, run as cmake -P: the hand-written manual page PAGE (title TITLE)
# carries the project's VERSION in its title line and, where PROGRAM is
# given, holds the first line that PROGRAM -V prints (the version as the
# program shows it); the package's changelog CHANGELOG starts at VERSION.
# So a new version in project() that a page or the changelog missed fails.
file(READ "${PAGE}" page)
# The page spells a dash \-; the program prints -.
string(REPLACE "\\-" "-" page "${page}")
string(REGEX MATCH "\n\\.TH ${TITLE} 1 [^\n]*\"korvan ([^\"]*)\"" title "\n${page}")
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${PAGE}: the title line says version '${CMAKE_MATCH_1}', the project ${VERSION}")
endif()
if(PROGRAM)
  execute_process(COMMAND "${PROGRAM}" -V OUTPUT_QUIET ERROR_VARIABLE shown)
  string(REGEX MATCH "^[^\n]*" first "${shown}")
  if(first STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} -V printed no line")
  endif()
  string(FIND "${page}" "${first}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PAGE} does not show '${first}', the first line of ${PROGRAM} -V")
  endif()
endif()
file(STRINGS "${CHANGELOG}" entry LIMIT_COUNT 1)
if(NOT entry MATCHES "^korvan \\(${VERSION}\\) ")
  message(FATAL_ERROR "${CHANGELOG} starts '${entry}', not version ${VERSION}")
endif()
