// SPDX-License-Identifier: Zlib
//
// A folder shared between machines, as hosts meet one: an SSH server of the
// test's own on 127.0.0.1 (its own configuration, keys and port; Debian's
// openssh-server), and two sshfs mounts of one server folder standing for two
// client machines. Saves and loads run on both at once, through the library
// opened as a host opens it, each in a child under a time bound; faults come
// from stopping, killing and restarting that server, and from one that
// refuses posix-rename. Skipped, with the reason, without root, sshd, sshfs
// or FUSE.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cases/child_process.h"
#include "cases/dlopen_library.h"
#include "cases/quelbo_cases.h"
#include "cases/syscall_filter.h"

namespace qc = quelbo_cases;
namespace fs = std::filesystem;

namespace {

constexpr char SFTP_SERVER[] = "/usr/lib/openssh/sftp-server";

int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The server and its two client mounts, in a scratch folder of their own.
class Share {
 public:
  // sftp_options: for the server's sftp-server (-P posix-rename
  // refuses the rename that replaces); mount_options: for both mounts.
  explicit Share(const std::string& mount_options = "", const std::string& sftp_options = "")
      : mount_options_(mount_options) {
    if (geteuid() != 0) {
      why_not_ = "needs root for FUSE mounts and an SSH server (CI runs as root)";
      return;
    }
    for (const char* program : {"/usr/sbin/sshd", "/usr/bin/sshfs", "/usr/bin/ssh-keygen", SFTP_SERVER})
      if (access(program, X_OK) != 0) {
        why_not_ = std::string(program) + " is not installed (openssh-server, sshfs)";
        return;
      }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why_not_ = "no /dev/fuse here";
      return;
    }
    std::string base = (fs::temp_directory_path() / "quelbo-share-XXXXXX").string();
    if (!mkdtemp(base.data())) {
      why_not_ = "no scratch folder";
      return;
    }
    root_ = base;
    fs::create_directories(root_ / "server");
    fs::create_directories(root_ / "c1");
    fs::create_directories(root_ / "c2");
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(root_ / "server", fs::perms(0777));
    // A port of its own: the scratch folder's random name decides it.
    port_ = 20000 + static_cast<int>(std::hash<std::string>{}(base) % 20000);
    const std::string r = root_.string();
    if (sh("ssh-keygen -q -t ed25519 -N '' -f " + quoted(r + "/host_key") + " && ssh-keygen -q -t ed25519 -N '' -f " +
           quoted(r + "/user_key") + " && cp " + quoted(r + "/user_key.pub") + " " + quoted(r + "/authorized_keys") +
           " && mkdir -p /run/sshd") != 0) {
      why_not_ = "ssh-keygen failed";
      return;
    }
    std::ofstream config(root_ / "sshd_config");
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << r << "/host_key\nAuthorizedKeysFile " << r
           << "/authorized_keys\nPidFile " << r << "/sshd.pid\nPermitRootLogin prohibit-password\nStrictModes no\n"
           << "UsePAM no\nPasswordAuthentication no\nSubsystem sftp " << SFTP_SERVER << " " << sftp_options << "\n";
    config.close();
    if (!start_server() || !mount("c1") || !mount("c2")) return;
  }

