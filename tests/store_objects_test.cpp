// SPDX-License-Identifier: Zlib
//
// Whatever sits at the store name, a save and a load do the safe thing:
// FIFOs, links to devices, huge sparse files, folders, protected files, hard
// links, other processes' temporary files, PID namespaces. Real OS objects,
// each case in a child process under a time bound, so that a hang fails the
// test instead of stalling the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "cases/child_process.h"
#include "cases/dlopen_library.h"

namespace qc = quelbo_cases;

namespace {

// Opened before any child gives up root: the build folder may be closed to
// other users.
const qc::Library& library() { return qc::built_library(); }
const qc::Library& opened = library();

const char* const KEY = qc::PLAIN_KEY;
const char* const NAME = qc::PLAIN_NAME;

struct stat stat_of(const char* name) {
  struct stat st {};
  lstat(name, &st);
  return st;
}

std::string content_of(const char* name) {
  std::string s;
  qc::read_file(name, s);
  return s;
}

// ---- Loads ---------------------------------------------------------------

TEST(StoreObjects, LoadsGiveZeroAtOnceForAnythingButARegularFile) {
  struct Case {
    const char* what;
    std::function<bool()> make;  // makes the object at NAME
    double expected;
  };
  const Case cases[] = {
      {"a FIFO with no writer", [] { return mkfifo(NAME, 0666) == 0; }, 0.0},
      {"a link to /dev/zero", [] { return symlink("/dev/zero", NAME) == 0; }, 0.0},
      {"a link to /dev/null", [] { return symlink("/dev/null", NAME) == 0; }, 0.0},
      {"a folder", [] { return mkdir(NAME, 0777) == 0; }, 0.0},
      {"a link to a folder", [] { return symlink("/", NAME) == 0; }, 0.0},
      {"a 1 TiB sparse file", [] {
         const int fd = open(NAME, O_WRONLY | O_CREAT, 0666);
         const bool made = fd >= 0 && ftruncate(fd, off_t{1} << 40) == 0;
         if (fd >= 0) close(fd);
         return made;
       }, 0.0},
      {"a link to a regular value file", [] {
         return qc::write_file("real", qc::value_file(qc::scramble("31"))) && symlink("real", NAME) == 0;
       }, 31.0},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_TRUE(c.make()) << c.what;
    const double expected = c.expected;
    const int status = qc::in_child(10, [&] { return library().load(KEY) == expected ? 0 : 1; });
    EXPECT_EQ(status, 0) << c.what << (status < 0 ? ": the load hung" : ": wrong value");
  }
}

// ---- Saves ---------------------------------------------------------------

// What a save may do with each object: replace it with the value file (it is
// not read or written), or leave it alone. Never block.
TEST(StoreObjects, SavesNeverBlockAndNeverWriteThroughAnObject) {
  struct Case {
    const char* what;
    std::function<bool()> make;
    bool replaced;
  };
  const Case cases[] = {
      {"a FIFO", [] { return mkfifo(NAME, 0666) == 0; }, true},
      {"a link to /dev/zero", [] { return symlink("/dev/zero", NAME) == 0; }, true},
      {"a folder", [] { return mkdir(NAME, 0777) == 0; }, false},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_TRUE(c.make()) << c.what;
    const int status = qc::in_child(10, [] {
      library().save(7.0, KEY);
      return 0;
    });
    EXPECT_EQ(status, 0) << c.what << ": the save hung";
    EXPECT_EQ(S_ISREG(stat_of(NAME).st_mode), c.replaced) << c.what;
    EXPECT_EQ(library().load(KEY), c.replaced ? 7.0 : 0.0) << c.what;
    EXPECT_EQ(qc::entries_here(), 1u) << c.what << ": something was left behind";
  }
}

// In a folder that refuses new files only the in-place write is left; it
// writes a regular file with one link and nothing else, and never blocks.
TEST(StoreObjects, InPlaceWritesOnlyARegularFileWithOneLink) {
  struct Case {
    const char* what;
    std::function<bool()> make;
    double expected;  // load after saving 2 over what make left
  };
  const Case cases[] = {
      {"a regular file", [] { return qc::write_file(NAME, qc::value_file(qc::scramble("1"))); }, 2.0},
      {"a FIFO", [] { return mkfifo(NAME, 0666) == 0; }, 0.0},
      {"a file with a second hard link", [] {
         return qc::write_file(NAME, qc::value_file(qc::scramble("1"))) && link(NAME, "other") == 0;
       }, 1.0},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_TRUE(c.make()) << c.what;
    const std::string other_before = content_of("other");
    if (geteuid() == 0) (void)!chown(".", 65534, 65534), (void)!lchown(NAME, 65534, 65534);
    chmod(".", 0555);
    const int status = qc::in_child(10, [] {
      qc::become_nobody();
      library().save(2.0, KEY);
      return 0;
    });
    chmod(".", 0755);
    EXPECT_EQ(status, 0) << c.what << ": the save hung";
    EXPECT_EQ(library().load(KEY), c.expected) << c.what;
    EXPECT_EQ(content_of("other"), other_before) << c.what << ": written through a hard link";
  }
}

// A file the caller may not write is left unchanged, as an in-place save
// would leave it; a replaced file keeps its permission bits exactly, under
// any umask; a new one gets the default.
TEST(StoreObjects, TheStoreFilesProtectionStands) {
  for (mode_t umask_value : {mode_t{022}, mode_t{077}}) {
    for (mode_t mode : {mode_t{0444}, mode_t{0400}, mode_t{0600}, mode_t{0640}, mode_t{0666}, mode_t{0604}}) {
      qc::ScratchFolder here;
      const std::string before = qc::value_file(qc::scramble("1"));
      ASSERT_TRUE(qc::write_file(NAME, before));
      chmod(NAME, mode);
      if (geteuid() == 0) (void)!chown(".", 65534, 65534), (void)!chown(NAME, 65534, 65534);
      const ino_t inode = stat_of(NAME).st_ino;
      const int status = qc::in_child(10, [&] {
        qc::become_nobody();
        umask(umask_value);
        library().save(2.0, KEY);
        return 0;
      });
      ASSERT_EQ(status, 0);
      const struct stat after = stat_of(NAME);
      const bool writable = (mode & S_IWUSR) != 0;
      const std::string what = "mode " + std::to_string(mode) + " umask " + std::to_string(umask_value);
      EXPECT_EQ(after.st_mode & 07777, mode) << what;
      if (writable) {
        EXPECT_EQ(library().load(KEY), 2.0) << what;
      } else {
        EXPECT_EQ(content_of(NAME), before) << what << ": a protected file was changed";
        EXPECT_EQ(after.st_ino, inode) << what << ": a protected file was replaced";
      }
      EXPECT_EQ(qc::entries_here(), 1u) << what;
    }
  }
  qc::ScratchFolder here;
  const mode_t previous = umask(027);
  library().save(1.0, KEY);
  umask(previous);
  EXPECT_EQ(stat_of(NAME).st_mode & 07777, 0640u) << "a new file gets the default";
}

// On a read-only file system a save writes nothing and returns at once. As
// root, in a mount namespace of its own: a tmpfs remounted read-only.
TEST(StoreObjects, AReadOnlyFileSystemIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root (CI runs as root)";
  qc::ScratchFolder here;
  ASSERT_EQ(mkdir("ro", 0755), 0);
  const int status = qc::in_child(10, [] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "ro", "tmpfs", 0, "size=64k") != 0)
      return 77;
    if (chdir("ro") != 0) return 2;
    library().save(1.0, KEY);
    if (chdir("..") != 0 || mount(nullptr, "ro", nullptr, MS_REMOUNT | MS_RDONLY, "size=64k") != 0 || chdir("ro") != 0)
      return 77;
    library().save(2.0, KEY);        // the file exists: left alone
    library().save(3.0, "new");      // no file yet: nothing made
    return library().load(KEY) == 1.0 && library().load("new") == 0.0 && qc::entries_here() == 1 ? 0 : 1;
  });
  if (status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0) << (status < 0 ? "a save hung" : "a read-only file system was written");
}

