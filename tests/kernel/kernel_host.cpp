// SPDX-License-Identifier: Zlib
//
// The test host inside the kernel test machines: it opens the library as a
// host does (dlopen, ZA and OD by name), becomes the user it is told to be,
// and runs each case on one mounted folder, in a subfolder of the case's
// own and a child process under a time bound. Each case prints one line on
// standard output, which the machine sends to the host's results file:
//   ok LABEL.CASE[: what it did]
//   FAIL LABEL.CASE: why
//
//   kernel_host --library LIB --tool QUELBO --label LABEL --folder DIR
//               [--user UID:GID] [--utf8-names] [--loader-folder DIR]
//               [--mode OCTAL --owner UID | --server-folder DIR]
//               [--seconds N] [CASE...]
// --utf8-names:    the driver refuses a store name's bytes, so names are
//                  expected as Windows writes them (each byte b as U+00b);
//                  otherwise the raw bytes are expected.
// --loader-folder: DIR as a second client mounts it (the side-by-side
//                  loader runs there).
// --mode, --owner: the mount's fixed mode and owner (vfat, exFAT, cifs).
// --server-folder: DIR as the server holds it (NFS, SMB): the names it
//                  holds, and on NFS the mode and ACL a save leaves there.
// --seconds:       how long the saver and the loader run side by side.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cases/dlopen_library.h"

namespace qc = quelbo_cases;

namespace {

struct Options {
  std::string library, tool, label, folder, loader_folder, server_folder;
  long uid = -1, gid = -1;
  bool utf8_names = false;
  long mode = -1, owner = -1;
  int seconds = 5;
  std::vector<std::string> cases;
};
Options options;
qc::Library lib;

using Problems = std::vector<std::string>;

// ---- Names and folders ------------------------------------------------------

using qc::windows_form;

// The name a key's file must have on this driver.
std::string expected_name(const std::string& key) {
  const std::string raw = qc::file_system_name(qc::store_name(key));
  return options.utf8_names ? windows_form(raw) : raw;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> names_here() { return names_in("."); }

std::string hex_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " ") + qc::hex(name);
  return "[" + out + "]";
}

// The folder holds exactly these names: one file a key, nothing left over.
void expect_names(std::vector<std::string> expected, Problems& problems) {
  std::sort(expected.begin(), expected.end());
  const std::vector<std::string> here = names_here();
  if (here != expected) problems.push_back("the folder holds " + hex_list(here) + ", expected " + hex_list(expected));
}

std::string errno_text() { return std::string(std::strerror(errno)); }

