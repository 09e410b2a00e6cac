# SPDX-License-Identifier: Zlib
# A Python wheel for one Linux architecture: packages/python with the library
# taken from that architecture's release tarball (so the wheel carries exactly
# the released file), built offline with Debian's setuptools and wheel (pip
# wheel --no-index --no-build-isolation). The platform tag follows the
# manylinux rules from what the library needs: only libraries every glibc
# system has, and its newest GLIBC_ symbol version gives manylinux_2_N. The
# entries are sorted and carry the commit's time (SOURCE_DATE_EPOCH).
# A Windows wheel (win32, win_amd64) carries the ZIP's DLL instead.
#   -DSOURCE= -DPACKAGES= -DVERSION= -DARCH= (x86_64, aarch64, win32, win_amd64) -DOUT=,
#   in the release's environment
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/release_needs.cmake)
# Debian's Python first, with its setuptools and wheel.
set(CMAKE_PROGRAM_PATH /usr/bin)
release_needs("wheel ${ARCH}" PYTHON python3 python3-setuptools python3-wheel python3-pip)
release_needs("wheel ${ARCH}" READELF readelf binutils)
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
set(work ${OUT}/work)
set(RUN_DIR ${work})
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${PYTHON} -c "import setuptools, wheel, pip" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wheel ${ARCH}: ${PYTHON} lacks setuptools, wheel or pip "
                      "(apt-get install python3-setuptools python3-wheel python3-pip): ${err}")
endif()

file(COPY ${SOURCE}/packages/python/ DESTINATION ${work}/src)
file(COPY ${SOURCE}/LICENSE DESTINATION ${work}/src)
file(WRITE ${work}/src/VERSION "${VERSION}\n")
set(QUELBO_VERSION ${VERSION})  # quelbo.__version__
configure_file(${SOURCE}/packages/python/quelbo/__init__.py ${work}/src/quelbo/__init__.py @ONLY)
if(ARCH MATCHES "^win")
  # A Windows wheel: the ZIP's DLL of that architecture, which carries its
  # own runtime; the tag is the platform's own (win32, win_amd64).
  if(ARCH STREQUAL "win32")
    set(member x86/bin/Quelbo.dll)
  else()
    set(member x64/bin/Quelbo.dll)
  endif()
  file(ARCHIVE_EXTRACT INPUT ${PACKAGES}/windows-x86/Quelbo-${VERSION}-windows.zip DESTINATION ${work}
       PATTERNS ${member})
  file(COPY ${work}/${member} DESTINATION ${work}/src/quelbo)
  set(platform ${ARCH})
else()
set(member Quelbo-${VERSION}-linux-${ARCH}/lib/libQuelbo.so.1)
file(ARCHIVE_EXTRACT INPUT ${PACKAGES}/linux-${ARCH}/Quelbo-${VERSION}-linux-${ARCH}.tar.gz DESTINATION ${work}
     PATTERNS ${member})
file(COPY ${work}/${member} DESTINATION ${work}/src/quelbo)
set(library ${work}/src/quelbo/libQuelbo.so.1)

# What the library needs of the system. The manylinux policies allow these
# libraries; and C++ runtime symbol versions no newer than manylinux2014's
# (GLIBCXX_3.4.19, CXXABI_1.3.7, GCC_4.8.0), which every glibc system with a
# newer glibc has too. A library that needs more stops the release here.
run(${READELF} -d -W ${library})
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]+\\]" needed "${out}")
foreach(line ${needed})
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" name "${line}")
  if(NOT name MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|libdl\\.so\\.2|librt\\.so\\.1|libpthread\\.so\\.0|libgcc_s\\.so\\.1|libstdc\\+\\+\\.so\\.6|ld-linux.*)$")
    message(FATAL_ERROR "wheel ${ARCH}: the library needs ${name}, which no manylinux policy allows")
  endif()
endforeach()
run(${READELF} -V -W ${library})
string(REGEX MATCHALL "Name: (GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+" versions "${out}")
set(glibc 2.17)  # the oldest manylinux base that both architectures have
set(limit_GLIBCXX 3.4.19)
set(limit_CXXABI 1.3.7)
set(limit_GCC 4.8.0)
foreach(version ${versions})
  string(REGEX REPLACE "Name: ([A-Z]+)_([0-9.]+)" "\\1;\\2" pair "${version}")
  list(POP_FRONT pair what number)
  if(what STREQUAL "GLIBC")
    if(number VERSION_GREATER glibc)
      set(glibc ${number})
    endif()
  elseif(number VERSION_GREATER limit_${what})
    message(FATAL_ERROR "wheel ${ARCH}: the library needs ${what}_${number}, newer than manylinux allows "
                        "(${what}_${limit_${what}})")
  endif()
endforeach()
string(REGEX MATCH "^2\\.([0-9]+)" _ ${glibc})
set(platform manylinux_2_${CMAKE_MATCH_1}_${ARCH})
message(STATUS "wheel ${ARCH}: the library needs GLIBC_${glibc} at most: ${platform}")
endif()

set(ENV{QUELBO_WHEEL_PLATFORM} ${platform})
run(find src -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +)
run(${PYTHON} -m pip wheel --no-index --no-build-isolation --no-deps --no-cache-dir --disable-pip-version-check
              -w ${OUT} ${work}/src)
set(wheel ${OUT}/quelbo-${VERSION}-py3-none-${platform}.whl)
if(NOT EXISTS ${wheel})
  file(GLOB made ${OUT}/*.whl)
  message(FATAL_ERROR "wheel ${ARCH}: expected ${wheel}, made '${made}'")
endif()
file(REMOVE_RECURSE ${work})
message(STATUS "wheel ${ARCH}: ${wheel}")
