# SPDX-License-Identifier: Zlib
# Linux on ppc64le, with Debian's powerpc64le-linux-gnu cross compiler.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(QUELBO_TRIPLET powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
