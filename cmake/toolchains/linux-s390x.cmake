# SPDX-License-Identifier: Zlib
# Linux on s390x, with Debian's s390x-linux-gnu cross compiler.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUELBO_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
