# SPDX-License-Identifier: Zlib
# Writes README snippets into a folder, for checks run outside CMake.
#   -DREADME= -DOUT= -DNAMES=name|name...
include(${CMAKE_CURRENT_LIST_DIR}/../install/readme.cmake)
string(REPLACE "|" ";" NAMES "${NAMES}")
file(MAKE_DIRECTORY ${OUT})
readme_snippets(${README} ${OUT} ${NAMES})
