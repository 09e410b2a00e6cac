# SPDX-License-Identifier: Zlib
# The end of a test run names each skipped test with its reason: a small
# project with this build's CTestCustom template runs CTest twice, once with
# a test skipped by its exit code and one skipped by GoogleTest, once with
# neither skipped (an earlier run's skips must not be reported then).
#   -DWORK= -DTEMPLATE=cmake/CTestCustom.cmake.in -DSCRIPT=cmake/skipped_tests.cmake -DCTEST=
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/project)
file(WRITE ${WORK}/project/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
set(quelbo_ctest_temporary ${CMAKE_BINARY_DIR}/Testing/Temporary)
set(quelbo_skipped_tests_script ${SCRIPT})
configure_file(${TEMPLATE} ${CMAKE_BINARY_DIR}/CTestCustom.cmake @ONLY)
set(skip [[test -e ../skip || exit 0]])
add_test(NAME by_exit_code COMMAND sh -c "${skip}; echo 'frob is not installed (apt-get install frob); so: not run'; exit 77")
set_tests_properties(by_exit_code PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME by_googletest COMMAND sh -c "${skip}; printf '[ RUN      ] A.b\\nx.cpp:9: Skipped\\nneeds root\\n\\n[  SKIPPED ] A.b (0 ms)\\n'")
set_tests_properties(by_googletest PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME passes COMMAND sh -c "echo fine")
]=])

function(run_ctest out)
  execute_process(COMMAND ${CTEST} WORKING_DIRECTORY ${WORK}/build TIMEOUT 60
                  RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ctest failed (${rc}):\n${output}${err}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/project -B ${WORK}/build -DTEMPLATE=${TEMPLATE} -DSCRIPT=${SCRIPT}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the project failed:\n${err}")
endif()

file(TOUCH ${WORK}/skip)
run_ctest(output)
foreach(line "\tby_exit_code: frob is not installed (apt-get install frob); so: not run\n" "\tby_googletest: needs root\n")
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the run does not say '${line}':\n${output}")
  endif()
endforeach()
string(FIND "${output}" "passes:" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "a test that passed is reported as skipped:\n${output}")
endif()
message(STATUS "With two tests skipped, the run ends:\n${output}")

file(REMOVE ${WORK}/skip)
run_ctest(output)
if(output MATCHES "Why they were skipped")
  message(FATAL_ERROR "a run without skipped tests reports some:\n${output}")
endif()
message(STATUS "Without, it names none.")
