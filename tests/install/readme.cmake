# SPDX-License-Identifier: Zlib
# The README's marked blocks, exactly as a reader sees them: a line
# "<!-- snippet: NAME -->" (or "<!-- list: NAME -->"), which a rendered page
# does not show, stands right before a fenced block. With cmake/run.cmake,
# for README's project and for the scripts that include this.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)

# readme_block(<var> <README> <marker>): the block's text, each line with
# its line end, the fences left out. Fails when the marker is missing or
# not followed by a block.
function(readme_block var readme marker)
  file(READ ${readme} text)
  string(FIND "${text}" "<!-- ${marker} -->\n```" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${readme} has no block marked '<!-- ${marker} -->'")
  endif()
  string(SUBSTRING "${text}" ${at} -1 text)
  # The marker's line and the opening fence's left out.
  string(REGEX MATCH "^[^\n]*\n[^\n]*\n(.*)" _ "${text}")
  set(text "${CMAKE_MATCH_1}")
  string(FIND "${text}" "\n```\n" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "the block marked '${marker}' in ${readme} is not closed")
  endif()
  string(SUBSTRING "${text}" 0 ${close} text)
  set(${var} "${text}\n" PARENT_SCOPE)
endfunction()

# readme_snippet(<README> <name> <folder>): writes snippet NAME to
# FOLDER/NAME; readme_snippets(<README> <folder> <name>...), each NAME.
function(readme_snippet readme name folder)
  readme_block(text ${readme} "snippet: ${name}")
  file(WRITE ${folder}/${name} "${text}")
endfunction()
function(readme_snippets readme folder)
  foreach(name ${ARGN})
    readme_snippet(${readme} ${name} ${folder})
  endforeach()
endfunction()

# readme_project(<README> <folder> <prefix> <C compiler>): README's main.c,
# built in the folder with its CMakeLists.txt (find_package) against the
# installation in prefix, prints what its comment says.
function(readme_project readme folder prefix compiler)
  readme_snippets(${readme} ${folder} main.c CMakeLists.txt)
  run_in(${folder} IGNORE ${CMAKE_COMMAND} -S . -B build -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${compiler})
  run_in(${folder} IGNORE ${CMAKE_COMMAND} --build build)
  run_in(${folder} "hiscore: 1234\n" build/myapp)
endfunction()
