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
