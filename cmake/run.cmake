# SPDX-License-Identifier: Zlib
# The checked run of the cmake -P scripts: a step that fails stops the
# script with what it printed, so no script goes on from a half-done step.
#
# run(<command>... [COMMAND <command>...]): runs the command (a pipeline
# where COMMAND joins more) in RUN_DIR where it is set, within RUN_TIMEOUT
# seconds where that is set; fails where any command of it does. Sets out
# in the caller to what it printed, Windows line ends read as "\n".
function(run)
  set(where)
  if(RUN_DIR)
    list(APPEND where WORKING_DIRECTORY ${RUN_DIR})
  endif()
  if(RUN_TIMEOUT)
    list(APPEND where TIMEOUT ${RUN_TIMEOUT})
  endif()
  execute_process(COMMAND ${ARGN} ${where} RESULTS_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r\n" "\n" out "${out}")
  if(NOT rc MATCHES "^0(;0)*$")
    message(FATAL_ERROR "failed (${rc}) in ${RUN_DIR}: ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# run_in(<folder> <expected output, or IGNORE> <command>...): run in that
# folder, and what it printed must be the expected output.
function(run_in folder expected)
  set(RUN_DIR ${folder})
  run(${ARGN})
  if(NOT expected STREQUAL "IGNORE" AND NOT out STREQUAL expected)
    message(FATAL_ERROR "in ${folder}: ${ARGN}\nprinted '${out}', not '${expected}'")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# fails_in(<folder> <what it must say> <command>...): the command, run in
# that folder within RUN_TIMEOUT seconds (set it), ends with exit 1 and says
# why on its error output: a refusal, never a crash.
function(fails_in folder why)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${folder} TIMEOUT ${RUN_TIMEOUT}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" "${why}" at)
  if(NOT rc EQUAL 1 OR at EQUAL -1)
    message(FATAL_ERROR "${ARGN}: expected exit 1 saying '${why}', got ${rc}:\n${out}${err}")
  endif()
  message(STATUS "${ARGN}: exit 1, ${err}")
endfunction()

# same_files(<folder> <reference folder> <who wrote it>): the folder holds
# the reference folder's files, by the same names, byte for byte.
function(same_files folder reference who)
  file(GLOB names RELATIVE ${folder} ${folder}/*)
  file(GLOB reference_names RELATIVE ${reference} ${reference}/*)
  if(NOT names STREQUAL reference_names)
    message(FATAL_ERROR "${who} wrote other files than ${reference} holds: '${names}' against '${reference_names}'")
  endif()
  foreach(name IN LISTS names)
    file(READ ${folder}/${name} bytes HEX)
    file(READ ${reference}/${name} reference_bytes HEX)
    if(NOT bytes STREQUAL reference_bytes)
      message(FATAL_ERROR "${who} wrote other bytes than ${reference} holds to ${name}:\n${bytes}\n${reference_bytes}")
    endif()
  endforeach()
endfunction()

# same_list(<list> <expected> <what> [<more>]): the list holds the expected
# items, in any order; else fails with what holds it, then <more>.
function(same_list list expected what)
  list(SORT list)
  list(SORT expected)
  if(NOT list STREQUAL expected)
    message(FATAL_ERROR "${what} '${list}', not '${expected}'${ARGN}")
  endif()
endfunction()
