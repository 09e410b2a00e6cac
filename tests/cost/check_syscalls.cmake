# SPDX-License-Identifier: Zlib
# Traces one save and one load and counts their system calls: a save writes
# the file in exactly one write, a load of a normal value file reads it in
# one read (and a second read never happens: the eleventh word ends within
# the first).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/folder)
execute_process(
  COMMAND ${STRACE} -f -qq -o ${WORK}/trace -e trace=%file,%desc ${PROBE} ${LIBRARY} ${WORK}/folder
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe failed under strace (${rc})")
endif()
file(READ ${WORK}/trace trace)
string(REGEX MATCH "close\\(-101\\)[^\n]*\n(.*)close\\(-102\\)[^\n]*\n(.*)close\\(-103\\)" _ "${trace}")
set(save_calls "${CMAKE_MATCH_1}")
set(load_calls "${CMAKE_MATCH_2}")
if(save_calls STREQUAL "" OR load_calls STREQUAL "")
  message(FATAL_ERROR "markers not found in the trace:\n${trace}")
endif()

function(count what calls out)
  string(REGEX MATCHALL "(^|\n)([0-9]+ +)?${what}\\(" found "${calls}")
  list(LENGTH found n)
  set(${out} ${n} PARENT_SCOPE)
endfunction()
count(write "${save_calls}" save_writes)
count(read "${load_calls}" load_reads)
count(write "${load_calls}" load_writes)
message(STATUS "save:\n${save_calls}load:\n${load_calls}")
if(NOT save_writes EQUAL 1)
  message(FATAL_ERROR "a save made ${save_writes} writes, not 1:\n${save_calls}")
endif()
if(NOT load_reads EQUAL 1 OR NOT load_writes EQUAL 0)
  message(FATAL_ERROR "a load made ${load_reads} reads and ${load_writes} writes, not 1 and 0:\n${load_calls}")
endif()
