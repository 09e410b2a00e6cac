# SPDX-License-Identifier: Zlib
# What the README points at is there:
#   every link to a file of the project leads to one, and an anchor into a
#   Markdown file to one of its headings;
#   every reference to a section (see "X", under "X", in "X", "X" below,
#   "X" above) names a heading or a paragraph's bold lead, on the side the
#   reference says;
#   every release file name carries this version;
#   every path of the tree it names in code exists;
#   every preset a command names exists.
#   -DREADME= -DPRESETS= -DVERSION=
cmake_minimum_required(VERSION 3.25)  # IN_LIST, string(JSON)
get_filename_component(root ${README} DIRECTORY)
file(READ ${README} text)

# Prose only: fenced blocks and inline code left out, their lengths kept so
# that positions still compare.
string(REGEX REPLACE "\n```[^\n]*\n([^`]|`[^`]|``[^`])*\n```\n" "\n\n" prose "${text}")
string(REGEX REPLACE "`[^`\n]*`" "CODE" prose "${prose}")

# Headings and bold leads, in order.
string(REGEX MATCHALL "(^|\n)#+ [^\n]+" headings "${prose}")
list(TRANSFORM headings REPLACE "^\n?#+ " "")
string(REGEX MATCHALL "(^|\n)(- )?\\*\\*[^*]+\\*\\*" leads "${prose}")
list(TRANSFORM leads REPLACE "^\n?(- )?\\*\\*([^*]+)\\*\\*" "\\2")
list(TRANSFORM leads REPLACE "[.:]$" "")
set(targets ${headings} ${leads})

# References to sections.
string(REGEX MATCHALL "(see|under|in|as in) \"[^\"]+\"( below| above)?" references "${prose}")
foreach(reference IN LISTS references)
  string(REGEX REPLACE "^[a-z ]+\"([^\"]+)\".*" "\\1" name "${reference}")
  string(REGEX REPLACE "\n *" " " name "${name}")
  if(NOT name IN_LIST targets)
    string(APPEND failures "'${reference}': no heading or bold lead '${name}'\n")
    continue()
  endif()
  if(reference MATCHES " (below|above)$")
    set(side ${CMAKE_MATCH_1})
    string(FIND "${prose}" "${reference}" from)
    string(FIND "${prose}" "# ${name}\n" at)  # the heading, else the bold lead
    if(at EQUAL -1)
      string(FIND "${prose}" "**${name}" at)
    endif()
    if((side STREQUAL "below" AND at LESS from) OR (side STREQUAL "above" AND at GREATER from))
      string(APPEND failures "'${reference}': '${name}' is not ${side}\n")
    endif()
  endif()
endforeach()
list(LENGTH references reference_count)

# Links into the project.
# (A list item holding "]" would not split: the targets are taken out first.)
string(REGEX MATCHALL "\\]\\([^)]+\\)" links "${text}")
string(REGEX REPLACE "\\]\\(([^)]+)\\)" "<\\1>" links "${links}")
string(REGEX REPLACE "[^<]*<([^>]*)>" "\\1;" links "${links}")
list(REMOVE_DUPLICATES links)
set(link_count 0)
foreach(link IN LISTS links)
  if(link MATCHES "^[a-z]+:")
    continue()
  endif()
  math(EXPR link_count "${link_count} + 1")
  string(REGEX REPLACE "#.*" "" file "${link}")
  if(NOT file)  # an anchor into README itself
    get_filename_component(file ${README} NAME)
  elseif(NOT EXISTS ${root}/${file})
    string(APPEND failures "link '${link}': no file ${file}\n")
    continue()
  endif()
  if(link MATCHES "#(.+)$")
    set(anchor ${CMAKE_MATCH_1})
    # The headings' anchors as a rendered page makes them.
    file(STRINGS ${root}/${file} slugs REGEX "^#+ ")
    list(TRANSFORM slugs REPLACE "^#+ " "")
    list(TRANSFORM slugs TOLOWER)
    list(TRANSFORM slugs REPLACE "[^a-z0-9 _-]" "")
    list(TRANSFORM slugs REPLACE " " "-")
    if(NOT anchor IN_LIST slugs)
      string(APPEND failures "link '${link}': no heading for #${anchor}\n")
    endif()
  endif()
endforeach()

# Paths of the tree named in code (`tests/kernel/`, `cmake/run.cmake`).
string(REGEX MATCHALL "`(src|include|tests|cli|cmake|bench|fuzz|examples|packages|\\.ci)/[^` ]*`" paths "${text}")
list(TRANSFORM paths REPLACE "`" "")
list(REMOVE_DUPLICATES paths)
foreach(path IN LISTS paths)
  if(NOT path MATCHES "[*<>]" AND NOT EXISTS ${root}/${path})
    string(APPEND failures "'${path}': no such file or folder\n")
  endif()
endforeach()
list(LENGTH paths path_count)

# Release file names.
string(REGEX MATCHALL "[Qq]uelbo-[0-9]+\\.[0-9]+\\.[0-9]+[-.]|_[0-9]+\\.[0-9]+\\.[0-9]+-1_" versions "${text}")
list(REMOVE_DUPLICATES versions)
foreach(named IN LISTS versions)
  if(NOT named MATCHES "^[Qq]uelbo-${VERSION}[-.]$" AND NOT named STREQUAL "_${VERSION}-1_")
    string(APPEND failures "'${named}': this is version ${VERSION}\n")
  endif()
endforeach()

# Presets.
file(READ ${PRESETS} presets)
foreach(kind configurePresets buildPresets testPresets workflowPresets)
  string(JSON count LENGTH "${presets}" ${kind})
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${presets}" ${kind} ${i} name)
    list(APPEND preset_names ${name})
  endforeach()
endforeach()
string(REGEX MATCHALL "--preset [a-z0-9-]+" used "${text}")
list(TRANSFORM used REPLACE ".*--preset " "")
list(REMOVE_DUPLICATES used)
foreach(name IN LISTS used)
  if(NOT name IN_LIST preset_names)
    string(APPEND failures "preset '${name}' does not exist\n")
  endif()
endforeach()

if(failures)
  get_filename_component(name ${README} NAME)
  message(FATAL_ERROR "${name}:\n${failures}")
endif()
list(LENGTH used preset_count)
get_filename_component(name ${README} NAME)
message(STATUS "${name}: ${reference_count} references to sections, ${link_count} links into the project, "
               "${path_count} paths, the release's names and ${preset_count} presets: all there")
