# SPDX-License-Identifier: Zlib
# Every architecture's quelbo saves the same values into a folder of its own;
# each folder must hold x86-64's files byte for byte, and every
# architecture's export of every folder must print what x86-64's export of
# its own folder prints.
#   -DTOOL= (x86-64's) -DTREES= (a tree per other architecture) -DWORK=
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Architectures.cmake)
set(keys   ab key k-1 Z_9 "a b" max        min         mid)
set(values 0  1   -1  42  -42   2147483647 -2147483648 1234567)
file(REMOVE_RECURSE ${WORK})

# quelbo(<arch> <argument>...): that architecture's tool, under its emulator.
function(tool_of arch out)
  set(${out} ${QUELBO_ARCH_${arch}_EMULATOR} ${TREES}/${arch}/quelbo PARENT_SCOPE)
  if(arch STREQUAL "x86_64")
    set(${out} ${TOOL} PARENT_SCOPE)
  endif()
endfunction()
function(quelbo arch)
  tool_of(${arch} tool)
  run(${tool} ${ARGN})
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Each saves the values, and imports a key written with escapes (a byte
# above 0x7F, where char is unsigned on most of them); a number past 32 bits
# is refused wherever long is 32 bits or 64.
file(WRITE ${WORK}/import.txt "\\xE9t\\x5C\t-2147483648\n")
file(WRITE ${WORK}/range.txt "k\t2147483648\n")
foreach(arch ${QUELBO_ARCHES})
  file(MAKE_DIRECTORY ${WORK}/${arch})
  foreach(key value IN ZIP_LISTS keys values)
    quelbo(${arch} --dir ${WORK}/${arch} save -- "${key}" ${value})
  endforeach()
  quelbo(${arch} --dir ${WORK}/${arch} import ${WORK}/import.txt)
  tool_of(${arch} tool)
  execute_process(COMMAND ${tool} --dir ${WORK}/${arch} import ${WORK}/range.txt
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "within -2147483648..2147483647")
    message(FATAL_ERROR "${arch} took 2147483648 for an import (${rc}): ${err}")
  endif()
endforeach()

# Byte for byte: the same names, the same contents.
file(GLOB reference_files ${WORK}/x86_64/*)
list(LENGTH values expected)
math(EXPR expected "${expected} + 1")
list(LENGTH reference_files found)
if(NOT found EQUAL expected)
  message(FATAL_ERROR "x86_64 wrote ${found} files for ${expected} values")
endif()
foreach(arch ${QUELBO_ARCHES})
  same_files(${WORK}/${arch} ${WORK}/x86_64 ${arch})
endforeach()
list(LENGTH QUELBO_ARCHES count)
message(STATUS "${count} architectures wrote the same ${expected} files")

# Every architecture reads every folder, as text and as JSON.
quelbo(x86_64 --dir ${WORK}/x86_64 export)
set(expected_export "${out}")
if(NOT out MATCHES "\\\\xE9t\\\\x5C\t-2147483648\n")
  message(FATAL_ERROR "x86_64 exports the imported key otherwise:\n${out}")
endif()
quelbo(x86_64 --dir ${WORK}/x86_64 export --json)
set(expected_json "${out}")
foreach(reader ${QUELBO_ARCHES})
  quelbo(${reader} --dir ${WORK}/${reader} export --json)
  if(NOT out STREQUAL expected_json)
    message(FATAL_ERROR "${reader} exports JSON as\n${out}\nnot\n${expected_json}")
  endif()
  foreach(arch ${QUELBO_ARCHES})
    quelbo(${reader} --dir ${WORK}/${arch} export)
    if(NOT out STREQUAL expected_export)
      message(FATAL_ERROR "${reader} reads ${arch}'s folder as\n${out}\nnot\n${expected_export}")
    endif()
  endforeach()
endforeach()
message(STATUS "each of them reads every other's values")
