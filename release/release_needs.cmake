# SPDX-License-Identifier: Zlib
# What a release step needs of the machine, looked up when the step runs (a
# tool installed after configuring counts), and the package that brings it:
# a step that lacks one stops before it starts, naming that package.
#
# release_needs(<step> <variable> <program> <package>...): sets <variable>
# to the program's path, or stops the step with "apt-get install PACKAGE...".
function(release_needs step variable program)
  find_program(found ${program} NO_CACHE)
  if(NOT found)
    list(JOIN ARGN " " packages)
    message(FATAL_ERROR "${step}: ${program} is not installed (apt-get install ${packages})")
  endif()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()

# release_compiler_needs(<step> [<toolchain>]): the compiler the tree's
# toolchain (cmake/toolchains/NAME.cmake, or none for this machine's own)
# names, with its Debian package.
function(release_compiler_needs step)
  set(toolchain "${ARGN}")
  if(toolchain MATCHES "^mingw-(.*)$")
    string(REPLACE "_" "-" package_arch ${CMAKE_MATCH_1})
    release_needs(${step} compiler ${CMAKE_MATCH_1}-w64-mingw32-g++ g++-mingw-w64-${package_arch})
  elseif(toolchain STREQUAL "linux-i386")
    # g++ -m32: the multilib compiler and the 32-bit kernel headers.
    release_needs(${step} compiler g++ g++)
    execute_process(COMMAND sh -c "echo '#include <cstdio>' | \"$0\" -m32 -x c++ -fsyntax-only -" ${compiler}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${step}: g++ -m32 builds nothing here (apt-get install g++-12-multilib linux-libc-dev:i386)")
    endif()
  elseif(toolchain MATCHES "^linux-(.*)$")
    set(arch ${CMAKE_MATCH_1})
    include(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../cmake/Architectures.cmake)
    set(triplet ${QUELBO_ARCH_${arch}_TRIPLET})
    release_needs(${step} compiler ${triplet}-g++ g++-${triplet})
  else()
    release_needs(${step} compiler g++ g++)
  endif()
  set(compiler ${compiler} PARENT_SCOPE)
endfunction()
