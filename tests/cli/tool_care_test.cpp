// SPDX-License-Identifier: Zlib
//
// The quelbo tool where things go wrong around it: reading commands that
// must write nothing, a mount that stopped answering, a host saving while
// the tool reads, saves whose outcome must be told truly, and tidy beside a
// save in progress.
#include <dlfcn.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "cases/dlopen_library.h"
#include "cli/run_tool.h"

namespace qc = quelbo_cases;

namespace {

using namespace run_tool;

bool root() { return geteuid() == 0; }

// The tool with failing_rename.c preloaded, playing what env asks.
As with_faults(const std::string& env) {
  As as;
  as.prefix = "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" + as.failing_rename + "' " + env + " ";
  return as;
}

// A key of three plain bytes for each i.
std::string key_of(int i) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return {digits[i % 62], digits[(i / 62) % 62], digits[(i / 62 / 62) % 62]};
}

// Runs a shell script in a mount namespace of its own, under a time bound:
// its exit code, and its output and messages in output.
int in_mount_namespace(const std::string& script, int seconds, std::string& output) {
  std::string quoted;
  for (const char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string command = "timeout -s KILL " + std::to_string(seconds) + " unshare -m sh -c '" + quoted + "' 2>&1";
  std::FILE* run = popen(command.c_str(), "r");
  if (!run) return -1;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, run)) > 0;) output.append(buf, n);
  const int status = pclose(run);
  // unshare itself refused (in a plain chroot the root is no mount point):
  // no mount namespace here, told as a refused mount is, with the reason.
  if (output.rfind("unshare: ", 0) == 0) return 77;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder holding a value of every kind the reading commands meet.
void fill_folder() {
  ASSERT_TRUE(qc::write_file("pqr", saved_file(1234)));                           // 012, exact
  ASSERT_TRUE(qc::write_file(store_name("ab"), with_crlf(saved_file(-5))));       // not exact
  ASSERT_TRUE(qc::write_file(store_name("ex"), saved_file(8) + "more words\n"));  // bytes after its 21 lines
  ASSERT_TRUE(qc::write_file("pqs", "not a value file either"));                  // 013: a load gives 48
  ASSERT_TRUE(qc::write_file("export.txt", "012\t5\n"));
}

const char* const READING[] = {
    "list",     "list --json", "export",         "export --json",    "show pqr",
    "where ab", "load 012",    "load --json ab", "load --strict ex", "import --dry-run export.txt"};

// list, export, show, where, load and import --dry-run write nothing, flush
// nothing and need no writable folder: under a filter that kills the tool at
// its first call that could change a file, and with the folder and the
// temporary folder on a read-only mount, each gives what it gives without.
TEST(ToolCare, ReadingCommandsWriteNothing) {
  qc::ScratchFolder here;
  ASSERT_NO_FATAL_FAILURE(fill_folder());
  std::map<std::string, Result> free;
  for (const char* command : READING) free[command] = quelbo(command);
  As filtered;
  filtered.prefix = "'" QUELBO_NO_WRITES "' ";
  filtered.tool = QUELBO_TOOL;
  const Result probe = quelbo("--version", filtered);
  if (probe.code == 77) GTEST_SKIP() << "no system-call filter here (another architecture, or qemu-user)";
  for (const char* command : READING) {
    SCOPED_TRACE(command);
    const Result r = quelbo(command, filtered);
    EXPECT_EQ(r.code, free[command].code) << r.err << " (a code of -1: killed at a call that writes)";
    EXPECT_EQ(r.out, free[command].out);
    EXPECT_EQ(r.err, free[command].err);
  }
  if (!root()) return;
  // A read-only bind mount of the folder, and TMPDIR on it: in a mount
  // namespace of the tool's own.
  const std::string folder = std::filesystem::current_path().string();
  As read_only;
  read_only.prefix = "unshare -m sh -c 'mount --bind \"" + folder + "\" \"" + folder +
                     "\" && mount -o remount,bind,ro \"" + folder + "\" && cd \"" + folder + "\" && TMPDIR=\"" +
                     folder + "\" exec \"$0\" \"$@\"' ";
  if (quelbo("--version", read_only).code != 0) GTEST_SKIP() << "no mount namespace here";
  for (const char* command : READING) {
    SCOPED_TRACE(std::string("read-only: ") + command);
    const Result r = quelbo(command, read_only);
    if (std::string(command).rfind("import", 0) == 0) {
      // A dry run tells what a real import would meet.
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find("line 1: the value under '012' cannot land: the file system is read-only"),
                std::string::npos)
          << r.err;
      continue;
    }
    EXPECT_EQ(r.code, free[command].code) << r.err;
    EXPECT_EQ(r.out, free[command].out);
  }
}

