// SPDX-License-Identifier: Zlib
//
// What the POSIX fault tests share: the built library, opened before any
// child gives up root (the build folder may be closed to other users), the
// plain key and its file, and a look at a file as it stands.
#ifndef QUELBO_FAULT_TESTS_H
#define QUELBO_FAULT_TESTS_H

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "cases/child_process.h"
#include "cases/dlopen_library.h"

namespace quelbo_cases {

inline const Library& library() { return built_library(); }
inline const Library& opened_before_any_child = library();

inline const char* const KEY = PLAIN_KEY;
inline const char* const NAME = PLAIN_NAME;

// What the name holds itself (a link is not followed); all zero when nothing.
inline struct stat stat_of(const char* name) {
  struct stat st {};
  lstat(name, &st);
  return st;
}

// The file's bytes, or "" when it cannot be read.
inline std::string content_of(const char* name) {
  std::string s;
  read_file(name, s);
  return s;
}

// A folder's modification time, which any name made or removed in it moves.
inline void age_folder(const char* folder) {
  const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, folder, long_ago, 0);
}
inline bool folder_untouched(const char* folder) { return stat_of(folder).st_mtim.tv_sec == 1000000000; }

}  // namespace quelbo_cases

#endif  // QUELBO_FAULT_TESTS_H
