# SPDX-License-Identifier: Zlib
# Builds the Windows ZIP with CPack from the x86 and x64 trees and checks
# that it holds both DLLs, the header, quelbo.exe, the README and the manual
# as text, exactly what the README's list of it names, import libraries that
# define ZA and OD, and that the DLLs and quelbo.exe carry the version
# resource.
include(${CMAKE_CURRENT_LIST_DIR}/../install/version_resource.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../install/zip_contents.cmake)
file(REMOVE_RECURSE ${OUT})  # a ZIP of an earlier version must not count
execute_process(COMMAND ${CPACK} -G ZIP --config ${TREE}/CPackConfig.cmake -B ${OUT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}\n${err}")
endif()
file(GLOB zips ${OUT}/Quelbo-*-windows.zip)
list(LENGTH zips count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one ZIP in ${OUT}, found: ${zips}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zips} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list ${zips}")
endif()
foreach(arch x86 x64)
  foreach(file bin/Quelbo.dll bin/quelbo.exe include/Quelbo.h README.md LICENSE quelbo.txt)
    if(NOT listing MATCHES "(^|\n)${arch}/${file}(\n|$)")
      message(FATAL_ERROR "${zips} lacks ${arch}/${file}; it holds:\n${listing}")
    endif()
  endforeach()
endforeach()
message(STATUS "${zips}:\n${listing}")

# The DLLs in the ZIP are the stripped ones: no debug section names in them.
file(REMOVE_RECURSE ${OUT}/unpacked)
file(MAKE_DIRECTORY ${OUT}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zips} WORKING_DIRECTORY ${OUT}/unpacked RESULT_VARIABLE rc)
foreach(arch x86 x64)
  set(dll ${OUT}/unpacked/${arch}/bin/Quelbo.dll)
  file(STRINGS ${dll} debug_names REGEX "\\.debug_")
  file(SIZE ${dll} size)
  if(NOT rc EQUAL 0 OR debug_names)
    message(FATAL_ERROR "${arch}/bin/Quelbo.dll in the ZIP is not stripped")
  endif()
  message(STATUS "${arch}/bin/Quelbo.dll: ${size} bytes, stripped")
endforeach()
# What the ZIP holds is what its README lists, and its import libraries for
# the Microsoft toolchain name ZA and OD as that toolchain does.
check_zip_contents(${OUT}/unpacked/x86/README.md ${OUT}/unpacked)
check_import_library(${OUT}/unpacked/x86/lib/Quelbo.lib x86 i686-w64-mingw32-nm)
check_import_library(${OUT}/unpacked/x64/lib/Quelbo.lib x64 x86_64-w64-mingw32-nm)

# Each arch's windres reads the version resource back.
file(STRINGS ${TREE}/CMakeCache.txt version_line REGEX "^CMAKE_PROJECT_VERSION:")
string(REGEX REPLACE "^[^=]*=" "" version "${version_line}")
set(triplet_x86 i686-w64-mingw32)
set(triplet_x64 x86_64-w64-mingw32)
foreach(arch x86 x64)
  find_program(windres_${arch} ${triplet_${arch}}-windres REQUIRED)
  check_version_resource(${windres_${arch}} ${OUT}/unpacked/${arch}/bin/Quelbo.dll ${version} Quelbo.dll)
  check_version_resource(${windres_${arch}} ${OUT}/unpacked/${arch}/bin/quelbo.exe ${version} quelbo.exe)
endforeach()
