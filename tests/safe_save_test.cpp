// SPDX-License-Identifier: Zlib
//
// A save never destroys the previous value: faults come from the operating
// system itself (file-size limits, SIGKILL, real concurrency, interrupted
// system calls), against the library loaded as a host loads it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
    EXPECT_EQ(content_of(NAME), qc::value_file(qc::scramble("2"))) << c.what;
    EXPECT_EQ(qc::entries_here(), 1u) << c.what;
  }
}

}  // namespace
