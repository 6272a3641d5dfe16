# Checks that docs/reliability.md gives the figures the tests made, each as
# the run made it:
#
#	cmake -DFIGURES=figures.txt -DPAGE=docs/reliability.md -P figures.cmake
#
# The page holds them, a line each, indented, between "<!-- figures -->" and
# "<!-- end of figures -->".  A figure of a test that did not run here (it
# skipped, or was not chosen) is not looked for.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${FIGURES}")
  message(STATUS "no figures were made: nothing to check")
  return()
endif()
file(STRINGS "${FIGURES}" made)
list(REMOVE_DUPLICATES made)
list(SORT made)
file(READ "${PAGE}" page)
string(FIND "${page}" "<!-- figures -->" start)
string(FIND "${page}" "<!-- end of figures -->" end)
if(start LESS 0 OR end LESS start)
  message(FATAL_ERROR "${PAGE} has no block of figures")
endif()
string(SUBSTRING "${page}" ${start} ${end}-${start} block)
string(REPLACE ";" "\\;" block "${block}")
string(REPLACE "\n" ";" lines "${block}")
set(given "")
foreach(line IN LISTS lines)
  if(line MATCHES "^    (.+)$")
    list(APPEND given "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(missing "")
foreach(figure IN LISTS made)
  if(NOT figure IN_LIST given)
    string(APPEND missing "\n    ${figure}")
  endif()
endforeach()
list(LENGTH made count)
if(missing)
  message(FATAL_ERROR "${PAGE} does not give these figures as the run made them:${missing}")
endif()
message(STATUS "${PAGE} gives the ${count} figures the run made")
