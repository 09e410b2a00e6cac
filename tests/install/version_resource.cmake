# SPDX-License-Identifier: Zlib
# check_version_resource(<windres> <file> <version> <original name>): the PE
# file carries the version resource that Windows shows under Properties,
# Details: FILEVERSION and PRODUCTVERSION major,minor,patch,0 and the same
# version in its strings, read back by windres.
function(check_version_resource windres file version original)
  execute_process(COMMAND ${windres} -i ${file} -O rc RESULT_VARIABLE rc OUTPUT_VARIABLE rc_text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${windres} cannot read the resources of ${file}: ${err}")
  endif()
  string(REPLACE "." ", " numbers "${version}")
  set(wanted "FILEVERSION ${numbers}, 0" "PRODUCTVERSION ${numbers}, 0"
             "VALUE \"FileVersion\", \"${version}\"" "VALUE \"ProductVersion\", \"${version}\""
             "VALUE \"ProductName\", \"Quelbo\"" "VALUE \"OriginalFilename\", \"${original}\"")
  foreach(line IN LISTS wanted)
    string(FIND "${rc_text}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${file}: its version resource lacks '${line}'; windres reads:\n${rc_text}")
    endif()
  endforeach()
  message(STATUS "${file}: version resource ${version}")
endfunction()
