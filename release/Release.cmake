# SPDX-License-Identifier: Zlib
# The release (cmake --workflow --preset release). This tree's build makes
# it: the commit's sources exported once, every package built in a tree of
# its own from them, all in parallel, and collected into dist/ with
# SHA256SUMS:
#   Quelbo-VERSION-linux-ARCH.tar.gz   for each Linux architecture (cmake/architectures.txt)
#   libquelbo1, libquelbo-dev, quelbo  Debian packages for amd64 and arm64
#   Quelbo-VERSION-windows.zip         both DLLs and quelbo.exe
#   quelbo-VERSION-py3-none-*.whl      Python wheels for x86-64, aarch64 and both Windows DLLs
#   quelbo-VERSION.tgz                 the npm package (linux-x64, linux-arm64, win32-ia32, win32-x64)
# This tree's tests then try each package as a user would, and make the
# release once more in another folder to show it is the same to the byte.
# With QUELBO_RELEASE_HERE (cmake --workflow --preset packages), only this
# machine's own packages: the x86-64 tarball, the amd64 Debian packages, the
# x86-64 wheel and the npm package with the linux-x64 library, made with
# this machine's compiler alone (no cross compilers, no mingw-w64).
# Each step looks up the tools it needs when it runs, and stops where one is
# missing with the package that brings it (release/release_needs.cmake).
set(QUELBO_RELEASE_WORKTREE OFF CACHE BOOL "Make the release from the working tree as it is rather than from the commit")
set(QUELBO_RELEASE_COMMIT HEAD CACHE STRING "The commit the release is made from")
set(QUELBO_RELEASE_AGAIN ${CMAKE_BINARY_DIR}-again CACHE PATH "Where the reproducibility test makes the release a second time")
set(QUELBO_RELEASE_HERE OFF CACHE BOOL "Make only this machine's own packages (x86-64 Linux): no cross compilers, no mingw-w64")
include(${PROJECT_SOURCE_DIR}/cmake/Architectures.cmake)
# For the tests; the steps look up their tools themselves when they run.
# Debian's Python first, with its setuptools and wheel.
find_program(QUELBO_PYTHON python3 HINTS /usr/bin)
find_program(QUELBO_NPM npm)
find_program(READELF_PROGRAM readelf)

