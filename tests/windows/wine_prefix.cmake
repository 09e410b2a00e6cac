# SPDX-License-Identifier: Zlib
# Makes the Wine prefix that every Windows test shares, with a Wine server
# kept up (-p) until windows.wine_server_stops, so that no test starts Wine
# cold. Wine's output goes to logs beside the prefix: its background
# processes outlive this step and would hold CTest's output open. A Wine that
# cannot start fails here, with its own words.
#   -DWINE= -DWINESERVER= -DPREFIX=
set(ENV{WINEDEBUG} fixme-all)
execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET)  # one left from an earlier run
file(MAKE_DIRECTORY ${PREFIX})
execute_process(COMMAND ${WINESERVER} -p OUTPUT_FILE ${PREFIX}-server.log ERROR_FILE ${PREFIX}-server.log
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(READ ${PREFIX}-server.log log)
  message(FATAL_ERROR "${WINESERVER} -p failed (${rc}):\n${log}")
endif()
# Now and then a Wine process finds the fixed address of its shared user data
# taken (c0000018) and stops before any Windows code runs; with the address
# space laid out at random, a new process gets another chance.
foreach(try 1 2 3)
  execute_process(COMMAND ${WINE} wineboot --init OUTPUT_FILE ${PREFIX}-boot.log ERROR_FILE ${PREFIX}-boot.log
                  RESULT_VARIABLE rc TIMEOUT 240)
  file(READ ${PREFIX}-boot.log log)
  if(rc EQUAL 0 OR NOT log MATCHES "failed to map the shared user data")
    break()
  endif()
endforeach()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${WINE} wineboot --init failed (${rc}):\n${log}")
endif()
message(STATUS "Wine prefix ${PREFIX} made with ${WINE}; its server stays up until the Windows tests end")
