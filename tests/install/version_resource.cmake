# SPDX-License-Identifier: Zlib
# check_version_resource(<windres> <file> <version> <original name>): the PE
# file carries the version resource that Windows shows under Properties,
# Details: FILEVERSION and PRODUCTVERSION major,minor,patch,0 and the same
# version in its strings, read back by windres.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
function(check_version_resource windres file version original)
  run(${windres} -i ${file} -O rc)
  string(REPLACE "." ", " numbers "${version}")
  set(wanted "FILEVERSION ${numbers}, 0" "PRODUCTVERSION ${numbers}, 0"
             "VALUE \"FileVersion\", \"${version}\"" "VALUE \"ProductVersion\", \"${version}\""
             "VALUE \"ProductName\", \"Quelbo\"" "VALUE \"OriginalFilename\", \"${original}\"")
  foreach(line IN LISTS wanted)
    string(FIND "${out}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${file}: its version resource lacks '${line}'; windres reads:\n${out}")
    endif()
  endforeach()
  message(STATUS "${file}: version resource ${version}")
endfunction()