std::string octal(unsigned long mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04lo", mode & 07777);
  return text;
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The key's file holds exactly what a save of value writes.
void expect_file(const std::string& what, const std::string& key, long long value, Problems& problems) {
  const std::string name = expected_name(key);
  std::string content;
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    problems.push_back(what + ": no regular file named " + qc::hex(name));
  else if (!qc::read_file(name, content) || content != qc::saved_file(value))
    problems.push_back(what + ": " + qc::hex(name) + " holds " + qc::hex(content.substr(0, 40)) +
                       (content.size() > 40 ? "..." : "") + ", not the save of " + std::to_string(value));
}

// ---- Cases ------------------------------------------------------------------

std::string outcome(int result) { return result == 0 ? "ok" : errno_text(); }

// What the driver does with a letter key's raw name and with chmod, as
// measured here; the other cases' expectations rest on it. A driver keeps a
// name when it makes it and then finds and lists it under the same bytes.
void driver_rules(Problems& problems, std::string& detail) {
  const std::string raw = "\xA1\xA2\xA3";
  struct stat st {};
  const std::string look = outcome(lstat(raw.c_str(), &st));
  const int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  std::string create = outcome(fd < 0 ? -1 : 0);
  bool kept = false;
  if (fd >= 0) {
    close(fd);
    const std::string found = outcome(lstat(raw.c_str(), &st));
    const std::vector<std::string> listed = names_here();
    kept = found == "ok" && listed == std::vector<std::string>{raw};
    create += " (then looked up: " + found + "; listed as " + hex_list(listed);
    if (!options.server_folder.empty()) {
      // What another system reading the share sees.
      const std::vector<std::string> held = names_in(options.server_folder + "/driver_rules");
      kept = kept && held == std::vector<std::string>{raw};
      create += "; the server holds " + hex_list(held);
    }
    create += ")";
    for (const std::string& name : listed) unlink(name.c_str());
  }
  if (options.utf8_names == kept)
    problems.push_back(std::string("the driver ") + (kept ? "keeps" : "does not keep") + " a name that is not UTF-8");
  const int probe = open("probe", O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (probe < 0) return problems.push_back("could not make a file: " + errno_text());
  close(probe);
  stat("probe", &st);
  const mode_t made = st.st_mode;
  const std::string changed = outcome(chmod("probe", 0600));
  stat("probe", &st);
  if (options.mode >= 0 && (changed != "ok" || st.st_mode != made))
    problems.push_back("the mount's mode is not fixed: chmod " + changed + ", mode " + octal(st.st_mode));
  if (options.mode < 0 && (st.st_mode & 07777) != 0600) problems.push_back("chmod 0600 gave mode " + octal(st.st_mode));
  char acl[256];
  const std::string acl_read = outcome(getxattr("probe", "system.posix_acl_access", acl, sizeof acl) < 0 ? -1 : 0);
  unlink("probe");
  detail = "look up a1a2a3: " + look + "; create it: " + create + "; chmod 0600 of a new file of mode " + octal(made) +
           ": " + changed + ", mode " + octal(st.st_mode) + "; its ACL read: " + acl_read;
}

struct KeyCase {
  const char* what;
  std::string key;
  bool stored;
  long long values[2];  // saved in the first round, then in the second
};

// Letter keys give name bytes from 0x80 on (not UTF-8); digits give ASCII; a
// key byte from 0xC3 gives a control byte, which every platform refuses.
const std::vector<KeyCase> KEYS = {
    {"letters", "abc", true, {7, -1000000}},
    {"capitals", "ABC", true, {12345, 8}},
    {"digits", "123", true, {-3, 424242}},
    {"letters, '-' and '_'", "A-_", true, {2147483647, -2147483648LL}},
    {"high bytes", "\xA9\xB0\xBF", true, {-2147483648LL, 5}},
    {"UTF-8 e-acute: a control byte in its name", "\xC3\xA9x", false, {99, 31}},
};

std::vector<std::string> stored_names() {
  std::vector<std::string> names;
  for (const KeyCase& k : KEYS)
    if (k.stored) names.push_back(expected_name(k.key));
  return names;
}

// Every key of the table saves and loads, twice, under the name the driver
// gives it; a refused key writes nothing and loads 0.0.
void keys(Problems& problems, std::string&) {
  for (int round = 0; round < 2; ++round) {
    for (const KeyCase& k : KEYS) lib.save(static_cast<double>(k.values[round]), k.key.c_str());
    for (const KeyCase& k : KEYS) {
      const std::string what = std::string(k.what) + " (" + qc::hex(k.key) + ") in round " + std::to_string(round + 1);
      const double expected = k.stored ? static_cast<double>(k.values[round]) : 0.0;
      const double loaded = lib.load(k.key.c_str());
      if (loaded != expected)
        problems.push_back(what + ": loaded " + qc::describe(loaded) + ", expected " + qc::describe(expected));
      if (k.stored) expect_file(what, k.key, k.values[round], problems);
    }
    expect_names(stored_names(), problems);
  }
}

// Files under the names Windows writes (each name byte b as U+00b in UTF-8),
// as a Windows machine leaves them on the stick or the share, load; a save
// replaces them under the same name.
void windows_names(Problems& problems, std::string&) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    if (!KEYS[i].stored) continue;
    const std::string name = windows_form(qc::file_system_name(qc::store_name(KEYS[i].key)));
    names.push_back(name);
    if (!qc::write_file(name, qc::saved_file(4242 + static_cast<long long>(i))))
      problems.push_back("could not write " + qc::hex(name) + ": " + errno_text());
  }
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    if (!KEYS[i].stored) continue;
    const KeyCase& k = KEYS[i];
    const std::string what = std::string(k.what) + " (" + qc::hex(k.key) + ")";
    const double loaded = lib.load(k.key.c_str());
    if (loaded != 4242.0 + static_cast<double>(i))
      problems.push_back(what + ": the file Windows wrote loaded " + qc::describe(loaded));
    lib.save(-17.0 - static_cast<double>(i), k.key.c_str());
    if (lib.load(k.key.c_str()) != -17.0 - static_cast<double>(i))
      problems.push_back(what + ": a save over it was lost");
    expect_file(what + " saved over", k.key, -17 - static_cast<long long>(i), problems);
  }
  expect_names(names, problems);
}

