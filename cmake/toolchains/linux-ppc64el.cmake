# SPDX-License-Identifier: Zlib
# Linux on ppc64el, with Debian's cross compiler (cmake/architectures.txt).
set(QUELBO_ARCH ppc64el)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
