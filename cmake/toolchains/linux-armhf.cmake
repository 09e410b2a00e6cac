# SPDX-License-Identifier: Zlib
# Linux on armhf, with Debian's cross compiler (cmake/architectures.txt).
set(QUELBO_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
