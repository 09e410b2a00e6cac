# SPDX-License-Identifier: Zlib
# Wine, for the Windows builds' programs: a loader per arch (the 32-bit one
# for x86; wine64 for x64, since /usr/bin/wine would start the 32-bit loader
# first even for a 64-bit program), its server, and the environment they run
# in. Wine stores file names beyond ASCII on the Linux side only in a UTF-8
# locale; C.UTF-8 keeps the ANSI code page at 1252. One prefix, inside the
# build folder, serves both arches.
find_program(WINE_x86 wine HINTS /usr/lib/wine)
find_program(WINE_x64 wine64 HINTS /usr/lib/wine)
find_program(WINESERVER_PROGRAM wineserver)
set(QUELBO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(QUELBO_WINE_ENV LANG=C.UTF-8 LC_ALL=C.UTF-8 WINEPREFIX=${QUELBO_WINE_PREFIX} WINEDEBUG=-all
                    WINEDLLOVERRIDES=mscoree,mshtml=)
# 32-bit Wine under qemu-user maps its shared user data only with this much
# address space reserved (without it: "failed to map the shared user data"
# after a minute or more; with all 4 GiB: a minute and a half per process).
set(QUELBO_QEMU_WINE_ENV QEMU_RESERVED_VA=0x81000000)

# <group>.wine_prefix makes the prefix with WINE, and keeps a Wine server up
# for the tests that require FIXTURE, so that none starts Wine cold;
# <group>.wine_server_stops stops it after them.
function(quelbo_wine_server group fixture wine)
  set(env ${QUELBO_WINE_ENV} ${QUELBO_QEMU_WINE_ENV})
  add_test(NAME ${group}.wine_prefix
    COMMAND ${CMAKE_COMMAND} -DWINE=${wine} -DWINESERVER=${WINESERVER_PROGRAM} -DPREFIX=${QUELBO_WINE_PREFIX}
            -P ${PROJECT_SOURCE_DIR}/tests/windows/wine_prefix.cmake)
  add_test(NAME ${group}.wine_server_stops COMMAND ${WINESERVER_PROGRAM} -k)
  set_tests_properties(${group}.wine_prefix PROPERTIES ENVIRONMENT "${env}" FIXTURES_SETUP ${fixture} TIMEOUT 300)
  set_tests_properties(${group}.wine_server_stops PROPERTIES ENVIRONMENT "${env}" FIXTURES_CLEANUP ${fixture} TIMEOUT 60)
endfunction()
