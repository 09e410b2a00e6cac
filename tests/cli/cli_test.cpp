// The quelbo tool run as a user runs it: exit codes, output and messages,
// step by step in one folder, so later steps see what earlier ones saved.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "cases/quelbo_cases.h"

namespace qc = quelbo_cases;

namespace {

struct Result {
  int code;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs quelbo with args (already shell-quoted) in the current folder.
Result quelbo(const std::string& args) {
  const std::string err_file = (std::filesystem::temp_directory_path() / ("quelbo-cli-err-" + std::to_string(getpid()))).string();
  const std::string command = "'" QUELBO_TOOL "' " + args + " 2>'" + err_file + "'";
  Result r{-1, "", ""};
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  r.err = slurp(err_file);
  std::remove(err_file.c_str());
  return r;
}

struct Step {
  std::string args;
  int code;
  std::string out;       // exact
  std::string err_part;  // a part of the message; "" means no message at all
};

void run_steps(const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    const Result r = quelbo(s.args);
    EXPECT_EQ(r.code, s.code) << s.args;
    EXPECT_EQ(r.out, s.out) << s.args;
    if (s.err_part.empty()) {
      EXPECT_EQ(r.err, "") << s.args;
    } else {
      EXPECT_NE(r.err.find(s.err_part), std::string::npos) << s.args << ": " << r.err;
      EXPECT_EQ(r.err.rfind("quelbo: ", 0), 0u) << s.args;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
  }
}

TEST(Cli, SavesLoadsAndRejectsBadInputWithoutSaving) {
  qc::ScratchFolder here;
  run_steps({
      {"save hiscore 1234.7", 0, "", ""},
      {"load hiscore", 0, "1234\n", ""},
      {"save hiscore 12abc", 2, "", "not a number: '12abc'"},
      {"save hiscore ''", 2, "", "NUMBER is empty"},
      {"save hiscore ' 5'", 2, "", "not a number"},
      {"save hiscore 5x", 2, "", "not a number"},
      {"save hiscore", 2, "", "missing argument"},
      {"save hiscore 1 2", 2, "", "too many arguments"},
      {"save", 2, "", "missing argument"},
      {"frobnicate hiscore", 2, "", "unknown command 'frobnicate'"},
      {"", 2, "", "no command"},
      {"--bogus load hiscore", 2, "", "unknown option --bogus"},
      {"--library", 2, "", "--library needs a value"},
      {"--library /nonexistent/libQuelbo.so save hiscore 1", 1, "", "cannot load the library"},
      {"--library '" QUELBO_NO_ENTRY_POINTS "' save hiscore 1", 1, "", "lacks ZA or OD"},
      {"--dir /nonexistent/folder save hiscore 1", 1, "", "cannot work in /nonexistent/folder"},
      {"load hiscore", 0, "1234\n", ""},  // nothing above saved anything
      {"save hiscore -5", 0, "", ""},
      {"load hiscore", 0, "-5\n", ""},
      {"save hiscore 1e3", 0, "", ""},
      {"load hiscore", 0, "1000\n", ""},
      {"save hiscore nan", 0, "", ""},
      {"load hiscore", 0, "-2147483648\n", ""},
      {"load nothing-here", 0, "0\n", ""},
  });
  EXPECT_EQ(qc::entries_here(), 1u);
}

TEST(Cli, WhereNamesTheStoreFile) {
  qc::ScratchFolder here;
  run_steps({
      {"where hiscore", 0, "\\xA8\\xA9\\xB3\n", ""},
      {"where 012", 0, "pqr\n", ""},
      {"where ab", 0, "\\xA1\\xA2@\n", ""},
      {"where \"$(printf '\\357ab')\"", 1, "", "gives no usable file name"},
      {"where", 2, "", "missing argument"},
  });
  EXPECT_EQ(qc::entries_here(), 0u) << "where must not save";
}

TEST(Cli, ShowReadsAFileAndComparesItWithASave) {
  qc::ScratchFolder here;
  const std::string fixtures = QUELBO_FIXTURES;
  ASSERT_TRUE(qc::write_file("crlf", qc::value_file(qc::scramble("1234")).insert(2, "\r")));
  ASSERT_TRUE(qc::write_file("short", "kQ lR " + qc::scramble("77")));
  run_steps({
      {"show '" + fixtures + "/saved-1234.txt'", 0,
       "1234\n" + fixtures + "/saved-1234.txt: exactly what a save of 1234 writes\n", ""},
      {"show crlf", 0, "1234\ncrlf: not what a save of 1234 writes: decoy line 1 differs\n", ""},
      {"show short", 0, "77\nshort: not what a save of 77 writes: 1 lines, not 21; decoy lines 1,2,3,4,5,6,7,8,9,10,12,13,14,15,16,17,18,19,20,21 differ; the value line differs\n", ""},
      {"show /nonexistent", 1, "", "cannot read /nonexistent"},
      {"show .", 1, "", "cannot read ."},
  });
}

TEST(Cli, DirWorksInAnotherFolder) {
  qc::ScratchFolder here;
  qc::make_folder("sub");
  run_steps({
      {"--dir sub save 012 42", 0, "", ""},
      {"--dir sub load 012", 0, "42\n", ""},
      {"load 012", 0, "0\n", ""},
      {"--dir sub show pqr", 0, "42\npqr: exactly what a save of 42 writes\n", ""},
  });
  std::string content;
  EXPECT_TRUE(qc::read_file("sub/pqr", content));
}

TEST(Cli, HelpAndVersion) {
  const Result help = quelbo("--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: quelbo", 0), 0u);
  const Result version = quelbo("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "quelbo " QUELBO_VERSION "\n");
}

}  // namespace
