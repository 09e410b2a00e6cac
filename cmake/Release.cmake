# SPDX-License-Identifier: Zlib
# The release (cmake --workflow --preset release). This tree's build makes
# it: the commit's sources exported once, every package built in a tree of
# its own from them, all in parallel, and collected into dist/ with
# SHA256SUMS:
#   Quelbo-VERSION-linux-ARCH.tar.gz   for seven Linux architectures
#   libquelbo1, libquelbo-dev, quelbo  Debian packages for amd64 and arm64
#   Quelbo-VERSION-windows.zip         both DLLs and quelbo.exe
#   quelbo-VERSION-py3-none-*.whl      Python wheels for x86-64 and aarch64
#   quelbo-VERSION.tgz                 the npm package (linux-x64, linux-arm64, win32-ia32, win32-x64)
# This tree's tests then try each package as a user would, and make the
# release once more in another folder to show it is the same to the byte.
set(QUELBO_RELEASE_WORKTREE OFF CACHE BOOL "Make the release from the working tree as it is rather than from the commit")
set(QUELBO_RELEASE_COMMIT HEAD CACHE STRING "The commit the release is made from")
set(QUELBO_RELEASE_AGAIN ${CMAKE_BINARY_DIR}-again CACHE PATH "Where the reproducibility test makes the release a second time")

set(release_work ${CMAKE_BINARY_DIR}/work)
set(release_source ${release_work}/source)
set(release_epoch ${release_work}/epoch)
set(release_packages ${release_work}/packages)
set(release_dist ${CMAKE_BINARY_DIR}/dist)
set(toolchains ${release_source}/cmake/toolchains)
# Every step with the same file modes, whatever the caller's umask.
set(umask_022 sh -c [[umask 022 && exec "$0" "$@"]])

add_custom_target(release_source
  COMMAND ${umask_022} ${CMAKE_COMMAND} -DCHECKOUT=${PROJECT_SOURCE_DIR} -DDEST=${release_source}
          -DEPOCH_FILE=${release_epoch} -DWORKTREE=${QUELBO_RELEASE_WORKTREE} -DCOMMIT=${QUELBO_RELEASE_COMMIT}
          -DPACKAGES=${release_packages}
          -P ${PROJECT_SOURCE_DIR}/cmake/release_source.cmake
  COMMENT "Release: sources and time of the commit"
  VERBATIM)

# release_tree(<name> [TOOLCHAIN <file>] [PACK <generator>] [OPTIONS <-D...>...])
set(release_trees)
function(release_tree name)
  cmake_parse_arguments(ARG "" "TOOLCHAIN;PACK" "OPTIONS" ${ARGN})
  set(command ${CMAKE_COMMAND} -DSOURCE=${release_source} -DBINARY=${release_work}/${name}
              -DEPOCH_FILE=${release_epoch})
  if(ARG_TOOLCHAIN)
    list(APPEND command -DTOOLCHAIN=${toolchains}/${ARG_TOOLCHAIN}.cmake)
  endif()
  if(ARG_PACK)
    list(APPEND command -DPACK=${ARG_PACK} -DOUT=${release_packages}/${name})
  endif()
  string(REPLACE ";" "|" options "${ARG_OPTIONS}")
  add_custom_target(release_${name}
    COMMAND ${umask_022} ${command} "-DOPTIONS=${options}" -P ${PROJECT_SOURCE_DIR}/cmake/release_tree.cmake
    COMMENT "Release: ${name}"
    VERBATIM)
  add_dependencies(release_${name} release_source)
  set(release_trees ${release_trees} release_${name} PARENT_SCOPE)
endfunction()

# Linux tarballs (cmake/release_archive.cmake): one folder holding lib/ (the library and its SONAME link),
# bin/quelbo, include/, the CMake and pkg-config files, the man page, and the
# README, LICENSE and NEWS at the top. The tool finds the library as
# ../lib/libQuelbo.so.1 from wherever the folder is unpacked.
include(${PROJECT_SOURCE_DIR}/cmake/Architectures.cmake)
set(tarball_arches ${QUELBO_ARCHES})
# release_archive(<target> tgz|zip <name> <tree>:<folder>...)
function(release_archive target kind name)
  set(trees)
  set(folders)
  foreach(pair ${ARGN})
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 tree)
    list(GET pair 1 folder)
    list(APPEND trees ${release_work}/${tree})
    list(APPEND folders ${folder})
  endforeach()
  string(REPLACE ";" "|" trees "${trees}")
  string(REPLACE ";" "|" folders "${folders}")
  add_custom_target(${target}
    COMMAND ${umask_022} ${CMAKE_COMMAND} -DKIND=${kind} -DTREES=${trees} -DFOLDERS=${folders} -DNAME=${name}
            -DOUT=${release_packages}/${name} -DEPOCH_FILE=${release_epoch}
            -P ${PROJECT_SOURCE_DIR}/cmake/release_archive.cmake
    COMMENT "Release: ${name}"
    VERBATIM)
endfunction()

foreach(arch ${tarball_arches})
  if(arch STREQUAL "x86_64")
    set(toolchain)
  else()
    set(toolchain TOOLCHAIN linux-${arch})
  endif()
  release_tree(linux-${arch} ${toolchain}
    OPTIONS -DBUILD_TESTING=OFF -DQUELBO_PACKAGE_ARCH=${arch} -DCMAKE_INSTALL_DOCDIR=.)
  set(name Quelbo-${PROJECT_VERSION}-linux-${arch})
  release_archive(release_${name} tgz ${name} linux-${arch}:${name})
  add_dependencies(release_${name} release_linux-${arch})
  list(APPEND release_trees release_${name})
