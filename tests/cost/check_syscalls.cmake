# SPDX-License-Identifier: Zlib
# Traces one save, one load and one unchanged save and counts their system
# calls: a save writes the file in exactly one write; a load of a normal
# value file reads it in one read (a second read never happens: the eleventh
# word ends within the first) and makes five calls in all: a look at the
# name, the open, a look at what was opened, the read and the close (the
# look first keeps anything but a regular file unopened); an unchanged save
# opens the file once, for reading, and writes, flushes and renames nothing.
# A changed save flushes its data once, before the rename: a power cut then
# keeps the old value or the new one, never an empty or zeroed file. It locks
# its temporary file once (flock, without waiting) before its flush and
# closes it only after the rename, so that `quelbo tidy` never takes a file a
# save still holds. Every save holds its folder, once, as a descriptor that
# opens nothing (O_PATH): counted apart from the opens of files.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/folder)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run.cmake)
run(${STRACE} -f -qq -o ${WORK}/trace -e trace=%file,%desc ${PROBE} ${LIBRARY} ${WORK}/folder)
file(READ ${WORK}/trace trace)
string(REGEX MATCH "close\\(-101\\)[^\n]*\n(.*)close\\(-102\\)[^\n]*\n(.*)close\\(-103\\)[^\n]*\n(.*)close\\(-104\\)" _ "${trace}")
set(save_calls "${CMAKE_MATCH_1}")
set(load_calls "${CMAKE_MATCH_2}")
set(unchanged_calls "${CMAKE_MATCH_3}")
if(save_calls STREQUAL "" OR load_calls STREQUAL "")
  message(FATAL_ERROR "markers not found in the trace:\n${trace}")
endif()

# Counts by call and phase: save_writes, load_reads, unchanged_opens and so on;
# the folder's hold (O_PATH) as holds, apart from the opens.
set(counts writes reads opens renames flushes locks)
set(calls write read "open(at)?" "rename(at2?)?" "f(data)?sync" flock)
foreach(phase save load unchanged)
  string(REGEX MATCHALL "[^\n]*O_PATH" found "${${phase}_calls}")
  list(LENGTH found ${phase}_holds)
  string(REGEX REPLACE "[^\n]*O_PATH[^\n]*\n" "" files "${${phase}_calls}")
  foreach(count call IN ZIP_LISTS counts calls)
    string(REGEX MATCHALL "(^|\n)([0-9]+ +)?${call}\\(" found "${files}")
    list(LENGTH found ${phase}_${count})
  endforeach()
endforeach()
message(STATUS "save:\n${save_calls}load:\n${load_calls}")
# Opened for reading only: to the file system it does not even look like a
# writer (no close-after-write event for watchers).
if(unchanged_calls MATCHES "O_RDWR|O_WRONLY")
  message(FATAL_ERROR "an unchanged save opened a file for writing:\n${unchanged_calls}")
endif()
if(NOT unchanged_writes EQUAL 0 OR NOT unchanged_renames EQUAL 0 OR NOT unchanged_opens EQUAL 1
   OR NOT unchanged_flushes EQUAL 0)
  message(FATAL_ERROR "an unchanged save made ${unchanged_opens} opens, ${unchanged_writes} writes, "
                      "${unchanged_flushes} flushes and ${unchanged_renames} renames, not 1, 0, 0 and 0:\n${unchanged_calls}")
endif()
if(NOT save_flushes EQUAL 1 OR NOT save_calls MATCHES "f(data)?sync\\([^\n]*\n(.*\n)?[0-9 ]*rename(at2?)?\\(")
  message(FATAL_ERROR "a save made ${save_flushes} flushes, not 1 before its rename:\n${save_calls}")
endif()
if(NOT save_locks EQUAL 1 OR NOT unchanged_locks EQUAL 0
   OR NOT save_calls MATCHES "flock\\([^\n]*LOCK_EX\\|LOCK_NB[^\n]*\n(.*\n)?[0-9 ]*f(data)?sync\\([^\n]*\n(.*\n)?[0-9 ]*rename(at2?)?\\([^\n]*\n[0-9 ]*close\\(")
  message(FATAL_ERROR "a save made ${save_locks} locks, not 1 before its flush with its close after the rename "
                      "(an unchanged save ${unchanged_locks}, not 0):\n${save_calls}")
endif()
if(NOT save_holds EQUAL 1 OR NOT unchanged_holds EQUAL 1 OR NOT load_holds EQUAL 0)
  message(FATAL_ERROR "a save held its folder ${save_holds} times, an unchanged save ${unchanged_holds} and a "
                      "load ${load_holds}, not 1, 1 and 0:\n${save_calls}${unchanged_calls}${load_calls}")
endif()
if(NOT save_writes EQUAL 1)
  message(FATAL_ERROR "a save made ${save_writes} writes, not 1:\n${save_calls}")
endif()
string(REGEX MATCHALL "(^|\n)([0-9]+ +)?[a-z0-9_]+\\(" load_all "${load_calls}")
list(LENGTH load_all load_count)
if(NOT load_calls MATCHES "^([0-9]+ +)?(statx|newfstatat|fstatat64|lstat)\\(" OR load_count GREATER 5)
  message(FATAL_ERROR "a load made ${load_count} calls, not at most 5 beginning with a look at the name:\n${load_calls}")
endif()
if(NOT load_reads EQUAL 1 OR NOT load_writes EQUAL 0)
  message(FATAL_ERROR "a load made ${load_reads} reads and ${load_writes} writes, not 1 and 0:\n${load_calls}")
endif()
