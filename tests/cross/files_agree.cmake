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
function(quelbo arch)
  set(tool ${TREES}/${arch}/quelbo)
  if(arch STREQUAL "x86_64")
    set(tool ${TOOL})
  endif()
  run(${QUELBO_ARCH_${arch}_EMULATOR} ${tool} ${ARGN})
  set(out "${out}" PARENT_SCOPE)
endfunction()

foreach(arch ${QUELBO_ARCHES})
  file(MAKE_DIRECTORY ${WORK}/${arch})
  foreach(key value IN ZIP_LISTS keys values)
    quelbo(${arch} --dir ${WORK}/${arch} save -- "${key}" ${value})
  endforeach()
endforeach()

# Byte for byte: the same names, the same contents.
file(GLOB reference_files ${WORK}/x86_64/*)
list(LENGTH values expected)
list(LENGTH reference_files found)
if(NOT found EQUAL expected)
  message(FATAL_ERROR "x86_64 wrote ${found} files for ${expected} values")
endif()
foreach(arch ${QUELBO_ARCHES})
  same_files(${WORK}/${arch} ${WORK}/x86_64 ${arch})
endforeach()
list(LENGTH QUELBO_ARCHES count)
message(STATUS "${count} architectures wrote the same ${expected} files")

# Every architecture reads every folder.
quelbo(x86_64 --dir ${WORK}/x86_64 export)
set(expected_export "${out}")
foreach(reader ${QUELBO_ARCHES})
  foreach(arch ${QUELBO_ARCHES})
    quelbo(${reader} --dir ${WORK}/${arch} export)
    if(NOT out STREQUAL expected_export)
      message(FATAL_ERROR "${reader} reads ${arch}'s folder as\n${out}\nnot\n${expected_export}")
    endif()
  endforeach()
endforeach()
message(STATUS "each of them reads every other's values")
