// SPDX-License-Identifier: Zlib
//
// Whatever sits at the store name, a save and a load do the safe thing:
// FIFOs, links to devices, huge sparse files, folders, protected files, hard
// links, other processes' temporary files, PID namespaces. Real OS objects,
// each case in a child process under a time bound, so that a hang fails the
// test instead of stalling the run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "cases/fault_tests.h"
#include "cases/lease_holder.h"
#include "cases/syscall_filter.h"

namespace qc = quelbo_cases;

namespace {

using qc::content_of;
using qc::KEY;
using qc::library;
using qc::NAME;
using qc::stat_of;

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
      {"a 1 TiB sparse file",
       [] {
         const int fd = open(NAME, O_WRONLY | O_CREAT, 0666);
         const bool made = fd >= 0 && ftruncate(fd, off_t{1} << 40) == 0;
         if (fd >= 0) close(fd);
         return made;
       },
       0.0},
      {"a link to a regular value file",
       [] { return qc::write_file("real", qc::saved_file(31)) && symlink("real", NAME) == 0; }, 31.0},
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
// not read or written), or leave it alone, without so much as a temporary
// file made and removed beside it. Never block.
TEST(StoreObjects, SavesNeverBlockAndNeverWriteThroughAnObject) {
  struct Case {
    const char* what;
    std::function<bool()> make;
    bool replaced;
  };
  const Case cases[] = {
      {"a FIFO", [] { return mkfifo(NAME, 0666) == 0; }, true},
      {"a link to /dev/zero", [] { return symlink("/dev/zero", NAME) == 0; }, true},
      {"a link that leads nowhere", [] { return symlink("nowhere", NAME) == 0; }, true},
      {"a folder", [] { return mkdir(NAME, 0777) == 0; }, false},
      // As on Windows, where no file can take the place of a folder link.
      {"a link to a folder", [] { return symlink(".", NAME) == 0; }, false},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_TRUE(c.make()) << c.what;
    qc::age_folder(".");
    const int status = qc::in_child(10, [] {
      library().save(7.0, KEY);
      return 0;
    });
    EXPECT_EQ(status, 0) << c.what << ": the save hung";
    EXPECT_EQ(S_ISREG(stat_of(NAME).st_mode), c.replaced) << c.what;
    EXPECT_EQ(library().load(KEY), c.replaced ? 7.0 : 0.0) << c.what;
    EXPECT_EQ(qc::entries_here(), 1u) << c.what << ": something was left behind";
    if (!c.replaced) {
      EXPECT_TRUE(qc::folder_untouched(".")) << c.what << ": a name was made or removed beside it";
    }
  }
}

// In a folder that refuses new files only the in-place write is left: it
// writes a regular file with one link that the saver may write, and nothing
// else, never blocks, and leaves exactly the bytes a replace would have
// (cut to the new length).
TEST(StoreObjects, InPlaceWritesOnlyARegularFileWithOneLink) {
  const std::string longer = qc::saved_file(-2147483648LL);
  struct Case {
    const char* what;
    std::function<bool()> make;
    double expected;  // load after saving 2 over what make left
  };
  const Case cases[] = {
      {"a regular file holding a longer value", [&] { return qc::write_file(NAME, longer); }, 2.0},
      {"a read-only file", [&] { return qc::write_file(NAME, longer) && chmod(NAME, 0444) == 0; }, -2147483648.0},
      {"a FIFO", [] { return mkfifo(NAME, 0666) == 0; }, 0.0},
      {"a file with a second hard link", [&] { return qc::write_file(NAME, longer) && link(NAME, "other") == 0; },
       -2147483648.0},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_TRUE(c.make()) << c.what;
    const std::string before = S_ISREG(stat_of(NAME).st_mode) ? content_of(NAME) : "";  // a FIFO is not read
    if (geteuid() == 0) (void)!chown(".", qc::NOBODY, qc::NOGROUP), (void)!lchown(NAME, qc::NOBODY, qc::NOGROUP);
    chmod(".", 0555);
    const int status = qc::in_child(10, [] {
      qc::become_nobody();
      library().save(2.0, KEY);
      return 0;
    });
    chmod(".", 0755);
    EXPECT_EQ(status, 0) << c.what << ": the save hung";
    EXPECT_EQ(library().load(KEY), c.expected) << c.what;
    if (c.expected == 2.0) {
      EXPECT_EQ(qc::hex(content_of(NAME)), qc::hex(qc::saved_file(2))) << c.what;
    } else if (!before.empty()) {
      EXPECT_EQ(content_of(NAME), before) << c.what << ": changed";
    }
  }
}

// A file the caller may not write is left unchanged, as an in-place save
// would leave it; a replaced file keeps its permission bits exactly, under
// any umask; a new one gets the default.
TEST(StoreObjects, TheStoreFilesProtectionStands) {
  for (mode_t umask_value : {mode_t{022}, mode_t{077}}) {
    for (mode_t mode : {mode_t{0444}, mode_t{0400}, mode_t{0600}, mode_t{0640}, mode_t{0666}, mode_t{0604}}) {
      qc::ScratchFolder here;
      const std::string before = qc::saved_file(1);
      ASSERT_TRUE(qc::write_file(NAME, before));
      chmod(NAME, mode);
      if (geteuid() == 0) (void)!chown(".", qc::NOBODY, qc::NOGROUP), (void)!chown(NAME, qc::NOBODY, qc::NOGROUP);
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
    library().save(2.0, KEY);    // the file exists: left alone
    library().save(3.0, "new");  // no file yet: nothing made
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
  const std::string exact = qc::saved_file(5);
  const Case cases[] = {
      {"exactly what the save writes", exact, false},
      {"one byte more", exact + "x", true},
      {"no final line end", exact.substr(0, exact.size() - 1), true},
      {"CR LF line ends", qc::value_file(qc::scramble("5") + "\r"), true},
      {"another value", qc::saved_file(6), true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_TRUE(qc::write_file(NAME, c.content));
    qc::age_folder(NAME);  // any file's time, set long ago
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

// ---- Hostile neighbours ----------------------------------------------------
// Tests that play two users need root to become them (CI runs as root).

#define NEEDS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play other users (CI runs as root)"
#define NEEDS_ROOT_AND_SETFACL() \
  NEEDS_ROOT();                  \
  if (std::system("setfacl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "setfacl not found (apt-get install acl)"

// Whether process pid sleeps in an open of a FIFO, waiting for a reader.
bool blocked_in_fifo_open(pid_t pid) {
  std::string wchan;
  qc::read_file("/proc/" + std::to_string(pid) + "/wchan", wchan);
  return wchan == "wait_for_partner";
}

// A load and a save leave a FIFO at the name unopened: a writer blocked in
// its open stays blocked (an open for reading would release it, and its
// first write would then fail).
TEST(StoreObjects, AFifosBlockedWriterStaysBlocked) {
  qc::ScratchFolder here;
  ASSERT_EQ(mkfifo(NAME, 0666), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    alarm(60);
    const int fd = open(NAME, O_WRONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  for (int i = 0; i < 10000 && !blocked_in_fifo_open(writer); ++i) usleep(1000);
  ASSERT_TRUE(blocked_in_fifo_open(writer)) << "the writer never blocked (or /proc/PID/wchan is hidden)";
  const struct {
    const char* what;
    std::function<void()> call;
  } calls[] = {
      {"a load", [] { library().load(KEY); }},
      {"a save", [] { library().save(3.0, KEY); }},
  };
  for (const auto& c : calls) {
    const int status = qc::in_child(10, [&] {
      c.call();
      return 0;
    });
    EXPECT_EQ(status, 0) << c.what << " hung";
    EXPECT_TRUE(blocked_in_fifo_open(writer)) << c.what << " opened the FIFO and released its writer";
  }
  EXPECT_EQ(library().load(KEY), 3.0) << "the FIFO was not replaced";
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

// A link to /dev/ptmx: opening it would make a terminal. In a mount namespace
// of its own with a private /dev/pts, watched for new terminals; the watch is
// shown to work by making one at the end.
TEST(StoreObjects, ALinkToTheTerminalMultiplexerMakesNoTerminal) {
  NEEDS_ROOT();
  qc::ScratchFolder here;
  const int status = qc::in_child(20, [] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0 ||
        mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
      return 77;
    const int watch = inotify_init1(IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, "/dev/pts", IN_CREATE) < 0) return 77;
    auto terminals_made = [watch] {
      alignas(inotify_event) char events[4096];
      int made = 0;
      for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(events + at)->len)
          ++made;
      return made;
    };
    if (symlink("/dev/ptmx", NAME) != 0) return 2;
    library().load(KEY);
    if (terminals_made() != 0) return 10;
    library().save(4.0, KEY);
    if (terminals_made() != 0) return 11;
    const int own = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    if (own < 0 || terminals_made() != 1) return 12;
    return library().load(KEY) == 4.0 ? 0 : 13;
  });
  if (status == 77) GTEST_SKIP() << "no private /dev/pts here";
  EXPECT_NE(status, 10) << "a load opened /dev/ptmx through the link";
  EXPECT_NE(status, 11) << "a save opened /dev/ptmx through the link";
  EXPECT_NE(status, 12) << "the watch saw no terminal made by the test itself";
  EXPECT_EQ(status, 0);
}

// Where the system offers openat2, a load does not follow a link off the
// folder's file system (a mount that stopped answering would stall it);
// where openat2 is refused (an old kernel: ENOSYS, a sandbox: EPERM), a link
// within it still loads.
TEST(StoreObjects, LoadsFollowLinksOnlyWithinTheFoldersFileSystem) {
  NEEDS_ROOT();
  qc::ScratchFolder here;
  ASSERT_TRUE(qc::write_file("real", qc::saved_file(31)));
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  const int status = qc::in_child(20, [] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "elsewhere", "tmpfs", 0, "size=64k") != 0)
      return 77;
    if (!qc::write_file("elsewhere/real", qc::saved_file(32)) || symlink("elsewhere/real", NAME) != 0 ||
        symlink("real", "abc"))
      return 2;
    const bool offered = syscall(SYS_openat2, -1, "", nullptr, 0) != 0 && errno != ENOSYS;
    if (offered && library().load(KEY) != 0.0) return 10;
    return library().load("!\"#") == 31.0 ? 0 : 11;  // the name "abc"
  });
  if (status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_NE(status, 10) << "a load followed a link onto another file system";
  EXPECT_EQ(status, 0);
  for (int refusal : {ENOSYS, EPERM}) {
    const int refused = qc::in_child(10, [&] {
      if (!qc::refuse_call(SYS_openat2, refusal)) return 77;
      return library().load("!\"#") == 31.0 ? 0 : 1;
    });
    if (refused == 77) continue;  // no filter here (qemu-user)
    EXPECT_EQ(refused, 0) << "with openat2 refused (" << refusal << ") a link in the folder did not load";
  }
}

// The in-place fallback never writes a file the name did not hold alone: the
// folder's owner, another unprivileged user, keeps linking one of the saver's
// own files (outside the folder) at the store name and unlinking it, while
// the saver, who may not create files there, saves again and again.
TEST(StoreObjects, InPlaceWritesNothingWhereAnotherUserCanSwapNames) {
  NEEDS_ROOT();
  struct Setting {
    const char* path;
    std::string before;
    bool set(const std::string& value) { return qc::read_file(path, before) && qc::write_file(path, value); }
    ~Setting() {
      if (!before.empty()) qc::write_file(path, before);
    }
  } hardlinks{"/proc/sys/fs/protected_hardlinks", {}};
  if (!hardlinks.set("0\n")) GTEST_SKIP() << "fs.protected_hardlinks cannot be set here";
  qc::ScratchFolder here;
  const std::string precious = "the saver's own file\n";
  ASSERT_TRUE(qc::write_file("outside", precious));
  ASSERT_EQ(chown("outside", qc::NOBODY, qc::NOGROUP), 0);
  ASSERT_EQ(mkdir("shared", 0755), 0);
  ASSERT_EQ(chown("shared", qc::DAEMON, qc::DAEMON_GROUP), 0);
  const pid_t owner = fork();
  if (owner == 0) {
    alarm(60);
    qc::become(qc::DAEMON, qc::DAEMON_GROUP);
    if (chdir("shared") != 0) _exit(2);
    for (;;) {
      (void)!link("../outside", NAME);
      unlink(NAME);
    }
  }
  const int status = qc::in_child(60, [&] {
    qc::become(qc::NOBODY, qc::NOGROUP);
    if (chdir("shared") != 0) return 2;
    // Up to 20,000 saves or two seconds, whichever ends first (unfixed, the
    // race is won within a few hundred).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
      library().save(i, KEY);
      std::string now;
      if (!qc::read_file("../outside", now) || now != precious) return 1;
    }
    return 0;
  });
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  EXPECT_NE(status, -1) << "the saves did not end in time";
  EXPECT_EQ(status, 0) << "a save wrote into a file outside the folder";
  EXPECT_EQ(content_of("outside"), precious);
}

// A sticky shared folder (like /tmp) holding another user's store file: the
// saver may write the file but not replace it, so the value lands in place,
// where a load may see a mix (the contract says so), and the file keeps its
// owner. A folder of a third user, sticky or not, lets its owner swap names:
// nothing is written there. The saver's own file is replaced as anywhere.
TEST(StoreObjects, StickyFoldersAndOthersFiles) {
  NEEDS_ROOT();
  struct Case {
    const char* what;
    uid_t folder_owner;
    mode_t folder_mode;
    uid_t file_owner;
    double expected;  // after saving 2 over 1
    bool in_place;
  };
  const Case cases[] = {
      {"root's sticky folder, another user's file", 0, 01777, qc::DAEMON, 2.0, true},
      {"root's sticky folder, the saver's own file", 0, 01777, qc::NOBODY, 2.0, false},
      {"a third user's sticky folder, another user's file", qc::DAEMON, 01777, qc::DAEMON, 1.0, true},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_TRUE(qc::write_file(NAME, qc::saved_file(1)));
    ASSERT_EQ(chmod(NAME, 0666), 0);
    ASSERT_EQ(chown(NAME, c.file_owner, c.file_owner == qc::NOBODY ? qc::NOGROUP : qc::DAEMON_GROUP), 0);
    ASSERT_EQ(chown(".", c.folder_owner, c.folder_owner == 0 ? 0 : qc::DAEMON_GROUP), 0);
    ASSERT_EQ(chmod(".", c.folder_mode), 0);
    const ino_t inode = stat_of(NAME).st_ino;
    const int status = qc::in_child(10, [] {
      qc::become(qc::NOBODY, qc::NOGROUP);
      library().save(2.0, KEY);
      return 0;
    });
    EXPECT_EQ(status, 0) << c.what;
    EXPECT_EQ(library().load(KEY), c.expected) << c.what;
    if (c.expected == 2.0) {
      EXPECT_EQ(stat_of(NAME).st_ino == inode, c.in_place) << c.what;
      EXPECT_EQ(stat_of(NAME).st_uid, c.in_place ? c.file_owner : qc::NOBODY) << c.what;
    }
    EXPECT_EQ(qc::entries_here(), 1u) << c.what;
  }
}

// A replaced file keeps who may use it: its group, where the saver belongs
// to it, and its access ACL. The owner becomes the saver, and a group the
// saver does not belong to becomes the saver's.
TEST(StoreObjects, AReplaceKeepsTheGroupAndTheAcl) {
  NEEDS_ROOT_AND_SETFACL();
  struct Case {
    const char* what;
    gid_t group;
    mode_t mode;
    const char* acl;  // setfacl -m argument, or null
    bool group_kept;
  };
  const Case cases[] = {
      {"group games, which the saver belongs to", qc::GAMES, 0664, nullptr, true},
      {"writable by the saver through an ACL", qc::GAMES, 0644, "u:nobody:rw,g:daemon:r", true},
      {"group daemon, which the saver does not belong to", qc::DAEMON_GROUP, 0666, "u:daemon:rw", false},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_EQ(chown(".", qc::NOBODY, qc::NOGROUP), 0);
    ASSERT_TRUE(qc::write_file(NAME, qc::saved_file(1)));
    ASSERT_EQ(chown(NAME, qc::DAEMON, c.group), 0);
    ASSERT_EQ(chmod(NAME, c.mode), 0);
    if (c.acl) {
      ASSERT_EQ(std::system((std::string("setfacl -m ") + c.acl + " " + NAME).c_str()), 0) << c.what;
    }
    char acl_before[512], acl_after[512];
    const ssize_t before = getxattr(NAME, "system.posix_acl_access", acl_before, sizeof acl_before);
    const struct stat old = stat_of(NAME);
    const int status = qc::in_child(10, [] {
      qc::become(qc::NOBODY, qc::NOGROUP, {qc::GAMES});
      library().save(2.0, KEY);
      return 0;
    });
    ASSERT_EQ(status, 0) << c.what;
    const struct stat now = stat_of(NAME);
    EXPECT_EQ(library().load(KEY), 2.0) << c.what;
    EXPECT_NE(now.st_ino, old.st_ino) << c.what << ": not replaced, so nothing was carried";
    EXPECT_EQ(now.st_gid, c.group_kept ? old.st_gid : qc::NOGROUP) << c.what;
    EXPECT_EQ(now.st_mode, old.st_mode) << c.what;
    EXPECT_EQ(now.st_uid, qc::NOBODY) << c.what << ": a replacement belongs to the saver";
    const ssize_t after = getxattr(NAME, "system.posix_acl_access", acl_after, sizeof acl_after);
    EXPECT_EQ(after, before) << c.what << ": the ACL was not kept";
    if (before > 0 && after == before) {
      EXPECT_EQ(std::memcmp(acl_before, acl_after, static_cast<std::size_t>(before)), 0) << c.what;
    }
  }
}

// A file the caller may write but not read (mode 0222) cannot be seen to
// hold the value already, so every save rewrites it, keeping its mode, and
// never reads a descriptor that is not open.
TEST(StoreObjects, AWriteOnlyFileIsRewrittenWithoutReadingIt) {
  NEEDS_ROOT();
  qc::ScratchFolder here;
  ASSERT_EQ(chown(".", qc::NOBODY, qc::NOGROUP), 0);
  const std::string five = qc::saved_file(5);
  ASSERT_TRUE(qc::write_file(NAME, five));
  ASSERT_EQ(chown(NAME, qc::NOBODY, qc::NOGROUP), 0);
  ASSERT_EQ(chmod(NAME, 0222), 0);
  for (double value : {5.0, 6.0}) {
    const ino_t inode = stat_of(NAME).st_ino;
    const int status = qc::in_child(10, [&] {
      qc::become(qc::NOBODY, qc::NOGROUP);
      (void)qc::die_on_call(SYS_read, -1);  // where no filter can be had (qemu-user), unwatched
      library().save(value, KEY);
      return 0;
    });
    ASSERT_EQ(status, 0) << "a save of " << value << " read a descriptor that was not open";
    EXPECT_EQ(stat_of(NAME).st_mode & 07777, 0222u);
    EXPECT_EQ(library().load(KEY), value);
    EXPECT_NE(stat_of(NAME).st_ino, inode) << "the unreadable file was not rewritten by a save of " << value;
  }
  EXPECT_EQ(qc::entries_here(), 1u);
}

// A replaced file is never, at any instant, more accessible than the old one.
// The saver (nobody, also in group games) replaces files that a reader (user
// daemon in nobody's own group, the group a new file of the saver's gets)
// may not read; the folder's default ACL gives the reader read and write
// access to new files. The save is held at every step from the temporary file's
// making to its rename (group, ACL, mode, data, flush, rename), and each
// time the reader tries to open the temporary file; then the store file.
TEST(StoreObjects, AReplaceIsNeverMoreAccessibleThanTheOldFile) {
  NEEDS_ROOT_AND_SETFACL();
  struct Case {
    const char* what;
    gid_t group;
    mode_t mode;
    mode_t mode_after;  // the group class keeps no more than others have where the group cannot be carried
    gid_t group_after;
  };
  const Case cases[] = {
      {"group games, mode 0640, its ACL removed (setfacl -b)", qc::GAMES, 0640, 0640, qc::GAMES},
      {"group daemon, which the saver does not belong to, mode 0640", qc::DAEMON_GROUP, 0640, 0600, qc::NOGROUP},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_EQ(chown(".", qc::NOBODY, qc::NOGROUP), 0);
    ASSERT_EQ(chmod(".", 0755), 0);
    ASSERT_EQ(std::system("setfacl -d -m u:daemon:rw,g::r,o::- ."), 0) << "no default ACL here";
    ASSERT_TRUE(qc::write_file(NAME, qc::saved_file(1)));
    ASSERT_EQ(std::system((std::string("setfacl -b ") + NAME).c_str()), 0);
    ASSERT_EQ(chown(NAME, qc::NOBODY, c.group), 0);
    ASSERT_EQ(chmod(NAME, c.mode), 0);
    // The reader answers each request: 'r' it could open the temporary file
    // (or, asked for 's', the store file), 'x' it could not, 'n' no file.
    int ask[2], answer[2];
    ASSERT_EQ(pipe(ask), 0);
    ASSERT_EQ(pipe(answer), 0);
    const pid_t reader = fork();
    if (reader == 0) {
      alarm(30);
      close(ask[1]);
      close(answer[0]);
      qc::become(qc::DAEMON, qc::NOGROUP);
      for (char request; read(ask[0], &request, 1) == 1;) {
        std::string target = request == 's' ? NAME : "";
        if (request != 's')
          if (DIR* dir = opendir(".")) {
            while (const dirent* e = readdir(dir))
              if (std::strncmp(e->d_name, ".quelbo-", 8) == 0) target = e->d_name;
            closedir(dir);
          }
        const int fd = target.empty() ? -1 : open(target.c_str(), O_RDONLY | O_NONBLOCK);
        const char reply = target.empty() ? 'n' : fd >= 0 ? 'r' : 'x';
        if (fd >= 0) close(fd);
        if (write(answer[1], &reply, 1) != 1) break;
      }
      _exit(0);
    }
    const std::vector<long> steps = qc::joined(
        qc::joined(qc::fchown_calls(), {SYS_fsetxattr, SYS_fchmod, SYS_write, SYS_fdatasync}), qc::rename_calls());
    const int status = qc::in_child(20, [&] {
      qc::become(qc::NOBODY, qc::NOGROUP, {qc::GAMES});
      int read_at = 0, refused = 0;
      if (!qc::hold_calls(steps, [&](long) {
            char reply = 0;
            if (write(ask[1], "t", 1) != 1 || read(answer[0], &reply, 1) != 1) return;
            read_at += reply == 'r';
            refused += reply == 'x';
          }))
        return 77;
      library().save(2.0, KEY);
      return read_at > 0 ? 1 : refused < 4 ? 2 : 0;
    });
    char after = 0;
    const bool asked = write(ask[1], "s", 1) == 1 && read(answer[0], &after, 1) == 1;
    close(ask[1]);
    waitpid(reader, nullptr, 0);
    for (int fd : {ask[0], answer[0], answer[1]}) close(fd);
    if (status == 77) GTEST_SKIP() << "no system-call filter can be had here (another architecture, qemu-user)";
    EXPECT_NE(status, 1) << c.what << ": the reader opened the temporary file";
    EXPECT_NE(status, 2) << c.what << ": the save was not seen at its steps";
    EXPECT_EQ(status, 0) << c.what;
    EXPECT_TRUE(asked && after == 'x') << c.what << ": the reader may read the replaced file (" << after << ")";
    const struct stat now = stat_of(NAME);
    EXPECT_EQ(library().load(KEY), 2.0) << c.what;
    EXPECT_EQ(now.st_mode & 07777, c.mode_after) << c.what;
    EXPECT_EQ(now.st_gid, c.group_after) << c.what;
    char acl[512];
    EXPECT_LT(getxattr(NAME, "system.posix_acl_access", acl, sizeof acl), 0)
        << c.what << ": the folder's default ACL came in where the old file had none";
    EXPECT_EQ(qc::entries_here(), 1u) << c.what;
  }
}

// ---- Leases ------------------------------------------------------------------
// A file server holds a lease on a file it serves (SMB oplocks, NFS
// delegations; F_SETLEASE on Linux): an open that conflicts with it fails at
// once without waiting (O_NONBLOCK) and the holder is told to let go. A load
// waits for that, about a second at most, then reads the value.

TEST(StoreObjects, LoadsWaitForALeaseToBeBroken) {
  struct Case {
    const char* what;
    int release_ms;  // -1: never
    double expected;
    int least_ms;  // the load waited at least this long; a slow machine only adds
  };
  // No upper bound in time: the child's 10 s limit is what "bounded" means
  // here, and a busy or emulated machine must not fail the test.
  const Case cases[] = {
      {"a holder that lets go after 200 ms", 200, 31.0, 150},
      {"a holder that lets go after 700 ms", 700, 31.0, 650},
      {"a holder that keeps its lease", -1, 0.0, 900},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_TRUE(qc::write_file(NAME, qc::saved_file(31)));
    qc::LeaseHolder holder(F_WRLCK, c.release_ms);
    if (!holder.held) GTEST_SKIP() << "no lease can be had on a file here (fs.leases-enable, or the file system)";
    const auto start = std::chrono::steady_clock::now();
    const int status = qc::in_child(10, [] { return static_cast<int>(library().load(KEY)); });
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status, static_cast<int>(c.expected)) << c.what << (status < 0 ? ": the load hung" : ": wrong value");
    EXPECT_GE(ms, c.least_ms) << c.what << ": the load did not wait for the holder";
  }
}

}  // namespace
