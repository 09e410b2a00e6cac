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
  # The test's record: "N/M Test: NAME", then its output after "Output:"
  # and a rule, up to "<end of output>".
  set(output "")
  string(FIND "${text}" " Test: ${name}\n" at)
  if(at GREATER -1)
    string(SUBSTRING "${text}" ${at} -1 record)
    string(FIND "${record}" "<end of output>" end)
    if(end GREATER -1)
      string(SUBSTRING "${record}" 0 ${end} record)
      string(REGEX MATCH "\nOutput:\n-*\n(.*)" _ "${record}")
      set(output "${CMAKE_MATCH_1}")
    endif()
  endif()
  # GoogleTest: the message after "FILE:LINE: Skipped"; anything else: its
  # last line that says something.
  if(output MATCHES ": Skipped\n([^\n]+)")
    set(why "${CMAKE_MATCH_1}")
  elseif(output MATCHES "([^\n]*[^ \t\n])[ \t\n]*$")
    set(why "${CMAKE_MATCH_1}")
  else()
    set(why "(it printed no reason)")
  endif()
  string(APPEND report "\t${name}: ${why}\n")
endforeach()
if(report)
  message("Why they were skipped:\n${report}")
endif()
