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
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "cli/run_tool.h"

namespace qc = quelbo_cases;

namespace {

using namespace run_tool;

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
      {"load -- -h", 0, "5\n", ""},
      {"save --help 6", 0, "", ""},
      {"load -- --help", 0, "6\n", ""},
      {"-- save -x- 7", 0, "", ""},
      {"save -- -y- 8", 0, "", ""},
      {"load -- -x-", 0, "7\n", ""},
      {"load -- -y-", 0, "8\n", ""},
      {"save -- -- 9", 0, "", ""},
      {"load -- --", 0, "9\n", ""},
      // "--" that the command needs as its argument is the argument.
      {"save -- 10", 0, "", ""},
      {"load --", 0, "10\n", ""},
      {"load --strict -- --", 0, "10\n", ""},
      // A command with options refuses any other word that starts with "-".
      {"load -y-", 2, "", "load: unknown option '-y-' (see --help; a KEY that starts with '-' goes after '--')"},
      {"where --bogus 012", 2, "", "where: unknown option '--bogus'"},
      {"list -x", 2, "", "list: unknown option '-x'"},
      {"import --force x", 2, "", "import: unknown option '--force'"},
  });
}

// A save that did not land says why, exits 1 and changes nothing.
TEST(Cli, SaveTellsWhenTheValueDidNotLand) {
  qc::ScratchFolder here;
  const Unprivileged unprivileged;
  const As& nobody = unprivileged.as();
  ASSERT_NO_FATAL_FAILURE(hand_to_nobody(nobody));
  chmod("pqr", 0444);
  run_steps(
      {
          {"save 012 2", 1, "", "did not land: the file pqr is not writable for you"},
          {"save \"$(printf 'a\\357b')\" 5", 1, "",
           "the key 'a\\xEFb' is refused: its file name '\\xA1/\\xA2' would hold"},
          {"save \"$(printf 'ab\\356')\" 5", 1, "", "would end in a dot or a space"},
          {"save \"$(printf '\\003\\017\\016')\" 5", 1, "", "would be a device name"},
          {"save \"$(printf '\\356\\300')\" 5", 1, "", "would be '.', a folder"},
      },
      nobody);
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
  // Reading needs no writable folder: a full temporary folder changes nothing.
  run_steps(
      {
          {"where 012", 0, "pqr\n", ""},
          {"show value", 0, "5\nvalue: exactly what a save of 5 writes\n", ""},
      },
      mounted_full("TMPDIR=\"" + full + "\""));
}

TEST(Cli, AFolderThatNoLongerExists) {
  qc::ScratchFolder here;
  qc::make_folder("gone");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path("gone");
  std::filesystem::remove(previous / "gone");
  const Result save = quelbo("save 012 5");
  const Result where = quelbo("where 012");
  std::vector<Result> reading;
  for (const char* command : {"list", "export", "tidy", "import --dry-run - </dev/null"})
    reading.push_back(quelbo(command));
  std::filesystem::current_path(previous);
  EXPECT_EQ(save.code, 1);
  EXPECT_NE(save.err.find("the working folder no longer exists"), std::string::npos) << save.err;
  for (const Result& r : reading) {
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.err, "quelbo: the working folder no longer exists\n");
  }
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
  ASSERT_TRUE(qc::write_file("windows", with_crlf(saved_file(1234))));
  ASSERT_TRUE(qc::write_file("longer", saved_file(1234) + "\n\n"));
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
      {"show windows", 0,
       "1234\nwindows: not what a save of 1234 writes: CR LF line ends, as a Windows save writes them\n", ""},
      {"show longer", 0, "1234\nlonger: not what a save of 1234 writes: 2 extra bytes after the last line\n", ""},
      {"show short", 0,
       "77\nshort: not what a save of 77 writes: 1 lines, not 21; decoy lines "
       "1,2,3,4,5,6,7,8,9,10,12,13,14,15,16,17,18,19,20,21 differ; the value line differs\n",
       ""},
      {"show sparse", 0,
       "0\nsparse: not what a save of 0 writes: 1 lines, not 21; decoy lines "
       "1,2,3,4,5,6,7,8,9,10,12,13,14,15,16,17,18,19,20,21 differ; the value line differs\n",
       ""},
      {"show /nonexistent", 1, "", "cannot show /nonexistent: no such file"},
      {"show .", 1, "", "not a regular file"},
      {"show fifo", 1, "", "cannot show fifo: not a regular file"},
      {"show zero", 1, "", "cannot show zero: a link a load does not follow"},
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
      // A FILE is named as the path it was looked for.
      {"--dir sub show nothing", 1, "", "cannot show sub/nothing: no such file"},
      {"--dir sub import values.txt", 1, "", "cannot import sub/values.txt: no such file"},
      {"--dir sub import /nonexistent/values.txt", 1, "", "cannot import /nonexistent/values.txt: no such file"},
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
       "013              pqs              48 (not a value file)\n"
       "ab               \\xA1\\xA2@        -5\n"
       "(temporary)      .quelbo-0123456789abcdef.tmp left by a save that did not finish\n"
       "(temporary)      .quelbo-fedcba9876543210.tmp left by a save that did not finish\n",
       ""},
      {"list --json", 0,
       "{\"values\": [\n"
       "  {\"key\": \"\\\\xE9t\\\\xE9\", \"file\": \")\\\\xB4)\", \"value\": 7},\n"
       "  {\"key\": \"012\", \"file\": \"pqr\", \"value\": 1234},\n"
       "  {\"key\": \"013\", \"file\": \"pqs\", \"value\": 48, \"value_file\": false},\n"
       "  {\"key\": \"ab\", \"file\": \"\\\\xA1\\\\xA2@\", \"value\": -5}\n"
       "], \"temporary\": [\".quelbo-0123456789abcdef.tmp\", \".quelbo-fedcba9876543210.tmp\"]}\n",
       ""},
      {"list --yaml", 2, "", "unknown option"},
      {"list extra", 2, "", "too many arguments"},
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
      {"--dir from export", 0, "\\xE9t\\x5C\t-2147483648\n012\t1234\nab\t-5\n", "exported 3 values"},
      {"--dir from export --json", 0,
       "[\n  {\"key\": \"\\\\xE9t\\\\x5C\", \"value\": -2147483648},\n  {\"key\": \"012\", \"value\": 1234},\n"
       "  {\"key\": \"ab\", \"value\": -5}\n]\n",
       "exported 3 values"},
  });
  ASSERT_EQ(std::system("'" QUELBO_TOOL "' --dir from export > values.txt"), 0);
  run_steps({{"--dir to import ../values.txt", 0, "", "imported 3 values: 3 new, 0 changed, 0 unchanged"}});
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
      {"--dir to import ../missing.txt", 1, "", "cannot import to/../missing.txt: no such file"},
      {"--dir to load 012", 0, "1234\n", ""},
  });
}