// What the tool said, without the dynamic loader's note that a program of
// another word size (a 32-bit tool's 64-bit wrapper) could not take the
// fault library: the tool itself takes it.
std::string without_preload_notes(const std::string& err) {
  std::string kept;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    if (line.rfind("ERROR: ld.so:", 0) != 0) kept += err.substr(at, end + 1 - at);
    at = end + 1;
  }
  return kept;
}

// A file system that gives fewer bytes than asked before a file's end (FUSE
// with direct I/O, a network share): every reading command reads each file
// whole and says what it says without; none leaves a value out and exits 0.
TEST(ToolCare, ReadingCommandsReadEachFileWholeHoweverFewBytesAReadGives) {
  qc::ScratchFolder here;
  ASSERT_NO_FATAL_FAILURE(fill_folder());
  for (const char* command : READING) {
    const Result free = quelbo(command);
    for (const char* most : {"1", "7", "40"}) {
      SCOPED_TRACE(std::string(command) + ", reads of at most " + most + " bytes");
      const Result r = quelbo(command, with_faults(std::string("QUELBO_SHORT_READS=") + most));
      EXPECT_EQ(r.code, free.code) << r.err;
      EXPECT_EQ(r.out, free.out);
      EXPECT_EQ(without_preload_notes(r.err), free.err);
    }
  }
}

