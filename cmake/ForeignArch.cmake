# SPDX-License-Identifier: Zlib
# How this machine runs the programs that a suite tests, as foreign-arch.sh
# finds out: natively or under qemu-user. A suite names its first test after
# the answer and labels its tests with it, so a CI log says what was proven
# how.

# quelbo_how_runs(<var> <program> [<arg>...]): runs the program once. Sets
# <var> to "native" or to the emulator that ran it ("qemu-user 10.0.13
# (binfmt_misc entry qemu-i386)"), <var>_WORD to "natively" or
# "under_qemu_user" for test names, and <var>_LABEL to "native" or
# "qemu-user". Where it cannot run, <var> is empty and <var>_WHY says why.
function(quelbo_how_runs var)
  # Through the build's emulator command where it has one: it sets what
  # qemu-user needs to find the target's libraries.
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../.ci/foreign-arch.sh how ${ARGN}
                  OUTPUT_VARIABLE how ERROR_VARIABLE why RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    set(how "")
  elseif(how STREQUAL "native")
    set(word natively)
    set(label native)
  elseif(how MATCHES "^qemu-user")
    set(word under_qemu_user)
    set(label qemu-user)
  else()
    set(word under_emulation)
    set(label emulated)
  endif()
  set(${var} "${how}" PARENT_SCOPE)
  set(${var}_WORD "${word}" PARENT_SCOPE)
  set(${var}_LABEL "${label}" PARENT_SCOPE)
  set(${var}_WHY "${why}" PARENT_SCOPE)
endfunction()

# quelbo_how_this_build_runs(<var>): the same for a program of this build's
# own toolchain (runs_here_probe.c, built now); also sets <var>_PROBE to it.
function(quelbo_how_this_build_runs var)
  set(dir ${CMAKE_BINARY_DIR}/runs-here-probe)
  try_compile(built ${dir} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/runs_here_probe.c
              OUTPUT_VARIABLE log COPY_FILE ${dir}/probe)
  if(NOT built)
    message(FATAL_ERROR "cannot build the probe of how programs run for ${CMAKE_SYSTEM_PROCESSOR}:\n${log}")
  endif()
  quelbo_how_runs(how ${dir}/probe)
  foreach(suffix "" _WORD _LABEL _WHY)
    set(${var}${suffix} "${how${suffix}}" PARENT_SCOPE)
  endforeach()
  set(${var}_PROBE ${dir}/probe PARENT_SCOPE)
endfunction()
