# SPDX-License-Identifier: Zlib
# Cross-building for Linux on QUELBO_TRIPLET (set by the arch's file) with
# Debian's cross compilers. The test programs run under qemu-user through
# binfmt_misc (cmake/foreign-arch.sh enable registers it); qemu finds the
# target's loader and libraries in the cross compiler's folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUELBO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUELBO_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUELBO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${QUELBO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env QEMU_LD_PREFIX=/usr/${QUELBO_TRIPLET})
