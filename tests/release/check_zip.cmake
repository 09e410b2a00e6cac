# SPDX-License-Identifier: Zlib
# The release's Windows ZIP as a user takes it, for one architecture: its
# folder holds the DLL, quelbo.exe, the header, README, LICENSE, NEWS and
# the manual as text, and exactly what its README's list names; its
# import library defines ZA and OD; both programs carry the version resource; the Windows
# test host, put beside the ZIP's DLL, loads it and passes the shared cases
# under Wine; and the ZIP's quelbo.exe saves and loads.
#   -DZIP= -DARCH=x86|x64 -DWORK= -DVERSION= -DWINE= -DWINDRES= -DHOSTS= (the tree with windows_host.exe) -DFIXTURES=
include(${CMAKE_CURRENT_LIST_DIR}/../install/version_resource.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../install/zip_contents.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/unpacked ${WORK}/values)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
set(RUN_DIR ${WORK}/values)
set(RUN_TIMEOUT 300)

execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP} WORKING_DIRECTORY ${WORK}/unpacked RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ZIP}")
endif()
set(top ${WORK}/unpacked/${ARCH})
foreach(file bin/Quelbo.dll bin/quelbo.exe include/Quelbo.h README.md LICENSE NEWS quelbo.txt)
  if(NOT EXISTS ${top}/${file})
    message(FATAL_ERROR "${ZIP} lacks ${ARCH}/${file}")
  endif()
endforeach()
if(ARCH STREQUAL "x86")
  check_zip_contents(${top}/README.md ${WORK}/unpacked)
endif()
string(REGEX REPLACE "windres$" "nm" nm "${WINDRES}")
check_import_library(${top}/lib/Quelbo.lib ${ARCH} ${nm})
check_version_resource(${WINDRES} ${top}/bin/Quelbo.dll ${VERSION} Quelbo.dll)
check_version_resource(${WINDRES} ${top}/bin/quelbo.exe ${VERSION} quelbo.exe)

file(COPY ${HOSTS}/windows_host.exe DESTINATION ${top}/bin)
run(${WINE} ${top}/bin/windows_host.exe cases ${FIXTURES})
message(STATUS "${ARCH}: the ZIP's Quelbo.dll passes the shared cases:\n${out}")

run(${WINE} ${top}/bin/quelbo.exe --version)
if(NOT out MATCHES "^quelbo ${VERSION}\n")
  message(FATAL_ERROR "quelbo.exe --version printed '${out}'")
endif()
run(${WINE} ${top}/bin/quelbo.exe save hiscore 1234.7)
run(${WINE} ${top}/bin/quelbo.exe load hiscore)
if(NOT out STREQUAL "1234\n")
  message(FATAL_ERROR "quelbo.exe load printed '${out}' after saving 1234.7")
endif()
message(STATUS "${ARCH}: the ZIP's quelbo.exe ${VERSION} saved and loaded 1234")
