// SPDX-License-Identifier: Zlib
//
// Saves and loads on real file systems made for the test, each an image on
// a loop device, mounted as users mount them (as root; skipped with the
// reason elsewhere):
// - exFAT (exfatprogs, exfat-fuse) and NTFS (ntfs-3g), whose Linux drivers
//   take only names that are valid UTF-8: a store name's bytes above 0x7F
//   are refused (EILSEQ), and save and load use the name as Windows writes
//   it there (each byte b as the character U+00b, in UTF-8); files the
//   Windows build writes there (under Wine) load on Linux, and back;
// - ext4, for an access ACL larger than any usual one (300 users).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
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

// A file system of the kind given, made on an image in the temporary folder,
// attached to a loop device and mounted, with a folder "values" in it made
// current; all undone at the end. why_not says why it could not be had.
class Mounted {
 public:
  explicit Mounted(const std::string& kind) {
    struct Tools {
      const char* kind;
      std::vector<const char*> programs;
      const char* package;
      std::string make;   // IMAGE appended
      std::string mount;  // DEVICE FOLDER appended
    };
    const Tools all[] = {
        {"exfat", {"mkfs.exfat", "mount.exfat-fuse"}, "exfatprogs exfat-fuse", "mkfs.exfat", "mount -t exfat-fuse"},
        {"ntfs", {"mkntfs", "ntfs-3g"}, "ntfs-3g", "mkntfs -F -q -f", "ntfs-3g"},
        {"ext4", {"mkfs.ext4"}, "e2fsprogs", "mkfs.ext4 -q -F -b 4096", "mount -t ext4"},
    };
    const Tools* tools = nullptr;
    for (const Tools& t : all)
      if (kind == t.kind) tools = &t;
    if (geteuid() != 0) {
      why_not = "loop devices and mounts need root (CI runs as root)";
      return;
    }
    for (const char* program : tools->programs)
      if (!have(program) || !have("losetup")) {
        why_not = std::string(program) + " or losetup not found (apt-get install " + tools->package + " mount)";
        return;
      }
    if (access("/dev/fuse", R_OK | W_OK) != 0 && kind != "ext4") {
      why_not = "no /dev/fuse here";
      return;
    }
    base_ = fs::temp_directory_path() / ("quelbo-fs-" + kind + "-" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "mount");
    const std::string image = (base_ / "image").string();
    int status;
    run("truncate -s 32M '" + image + "'", status);
    const std::string made = run(tools->make + " '" + image + "' 2>&1", status);
    if (status != 0) {
      why_not = tools->make + " failed: " + made;
      return;
    }
    device_ = run("losetup -f --show '" + image + "' 2>&1", status);
    if (status != 0 || device_.rfind("/dev/", 0) != 0) {
      why_not = "no loop device could be had: " + device_;
      device_.clear();
      return;
    }
    const std::string folder = (base_ / "mount").string();
    const std::string mounted = run(tools->mount + " " + device_ + " '" + folder + "' 2>&1", status);
    if (status != 0) {
      why_not = tools->mount + " failed: " + mounted;
      return;
    }
    mounted_ = true;
    fs::create_directory(base_ / "mount" / "values");
    previous_ = fs::current_path();
    fs::current_path(base_ / "mount" / "values");
  }
  ~Mounted() {
    int status;
    if (!previous_.empty()) fs::current_path(previous_);
    if (mounted_) {
      // Wine's server may hold the folder a moment after its programs end.
      const std::string folder = (base_ / "mount").string();
      for (int i = 0; i < 50; ++i) {
        run("umount '" + folder + "' 2>&1", status);
        if (status == 0) break;
        usleep(100000);
      }
      if (status != 0) run("umount -l '" + folder + "' 2>&1", status);  // gone once no one holds it
    }
    if (!device_.empty()) run("losetup -d " + device_ + " 2>&1", status);
    if (!base_.empty()) {
      std::error_code ec;
      fs::remove_all(base_, ec);
    }
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  std::string why_not;

 private:
  fs::path base_;
  fs::path previous_;
  std::string device_;
  bool mounted_ = false;
};

// The store name of key as Windows writes it: each name byte b as U+00b, in
// UTF-8.
std::string windows_name(const std::string& key) { return qc::windows_form(qc::store_name(key)); }

std::vector<std::string> names_here() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) names.push_back(entry.path().filename().string());
  return names;
}

