# SPDX-License-Identifier: Zlib
# Runs one example host in a fresh folder, then has the quelbo tool save the
# same keys and values in another, and checks that both folders hold the
# same files, byte for byte: every host writes what every other host reads.
#   -DNAME= -DWORK= -DTOOL= -DHOST_COMMAND=<command;args...>
set(host_dir ${WORK}/${NAME})
set(tool_dir ${WORK}/${NAME}-by-quelbo)
file(REMOVE_RECURSE ${host_dir} ${tool_dir})
file(MAKE_DIRECTORY ${host_dir} ${tool_dir})

execute_process(COMMAND ${HOST_COMMAND} WORKING_DIRECTORY ${host_dir}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "${NAME}:\n${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the ${NAME} example failed (${rc})")
endif()

# The examples' keys and values; the high-byte key through printf.
execute_process(
  COMMAND sh -c "set -e
    '${TOOL}' save hiscore 1234.7
    '${TOOL}' save lives 3
    '${TOOL}' save \"$(printf '\\351t\\351')\" -42.9
    '${TOOL}' save A-_ 2147483647"
  WORKING_DIRECTORY ${tool_dir} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "quelbo could not save the examples' values: ${err}")
endif()

file(GLOB host_files RELATIVE ${host_dir} ${host_dir}/*)
file(GLOB tool_files RELATIVE ${tool_dir} ${tool_dir}/*)
list(SORT host_files)
list(SORT tool_files)
if(NOT host_files STREQUAL tool_files)
  message(FATAL_ERROR "${NAME} wrote other files than quelbo: '${host_files}' against '${tool_files}'")
endif()
list(LENGTH tool_files count)
if(NOT count EQUAL 4)
  message(FATAL_ERROR "expected four value files, found ${count}")
endif()
foreach(file IN LISTS tool_files)
  file(SHA256 ${host_dir}/${file} host_hash)
  file(SHA256 ${tool_dir}/${file} tool_hash)
  if(NOT host_hash STREQUAL tool_hash)
    message(FATAL_ERROR "${NAME} and quelbo wrote different bytes to the same file")
  endif()
endforeach()
message(STATUS "${NAME}: the same ${count} files as quelbo, byte for byte")