TEST(Cli, HelpAndVersion) {
  const Result help = quelbo("--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: quelbo", 0), 0u);
  for (const char* command : {"save", "load", "where", "show", "list", "remove", "export", "import", "tidy"})
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  for (const char* line : {"\nexit codes:\n", "\n  0  ", "\n  1  ", "\n  2  "})
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  // --version names the library it loaded: beside the tool, or the one asked for.
  const Result version = quelbo("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("quelbo " QUELBO_VERSION "\nlibrary: ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find(std::filesystem::path(QUELBO_TOOL).parent_path().string() + "/libQuelbo.so"),
            std::string::npos)
      << version.out;
  run_steps({
      {"--library '" QUELBO_LIBRARY "' --version", 0, "quelbo " QUELBO_VERSION "\nlibrary: " QUELBO_LIBRARY "\n", ""},
      {"--version --library /nonexistent/libQuelbo.so", 1, "quelbo " QUELBO_VERSION "\n", "cannot load the library"},
  });
}

// ---- Output ----------------------------------------------------------------------

// Output that does not reach its file fails the command, whatever it is.
TEST(Cli, EveryCommandFailsWhenItsOutputIsLost) {
  qc::ScratchFolder here;
  run_steps({{"save 012 5", 0, "", ""}});
  // Output larger than the stream's buffer, written at once: its own error
  // is the one told.
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(qc::write_file(
        store_name(std::string{static_cast<char>('A' + i / 26 % 26), static_cast<char>('a' + i % 26), 'x'}),
        saved_file(i)));
  ASSERT_TRUE(qc::write_file("values.txt", "012\t6\n"));
  for (const std::string args :
       {"load 012", "load --json 012", "where 012", "where --raw 012", "show pqr", "list", "list --json", "export",
        "export --json", "import --dry-run values.txt", "tidy", "--help", "--version", "remove --help"})
    run_steps({{args + " >/dev/full", 1, "", "cannot write the output: No space left on device; it is not whole"}});
  for (const std::string args : {"load 012", "export"})
    run_steps({{args + " >&-", 1, "", "cannot write the output: Bad file descriptor"}});
  run_steps({{"load 012", 0, "5\n", ""}});
}

