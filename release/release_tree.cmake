# SPDX-License-Identifier: Zlib
# One tree of the release: with SOURCE, configured afresh from the release's
# sources and built; with PACK, packed into OUT by CPack (DEB) or by the
# tree's target tarball or zip.
#   -DBINARY= [-DSOURCE= -DTOOLCHAIN=<cmake/toolchains/NAME.cmake> -DOPTIONS=a|b]
#   [-DPACK=DEB|tarball|zip -DOUT=] [-DAFTER=<tree>: the Debian packages of
#   another architecture, whose system dependencies these state]
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/release_needs.cmake)
get_filename_component(step ${BINARY} NAME)
# The release's own make runs the trees side by side; each tree builds its
# few files two at a time with a make of its own.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})
unset(ENV{MAKELEVEL})

if(SOURCE)
  release_compiler_needs(${step} ${TOOLCHAIN})
  file(REMOVE_RECURSE ${BINARY})
  if(TOOLCHAIN)
    set(TOOLCHAIN ${SOURCE}/cmake/toolchains/${TOOLCHAIN}.cmake)
  endif()
  set(OPTIONS "-DQUELBO_REPRODUCIBLE=ON|-DQUELBO_WINDOWS_TESTS=OFF|${OPTIONS}")
  set(JOBS 2)
  set(LOG ${BINARY})
  include(${CMAKE_CURRENT_LIST_DIR}/../tests/build_tree.cmake)
endif()
file(REMOVE_RECURSE ${OUT})
if(PACK STREQUAL "DEB")
  release_needs(${step} dpkg_shlibdeps dpkg-shlibdeps dpkg-dev)
  release_needs(${step} file_program file file)  # CPack's DEB generator tells ELF files by it
  # For an architecture whose packages dpkg-shlibdeps cannot see here, the
  # system dependencies that it found for the same source and compiler on
  # this machine's architecture (the inter-package ones CPack adds itself).
  set(components RUNTIME TOOL)
  set(packages libquelbo1 quelbo)
  get_filename_component(after ${OUT}/../${AFTER} ABSOLUTE)  # OUT is gone by now
  foreach(component package IN ZIP_LISTS components packages)
    if(AFTER)
      file(GLOB like ${after}/${package}_*.deb)
      run(dpkg-deb -f ${like} Depends)
      string(REGEX REPLACE "libquelbo1 \\(= [^)]*\\), |\n" "" line "${out}")
      list(APPEND depends -D "CPACK_DEBIAN_${component}_PACKAGE_DEPENDS=${line}")  # cpack wants -D apart
    endif()
  endforeach()
  run(${CMAKE_CPACK_COMMAND} -G DEB --config ${BINARY}/CPackConfig.cmake -B ${OUT} ${depends})
elseif(PACK)
  run(${CMAKE_COMMAND} --build ${BINARY} --target ${PACK})
  file(GLOB made ${BINARY}/package/*)
  file(COPY ${made} DESTINATION ${OUT})
endif()
