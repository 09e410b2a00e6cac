# SPDX-License-Identifier: Zlib
# A release archive made with the plain tools, because CPack's archive
# generators (this CMake's TGZ and ZIP) store names in the order the file
# system lists them and the builder's user and group: the trees are
# installed (stripped) into a staging folder, every entry gets the commit's
# time, and
#   tgz: GNU tar with sorted names, owner and group 0, then gzip -n (no name
#        or time in its header);
#   zip: Info-ZIP's zip with sorted names, no directory entries and no extra
#        attributes (-X: no owner, no Unix times; the DOS times are UTC).
#   -DKIND=tgz|zip -DTREES=tree|... -DFOLDERS=folder|... (one per tree, in the
#   archive) -DNAME= (the archive's name, without extension) -DOUT= -DEPOCH_FILE=
file(STRINGS ${EPOCH_FILE} epoch LIMIT_COUNT 1)
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
set(ENV{TZ} UTC)
set(ENV{LC_ALL} C)
string(REPLACE "|" ";" TREES "${TREES}")
string(REPLACE "|" ";" FOLDERS "${FOLDERS}")
set(stage ${OUT}/stage)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${stage})

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
set(RUN_DIR ${stage})

foreach(tree folder IN ZIP_LISTS TREES FOLDERS)
  run(${CMAKE_COMMAND} --install ${tree} --prefix ${stage}/${folder} --strip)
endforeach()
run(find . -mindepth 1 -exec touch -h -d @${epoch} {} +)

if(KIND STREQUAL "tgz")
  execute_process(
    COMMAND tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@${epoch} -cf - ${FOLDERS}
    COMMAND gzip -9n
    WORKING_DIRECTORY ${stage} OUTPUT_FILE ${OUT}/${NAME}.tar.gz RESULTS_VARIABLE rcs)
  if(NOT rcs MATCHES "^0;0$")
    message(FATAL_ERROR "${NAME}: tar or gzip failed: ${rcs}")
  endif()
elseif(KIND STREQUAL "zip")
  execute_process(
    COMMAND find ${FOLDERS} -type f
    COMMAND sort
    COMMAND zip -X -D -9 -q -@ ${OUT}/${NAME}.zip
    WORKING_DIRECTORY ${stage} RESULTS_VARIABLE rcs)
  if(NOT rcs MATCHES "^0;0;0$")
    message(FATAL_ERROR "${NAME}: find, sort or zip failed: ${rcs}")
  endif()
else()
  message(FATAL_ERROR "KIND is tgz or zip, not '${KIND}'")
endif()
file(REMOVE_RECURSE ${stage})
message(STATUS "${NAME}: made")
