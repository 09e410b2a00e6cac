# SPDX-License-Identifier: Zlib
# The README's marked blocks, exactly as a reader sees them: a line
# "<!-- snippet: NAME -->" (or "<!-- list: NAME -->"), which a rendered page
# does not show, stands right before a fenced block.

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
  math(EXPR close "${close} + 1")
  string(SUBSTRING "${text}" 0 ${close} text)
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# readme_snippet(<README> <name> <folder>): writes snippet NAME to
# FOLDER/NAME.
function(readme_snippet readme name folder)
  readme_block(text ${readme} "snippet: ${name}")
  file(WRITE ${folder}/${name} "${text}")
endfunction()

# readme_snippets(<README> <folder> <name>...): writes each snippet NAME
# to FOLDER/NAME.
function(readme_snippets readme folder)
  foreach(name ${ARGN})
    readme_snippet(${readme} ${name} ${folder})
  endforeach()
endfunction()
