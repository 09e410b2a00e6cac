# SPDX-License-Identifier: Zlib
# quelbo.exe works from a folder whose name is not ASCII, on a folder whose
# name is not ASCII either: wide paths end to end, whatever the code page.
#   -DWINE= -DTREE= -DWORK=
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
set(home "${WORK}/José Ünïcode 文字")
set(data "${WORK}/Données")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY "${home}" "${data}/sous-dossier-é")
file(COPY ${TREE}/quelbo.exe ${TREE}/Quelbo.dll DESTINATION "${home}")

# expect(<output> <argument>...): quelbo.exe, from its folder, prints that.
function(expect expected_out)
  run_in("${data}" "${expected_out}" ${WINE} "${home}/quelbo.exe" ${ARGN})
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
