# SPDX-License-Identifier: Zlib
# Counts the instructions of a save that changes the value, a save that
# changes nothing and a load, with callgrind (deterministic: the same count on
# every run of the same build), over COUNT calls each, and holds them to the
# targets when LIMITS is on (the x86-64 build). Other builds report only.
#   -DVALGRIND= -DPROBE= -DLIBRARY= -DWORK= -DLIMITS=ON|OFF
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
set(count 1000)
set(target_changed 1000)
set(target_unchanged 600)
set(target_load 450)
foreach(kind changed unchanged load)
  file(REMOVE_RECURSE ${WORK}/${kind})
  file(MAKE_DIRECTORY ${WORK}/${kind})
  run(${VALGRIND} --tool=callgrind --callgrind-out-file=${WORK}/${kind}.out --toggle-collect=probe_${kind}
      ${PROBE} ${LIBRARY} ${WORK}/${kind} ${kind} ${count})
  file(STRINGS ${WORK}/${kind}.out totals REGEX "^summary: ")
  string(REGEX MATCH "[0-9]+" total "${totals}")
  math(EXPR per_call "${total} / ${count}")
  string(APPEND report "${kind}: ${per_call} instructions a call (target ${target_${kind}})\n")
  if(per_call GREATER target_${kind})
    list(APPEND over ${kind})
  endif()
endforeach()
message(STATUS "\n${report}")
if(LIMITS AND over)
  message(FATAL_ERROR "over the target: ${over}\n${report}")
endif()
