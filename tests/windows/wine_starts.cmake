# SPDX-License-Identifier: Zlib
# The first test of each Windows arch: says how its programs run, and that
# Wine starts the test host at once, or fails with Wine's own message (the
# other tests run with WINEDEBUG=-all).
#   -DHOW= -DWINE= -DHOST=
message(STATUS "${HOW}")
set(ENV{WINEDEBUG} fixme-all)
execute_process(COMMAND ${WINE} ${HOST} acp OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 240)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^[0-9]+")
  message(FATAL_ERROR "Wine did not start ${HOST} (${rc}):\n${err}${out}")
endif()
