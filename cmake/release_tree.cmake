# SPDX-License-Identifier: Zlib
# One tree of the release: configured afresh from the release's sources with
# its toolchain, built, and packed by CPack. Everything runs with the
# commit's time in SOURCE_DATE_EPOCH, in UTC (a ZIP stores local times) and
# the C locale; the caller sets umask 022.
#   -DSOURCE= -DBINARY= -DEPOCH_FILE= [-DTOOLCHAIN=] [-DOPTIONS=a|b] [-DPACK=TGZ|DEB|ZIP -DOUT=]
#   [-DBUILD=OFF: only pack a tree built before]
#   [-DDEPENDS_LIKE=<folder>: Debian packages of another architecture built
#    here; each package of this tree depends on what its namesake there does]
file(STRINGS ${EPOCH_FILE} epoch LIMIT_COUNT 1)
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
set(ENV{TZ} UTC)
set(ENV{LC_ALL} C)
# The release's own make runs the trees side by side; each tree builds its
# few files two at a time with a make of its own.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})
unset(ENV{MAKELEVEL})
get_filename_component(name ${BINARY} NAME)

if(NOT BUILD STREQUAL "OFF")
  file(REMOVE_RECURSE ${BINARY})
  file(MAKE_DIRECTORY ${BINARY})
  string(REPLACE "|" ";" OPTIONS "${OPTIONS}")
  list(PREPEND OPTIONS -DQUELBO_REPRODUCIBLE=ON -DQUELBO_WINDOWS_TESTS=OFF)
  set(JOBS 2)
  set(LOG ${BINARY})
  include(${CMAKE_CURRENT_LIST_DIR}/../tests/build_tree.cmake)
endif()
if(PACK)
  # For an architecture whose packages dpkg-shlibdeps cannot see here, the
  # system dependencies that it found for the same source and compiler on
  # this machine's architecture (the inter-package ones CPack adds itself).
  set(depends)
  foreach(component_package RUNTIME:libquelbo1 TOOL:quelbo)
    if(NOT DEPENDS_LIKE)
      break()
    endif()
    string(REPLACE ":" ";" pair ${component_package})
    list(GET pair 0 component)
    list(GET pair 1 package)
    file(GLOB like ${DEPENDS_LIKE}/${package}_*.deb)
    execute_process(COMMAND dpkg-deb -f ${like} Depends OUTPUT_VARIABLE line RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0 OR NOT line)
      message(FATAL_ERROR "${name}: no Depends in '${like}'")
    endif()
    string(REGEX REPLACE "libquelbo1 \\(= [^)]*\\), " "" line "${line}")
    list(APPEND depends -D "CPACK_DEBIAN_${component}_PACKAGE_DEPENDS=${line}")  # cpack wants -D apart
  endforeach()
  file(REMOVE_RECURSE ${OUT})
  include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
  run(${CMAKE_CPACK_COMMAND} -G ${PACK} --config ${BINARY}/CPackConfig.cmake -B ${OUT} ${depends})
endif()
message(STATUS "${name}: done")
