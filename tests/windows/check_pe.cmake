# SPDX-License-Identifier: Zlib
# Reads Quelbo.dll's export and import tables with mingw's objdump.
# Exports: exactly ZA at ordinal 1 and OD at ordinal 2, undecorated.
# Imports: only DLLs every Windows system has, so the DLL loads alone.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
run(${OBJDUMP} -p ${DLL})

string(REGEX MATCH "Ordinal Base[ \t]+([0-9]+)" _ "${out}")
set(base ${CMAKE_MATCH_1})
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[[ 0-9]+\\] [^\n]*\n)*)" _ "${out}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${CMAKE_MATCH_1}")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${entry}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  list(APPEND exports "${CMAKE_MATCH_2}@${ordinal}")
endforeach()
same_list("${exports}" "OD@2;ZA@1" "${DLL} exports")
string(REGEX MATCH "Export Address Table[ \t]+0*([0-9]+)" _ "${out}")
if(NOT CMAKE_MATCH_1 STREQUAL "2")
  message(FATAL_ERROR "the export address table has ${CMAKE_MATCH_1} entries; expected 2")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${out}")
string(REPLACE "DLL Name: " "" imports "${imports}")
foreach(name IN LISTS imports)
  string(TOLOWER "${name}" lower)
  if(NOT lower MATCHES "^(kernel32|advapi32|msvcrt|api-ms-win-crt-.*)\\.dll$")
    message(FATAL_ERROR "Quelbo.dll imports ${name}, which not every Windows system has")
  endif()
endforeach()
message(STATUS "exports: ${exports}; imports: ${imports}")

# Released DLLs are stripped: no debug sections.
run(${OBJDUMP} -h ${DLL})
if(out MATCHES "\\.debug_")
  message(FATAL_ERROR "${DLL} carries debug sections:\n${out}")
endif()
file(SIZE ${DLL} size)
message(STATUS "${DLL}: ${size} bytes, stripped")