  ~Share() {
    if (root_.empty()) return;
    for (const char* client : {"c1", "c2"})
      sh("fusermount -u -z " + quoted((root_ / client).string()) + " 2>/dev/null");
    stop_server(SIGKILL);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const std::string& why_not() const { return why_not_; }
  fs::path server() const { return root_ / "server"; }
  fs::path client(int n) const { return root_ / (n == 1 ? "c1" : "c2"); }

  bool start_server() {
    if (sh("/usr/sbin/sshd -f " + quoted((root_ / "sshd_config").string()) + " -E " +
           quoted((root_ / "sshd.log").string())) != 0) {
      why_not_ = "sshd did not start";
      return false;
    }
    return true;
  }

  // Signals the server and every process under it (its sessions and their
  // sftp-servers), children first.
  void stop_server(int signal) {
    std::ifstream pid_file(root_ / "sshd.pid");
    long pid = 0;
    if (!(pid_file >> pid)) return;
    sh("tree() { for c in $(pgrep -P \"$1\"); do tree \"$c\"; done; kill -" + std::to_string(signal) +
       " \"$1\" 2>/dev/null; }; tree " + std::to_string(pid));
  }

  bool mount(const char* client) {
    const std::string options = "IdentityFile=" + (root_ / "user_key").string() +
                                ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,port=" + std::to_string(port_) +
                                (mount_options_.empty() ? "" : "," + mount_options_);
    if (sh("timeout 60 sshfs -o " + quoted(options) + " root@127.0.0.1:" + quoted(server().string()) + " " +
           quoted((root_ / client).string())) != 0) {
      why_not_ = std::string("sshfs could not mount ") + client;
      return false;
    }
    return true;
  }

 private:
  fs::path root_;
  std::string mount_options_;
  std::string why_not_;
  int port_ = 0;
};

// SHARE(name, MOUNT_OPTIONS[, SFTP_OPTIONS]): the share, or the test skipped.
#define SHARE(name, ...)   \
  Share name{__VA_ARGS__}; \
  if (!name.why_not().empty()) GTEST_SKIP() << name.why_not()

const qc::Library& library() { return qc::built_library(); }

// Runs body in folder, in a child under a time bound: its exit code. The
// library is loaded first, here: a child that becomes another user may not
// reach the build folder.
int in(const fs::path& folder, unsigned seconds, const std::function<int()>& body) {
  library();
  return qc::in_child(seconds, [&] {
    if (chdir(folder.c_str()) != 0) return 90;
    return body();
  });
}

std::string read(const fs::path& path) {
  std::string content;
  qc::read_file(path.string(), content);
  return content;
}

// Saves on one machine are loaded on the other, and lie on the server
// exactly as a local save writes them.
TEST(Share, ValuesTravelBetweenMachinesByteForByte) {
  SHARE(share, "");
  qc::ScratchFolder local;
  library().save(1234.7, "abc");
  const std::string expected = read(local.path() / "\xA1\xA2\xA3");
  ASSERT_EQ(in(share.client(1), 30,
               [] {
                 library().save(1234.7, "abc");
                 library().save(5, "012");
                 library().save(5, "012");  // unchanged: writes nothing
                 return 0;
               }),
            0);
  EXPECT_EQ(read(share.server() / "\xA1\xA2\xA3"), expected);
  EXPECT_EQ(
      in(share.client(2), 30, [] { return library().load("abc") == 1234.0 && library().load("012") == 5.0 ? 0 : 1; }),
      0);
}

// A save replaces the file in two steps where a process on the saving
// machine has it open (FUSE first hides the open file, then renames the new
// one over the name): a load on either machine meanwhile still finds the
// value, never 0.0.
TEST(Share, LoadsFindTheValueWhileASaveReplacesIt) {
  SHARE(share, "");
  ASSERT_EQ(in(share.client(1), 30, [] { return library().save(1, "abc"), 0; }), 0);
  const auto loader = [&](int client) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(120);
      if (chdir(share.client(client).c_str()) != 0) _exit(90);
      int zeros = 0;
      for (int i = 0; i < 400; ++i) zeros += library().load("abc") == 0.0;
      _exit(zeros > 90 ? 90 : zeros);
    }
    return pid;
  };
  const pid_t near = loader(1), far = loader(2);
  const int saver = in(share.client(1), 120, [] {
    for (int i = 0; i < 200; ++i) library().save(i % 2 ? 1.0 : 2.0, "abc");
    return 0;
  });
  int near_status = 0, far_status = 0;
  waitpid(near, &near_status, 0);
  waitpid(far, &far_status, 0);
  EXPECT_EQ(saver, 0);
  EXPECT_EQ(WIFEXITED(near_status) ? WEXITSTATUS(near_status) : -1, 0) << "loads that gave 0.0 on the saving machine";
  EXPECT_EQ(WIFEXITED(far_status) ? WEXITSTATUS(far_status) : -1, 0) << "loads that gave 0.0 on the other machine";
}

