# SPDX-License-Identifier: Zlib
# Linux on aarch64, with Debian's cross compiler (cmake/architectures.txt).
set(QUELBO_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