// An export cut short by a file-size limit or a full disk exits 1, and its
// cut text imports nothing.
TEST(Cli, ACutExportFailsAndItsTextImportsNothing) {
  qc::ScratchFolder here;
  qc::make_folder("from");
  qc::make_folder("to");
  // 100 lines of 6 to 13 bytes: 1 KiB ends inside one.
  for (int i = 0; i < 100; ++i) {
    const std::string key{static_cast<char>('A' + i / 26), static_cast<char>('a' + i % 26)};
    ASSERT_TRUE(qc::write_file("from/" + store_name(key), saved_file((i % 2 ? -1 : 1) * (i * 7919LL % 9999999))));
  }
  {
    InFolder to("to");
    run_steps({{"save 012 1", 0, "", ""}});
  }
  As limited;
  limited.prefix = "bash -c 'ulimit -f 1 && exec \"$@\"' bash ";
  for (const std::string format : {"", " --json"}) {
    const Result r = quelbo("--dir from export" + format + " > cut.txt", limited);
    EXPECT_EQ(r.code, 1) << format;
    EXPECT_NE(r.err.find("cannot write the output: File too large; it is not whole"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("exported"), std::string::npos) << "a cut export counted as done: " << r.err;
    std::string cut;
    ASSERT_TRUE(qc::read_file("cut.txt", cut));
    ASSERT_EQ(cut.size(), 1024u) << format;
    ASSERT_NE(cut.back(), '\n') << "the limit must cut a line for this case";
    InFolder to("to");
    run_steps({{"import ../cut.txt", 2, "", "cut short"}});
  }
  if (geteuid() != 0) GTEST_SKIP() << "a full disk needs root for a mount namespace (CI runs as root)";
  qc::make_folder("full");
  const std::string full = (std::filesystem::current_path() / "full").string();
  if (std::system(("unshare -m mount -t tmpfs tmpfs '" + full + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no mount namespace here";
  // The export goes to a full tmpfs; what it wrote is copied out after.
  As on_full_disk;
  on_full_disk.prefix = "unshare -m sh -c 'mount -t tmpfs -o size=4k,nr_inodes=3 tmpfs \"" + full +
                        "\" && head -c 4096 /dev/zero > \"" + full + "/fill\"; \"$@\" > \"" + full +
                        "/values.txt\"; code=$?; cp \"" + full + "/values.txt\" cut.txt; exit $code' sh ";
  const Result r = quelbo("--dir from export", on_full_disk);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot write the output: No space left on device; it is not whole"), std::string::npos)
      << r.err;
  std::string cut;
  ASSERT_TRUE(qc::read_file("cut.txt", cut));
  InFolder to("to");
  const auto before = snapshot();
  const Result import = quelbo("import ../cut.txt");
  EXPECT_TRUE(cut.empty() ? import.code == 0 : import.code == 2) << import.err;
  EXPECT_EQ(snapshot(), before);
}

// ---- list and export --------------------------------------------------------------

// Every file a load reads under a key's name is listed, marked where it is not
// exactly a save's; export carries each value, names what it leaves out, and
// a file it cannot read fails it unless the user skips it.
TEST(Cli, ListAndExportLeaveOutNothingAHostLoads) {
  qc::ScratchFolder here;
  qc::make_folder("from");
  qc::make_folder("to");
  {
    InFolder from("from");
    ASSERT_TRUE(qc::write_file("pqr", saved_file(1234)));                      // 012, exact
    ASSERT_TRUE(qc::write_file(store_name("hi"), saved_file(3) + "\n"));       // an editor's final line end
    ASSERT_TRUE(qc::write_file(store_name("ab"), with_crlf(saved_file(-5))));  // a Windows file, the Linux name
    ASSERT_TRUE(qc::write_file("\xC2\xA1\xC2\xA2\xC2\xA3", with_crlf(saved_file(7))));  // abc, from a Windows folder
    ASSERT_TRUE(qc::write_file("pqs", "not a value file either"));                      // 013: a load gives 48
    ASSERT_TRUE(qc::write_file("pqt", "notes\n"));      // 014: a load gives 0, as no file
    ASSERT_TRUE(qc::write_file("pqu", saved_file(9)));  // 015: unreadable
    ASSERT_EQ(chmod("pqu", 0), 0);
    qc::make_folder(".quelbo-0123456789abcdef.tmp");  // no save's leftover
  }
  const Unprivileged unprivileged;
  const std::string rows =
      "KEY              FILE             VALUE\n"
      "012              pqr              1234\n"
      "013              pqs              48 (not a value file)\n"
      "ab               \\xA1\\xA2@        -5 (not exact: CR LF line ends, as a Windows save writes them)\n"
      "hi               \\xA8\\xA9@        3 (not exact: 1 extra byte after the last line)\n"
      "abc              \\xC2\\xA1\\xC2\\xA2\\xC2\\xA3 7 (not exact: a Windows file name: a load here reads "
      "\\xA1\\xA2\\xA3; CR LF line ends, as a Windows save writes them)\n";
  const std::string lines = "012\t1234\n013\t48\nab\t-5\nhi\t3\nabc\t7\n";
  run_steps(
      {
          {"--dir from list", 1, rows, "cannot read pqu (key '015'): Permission denied", 2},
          {"--dir from list --skip-unreadable", 0, rows, "cannot read pqu (key '015'): Permission denied; skipped"},
          {"--dir from list --json --skip-unreadable", 0,
           "{\"values\": [\n"
           "  {\"key\": \"012\", \"file\": \"pqr\", \"value\": 1234},\n"
           "  {\"key\": \"013\", \"file\": \"pqs\", \"value\": 48, \"value_file\": false},\n"
           "  {\"key\": \"ab\", \"file\": \"\\\\xA1\\\\xA2@\", \"value\": -5, \"exact\": false, "
           "\"differs\": \"CR LF line ends, as a Windows save writes them\"},\n"
           "  {\"key\": \"hi\", \"file\": \"\\\\xA8\\\\xA9@\", \"value\": 3, \"exact\": false, "
           "\"differs\": \"1 extra byte after the last line\"},\n"
           "  {\"key\": \"abc\", \"file\": \"\\\\xC2\\\\xA1\\\\xC2\\\\xA2\\\\xC2\\\\xA3\", \"value\": 7, \"exact\": "
           "false, "
           "\"differs\": \"a Windows file name: a load here reads \\\\xA1\\\\xA2\\\\xA3; CR LF line ends, as a Windows "
           "save writes them\"}\n"
           "], \"temporary\": []}\n",
           "skipped"},
          {"--dir from export", 1, lines, "1 file could not be read (--skip-unreadable leaves them out and exits 0)",
           4},
          {"--dir from export --skip-unreadable", 0, lines,
           "exported 5 values (3 from a file that is not exactly a save's, 1 from a file that is not a value file)", 3},
          {"--dir from export --skip-unreadable", 0, lines,
           "pqs is not a value file: exported what a load of '013' gives, 48", 3},
      },
      unprivileged.as());
  // What export carried lands as exact files elsewhere.
  run_steps({{"--dir from export --skip-unreadable > values.txt", 0, "", "exported 5 values", 3}}, unprivileged.as());
  run_steps({
      {"--dir to import ../values.txt", 0, "", "imported 5 values: 5 new"},
      {"--dir to list", 0,
       "KEY              FILE             VALUE\n"
       "012              pqr              1234\n"
       "013              pqs              48\n"
       "ab               \\xA1\\xA2@        -5\n"
       "abc              \\xA1\\xA2\\xA3     7\n"
       "hi               \\xA8\\xA9@        3\n",
       ""},
  });
}

// A Windows name beside the key's own file: the file a load here reads wins.
TEST(Cli, ExportPrefersTheFileALoadHereReads) {
  qc::ScratchFolder here;
  ASSERT_TRUE(qc::write_file(store_name("abc"), saved_file(1)));
  ASSERT_TRUE(qc::write_file("\xC2\xA1\xC2\xA2\xC2\xA3", with_crlf(saved_file(2))));
  run_steps(
      {{"export", 0, "abc\t1\n",
        "left out \\xC2\\xA1\\xC2\\xA2\\xC2\\xA3: a Windows file name, and 'abc' has a file of its own here", 2}});
}

// ---- import ------------------------------------------------------------------------

// Every line is checked before the first save; a refused line changes
// nothing, whatever line it is on.
TEST(Cli, ImportRefusesAnyLineExportDoesNotPrint) {
  qc::ScratchFolder here;
  qc::make_folder("to");
  qc::make_folder("to/\xB8\xB9@");  // a folder at the name of key "xy"
  struct Case {
    const char* what;
    std::string text;
    int code;
    const char* message;
  };
  const std::vector<Case> refused = {
      {"a refused key on line 3", "012\t5\nab\t6\n\\xEFab\t7\n", 1,
       "line 3: the key '\\xEFab' is refused: its file name '/\\xA1\\xA2' would hold a byte file systems refuse; "
       "saves under it write nothing (keys of ASCII letters, digits, '_' and '-' always work); nothing saved"},
      {"a cut last line", "012\t5\nab\t-21474", 2, "line 2: no line end: the file is cut short"},
      {"an empty line", "012\t5\n\nab\t6\n", 2, "line 2: expected KEY<TAB>VALUE, as export prints"},
      {"two tabs", "012\t5\t6\n", 2, "line 1: expected KEY<TAB>VALUE"},
      {"a plus sign", "012\t+5\n", 2, "line 1: the value must be a whole number within -2147483648..2147483647"},
      {"a fraction", "012\t5.0\n", 2, "written as export writes it, not '5.0'"},
      {"a leading zero", "012\t05\n", 2, "not '05'"},
      {"minus zero", "012\t-0\n", 2, "not '-0'"},
      {"an exponent", "012\t1e3\n", 2, "not '1e3'"},
      {"out of range", "012\t2147483648\n", 2, "within -2147483648..2147483647"},
      {"a space", "012\t 5\n", 2, "not ' 5'"},
      {"an escape export does not write", "\\x30\\x31\\x32\t5\n", 2,
       "line 1: the key must be written as export writes it ('012')"},
      {"a lower-case escape", "\\xe9t\t5\n", 2, "as export writes it ('\\xE9t')"},
      {"a raw byte", "\xE9t\t5\n", 2, "as export writes it ('\\xE9t')"},
      {"a malformed escape", "\\xZZ\t5\n", 2, "line 1: a malformed \\xNN escape in the key"},
      {"two keys, one file", "abcd\t5\nabce\t6\n", 2,
       "line 2: 'abce' names the same file as line 1 (only a key's first three bytes count)"},
      {"a folder at the name", "012\t5\nxy\t6\n", 1,
       "line 2: the value under 'xy' cannot land: a folder has the name \\xB8\\xB9@; nothing saved"},
      {"a link to a folder", "012\t5\nfo\t6\n", 1,
       "line 2: the value under 'fo' cannot land: \\xA6\\xAF@ is a link to a folder"},
      {"a link to a file", "012\t5\nli\t6\n", 1,
       "line 2: \\xAC\\xA9@ is a link, which import does not replace; nothing saved"},
      {"a FIFO", "012\t5\nff\t6\n", 1, "line 2: \\xA6\\xA6@ is not a regular file; nothing saved"},
      {"cut JSON", "[\n  {\"key\": \"012\", \"value\": 5},\n  {\"key\": \"ab\", \"val", 2,
       "line 3: the file ends inside a string: it is cut short"},
      {"JSON without its end", "[\n  {\"key\": \"012\", \"value\": 5}", 2, "the file ends before ']'"},
      {"JSON with another member", "[{\"key\": \"012\", \"value\": 5, \"file\": \"pqr\"}]\n", 2,
       "expected only \"key\" and \"value\""},
      {"a JSON value export does not write", "[{\"key\": \"012\", \"value\": 5.5}]\n", 2, "expected '}'"},
  };
  InFolder to("to");
  ASSERT_EQ(symlink(".", store_name("fo").c_str()), 0);
  ASSERT_EQ(symlink("pqr", store_name("li").c_str()), 0);
  ASSERT_EQ(mkfifo(store_name("ff").c_str(), 0666), 0);
  run_steps({{"save 012 1", 0, "", ""}, {"save ab 2", 0, "", ""}});
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(qc::write_file("../in.txt", c.text));
    run_steps({{"import ../in.txt", c.code, "", c.message}, {"import - < ../in.txt", c.code, "", c.message}});
  }
  run_steps({{"load 012", 0, "1\n", ""}, {"load ab", 0, "2\n", ""}});
}

// A large export --json imports in time that grows with its size alone
// (not a hang: the bound is for a run that would take hours), and every
// problem names its own line, wherever the entry's parts lie.
TEST(Cli, ImportReadsJsonLinearlyAndNamesTheRightLine) {
  qc::ScratchFolder here;
  std::string json = "[\n";
  for (int i = 0; i < 200000; ++i) json += "  {\"key\": \"012\", \"value\": 5},\n";
  ASSERT_TRUE(qc::write_file("large.json", json + "  {\"key\": \"ab\", \"value\": 5.5}\n]\n"));
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[\n  {\"key\": \"012\", \"value\": 5},\n  {\"key\": \"ab\",\n   \"value\": 5.5}\n]\n", "line 4: expected '}'"},
      {"[\n\n  {\"key\": \"\\\\xZZ\", \"value\": 5}\n]\n", "line 3: a malformed \\xNN escape in the key"},
      {"[\n  {\"key\": \"012\", \"value\": 5},\n\n  {\"key\": \"012\", \"value\": 6}\n]\n",
       "line 4: '012' names the same file as line 2"},
      {"[\n  {\"key\": \"012\", \"value\": 5}\n]\n\n\nx", "line 6: text after the closing ']'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(qc::write_file("in.json", c.text));
    run_steps({{"import --dry-run in.json", 2, "", c.message}});
  }
  run_steps({{"import large.json", 2, "", "line 200002: expected '}'"}});
}

// What export writes, in either form, from a file or standard input; a
// dry run says what would change and saves nothing.
TEST(Cli, ImportReadsWhatExportWrites) {
  qc::ScratchFolder here;
  qc::make_folder("to");
  ASSERT_TRUE(qc::write_file("crlf.txt", "012\t5\r\nab\t6\r\n"));  // as export writes on Windows
  ASSERT_TRUE(qc::write_file("values.json",
                             "[\n  {\"key\": \"\\\\xE9t\", \"value\": -7},\n  {\"key\": \"ab\", \"value\": 6}\n]\n"));
  ASSERT_TRUE(qc::write_file("empty.json", "[]\n"));
  InFolder to("to");
  ASSERT_TRUE(qc::write_file(store_name("hi"), with_crlf(saved_file(3))));
  run_steps({
      {"save 012 5", 0, "", ""},
      {"save ab 1", 0, "", ""},
      {"import --dry-run ../crlf.txt", 0, "012\t5\tunchanged\nab\t6\tchanged (was 1)\n",
       "dry run: 1 of 2 values would change; nothing saved"},
      {"import --dry-run - < ../values.json", 0, "\\xE9t\t-7\tnew\nab\t6\tchanged (was 1)\n",
       "dry run: 2 of 2 values would change"},
      {"import --dry-run < ../crlf.txt", 0, "012\t5\tunchanged\nab\t6\tchanged (was 1)\n", "dry run"},
      {"load ab", 0, "1\n", ""},
      {"import ../crlf.txt", 0, "", "imported 2 values: 0 new, 1 changed, 1 unchanged"},
      {"load ab", 0, "6\n", ""},
      {"import - < ../values.json", 0, "", "imported 2 values: 1 new, 0 changed, 1 unchanged"},
      {"load \"$(printf '\\351t')\"", 0, "-7\n", ""},
      {"import ../empty.json", 0, "", "imported 0 values: 0 new, 0 changed, 0 unchanged"},
      // hi's Windows file is exported with its value, and comes back exact.
      {"export --json > ../back.json", 0, "", "exported 4 values (1 from a file that is not exactly a save's)"},
      {"import --dry-run ../back.json", 0,
       "\\xE9t\t-7\tunchanged\n012\t5\tunchanged\nab\t6\tunchanged\n"
       "hi\t3\tchanged (was 3, not exact: CR LF line ends, as a Windows save writes them)\n",
       "dry run: 1 of 4 values would change"},
      {"import ../back.json", 0, "", "imported 4 values: 0 new, 1 changed, 3 unchanged"},
      {"import --dry-run ../back.json", 0,
       "\\xE9t\t-7\tunchanged\n012\t5\tunchanged\nab\t6\tunchanged\nhi\t3\tunchanged\n",
       "dry run: 0 of 4 values would change"},
  });
}

// Every line that cannot land is found before the first save: nothing is
// saved, so nothing needs putting back.
TEST(Cli, ImportFindsEveryLineThatCannotLandBeforeTheFirstSave) {
  qc::ScratchFolder here;
  qc::make_folder("to");
  if (geteuid() == 0) {
    ASSERT_EQ(chown("to", quelbo_cases::NOBODY, quelbo_cases::NOGROUP), 0);
  }
  const Unprivileged unprivileged;
  const As& nobody = unprivileged.as();
  ASSERT_TRUE(qc::write_file("in.txt", "ab\t20\nnew\t5\nhi\t30\n012\t40\n"));
  ASSERT_TRUE(qc::write_file("in2.txt", "012\t7\nnew\t5\n"));
  InFolder to("to");
  run_steps({{"save 012 1", 0, "", ""}, {"save ab 2", 0, "", ""}, {"save hi 3", 0, "", ""}}, nobody);
  ASSERT_EQ(chmod(store_name("hi").c_str(), 0444), 0);
  run_steps({{"import ../in.txt", 1, "",
              "line 3: the value under 'hi' cannot land: the file \\xA8\\xA9@ is not writable for you; nothing saved"}},
            nobody);
  // A folder that refuses new files: line 1 could be written in place, line
  // 2 cannot be made.
  ASSERT_EQ(chmod(".", 0555), 0);
  run_steps({{"import ../in2.txt", 1, "",
              "line 2: the value under 'new' cannot land: the folder refuses new files; nothing saved"}},
            nobody);
  ASSERT_EQ(chmod(".", 0755), 0);
  run_steps({{"load 012", 0, "1\n", ""}, {"load ab", 0, "2\n", ""}, {"load hi", 0, "3\n", ""}});
}

// A save that fails at run time (the third line's rename fails; the value
// it would save has the old one's length, so the file keeps its size) puts
// back what the earlier lines changed, through the library's own steps: the
// old bytes, with the access a save carries (no set-user-ID bit, the group,
// the ACL), owned by the importer; and never over a value another program
// saved after the import's own save. As the user and, when root, as root.
TEST(Cli, ImportPutsBackWhatItSavedWhenALineFailsAtRunTime) {
  struct Case {
    const char* what;
    bool as_root;
    bool another_saves;  // another program saves under line 1's key before line 3 fails
  };
  const std::vector<Case> cases = {{"as the user", false, false},
                                   {"as the user, beside another saver", false, true},
                                   {"as root", true, false},
                                   {"as root, beside another saver", true, true}};
  const bool root = geteuid() == 0;
  // The ACL part needs the acl package's tools (CI installs them).
  const bool acl_tools = std::system("command -v setfacl >/dev/null 2>&1 && command -v getfacl >/dev/null 2>&1") == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_root && !root) continue;
    qc::ScratchFolder here;
    qc::make_folder("to");
    const Unprivileged unprivileged;
    As as = c.as_root ? As{} : unprivileged.as();
    if (root && !c.as_root) {
      ASSERT_EQ(chown("to", quelbo_cases::NOBODY, quelbo_cases::NOGROUP), 0);
    }
    ASSERT_TRUE(qc::write_file("in.txt", "ab\t20\nnew\t5\n012\t7\n"));
    InFolder to("to");
    run_steps({{"save 012 1", 0, "", ""}, {"save ab 2", 0, "", ""}}, as);
    const std::string ab = store_name("ab");
    if (root) {
      // Another user's set-user-ID file that the importer may write, in
      // the importer's group, with an ACL entry.
      ASSERT_EQ(chown(ab.c_str(), quelbo_cases::DAEMON, quelbo_cases::NOGROUP), 0);
      ASSERT_EQ(chmod(ab.c_str(), 04666), 0);
      if (acl_tools) {
        ASSERT_EQ(std::system(("setfacl -m u:" + std::to_string(quelbo_cases::DAEMON) + ":r '" + ab + "'").c_str()), 0);
      }
    }
    As failing = as;
    failing.prefix = as.prefix + "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" + as.failing_rename +
                     "' QUELBO_FAIL_RENAME=3 " +
                     (c.another_saves ? "QUELBO_BEFORE_FAIL=\"'" + as.tool + "' save ab 99\" " : "");
    const Result r = quelbo("import ../in.txt", failing);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("line 3: the value under '012' did not land"), std::string::npos) << r.err;
    if (c.another_saves) {
      EXPECT_NE(r.err.find("line 1 (\\xA1\\xA2@) not put back: another program saved under it after the import did"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_NE(r.err.find("lines 1-2 put back as they were: nothing saved"), std::string::npos) << r.err;
    }
    run_steps({{"load 012", 0, "1\n", ""},
               {"load ab", 0, c.another_saves ? "99\n" : "2\n", ""},
               {"load --strict new", 1, "", "nothing is saved under 'new'"}});
    struct stat st;
    ASSERT_EQ(stat(ab.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u) << "a set-user-ID or set-group-ID bit came back";
    EXPECT_EQ(st.st_uid, c.as_root ? 0u : (root ? quelbo_cases::NOBODY : geteuid()));
    if (root) {
      EXPECT_EQ(st.st_gid, quelbo_cases::NOGROUP);
      EXPECT_EQ(st.st_mode & 0777, 0666u);
      if (acl_tools) {
        EXPECT_EQ(std::system(("getfacl -n '" + ab +
                               "' 2>/dev/null | grep -q '^user:" + std::to_string(quelbo_cases::DAEMON) + ":r--'")
                                  .c_str()),
                  0)
            << "the ACL was not carried";
      }
    }
    run_steps({{"list", 0,
                "KEY              FILE             VALUE\n012              pqr              1\n"
                "ab               \\xA1\\xA2@        " +
                    std::string(c.another_saves ? "99" : "2") + "\n",
                ""}});
  }
}

// An import's save that fails while another program saves under the same
// key is not taken for landed, whatever stands there after it: a new file
// of another size is read back, and told apart as another program's.
TEST(Cli, ImportTellsAFailedSaveFromAnotherProgramsFile) {
  qc::ScratchFolder here;
  qc::make_folder("to");
  ASSERT_TRUE(qc::write_file("in.txt", "new\t5\n"));
  InFolder to("to");
  As failing;
  failing.prefix = "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" + failing.failing_rename +
                   "' QUELBO_FAIL_RENAME=1 QUELBO_BEFORE_FAIL=\"'" + failing.tool + "' save new 123456\" ";
  const Result r = quelbo("import ../in.txt", failing);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("line 1: the value under 'new' did not land: another program changed"), std::string::npos)
      << r.err;
  run_steps({{"load new", 0, "123456\n", ""}});
}

// ---- remove, save, load ----------------------------------------------------------------

TEST(Cli, RemoveRemovesOnlyAValueFile) {
  qc::ScratchFolder here;
  const std::string help = quelbo("--help").out;
  ASSERT_TRUE(qc::write_file("pqr", "notes\n"));                             // 012: not a value file
  ASSERT_TRUE(qc::write_file(store_name("ab"), with_crlf(saved_file(-5))));  // a value file, not exact
  ASSERT_TRUE(qc::write_file(store_name("--h"), saved_file(4)));             // the key "--help"
  qc::make_folder(store_name("xy"));
  run_steps({
      {"remove 012", 1, "", "pqr is not a value file; nothing removed"},
      {"remove xy", 1, "", "\\xB8\\xB9@ is not a value file (not a regular file); nothing removed"},
      {"remove --help", 0, help, ""},
      {"remove -f --help", 0, help, ""},
      {"remove --bogus x", 2, "", "remove: unknown option '--bogus'"},
      {"remove", 2, "", "missing argument KEY"},
      {"remove zzz", 1, "", "nothing is saved under 'zzz' (-f takes that as done)"},
      {"remove -f zzz", 0, "", ""},
      {"remove -f 012", 1, "", "pqr is not a value file; nothing removed"},
      {"remove ab", 0, "", ""},
      {"load --strict ab", 1, "", "nothing is saved under 'ab'"},
      {"remove -- --help", 0, "", ""},
      {"remove -f -- --help", 0, "", ""},
  });
  std::string notes;
  EXPECT_TRUE(qc::read_file("pqr", notes));
  EXPECT_EQ(notes, "notes\n");
}

// A save must leave exactly what a save of its value writes: a missing file
// also loads as 0, and a file may load the number without being a save's.
TEST(Cli, SaveChecksTheFileHoldsWhatASaveWrites) {
  qc::ScratchFolder here;
  const Unprivileged unprivileged;
  const As& nobody = unprivileged.as();
  ASSERT_NO_FATAL_FAILURE(hand_to_nobody(nobody));
  ASSERT_TRUE(qc::write_file(store_name("ab"), with_crlf(saved_file(5))));
  ASSERT_EQ(chmod(store_name("ab").c_str(), 0444), 0);
  ASSERT_EQ(link("pqr", "second-link"), 0);
  ASSERT_EQ(chmod(".", 0555), 0);
  run_steps(
      {
          {"save 123 0", 1, "", "the value under '123' did not land: the folder refuses new files"},
          {"save ab 5", 1, "", "the value under 'ab' did not land: the file \\xA1\\xA2@ is not writable for you"},
          {"save 012 2", 1, "",
           "the value under '012' did not land: the folder refuses new files, and pqr has other hard links, so it is "
           "not written in place"},
      },
      nobody);
  ASSERT_EQ(chmod(".", 0755), 0);
}

// Where a file cannot be replaced and is not written in place, the reason
// comes from what the folder shows.
TEST(Cli, SaveNamesWhyAFileIsNotWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to other users (CI runs as root)";
  const Unprivileged unprivileged;
  const As& nobody = unprivileged.as();
  qc::ScratchFolder here;
  // A sticky folder: root's file may not be replaced by nobody; with a
  // second link it is not written in place either.
  ASSERT_EQ(chmod(".", 01777), 0);
  ASSERT_TRUE(qc::write_file("pqr", saved_file(1)));
  ASSERT_EQ(chmod("pqr", 0666), 0);
  ASSERT_EQ(link("pqr", "second-link"), 0);
  run_steps({{"save 012 2", 1, "",
              "the file pqr belongs to another user in a sticky folder, so it cannot be replaced, and pqr has other "
              "hard links, so it is not written in place"}},
            nobody);
  ASSERT_EQ(unlink("second-link"), 0);
  // A folder nobody may not write but others may, not sticky: the value
  // lands in place, or the reason names the folder.
  ASSERT_EQ(chown(".", 0, 4242), 0);
  ASSERT_EQ(chmod(".", 0775), 0);
  ASSERT_EQ(chown("pqr", quelbo_cases::NOBODY, quelbo_cases::NOGROUP), 0);
  const Result r = quelbo("save 012 3", nobody);
  if (r.code != 0)
    EXPECT_NE(r.err.find("the folder refuses new files, and the folder is writable by others and not sticky, so "
                         "pqr is not written in place"),
              std::string::npos)
        << r.err;
  else
    run_steps({{"load 012", 0, "3\n", ""}});
}

// Scripts tell "no value" from 0.
TEST(Cli, LoadTellsNoValueFromZero) {
  qc::ScratchFolder here;
  ASSERT_TRUE(qc::write_file("pqs", "not a value file either"));
  ASSERT_TRUE(qc::write_file(store_name("ab"), with_crlf(saved_file(-5))));
  run_steps({
      {"save 012 0", 0, "", ""},
      {"load 012", 0, "0\n", ""},
      {"load --strict 012", 0, "0\n", ""},
      {"load zzz", 0, "0\n", ""},
      {"load --strict zzz", 1, "", "nothing is saved under 'zzz'"},
      {"load 013", 0, "48\n", ""},
      {"load --strict 013", 1, "", "pqs is not a value file (a load of '013' gives 48)"},
      {"load --strict ab", 0, "-5\n", ""},
      {"load --json 012", 0, "{\"key\": \"012\", \"file\": \"pqr\", \"value\": 0}\n", ""},
      {"load --json zzz", 0,
       "{\"key\": \"zzz\", \"file\": \"\\\\xBA\\\\xBA\\\\xBA\", \"value\": 0, \"saved\": false}\n", ""},
      {"load --json 013", 0, "{\"key\": \"013\", \"file\": \"pqs\", \"value\": 48, \"value_file\": false}\n", ""},
      {"load --json ab", 0,
       "{\"key\": \"ab\", \"file\": \"\\\\xA1\\\\xA2@\", \"value\": -5, \"exact\": false, \"differs\": \"CR LF line "
       "ends, as a Windows save writes them\"}\n",
       ""},
      {"load --strict --json zzz", 1, "", "nothing is saved under 'zzz'"},
      // A refused key is refused, as save and where refuse it, with what works.
      {"load \"$(printf 'a\\357b')\"", 1, "",
       "the key 'a\\xEFb' is refused: its file name '\\xA1/\\xA2' would hold a byte file systems refuse; saves under "
       "it write nothing (keys of ASCII letters, digits, '_' and '-' always work)"},
      {"load \"$(printf '\\303\\251t\\303\\251')\"", 1, "", "the key '\\xC3\\xA9t\\xC3\\xA9' is refused"},
      {"save \"$(printf '\\316\\251')\" 5", 1, "", "keys of ASCII letters, digits, '_' and '-' always work"},
  });
}

// ---- Messages ------------------------------------------------------------------------

TEST(Cli, MessagesNameTheRightCause) {
  qc::ScratchFolder here;
  const Unprivileged unprivileged;
  const As& nobody = unprivileged.as();
  ASSERT_NO_FATAL_FAILURE(hand_to_nobody(nobody));
  ASSERT_TRUE(qc::write_file(".quelbo-0123456789abcdef.tmp", "left"));
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, ".quelbo-0123456789abcdef.tmp", old_times, 0), 0);
  qc::make_folder(".quelbo-fedcba9876543210.tmp");
  ASSERT_EQ(utimensat(AT_FDCWD, ".quelbo-fedcba9876543210.tmp", old_times, 0), 0);
  ASSERT_EQ(chmod("pqr", 0444), 0);
  // A folder that may be written and searched but not read. Without root the
  // tool runs as this test's own user, who could not look into it either to
  // check that nothing changed: it is closed only while the tool runs.
  As closed = nobody;
  if (geteuid() == 0)
    ASSERT_EQ(chmod(".", 0300), 0);
  else
    closed.prefix += "sh -c 'chmod 300 . && \"$0\" \"$@\"; code=$?; chmod 755 .; exit $code' ";
  run_steps(
      {
          {"save 012 2", 1, "", "did not land: the file pqr is not writable for you"},
          {"list", 1, "", "cannot read the folder: Permission denied"},
      },
      closed);
  // A folder that refuses changes: tidy says what it could not remove.
  ASSERT_EQ(chmod(".", 0555), 0);
  run_steps({{"tidy", 1, "0 leftover temporary files removed\n",
              "cannot remove .quelbo-0123456789abcdef.tmp: Permission denied"}},
            nobody);
  ASSERT_EQ(chmod(".", 0755), 0);
  ASSERT_EQ(chmod("pqr", 0644), 0);
  run_steps({
      {"list", 0,
       "KEY              FILE             VALUE\n012              pqr              1\n"
       "(temporary)      .quelbo-0123456789abcdef.tmp left by a save that did not finish\n",
       ""},
      {"tidy", 0, "removed .quelbo-0123456789abcdef.tmp\n1 leftover temporary file removed\n", ""},
      {"where --raw hiscore", 0, "\xA8\xA9\xB3\n", ""},
      {"where hiscore", 0, "\\xA8\\xA9\\xB3\n", ""},
      {"--library \"$(printf '/nonexistent/\\033[31mlib')\" load 012", 1, "",
       "cannot load the library /nonexistent/\\x1B[31mlib: /nonexistent/\\x1B[31mlib: cannot open"},
  });
  EXPECT_TRUE(std::filesystem::is_directory(".quelbo-fedcba9876543210.tmp")) << "tidy removed a folder";
  As missing_tmp;
  missing_tmp.prefix = "env TMPDIR=/nonexistent/tmp ";
  run_steps({{"where 012", 0, "pqr\n", ""},
             {"list", 0, "KEY              FILE             VALUE\n012              pqr              1\n", ""}},
            missing_tmp);
}

// ---- The manual ------------------------------------------------------------------

// roff as it prints: font changes dropped, escapes as the characters they are.
std::string plain(std::string line) {
  for (const char* macro : {".B ", ".I ", ".BI "})
    if (line.rfind(macro, 0) == 0) line = line.substr(std::strlen(macro));
  const std::pair<const char*, const char*> escapes[] = {{"\\fB", ""}, {"\\fI", ""},  {"\\fR", ""},  {"\\fP", ""},
                                                         {"\\-", "-"}, {"\\e", "\\"}, {"\\(aq", "'"}};
  for (const auto& [from, to] : escapes)
    for (std::size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, std::strlen(from), to);
  return line;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Each .TP entry under COMMANDS, OPTIONS and EXIT STATUS: its heading and the
// line that follows it.
Entries man_entries(const std::string& page) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = page.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(page.substr(start, at - start));
  Entries entries;
  std::string section;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(".SH ", 0) == 0) section = lines[i].substr(4);
    const bool listed = section == "COMMANDS" || section == "OPTIONS" || section == "EXIT STATUS";
    if (listed && lines[i] == ".TP" && i + 2 < lines.size())
      entries.emplace_back(plain(lines[i + 1]), plain(lines[i + 2]));
  }
  return entries;
}

