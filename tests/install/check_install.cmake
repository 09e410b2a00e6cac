# SPDX-License-Identifier: Zlib
# Installs the build into a fresh prefix, then: builds the README's main.c
# against it with its CMakeLists.txt (find_package) and runs it; runs the
# installed quelbo; and, where pkg-config exists, builds main.c again from
# the .pc file.
#   -DBUILD= -DWORK= -DREADME= -DC_COMPILER= -DLIBDIR= -DBINDIR= -DINCLUDEDIR= -DDOCDIR=
set(prefix ${WORK}/prefix)
set(consumer ${WORK}/consumer)
file(REMOVE_RECURSE ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/readme.cmake)  # and cmake/run.cmake

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
# The folders as this build installs them (GNUInstallDirs: lib, lib64 or a
# multiarch folder, depending on the system).
foreach(file ${INCLUDEDIR}/Quelbo.h ${BINDIR}/quelbo ${LIBDIR}/libQuelbo.so ${LIBDIR}/libQuelbo.so.1
             ${DOCDIR}/LICENSE ${LIBDIR}/cmake/Quelbo/QuelboConfig.cmake ${LIBDIR}/pkgconfig/Quelbo.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

readme_project(${README} ${consumer} ${prefix} ${C_COMPILER})
# The installed tool loads what the program saved.
run_in(${consumer} "1234\n" ${prefix}/${BINDIR}/quelbo load hiscore)

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs Quelbo)
  separate_arguments(flags UNIX_COMMAND "${out}")
  run(${C_COMPILER} ${consumer}/main.c ${flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK}/pc_consumer)
  run_in(${consumer} "hiscore: 1234\n" ${WORK}/pc_consumer)
else()
  message(STATUS "pkg-config not found: the .pc file was installed but not tried")
endif()
