# SPDX-License-Identifier: Zlib
# The README's first command ends here: a short session with quelbo in a
# fresh folder, showing a number saved, loaded back and its file.
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})

# SHOWN: how the command is echoed, where its own bytes would not print.
function(quelbo)
  string(REPLACE ";" " " shown "${ARGN}")
  if(DEFINED SHOWN)
    set(shown "${SHOWN}")
  endif()
  message("$ quelbo ${shown}")
  execute_process(COMMAND ${QUELBO} ${ARGN} WORKING_DIRECTORY ${FOLDER} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

message("In ${FOLDER}:")
quelbo(save hiscore 1234.7)
quelbo(load hiscore)
quelbo(where hiscore)
quelbo(list)
file(GLOB files RELATIVE ${FOLDER} ${FOLDER}/*)
set(SHOWN "show \"$(printf '\\xA8\\xA9\\xB3')\"")
quelbo(show ${files})
file(READ ${FOLDER}/${files} content)
message("The file, line by line (line 11 is 1234, scrambled):\n${content}")
