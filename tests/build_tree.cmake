# SPDX-License-Identifier: Zlib
# The one way a tree other than this one is configured and built: a Windows
# DLL with mingw-w64, Linux on another architecture, a release tree
# (release/release_tree.cmake), a mutated copy of the source
# (tests/mutation/run_mutants.cmake). A Release build with the tests unless
# OPTIONS says otherwise.
#   -DSOURCE= -DBINARY= [-DTOOLCHAIN=] [-DOPTIONS=-Da;-Db (or -Da|-Db)]
#   [-DTARGET=: only that target] [-DJOBS=: that many at once]
#   [-DLOG=: the output goes to LOG.configure.log and LOG.build.log, shown
#    only where a step fails]
function(step what)
  set(output)
  if(LOG)
    set(output OUTPUT_FILE ${LOG}.${what}.log ERROR_FILE ${LOG}.${what}.log)
  endif()
  execute_process(COMMAND ${ARGN} ${output} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(text)
    if(LOG)
      file(READ ${LOG}.${what}.log text)
    endif()
    message(FATAL_ERROR "${BINARY}: ${what} failed (${rc})\n${text}")
  endif()
endfunction()

string(REPLACE "|" ";" OPTIONS "${OPTIONS}")
if(TOOLCHAIN)
  list(PREPEND OPTIONS -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
step(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON ${OPTIONS})
set(only)
if(TARGET)
  set(only --target ${TARGET})
endif()
step(build ${CMAKE_COMMAND} --build ${BINARY} --parallel ${JOBS} ${only})
