# SPDX-License-Identifier: Zlib
# The release's first step: the sources it is made from, and its time.
# The sources are the commit's (git archive HEAD), or with WORKTREE=ON the
# working tree's files as they are now (tracked and untracked, not ignored),
# copied once so that edits during the build change nothing. The time is the
# commit's (SOURCE_DATE_EPOCH): every file in every package carries it.
# The commit's id goes beside the time file, as "commit".
# Packages of an earlier release (PACKAGES) go first.
#   -DCHECKOUT= -DDEST= -DEPOCH_FILE= -DWORKTREE=ON|OFF [-DCOMMIT=HEAD] [-DPACKAGES=]
find_program(GIT git)
if(NOT GIT)
  message(FATAL_ERROR "the release is made from a git checkout, and git is not installed (apt-get install git)")
endif()
function(git out)
  execute_process(COMMAND ${GIT} -C ${CHECKOUT} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text
                  ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed in ${CHECKOUT}: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(NOT COMMIT)
  set(COMMIT HEAD)
endif()
git(commit rev-parse --verify ${COMMIT}^{commit})
git(epoch log -1 --format=%ct ${commit})
file(REMOVE_RECURSE ${DEST} ${PACKAGES})
file(MAKE_DIRECTORY ${DEST})
if(WORKTREE)
  execute_process(
    COMMAND ${GIT} -C ${CHECKOUT} ls-files -z --cached --others --exclude-standard
    COMMAND tar -C ${CHECKOUT} --null --files-from=- --ignore-failed-read -cf -
    COMMAND tar -C ${DEST} -xf -
    RESULTS_VARIABLE rcs)
  set(what "the working tree of ${commit}")
else()
  execute_process(
    COMMAND ${GIT} -C ${CHECKOUT} archive --format=tar ${commit}
    COMMAND tar -C ${DEST} -xf -
    RESULTS_VARIABLE rcs)
  set(what "commit ${commit}")
  git(changes status --porcelain --untracked-files=no)
  if(changes)
    message(STATUS "The working tree has changes that this release leaves out: it is made from the commit "
                   "(configure with -DQUELBO_RELEASE_WORKTREE=ON to make it from the working tree)")
  endif()
endif()
if(NOT rcs MATCHES "^0(;0)*$")
  message(FATAL_ERROR "copying the sources of ${what} to ${DEST} failed: ${rcs}")
endif()
file(WRITE ${EPOCH_FILE} "${epoch}\n")
get_filename_component(epoch_dir ${EPOCH_FILE} DIRECTORY)
file(WRITE ${epoch_dir}/commit "${commit}\n")
message(STATUS "Release from ${what}, time ${epoch} (SOURCE_DATE_EPOCH)")