set(release_work ${CMAKE_BINARY_DIR}/work)
set(release_source ${release_work}/source)
set(release_packages ${release_work}/packages)
set(release_dist ${CMAKE_BINARY_DIR}/dist)
set(wheel_arches x86_64 aarch64)
set(deb_arches amd64 arm64)
set(npm_platforms linux-x64 linux-arm64 win32-ia32 win32-x64)
set(windows ON)
set(windows_wheels win32 win_amd64)
if(QUELBO_RELEASE_HERE)
  if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    message(FATAL_ERROR "QUELBO_RELEASE_HERE makes x86-64 packages; this machine is ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(QUELBO_ARCHES x86_64)
  set(wheel_arches x86_64)
  set(deb_arches amd64)
  set(npm_platforms linux-x64)
  set(windows OFF)
  set(windows_wheels)
endif()

# The last step: the packages made below, counted so that none goes missing.
list(LENGTH QUELBO_ARCHES tarballs)
list(LENGTH wheel_arches wheels)
list(LENGTH deb_arches debs)
math(EXPR package_count "${tarballs} + 3 * ${debs} + ${wheels} + 1")
if(windows)
  math(EXPR package_count "${package_count} + 1 + 2")  # the ZIP and its two wheels
endif()
add_custom_target(release ALL
  COMMAND ${CMAKE_COMMAND} -DPACKAGES=${release_packages} -DDIST=${release_dist} -DCOUNT=${package_count}
          -P ${PROJECT_SOURCE_DIR}/release/release_collect.cmake
  COMMENT "Release: ${package_count} packages and SHA256SUMS in ${release_dist}"
  VERBATIM)

# release_step(<name> <script> [AFTER <step>...] [ARGS <-D...>...]): runs
# release/release_<script>.cmake with OUT=packages/<name>, after the sources'
# step and the steps AFTER, with umask 022, the commit's time in
# SOURCE_DATE_EPOCH, in UTC (a ZIP stores local times) and the C locale.
function(release_step name script)
  cmake_parse_arguments(ARG "" "" "AFTER;ARGS" ${ARGN})
  add_custom_target(release_${name}
    COMMAND sh -c [[umask 022 && export SOURCE_DATE_EPOCH=$(cat "$0" 2>/dev/null) TZ=UTC LC_ALL=C && exec "$@"]]
            ${release_work}/epoch ${CMAKE_COMMAND} -DOUT=${release_packages}/${name} ${ARG_ARGS}
            -P ${PROJECT_SOURCE_DIR}/release/release_${script}.cmake
    COMMENT "Release: ${name}"
    VERBATIM)
  list(TRANSFORM ARG_AFTER PREPEND release_)
  if(NOT name STREQUAL "source")
    add_dependencies(release_${name} release_source ${ARG_AFTER})
  endif()
  add_dependencies(release release_${name})
endfunction()

release_step(source source ARGS -DCHECKOUT=${PROJECT_SOURCE_DIR} -DWORK=${release_work}
             -DWORKTREE=${QUELBO_RELEASE_WORKTREE} -DCOMMIT=${QUELBO_RELEASE_COMMIT})

# release_tree(<name> [TOOLCHAIN <name>] [PACK DEB|tarball|zip] [AFTER <tree>]
#              [OPTIONS <-D...>...]): work/<name> built, then packed once the
# tree AFTER is done too (two steps, so that every tree builds at once).
function(release_tree name)
  cmake_parse_arguments(ARG "" "TOOLCHAIN;PACK;AFTER" "OPTIONS" ${ARGN})
  string(REPLACE ";" "|" options "${ARG_OPTIONS}")
  release_step(${name}_build tree ARGS -DSOURCE=${release_source} -DBINARY=${release_work}/${name}
               -DTOOLCHAIN=${ARG_TOOLCHAIN} "-DOPTIONS=${options}")
  release_step(${name} tree AFTER ${name}_build ${ARG_AFTER}
               ARGS -DBINARY=${release_work}/${name} -DPACK=${ARG_PACK} -DAFTER=${ARG_AFTER})
endfunction()

# The tarballs (the target tarball): one folder, whose tool finds the library
# as ../lib/libQuelbo.so.1 from wherever it is unpacked.
foreach(arch ${QUELBO_ARCHES})
  set(toolchain linux-${arch})
  if(arch STREQUAL "x86_64")  # this machine's own
    set(toolchain)
  endif()
  release_tree(linux-${arch} TOOLCHAIN ${toolchain} PACK tarball
    OPTIONS -DBUILD_TESTING=OFF -DQUELBO_PACKAGE_ARCH=${arch} -DCMAKE_INSTALL_DOCDIR=.)
endforeach()

# Debian packages, with the library in the multiarch folder under /usr.
# arm64 is packed after amd64, whose system dependencies (found by
# dpkg-shlibdeps) it states as its own.
set(deb -DBUILD_TESTING=OFF -DQUELBO_DEBIAN_LAYOUT=ON -DCMAKE_INSTALL_PREFIX=/usr)
release_tree(deb-amd64 PACK DEB
  OPTIONS ${deb} -DQUELBO_DEB_ARCH=amd64 -DCMAKE_INSTALL_LIBDIR=lib/${QUELBO_ARCH_x86_64_TRIPLET})
if("arm64" IN_LIST deb_arches)
  release_tree(deb-arm64 TOOLCHAIN linux-aarch64 PACK DEB AFTER deb-amd64
    OPTIONS ${deb} -DQUELBO_DEB_ARCH=arm64 -DCMAKE_INSTALL_LIBDIR=lib/${QUELBO_ARCH_aarch64_TRIPLET})
endif()

# Windows: both DLLs' trees, with the test hosts (which the ZIP's test runs
# against the ZIP's DLLs), then the ZIP of both (the target zip).
if(windows)
  release_tree(windows-x64 TOOLCHAIN mingw-x86_64 OPTIONS -DBUILD_TESTING=ON)
  release_tree(windows-x86 TOOLCHAIN mingw-i686 PACK zip AFTER windows-x64 OPTIONS -DBUILD_TESTING=ON)
endif()

# Python wheels and the npm package, made from the tarballs and the ZIP so
# that they carry the released files.
set(from_packages -DSOURCE=${release_source} -DPACKAGES=${release_packages} -DVERSION=${PROJECT_VERSION})
foreach(arch ${wheel_arches})
  release_step(wheel-${arch} wheel AFTER linux-${arch}
    ARGS ${from_packages} -DARCH=${arch})
endforeach()
foreach(arch ${windows_wheels})
  release_step(wheel-${arch} wheel AFTER windows-x86 ARGS ${from_packages} -DARCH=${arch})
endforeach()
set(npm_after linux-x86_64)
if(NOT QUELBO_RELEASE_HERE)
  list(APPEND npm_after linux-aarch64 windows-x86)
endif()
string(REPLACE ";" "|" platforms "${npm_platforms}")
release_step(npm npm AFTER ${npm_after} ARGS ${from_packages} "-DPLATFORMS=${platforms}")

# The tests: each package tried as a user would (tests/release).
enable_testing()
add_subdirectory(tests/release)
