# SPDX-License-Identifier: Zlib
# Fails unless the shared library's dynamic symbol table defines exactly ZA and OD.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
if(NOT names STREQUAL "OD;ZA")
  message(FATAL_ERROR "exported: ${names}; expected exactly OD and ZA")
endif()
message(STATUS "exports: ${names}")
