# SPDX-License-Identifier: Zlib
# Helpers for the test lists of the native tree and the release tree.

# A test that cannot run on this machine: reported as skipped, with why.
function(quelbo_skipped_test name why)
  add_test(NAME ${name} COMMAND sh -c [[echo "$0"; exit 77]] "${why}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# quelbo_script_test(<name> <script> -D<variable>=<value>... [PROPERTIES ...]):
# a test that runs the cmake -P script, of the calling folder, with those
# variables (PARSE_ARGV keeps a value's ";" as it is).
function(quelbo_script_test name script)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "PROPERTIES")
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} ${ARG_UNPARSED_ARGUMENTS} -P ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  if(ARG_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${ARG_PROPERTIES})
  endif()
endfunction()
