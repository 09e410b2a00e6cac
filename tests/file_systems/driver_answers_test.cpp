// SPDX-License-Identifier: Zlib
//
// Saves and loads on FUSE file systems that answer as drivers do where a
// save could drop a value: driver_fs, the tests' own passthrough file
// system, each of whose options imitates one driver's answer (names
// refused, permission changes refused or ignored, short reads, stale opens,
// a slow server; see driver_fs.c), and Debian's real FUSE drivers (bindfs
// with its refusals, fusefat on a FAT image, gocryptfs). The library is
// opened as a host opens it. Each mount is made for the test and undone
// with it (lazily, so a mount that stopped answering cannot hold the run);
// every call into a mount runs in a child under a time bound. Skipped, with
// the reason, without root, FUSE or the driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cases/fault_tests.h"
#include "cases/shell.h"

namespace qc = quelbo_cases;
namespace fs = std::filesystem;

namespace {

using qc::have;
using qc::library;
using qc::run;

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Whether a file system is mounted at folder, as the system's mount table
// says: the mount itself is never asked.
bool mounted_at(const fs::path& folder) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && point == folder.string()) return true;
  }
  return false;
}

enum class Driver { DRIVER_FS, BINDFS, FUSEFAT, GOCRYPTFS };

struct Program {
  const char* name;
  const char* missing;  // why a test cannot run without it
};

Program program_of(Driver driver) {
  switch (driver) {
    case Driver::DRIVER_FS:
      return {QUELBO_DRIVER_FS,
              "driver_fs was not built: libfuse3 was not found by pkg-config (apt-get install "
              "libfuse3-dev pkgconf), or this tree is another architecture's"};
    case Driver::BINDFS:
      return {"bindfs", "bindfs is not installed (apt-get install bindfs)"};
    case Driver::FUSEFAT:
      return {"fusefat", "fusefat or mkfs.vfat is not installed (apt-get install fusefat dosfstools)"};
    case Driver::GOCRYPTFS:
      return {"gocryptfs", "gocryptfs is not installed (apt-get install gocryptfs)"};
  }
  return {"", ""};
}

// A FUSE mount in a scratch folder of its own: `backing` (the folder
// driver_fs and bindfs pass through to, gocryptfs's encrypted folder) and
// `mount`. Made in two steps, so that files can be put in the backing folder
// before the kernel caches anything of it: construct, then start().
class FuseMount {
 public:
  // options: driver_fs's -o options, or the driver's own command-line
  // options.
  FuseMount(Driver driver, std::string options) : driver_(driver), options_(std::move(options)) {
    if (geteuid() != 0) {
      why_not_ = "needs root for FUSE mounts (CI runs as root)";
      return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why_not_ = "no /dev/fuse here";
      return;
    }
    const Program program = program_of(driver);
    if (!*program.name || !have(program.name) || (driver == Driver::FUSEFAT && !have("mkfs.vfat"))) {
      why_not_ = program.missing;
      return;
    }
    std::string base = (fs::temp_directory_path() / "quelbo-driver-XXXXXX").string();
    if (!mkdtemp(base.data())) {
      why_not_ = "no scratch folder";
      return;
    }
    root_ = fs::canonical(base);
    fs::permissions(root_, fs::perms(0755));
    fs::create_directory(backing());
    fs::create_directory(path());
  }

