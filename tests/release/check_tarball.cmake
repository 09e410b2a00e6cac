# SPDX-License-Identifier: Zlib
# A release tarball as a user takes it: root's entries in one folder, with
# the library and its SONAME link, the header, the tool, the CMake and
# pkg-config files, the man page, README, LICENSE and NEWS; programs of the
# right architecture; and quelbo, run from another folder (under the
# architecture's emulator), finds the library beside it, saves and loads.
#   -DTARBALL= -DWORK= -DVERSION= -DEMULATOR=a|b -DREADELF= -DMACHINE=
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/unpacked ${WORK}/values)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
set(RUN_DIR ${WORK}/values)
set(RUN_TIMEOUT 120)

# Every entry root's, as any user unpacks it.
run(tar --numeric-owner -tvzf ${TARBALL})
message(STATUS "${TARBALL}:\n${out}")
string(REGEX MATCHALL "[^\n]+" entries "${out}")
foreach(entry ${entries})
  if(NOT entry MATCHES "^[-dl][-rwx]+ 0/0 ")
    message(FATAL_ERROR "an entry that is not root's: ${entry}")
  endif()
endforeach()
run(tar -C ${WORK}/unpacked -xzf ${TARBALL})
get_filename_component(top ${TARBALL} NAME)
string(REGEX REPLACE "\\.tar\\.gz$" "" top ${top})
set(top ${WORK}/unpacked/${top})
set(expected bin/quelbo lib/libQuelbo.so.1 lib/libQuelbo.so include/Quelbo.h lib/cmake/Quelbo/QuelboConfig.cmake
             lib/pkgconfig/Quelbo.pc share/man/man1/quelbo.1 README.md LICENSE NEWS)
foreach(file ${expected})
  if(NOT EXISTS ${top}/${file})
    message(FATAL_ERROR "${TARBALL} lacks ${file}")
  endif()
endforeach()
file(READ_SYMLINK ${top}/lib/libQuelbo.so link)
if(NOT link STREQUAL "libQuelbo.so.1")
  message(FATAL_ERROR "lib/libQuelbo.so should be a link to libQuelbo.so.1, not '${link}'")
endif()

run(${READELF} -h -d ${top}/lib/libQuelbo.so.1)
if(NOT out MATCHES "Library soname: \\[libQuelbo\\.so\\.1\\]")
  message(FATAL_ERROR "libQuelbo.so.1 lacks its SONAME:\n${out}")
endif()
foreach(program lib/libQuelbo.so.1 bin/quelbo)
  run(${READELF} -h ${top}/${program})
  string(REGEX MATCH "Machine: +[^\n]*" machine "${out}")
  if(NOT machine MATCHES "${MACHINE}")
    message(FATAL_ERROR "${program} is for the wrong machine: ${machine} (expected ${MACHINE})")
  endif()
endforeach()

run(${EMULATOR} ${top}/bin/quelbo --version)
if(NOT out MATCHES "^quelbo ${VERSION}\n")
  message(FATAL_ERROR "quelbo --version printed '${out}'")
endif()
run(${EMULATOR} ${top}/bin/quelbo save hiscore 1234.7)
run_in(${RUN_DIR} "1234\n" ${EMULATOR} ${top}/bin/quelbo load hiscore)
message(STATUS "${machine}: quelbo ${VERSION} from the unpacked tarball saved and loaded 1234")
