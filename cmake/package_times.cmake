# SPDX-License-Identifier: Zlib
# Run by CPack on the staged files, before it packs them: every file, folder
# and link gets the release's time (SOURCE_DATE_EPOCH, the commit's), so that
# the archives and packages hold no time of the build. Without it (a
# developer's own cpack), the times stay as they are.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
execute_process(
  COMMAND find ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not set the staged files' times in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
