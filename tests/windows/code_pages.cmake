# SPDX-License-Identifier: Zlib
# A key names the same file under every ANSI code page: the Windows host
# saves the table of keys under one code page and checks them under the
# next, round the list, in one folder. Wine takes the code page from LANG
# (no installed locale needed) and honours the UTF-8 manifest; the Linux
# side of its file names stays UTF-8 throughout, as Wine can store names
# beyond ASCII only in a UTF-8 locale.
#   -DWINE= -DHOST= -DUTF8_HOST= -DWORK=
# The runs, in order: the locale, the host, and the code page it must have.
set(langs      C.UTF-8 C.UTF-8      zh_CN.UTF-8 ja_JP.UTF-8 ru_RU.UTF-8 C.UTF-8)
set(hosts      ${HOST} ${UTF8_HOST} ${HOST}     ${HOST}     ${HOST}     ${HOST})
set(code_pages 1252    65001        936         932         1251        1252)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(RUN_DIR ${WORK})
execute_process(COMMAND locale -a OUTPUT_VARIABLE installed)
string(TOLOWER "${installed}" installed)
string(REPLACE "-" "" installed "${installed}")
set(base 0)
foreach(lang host code_page IN ZIP_LISTS langs hosts code_pages)
  string(TOLOWER "${lang}" wanted)
  string(REPLACE "-" "" wanted "${wanted}")
  if(NOT installed MATCHES "(^|\n)${wanted}(\n|$)")
    message(STATUS "code page ${code_page} skipped: the locale ${lang} is not installed (locale-gen ${lang})")
    continue()
  endif()
  set(env ${CMAKE_COMMAND} -E env LANG=${lang} LC_ALL=${lang})
  run(${env} ${WINE} ${host} acp)
  if(NOT out MATCHES "^${code_page}\n?$")
    message(FATAL_ERROR "LANG=${lang} ${host}: code page '${out}', expected ${code_page}")
  endif()
  if(previous)
    message(STATUS "saved under code page ${previous}, checked under ${code_page}:")
    run(${env} ${WINE} ${host} keys-check ${base})
  endif()
  math(EXPR base "${base} + 100")
  run(${env} ${WINE} ${host} keys-save ${base})
  run(${env} ${WINE} ${host} keys-check ${base})
  message(STATUS "code page ${code_page}: every key keeps its own value")
  set(previous ${code_page})
endforeach()
