# SPDX-License-Identifier: Zlib
# The npm package of the release: packages/npm with the libraries taken from
# the release's tarballs and ZIP (so it carries exactly the released files),
# one folder per platform as Node.js names it (process.platform-process.arch),
# packed with npm pack (which gives every entry one fixed time and mode and
# lists them in an order of its own, the same every time, and gzips without
# a time).
#   -DSOURCE= (the release's sources) -DPACKAGES= (the release's package
#   folders) -DVERSION= -DOUT= -DEPOCH_FILE= -DNPM=
file(STRINGS ${EPOCH_FILE} epoch LIMIT_COUNT 1)
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
set(ENV{TZ} UTC)
set(ENV{LC_ALL} C)
set(work ${OUT}/work)
set(stage ${work}/quelbo)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${stage} ${work}/unpacked)

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
set(RUN_DIR ${work})

if(NOT NPM)
  message(FATAL_ERROR "npm package: npm is not installed (apt-get install npm)")
endif()
set(QUELBO_VERSION ${VERSION})
configure_file(${SOURCE}/packages/npm/package.json ${stage}/package.json @ONLY)
file(COPY ${SOURCE}/packages/npm/index.js ${SOURCE}/packages/npm/index.d.ts ${SOURCE}/packages/npm/README.md
          ${SOURCE}/LICENSE DESTINATION ${stage})

# platform, archive, file in the archive
set(prebuilds
  "linux-x64|Quelbo-${VERSION}-linux-x86_64/Quelbo-${VERSION}-linux-x86_64.tar.gz|Quelbo-${VERSION}-linux-x86_64/lib/libQuelbo.so.1"
  "linux-arm64|Quelbo-${VERSION}-linux-aarch64/Quelbo-${VERSION}-linux-aarch64.tar.gz|Quelbo-${VERSION}-linux-aarch64/lib/libQuelbo.so.1"
  "win32-ia32|Quelbo-${VERSION}-windows/Quelbo-${VERSION}-windows.zip|x86/bin/Quelbo.dll"
  "win32-x64|Quelbo-${VERSION}-windows/Quelbo-${VERSION}-windows.zip|x64/bin/Quelbo.dll")
foreach(entry ${prebuilds})
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 platform)
  list(GET entry 1 archive)
  list(GET entry 2 member)
  set(into ${work}/unpacked/${platform})
  file(MAKE_DIRECTORY ${into})
  file(ARCHIVE_EXTRACT INPUT ${PACKAGES}/${archive} DESTINATION ${into} PATTERNS ${member})
  if(NOT EXISTS ${into}/${member})
    message(FATAL_ERROR "npm package: ${archive} holds no ${member}")
  endif()
  file(COPY ${into}/${member} DESTINATION ${stage}/prebuilds/${platform})
endforeach()

run(find quelbo -exec touch -h -d @${epoch} {} +)
# Its own cache, so that nothing of the user's npm set-up or cache counts.
execute_process(COMMAND ${CMAKE_COMMAND} -E env npm_config_cache=${work}/npm-cache npm_config_update_notifier=false
                        ${NPM} pack --pack-destination ${OUT}
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${OUT}/quelbo-${VERSION}.tgz)
  message(FATAL_ERROR "npm package: npm pack failed (${rc}):\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${work})
message(STATUS "npm package: ${OUT}/quelbo-${VERSION}.tgz\n${err}")
