# SPDX-License-Identifier: Zlib
# Values move between Linux and Windows folders, whose file names for one key
# differ: export on Linux, import with quelbo.exe under Wine, export there,
# import back on Linux; the texts and the Linux files come out identical.
#   -DTOOL= -DWINE= -DTOOL_EXE= -DWORK=
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/linux ${WORK}/windows ${WORK}/back)
set(RUN_DIR ${WORK})

run_in(${WORK}/linux IGNORE sh -c "set -e
    '${TOOL}' save hiscore 1234.7
    '${TOOL}' save ab -5
    '${TOOL}' save \"$(printf '\\351t\\351')\" -2147483648
    '${TOOL}' save 012 2147483647")
run(${TOOL} --dir linux export)
set(linux_text "${out}")
file(WRITE ${WORK}/from-linux.txt "${linux_text}")
run(${WINE} ${TOOL_EXE} --dir windows import ../from-linux.txt)
run(${WINE} ${TOOL_EXE} --dir windows export)
file(WRITE ${WORK}/from-windows.txt "${out}")
if(NOT linux_text STREQUAL out)
  message(FATAL_ERROR "the Windows export differs:\n${linux_text}---\n${out}")
endif()
run(${TOOL} --dir back import ../from-windows.txt)
same_files(${WORK}/back ${WORK}/linux "the round trip")
message(STATUS "Linux -> Windows -> Linux: the same values and the same files:\n${linux_text}")
