# SPDX-License-Identifier: Zlib
# Linux on riscv64, with Debian's riscv64-linux-gnu cross compiler.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(QUELBO_TRIPLET riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
