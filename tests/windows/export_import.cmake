# SPDX-License-Identifier: Zlib
# Values move between Linux and Windows folders, whose file names for one key
# differ: export on Linux, import with quelbo.exe under Wine, export there,
# import back on Linux; the texts and the Linux files come out identical.
#   -DTOOL= -DWINE= -DTOOL_EXE= -DWORK=
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/linux ${WORK}/windows ${WORK}/back)

execute_process(
  COMMAND sh -c "set -e
    '${TOOL}' save hiscore 1234.7
    '${TOOL}' save ab -5
    '${TOOL}' save \"$(printf '\\351t\\351')\" -2147483648
    '${TOOL}' save 012 2147483647"
  WORKING_DIRECTORY ${WORK}/linux RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "saving on Linux failed")
endif()

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}): ${err}")
  endif()
endfunction()

run("export on Linux" ${TOOL} --dir linux export OUTPUT_FILE ${WORK}/from-linux.txt)
run("import under Wine" ${WINE} ${TOOL_EXE} --dir windows import ../from-linux.txt)
execute_process(COMMAND ${WINE} ${TOOL_EXE} --dir windows export WORKING_DIRECTORY ${WORK}
                OUTPUT_VARIABLE exported RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "export under Wine failed")
endif()
string(REPLACE "\r\n" "\n" exported "${exported}")
file(WRITE ${WORK}/from-windows.txt "${exported}")
file(READ ${WORK}/from-linux.txt linux_text)
if(NOT linux_text STREQUAL exported)
  message(FATAL_ERROR "the Windows export differs:\n${linux_text}---\n${exported}")
endif()
run("import back on Linux" ${TOOL} --dir back import ../from-windows.txt)

file(GLOB linux_files RELATIVE ${WORK}/linux ${WORK}/linux/*)
file(GLOB back_files RELATIVE ${WORK}/back ${WORK}/back/*)
if(NOT linux_files STREQUAL back_files)
  message(FATAL_ERROR "the round trip gave other files")
endif()
foreach(f IN LISTS linux_files)
  file(SHA256 ${WORK}/linux/${f} a)
  file(SHA256 ${WORK}/back/${f} b)
  if(NOT a STREQUAL b)
    message(FATAL_ERROR "the round trip changed a file's bytes")
  endif()
endforeach()
message(STATUS "Linux -> Windows -> Linux: the same values and the same files:\n${linux_text}")
