// SPDX-License-Identifier: Zlib
//
// A save never destroys the previous value: faults come from the operating
// system itself (file-size limits, SIGKILL, real concurrency, interrupted
// system calls), against the library loaded as a host loads it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cases/fault_tests.h"
#include "cases/syscall_filter.h"

namespace qc = quelbo_cases;

namespace {

using qc::content_of;
using qc::is_known;
using qc::KEY;
using qc::KNOWN;
using qc::library;
using qc::NAME;

TEST(SafeSave, SizeLimitMidSaveKeepsThePreviousValue) {
  qc::ScratchFolder here;
  library().save(-2147483648.0, KEY);
  const std::string before = content_of(NAME);
  const int status = qc::in_child(60, [] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{40, 40};  // less than any value file
    setrlimit(RLIMIT_FSIZE, &limit);
    library().save(1.0, KEY);
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(content_of(NAME), before);
  EXPECT_EQ(library().load(KEY), -2147483648.0);
  EXPECT_EQ(qc::entries_here(), 1u) << "a temporary file was left behind";
}

TEST(SafeSave, ConcurrentSaversAndLoadersSeeOnlySavedValues) {
  qc::ScratchFolder here;
  library().save(KNOWN[0], KEY);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // Three saver and three loader processes of two threads each; a loader
  // exits non-zero if any load was not one of the saved values. The children
  // are forked from this one thread, before any thread of theirs exists.
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    const bool saver = i % 2 == 0;
    const pid_t pid = fork();
    if (pid == 0) {
      std::atomic<int> bad{0};
      auto work = [&](unsigned seed) {
        for (unsigned n = seed; std::chrono::steady_clock::now() < deadline; ++n) {
          if (saver) {
            library().save(KNOWN[n % KNOWN.size()], KEY);
          } else if (!is_known(library().load(KEY))) {
            ++bad;
          }
        }
      };
      std::thread a(work, 0), b(work, 5);
      a.join();
      b.join();
      _exit(bad.load() == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failed, 0) << "a load returned a value that was never saved";
  EXPECT_TRUE(is_known(library().load(KEY)));
  EXPECT_EQ(qc::entries_here(), 1u);
}

TEST(SafeSave, SaverKilledMidLoopLeavesALoadableValue) {
  qc::ScratchFolder here;
  library().save(KNOWN[0], KEY);
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (unsigned i = 0;; ++i) library().save(KNOWN[i % KNOWN.size()], KEY);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + 731 * round));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(is_known(library().load(KEY))) << "round " << round;
  }
}

TEST(SafeSave, LinksAreReplacedNotFollowed) {
  qc::ScratchFolder here;
  ASSERT_TRUE(qc::write_file("target", "untouched"));
  ASSERT_EQ(symlink("target", NAME), 0);
  library().save(5.0, KEY);
  EXPECT_EQ(content_of("target"), "untouched");
  struct stat st {};
  ASSERT_EQ(lstat(NAME, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(library().load(KEY), 5.0);
}

// A signal may interrupt a system call before it does anything (EINTR):
// every call of a save and a load is retried then. Here the first attempt of
// each call fails so, a replace, an unchanged save, a write in place and a
// load among them, and each must still do its whole work.
TEST(SafeSave, InterruptedSystemCallsAreRetried) {
  struct Case {
    const char* what;
    bool folder_refuses_new_files;  // so the save writes in place
  };
  const Case cases[] = {{"a replace", false}, {"a write in place", true}};
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    library().save(-2147483648.0, KEY);
    if (geteuid() == 0) (void)!chown(".", qc::NOBODY, qc::NOGROUP), (void)!chown(NAME, qc::NOBODY, qc::NOGROUP);
    if (c.folder_refuses_new_files) chmod(".", 0555);
    const int status = qc::in_child(20, [] {
      qc::become_nobody();
      if (!qc::interrupt_first_attempts()) return 77;
      library().save(2.0, KEY);
      library().save(2.0, KEY);  // unchanged
      return library().load(KEY) == 2.0 ? 0 : 1;
    });
    chmod(".", 0755);
    if (status == 77) GTEST_SKIP() << "no system-call filter can be had here (another architecture, qemu-user)";
    EXPECT_EQ(status, 0) << c.what << (status < 0 ? ": hung or died" : ": an interrupted call was not retried");
    EXPECT_EQ(content_of(NAME), qc::saved_file(2)) << c.what;
    EXPECT_EQ(qc::entries_here(), 1u) << c.what;
  }
}

// ---- The tidy protocol -------------------------------------------------------
// `quelbo tidy` removes a temporary file only when it is older than a minute
// and it can take an exclusive flock on it without waiting. A save holds
// that lock from the moment its temporary file exists until after the
// rename, however long its flush takes; a killed save's lock goes with it.

// The temporary files in the current folder.
std::vector<std::string> temporary_files() {
  std::vector<std::string> found;
  if (DIR* dir = opendir(".")) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(".quelbo-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
        found.push_back(name);
    }
    closedir(dir);
  }
  return found;
}

