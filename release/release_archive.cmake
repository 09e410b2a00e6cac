# SPDX-License-Identifier: Zlib
# The one way a tarball or the Windows ZIP is made (the targets tarball and
# zip, cmake/Install.cmake), with the plain tools: CPack's archives (this
# CMake's) store names in the order the file system lists them, and the
# builder's user and group. The trees are installed (stripped) into a
# staging folder, every entry gets SOURCE_DATE_EPOCH where it is set, then
#   .tar.gz: GNU tar, names sorted, owner and group 0; gzip -n (no name or time);
#   .zip: Info-ZIP's zip, names sorted, no folder entries, no extra attributes
#         (-X: no owner, no Unix times; the DOS times are UTC).
#   -DARCHIVE=<path>.tar.gz|.zip -DTREES=tree|... -DFOLDERS=folder|... (one
#   per tree, in the archive)
set(ENV{TZ} UTC)
set(ENV{LC_ALL} C)
string(REPLACE "|" ";" TREES "${TREES}")
string(REPLACE "|" ";" FOLDERS "${FOLDERS}")
set(stage ${ARCHIVE}.stage)
file(REMOVE_RECURSE ${ARCHIVE} ${stage})
file(MAKE_DIRECTORY ${stage})

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/release_needs.cmake)
if(ARCHIVE MATCHES "[.]zip$")
  get_filename_component(name ${ARCHIVE} NAME)
  release_needs(${name} zip zip zip)
endif()
set(RUN_DIR ${stage})
foreach(tree folder IN ZIP_LISTS TREES FOLDERS)
  run(${CMAKE_COMMAND} --install ${tree} --prefix ${stage}/${folder} --strip)
endforeach()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  run(find . -mindepth 1 -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +)
endif()
if(ARCHIVE MATCHES "\\.tar\\.gz$")
  string(REGEX REPLACE "\\.gz$" "" tar ${ARCHIVE})
  run(tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner -cf ${tar} ${FOLDERS})
  run(gzip -9n ${tar})
else()
  run(find ${FOLDERS} -type f COMMAND sort COMMAND zip -X -D -9 -q -@ ${ARCHIVE})
endif()
file(REMOVE_RECURSE ${stage})
message(STATUS "${ARCHIVE}: made")
