# SPDX-License-Identifier: Zlib
# The npm package: packages/npm with the libraries taken from the release's
# tarballs and ZIP (so it carries exactly the released files), one folder per
# platform as Node.js names it (process.platform-process.arch), packed with
# npm pack (which gives every entry one fixed time and mode, lists them in an
# order of its own, the same every time, and gzips without a time).
#   -DSOURCE= -DPACKAGES= -DVERSION= -DOUT= -DPLATFORMS=a|b (Node.js's names:
#   linux-x64, linux-arm64, win32-ia32, win32-x64), in the release's environment
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/run.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/release_needs.cmake)
release_needs("npm package" NPM npm npm)
set(work ${OUT}/work)
set(stage ${work}/quelbo)
set(RUN_DIR ${work})
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${stage})

set(QUELBO_VERSION ${VERSION})
configure_file(${SOURCE}/packages/npm/package.json ${stage}/package.json @ONLY)
file(COPY ${SOURCE}/packages/npm/index.js ${SOURCE}/packages/npm/index.d.ts ${SOURCE}/packages/npm/README.md
          ${SOURCE}/LICENSE DESTINATION ${stage})

# platform, archive, file in the archive (extracting it fails where it is missing)
set(prebuilds
  "linux-x64|linux-x86_64/Quelbo-${VERSION}-linux-x86_64.tar.gz|Quelbo-${VERSION}-linux-x86_64/lib/libQuelbo.so.1"
  "linux-arm64|linux-aarch64/Quelbo-${VERSION}-linux-aarch64.tar.gz|Quelbo-${VERSION}-linux-aarch64/lib/libQuelbo.so.1"
  "win32-ia32|windows-x86/Quelbo-${VERSION}-windows.zip|x86/bin/Quelbo.dll"
  "win32-x64|windows-x86/Quelbo-${VERSION}-windows.zip|x64/bin/Quelbo.dll")
string(REPLACE "|" ";" PLATFORMS "${PLATFORMS}")
foreach(entry ${prebuilds})
  string(REPLACE "|" ";" entry "${entry}")
  list(POP_FRONT entry platform archive member)
  list(FIND PLATFORMS ${platform} carried)
  if(carried EQUAL -1)
    continue()
  endif()
  file(ARCHIVE_EXTRACT INPUT ${PACKAGES}/${archive} DESTINATION ${work}/unpacked PATTERNS ${member})
  file(COPY ${work}/unpacked/${member} DESTINATION ${stage}/prebuilds/${platform})
endforeach()

run(find quelbo -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +)
# Its own cache, so that nothing of the user's npm set-up or cache counts.
set(RUN_DIR ${stage})
run(${CMAKE_COMMAND} -E env npm_config_cache=${work}/npm-cache npm_config_update_notifier=false
    ${NPM} pack --pack-destination ${OUT})
file(REMOVE_RECURSE ${work})
message(STATUS "npm package: ${OUT}/quelbo-${VERSION}.tgz")