// Each two-column line of --help: the heading, and the text after a gap of
// two spaces or more.
Entries help_entries(const std::string& help) {
  Entries entries;
  std::size_t start = 0;
  for (std::size_t at; (at = help.find('\n', start)) != std::string::npos; start = at + 1) {
    const std::string line = help.substr(start, at - start);
    if (line.rfind("  ", 0) != 0) continue;
    const std::size_t head = line.find_first_not_of(' ');
    const std::size_t gap = line.find("  ", head);
    const std::size_t text = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
    if (text == std::string::npos) continue;
    entries.emplace_back(line.substr(head, gap - head), line.substr(text));
  }
  return entries;
}

// The manual lists what --help lists, in its order, in the same words: both
// come from the command table, one of them by hand.
TEST(Cli, TheManualAgreesWithHelp) {
  std::string page;
  ASSERT_TRUE(qc::read_file(QUELBO_FIXTURES "/../../cli/quelbo.1", page));
  const Result help = quelbo("--help");
  const Entries from_help = help_entries(help.out), from_page = man_entries(page);
  ASSERT_GE(from_help.size(), 25u) << help.out;
  EXPECT_EQ(from_page, from_help);
  for (std::size_t i = 0; i < std::min(from_page.size(), from_help.size()); ++i) {
    EXPECT_EQ(from_page[i].first, from_help[i].first);
    EXPECT_EQ(from_page[i].second, from_help[i].second) << from_help[i].first;
  }
  // Where groff is installed, the page must format without a warning.
  if (std::system("command -v groff >/dev/null 2>&1") == 0) {
    qc::ScratchFolder here;
    EXPECT_EQ(
        std::system("timeout 60 groff -man -Tutf8 -ww -z '" QUELBO_FIXTURES "/../../cli/quelbo.1' 2>warnings.txt"), 0);
    std::string warnings;
    EXPECT_TRUE(qc::read_file("warnings.txt", warnings));
    EXPECT_EQ(warnings, "") << "groff warns of the manual";
  }
}

}  // namespace