// An import interrupted while its saves land (SIGINT, SIGTERM, SIGHUP) puts
// back what it saved, removes what it made, says so and exits 128 plus the
// signal: the folder is as it was. SIGINT comes from within, at the 30th
// save's rename, and again during the put-back, which goes on; the others
// from outside, once values are landing.
TEST(ToolCare, AnInterruptedImportPutsBackWhatItSaved) {
  struct Case {
    int signal;
    const char* name;
    bool from_within;
  };
  const Case cases[] = {{SIGINT, "SIGINT", true}, {SIGTERM, "SIGTERM", false}, {SIGHUP, "SIGHUP", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qc::ScratchFolder here;
    qc::make_folder("to");
    // 100 values that the import changes, then new ones.
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += key_of(i) + "\t" + std::to_string(i) + "\n";
    ASSERT_TRUE(qc::write_file("in.txt", lines));
    InFolder to("to");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(qc::write_file(store_name(key_of(i)), saved_file(-i)));
    ASSERT_TRUE(qc::write_file("notes", "not ours\n"));
    const auto before = snapshot();
    Result r;
    if (c.from_within) {
      r = quelbo("import ../in.txt", with_faults("QUELBO_SIGNAL=" + std::to_string(c.signal) +
                                                 " QUELBO_SIGNAL_AT_RENAME=30 QUELBO_SIGNAL_AGAIN_AT_RENAME=35"));
      EXPECT_NE(r.err.find("quelbo: interrupted again: ignored until what the import saved is put back\n"),
                std::string::npos)
          << r.err;
    } else {
      int err = open("../err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(err, 0);
      const pid_t tool = fork();
      if (tool == 0) {
        dup2(err, 2);
        execl(QUELBO_TOOL, QUELBO_TOOL, "import", "../in.txt", static_cast<char*>(nullptr));
        _exit(127);
      }
      close(err);
      // Once more than the 100 changed values have landed, among the new.
      for (int i = 0; i < 20000 && qc::entries_here() < 130; ++i) usleep(500);
      EXPECT_GE(qc::entries_here(), 130u) << "no saves landed";
      kill(tool, c.signal);
      int status = -1;
      for (int i = 0; i < 3000 && waitpid(tool, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        kill(tool, SIGKILL);
        waitpid(tool, &status, 0);
        ADD_FAILURE() << "the import did not end in 30 s";
      }
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      qc::read_file("../err.txt", r.err);
    }
    EXPECT_NE(r.err.find(std::string("quelbo: import interrupted by ") + c.name + "; lines 1-"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" put back as they were: nothing saved\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.code, 128 + c.signal) << r.err;
    EXPECT_TRUE(snapshot() == before) << "the folder is not as it was: " << qc::entries_here() << " names";
  }
}

// On a terminal, the progress line is wiped before a message and before the
// summary, which is the last line: nothing is glued to a stale progress
// line, and none is drawn again after. A fast clock shows progress at once.
TEST(ToolCare, TheProgressLineGivesWayToMessages) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script (util-linux) is not installed";
  qc::ScratchFolder here;
  std::string lines, changes;
  for (int i = 0; i < 600; ++i) {
    lines += key_of(i) + "\t" + std::to_string(i) + "\n";
    changes += key_of(i) + "\t" + std::to_string(i + 1) + "\n";
  }
  ASSERT_TRUE(qc::write_file("in.txt", lines));
  ASSERT_TRUE(qc::write_file("changes.txt", changes));
  qc::make_folder("to");
  struct Case {
    const char* what;
    std::string env, command;
    std::vector<const char*> screen;  // the lines the terminal shows at the end, their starts
  };
  const Case cases[] = {
      {"a failed line", "QUELBO_FAIL_RENAME=550", "import ../in.txt", {"quelbo: line 550: the value under '"}},
      {"an import", "", "import ../in.txt", {"quelbo: imported 600 values: 600 new, 0 changed, 0 unchanged"}},
      {"an export", "", "export >/dev/null", {"quelbo: exported 600 values"}},
      // The put-back renames the changed files back; the second interrupt
      // comes during it.
      {"an interrupt, and another",
       "QUELBO_SIGNAL=2 QUELBO_SIGNAL_AT_RENAME=550 QUELBO_SIGNAL_AGAIN_AT_RENAME=555",
       "import ../changes.txt",
       {"quelbo: interrupted again: ignored until what the import saved is put back",
        "quelbo: import interrupted by SIGINT; lines 1-"}},
  };
  InFolder to("to");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const As faults = with_faults("QUELBO_FAST_CLOCK=1 " + c.env);
    std::string tty;
    const std::string command =
        "timeout 60 script -qec \"" + faults.prefix + "'" + faults.tool + "' " + c.command + "\" /dev/null";
    if (std::FILE* p = popen(command.c_str(), "r")) {
      char buf[512];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) tty.append(buf, n);
      pclose(p);
    }
    EXPECT_NE(tty.find(" of 600"), std::string::npos) << "no progress shown: " << tty;
    // The terminal as it then shows: a carriage return goes back to the
    // line's start, and what is written there overwrites it.
    std::vector<std::string> screen{""};
    std::size_t column = 0;
    for (const char ch : tty) {
      if (ch == '\r') {
        column = 0;
      } else if (ch == '\n') {
        screen.emplace_back();
        column = 0;
      } else {
        std::string& line = screen.back();
        if (line.size() <= column) line.resize(column + 1, ' ');
        line[column++] = ch;
      }
    }
    std::vector<std::string> shown;
    for (std::string& line : screen)
      if (line.find_first_not_of(' ') != std::string::npos)
        shown.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    ASSERT_EQ(shown.size(), c.screen.size()) << "more than the messages stay: " << tty;
    for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i].rfind(c.screen[i], 0), 0u) << shown[i];
  }
}

