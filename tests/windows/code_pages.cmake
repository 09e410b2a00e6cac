# SPDX-License-Identifier: Zlib
# A key names the same file under every ANSI code page: the Windows host
# saves the table of keys under one code page and checks them under the
# next, round the list, in one folder. Wine takes the code page from LANG
# (no installed locale needed) and honours the UTF-8 manifest; the Linux
# side of its file names stays UTF-8 throughout, as Wine can store names
# beyond ASCII only in a UTF-8 locale.
#   -DWINE= -DHOST= -DUTF8_HOST= -DWORK=
set(runs
  "C.UTF-8|${HOST}|1252"
  "C.UTF-8|${UTF8_HOST}|65001"
  "zh_CN.UTF-8|${HOST}|936"
  "ja_JP.UTF-8|${HOST}|932"
  "ru_RU.UTF-8|${HOST}|1251"
  "C.UTF-8|${HOST}|1252")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND locale -a OUTPUT_VARIABLE installed)
string(TOLOWER "${installed}" installed)
string(REPLACE "-" "" installed "${installed}")
set(base 0)
set(previous)
foreach(i RANGE 0 5)
  list(GET runs ${i} run)
  string(REPLACE "|" ";" parts "${run}")
  list(GET parts 0 lang)
  list(GET parts 1 host)
  list(GET parts 2 code_page)
  string(TOLOWER "${lang}" wanted)
  string(REPLACE "-" "" wanted "${wanted}")
  if(NOT installed MATCHES "(^|\n)${wanted}(\n|$)")
    message(STATUS "code page ${code_page} skipped: the locale ${lang} is not installed (locale-gen ${lang})")
    continue()
  endif()
  set(env ${CMAKE_COMMAND} -E env LANG=${lang} LC_ALL=${lang})
  execute_process(COMMAND ${env} ${WINE} ${host} acp WORKING_DIRECTORY ${WORK}
                  OUTPUT_VARIABLE acp OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT acp STREQUAL code_page)
    message(FATAL_ERROR "LANG=${lang} ${host}: code page '${acp}', expected ${code_page}")
  endif()
  if(previous)
    execute_process(COMMAND ${env} ${WINE} ${host} keys-check ${base} WORKING_DIRECTORY ${WORK}
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "saved under code page ${previous}, checked under ${code_page}:\n${err}")
    endif()
  endif()
  math(EXPR base "${base} + 100")
  execute_process(COMMAND ${env} ${WINE} ${host} keys-save ${base} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
  execute_process(COMMAND ${env} ${WINE} ${host} keys-check ${base} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "code page ${code_page}: keys do not keep their own values:\n${err}")
  endif()
  message(STATUS "code page ${code_page}: every key keeps its own value")
  set(previous ${code_page})
endforeach()
