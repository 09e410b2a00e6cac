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
set(quelbo_skipped_tests_script ${SCRIPT})
configure_file(${TEMPLATE} ${CMAKE_BINARY_DIR}/CTestCustom.cmake @ONLY)
set(skip [[test -e ../skip || exit 0]])
add_test(NAME by_exit_code COMMAND sh -c "${skip}; echo 'frob is not installed (apt-get install frob); so: not run'; exit 77")
set_tests_properties(by_exit_code PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME by_googletest COMMAND sh -c "${skip}; printf '[ RUN      ] A.b\\nx.cpp:9: Skipped\\nneeds root\\n\\n[  SKIPPED ] A.b (0 ms)\\n'")
set_tests_properties(by_googletest PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME passes COMMAND sh -c "echo fine")
]=])

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
set(RUN_TIMEOUT 60)
run(${CMAKE_COMMAND} -S ${WORK}/project -B ${WORK}/build -DTEMPLATE=${TEMPLATE} -DSCRIPT=${SCRIPT})

file(TOUCH ${WORK}/skip)
run_in(${WORK}/build IGNORE ${CTEST})
foreach(line "\tby_exit_code: frob is not installed (apt-get install frob); so: not run\n" "\tby_googletest: needs root\n")
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the run does not say '${line}':\n${out}")
  endif()
endforeach()
if(out MATCHES "passes:")
  message(FATAL_ERROR "a test that passed is reported as skipped:\n${out}")
endif()
message(STATUS "With two tests skipped, the run ends:\n${out}")

file(REMOVE ${WORK}/skip)
run_in(${WORK}/build IGNORE ${CTEST})
if(out MATCHES "Why they were skipped")
  message(FATAL_ERROR "a run without skipped tests reports some:\n${out}")
endif()
message(STATUS "Without, it names none.")