// A link into a file system that stopped answering (a FUSE mount no one
// serves), and its mount point in the folder: no command waits for it, as
// a host's load does not. As root, in a mount namespace of the test's own.
TEST(ToolCare, NoCommandWaitsForAMountThatStoppedAnswering) {
  if (!root()) GTEST_SKIP() << "needs root for a mount namespace and a FUSE mount (CI runs as root)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
#ifdef QUELBO_EMULATED
  GTEST_SKIP() << "not proven under " QUELBO_EMULATED ": the emulator looks at the paths a program opens itself";
#endif
  // Where the system cannot hold a link to the folder's file system (no
  // openat2: older kernels, qemu-user), a load follows it, as the contract
  // says: nothing to prove there.
  if (syscall(SYS_openat2, -1, "", nullptr, 0) != 0 && errno == ENOSYS)
    GTEST_SKIP() << "no openat2 here (an older kernel, or qemu-user): links are followed, as the contract says";
  qc::ScratchFolder here;
  ASSERT_TRUE(qc::write_file(store_name("ab"), saved_file(3)));
  // mnt is the store name of the key "-.4": a folder a load would look into.
  const std::string script =
      "mount --make-rprivate / && mkdir mnt && exec 3<>/dev/fuse && "
      "mount -i -t fuse -o fd=3,rootmode=40000,user_id=0,group_id=0 silent mnt || exit 77; "
      "ln -s mnt/value pqr; "
      "for c in list export 'show pqr' 'load --json 012' 'load --strict 012' 'remove 012' 'where 012' tidy "
      "'import --dry-run -'; do timeout -s KILL 5 '" QUELBO_TOOL
      "' $c </dev/null >/dev/null 2>&1; "
      "echo \"$c: $?\"; done";
  std::string codes;
  if (in_mount_namespace(script, 300, codes) == 77) GTEST_SKIP() << "no FUSE mount here: " << codes;
  EXPECT_EQ(codes,
            "list: 0\nexport: 0\nshow pqr: 1\nload --json 012: 0\nload --strict 012: 1\nremove 012: 1\n"
            "where 012: 0\ntidy: 0\nimport --dry-run -: 0\n")
      << "a code of 137: the command waited for the mount and was killed";
}

// export carries every value a load here reads: exact files, files with
// other line ends or bytes after their 21 lines, and files that are no value
// file but load a number; it names the last. A file that loads as 0 and is
// no value file is no value (a load gives the same without it).
TEST(ToolCare, ExportCarriesEveryValueALoadReads) {
  qc::ScratchFolder here;
  ASSERT_NO_FATAL_FAILURE(fill_folder());
  ASSERT_TRUE(qc::write_file(store_name("zz"), "notes\n"));  // a load gives 0
  run_steps({{"export", 0, "012\t1234\n013\t48\nab\t-5\nex\t8\n",
              "quelbo: pqs is not a value file: exported what a load of '013' gives, 48\n"
              "quelbo: exported 4 values (2 from a file that is not exactly a save's, 1 from a file that is not a "
              "value file)",
              2}});
}

// A host keeps saving one of two values under a key while the tool reads:
// every export carries the key with one of them and exits 0, and load
// --strict always finds a value file. Each file is read once, so a save
// between two reads of it cannot split what the tool sees.
TEST(ToolCare, ReadingBesideAHostThatKeepsSaving) {
  qc::ScratchFolder here;
  ASSERT_TRUE(qc::write_file("pqr", saved_file(1)));
  const pid_t saver = fork();
  if (saver == 0) {
    alarm(120);
    const qc::Library lib = qc::dlopen_library(QUELBO_LIBRARY);
    for (long i = 0;; ++i) lib.save(i % 2 ? 1.0 : 22.0, "012");
  }
  ASSERT_GT(saver, 0);
  int exports_without = 0, strict_without = 0;
  for (int i = 0; i < 40; ++i) {
    const Result e = quelbo("export");
    if (e.code != 0 || (e.out != "012\t1\n" && e.out != "012\t22\n")) {
      ++exports_without;
      ADD_FAILURE() << e.code << " " << e.out << e.err;
    }
    const Result l = quelbo("load --strict 012");
    if (l.code != 0 || (l.out != "1\n" && l.out != "22\n")) {
      ++strict_without;
      ADD_FAILURE() << l.code << " " << l.out << l.err;
    }
  }
  kill(saver, SIGKILL);
  waitpid(saver, nullptr, 0);
  EXPECT_EQ(exports_without, 0);
  EXPECT_EQ(strict_without, 0);
}

