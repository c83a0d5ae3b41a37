# The version comes from the newest entry of packaging/changelog, the Debian changelog that
# ships in both packages, so the CMake project, the package and the changelog cannot disagree.
# Included before project(): it only reads text.
#
#   quorvel (0.1.0-1) unstable; urgency=medium
#
# sets QUORVEL_VERSION to 0.1.0 (the project version) and QUORVEL_DEBIAN_REVISION to 1 (the
# package is 0.1.0-1). A release adds an entry on top, by hand or with
# `dch -c packaging/changelog -v 0.2.0-1`, and a <release> of the same version to the metainfo
# (the install test compares the two).

set(QUORVEL_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/../packaging/changelog)
cmake_path(NORMAL_PATH QUORVEL_CHANGELOG)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVEL_CHANGELOG})
file(READ ${QUORVEL_CHANGELOG} quorvel_changelog)
string(REGEX MATCH "^[^\n]*" quorvel_changelog_head "${quorvel_changelog}")
if(NOT quorvel_changelog_head MATCHES
   "^quorvel \\(([0-9]+\\.[0-9]+\\.[0-9]+)-([0-9]+)\\) [a-z-]+; urgency=[a-z]+$")
  message(FATAL_ERROR "${QUORVEL_CHANGELOG}: the first line must read "
    "'quorvel (MAJOR.MINOR.PATCH-REVISION) DISTRIBUTION; urgency=URGENCY', not "
    "'${quorvel_changelog_head}'")
endif()
set(QUORVEL_VERSION ${CMAKE_MATCH_1})
set(QUORVEL_DEBIAN_REVISION ${CMAKE_MATCH_2})

# The entry's trailer line dates the release, for the manual page:
#    -- The Quorvel developers <dev@quorvel.org>  Sun, 20 Dec 2026 22:32:01 +0000
string(REGEX MATCH "\n -- [^\n]*" quorvel_changelog_trailer "${quorvel_changelog}")
if(NOT quorvel_changelog_trailer MATCHES
   "^\n -- .+>  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "${QUORVEL_CHANGELOG}: the newest entry has no trailer line "
    "' -- NAME <EMAIL>  Day, DD Mon YYYY HH:MM:SS +ZZZZ'")
endif()
set(quorvel_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(quorvel_day ${CMAKE_MATCH_1})
set(quorvel_year ${CMAKE_MATCH_3})
list(FIND quorvel_months ${CMAKE_MATCH_2} quorvel_month)
if(quorvel_month EQUAL -1)
  message(FATAL_ERROR "${QUORVEL_CHANGELOG}: '${CMAKE_MATCH_2}' in the trailer is no month")
endif()
math(EXPR quorvel_month "${quorvel_month} + 1")
foreach(part quorvel_month quorvel_day)
  string(REGEX REPLACE "^([0-9])$" "0\\1" ${part} ${${part}})
endforeach()
set(QUORVEL_RELEASE_DATE ${quorvel_year}-${quorvel_month}-${quorvel_day})

unset(quorvel_changelog)
unset(quorvel_changelog_head)
unset(quorvel_changelog_trailer)
unset(quorvel_months)
unset(quorvel_month)
unset(quorvel_day)
unset(quorvel_year)