// Counts that child processes fill in for the case that forks them.
struct Counts {
  long saves, loads, zeros, others;
  int missing_errno;  // what a look at the name gave after the first 0.0
};
Counts* shared_counts(std::size_t n) {
  void* p = mmap(nullptr, n * sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  Counts* counts = static_cast<Counts*>(p);
  for (std::size_t i = 0; i < n; ++i) new (counts + i) Counts{};
  return counts;
}

// How a child ended: empty when it exited with 0.
std::string ending(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "lost (" + errno_text() + ")";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
}

// One process saves two nonzero values in turn while others load, in the
// same folder and, where the driver is a network's, from a second mount of
// it (another client): every load gives one of the two, never 0.0.
void side_by_side(Problems& problems, std::string& detail) {
  const double values[2] = {1111.0, -222222.0};
  const char* const key = "abc";
  const std::string name = expected_name(key);
  std::vector<std::pair<std::string, std::string>> loaders = {{"this mount", "."}};
  if (!options.loader_folder.empty()) loaders.push_back({"another client", options.loader_folder + "/side_by_side"});
  Counts* counts = shared_counts(loaders.size() + 1);  // the saver's last
  if (!counts) return problems.push_back("mmap: " + errno_text());
  Counts& saver_counts = counts[loaders.size()];
  lib.save(values[0], key);
  const double until = now() + options.seconds;
  std::vector<pid_t> children;
  children.push_back(fork());
  if (children.back() == 0) {
    while (now() < until) lib.save(values[++saver_counts.saves % 2], key);
    _exit(0);
  }
  for (std::size_t i = 0; i < loaders.size(); ++i) {
    children.push_back(fork());
    if (children.back() != 0) continue;
    Counts& c = counts[i];
    // Another client may not see the new folder until its cache of the
    // parent expires.
    for (int tries = 0; chdir(loaders[i].second.c_str()) != 0; ++tries)
      if (tries == 50)
        _exit(1);
      else
        usleep(100000);
    while (now() < until) {
      const double v = lib.load(key);
      ++c.loads;
      if (v == 0.0) {
        struct stat st {};
        if (c.zeros++ == 0) c.missing_errno = lstat(name.c_str(), &st) == 0 ? 0 : errno;
      } else if (v != values[0] && v != values[1]) {
        ++c.others;
      }
    }
    _exit(0);
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::string how = ending(children[i]);
    if (!how.empty()) problems.push_back((i == 0 ? "the saver: " : "loader on " + loaders[i - 1].first + ": ") + how);
  }
  for (std::size_t i = 0; i < loaders.size(); ++i) {
    const Counts& c = counts[i];
    const std::string where = loaders[i].first + ": ";
    if (c.zeros > 0)
      problems.push_back(where + std::to_string(c.zeros) + " of " + std::to_string(c.loads) +
                         " loads gave 0.0 (a look at the name just after the first: " +
                         (c.missing_errno ? std::strerror(c.missing_errno) : "found") + ")");
    if (c.others > 0)
      problems.push_back(where + std::to_string(c.others) + " of " + std::to_string(c.loads) +
                         " loads gave neither value");
    if (c.loads == 0) problems.push_back(where + "no load ran");
    detail += (detail.empty() ? "" : ", ") + where + std::to_string(c.loads) + " loads";
  }
  if (saver_counts.saves == 0) problems.push_back("no save ran");
  detail += " beside " + std::to_string(saver_counts.saves) + " saves in " + std::to_string(options.seconds) + " s";
  expect_names({name}, problems);
}

// A save while another opener, on another client where there is one, holds
// the key's file open for a moment, as a load does: the save lands, and the
// name is never left empty. An SMB server refuses to replace a file open
// elsewhere, and the kernel's client then unlinks the old file itself, to go
// when the opener closes it.
void held_open(Problems& problems, std::string& detail) {
  const char* const key = "abc";
  const std::string name = expected_name(key);
  const bool other_client = !options.loader_folder.empty();
  const std::string held = other_client ? options.loader_folder + "/held_open/" + name : name;
  lib.save(1.0, key);
  int ready[2];
  if (pipe(ready) != 0) return problems.push_back("pipe: " + errno_text());
  const pid_t holder = fork();
  if (holder == 0) {
    // Another client may not see the new file until its cache of the folder
    // expires.
    int fd = -1;
    for (int tries = 0; (fd = open(held.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && tries < 50; ++tries) usleep(100000);
    const char said = fd >= 0 ? 'y' : 'n';
    if (write(ready[1], &said, 1) != 1) _exit(1);
    usleep(300000);
    _exit(0);  // closes the file
  }
  close(ready[1]);
  char said = 'n';
  if (read(ready[0], &said, 1) != 1 || said != 'y') problems.push_back("the holder could not open " + qc::hex(held));
  close(ready[0]);
  lib.save(2.0, key);
  const double loaded = lib.load(key);
  const std::string how = ending(holder);
  if (!how.empty()) problems.push_back("the holder: " + how);
  if (loaded != 2.0)
    problems.push_back("a save while the file was held open: a load then gave " + qc::describe(loaded));
  expect_file("after the holder closed it", key, 2, problems);
  expect_names({name}, problems);
  detail = std::string("held open for 0.3 s on ") + (other_client ? "another client" : "this mount");
}

// A process saving two values in turn is killed at random moments: a load
// then gives one of the two, never 0.0 or a mix. What a killed save leaves
// (its temporary file) is tidy's, so only said.
void killed_save(Problems& problems, std::string& detail) {
  const double values[2] = {1234567.0, -89.0};
  const char* const key = "abc";
  const int rounds = 30;
  int lost = 0;
  double first_lost = 0.0;
  lib.save(values[0], key);
  std::srand(static_cast<unsigned>(getpid()));
  for (int round = 0; round < rounds; ++round) {
    const pid_t saver = fork();
    if (saver == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the case, should it time out
      for (long i = 1;; ++i) lib.save(values[i % 2], key);
    }
    usleep(static_cast<useconds_t>(1000 + std::rand() % 40000));
    kill(saver, SIGKILL);
    waitpid(saver, nullptr, 0);
    const double loaded = lib.load(key);
    if (loaded != values[0] && loaded != values[1]) {
      if (lost++ == 0) first_lost = loaded;
    }
  }
  if (lost > 0)
    problems.push_back("after " + std::to_string(lost) + " of " + std::to_string(rounds) +
                       " kills a load gave neither value (first " + qc::describe(first_lost) + ")");
  const auto here = names_here();
  const auto left =
      std::count_if(here.begin(), here.end(), [](const std::string& n) { return n.rfind(".quelbo-", 0) == 0; });
  detail = std::to_string(rounds) + " saves killed, " + std::to_string(left) + " temporary files left for tidy";
  lib.save(77.0, key);
  if (lib.load(key) != 77.0) problems.push_back("a save after the kills was lost");
}

// Many saves, changed and unchanged, of three keys leave their three files
// and nothing else: no temporary file stays behind.
void nothing_left(Problems& problems, std::string& detail) {
  const char* const keys[3] = {"abc", "ABC", "123"};
  const int saves = 30;
  for (int i = 0; i < saves; ++i) lib.save(static_cast<double>(i % 4 + 1), keys[i % 3]);
  for (int i = 0; i < 3; ++i)
    if (lib.load(keys[i]) != static_cast<double>((saves - 3 + i) % 4 + 1))
      problems.push_back(std::string(keys[i]) + ": the last save was lost");
  expect_names({expected_name(keys[0]), expected_name(keys[1]), expected_name(keys[2])}, problems);
  detail = std::to_string(saves) + " saves";
}

// A POSIX access ACL as the kernel takes it in system.posix_acl_access:
// owner rw, user 1001 r, group r, mask r, others nothing.
std::string posix_acl() {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t none = 0xFFFFFFFFu;
  const Entry entries[] = {{0x01, 6, none}, {0x02, 4, 1001}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 0, none}};
  const std::uint32_t version = 2;
  std::string blob(reinterpret_cast<const char*>(&version), sizeof version);
  for (const Entry& e : entries) blob.append(reinterpret_cast<const char*>(&e), sizeof e);
  return blob;
}

std::string acl_of(const std::string& path) {
  char buffer[1024];
  const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
  return n < 0 ? "(" + errno_text() + ")" : std::string(buffer, static_cast<std::size_t>(n));
}

// An ACL as getfacl's short form writes it ("u::rw-,u:1001:r--,..."), or
// the reason there is none.
std::string acl_text(const std::string& acl) {
  if (acl.size() < 4 || (acl.size() - 4) % 8 != 0) return acl.empty() || acl[0] != '(' ? qc::hex(acl) : acl;
  std::string out;
  for (std::size_t at = 4; at < acl.size(); at += 8) {
    std::uint16_t tag = 0, perm = 0;
    std::uint32_t id = 0;
    std::memcpy(&tag, acl.data() + at, 2);
    std::memcpy(&perm, acl.data() + at + 2, 2);
    std::memcpy(&id, acl.data() + at + 4, 4);
    const char* kind = tag <= 0x02 ? "u" : tag <= 0x08 ? "g" : tag == 0x10 ? "m" : "o";
    const bool named = tag == 0x02 || tag == 0x08;
    out += std::string(out.empty() ? "" : ",") + kind + ":" + (named ? std::to_string(id) : "") + ":" +
           (perm & 4 ? "r" : "-") + (perm & 2 ? "w" : "-") + (perm & 1 ? "x" : "-");
  }
  return out;
}

// Access as the file system allows it. With a fixed mode (vfat, exFAT,
// cifs): chmod returns 0 and changes nothing, and every save leaves the
// mount's mode and owner. On NFS: a save keeps the mode and the ACL the
// earlier file had, as the server holds them, and the caller owns it.
void check_access(Problems& problems, std::string& detail) {
  const char* const key = "abc";
  const std::string name = expected_name(key);
  lib.save(5.0, key);
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0) {
    problems.push_back("the first save wrote no " + qc::hex(name) + ": " + errno_text());
    return;
  }
  if (options.mode >= 0) {
    const auto expect_fixed = [&](const std::string& when) {
      if (lstat(name.c_str(), &st) != 0) return problems.push_back(when + ": " + errno_text());
      if (static_cast<long>(st.st_mode & 07777) != options.mode)
        problems.push_back(when + ": mode " + octal(st.st_mode) + ", not the mount's " + octal(options.mode));
      if (options.owner >= 0 && static_cast<long>(st.st_uid) != options.owner)
        problems.push_back(when + ": owner " + std::to_string(st.st_uid) + ", not the mount's " +
                           std::to_string(options.owner));
    };
    expect_fixed("after the first save");
    if (chmod(name.c_str(), 0600) != 0) problems.push_back("chmod 0600 failed: " + errno_text());
    expect_fixed("after chmod 0600");
    lib.save(6.0, key);
    if (lib.load(key) != 6.0) problems.push_back("a save after chmod was lost");
    expect_fixed("after a save over it");
    detail = "mode " + octal(options.mode) + " throughout";
    return;
  }
  if (options.server_folder.empty())
    return problems.push_back("neither the mount's mode nor the server's folder given");
  const std::string server_file = options.server_folder + "/access/" + name;
  if (chmod(name.c_str(), 0640) != 0) problems.push_back("chmod 0640 failed: " + errno_text());
  if (setxattr(server_file.c_str(), "system.posix_acl_access", posix_acl().data(), posix_acl().size(), 0) != 0)
    return problems.push_back("the server took no ACL on " + server_file + ": " + errno_text());
  const std::string acl = acl_of(server_file);
  struct stat before {
  }, after{};
  stat(server_file.c_str(), &before);
  lib.save(6.0, key);
  if (lib.load(key) != 6.0) problems.push_back("a save over a file with an ACL was lost");
  if (stat(server_file.c_str(), &after) != 0) return problems.push_back("the server lost the file: " + errno_text());
  if ((after.st_mode & 07777) != (before.st_mode & 07777))
    problems.push_back("mode " + octal(before.st_mode) + " became " + octal(after.st_mode));
  if (acl_of(server_file) != acl)
    problems.push_back("the ACL " + acl_text(acl) + " became " + acl_text(acl_of(server_file)));
  if (after.st_uid != geteuid()) problems.push_back("owned by " + std::to_string(after.st_uid) + ", not the caller");
  detail = before.st_ino == after.st_ino ? "written in place" : "replaced";
}

// The quelbo tool saves, loads, lists and removes there, as that user.
void tool(Problems& problems, std::string&) {
  const auto run = [&](std::vector<std::string> args, std::string& out) {
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out_pipe[1], 1);
      dup2(out_pipe[1], 2);
      close(out_pipe[0]);
      std::vector<char*> argv{const_cast<char*>(options.tool.c_str())};
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out_pipe[1]);
    out.clear();
    char buffer[512];
    for (ssize_t n; (n = read(out_pipe[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  if (run({"save", "abc", "12"}, out) != 0) problems.push_back("quelbo save abc 12: " + out);
  if (run({"load", "--strict", "abc"}, out) != 0 || out != "12\n")
    problems.push_back("quelbo load --strict abc: " + out);
  if (run({"list"}, out) != 0 || std::count(out.begin(), out.end(), '\n') != 2 ||
      out.find(".quelbo-") != std::string::npos)
    problems.push_back("quelbo list: " + out);
  // Where names fold case (every driver here that takes names as Windows
  // writes them), where says which keys share a key's file; elsewhere not.
  if (run({"where", "012"}, out) != 0 || out.find("pqr\n") == std::string::npos ||
      (out.find("folds case") != std::string::npos) != options.utf8_names)
    problems.push_back("quelbo where 012: " + out);
  if (run({"remove", "abc"}, out) != 0) problems.push_back("quelbo remove abc: " + out);
  if (lib.load("abc") != 0.0) problems.push_back("a removed key still loads");
  expect_names({}, problems);
}

// ---- Running ----------------------------------------------------------------

struct Case {
  const char* name;
  void (*run)(Problems&, std::string&);
  bool utf8_only;  // only where names are had as Windows writes them
};
const Case CASES[] = {
    {"driver_rules", driver_rules, false}, {"keys", keys, false},           {"windows_names", windows_names, true},
    {"side_by_side", side_by_side, false}, {"held_open", held_open, false}, {"killed_save", killed_save, false},
    {"nothing_left", nothing_left, false}, {"access", check_access, false}, {"tool", tool, false},
};

void say(const std::string& line) {
  std::string one = line;
  std::replace(one.begin(), one.end(), '\n', ' ');
  one += '\n';
  const ssize_t written = write(1, one.data(), one.size());
  (void)written;
}

// The case in a child, in a new subfolder named after it, under a time bound.
void run_case(const Case& c) {
  const std::string label = options.label + "." + c.name;
  const pid_t pid = fork();
  if (pid == 0) {
    const unsigned bound = 120 + 2 * static_cast<unsigned>(options.seconds);
    alarm(bound);
    const std::string folder = options.folder + "/" + c.name;
    if (mkdir(folder.c_str(), 0755) != 0 || chdir(folder.c_str()) != 0) {
      say("FAIL " + label + ": no folder " + folder + ": " + errno_text());
      _exit(0);
    }
    Problems problems;
    std::string detail;
    const double start = now();
    c.run(problems, detail);
    char took[32];
    std::snprintf(took, sizeof took, " (%.1f s)", now() - start);
    // The first few problems say enough; the rest are counted.
    const std::size_t shown = 6;
    std::string why;
    for (std::size_t i = 0; i < problems.size() && i < shown; ++i) why += (why.empty() ? "" : "; ") + problems[i];
    if (problems.size() > shown) why += "; and " + std::to_string(problems.size() - shown) + " more";
    say((problems.empty() ? "ok " + label + (detail.empty() ? "" : ": " + detail) : "FAIL " + label + ": " + why) +
        took);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status))
    say("FAIL " + label + ": " +
        (WTERMSIG(status) == SIGALRM ? std::string("did not finish within its time bound")
                                     : "killed by signal " + std::to_string(WTERMSIG(status))));
}

bool parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--library")
      options.library = value();
    else if (a == "--tool")
      options.tool = value();
    else if (a == "--label")
      options.label = value();
    else if (a == "--folder")
      options.folder = value();
    else if (a == "--loader-folder")
      options.loader_folder = value();
    else if (a == "--server-folder")
      options.server_folder = value();
    else if (a == "--utf8-names")
      options.utf8_names = true;
    else if (a == "--mode")
      options.mode = std::strtol(value().c_str(), nullptr, 8);
    else if (a == "--owner")
      options.owner = std::strtol(value().c_str(), nullptr, 10);
    else if (a == "--seconds")
      options.seconds = std::atoi(value().c_str());
    else if (a == "--user") {
      const std::string ids = value();
      if (std::sscanf(ids.c_str(), "%ld:%ld", &options.uid, &options.gid) != 2) return false;
    } else if (!a.empty() && a[0] != '-')
      options.cases.push_back(a);
    else
      return false;
  }
  return !options.library.empty() && !options.tool.empty() && !options.label.empty() && !options.folder.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::fprintf(stderr,
                 "usage: kernel_host --library LIB --tool QUELBO --label LABEL --folder DIR [options] [CASE...]\n");
    return 2;
  }
  // The user first, then the library, as that user's own program would.
  if (options.uid >= 0) {
    const gid_t gid = static_cast<gid_t>(options.gid);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(static_cast<uid_t>(options.uid)) != 0) {
      say("FAIL " + options.label + ": could not become " + std::to_string(options.uid) + ": " + errno_text());
      return 1;
    }
  }
  try {
    lib = qc::dlopen_library(options.library.c_str());
  } catch (const std::exception& e) {
    say("FAIL " + options.label + ": " + e.what());
    return 1;
  }
  for (const Case& c : CASES) {
    if (!options.cases.empty() && std::find(options.cases.begin(), options.cases.end(), c.name) == options.cases.end())
      continue;
    if (c.utf8_only && !options.utf8_names) continue;
    run_case(c);
  }
  return 0;
}