// Portable keys: letters, digits, '_' and '-', of one to seven bytes.
const std::vector<std::string> KEYS = {"abc", "012", "Jet", "hiscore", "A-_", "lives", "ab", "_", "Zz9"};

class Utf8OnlyVolume : public ::testing::TestWithParam<const char*> {};

TEST_P(Utf8OnlyVolume, HoldsTheNamesWindowsWrites) {
  Mounted volume(GetParam());
  if (!volume.why_not.empty()) GTEST_SKIP() << volume.why_not;
  const int raw = open("\xA1\xA2\xA3", O_WRONLY | O_CREAT | O_EXCL, 0644);
  const int refusal = errno;
  if (raw >= 0) {
    close(raw);
    GTEST_SKIP() << GetParam() << ": this driver takes names that are not UTF-8";
  }
  ASSERT_EQ(refusal, EILSEQ) << "the premise: the driver refuses a name that is not UTF-8";
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < KEYS.size(); ++i) library().save(round * 1000 + 7.0 * i - 3, KEYS[i].c_str());
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
      EXPECT_EQ(library().load(KEYS[i].c_str()), round * 1000 + 7.0 * i - 3) << KEYS[i] << " in round " << round;
      struct stat st {};
      EXPECT_EQ(lstat(windows_name(KEYS[i]).c_str(), &st), 0) << KEYS[i] << ": not under the name Windows writes";
      EXPECT_TRUE(S_ISREG(st.st_mode)) << KEYS[i];
    }
    EXPECT_EQ(names_here().size(), KEYS.size()) << "one file a key, and no temporary file left";
  }
  // Unchanged: written nothing, the file stands.
  struct stat before {
  }, after{};
  ASSERT_EQ(lstat(windows_name("abc").c_str(), &before), 0);
  library().save(1000 - 3, "abc");
  ASSERT_EQ(lstat(windows_name("abc").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged save replaced the file";
  // A file put there by hand under the name Windows writes loads.
  ASSERT_TRUE(qc::write_file(windows_name("abd"), qc::value_file(qc::scramble("-77"))));
  EXPECT_EQ(library().load("abd"), -77.0);
}

// The quelbo tool on such a volume: it saves, loads, lists, exports,
// imports and removes under the names Windows writes there, and lists them
// as the keys' own files.
TEST_P(Utf8OnlyVolume, TheToolWorksThere) {
  Mounted volume(GetParam());
  if (!volume.why_not.empty()) GTEST_SKIP() << volume.why_not;
  const auto tool = [](const std::string& args) {
    std::string out;
    if (std::FILE* p = popen(("timeout 60 '" QUELBO_TOOL "' " + args + " 2>&1").c_str(), "r")) {
      char buf[512];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      out += "exit " + std::to_string(WEXITSTATUS(pclose(p)));
    }
    return out;
  };
  EXPECT_EQ(tool("save abc 5"), "exit 0");
  EXPECT_EQ(tool("save abc 6"), "exit 0");
  EXPECT_EQ(tool("load --strict abc"), "6\nexit 0");
  EXPECT_EQ(tool("where abc"), "\\xC2\\xA1\\xC2\\xA2\\xC2\\xA3\nexit 0");
  EXPECT_EQ(tool("list"),
            "KEY              FILE             VALUE\nabc              \\xC2\\xA1\\xC2\\xA2\\xC2\\xA3 6\nexit 0");
  ASSERT_TRUE(qc::write_file("../in.txt", "abc\t7\nxyz\t8\n"));
  EXPECT_EQ(tool("import ../in.txt"), "quelbo: imported 2 values: 1 new, 1 changed, 0 unchanged\nexit 0");
  EXPECT_EQ(tool("export"), "abc\t7\nxyz\t8\nquelbo: exported 2 values\nexit 0");
  EXPECT_EQ(tool("remove xyz"), "exit 0");
  EXPECT_EQ(library().load("abc"), 7.0);
  EXPECT_EQ(names_here(), std::vector<std::string>{windows_name("abc")});
}

// What the Windows DLL (under Wine) writes on such a volume loads on Linux,
// and the other way round. Run from the Windows tests (windows.ARCH.
// utf8_only_volumes), which tell it where Wine and the host are.
TEST_P(Utf8OnlyVolume, SharesFilesWithTheWindowsBuild) {
  const char* wine = std::getenv("QUELBO_WINE");
  const char* host = std::getenv("QUELBO_WINDOWS_HOST");
  if (!wine || !host)
    GTEST_SKIP() << "run by windows.ARCH.utf8_only_volumes, with Wine (QUELBO_WINE, QUELBO_WINDOWS_HOST)";
  Mounted volume(GetParam());
  if (!volume.why_not.empty()) GTEST_SKIP() << volume.why_not;
  const std::string windows = std::string("'") + wine + "' '" + host + "'";
  int status;
  // "abc" and "Jet" saved by Windows, loaded on Linux; "xyz" the other way.
  run(windows + " save 616263 4242 2>&1", status);
  ASSERT_EQ(status, 0) << "the Windows host could not save";
  run(windows + " save 4a6574 -17 2>&1", status);
  EXPECT_EQ(library().load("abc"), 4242.0) << "a Windows file did not load on Linux";
  EXPECT_EQ(library().load("Jet"), -17.0) << "a Windows file did not load on Linux";
  library().save(4343, "abc");
  library().save(55, "xyz");
  EXPECT_EQ(run(windows + " load 616263 2>&1", status), "4343") << "Windows did not load Linux's save over its file";
  EXPECT_EQ(run(windows + " load 78797a 2>&1", status), "55") << "Windows did not load Linux's file";
  std::vector<std::string> expected = {windows_name("abc"), windows_name("Jet"), windows_name("xyz")};
  std::vector<std::string> names = names_here();
  std::sort(expected.begin(), expected.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected) << "one file a key, under the name Windows writes";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Utf8OnlyVolume, ::testing::Values("exfat", "ntfs"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A file whose access ACL names 300 users (ext4 takes that; the library's
// fixed buffer holds 64 entries) is replaced with its ACL whole.
TEST(FileSystems, LargeAclsAreCarried) {
  if (std::system("setfacl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "setfacl not found (apt-get install acl)";
  Mounted volume("ext4");
  if (!volume.why_not.empty()) GTEST_SKIP() << volume.why_not;
  ASSERT_TRUE(qc::write_file(qc::NAME, qc::value_file(qc::scramble("1"))));
  std::string entries;
  for (int uid = 20000; uid < 20300; ++uid) entries += "u:" + std::to_string(uid) + ":r\n";
  ASSERT_TRUE(qc::write_file("../acl", entries));
  ASSERT_EQ(std::system((std::string("setfacl -M ../acl ") + qc::NAME).c_str()), 0) << "ext4 refused a 300-user ACL";
  std::vector<char> before(65536), after(65536);
  const ssize_t size_before = getxattr(qc::NAME, "system.posix_acl_access", before.data(), before.size());
  ASSERT_GT(size_before, 4 + 8 * 300);
  const ino_t inode = qc::stat_of(qc::NAME).st_ino;
  const mode_t mode = qc::stat_of(qc::NAME).st_mode;
  library().save(2.0, qc::KEY);
  EXPECT_EQ(library().load(qc::KEY), 2.0) << "a file with a large ACL was not saved";
  EXPECT_NE(qc::stat_of(qc::NAME).st_ino, inode) << "not replaced";
  EXPECT_EQ(qc::stat_of(qc::NAME).st_mode, mode);
  const ssize_t size_after = getxattr(qc::NAME, "system.posix_acl_access", after.data(), after.size());
  ASSERT_EQ(size_after, size_before) << "the ACL was not carried whole";
  EXPECT_EQ(std::memcmp(before.data(), after.data(), static_cast<std::size_t>(size_before)), 0);
  EXPECT_EQ(names_here().size(), 1u) << "a temporary file was left behind";
}

}  // namespace