  ~FuseMount() {
    if (root_.empty()) return;
    int status;
    if (mounted_at(path()))
      run("timeout 20 fusermount3 -uz " + quoted(path().string()) + " 2>&1 || timeout 20 umount -l " +
              quoted(path().string()) + " 2>&1",
          status);
    if (daemon_ > 0) {
      // Unmounted, the fixture ends by itself; one that does not is ended.
      int waited = 0;
      while (waitpid(daemon_, &status, WNOHANG) == 0 && waited++ < 100) usleep(100000);
      if (waited > 100) {
        kill(daemon_, SIGKILL);
        waitpid(daemon_, &status, 0);
      }
    }
    std::error_code ec;
    if (!mounted_at(path())) fs::remove_all(root_, ec);
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  fs::path backing() const { return root_ / "backing"; }
  fs::path path() const { return root_ / "mount"; }
  // driver_fs's log of the requests it served.
  fs::path log() const { return root_ / "requests"; }
  const std::string& why_not() const { return why_not_; }

  // Mounts; false, with why_not(), when the mount cannot be had.
  bool start() {
    if (!why_not_.empty()) return false;
    const std::string backing_folder = quoted(backing().string()), mount = quoted(path().string());
    const std::string image = quoted((root_ / "fat.img").string()), password = (root_ / "password").string();
    // The drivers that go into the background keep their output open: it goes
    // to a file, which a pipe's reader would wait on for ever.
    const std::string out = quoted((root_ / "driver.out").string());
    std::string said;
    int status = -1;
    switch (driver_) {
      case Driver::DRIVER_FS:
        said = start_driver_fs();
        status = said.empty() ? 0 : 1;
        break;
      case Driver::BINDFS:
        run("timeout 30 bindfs " + options_ + " " + backing_folder + " " + mount + " >" + out + " 2>&1", status);
        break;
      case Driver::FUSEFAT:
        run("truncate -s 16M " + image + " && timeout 30 mkfs.vfat " + image + " >" + out +
                " 2>&1 && timeout 30 fusefat " + options_ + " -o rw+ " + image + " " + mount + " >" + out + " 2>&1",
            status);
        break;
      case Driver::GOCRYPTFS:
        // A password of the test's own, read from a file.
        qc::write_file(password, "the test's own password\n");
        run("timeout 30 gocryptfs -init -q -passfile " + quoted(password) + " " + backing_folder + " >" + out +
                " 2>&1 && timeout 30 gocryptfs -q -nosyslog -passfile " + quoted(password) + " " + options_ + " " +
                backing_folder + " " + mount + " >" + out + " 2>&1",
            status);
        break;
    }
    if (driver_ != Driver::DRIVER_FS) qc::read_file((root_ / "driver.out").string(), said);
    if (status != 0 || !mounted_at(path())) {
      why_not_ = "the mount could not be had: " + said;
      return false;
    }
    return true;
  }

 private:
  // Runs driver_fs in the foreground, its requests logged; waits until it
  // has mounted. What went wrong, or "".
  std::string start_driver_fs() {
    const std::string options = options_ + (options_.empty() ? "" : ",") + "log=" + log().string();
    const std::string said = (root_ / "driver_fs.out").string();
    daemon_ = fork();
    if (daemon_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test killed at its bound takes its mount with it
      const int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
      }
      execl(QUELBO_DRIVER_FS, "driver_fs", backing().c_str(), path().c_str(), "-o", options.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status;
    for (int i = 0; i < 200; ++i) {
      if (mounted_at(path())) return "";
      if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = -1;
        break;
      }
      usleep(50000);
    }
    std::string out;
    qc::read_file(said, out);
    return "driver_fs -o " + options + ": " + (out.empty() ? "not mounted within 10 s" : out);
  }

  Driver driver_;
  std::string options_;
  fs::path root_;
  std::string why_not_;
  pid_t daemon_ = -1;
};

#define START(mount) \
  if (!(mount).start()) GTEST_SKIP() << (mount).why_not()

// What a child found: what did not hold (one line each; "" when all held),
// and figures it measured.
struct Findings {
  std::string failures;
  std::map<std::string, long> figures;
  void expect(bool holds, const std::string& what) {
    if (!holds) failures += what + "\n";
  }
};

// Runs body in folder, in a child under a time bound with the umask 022,
// and gives what it found (a child that did not finish, among it).
Findings in_folder(const fs::path& folder, unsigned seconds, const std::function<void(Findings&)>& body) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) return {"no pipe\n", {}};
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    alarm(seconds);
    umask(022);
    Findings found;
    if (chdir(folder.c_str()) != 0)
      found.failures = "cannot enter " + folder.string() + "\n";
    else
      body(found);
    std::string report;
    std::istringstream failures(found.failures);
    for (std::string line; std::getline(failures, line);) report += "F " + line + "\n";
    for (const auto& [name, value] : found.figures) report += "N " + name + " " + std::to_string(value) + "\n";
    for (std::size_t at = 0; at < report.size();) {
      const ssize_t n = write(channel[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(channel[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = read(channel[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Findings found;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("F ", 0) == 0) found.failures += line.substr(2) + "\n";
    std::istringstream figure(line.rfind("N ", 0) == 0 ? line.substr(2) : "");
    std::string name;
    long value;
    if (figure >> name >> value) found.figures[name] = value;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    found.failures += "the child did not finish: " +
                      (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                           : "exit " + std::to_string(WEXITSTATUS(status))) +
                      " (its bound was " + std::to_string(seconds) + " s)\n";
  return found;
}

// Requests driver_fs served, of the kinds given (all when none are given),
// leaving out those no caller waits for: RELEASE and RELEASEDIR, which the
// kernel sends after the close has returned, and the STALE notes.
long served(const fs::path& log, const std::set<std::string>& kinds = {}) {
  std::ifstream lines(log);
  long n = 0;
  for (std::string kind; std::getline(lines, kind);)
    n += kinds.empty() ? kind != "RELEASE" && kind != "RELEASEDIR" && kind != "STALE" : kinds.count(kind) > 0;
  return n;
}

// Every request that changes something on the volume.
const std::set<std::string> WRITING = {"CREATE", "WRITE",  "RENAME", "SETATTR", "SETXATTR", "REMOVEXATTR",
                                       "FSYNC",  "UNLINK", "MKNOD",  "MKDIR",   "SYMLINK",  "LINK"};

// The name of key's file as the file system sees it, and as Windows writes
// it on a volume whose names are Unicode (each name byte b as U+00b, in
// UTF-8).
std::string raw_name(const std::string& key) { return qc::file_system_name(qc::store_name(key)); }
std::string windows_name(const std::string& key) { return qc::windows_form(raw_name(key)); }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A name as messages show it: bytes outside printable ASCII as \xNN.
std::string shown(const std::string& name) {
  std::string out;
  for (const char c : name) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
    out += c > ' ' && c < 0x7F && c != '\\' ? std::string(1, c) : std::string(escaped);
  }
  return out;
}

std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " ") + shown(name);
  return out;
}

// Portable keys: letters, digits, '_' and '-'; "012" alone has a name of
// ASCII bytes.
const std::vector<std::string> KEYS = {"abc", "012", "Jet", "hiscore", "A-_", "_", "Zz9"};
double value_of(int round, std::size_t key) { return round * 1000 + 7.0 * static_cast<double>(key) - 3; }

// Saves every key twice (the second save replacing the first file) and
// loads each after each round.
void save_and_load_keys(Findings& f, const std::vector<std::string>& keys) {
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < keys.size(); ++i) library().save(value_of(round, i), keys[i].c_str());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const double loaded = library().load(keys[i].c_str());
      f.expect(loaded == value_of(round, i), "key " + shown(keys[i]) + " loads " + qc::describe(loaded) +
                                                 " after the save of " + qc::describe(value_of(round, i)));
    }
  }
}

