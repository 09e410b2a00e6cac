# SPDX-License-Identifier: Zlib
# Quelbo.dll for i686 Windows, with mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
