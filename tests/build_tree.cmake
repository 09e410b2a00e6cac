# SPDX-License-Identifier: Zlib
# Configures and builds a tree for another platform (a Windows DLL with
# mingw-w64, Linux on another architecture) with its toolchain, from inside
# the native test run. OPTIONS: more -D settings, separated by semicolons.
#   -DSOURCE= -DBINARY= -DTOOLCHAIN= [-DOPTIONS=]
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DBUILD_TESTING=ON ${OPTIONS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring ${BINARY} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --parallel RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building ${BINARY} failed")
endif()
