# SPDX-License-Identifier: Zlib
# The release's first step: the sources it is made from, and its time.
# The sources are the commit's (git archive), or with WORKTREE=ON the
# working tree's files as they are now (tracked and untracked, not ignored),
# copied once so that edits during the build change nothing. The time is the
# commit's (SOURCE_DATE_EPOCH): every file in every package carries it.
# Into WORK: source/, epoch (the time) and commit (its id); the packages of
# an earlier release (packages/) go first.
#   -DCHECKOUT= -DWORK= -DWORKTREE=ON|OFF -DCOMMIT=
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/release_needs.cmake)
release_needs("the release's sources" git_program git git)
set(git ${git_program} -C ${CHECKOUT})
run(${git} rev-parse --verify ${COMMIT}^{commit})
string(STRIP "${out}" commit)
run(${git} log -1 --format=%ct ${commit})
string(STRIP "${out}" epoch)
set(DEST ${WORK}/source)
file(REMOVE_RECURSE ${DEST} ${WORK}/packages)
file(MAKE_DIRECTORY ${DEST})
if(WORKTREE)
  run(${git} ls-files -z --cached --others --exclude-standard
      COMMAND tar -C ${CHECKOUT} --null --files-from=- --ignore-failed-read -cf -
      COMMAND tar -C ${DEST} -xf -)
  set(what "the working tree of ${commit}")
else()
  run(${git} archive --format=tar ${commit} COMMAND tar -C ${DEST} -xf -)
  set(what "commit ${commit}")
  run(${git} status --porcelain --untracked-files=no)
  if(out)
    message(STATUS "The working tree has changes that this release leaves out: it is made from the commit "
                   "(configure with -DQUELBO_RELEASE_WORKTREE=ON to make it from the working tree)")
  endif()
endif()
file(WRITE ${WORK}/epoch "${epoch}\n")
file(WRITE ${WORK}/commit "${commit}\n")
message(STATUS "Release from ${what}, time ${epoch} (SOURCE_DATE_EPOCH)")
