# SPDX-License-Identifier: Zlib
# Seconds long, in the default suite: each mutant's text occurs exactly once
# in its file and the mutant changes it, so that a reworded or reformatted
# line is noticed at once, not at the end of the mutation run. Names every
# mutant that is out of date.
#   -DSOURCE= -DMUTANTS=
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/mutant_table.cmake)
read_mutant_table(${MUTANTS})
set(stale)
foreach(name ${mutants})
  if(NOT EXISTS ${SOURCE}/${${name}_FILE})
    list(APPEND stale "${name}: no file ${${name}_FILE}")
    continue()
  endif()
  file(READ ${SOURCE}/${${name}_FILE} content)
  occurs_once("${${name}_FROM}" "${content}" once)
  if(NOT once)
    list(APPEND stale "${name}: its text does not occur exactly once in ${${name}_FILE}")
  elseif("${${name}_FROM}" STREQUAL "${${name}_TO}")
    list(APPEND stale "${name}: it changes nothing")
  endif()
endforeach()
list(LENGTH mutants count)
if(stale)
  list(JOIN stale "\n  " stale)
  message(FATAL_ERROR "mutants to bring up to date:\n  ${stale}")
endif()
message(STATUS "${count} mutants, each text found exactly once")
