// SPDX-License-Identifier: Zlib
//
// The quelbo tool run as a user runs it: exit codes, output and messages,
// step by step in one folder, so later steps see what earlier ones saved.
// A step that fails must leave the folder exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include "cases/quelbo_cases.h"

namespace qc = quelbo_cases;

namespace {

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
};

Result quelbo(const std::string& args, const As& as = {}) {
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

// Every name here with its content (links and other objects by kind).
std::map<std::string, std::string> snapshot() {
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
  std::string err_part;  // a part of the message; "" means no message at all
};

void run_steps(const std::vector<Step>& steps, const As& as = {}) {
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
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
      for (const char c : r.err) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "raw byte in: " << r.err;
    }
    if (s.code != 0) {
      EXPECT_EQ(snapshot(), before) << s.args << ": a refused command changed the folder";
    }
  }
}

// As nobody when root (permissions do not bind root), else as is; the tool
// and its library copied to a folder any user can reach, as the build
// folder may be closed to other users. Removed with the object.
class Unprivileged {
 public:
  Unprivileged() {
    if (geteuid() != 0) return;
    char folder[] = "/tmp/quelbo-tool-XXXXXX";
    if (!mkdtemp(folder)) return;
    folder_ = folder;
    chmod(folder, 0755);
    namespace fs = std::filesystem;
    fs::copy_file(QUELBO_TOOL, folder_ / "quelbo");
    fs::copy_file(QUELBO_LIBRARY, folder_ / fs::path(QUELBO_LIBRARY).filename());
    as_.prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    as_.tool = (folder_ / "quelbo").string();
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
      {"save hiscore 2147483647.9", 0, "", ""},
      {"load hiscore", 0, "2147483647\n", ""},
      {"save hiscore -2147483648.5", 0, "", ""},
      {"load hiscore", 0, "-2147483648\n", ""},
      {"load nothing-here", 0, "0\n", ""},
  });
  EXPECT_EQ(qc::entries_here(), 1u);
}

// A host passing these stores -2147483648; a person never means that.
TEST(Cli, NumbersOutsideTheRangeAreRefused) {
  qc::ScratchFolder here;
  run_steps({{"save hiscore 7", 0, "", ""}});
  for (const char* number : {"1e999", "inf", "-inf", "nan", "99999999999", "2147483648", "-2147483649", "3e10"})
    run_steps({{std::string("save hiscore ") + number, 2, "", "-2147483648..2147483647"}});
  run_steps({{"load hiscore", 0, "7\n", ""}});
}

// Options end at the command or at "--"; after that every argument is data.
TEST(Cli, OptionsEndAtTheCommand) {
  qc::ScratchFolder here;
  run_steps({
      {"save -h 5", 0, "", ""},
      {"load -h", 0, "5\n", ""},
      {"save --help 6", 0, "", ""},
      {"load --help", 0, "6\n", ""},
      {"-- save -x- 7", 0, "", ""},
      {"save -- -y- 8", 0, "", ""},
      {"load -- -x-", 0, "7\n", ""},
      {"load -y-", 0, "8\n", ""},
      {"save -- -- 9", 0, "", ""},
      {"load -- --", 0, "9\n", ""},
  });
}

// A save that did not land says why, exits 1 and changes nothing.
TEST(Cli, SaveTellsWhenTheValueDidNotLand) {
  qc::ScratchFolder here;
  if (geteuid() == 0) {
    ASSERT_EQ(chown(".", 65534, 65534), 0);
  }
  const Unprivileged unprivileged;
  const As& nobody = unprivileged.as();
  run_steps({{"save 012 1", 0, "", ""}}, nobody);
  chmod("pqr", 0444);
  run_steps({
      {"save 012 2", 1, "", "did not land: the file pqr is not writable for you"},
      {"save \"$(printf 'a\\357b')\" 5", 1, "", "the key 'a\\xEFb' is refused: its file name '\\xA1/\\xA2' would hold"},
      {"save \"$(printf 'ab\\356')\" 5", 1, "", "would end in a dot or a space"},
      {"save \"$(printf '\\003\\017\\016')\" 5", 1, "", "would be a device name"},
      {"save \"$(printf '\\356\\300')\" 5", 1, "", "would be '.', a folder"},
  }, nobody);
  chmod("pqr", 0644);
  chmod(".", 0555);
  run_steps({{"save 123 5", 1, "", "did not land: the folder refuses new files"}}, nobody);
  chmod(".", 0755);
  run_steps({{"load 012", 0, "1\n", ""}});
}