// A save that changes nothing writes nothing: same inode, same modification
// time. Anything else at the name is rewritten.
TEST(StoreObjects, AnUnchangedSaveWritesNothing) {
  struct Case {
    const char* what;
    std::string content;
    bool rewritten;
  };
  const std::string exact = qc::value_file(qc::scramble("5"));
  const Case cases[] = {
      {"exactly what the save writes", exact, false},
      {"one byte more", exact + "x", true},
      {"no final line end", exact.substr(0, exact.size() - 1), true},
      {"CR LF line ends", qc::value_file(qc::scramble("5") + "\r"), true},
      {"another value", qc::value_file(qc::scramble("6")), true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_TRUE(qc::write_file(NAME, c.content));
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, NAME, long_ago, 0), 0);
    const struct stat before = stat_of(NAME);
    library().save(5.0, KEY);
    const struct stat after = stat_of(NAME);
    const bool same = after.st_ino == before.st_ino && after.st_mtim.tv_sec == before.st_mtim.tv_sec;
    EXPECT_EQ(!same, c.rewritten) << c.what;
    EXPECT_EQ(content_of(NAME), exact) << c.what;
    EXPECT_EQ(qc::entries_here(), 1u) << c.what;
  }
}

// Temporary files of other processes (or of killed saves), whatever they
// are, are neither written nor removed.
TEST(StoreObjects, OthersTemporaryFilesAreLeftAlone) {
  qc::ScratchFolder here;
  ASSERT_TRUE(qc::write_file("target", "untouched"));
  ASSERT_TRUE(qc::write_file(".quelbo-0123456789abcdef.tmp", "someone else's"));
  ASSERT_EQ(symlink("target", ".quelbo-fedcba9876543210.tmp"), 0);
  for (int i = 0; i < 50; ++i) library().save(i, KEY);
  EXPECT_EQ(content_of("target"), "untouched");
  EXPECT_EQ(content_of(".quelbo-0123456789abcdef.tmp"), "someone else's");
  EXPECT_EQ(qc::entries_here(), 4u);
  EXPECT_EQ(library().load(KEY), 49.0);
}

