# SPDX-License-Identifier: Zlib
# Makes the release a second time, now, in another folder (with the caller's
# umask and time zone, which the release must not depend on), and compares
# every package and SHA256SUMS with the first release's, byte for byte.
#   -DCHECKOUT= -DFIRST= (the release tree) -DSECOND= -DWORKTREE=
# The first release's commit, whatever has been committed since; from the
# working tree, what it holds now.
file(STRINGS ${FIRST}/work/commit commit LIMIT_COUNT 1)
file(REMOVE_RECURSE ${SECOND})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CHECKOUT} -B ${SECOND} -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
                        -DQUELBO_RELEASE=ON -DQUELBO_RELEASE_WORKTREE=${WORKTREE} -DQUELBO_RELEASE_COMMIT=${commit}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring ${SECOND} failed:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${SECOND} --target release --parallel 8
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the second release failed:\n${out}\n${err}")
endif()

file(GLOB first RELATIVE ${FIRST}/dist ${FIRST}/dist/*)
file(GLOB second RELATIVE ${SECOND}/dist ${SECOND}/dist/*)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "the two releases hold other files:\n${FIRST}/dist: ${first}\n${SECOND}/dist: ${second}")
endif()
set(differ)
foreach(name ${first})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${FIRST}/dist/${name} ${SECOND}/dist/${name}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND differ ${name})
  endif()
endforeach()
if(differ)
  string(REPLACE ";" "\n  " differ "${differ}")
  message(FATAL_ERROR "made twice from the same commit, these differ:\n  ${differ}")
endif()
list(LENGTH first count)
message(STATUS "${count} files of ${FIRST}/dist and ${SECOND}/dist are the same to the byte")
