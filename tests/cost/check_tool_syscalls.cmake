# SPDX-License-Identifier: Zlib
# The quelbo tool's system calls per value, traced, as what they cost beside
# a host's own: the difference between a folder of 10 values and one of 30,
# so that starting the process counts for nothing.
#   list: at most four calls a file (an open, a look at what was opened,
#     one read, a close: the folder's listing already showed a regular file
#     and the look at it gave the size, so no read of 0 finds the end), and
#     exactly one read.
#   import into an empty folder: at most two calls a value beside the
#     library's save of a new name (ten: the folder held, the name and the
#     folder looked at, the temporary file made, locked, written, flushed,
#     renamed, both closed): the look at the name before any save, and one
#     after its save (a new file of the right size shows it landed).
# The keys are digits, whose names are ASCII: a name beyond ASCII costs a
# look at the file system's type, in the tool as in a host.
file(REMOVE_RECURSE ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)

# calls(<folder> <count variable> <reads variable> <command>...): the system
# calls of the command run in folder, and its reads.
function(calls folder count_var reads_var)
  set(RUN_DIR ${folder})
  run(${STRACE} -f -qq -o ${WORK}/trace -e trace=%file,%desc,%network ${ARGN})
  file(STRINGS ${WORK}/trace lines)
  list(LENGTH lines count)
  list(FILTER lines INCLUDE REGEX "^([0-9]+ +)?read\\(")
  list(LENGTH lines reads)
  set(${count_var} ${count} PARENT_SCOPE)
  set(${reads_var} ${reads} PARENT_SCOPE)
endfunction()

foreach(n 10 30)
  file(MAKE_DIRECTORY ${WORK}/empty${n} ${WORK}/values${n})
  set(text "")
  foreach(i RANGE 1 ${n})
    math(EXPR key "100 + ${i}")
    string(APPEND text "${key}\t${i}\n")
  endforeach()
  file(WRITE ${WORK}/values${n}.txt "${text}")
  calls(${WORK}/empty${n} import_calls${n} import_reads${n} ${TOOL} import ${WORK}/values${n}.txt)
  set(RUN_DIR ${WORK}/values${n})
  run(${TOOL} import ${WORK}/values${n}.txt)
  calls(${WORK}/values${n} list_calls${n} list_reads${n} ${TOOL} list)
endforeach()

math(EXPR list_calls "${list_calls30} - ${list_calls10}")
math(EXPR list_reads "${list_reads30} - ${list_reads10}")
math(EXPR import_calls "${import_calls30} - ${import_calls10}")
message(STATUS "20 values more: list ${list_calls} calls (${list_reads} reads), import ${import_calls} calls")
if(list_calls GREATER 80 OR NOT list_reads EQUAL 20)
  message(FATAL_ERROR "list made ${list_calls} calls and ${list_reads} reads for 20 files more, "
                      "not at most 80 and exactly 20")
endif()
if(import_calls GREATER 240)
  message(FATAL_ERROR "import made ${import_calls} calls for 20 new values more, not at most 240 (12 a value)")
endif()