endforeach()

# Debian packages, with the library in the multiarch folder under /usr.
set(deb_arches amd64 arm64)
release_tree(deb-amd64 PACK DEB
  OPTIONS -DBUILD_TESTING=OFF -DQUELBO_DEBIAN_LAYOUT=ON -DQUELBO_DEB_ARCH=amd64
          -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/${QUELBO_ARCH_x86_64_TRIPLET})
# arm64 is built beside the others and packed after amd64, whose system
# dependencies (found by dpkg-shlibdeps) it states as its own.
release_tree(deb-arm64 TOOLCHAIN linux-aarch64
  OPTIONS -DBUILD_TESTING=OFF -DQUELBO_DEBIAN_LAYOUT=ON -DQUELBO_DEB_ARCH=arm64
          -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib/${QUELBO_ARCH_aarch64_TRIPLET})
add_custom_target(release_deb-arm64_pack
  COMMAND ${umask_022} ${CMAKE_COMMAND} -DBINARY=${release_work}/deb-arm64 -DEPOCH_FILE=${release_epoch}
          -DBUILD=OFF -DPACK=DEB -DOUT=${release_packages}/deb-arm64 -DDEPENDS_LIKE=${release_packages}/deb-amd64
          -P ${PROJECT_SOURCE_DIR}/cmake/release_tree.cmake
  COMMENT "Release: Debian packages for arm64"
  VERBATIM)
add_dependencies(release_deb-arm64_pack release_deb-arm64 release_deb-amd64)
list(APPEND release_trees release_deb-arm64_pack)

# Windows: both DLLs' trees (with the test hosts, which the ZIP's test runs
# against the ZIP's DLLs), then the ZIP from both, as CPack lays it out
# (cpack in the x86 tree): x86/ and x64/ folders.
release_tree(windows-x86 TOOLCHAIN mingw-i686 OPTIONS -DBUILD_TESTING=ON)
release_tree(windows-x64 TOOLCHAIN mingw-x86_64 OPTIONS -DBUILD_TESTING=ON)
release_archive(release_windows_zip zip Quelbo-${PROJECT_VERSION}-windows windows-x86:x86 windows-x64:x64)
add_dependencies(release_windows_zip release_windows-x86 release_windows-x64)
list(REMOVE_ITEM release_trees release_windows-x86 release_windows-x64)

# Python wheels for x86-64 and aarch64 (cmake/release_wheel.cmake), and the
# npm package with the libraries of four platforms (cmake/release_npm.cmake),
# made from the tarballs and the ZIP so that they carry the released files.
# Debian's Python first, with its setuptools and wheel.
find_program(QUELBO_PYTHON python3 HINTS /usr/bin)
find_program(QUELBO_NPM npm)
find_program(READELF_PROGRAM readelf)
set(wheel_arches x86_64 aarch64)
foreach(arch ${wheel_arches})
  add_custom_target(release_wheel_${arch}
    COMMAND ${umask_022} ${CMAKE_COMMAND} -DSOURCE=${release_source}
            -DTARBALL=${release_packages}/Quelbo-${PROJECT_VERSION}-linux-${arch}/Quelbo-${PROJECT_VERSION}-linux-${arch}.tar.gz
            -DARCH=${arch} -DVERSION=${PROJECT_VERSION} -DOUT=${release_packages}/wheel-${arch} -DEPOCH_FILE=${release_epoch}
            -DPYTHON=${QUELBO_PYTHON} -DREADELF=${READELF_PROGRAM} -P ${PROJECT_SOURCE_DIR}/cmake/release_wheel.cmake
    COMMENT "Release: Python wheel for ${arch}"
    VERBATIM)
  add_dependencies(release_wheel_${arch} release_Quelbo-${PROJECT_VERSION}-linux-${arch})
  list(APPEND release_trees release_wheel_${arch})
endforeach()
add_custom_target(release_npm
  COMMAND ${umask_022} ${CMAKE_COMMAND} -DSOURCE=${release_source} -DPACKAGES=${release_packages}
          -DVERSION=${PROJECT_VERSION} -DOUT=${release_packages}/npm -DEPOCH_FILE=${release_epoch} -DNPM=${QUELBO_NPM}
          -P ${PROJECT_SOURCE_DIR}/cmake/release_npm.cmake
  COMMENT "Release: npm package"
  VERBATIM)
add_dependencies(release_npm release_Quelbo-${PROJECT_VERSION}-linux-x86_64 release_Quelbo-${PROJECT_VERSION}-linux-aarch64
                 release_windows_zip)
list(APPEND release_trees release_npm)

list(LENGTH tarball_arches tarballs)
list(LENGTH deb_arches debs)
math(EXPR package_count "${tarballs} + 3 * ${debs} + 1")
list(LENGTH wheel_arches wheels)
math(EXPR package_count "${package_count} + ${wheels} + 1")  # the wheels and the npm package
add_custom_target(release ALL
  COMMAND ${umask_022} ${CMAKE_COMMAND} -DPACKAGES=${release_packages} -DDIST=${release_dist}
          -DCOUNT=${package_count} -P ${PROJECT_SOURCE_DIR}/cmake/release_collect.cmake
  COMMENT "Release: ${package_count} packages and SHA256SUMS in ${release_dist}"
  VERBATIM)
add_dependencies(release ${release_trees} release_windows_zip)

# The tests: each package tried as a user would (tests/release).
enable_testing()
add_subdirectory(tests/release)
