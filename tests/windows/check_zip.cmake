# SPDX-License-Identifier: Zlib
# The one check of the Windows ZIP (windows.zip_package on the one README's
# route makes, release.zip.* on the release's): both folders hold exactly
# what README's list names ("list: zip"), which names what a user needs; the
# DLLs are stripped; each Quelbo.lib defines ZA and OD as the Microsoft
# toolchain names them; the DLLs and quelbo.exe carry the version resource.
# With WINE, the Windows test host passes the shared cases with ARCH's DLL
# beside it, and ARCH's quelbo.exe saves and loads.
#   -DZIP= -DWORK= -DVERSION= [-DMAKE_IN=<tree>: the ZIP made first, there,
#   with its target zip] [-DARCH=x86|x64 -DWINE= -DHOSTS= (the tree with
#   windows_host.exe) -DFIXTURES=]
include(${CMAKE_CURRENT_LIST_DIR}/../install/readme.cmake)  # and cmake/run.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../install/version_resource.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/values)
if(MAKE_IN)
  run(${CMAKE_COMMAND} --build ${MAKE_IN} --target zip)
endif()
set(unpacked ${WORK}/unpacked)
file(ARCHIVE_EXTRACT INPUT ${ZIP} DESTINATION ${unpacked})

# README's list: its first line names the folders; each other line names
# paths, separated by one space, then after two or more spaces says what
# they are; a path ending in "/" names a folder and everything in it.
readme_block(list ${unpacked}/x86/README.md "list: zip")
string(REGEX MATCHALL "[^\n]+" lines "${list}")
list(POP_FRONT lines head)
string(REGEX MATCHALL "[^ ]+/" tops "${head}")
list(TRANSFORM tops REPLACE "/$" "")
list(TRANSFORM lines STRIP)
list(TRANSFORM lines REPLACE "  .*" "")
string(REGEX MATCHALL "[^ ;]+" named "${lines}")
# What the list must name, whatever else it does.
set(unnamed bin/Quelbo.dll bin/quelbo.exe include/Quelbo.h lib/Quelbo.lib lib/Quelbo.dll.a lib/cmake/Quelbo/
            lib/pkgconfig/Quelbo.pc README.md LICENSE NEWS quelbo.txt)
list(REMOVE_ITEM unnamed ${named})
if(unnamed)
  message(FATAL_ERROR "README's list of the ZIP does not name ${unnamed}")
endif()
file(GLOB held RELATIVE ${unpacked} ${unpacked}/*)
same_list("${held}" "${tops}" "the ZIP holds at its top" ", which README's list names")

set(triplet_x86 i686-w64-mingw32)
set(triplet_x64 x86_64-w64-mingw32)
set(imports_x86 _OD _ZA __imp__OD __imp__ZA)  # cdecl names on x86 have a leading underscore
set(imports_x64 OD ZA __imp_OD __imp_ZA)
foreach(top IN LISTS tops)
  file(GLOB_RECURSE files RELATIVE ${unpacked}/${top} ${unpacked}/${top}/*)
  set(unnamed ${files})
  foreach(path IN LISTS named)
    string(REPLACE "." "\\." pattern "^${path}")
    string(REGEX REPLACE "[^/]$" "\\0$" pattern "${pattern}")  # a folder: all in it
    set(found ${files})
    list(FILTER found INCLUDE REGEX "${pattern}")
    if(NOT found)
      message(FATAL_ERROR "README lists ${top}/${path}, which the ZIP lacks; it holds:\n${files}")
    endif()
    list(REMOVE_ITEM unnamed ${found})
  endforeach()
  if(unnamed)
    message(FATAL_ERROR "the ZIP holds ${top}/ ${unnamed}, which README's list of it does not name")
  endif()

  file(STRINGS ${unpacked}/${top}/bin/Quelbo.dll debug_names REGEX "\\.debug_")
  if(debug_names)
    message(FATAL_ERROR "${top}/bin/Quelbo.dll in the ZIP is not stripped")
  endif()
  # Quelbo.lib defines ZA and OD and nothing else but its import bookkeeping.
  find_program(nm_${top} ${triplet_${top}}-nm REQUIRED)
  run(${nm_${top}} ${unpacked}/${top}/lib/Quelbo.lib)
  string(REGEX MATCHALL "[0-9a-f]+ [TI] [^\n]+" defined "${out}")
  list(TRANSFORM defined REPLACE "^[0-9a-f]+ [TI] " "")
  list(FILTER defined EXCLUDE REGEX "^\\.|IMPORT_DESCRIPTOR|NULL_THUNK_DATA|^_?_head_|_iname$")
  same_list("${defined}" "${imports_${top}}" "${top}/lib/Quelbo.lib defines" ":\n${out}")
  find_program(windres_${top} ${triplet_${top}}-windres REQUIRED)
  check_version_resource(${windres_${top}} ${unpacked}/${top}/bin/Quelbo.dll ${VERSION} Quelbo.dll)
  check_version_resource(${windres_${top}} ${unpacked}/${top}/bin/quelbo.exe ${VERSION} quelbo.exe)
  list(LENGTH files count)
  message(STATUS "${top}/: the ${count} files README's list names, a stripped DLL, Quelbo.lib defining ${defined}")
endforeach()
if(NOT WINE)
  return()
endif()

set(RUN_DIR ${WORK}/values)
set(RUN_TIMEOUT 300)
set(bin ${unpacked}/${ARCH}/bin)
file(COPY ${HOSTS}/windows_host.exe DESTINATION ${bin})
run(${WINE} ${bin}/windows_host.exe cases ${FIXTURES})
message(STATUS "${ARCH}: the ZIP's Quelbo.dll passes the shared cases:\n${out}")
run(${WINE} ${bin}/quelbo.exe --version)
if(NOT out MATCHES "^quelbo ${VERSION}\n")
  message(FATAL_ERROR "quelbo.exe --version printed '${out}'")
endif()
run(${WINE} ${bin}/quelbo.exe save hiscore 1234.7)
run_in(${RUN_DIR} "1234\n" ${WINE} ${bin}/quelbo.exe load hiscore)
message(STATUS "${ARCH}: the ZIP's quelbo.exe ${VERSION} saved and loaded 1234")
