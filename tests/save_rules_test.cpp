// SPDX-License-Identifier: Zlib
//
// Rules a save keeps where the host or the system moves under it: a host
// that changes its working folder meanwhile, an append-only folder, a lease
// another program holds on the file, a saver in many groups. Real OS
// objects, each save that could hang in a child process under a time bound.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>  // FS_IOC_GETFLAGS, FS_APPEND_FL
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cases/fault_tests.h"
#include "cases/lease_holder.h"

namespace qc = quelbo_cases;

namespace {

using qc::content_of;
using qc::KEY;
using qc::library;
using qc::NAME;
using qc::stat_of;

#define NEEDS_ROOT(why) \
  if (geteuid() != 0) GTEST_SKIP() << "needs root " << why << " (CI runs as root)"

bool is_temporary(const std::string& name) {
  return name.rfind(".quelbo-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// The names in a folder, but "." and "..".
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

std::size_t temporaries_in(const std::string& folder) {
  std::size_t n = 0;
  for (const std::string& name : names_in(folder)) n += is_temporary(name);
  return n;
}

// Whether bytes are the whole file a save of one of values writes.
bool is_saved_file_of(const std::string& bytes, const std::vector<double>& values) {
  for (double v : values)
    if (bytes == qc::saved_file(static_cast<long long>(v))) return true;
  return false;
}

// ---- The folder a save began in ----------------------------------------------
// A host's file dialog changes the process's working folder from another
// thread whenever the user browses. Each save must make, write and rename
// its temporary file in one folder, the one current when it began: a
// temporary file made in one folder and renamed by a relative name in the
// other stays behind, and a value lands where it was never saved.

TEST(SaveRules, ASaveHoldsItsFolderWhileAnotherThreadChangesTheWorkingFolder) {
  qc::ScratchFolder here;
  const std::string folders[2] = {(here.path() / "a").string(), (here.path() / "b").string()};
  for (const std::string& f : folders) ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
  const char* const keys[] = {"100", "101", "102"};
  constexpr int SAVES_PER_THREAD = 400;  // a save that loses its folder does so about half the time
  const int status = qc::in_child(60, [&] {
    if (chdir(folders[0].c_str()) != 0) return 2;
    std::atomic<int> saving{3};
    std::vector<std::thread> savers;
    for (const char* key : keys) {
      savers.emplace_back([&, key] {
        for (int i = 0; i < SAVES_PER_THREAD; ++i) library().save(qc::KNOWN[i % qc::KNOWN.size()], key);
        --saving;
      });
    }
    // Back and forth as fast as it goes, as long as anyone saves.
    for (unsigned n = 0; saving.load() > 0; ++n)
      if (chdir(folders[n % 2].c_str()) != 0) return 3;
    for (std::thread& t : savers) t.join();
    return 0;
  });
  ASSERT_EQ(status, 0) << (status < 0 ? "the saves did not end in time" : "the folders could not be entered");
  std::size_t value_files = 0;
  for (const std::string& f : folders) {
    EXPECT_EQ(temporaries_in(f), 0u) << f << ": temporary files were left behind";
    for (const std::string& name : names_in(f)) {
      if (is_temporary(name)) continue;
      const bool a_store_name =
          name == qc::store_name(keys[0]) || name == qc::store_name(keys[1]) || name == qc::store_name(keys[2]);
      EXPECT_TRUE(a_store_name) << f << ": " << name << " was never saved";
      EXPECT_TRUE(is_saved_file_of(content_of((f + "/" + name).c_str()), qc::KNOWN))
          << f << "/" << name << " is not a complete value file of a saved value";
      ++value_files;
    }
  }
  EXPECT_GE(value_files, 3u) << "a key's saves landed nowhere";
}

// ---- An append-only folder -----------------------------------------------------
// In a folder with the append-only attribute names can be made but not
// renamed or removed, by root too: a temporary file made there could never
// go. A save there leaves none, and a key that had a value keeps one.

// Sets or clears a folder's append-only attribute; false where the file
// system does not take it (or the caller may not set it).
bool set_append_only(const char* folder, bool on) {
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

// Runs body in a child under a time bound: what it reports ("" when all
// held), or that it hung or died.
std::string child_report(unsigned seconds, const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const int status = qc::in_child(seconds, [&] {
    close(out[0]);
    const std::string report = body();
    return write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
  });
  close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  return status == 0 ? report : "the child hung or died (" + std::to_string(status) + ")";
}

constexpr char SKIP[] = "skip: ";

TEST(SaveRules, AnAppendOnlyFolderKeepsNoTemporaryFile) {
  NEEDS_ROOT("to set the append-only attribute");
  qc::ScratchFolder here;
  ASSERT_EQ(mkdir("held", 0755), 0);
  const char* const new_key = "013";
  // In a mount namespace of the child's own, should the scratch folder's
  // file system not take the attribute: a tmpfs (Linux 6.0 and later).
  const std::string report = child_report(30, [&]() -> std::string {
    if (!set_append_only("held", true) || !set_append_only("held", false)) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "held", "tmpfs", 0, "size=1m,mode=0755") != 0 || !set_append_only("held", true) ||
          !set_append_only("held", false))
        return std::string(SKIP) + "neither the scratch folder's file system nor tmpfs takes the append-only attribute";
    }
    const struct {
      const char* what;
      bool as_nobody;  // in a folder of its own
    } savers[] = {{"root", false}, {"nobody, in its own folder", true}};
    std::string report;
    for (const auto& s : savers) {
      const std::string folder = std::string("held/") + (s.as_nobody ? "nobody" : "root");
      const std::string file = folder + "/" + NAME;
      if (mkdir(folder.c_str(), 0755) != 0 || !qc::write_file(file, qc::saved_file(1))) return "no folder";
      if (s.as_nobody &&
          (chown(folder.c_str(), qc::NOBODY, qc::NOGROUP) != 0 || chown(file.c_str(), qc::NOBODY, qc::NOGROUP) != 0))
        return "no folder of nobody's";
      if (!set_append_only(folder.c_str(), true)) return "the attribute could not be set again";
      const int status = qc::in_child(10, [&] {
        if (s.as_nobody) qc::become_nobody();
        if (chdir(folder.c_str()) != 0) return 2;
        library().save(2.0, KEY);
        library().save(3.0, new_key);
        return 0;
      });
      const std::string who = std::string("saved by ") + s.what + ": ";
      if (status != 0) report += who + (status < 0 ? "a save hung or died; " : "the folder could not be entered; ");
      if (const std::size_t n = temporaries_in(folder)) report += who + std::to_string(n) + " temporary files left; ";
      if (!is_saved_file_of(content_of(file.c_str()), {1.0, 2.0})) report += who + "the key that had a value lost it; ";
      const std::string new_file = folder + "/" + qc::store_name(new_key);
      if (access(new_file.c_str(), F_OK) == 0 && !is_saved_file_of(content_of(new_file.c_str()), {3.0}))
        report += who + "the new key's file is not its value file; ";
    }
    return report;
  });
  // Cleared here, so the scratch folder can go even after a child that hung
  // (a tmpfs went with the child's mount namespace).
  for (const char* folder : {"held/root", "held/nobody"}) set_append_only(folder, false);
  if (report.rfind(SKIP, 0) == 0) GTEST_SKIP() << report.substr(sizeof SKIP - 1);
  EXPECT_EQ(report, "");
}

// ---- Leases ----------------------------------------------------------------------
// A file server holds a lease on a file it serves (oplocks, delegations;
// F_SETLEASE on Linux). A save that would write the bytes already there
// writes nothing, lease or not: it waits for a holder that lets go when
// asked, about a second at most, and reads the file before anything else.

TEST(SaveRules, ASameValueSaveUnderALeaseWritesNothing) {
  struct Case {
    const char* what;
    int type;
    int release_ms;  // -1: never
  };
  const Case cases[] = {
      {"a write lease, let go at once when asked", F_WRLCK, 0},
      {"a write lease, let go 300 ms after being asked", F_WRLCK, 300},
      {"a read lease", F_RDLCK, 0},
      // Beyond the save's wait: the save must still end, and the value stand.
      {"a write lease kept", F_WRLCK, -1},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_TRUE(qc::write_file(NAME, qc::saved_file(5)));
    qc::age_folder(NAME);  // the file's times, set long ago
    const struct stat before = stat_of(NAME);
    int status = 0;
    {
      qc::LeaseHolder holder(c.type, c.release_ms);
      if (!holder.held) GTEST_SKIP() << "no lease can be had on a file here (fs.leases-enable, or the file system)";
      status = qc::in_child(10, [] {
        library().save(5.0, KEY);
        return 0;
      });
    }
    EXPECT_EQ(status, 0) << c.what << ": the save hung or died";
    const struct stat after = stat_of(NAME);
    if (c.release_ms >= 0) {
      EXPECT_EQ(after.st_ino, before.st_ino) << c.what << ": the file was replaced";
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.what << ": the file was written";
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.what << ": the file was written";
    }
    EXPECT_EQ(content_of(NAME), qc::saved_file(5)) << c.what;
    EXPECT_EQ(qc::entries_here(), 1u) << c.what;
  }
}

// ---- Many groups ---------------------------------------------------------------
// Whether the permission bits let a saver write another user's file turns
// on whether the saver belongs to the file's group, among all its
// supplementary groups, however many (the system allows 65536).

TEST(SaveRules, ASaverInManyGroupsIsJudgedByAllOfThem) {
  NEEDS_ROOT("to become a user in 100 groups");
  // Group ids that need no entry; the saver is in the first hundred.
  constexpr gid_t FIRST = 61000;
  constexpr int GROUPS = 100;
  constexpr gid_t EIGHTIETH = FIRST + 79;
  constexpr gid_t NOT_THE_SAVERS = FIRST + 500;
  struct Case {
    const char* what;
    gid_t group;
    mode_t mode;
    bool lands;
  };
  const Case cases[] = {
      {"its 80th group may write (0660)", EIGHTIETH, 0660, true},
      {"others may write, and the saver is not in the group (0606)", NOT_THE_SAVERS, 0606, true},
      {"others may write, but the saver's 80th group may not (0606)", EIGHTIETH, 0606, false},
      {"a group the saver is not in may write (0660)", NOT_THE_SAVERS, 0660, false},
      {"only the owner may write (0640, its 80th group)", EIGHTIETH, 0640, false},
      {"only the owner may write (0640, a group the saver is not in)", NOT_THE_SAVERS, 0640, false},
  };
  for (const Case& c : cases) {
    qc::ScratchFolder here;
    ASSERT_EQ(chown(".", qc::NOBODY, qc::NOGROUP), 0);
    ASSERT_TRUE(qc::write_file(NAME, qc::saved_file(1)));
    ASSERT_EQ(chown(NAME, qc::DAEMON, c.group), 0);
    ASSERT_EQ(chmod(NAME, c.mode), 0);
    const ino_t inode = stat_of(NAME).st_ino;
    const int status = qc::in_child(10, [] {
      std::vector<gid_t> groups;
      for (int i = 0; i < GROUPS; ++i) groups.push_back(FIRST + static_cast<gid_t>(i));
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(qc::NOGROUP) != 0 || setuid(qc::NOBODY) != 0)
        return 99;
      library().save(2.0, KEY);
      return 0;
    });
    ASSERT_EQ(status, 0) << c.what << (status == 99 ? ": could not become the saver" : ": the save hung or died");
    EXPECT_EQ(library().load(KEY), c.lands ? 2.0 : 1.0) << c.what;
    if (!c.lands) {
      EXPECT_EQ(stat_of(NAME).st_ino, inode) << c.what << ": a file the saver may not write was replaced";
    }
    EXPECT_EQ(qc::entries_here(), 1u) << c.what;
  }
}

}  // namespace
