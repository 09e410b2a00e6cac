# SPDX-License-Identifier: Zlib
# Linux on riscv64, with Debian's cross compiler (cmake/architectures.txt).
set(QUELBO_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
