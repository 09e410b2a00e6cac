# SPDX-License-Identifier: Zlib
# Copies the tracked source to WORK/source, builds it once with its tests,
# checks that every test a mutant names passes there, then for each mutant:
# replaces its text (which must occur exactly once, so a mutant never goes
# stale in silence), rebuilds (for a mutant caught under Wine, that arch's
# DLL), runs the named tests, which must fail, and puts the text back (the
# next mutant's build rebuilds from it).
#   -DSOURCE= -DWORK= -DMUTANTS= [-DONLY=name-regex]
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)

include(${CMAKE_CURRENT_LIST_DIR}/mutant_table.cmake)
read_mutant_table(${MUTANTS})

string(TIMESTAMP started "%s")
set(copy ${WORK}/source)
set(build ${WORK}/build)
# Both afresh: the copy keeps the files' times, so a build left from an
# earlier run could take a mutated object for up to date.
file(REMOVE_RECURSE ${copy} ${build})
run(git -C ${SOURCE} ls-files)
string(REPLACE "\n" ";" tracked "${out}")
foreach(path ${tracked})
  if(path AND EXISTS ${SOURCE}/${path} AND NOT IS_DIRECTORY ${SOURCE}/${path})
    get_filename_component(dir ${copy}/${path} DIRECTORY)
    file(COPY ${SOURCE}/${path} DESTINATION ${dir})
  endif()
endforeach()

# As wide as the run that started this one (.ci/run sets it from the cores
# this process may use), else as the machine.
set(cores $ENV{CTEST_PARALLEL_LEVEL})
if(NOT cores)
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
endif()
# With the Windows tests, whose fixture builds the DLL from the copy.
run(${CMAKE_COMMAND} -DSOURCE=${copy} -DBINARY=${build} -DJOBS=${cores} "-DOPTIONS=-DQUELBO_MUTATION_COPY=ON;-DQUELBO_BENCH=OFF"
    -P ${CMAKE_CURRENT_LIST_DIR}/../build_tree.cmake)

# Runs the tests matching regex (ARGN: more ctest options); sets passed to
# TRUE when all ran and passed.
function(run_tests regex)
  execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${build} -R "${regex}" -j ${cores} --timeout 300
                          --no-tests=error ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    set(passed TRUE PARENT_SCOPE)
  else()
    set(passed FALSE PARENT_SCOPE)
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(selected)
foreach(name ${mutants})
  if(NOT DEFINED ONLY OR name MATCHES "${ONLY}")
    list(APPEND selected ${name})
  endif()
endforeach()

# Every named test passes before any mutation: all in one run, so that they
# run side by side and each fixture is set up once. The regexes are joined
# as they are, not each in a group: CTest's regexes allow 9 groups in all.
set(named)
foreach(name ${selected})
  list(APPEND named "${${name}_TESTS}")
endforeach()
list(REMOVE_DUPLICATES named)
list(JOIN named "|" named)
run_tests("${named}")
if(NOT passed)
  message(FATAL_ERROR "the mutants' tests fail before any mutation:\n${output}")
endif()
string(TIMESTAMP now "%s")
math(EXPR seconds "${now} - ${started}")
message(STATUS "the copy built and the mutants' tests passed on it (${seconds} s)")

# The programs of the tree that the tests matching regex run, for a build of
# them alone (their dependencies bring the library and the tool, so a
# mutant rebuilds only what it touches); empty, to build everything, where
# any of those tests is run by a program from elsewhere.
function(programs_of regex out)
  set(${out} "" PARENT_SCOPE)
  execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${build} -R "${regex}" --show-only=json-v1
                  OUTPUT_VARIABLE json)
  string(JSON last LENGTH "${json}" tests)
  math(EXPR last "${last} - 1")
  set(programs)
  foreach(i RANGE ${last})
    string(JSON program GET "${json}" tests ${i} command 0)
    cmake_path(IS_PREFIX build "${program}" NORMALIZE inside)
    if(NOT inside)
      return()
    endif()
    cmake_path(GET program FILENAME program)
    list(APPEND programs ${program})
  endforeach()
  list(REMOVE_DUPLICATES programs)
  set(${out} ${programs} PARENT_SCOPE)
endfunction()

set(escaped)
foreach(name ${selected})
  string(TIMESTAMP started "%s")
  set(file ${copy}/${${name}_FILE})
  file(READ ${file} original)
  occurs_once("${${name}_FROM}" "${original}" once)
  if(NOT once)
    message(FATAL_ERROR "mutant ${name}: its text does not occur exactly once in ${${name}_FILE}; bring it up to date")
  endif()
  string(REPLACE "${${name}_FROM}" "${${name}_TO}" mutated "${original}")
  file(WRITE ${file} "${mutated}")
  set(build_it ${CMAKE_COMMAND} --build ${build} --parallel ${cores})
  set(built_already)
  if("${${name}_TESTS}" MATCHES [[^\^windows\\\.(x64|x86)\\\.]])
    # Caught under Wine: what must build is that arch's DLL and the hosts
    # that load it, in the tree the check before any mutation made (its
    # fixture is not run again after).
    set(build_it ${CMAKE_COMMAND} --build ${build}/windows-${CMAKE_MATCH_1} --parallel ${cores}
                 --target windows_host windows_host_utf8)
    set(built_already -FS "^windows_${CMAKE_MATCH_1}$")
  else()
    programs_of("${${name}_TESTS}" programs)
    if(programs)
      list(APPEND build_it --target ${programs})
    endif()
  endif()
  execute_process(COMMAND ${build_it} RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(built EQUAL 0)
    run_tests("${${name}_TESTS}" ${built_already})
  endif()
  file(WRITE ${file} "${original}")
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "mutant ${name} does not build: a mutant must change behaviour, not break the build\n${out}")
  endif()
  string(TIMESTAMP now "%s")
  math(EXPR seconds "${now} - ${started}")
  if(passed)
    list(APPEND escaped ${name})
    message(STATUS "ESCAPED  ${name}: ${${name}_TESTS} still pass (${seconds} s)")
  else()
    message(STATUS "caught   ${name} (${seconds} s)")
  endif()
endforeach()

list(LENGTH selected count)
if(escaped)
  message(FATAL_ERROR "mutants no test catches: ${escaped}")
endif()
message(STATUS "${count} mutants, each caught by its tests")