// ---- Names the volume refuses ------------------------------------------------

struct NameCase {
  const char* name;
  const char* options;  // driver_fs's: see driver_fs.c for the driver each imitates
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.options; }

class NameRefusal : public ::testing::TestWithParam<NameCase> {};

// Where the volume refuses a store name's own bytes, however it refuses
// them, every key lands, in its second save too, under the name Windows
// writes; a file already there under that name loads; an unchanged save
// writes nothing; and nothing else is left in the folder.
TEST_P(NameRefusal, EveryKeyLandsUnderTheNameWindowsWrites) {
  FuseMount mount(Driver::DRIVER_FS, GetParam().options);
  // A file the Windows build wrote, there before the mount.
  if (mount.why_not().empty()) {
    ASSERT_TRUE(qc::write_file((mount.backing() / windows_name("abd")).string(), qc::saved_file(-77)));
  }
  START(mount);
  const fs::path log = mount.log();
  const Findings found = in_folder(mount.path(), 60, [&](Findings& f) {
    save_and_load_keys(f, KEYS);
    const long writes = served(log, WRITING);
    library().save(value_of(1, 0), KEYS[0].c_str());
    f.expect(served(log, WRITING) == writes,
             "an unchanged save sent " + std::to_string(served(log, WRITING) - writes) + " requests that write");
    const double loaded = library().load("abd");
    f.expect(loaded == -77.0, "a file under the name Windows writes loads " + qc::describe(loaded));
  });
  EXPECT_EQ(found.failures, "");
  std::set<std::string> expected = {windows_name("abd")};
  for (const std::string& key : KEYS) expected.insert(windows_name(key));
  EXPECT_EQ(listed(names_in(mount.backing())), listed(expected)) << "one file a key, under the name Windows writes";
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    const std::string file = (mount.backing() / windows_name(KEYS[i])).string();
    std::string content;
    if (!qc::read_file(file, content)) continue;  // told above
    EXPECT_EQ(content, qc::saved_file(static_cast<long long>(value_of(1, i)))) << KEYS[i];
    EXPECT_EQ(qc::stat_of(file.c_str()).st_mode & 07777, 0644u) << KEYS[i] << ": a replacement keeps the mode";
  }
}