// Two processes that are both PID 1 (two containers sharing a folder) save
// and load their own keys at the same time: every load is a value saved
// under that key.
TEST(StoreObjects, SeparatePidNamespacesShareAFolderSafely) {
  if (geteuid() != 0) GTEST_SKIP() << "new PID namespaces need root (CI runs as root)";
  qc::ScratchFolder here;
  const char* const keys[] = {"k1x", "k2x"};
  for (const char* key : keys) library().save(key[1] == '1' ? 1.0 : 2.0, key);
  std::vector<pid_t> children;
  for (int side = 0; side < 2; ++side) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (unshare(CLONE_NEWPID) != 0) _exit(3);
      const pid_t init = fork();  // PID 1 of the new namespace
      if (init == 0) {
        if (getpid() != 1) _exit(4);
        const char* const key = keys[side];
        const double base = side + 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        std::atomic<int> bad{0};
        auto saver = [&] {
          for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) library().save(base + 10 * (i % 5), key);
        };
        auto loader = [&] {
          while (std::chrono::steady_clock::now() < deadline) {
            const double v = library().load(key);
            if (v < base || v > base + 40 || static_cast<int>(v - base) % 10 != 0) ++bad;
          }
        };
        std::thread a(saver), b(saver), c(loader);
        a.join();
        b.join();
        c.join();
        _exit(bad.load() == 0 ? 0 : 1);
      }
      int status = 0;
      waitpid(init, &status, 0);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "a namespace child was killed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a load saw a value never saved under its key; 3/4: no namespace";
  }
  EXPECT_EQ(qc::entries_here(), 2u) << "temporary files were left behind";
}

}  // namespace