// What tidy would find of the one temporary file: 'h' held (its lock cannot
// be had at once), 'f' free, 'n' no temporary file, '?' something else.
char tidy_sees() {
  const std::vector<std::string> temps = temporary_files();
  if (temps.size() != 1) return temps.empty() ? 'n' : '?';
  const int fd = open(temps[0].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return '?';
  const int locked = flock(fd, LOCK_EX | LOCK_NB);
  const char seen = locked == 0 ? 'f' : errno == EWOULDBLOCK ? 'h' : '?';
  close(fd);  // lets go of a lock taken here
  return seen;
}

// The calls a save flushes its temporary file with.
const std::vector<long> FLUSH_CALLS = {SYS_fdatasync, SYS_fsync};

TEST(SafeSave, ASaveHoldsItsTemporaryFileUntilTheRename) {
  qc::ScratchFolder here;
  library().save(1.0, KEY);
  int seen[2];
  ASSERT_EQ(pipe(seen), 0);
  // Held in its flush for a second and a half (a slow disk), then at its
  // rename: each time tidy looks, as it would at a file of any age.
  const int status = qc::in_child(20, [&] {
    close(seen[0]);
    if (!qc::hold_calls(qc::joined(FLUSH_CALLS, qc::rename_calls()), [&](long nr) {
          const bool rename = qc::is_among(nr, qc::rename_calls());
          if (!rename) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          const char record[2] = {rename ? 'R' : 'F', tidy_sees()};
          (void)!write(seen[1], record, sizeof record);
        }))
      return 77;
    library().save(2.0, KEY);
    return 0;
  });
  close(seen[1]);
  char buf[64];
  std::string record;
  for (ssize_t n; (n = read(seen[0], buf, sizeof buf)) > 0;) record.append(buf, static_cast<std::size_t>(n));
  close(seen[0]);
  if (status == 77) GTEST_SKIP() << "no system-call filter can be had here (another architecture, qemu-user)";
  ASSERT_EQ(status, 0) << "the save hung or died";
  EXPECT_EQ(record, "FhRh") << "F: at the flush, R: at the rename; h: held, f: free (tidy would remove it), n: none";
  EXPECT_EQ(library().load(KEY), 2.0);
  EXPECT_EQ(qc::entries_here(), 1u);
}

// Another machine's tidy cannot see a lock taken here: where it removed a
// save's temporary file during the flush, the rename finds it gone and the
// save starts over with a new one, and the value lands.
TEST(SafeSave, ASaveWhoseTemporaryFileWentStartsOver) {
  qc::ScratchFolder here;
  library().save(1.0, KEY);
  const int status = qc::in_child(20, [&] {
    bool removed = false;
    if (!qc::hold_calls(FLUSH_CALLS, [&](long) {
          if (removed) return;
          for (const auto& e : std::filesystem::directory_iterator("."))
            if (e.path().filename().string().rfind(".quelbo-", 0) == 0) std::filesystem::remove(e.path());
          removed = true;
        }))
      return 77;
    library().save(2.0, KEY);
    return removed ? 0 : 3;
  });
  if (status == 77) GTEST_SKIP() << "no system-call filter can be had here (another architecture, qemu-user)";
  ASSERT_EQ(status, 0) << "the save hung, died or never flushed";
  EXPECT_EQ(library().load(KEY), 2.0);
  EXPECT_EQ(qc::entries_here(), 1u);
}

TEST(SafeSave, AKilledSavesTemporaryFileIsFreeToTidy) {
  qc::ScratchFolder here;
  library().save(1.0, KEY);
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  const pid_t saver = fork();
  if (saver == 0) {
    alarm(20);
    close(held[0]);
    if (!qc::hold_calls(FLUSH_CALLS, [&](long) {
          (void)!write(held[1], "h", 1);
          for (;;) pause();  // the flush never ends: the save is killed in it
        }))
      _exit(77);
    library().save(2.0, KEY);
    _exit(0);
  }
  close(held[1]);
  char c = 0;
  const bool was_held = read(held[0], &c, 1) == 1;
  close(held[0]);
  const char while_alive = was_held ? tidy_sees() : 0;
  kill(saver, SIGKILL);
  int status = 0;
  waitpid(saver, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no system-call filter can be had here (another architecture, qemu-user)";
  ASSERT_TRUE(was_held) << "the save never reached its flush";
  EXPECT_EQ(while_alive, 'h') << "a save in its flush did not hold its temporary file";
  EXPECT_EQ(tidy_sees(), 'f') << "the killed save's leftover cannot be tidied";
  EXPECT_EQ(library().load(KEY), 1.0) << "the killed save's value landed";
}

}  // namespace
