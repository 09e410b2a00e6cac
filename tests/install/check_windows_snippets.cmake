# SPDX-License-Identifier: Zlib
# The README's Windows snippets and the ZIP's import libraries, for both
# architectures, against the Windows trees as the ZIP holds them:
#   windows_host.c compiles without a warning; the x64 one, run under Wine
#     with Quelbo.dll beside it, prints what its comment says, and without
#     the DLL exits 1 with the error number (126), never a crash;
#   main.c links against lib/Quelbo.lib with mingw-w64, and the program
#     imports ZA and OD from Quelbo.dll by name; the x64 one runs;
#   msvc_link_probe.c, compiled by clang in MSVC mode and linked by lld-link
#     against Quelbo.lib alone, runs (x64) or links (x86): the Microsoft
#     toolchain's way. Where clang or lld-link is missing that part says so.
# The x86 programs are not run: Wine's 32-bit loader may need qemu-user
# here, and the x86 DLL's own tests run elsewhere.
#   -DREADME= -DWORK= -DTREE_x86= -DTREE_x64= -DINCLUDE= -DWINE= (wine64) -DCLANG= -DLLD_LINK=
include(${CMAKE_CURRENT_LIST_DIR}/readme.cmake)  # and cmake/run.cmake
set(RUN_TIMEOUT 300)
file(REMOVE_RECURSE ${WORK})
set(cpu_x86 i686)
set(cpu_x64 x86_64)

# imports(<exe> <objdump>): the program imports ZA and OD from Quelbo.dll.
function(imports exe objdump)
  run_in(${WORK} IGNORE ${objdump} -p ${exe})
  # The DLL's lines of the import table: a heading, then one per function.
  string(REGEX MATCH "DLL Name: Quelbo\\.dll\n[^\n]*\n([^\n]+\n)*" table "${out}")
  string(REGEX MATCHALL "[0-9]+ +[A-Za-z_]+\n" names "${table}")
  list(TRANSFORM names REPLACE "^[0-9]+ +([A-Za-z_]+)\n" "\\1")
  same_list("${names}" "OD;ZA" "${exe} imports from Quelbo.dll" ":\n${out}")
endfunction()

set(says "hiscore: 1234\n")
foreach(arch x86 x64)
  set(dir ${WORK}/${arch})
  readme_snippets(${README} ${dir} windows_host.c main.c)
  set(gcc ${cpu_${arch}}-w64-mingw32-gcc)
  set(objdump ${cpu_${arch}}-w64-mingw32-objdump)
  run_in(${dir} IGNORE ${gcc} -Wall -Wextra -Wpedantic -Werror -O2 -I${INCLUDE} windows_host.c -o host.exe)
  run_in(${dir} IGNORE ${gcc} -Wall -Wextra -Wpedantic -Werror -O2 -I${INCLUDE} main.c ${TREE_${arch}}/Quelbo.lib -o main.exe)
  imports(${dir}/main.exe ${objdump})
  set(linked "host.exe, main.exe (Quelbo.lib, mingw-w64)")
  if(CLANG AND LLD_LINK)
    run_in(${dir} IGNORE ${CLANG} --target=${cpu_${arch}}-pc-windows-msvc -O2 -I${INCLUDE}
        -c ${CMAKE_CURRENT_LIST_DIR}/msvc_link_probe.c -o probe.obj)
    run_in(${dir} IGNORE ${LLD_LINK} /nologo /entry:entry /subsystem:console /nodefaultlib /out:probe.exe
        probe.obj ${TREE_${arch}}/Quelbo.lib)
    imports(${dir}/probe.exe ${objdump})
    string(APPEND linked ", probe.exe (Quelbo.lib, lld-link)")
  else()
    message(STATUS "${arch}: clang or lld-link not found (apt-get install clang lld): Quelbo.lib was not linked the Microsoft way")
  endif()
  message(STATUS "${arch}: built ${linked}")
endforeach()

# The x64 programs under Wine, each in a folder of its own.
set(dir ${WORK}/x64)
file(COPY ${dir}/host.exe DESTINATION ${dir}/alone)
fails_in(${dir}/alone "cannot load Quelbo.dll: error 126" ${WINE} host.exe)
file(COPY ${TREE_x64}/Quelbo.dll DESTINATION ${dir})
run_in(${dir} ${says} ${WINE} host.exe)
run_in(${dir} ${says} ${WINE} main.exe)
message(STATUS "x64: host.exe and main.exe under Wine: ${says}")
if(EXISTS ${dir}/probe.exe)
  # Wine on a machine busy with other tests has been seen to end a program
  # with 1 and no word before it ran (once in several runs); the probe itself
  # ends with 0 or 3, so a 1 is tried again, once, and said.
  execute_process(COMMAND ${WINE} probe.exe WORKING_DIRECTORY ${dir} TIMEOUT 300 RESULT_VARIABLE rc
                  OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 1)
    message(STATUS "x64: probe.exe ended with 1 before it ran under Wine; tried again")
  endif()
  run_in(${dir} IGNORE ${WINE} probe.exe)
  message(STATUS "x64: probe.exe, linked by lld-link against Quelbo.lib, saved and loaded 1234")
endif()
