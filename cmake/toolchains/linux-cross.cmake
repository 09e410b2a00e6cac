# SPDX-License-Identifier: Zlib
# Cross-building for Linux on QUELBO_ARCH (set by the architecture's file; its
# facts are in cmake/architectures.txt) with Debian's cross compilers. The
# test programs run under qemu-user through binfmt_misc (.ci/foreign-arch.sh
# enable registers it); qemu finds the target's loader and libraries in the
# cross compiler's folder.
include(${CMAKE_CURRENT_LIST_DIR}/../Architectures.cmake)
set(quelbo_triplet ${QUELBO_ARCH_${QUELBO_ARCH}_TRIPLET})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUELBO_ARCH_${QUELBO_ARCH}_PROCESSOR})
set(CMAKE_C_COMPILER ${quelbo_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${quelbo_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${quelbo_triplet})
set(CMAKE_FIND_ROOT_PATH /usr/${quelbo_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELBO_ARCH_${QUELBO_ARCH}_EMULATOR})
