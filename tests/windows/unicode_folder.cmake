# SPDX-License-Identifier: Zlib
# quelbo.exe works from a folder whose name is not ASCII, on a folder whose
# name is not ASCII either: wide paths end to end, whatever the code page.
#   -DWINE= -DTREE= -DWORK=
set(home "${WORK}/José Ünïcode 文字")
set(data "${WORK}/Données")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY "${home}" "${data}/sous-dossier-é")
file(COPY ${TREE}/quelbo.exe ${TREE}/Quelbo.dll DESTINATION "${home}")

function(expect expected_out)
  execute_process(COMMAND ${WINE} "${home}/quelbo.exe" ${ARGN} WORKING_DIRECTORY "${data}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" out "${out}")
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${expected_out}")
    message(FATAL_ERROR "quelbo ${ARGN}: exit ${rc}, printed '${out}', expected '${expected_out}'\n${err}")
  endif()
endfunction()

expect("" save hiscore 1234.7)
expect("1234\n" load hiscore)
expect("" --dir sous-dossier-é save 012 -5)
expect("-5\n" --dir sous-dossier-é load 012)
expect("\\u00A1\\u00A2\\u00A3\n" where abc)
expect("pqr\n" where 012)
if(NOT EXISTS "${data}/sous-dossier-é/pqr")
  message(FATAL_ERROR "the save under --dir did not land in the folder")
endif()
message(STATUS "quelbo.exe works from and on folders named beyond ASCII")
