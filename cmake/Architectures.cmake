# SPDX-License-Identifier: Zlib
# The table of architectures (architectures.txt) as CMake variables:
# QUELBO_ARCHES, their names in the table's order, and for each NAME
# QUELBO_ARCH_<NAME>_DEBIAN, _TRIPLET, _PROCESSOR, _QEMU, _MACHINE and
# _EMULATOR (the command its programs run under, as a list; empty where
# they run as this machine's own). Toolchain files include it too, so its
# own variables are prefixed.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures.txt quelbo_arch_lines REGEX "^[^#]")
set(QUELBO_ARCHES)
foreach(quelbo_arch_line IN LISTS quelbo_arch_lines)
  string(REGEX REPLACE " *\\| *" ";" quelbo_arch_fields "${quelbo_arch_line}")
  list(POP_FRONT quelbo_arch_fields quelbo_arch)
  list(APPEND QUELBO_ARCHES ${quelbo_arch})
  foreach(quelbo_arch_column DEBIAN TRIPLET PROCESSOR QEMU MACHINE)
    list(POP_FRONT quelbo_arch_fields QUELBO_ARCH_${quelbo_arch}_${quelbo_arch_column})
  endforeach()
  list(GET quelbo_arch_fields 0 quelbo_arch_emulator)
  set(QUELBO_ARCH_${quelbo_arch}_EMULATOR)
  if(quelbo_arch_emulator STREQUAL "qemu")
    set(QUELBO_ARCH_${quelbo_arch}_EMULATOR
        ${CMAKE_COMMAND} -E env QEMU_LD_PREFIX=/usr/${QUELBO_ARCH_${quelbo_arch}_TRIPLET})
  endif()
endforeach()