INSTANTIATE_TEST_SUITE_P(DriverAnswers, NameRefusal,
                         ::testing::Values(NameCase{"ExfatFuseNtfs3g_EILSEQ", "names=eilseq"},
                                           NameCase{"KernelVfat_EINVAL_ENOENT", "names=vfat,fold_case"},
                                           NameCase{"KernelExfat_EOVERFLOW_EILSEQ", "names=exfat,fold_case"},
                                           NameCase{"Fusefat_EPERM_AtRename", "names=eperm,fold_case"},
                                           NameCase{"Smb_ENOENT_AtRename", "names=smb,fold_case"}),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// ---- Permission changes refused or ignored -------------------------------------

// The old file's group: the saver's (root's), or another (games).
enum class Group { OWN, OTHER };

struct AccessCase {
  const char* name;
  Driver driver;
  const char* options;
  mode_t mode;
  Group group;
  mode_t expected_mode;  // after the saves
  Group expected_group;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.options; }

class AccessRefusal : public ::testing::TestWithParam<AccessCase> {};

// Where the volume refuses or ignores a step of carrying the old file's
// access (chmod, chown, the ACL), every save still lands, and the
// replacement has the old file's mode and group: never more, and never less
// by the library's own doing. Where the group cannot be given, the saver's
// group gets what others have (so root's group, here, no more than others).
TEST_P(AccessRefusal, EverySaveLandsAndKeepsTheOldFilesAccess) {
  const AccessCase& c = GetParam();
  if (qc::GAMES == static_cast<gid_t>(-1)) GTEST_SKIP() << "no group games here";
  FuseMount mount(c.driver, c.options);
  const std::string old_file = (mount.backing() / qc::NAME).string();
  if (mount.why_not().empty()) {
    ASSERT_TRUE(qc::write_file(old_file, qc::saved_file(1)));
    ASSERT_EQ(chmod(old_file.c_str(), c.mode), 0);
    ASSERT_EQ(chown(old_file.c_str(), static_cast<uid_t>(-1), c.group == Group::OTHER ? qc::GAMES : 0), 0);
  }
  START(mount);
  const Findings found = in_folder(mount.path(), 60, [](Findings& f) {
    for (const double value : {2.0, 3.0}) {
      library().save(value, qc::KEY);
      const double loaded = library().load(qc::KEY);
      f.expect(loaded == value,
               "the save of " + qc::describe(value) + " did not land: a load gives " + qc::describe(loaded));
    }
  });
  EXPECT_EQ(found.failures, "");
  const struct stat st = qc::stat_of(old_file.c_str());
  EXPECT_EQ(qc::content_of(old_file.c_str()), qc::saved_file(3));
  char modes[64];
  std::snprintf(modes, sizeof modes, "mode %04o, expected %04o", static_cast<unsigned>(st.st_mode & 07777),
                static_cast<unsigned>(c.expected_mode));
  EXPECT_EQ(st.st_mode & 07777, c.expected_mode) << modes;
  EXPECT_EQ(st.st_gid, c.expected_group == Group::OTHER ? qc::GAMES : 0u);
  EXPECT_EQ(listed(names_in(mount.backing())), listed({qc::NAME})) << "a temporary file was left";
}

// Short names for the table.
constexpr Driver FIXTURE = Driver::DRIVER_FS, BINDFS = Driver::BINDFS;
constexpr Group OWN = Group::OWN, OTHER = Group::OTHER;

INSTANTIATE_TEST_SUITE_P(
    DriverAnswers, AccessRefusal,
    ::testing::Values(
        // driver_fs, one refusal each.
        AccessCase{"Fixture_ChmodENOSYS_NoXattrs", FIXTURE, "chmod=enosys,xattr=none", 0644, OWN, 0644, OWN},
        AccessCase{"Fixture_ChmodEPERM_NoXattrs", FIXTURE, "chmod=eperm,xattr=none", 0640, OWN, 0640, OWN},
        AccessCase{"Fixture_ChmodIgnored_NoXattrs", FIXTURE, "chmod=ignore,xattr=none", 0644, OWN, 0644, OWN},
        AccessCase{"Fixture_AclSetEACCES", FIXTURE, "xattr=ro", 0644, OWN, 0644, OWN},
        AccessCase{"Fixture_ChownEPERM_SameGroup", FIXTURE, "chown=eperm", 0640, OWN, 0640, OWN},
        AccessCase{"Fixture_ChownEPERM_OtherGroup", FIXTURE, "chown=eperm", 0640, OTHER, 0600, OWN},
        // bindfs over this machine's folder, which keeps ACLs unless told not to.
        AccessCase{"Bindfs_ChmodDeny", BINDFS, "--chmod-deny", 0640, OWN, 0640, OWN},
        AccessCase{"Bindfs_ChmodDeny_XattrNone", BINDFS, "--chmod-deny --xattr-none", 0640, OWN, 0640, OWN},
        AccessCase{"Bindfs_ChmodIgnore_XattrNone", BINDFS, "--chmod-ignore --xattr-none", 0644, OWN, 0644, OWN},
        AccessCase{"Bindfs_XattrRo", BINDFS, "--xattr-ro", 0644, OWN, 0644, OWN},
        AccessCase{"Bindfs_ChownChgrpDeny_SameGroup", BINDFS, "--chown-deny --chgrp-deny", 0640, OWN, 0640, OWN},
        AccessCase{"Bindfs_ChownChgrpDeny_OtherGroup", BINDFS, "--chown-deny --chgrp-deny", 0640, OTHER, 0600, OWN}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

// ---- Short reads, stale opens, missing keys, folded case -----------------------

// Where a read returns fewer bytes than asked before the file's end (FUSE
// with direct_io), a save of the value already there still sees it so and
// writes nothing: the file, its inode and its time stay. Loads read on.
TEST(DriverAnswers, AnUnchangedSaveWritesNothingWhereReadsComeShort) {
  for (const char* most : {"1", "16"}) {
    SCOPED_TRACE(std::string("at most ") + most + " bytes a read");
    FuseMount mount(Driver::DRIVER_FS, std::string("short_reads=") + most);
    START(mount);
    const fs::path log = mount.log();
    const Findings found = in_folder(mount.path(), 60, [&](Findings& f) {
      library().save(-2147483648.0, qc::KEY);
      f.expect(library().load(qc::KEY) == -2147483648.0, "the longest value does not load whole");
      const struct stat before = qc::stat_of(qc::NAME);
      const long writes = served(log, WRITING);
      library().save(-2147483648.0, qc::KEY);
      const struct stat after = qc::stat_of(qc::NAME);
      f.expect(served(log, WRITING) == writes,
               "an unchanged save sent " + std::to_string(served(log, WRITING) - writes) + " requests that write");
      f.expect(after.st_ino == before.st_ino, "an unchanged save replaced the file");
      f.expect(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec,
               "an unchanged save moved the file's time");
      library().save(7, qc::KEY);
      f.expect(library().load(qc::KEY) == 7.0, "a changed save did not land");
    });
    EXPECT_EQ(found.failures, "");
  }
}

struct StaleCase {
  const char* name;
  const char* options;
  const char* key;
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << "key " << c.key; }

class StaleOpens : public ::testing::TestWithParam<StaleCase> {};

// With the kernel's caches off, an open can race a rename and be answered
// ESTALE twice (the kernel tries once more itself): a load beside three
// savers still gives one of the values saved, never 0.0.
TEST_P(StaleOpens, ALoadBesideSaversNeverGivesZero) {
  FuseMount mount(Driver::DRIVER_FS, std::string("estale,entry_timeout=0,attr_timeout=0") + GetParam().options);
  START(mount);
  const std::string key = GetParam().key;
  const fs::path log = mount.log();
  constexpr int LOADS = 1000;
  const Findings found = in_folder(mount.path(), 120, [&](Findings& f) {
    library().save(1, key.c_str());
    std::vector<pid_t> savers;
    for (int i = 0; i < 3; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(110);
        for (int n = 0;; ++n) library().save(n % 2 ? 1.0 : 2.0, key.c_str());
      }
      savers.push_back(pid);
    }
    int zeros = 0, others = 0;
    for (int i = 0; i < LOADS; ++i) {
      const double loaded = library().load(key.c_str());
      zeros += loaded == 0.0;
      others += loaded != 0.0 && loaded != 1.0 && loaded != 2.0;
    }
    for (const pid_t pid : savers) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    f.expect(zeros == 0, std::to_string(zeros) + " of " + std::to_string(LOADS) + " loads gave 0.0");
    f.expect(others == 0, std::to_string(others) + " loads gave a value never saved");
    f.figures["stale_opens"] = served(log, {"STALE"});
  });
  EXPECT_EQ(found.failures, "");
  const long stale = found.figures.count("stale_opens") ? found.figures.at("stale_opens") : 0;
  EXPECT_GT(stale, 0) << "the premise: some opens raced a rename and were answered ESTALE";
  RecordProperty("stale_opens", static_cast<int>(stale));
}

INSTANTIATE_TEST_SUITE_P(DriverAnswers, StaleOpens,
                         ::testing::Values(StaleCase{"DigitKey", "", "012"},
                                           StaleCase{"LetterKeyOnAUtf8OnlyVolume", ",names=eilseq", "abc"}),
                         [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// A file server that refuses to replace a file another client holds open,
// whose client then unlinks the old file itself (SMB): a save while a
// reader holds the file lands once the rename is tried again, and the name
// is never left empty.
TEST(DriverAnswers, ASaveLandsWhileAnotherOpenerHoldsTheFile) {
  FuseMount mount(Driver::DRIVER_FS, "busy_targets");
  START(mount);
  const Findings found = in_folder(mount.path(), 60, [&](Findings& f) {
    library().save(1, qc::KEY);
    const int held = open(qc::NAME, O_RDONLY | O_CLOEXEC);
    f.expect(held >= 0, "the value file cannot be opened");
    library().save(2, qc::KEY);
    f.expect(library().load(qc::KEY) == 2.0, "a save while the file is held open was lost");
    if (held >= 0) close(held);
    f.expect(library().load(qc::KEY) == 2.0, "the value is gone once the holder closed the file");
    f.expect(names_in(".") == std::set<std::string>{qc::NAME}, "the folder holds " + listed(names_in(".")));
  });
  EXPECT_EQ(found.failures, "");
}

struct CostCase {
  const char* name;
  const char* options;
  int other_files;  // in the folder beside the keys' own
};
void PrintTo(const CostCase& c, std::ostream* os) {
  *os << (*c.options ? c.options : "caches on") << ", " << c.other_files << " other files";
}

class MissingKeyCost : public ::testing::TestWithParam<CostCase> {};

// A load of a missing key asks the file system at most about twice what a
// load of a saved key asks (twice and one request; counted in requests the
// mount served, the least of three loads each; the times are recorded, never
// held to), in a folder of a few files or of many.
TEST_P(MissingKeyCost, AtMostAboutTwiceASavedKeysLoad) {
  FuseMount mount(Driver::DRIVER_FS, GetParam().options);
  for (int i = 0; i < GetParam().other_files && mount.why_not().empty(); ++i)
    ASSERT_TRUE(qc::write_file((mount.backing() / ("other-" + std::to_string(i))).string(), ""));
  START(mount);
  const fs::path log = mount.log();
  const Findings found = in_folder(mount.path(), 120, [&](Findings& f) {
    library().save(5, "012");
    library().save(6, "abc");
    f.expect(library().load("012") == 5.0 && library().load("abc") == 6.0, "the premise: the saved keys load");
    // {saved, missing}: a key whose name is ASCII, and a letter key.
    for (const auto& [saved, missing] : {std::pair{"012", "345"}, std::pair{"abc", "xyz"}}) {
      const auto cost = [&](const char* key) {
        long least = 0, least_us = 0;
        for (int i = 0; i < 3; ++i) {
          timespec start{}, end{};
          const long before = served(log);
          clock_gettime(CLOCK_MONOTONIC, &start);
          library().load(key);
          clock_gettime(CLOCK_MONOTONIC, &end);
          const long requests = served(log) - before;
          const long us = (end.tv_sec - start.tv_sec) * 1000000L + (end.tv_nsec - start.tv_nsec) / 1000;
          if (i == 0 || requests < least) least = requests;
          if (i == 0 || us < least_us) least_us = us;
        }
        f.figures[std::string("requests_") + key] = least;
        f.figures[std::string("us_") + key] = least_us;
        return least;
      };
      const long saved_cost = cost(saved), missing_cost = cost(missing);
      f.expect(missing_cost <= 2 * saved_cost + 1, std::string("a load of missing key ") + missing + " asks " +
                                                       std::to_string(missing_cost) + " requests, one of saved key " +
                                                       saved + " " + std::to_string(saved_cost));
    }
  });
  EXPECT_EQ(found.failures, "");
  for (const auto& [name, value] : found.figures) RecordProperty(name, static_cast<int>(value));
}

INSTANTIATE_TEST_SUITE_P(DriverAnswers, MissingKeyCost,
                         ::testing::Values(CostCase{"CachesOn", "", 0},
                                           CostCase{"CachesOff", "entry_timeout=0,attr_timeout=0", 0},
                                           CostCase{"Utf8OnlyVolume", "names=eilseq", 0},
                                           CostCase{"VfatNames", "names=vfat", 0},
                                           CostCase{"SlowServer", "delay=20", 0}, CostCase{"ManyFiles", "", 500}),
                         [](const ::testing::TestParamInfo<CostCase>& info) { return std::string(info.param.name); });

// On a volume that folds case, the keys "0" to "9" share their files with
// the keys of the single bytes 0x10 to 0x19 (names "p@@" and "P@@"): a
// limit of such volumes, which this shows as it stands.
TEST(DriverAnswers, CaseFoldingSharesDigitKeysFilesWithKeysOfBytes0x10To0x19) {
  FuseMount mount(Driver::DRIVER_FS, "fold_case");
  START(mount);
  const Findings found = in_folder(mount.path(), 60, [](Findings& f) {
    for (char d = 0; d < 10; ++d) library().save(100 + d, std::string(1, static_cast<char>('0' + d)).c_str());
    for (char d = 0; d < 10; ++d) {
      const std::string other(1, static_cast<char>(0x10 + d));
      f.expect(library().load(other.c_str()) == 100 + d,
               "key " + shown(other) + " does not share key " + std::string(1, static_cast<char>('0' + d)) + "'s file");
    }
  });
  EXPECT_EQ(found.failures, "");
  EXPECT_EQ(names_in(mount.backing()).size(), 10u) << listed(names_in(mount.backing()));
}

// ---- Debian's real drivers ------------------------------------------------------

struct RealCase {
  const char* name;
  Driver driver;
  bool non_ascii_names;  // whether the driver holds names with bytes above 0x7F at all
};

void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class RealDriver : public ::testing::TestWithParam<RealCase> {};

// Values land, in second saves too, and load; an unchanged save leaves the
// file; one file a key and nothing else. fusefat refuses every name with a
// byte above 0x7F (UTF-8 or not), so there only keys of ASCII names are
// kept, and a letter key's save leaves nothing behind; its volume folds
// case, so "0" and "\x10" share a file.
TEST_P(RealDriver, ValuesLandAndLoad) {
  const RealCase& c = GetParam();
  FuseMount mount(c.driver, "");
  START(mount);
  const std::vector<std::string> keys = c.non_ascii_names ? KEYS : std::vector<std::string>{"012", "345", "9", "0-9"};
  std::set<std::string> expected;
  for (const std::string& key : keys) expected.insert(raw_name(key));
  if (!c.non_ascii_names) expected.insert(raw_name("0"));
  const Findings found = in_folder(mount.path(), 60, [&](Findings& f) {
    save_and_load_keys(f, keys);
    const struct stat before = qc::stat_of(raw_name(keys[0]).c_str());
    library().save(value_of(1, 0), keys[0].c_str());
    f.expect(qc::stat_of(raw_name(keys[0]).c_str()).st_ino == before.st_ino, "an unchanged save replaced the file");
    if (!c.non_ascii_names) {
      library().save(5, "abc");
      library().save(8, "0");
      f.expect(library().load("\x10") == 8.0, "keys \"0\" and \"\\x10\" do not share a file");
    }
    f.expect(listed(names_in(".")) == listed(expected), "the folder holds " + listed(names_in(".")));
  });
  EXPECT_EQ(found.failures, "");
}

INSTANTIATE_TEST_SUITE_P(DriverAnswers, RealDriver,
                         ::testing::Values(RealCase{"Fusefat", Driver::FUSEFAT, false},
                                           RealCase{"Gocryptfs", Driver::GOCRYPTFS, true}),
                         [](const ::testing::TestParamInfo<RealCase>& info) { return std::string(info.param.name); });

}  // namespace
