# SPDX-License-Identifier: Zlib
# After the tests (CTEST_CUSTOM_POST_TEST, written into the build tree):
# names each test of this run that was skipped, with the reason it printed,
# which CTest's own summary leaves to -V. It reads the run's log, still
# being written, and the list of skipped tests CTest has just written (the
# pre-test step removes an earlier run's). It never fails the run.
#   -DTEMPORARY=<build>/Testing/Temporary
set(log ${TEMPORARY}/LastTest.log.tmp)
set(skipped ${TEMPORARY}/LastTestsDisabled.log)
if(NOT EXISTS ${skipped} OR NOT EXISTS ${log})
  return()
endif()
file(STRINGS ${skipped} entries)
file(READ ${log} text)
set(report "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[0-9]+:" "" name "${entry}")
  # The test's record: "N/M Test: NAME", then its output between a rule
  # and "<end of output>".
  string(FIND "${text}" " Test: ${name}\n" at)
  set(why "")
  if(at GREATER -1)
    string(SUBSTRING "${text}" ${at} -1 record)
    string(FIND "${record}" "Output:\n" begin)
    string(FIND "${record}" "<end of output>" end)
    if(begin GREATER -1 AND end GREATER begin)
      math(EXPR begin "${begin} + 8")
      math(EXPR length "${end} - ${begin}")
      string(SUBSTRING "${record}" ${begin} ${length} output)
      string(REGEX REPLACE "^-+\n" "" output "${output}")
      # GoogleTest: the message after "FILE:LINE: Skipped".
      if(output MATCHES ": Skipped\n([^\n]+)")
        set(why "${CMAKE_MATCH_1}")
      else()
        # Anything else: its last line that says something.
        string(STRIP "${output}" output)
        string(FIND "${output}" "\n" last REVERSE)
        math(EXPR last "${last} + 1")
        string(SUBSTRING "${output}" ${last} -1 why)
      endif()
    endif()
  endif()
  if("${why}" STREQUAL "")
    set(why "(it printed no reason)")
  endif()
  string(APPEND report "\t${name}: ${why}\n")
endforeach()
if(report)
  message("Why they were skipped:\n${report}")
endif()
