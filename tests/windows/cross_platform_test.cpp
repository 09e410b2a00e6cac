// SPDX-License-Identifier: Zlib
//
// Value files cross platforms: what the Windows DLL (under Wine) saves, the
// Linux library loads, and the other way round. Windows names name byte b as
// the character U+00b, which Wine keeps on Linux in UTF-8, so for name bytes
// of 0x80 and above the content is moved to the name each side derives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cases/dlopen_library.h"

namespace qc = quelbo_cases;

namespace {

std::string windows_host() {
  const char* wine = std::getenv("QUELBO_WINE");
  const char* host = std::getenv("QUELBO_WINDOWS_HOST");
  if (!wine || !host) return "";
  return std::string("'") + wine + "' '" + host + "'";
}

std::string run(const std::string& command) {
  std::string out;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (pclose(p) != 0) out = "failed: " + out;
  }
  // The host prints in Windows text mode.
  for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
  return out;
}

// The one file in the current folder.
std::string only_file() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
  return names.size() == 1 ? names[0] : "";
}

class CrossPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = windows_host();
    if (host_.empty()) GTEST_SKIP() << "QUELBO_WINE and QUELBO_WINDOWS_HOST are not set";
  }
  std::string host_;
  qc::Library lib_ = qc::dlopen_library(QUELBO_LIBRARY);
};

TEST_F(CrossPlatform, WindowsFilesLoadOnLinux) {
  qc::ScratchFolder here;
  ASSERT_EQ(run(host_ + " save 303132 -123456.9"), "");
  std::string bytes;
  ASSERT_TRUE(qc::read_file(qc::PLAIN_NAME, bytes));
  EXPECT_EQ(qc::hex(bytes), qc::hex(qc::with_crlf(qc::saved_file(-123456))));  // the format, with Windows line ends
  EXPECT_EQ(lib_.load(qc::PLAIN_KEY), -123456.0);
}

TEST_F(CrossPlatform, LinuxFilesLoadOnWindows) {
  qc::ScratchFolder here;
  lib_.save(2147483647.0, "012");
  EXPECT_EQ(run(host_ + " load 303132"), "2147483647\n");
}

TEST_F(CrossPlatform, HighByteNamesCarryTheSameContent) {
  qc::ScratchFolder here;
  ASSERT_EQ(run(host_ + " save 616263 4321"), "");
  const std::string windows_name = only_file();
  ASSERT_FALSE(windows_name.empty());
  std::filesystem::rename(windows_name, qc::store_name("abc"));
  EXPECT_EQ(lib_.load("abc"), 4321.0);

  lib_.save(-77.0, "abc");
  std::filesystem::rename(qc::store_name("abc"), windows_name);
  EXPECT_EQ(run(host_ + " load 616263"), "-77\n");
}

// A link to a folder at the store name stays on both systems and a save
// writes nothing; any other link is replaced, never written through. (Wine
// shows the Linux link as what it leads to.)
TEST_F(CrossPlatform, ALinkToAFolderStaysAndOtherLinksAreReplaced) {
  qc::ScratchFolder here;
  ASSERT_EQ(symlink("/", "pqr"), 0);
  EXPECT_EQ(run(host_ + " save 303132 5"), "");
  struct stat st;
  ASSERT_EQ(lstat("pqr", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link to a folder was replaced";
  EXPECT_EQ(run(host_ + " load 303132"), "0\n");

  ASSERT_EQ(unlink("pqr"), 0);
  ASSERT_TRUE(qc::write_file("elsewhere", "untouched"));
  ASSERT_EQ(symlink("elsewhere", "pqr"), 0);
  EXPECT_EQ(run(host_ + " save 303132 6"), "");
  EXPECT_EQ(run(host_ + " load 303132"), "6\n");
  std::string kept;
  ASSERT_TRUE(qc::read_file("elsewhere", kept));
  EXPECT_EQ(kept, "untouched") << "a save wrote through a link";
}

}  // namespace
