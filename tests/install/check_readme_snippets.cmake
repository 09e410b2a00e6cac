# SPDX-License-Identifier: Zlib
# The README's Linux snippets, taken from it as they stand and run as a
# reader runs them, each in a fresh folder, against this build installed as
# the release's tarball holds it:
#   host.c, then debian.sh: the library found by its SONAME, as libquelbo1
#     installs it (here the installed folder is the system's, through
#     C_INCLUDE_PATH and LD_LIBRARY_PATH);
#   tarball.sh: the tarball unpacked, the library shipped beside the program
#     and loaded by its path;
#   host.c's failures: no library, and a library without ZA and OD, each
#     an exit 1 with the reason, never a crash;
#   main.c linked, with the CMakeLists.txt snippet (find_package) and with
#     pkg-config.sh;
#   the installation holds what "Installing from source" says it does.
# Each program must print what the snippet's comment says.
#   -DREADME= -DBUILD= -DWORK= -DC_COMPILER= -DVERSION= -DARCH= (the tarball's) -DLIBDIR=
include(${CMAKE_CURRENT_LIST_DIR}/readme.cmake)  # and cmake/run.cmake
set(RUN_TIMEOUT 120)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(top Quelbo-${VERSION}-linux-${ARCH})
set(prefix ${WORK}/${top})

# The tarball, as the release makes it (lib/, include/, bin/ in one folder).
run_in(${WORK} IGNORE ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
if(NOT LIBDIR STREQUAL "lib")
  # The release's tarballs hold lib/; this system installs elsewhere.
  file(RENAME ${prefix}/${LIBDIR} ${prefix}/lib)
endif()

# What "Installing from source" says an installation holds.
file(READ ${README} text)
string(REGEX MATCH "\n## Installing from source\n(([^#]|#[^#])*)" section "${text}")
string(REGEX MATCHALL "`(lib|include|bin|share)/[^`]*`" installed "${CMAKE_MATCH_1}")
list(TRANSFORM installed REPLACE "`" "")
if(NOT installed)
  message(FATAL_ERROR "README's \"Installing from source\" names no installed file")
endif()
foreach(path IN LISTS installed)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "README says an installation holds ${path}; this one does not")
  endif()
endforeach()
message(STATUS "The installation holds what \"Installing from source\" says: ${installed}")

set(says "hiscore: 1234\n")
readme_snippets(${README} ${WORK}/tarball host.c tarball.sh)
run_in(${WORK} IGNORE ${CMAKE_COMMAND} -E tar czf tarball/${top}.tar.gz ${top})
run_in(${WORK}/tarball ${says} sh -e tarball.sh)
message(STATUS "tarball.sh: ${says}")

# Where libquelbo1 and libquelbo-dev are installed.
readme_snippets(${README} ${WORK}/debian host.c debian.sh)
set(system ${CMAKE_COMMAND} -E env C_INCLUDE_PATH=${prefix}/include LD_LIBRARY_PATH=${prefix}/lib)
run_in(${WORK}/debian ${says} ${system} sh -e debian.sh)
message(STATUS "debian.sh: ${says}")
fails_in(${WORK}/debian "cannot load Quelbo: libQuelbo.so.1: cannot open shared object file" ./host)
fails_in(${WORK}/debian "cannot load Quelbo: ${WORK}/none.so: cannot open shared object file" ./host ${WORK}/none.so)
fails_in(${WORK}/debian "libm.so.6 lacks ZA or OD" ./host libm.so.6)
# Warnings a careful project turns on find nothing in it.
run_in(${WORK}/debian IGNORE ${C_COMPILER} -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Wpedantic -Werror -O2
    -I${prefix}/include host.c -o strict_host -ldl)

# Linked, with CMake and with pkg-config.
readme_project(${README} ${WORK}/cmake ${prefix} ${C_COMPILER})
message(STATUS "main.c, built with find_package: ${says}")
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(STATUS "pkg-config not found (apt-get install pkgconf): pkg-config.sh was not tried")
  return()
endif()
readme_snippets(${README} ${WORK}/pkg-config main.c pkg-config.sh)
run_in(${WORK}/pkg-config IGNORE ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig sh -e pkg-config.sh)
run_in(${WORK}/pkg-config ${says} ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ./myapp)
message(STATUS "main.c, built with pkg-config: ${says}")
