# SPDX-License-Identifier: Zlib
# A 32-bit x86 Linux build with g++-multilib: the closest native check of
# the 32-bit Windows DLL's arithmetic, and its instruction counts.
set(CMAKE_SYSTEM_NAME Linux)
include(${CMAKE_CURRENT_LIST_DIR}/../Architectures.cmake)
set(CMAKE_SYSTEM_PROCESSOR ${QUELBO_ARCH_i386_PROCESSOR})
# SSE2 math, as the 32-bit Windows DLL and its test hosts use: on the x87
# stack a host's own loads of a signalling NaN would raise.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUELBO_ARCH_i386_TRIPLET})