// A full disk, as root in a mount namespace of its own: a tiny tmpfs at
// ./full, filled before the tool runs. Each step mounts a fresh one.
TEST(Cli, AFullDiskIsNamedAndNeverBlamedOnTheKey) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace (CI runs as root)";
  qc::ScratchFolder here;
  qc::make_folder("full");
  ASSERT_TRUE(qc::write_file("value", qc::value_file(qc::scramble("5"))));
  const std::string full = (std::filesystem::current_path() / "full").string();
  if (std::system(("unshare -m mount -t tmpfs tmpfs '" + full + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no mount namespace here";
  auto mounted_full = [&](const std::string& env) {
    As as;
    as.prefix = "unshare -m sh -c 'mount -t tmpfs -o size=4k,nr_inodes=2 tmpfs \"" + full + "\" && head -c 4096 " +
                "/dev/zero > \"" + full + "/fill\"; exec env " + env + " \"$@\"' sh ";
    return as;
  };
  run_steps({{"--dir full save 012 5", 1, "", "the value under '012' did not land: the disk is full"}},
            mounted_full("QUELBO_UNUSED=1"));
  // A full scratch folder is the tool's own failure, not the key's.
  run_steps({
      {"where 012", 1, "", "scratch folder"},
      {"show value", 1, "", "scratch folder"},
  }, mounted_full("TMPDIR=\"" + full + "\""));
}

TEST(Cli, AFolderThatNoLongerExists) {
  qc::ScratchFolder here;
  qc::make_folder("gone");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path("gone");
  std::filesystem::remove(previous / "gone");
  const Result save = quelbo("save 012 5");
  const Result where = quelbo("where 012");
  std::filesystem::current_path(previous);
  EXPECT_EQ(save.code, 1);
  EXPECT_NE(save.err.find("the working folder no longer exists"), std::string::npos) << save.err;
  EXPECT_EQ(where.code, 0) << where.err;
  EXPECT_EQ(where.out, "pqr\n");
}

TEST(Cli, WhereNamesTheStoreFile) {
  qc::ScratchFolder here;
  run_steps({
      {"where hiscore", 0, "\\xA8\\xA9\\xB3\n", ""},
      {"where 012", 0, "pqr\n", ""},
      {"where ab", 0, "\\xA1\\xA2@\n", ""},
      {"where \"$(printf '\\357ab')\"", 1, "", "is refused"},
      {"where \"$(printf '\\033[\\357')\"", 1, "", "the key '\\x1B[\\xEF' is refused"},
      {"where", 2, "", "missing argument"},
  });
  EXPECT_EQ(qc::entries_here(), 0u) << "where must not save";
}

TEST(Cli, ShowReadsAFileAndComparesItWithASave) {
  qc::ScratchFolder here;
  const std::string fixtures = QUELBO_FIXTURES;
  ASSERT_TRUE(qc::write_file("crlf", qc::value_file(qc::scramble("1234")).insert(2, "\r")));
  ASSERT_TRUE(qc::write_file("short", "kQ lR " + qc::scramble("77")));
  ASSERT_EQ(mkfifo("fifo", 0666), 0);
  ASSERT_EQ(symlink("/dev/zero", "zero"), 0);
  const int fd = open("sparse", O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
  close(fd);
  run_steps({
      {"show '" + fixtures + "/saved-1234.txt'", 0,
       "1234\n" + fixtures + "/saved-1234.txt: exactly what a save of 1234 writes\n", ""},
      {"show crlf", 0, "1234\ncrlf: not what a save of 1234 writes: decoy line 1 differs\n", ""},
      {"show short", 0,
       "77\nshort: not what a save of 77 writes: 1 lines, not 21; decoy lines "
       "1,2,3,4,5,6,7,8,9,10,12,13,14,15,16,17,18,19,20,21 differ; the value line differs\n",
       ""},
      {"show sparse", 0, "0\nsparse: not what a save of 0 writes: 1 lines, not 21; decoy lines "
       "1,2,3,4,5,6,7,8,9,10,12,13,14,15,16,17,18,19,20,21 differ; the value line differs\n", ""},
      {"show /nonexistent", 1, "", "cannot show /nonexistent: no such file"},
      {"show .", 1, "", "not a regular file"},
      {"show fifo", 1, "", "cannot show fifo: not a regular file"},
      {"show zero", 1, "", "cannot show zero: not a regular file"},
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

TEST(Cli, ListsRemovesAndTidiesAFolder) {
  qc::ScratchFolder here;
  ASSERT_TRUE(qc::write_file("junk", "not a value file"));
  ASSERT_TRUE(qc::write_file("pqs", "not a value file either"));  // a name key "013" gives
  ASSERT_TRUE(qc::write_file(".quelbo-0123456789abcdef.tmp", "left"));
  ASSERT_TRUE(qc::write_file(".quelbo-fedcba9876543210.tmp", "fresh"));
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, ".quelbo-0123456789abcdef.tmp", old_times, 0), 0);
  run_steps({
      {"save 012 1234", 0, "", ""},
      {"save ab -5", 0, "", ""},
      {"save \"$(printf '\\351t\\351')\" 7", 0, "", ""},
      {"list", 0,
       "KEY              FILE             VALUE\n"
       "\\xE9t\\xE9        )\\xB4)           7\n"
       "012              pqr              1234\n"
       "ab               \\xA1\\xA2@        -5\n"
       "(temporary)      .quelbo-0123456789abcdef.tmp left by a save that did not finish\n"
       "(temporary)      .quelbo-fedcba9876543210.tmp left by a save that did not finish\n",
       ""},
      {"list --json", 0,
       "{\"values\": [\n"
       "  {\"key\": \"\\\\xE9t\\\\xE9\", \"file\": \")\\\\xB4)\", \"value\": 7},\n"
       "  {\"key\": \"012\", \"file\": \"pqr\", \"value\": 1234},\n"
       "  {\"key\": \"ab\", \"file\": \"\\\\xA1\\\\xA2@\", \"value\": -5}\n"
       "], \"temporary\": [\".quelbo-0123456789abcdef.tmp\", \".quelbo-fedcba9876543210.tmp\"]}\n",
       ""},
      {"list --yaml", 2, "", "unknown option"},
      {"remove nothing", 1, "", "nothing is saved under 'nothing'"},
      {"remove \"$(printf 'a\\357b')\"", 1, "", "is refused"},
      {"remove ab", 0, "", ""},
      {"load ab", 0, "0\n", ""},
      {"tidy", 0, "removed .quelbo-0123456789abcdef.tmp\n1 leftover temporary file removed\n", ""},
      {"tidy", 0, "0 leftover temporary files removed\n", ""},
  });
  std::string content;
  EXPECT_TRUE(qc::read_file(".quelbo-fedcba9876543210.tmp", content)) << "a fresh temporary file was removed";
  EXPECT_TRUE(qc::read_file("junk", content));
  EXPECT_TRUE(qc::read_file("pqs", content));
}

// export, then import into an empty folder: byte-identical files.
TEST(Cli, ExportAndImportRoundTrip) {
  qc::ScratchFolder here;
  qc::make_folder("from");
  qc::make_folder("to");
  run_steps({
      {"--dir from save 012 1234", 0, "", ""},
      {"--dir from save ab -5", 0, "", ""},
      {"--dir from save \"$(printf '\\351t\\\\')\" -2147483648", 0, "", ""},
      {"--dir from export", 0, "\\xE9t\\x5C\t-2147483648\n012\t1234\nab\t-5\n", ""},
      {"--dir from export --json", 0,
       "[\n  {\"key\": \"\\\\xE9t\\\\x5C\", \"value\": -2147483648},\n  {\"key\": \"012\", \"value\": 1234},\n"
       "  {\"key\": \"ab\", \"value\": -5}\n]\n",
       ""},
  });
  ASSERT_EQ(std::system("'" QUELBO_TOOL "' --dir from export > values.txt"), 0);
  run_steps({{"--dir to import ../values.txt", 0, "", ""}});
  auto folder = [](const char* name) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(name);
    auto files = snapshot();
    std::filesystem::current_path(previous);
    return files;
  };
  EXPECT_EQ(folder("to"), folder("from"));
  ASSERT_TRUE(qc::write_file("bad.txt", "012\t5\nab\tfive\n"));
  ASSERT_TRUE(qc::write_file("escape.txt", "\\xZZ\t5\n"));
  ASSERT_TRUE(qc::write_file("range.txt", "012\t2147483648\n"));
  run_steps({
      {"--dir to import ../bad.txt", 2, "", "line 2: the value must be a whole number"},
      {"--dir to import ../escape.txt", 2, "", "line 1: a malformed \\xNN escape"},
      {"--dir to import ../range.txt", 2, "", "within -2147483648..2147483647"},
      {"--dir to import ../missing.txt", 1, "", "cannot import ../missing.txt: no such file"},
      {"--dir to load 012", 0, "1234\n", ""},
  });
}

TEST(Cli, HelpAndVersion) {
  const Result help = quelbo("--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: quelbo", 0), 0u);
  for (const char* command : {"save", "load", "where", "show", "list", "remove", "export", "import", "tidy"})
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  const Result version = quelbo("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "quelbo " QUELBO_VERSION "\n");
}

}  // namespace
