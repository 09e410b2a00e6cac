# SPDX-License-Identifier: Zlib
# Makes the release a second time, now, in another folder (with the caller's
# umask and time zone, which the release must not depend on), and compares
# every package and SHA256SUMS with the first release's, byte for byte.
#   -DCHECKOUT= -DFIRST= (the release tree) -DSECOND= -DWORKTREE= -DHERE=
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
# The first release's commit, whatever has been committed since; from the
# working tree, what it holds now.
file(STRINGS ${FIRST}/work/commit commit LIMIT_COUNT 1)
file(REMOVE_RECURSE ${SECOND})
run(${CMAKE_COMMAND} -S ${CHECKOUT} -B ${SECOND} -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    -DQUELBO_RELEASE=ON -DQUELBO_RELEASE_WORKTREE=${WORKTREE} -DQUELBO_RELEASE_COMMIT=${commit}
    -DQUELBO_RELEASE_HERE=${HERE})
run(${CMAKE_COMMAND} --build ${SECOND} --target release --parallel 8)
execute_process(COMMAND diff -r ${FIRST}/dist ${SECOND}/dist RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "made twice from the same commit, the releases differ:\n${out}")
endif()
file(GLOB files ${FIRST}/dist/*)
list(LENGTH files count)
message(STATUS "${count} files of ${FIRST}/dist and ${SECOND}/dist are the same to the byte")
