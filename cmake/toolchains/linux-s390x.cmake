# SPDX-License-Identifier: Zlib
# Linux on s390x, with Debian's cross compiler (cmake/architectures.txt).
set(QUELBO_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
