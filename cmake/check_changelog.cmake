# Checks that the newest entry of the Debian changelog is the project's
# version, so that a new version is not released with last version's notes.
#
#   cmake -DCHANGELOG=packaging/changelog -DVERSION=<project version> -P cmake/check_changelog.cmake
file(STRINGS "${CHANGELOG}" first_line LIMIT_COUNT 1)
if(NOT first_line MATCHES "^quenvar \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG}: the first line is not a changelog entry of quenvar: ${first_line}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG}: the newest entry is version ${CMAKE_MATCH_1}, the project is ${VERSION}: "
                      "add an entry for ${VERSION} at the top")
endif()
