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
  execute_process(COMMAND ${ARGN} ${where} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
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