// Where the mount's own access check lets anything through (sshfs without
// default_permissions asks the server, which acts as the account that
// mounted), a file whose mode gives the caller no write permission is still
// left alone: a read-only file, and another user's.
TEST(Share, AFileTheCallerMayNotWriteStaysOnAnyMount) {
  SHARE(share, "allow_other");
  ASSERT_TRUE(qc::write_file((share.server() / "pqr").string(), qc::value_file(qc::scramble("1"))));
  ASSERT_TRUE(qc::write_file((share.server() / "pqs").string(), qc::value_file(qc::scramble("2"))));
  ASSERT_EQ(chmod((share.server() / "pqr").c_str(), 0444), 0);
  ASSERT_EQ(chown((share.server() / "pqs").c_str(), qc::DAEMON, qc::DAEMON_GROUP), 0);
  ASSERT_EQ(chmod((share.server() / "pqs").c_str(), 0644), 0);
  EXPECT_EQ(in(share.client(1), 30,
               [] {
                 qc::become_nobody();
                 library().save(7, "012");
                 library().save(7, "013");
                 return 0;
               }),
            0);
  EXPECT_EQ(read(share.server() / "pqr"), qc::value_file(qc::scramble("1"))) << "a read-only file was replaced";
  EXPECT_EQ(read(share.server() / "pqs"), qc::value_file(qc::scramble("2"))) << "another user's file was replaced";
}

// The same, where the fault can be had alone: a local folder whose access
// check answers yes to everything (a filter makes faccessat succeed without
// asking, as a FUSE mount without default_permissions does), so only the
// permission bits tell: another user's read-only file stays.
TEST(Share, ThePermissionBitsCountWhereTheAccessCheckSaysYes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user (CI runs as root)";
  qc::ScratchFolder here;
  ASSERT_EQ(chmod(".", 0777), 0);
  ASSERT_TRUE(qc::write_file("pqr", qc::value_file(qc::scramble("1"))));
  ASSERT_EQ(chmod("pqr", 0444), 0);
  library();  // loaded before the child becomes nobody, who may not reach the build folder
  const int status = qc::in_child(20, [] {
    qc::become_nobody();
    for (const long call : {static_cast<long>(SYS_faccessat), static_cast<long>(SYS_faccessat2)})
      if (!qc::filter_call(call, SECCOMP_RET_ERRNO | 0)) return 77;
    library().save(7, "012");
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no system-call filter can be had here (another architecture, qemu-user)";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read("pqr"), qc::value_file(qc::scramble("1"))) << "a file the bits keep from the caller was replaced";
}

// A server that refuses the rename that replaces (no posix-rename): the
// save keeps the old value and writes nothing, neither in place nor a
// leftover.
TEST(Share, ARefusedRenameKeepsTheOldValueAndWritesNothing) {
  SHARE(share, "", "-P posix-rename");
  // A folder where the in-place write is allowed (root's, open to no one
  // else): only the kind of refusal keeps the save from it.
  fs::permissions(share.server(), fs::perms(0755));
  ASSERT_TRUE(qc::write_file((share.server() / "pqr").string(), qc::value_file(qc::scramble("1"))));
  EXPECT_EQ(in(share.client(1), 30, [] { return library().save(2, "012"), 0; }), 0);
  EXPECT_EQ(read(share.server() / "pqr"), qc::value_file(qc::scramble("1")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(share.server())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"pqr"});
}

// A server that is gone (killed) stalls no call: its connection ends, and
// on both machines a save returns (lost) and a load gives 0.0 at once. (A
// frozen one stalls each call until the mount gives up on it, which
// ServerAliveInterval and ServerAliveCountMax decide: README says so; here
// a process stuck in such a call may not even be killed, so it is not
// tried on a machine that runs other tests.)
TEST(Share, ADeadServerStallsNoCall) {
  SHARE(share, "ServerAliveInterval=2,ServerAliveCountMax=3");
  ASSERT_EQ(in(share.client(1), 30, [] { return library().save(1, "abc"), 0; }), 0);
  share.stop_server(SIGKILL);
  for (int client : {1, 2})
    EXPECT_NE(in(share.client(client), 60,
                 [] {
                   library().save(3, "abc");
                   library().load("abc");
                   return 0;
                 }),
              -1)
        << "a call on a dead server's mount waited past its bound";
}

// At a terminal the tool says once that the folder is shared, and where to
// read what holds there.
TEST(Share, TheToolSaysWhenAFolderIsShared) {
  SHARE(share, "");
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script (util-linux) is not installed";
  std::string told;
  const std::string command =
      "cd " + quoted(share.client(1).string()) + " && timeout 30 script -qec \"'" QUELBO_TOOL "' list\" /dev/null";
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) told.append(buf, n);
    pclose(p);
  }
  EXPECT_NE(told.find("quelbo: this folder is on fuse.sshfs, which other machines may share: see \"Folders on a "
                      "network\" in README"),
            std::string::npos)
      << told;
}

}  // namespace
