# SPDX-License-Identifier: Zlib
# Runs one example host in a fresh folder, then has the quelbo tool save the
# same keys and values in another, and checks that both folders hold the
# same files, byte for byte: every host writes what every other host reads.
#   -DNAME= -DWORK= -DTOOL= -DHOST_COMMAND=<command;args...>
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
set(host_dir ${WORK}/${NAME})
set(tool_dir ${WORK}/${NAME}-by-quelbo)
file(REMOVE_RECURSE ${host_dir} ${tool_dir})
file(MAKE_DIRECTORY ${host_dir} ${tool_dir})

run_in(${host_dir} IGNORE ${HOST_COMMAND})
message(STATUS "${NAME}:\n${out}")

# The examples' keys and values; the high-byte key through printf.
run_in(${tool_dir} IGNORE sh -c "set -e
    '${TOOL}' save hiscore 1234.7
    '${TOOL}' save lives 3
    '${TOOL}' save \"$(printf '\\351t\\351')\" -42.9
    '${TOOL}' save A-_ 2147483647")

file(GLOB tool_files RELATIVE ${tool_dir} ${tool_dir}/*)
list(LENGTH tool_files count)
if(NOT count EQUAL 4)
  message(FATAL_ERROR "expected four value files, found ${count}")
endif()
same_files(${host_dir} ${tool_dir} ${NAME})
message(STATUS "${NAME}: the same ${count} files as quelbo, byte for byte")