// A save is reported as it landed: a write-only file (which a save
// rewrites) lands; a read error right after the save is not called a
// refused write; each failure says what happened.
TEST(ToolCare, SavesAreReportedAsTheyLanded) {
  qc::ScratchFolder here;
  const Unprivileged unprivileged;
  const As& nobody = unprivileged.as();
  ASSERT_NO_FATAL_FAILURE(hand_to_nobody(nobody));
  ASSERT_EQ(chmod("pqr", 0200), 0);
  run_steps({{"save 012 7", 0, "", ""}}, nobody);
  ASSERT_EQ(chmod("pqr", 0600), 0);
  run_steps({{"load 012", 0, "7\n", ""}});
  As failing_reads = nobody;
  failing_reads.prefix = nobody.prefix + "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" +
                         nobody.failing_rename + "' QUELBO_FAIL_READS_AFTER_RENAME=1 ";
  const Result r = quelbo("save 012 8", failing_reads);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("the value under '012' may not have landed: cannot read pqr back to check it: the disk "
                       "reported an input/output error"),
            std::string::npos)
      << r.err;
}

// A full disk is "the disk is full" on every file system: tmpfs, and xfs
// and btrfs on loop images where their tools are installed, each filled to
// the last block before the save.
TEST(ToolCare, AFullDiskIsNamedOnEveryFileSystem) {
  if (!root()) GTEST_SKIP() << "needs root for mounts (CI runs as root)";
  struct Kind {
    const char* name;
    const char* make;  // "" for tmpfs
    const char* size;
  };
  const Kind kinds[] = {{"tmpfs", "", ""}, {"xfs", "mkfs.xfs -q", "300M"}, {"btrfs", "mkfs.btrfs -q", "120M"}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    qc::ScratchFolder here;
    qc::make_folder("full");
    std::string mount = "mount -t tmpfs -o size=1m tmpfs full";
    if (*k.make) {
      const std::string mkfs = std::string(k.make).substr(0, std::string(k.make).find(' '));
      if (std::system(("command -v " + mkfs + " >/dev/null 2>&1").c_str()) != 0) {
        std::printf("%s: skipped, %s is not installed\n", k.name, mkfs.c_str());
        continue;
      }
      ASSERT_EQ(std::system(
                    ("truncate -s " + std::string(k.size) + " image && " + k.make + " image >/dev/null 2>&1").c_str()),
                0);
      mount = "mount -o loop image full";
    }
    // The value is saved first, then everything left is filled and that file
    // system synced (alone: a sync of all of them waits on other tests' disks).
    const std::string script = mount + " || exit 77; '" QUELBO_TOOL
                                       "' --dir full save 012 5 || exit 3; "
                                       "i=0; while fallocate -l 1M full/fill$i 2>/dev/null; do i=$((i+1)); done; "
                                       "while (head -c 4096 /dev/zero > full/fill$i) 2>/dev/null; do i=$((i+1)); done; "
                                       "sync -f full; '" QUELBO_TOOL
                                       "' --dir full save 012 123456789; echo \"code $?\"; "
                                       "'" QUELBO_TOOL "' --dir full load 012";
    std::string output;
    if (in_mount_namespace(script, 120, output) == 77) GTEST_SKIP() << "no mounts here: " << output;
    EXPECT_EQ(output, "quelbo: the value under '012' did not land: the disk is full\ncode 1\n5\n");
  }
}

