// SPDX-License-Identifier: Zlib
//
// Running the quelbo tool as a user runs it, for the tool's tests: its exit
// code, output and messages under a time bound, step by step in one folder
// (a step that fails must leave the folder exactly as it was), as another
// user, and the shapes of the files it is checked against.
#ifndef QUELBO_RUN_TOOL_H
#define QUELBO_RUN_TOOL_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cases/child_process.h"
#include "cases/quelbo_cases.h"

namespace run_tool {

namespace qc = quelbo_cases;

struct Result {
  int code;
  std::string out;
  std::string err;
};

// Runs quelbo with args (already shell-quoted) in the current folder, under
// a time bound: a hang is a failure, not a stalled run. `as` runs it as
// another user (a setpriv prefix and a copy of the tool it can reach), for
// permission cases.
struct As {
  std::string prefix;
  std::string tool = QUELBO_TOOL;
#ifdef QUELBO_FAILING_RENAME
  std::string failing_rename = QUELBO_FAILING_RENAME;  // the LD_PRELOAD library that fails a save's steps
#endif
};

inline Result quelbo(const std::string& args, const As& as = {}) {
  const std::string err_file =
      (std::filesystem::temp_directory_path() / ("quelbo-cli-err-" + std::to_string(getpid()))).string();
  const std::string command = as.prefix + "timeout 20 '" + as.tool + "' " + args + " 2>'" + err_file + "'";
  Result r{-1, "", ""};
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  qc::read_file(err_file, r.err);
  std::remove(err_file.c_str());
  return r;
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every name here with its content (links and other objects by kind).
inline std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    std::string content;
    const auto status = e.symlink_status();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(status))
      content = "<not a regular file>";
    else if (e.file_size(ec) > (1u << 16))  // a huge test file: its size stands for it
      content = "<" + std::to_string(e.file_size(ec)) + " bytes>";
    else
      qc::read_file(e.path().filename().string(), content);
    files[e.path().filename().string()] = content;
  }
  return files;
}

struct Step {
  std::string args;
  int code;
  std::string out;       // exact
  std::string err_part;  // a part of the messages; "" means no message at all
  int err_lines = 1;     // lines on stderr, each "quelbo: ..."
};

inline void run_steps(const std::vector<Step>& steps, const As& as = {}) {
  for (const Step& s : steps) {
    const auto before = snapshot();
    const Result r = quelbo(s.args, as);
    EXPECT_EQ(r.code, s.code) << s.args << "\n" << r.err;
    EXPECT_EQ(r.out, s.out) << s.args;
    if (s.err_part.empty()) {
      EXPECT_EQ(r.err, "") << s.args;
    } else {
      EXPECT_NE(r.err.find(s.err_part), std::string::npos) << s.args << ": " << r.err;
      EXPECT_EQ(r.err.rfind("quelbo: ", 0), 0u) << s.args;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), s.err_lines) << "lines: " << r.err;
      EXPECT_EQ(count_of(r.err, "\nquelbo: ") + 1, static_cast<std::size_t>(s.err_lines)) << r.err;
      for (const char c : r.err) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "raw byte in: " << r.err;
    }
    if (s.code != 0) {
      EXPECT_EQ(snapshot(), before) << s.args << ": a refused command changed the folder";
    }
  }
}

// As nobody when root (permissions do not bind root), else as is; the tool,
// its library and the failing-rename preload copied to a folder any user can
// reach, as the build folder may be closed to other users. Removed with the
// object.
class Unprivileged {
 public:
  Unprivileged() {
    if (geteuid() != 0) return;
    namespace fs = std::filesystem;
    std::string folder = (fs::temp_directory_path() / "quelbo-tool-XXXXXX").string();
    if (!mkdtemp(folder.data())) return;
    folder_ = folder;
    chmod(folder.c_str(), 0755);
    fs::copy_file(QUELBO_TOOL, folder_ / "quelbo");
    fs::copy_file(QUELBO_LIBRARY, folder_ / fs::path(QUELBO_LIBRARY).filename());
    as_.prefix = "setpriv --reuid=" + std::to_string(quelbo_cases::NOBODY) +
                 " --regid=" + std::to_string(quelbo_cases::NOGROUP) + " --clear-groups ";
    as_.tool = (folder_ / "quelbo").string();
#ifdef QUELBO_FAILING_RENAME
    as_.failing_rename = (folder_ / fs::path(QUELBO_FAILING_RENAME).filename()).string();
    fs::copy_file(QUELBO_FAILING_RENAME, as_.failing_rename);
#endif
  }
  ~Unprivileged() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  const As& as() const { return as_; }

 private:
  std::filesystem::path folder_;
  As as_;
};

// The current folder becomes nobody's (when root, as permissions do not bind
// root), and nobody saves 1 under 012 (pqr) in it.
inline void hand_to_nobody(const As& nobody) {
  if (geteuid() == 0) {
    ASSERT_EQ(chown(".", quelbo_cases::NOBODY, quelbo_cases::NOGROUP), 0);
  }
  run_steps({{"save 012 1", 0, "", ""}}, nobody);
}

// Store names and value files by the file format as the shared cases state
// it once for every test.
using quelbo_cases::saved_file;
using quelbo_cases::store_name;
using quelbo_cases::with_crlf;

// A folder made current for the life of the object.
class InFolder {
 public:
  explicit InFolder(const std::string& name) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(name);
  }
  ~InFolder() { std::filesystem::current_path(previous_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace run_tool

#endif
