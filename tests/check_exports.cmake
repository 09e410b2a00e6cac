# SPDX-License-Identifier: Zlib
# Fails unless the shared library's dynamic symbol table defines exactly ZA and OD.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/run.cmake)
run(${NM} -D --defined-only ${LIBRARY})
string(REGEX MATCHALL "[^\n]+" names "${out}")
list(TRANSFORM names REPLACE "^.* " "")
same_list("${names}" "OD;ZA" "${LIBRARY} exports")
message(STATUS "exports: ${names}")