// At a terminal a save says what a person may not expect: which bytes of a
// long key count, and what a fraction became. Scripts see none of it.
TEST(ToolCare, APersonAtATerminalIsToldWhatCounts) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script (util-linux) is not installed";
  qc::ScratchFolder here;
  struct Case {
    const char* args;
    const char* told;  // "" for nothing
  };
  const Case cases[] = {
      {"save player_name 5",
       "quelbo: only the first three bytes of 'player_name' count ('pla'): every key that starts with 'pla' shares its "
       "file\r\n"},
      {"save vol 0.8", "quelbo: 0.8 is stored as 0, its whole part\r\n"},
      {"save abc -7.9", "quelbo: -7.9 is stored as -7, its whole part\r\n"},
      {"save abc 12", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string told;
    if (std::FILE* p = popen(
            ("timeout 20 script -qec \"'" QUELBO_TOOL "' " + std::string(c.args) + "\" /dev/null").c_str(), "r")) {
      char buf[512];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) told.append(buf, n);
      EXPECT_EQ(pclose(p), 0);
    }
    EXPECT_EQ(told, c.told);
    run_steps({{c.args, 0, "", ""}});
  }
}

// tidy removes a killed save's leftover, but never the temporary file of a
// save still in progress, however old (a save holds a lock on it until its
// rename); it says which it left.
TEST(ToolCare, TidyLeavesATemporaryFileASaveHolds) {
  qc::ScratchFolder here;
  const char* held = ".quelbo-00112233445566aa.tmp";
  const char* left = ".quelbo-00112233445566bb.tmp";
  ASSERT_TRUE(qc::write_file(held, "a save in its flush"));
  ASSERT_TRUE(qc::write_file(left, "a killed save's"));
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* name : {held, left}) ASSERT_EQ(utimensat(AT_FDCWD, name, old_times, 0), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t saver = fork();
  if (saver == 0) {
    alarm(60);
    const int fd = open(held, O_RDWR);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    (void)!write(pipe_fds[1], "x", 1);
    pause();
    _exit(0);
  }
  char ready;
  ASSERT_EQ(read(pipe_fds[0], &ready, 1), 1);
  run_steps({{"tidy", 0, "removed .quelbo-00112233445566bb.tmp\n1 leftover temporary file removed\n",
              "left .quelbo-00112233445566aa.tmp: a save in progress holds it"}});
  kill(saver, SIGKILL);
  waitpid(saver, nullptr, 0);
  run_steps({{"tidy", 0, "removed .quelbo-00112233445566aa.tmp\n1 leftover temporary file removed\n", ""}});
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// A FUSE mount sets a file aside (.fuse_hidden...) when a save replaces it
// while a process on that mount holds it, and keeps it when that client
// dies: list names such files, and tidy removes those that are value files
// and over a minute old, and nothing else.
TEST(ToolCare, TidyRemovesValueFilesANetworkMountSetAside) {
  qc::ScratchFolder here;
  const char* value = ".fuse_hidden0000000100000002";
  const char* fresh = ".fuse_hidden0000000100000003";
  const char* other = ".fuse_hidden0000000100000004";
  ASSERT_TRUE(qc::write_file(value, saved_file(5)));
  ASSERT_TRUE(qc::write_file(fresh, saved_file(6)));
  ASSERT_TRUE(qc::write_file(other, "someone's notes\n"));
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* name : {value, other}) ASSERT_EQ(utimensat(AT_FDCWD, name, old_times, 0), 0);
  run_steps({{"list", 0,
              "KEY              FILE             VALUE\n"
              "(temporary)      .fuse_hidden0000000100000002 set aside by a network mount\n"
              "(temporary)      .fuse_hidden0000000100000003 set aside by a network mount\n"
              "(temporary)      .fuse_hidden0000000100000004 set aside by a network mount\n",
              ""},
             {"tidy", 0, "removed .fuse_hidden0000000100000002\n1 leftover temporary file removed\n", ""}});
  std::string content;
  EXPECT_TRUE(qc::read_file(fresh, content)) << "a fresh one was removed";
  EXPECT_TRUE(qc::read_file(other, content)) << "a file that is no value file was removed";
}

}  // namespace
